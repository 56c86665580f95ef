#include "csv_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace zaltruvmix::cli {
namespace {

struct Field {
    std::string text;
    int64_t line = 0;  // line on which the field starts
};

// Splits the text into records, one at a time, reusing the caller's storage.
class Records {
public:
    Records(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    }

    // Fills `fields` with the next record; false at the end of the text.
    // Throws CsvError on malformed quoting.
    bool next(std::vector<Field>& fields, int64_t& record_line) {
        if (rest_is_blank()) return false;
        fields.clear();
        record_line = line_;
        for (;;) {
            Field f;
            f.line = line_;
            const int64_t column = static_cast<int64_t>(fields.size()) + 1;
            if (at_ < text_.size() && text_[at_] == '"') {
                read_quoted(f.text, column);
            } else {
                while (at_ < text_.size() && text_[at_] != delim_ && text_[at_] != '\n' && text_[at_] != '\r') {
                    if (text_[at_] == '"')
                        throw CsvError{line_, column, "quote inside an unquoted field (quote the whole field)"};
                    f.text += text_[at_++];
                }
            }
            fields.push_back(std::move(f));
            if (at_ >= text_.size()) return true;
            if (text_[at_] == delim_) {
                ++at_;
                continue;
            }
            end_line();
            return true;
        }
    }

private:
    void read_quoted(std::string& out, int64_t column) {
        const int64_t open_line = line_;
        ++at_;
        for (;;) {
            if (at_ >= text_.size()) throw CsvError{open_line, column, "quoted field is never closed"};
            const char c = text_[at_];
            if (c == '"') {
                if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
                    out += '"';
                    at_ += 2;
                    continue;
                }
                ++at_;
                break;
            }
            if (c == '\n') ++line_;
            out += c;
            ++at_;
        }
        if (at_ < text_.size() && text_[at_] != delim_ && text_[at_] != '\n' && text_[at_] != '\r')
            throw CsvError{line_, column, "unexpected text after a closing quote"};
    }

    void end_line() {
        if (text_[at_] == '\r') ++at_;
        if (at_ < text_.size() && text_[at_] == '\n') ++at_;
        ++line_;
    }

    bool rest_is_blank() const {
        for (size_t i = at_; i < text_.size(); ++i)
            if (text_[i] != '\n' && text_[i] != '\r') return false;
        return true;
    }

    std::string_view text_;
    char delim_;
    size_t at_ = 0;
    int64_t line_ = 1;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

enum class Parse { ok, empty, not_a_number, out_of_range, non_finite };

// A number too small for a subnormal: the nearest double, a zero of the
// text's sign, as strtod gives it (from_chars reports it out of range).
// Read in the "C" locale, whatever the caller's, like from_chars.
std::optional<double> underflow(std::string_view s) {
    const std::string text(s);
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return std::nullopt;
    const double v = strtod_l(text.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    if (v != 0.0) return std::nullopt;
    return v;
}

Parse parse_number(std::string_view s, double& out) {
    s = trim(s);
    if (s.empty()) return Parse::empty;
    // A '+' may stand only where from_chars would take a '-'.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return Parse::not_a_number;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
        const auto tiny = underflow(s);
        if (!tiny) return Parse::out_of_range;
        out = *tiny;
        return Parse::ok;
    }
    if (ec != std::errc() || end != s.data() + s.size()) return Parse::not_a_number;
    return std::isfinite(out) ? Parse::ok : Parse::non_finite;
}

bool is_number(std::string_view s) {
    double v;
    const Parse p = parse_number(s, v);
    return p == Parse::ok || p == Parse::non_finite || p == Parse::out_of_range;
}

std::optional<int64_t> positive_index(std::string_view s) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
    return v;
}

// Indices (from 0) of the columns to read.
std::vector<size_t> select_columns(const std::vector<std::string>& wanted, const std::vector<std::string>& header,
                                   size_t n_columns) {
    std::vector<size_t> picked;
    if (wanted.empty()) {
        for (size_t c = 0; c < n_columns; ++c) picked.push_back(c);
        return picked;
    }
    for (const std::string& w : wanted) {
        size_t found = n_columns;
        for (size_t c = 0; c < header.size(); ++c)
            if (header[c] == w) {
                found = c;
                break;
            }
        if (found == n_columns) {
            const auto index = positive_index(w);
            if (!index)
                throw CsvError{0, 0, header.empty() ? "no header row, so column " + excerpt(w, "'") + " must be a 1-based index"
                                                    : "no column named " + excerpt(w, "'")};
            if (*index > static_cast<int64_t>(n_columns))
                throw CsvError{0, 0, "column " + excerpt(w, "") + " does not exist: the rows have " + std::to_string(n_columns) +
                                         " fields"};
            found = static_cast<size_t>(*index - 1);
        }
        picked.push_back(found);
    }
    return picked;
}

