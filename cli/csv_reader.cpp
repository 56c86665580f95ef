#include "csv_reader.hpp"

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

Parse parse_number(std::string_view s, double& out) {
    s = trim(s);
    if (s.empty()) return Parse::empty;
    if (s.front() == '+') s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) return Parse::out_of_range;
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
                throw CsvError{0, 0, header.empty() ? "no header row, so column '" + w + "' must be a 1-based index"
                                                    : "no column named '" + w + "'"};
            if (*index > static_cast<int64_t>(n_columns))
                throw CsvError{0, 0, "column " + w + " does not exist: the rows have " + std::to_string(n_columns) +
                                         " fields"};
            found = static_cast<size_t>(*index - 1);
        }
        picked.push_back(found);
    }
    return picked;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    return out + "\"";
}

}  // namespace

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
        std::vector<std::string> header_names;
        if (header)
            for (Field& f : fields) header_names.push_back(std::move(f.text));

        const std::vector<size_t> picked = select_columns(options.columns, header_names, n_columns);
        for (size_t c : picked)
            table.names.push_back(header ? header_names[c] : "column " + std::to_string(c + 1));
        auto name_of = [&](size_t c) { return header ? " (" + header_names[c] + ")" : std::string(); };

        bool have_record = !header;
        while (have_record || records.next(fields, record_line)) {
            have_record = false;
            if (fields.size() != n_columns) {
                const size_t at = std::min(fields.size(), n_columns) + 1;
                return CsvError{record_line, static_cast<int64_t>(at),
                                "row has " + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") + ", expected " +
                                    std::to_string(n_columns) + " as in the first row"};
            }
            for (size_t c : picked) {
                double v = 0.0;
                const Field& f = fields[c];
                const auto col = static_cast<int64_t>(c + 1);
                switch (parse_number(f.text, v)) {
                case Parse::ok: break;
                case Parse::empty: return CsvError{f.line, col, "empty value" + name_of(c) + ": missing data is not supported"};
                case Parse::not_a_number: return CsvError{f.line, col, "not a number" + name_of(c) + ": " + quoted(f.text)};
                case Parse::out_of_range:
                    return CsvError{f.line, col, "number out of the range of a double" + name_of(c) + ": " + quoted(f.text)};
                case Parse::non_finite: return CsvError{f.line, col, "non-finite value" + name_of(c) + ": " + quoted(f.text)};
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