// The hint for a field that holds a likelier delimiter than the one in use.
std::string delimiter_hint(std::string_view text, char delimiter) {
    for (const auto& [c, option] : {std::pair{';', "';'"}, std::pair{'\t', "tab"}})
        if (c != delimiter && text.find(c) != std::string_view::npos)
            return std::string("; it holds ") + (c == '\t' ? "a tab" : "a ';'") +
                   ": if that separates the columns, give --delimiter " + option;
    return {};
}

}  // namespace

std::string excerpt(std::string_view text, std::string_view quote, size_t shown) {
    size_t cut = std::min(text.size(), shown);
    // Cut before a UTF-8 continuation byte, not inside a character.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(quote);
    for (const char ch : text.substr(0, cut)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += quote;
    if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

CsvResult read_csv(std::string_view text, const CsvOptions& options) {
    try {
        Records records(text, options.delimiter);
        std::vector<Field> fields;
        int64_t record_line = 0;
        Table table;
        if (!records.next(fields, record_line)) {
            if (!options.columns.empty()) return CsvError{0, 0, "the file has no columns to select"};
            return table;
        }

        const size_t n_columns = fields.size();
        bool header = options.header == HeaderMode::present;
        if (options.header == HeaderMode::automatic) {
            header = true;
            for (const Field& f : fields) header = header && !is_number(f.text);
        }
        auto hint_for = [&](const std::vector<Field>& row) {
            for (const Field& f : row)
                if (auto hint = delimiter_hint(f.text, options.delimiter); !hint.empty()) return hint;
            return std::string();
        };
        const std::string first_row_hint = hint_for(fields);
        std::vector<std::string> header_names;
        if (header)
            for (Field& f : fields) header_names.push_back(std::move(f.text));

        std::vector<size_t> picked = select_columns(options.columns, header_names, n_columns);
        if (options.skip_row_names && header && options.columns.empty() && n_columns > 1 &&
            trim(header_names[0]).empty()) {
            picked.erase(picked.begin());
            table.notes.push_back(
                "the first column has no name in the header, as when R's write.csv writes row names: it is skipped "
                "(--columns selects columns by name or index)");
        }
        for (size_t c : picked)
            table.names.push_back(header ? header_names[c] : "column " + std::to_string(c + 1));
        auto name_of = [&](size_t c) { return header ? " (" + excerpt(header_names[c], "") + ")" : std::string(); };

        bool have_record = !header;
        while (have_record || records.next(fields, record_line)) {
            have_record = false;
            if (fields.size() != n_columns) {
                const size_t at = std::min(fields.size(), n_columns) + 1;
                return CsvError{record_line, static_cast<int64_t>(at),
                                "row has " + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") + ", expected " +
                                    std::to_string(n_columns) + " as in the first row" +
                                    (first_row_hint.empty() ? hint_for(fields) : first_row_hint)};
            }
            for (size_t c : picked) {
                double v = 0.0;
                const Field& f = fields[c];
                const auto col = static_cast<int64_t>(c + 1);
                switch (parse_number(f.text, v)) {
                case Parse::ok: break;
                case Parse::empty: return CsvError{f.line, col, "empty value" + name_of(c) + ": missing data is not supported"};
                case Parse::not_a_number:
                    return CsvError{f.line, col,
                                    "not a number" + name_of(c) + ": " + excerpt(f.text) +
                                        delimiter_hint(f.text, options.delimiter)};
                case Parse::out_of_range:
                    return CsvError{f.line, col, "number out of the range of a double" + name_of(c) + ": " + excerpt(f.text)};
                case Parse::non_finite:
                    return CsvError{f.line, col, "non-finite value" + name_of(c) + ": " + excerpt(f.text)};
                }
                table.values.push_back(v);
            }
            ++table.n_rows;
        }
        return table;
    } catch (CsvError& e) {
        return std::move(e);
    }
}

}  // namespace zaltruvmix::cli
