/*
 * Turns CSV text into a row-major table of doubles, or into one CsvError that says where reading
 * stopped. read_csv pulls records from Records one at a time, settles from the first one the row
 * width, the header and the columns to read, then passes each selected field through parse_number.
 * The splitter and the column helpers throw CsvError, while read_csv returns its own errors
 * directly and catches the thrown ones, so callers see both as a value. File text quoted in
 * messages goes through excerpt, which relies on escaped and utf8_length to keep raw control bytes
 * out.
 */
#include "csv_reader.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace zaltruvmix::cli {
namespace {

// The text is stored with its quoting already resolved, so a quoted "5" and a bare 5 are the same
// to the number parser.
struct Field {
    std::string text;
    int64_t line = 0;  // line on which the field starts
};

// Splits the text into records, one at a time, reusing the caller's storage.
class Records {
public:
    Records(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {
        // A UTF-8 byte order mark is stepped over; otherwise it would become part of the first
        // field and hide an opening quote there.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    }

    // Fills `fields` with the next record; false at the end of the text.
    // Throws CsvError on malformed quoting.
    bool next(std::vector<Field>& fields, int64_t& record_line) {
        // Tested before each record, so line breaks at the end of the text yield no record. A
        // blank line with data after it does yield one, holding a single empty field.
        if (rest_is_blank()) return false;
        fields.clear();
        record_line = line_;
        for (;;) {
            Field f;
            f.line = line_;
            const int64_t column = static_cast<int64_t>(fields.size()) + 1;
            // A quote opens a quoted field only as the very first byte; after a leading blank it
            // is reported as a quote inside an unquoted field.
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
            // The end of the text also ends a record, so the last line needs no line break. A
            // final delimiter still opens one more field: "1," gives "1" and an empty field.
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
        // Kept because line_ advances over line breaks inside the quotes; an unclosed field is
        // reported where it opens, not at the end of the text.
        const int64_t open_line = line_;
        ++at_;
        for (;;) {
            if (at_ >= text_.size()) throw CsvError{open_line, column, "quoted field is never closed"};
            const char c = text_[at_];
            if (c == '"') {
                // A doubled quote stands for one literal quote: the input "a""b" between its outer
                // quotes yields a"b. The bounds test comes first because the closing quote may be
                // the last byte.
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
        // After the closing quote only a delimiter, a line break or the end of the text may
        // follow, which is what next() relies on when it looks at text_[at_].
        if (at_ < text_.size() && text_[at_] != delim_ && text_[at_] != '\n' && text_[at_] != '\r')
            throw CsvError{line_, column, "unexpected text after a closing quote"};
    }

    // Expects at_ to stand on a CR or LF. Takes CR, LF or the pair CRLF as one line end, so that
    // CRLF counts as a single line.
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

    // A view, not a copy: the caller's text must outlive this object.
    std::string_view text_;
    char delim_;
    // Offset of the next unread byte; line_ is moved along with it and counts from 1.
    size_t at_ = 0;
    int64_t line_ = 1;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Only ok and underflow come with a usable value; read_csv turns each of the others into an error.
enum class Parse { ok, underflow, empty, not_a_number, out_of_range, non_finite };

// A number too small for a subnormal: the nearest double, a zero of the
// text's sign, as strtod gives it (from_chars reports it out of range).
// Read in the "C" locale, whatever the caller's, like from_chars.
std::optional<double> underflow(std::string_view s) {
    // Copied because strtod_l needs a terminating NUL, which a view into the middle of the text
    // does not have.
    const std::string text(s);
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return std::nullopt;
    const double v = strtod_l(text.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    // Tells the two kinds of range error apart: "1e400" gives infinity and so nullopt, while
    // "-1e-400" gives -0.0, which compares equal to 0.0 and is returned with its sign.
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
    // The whole field must have been consumed: "1e999x" is also out of range, but its trailing x
    // makes it not a number.
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
        const auto tiny = underflow(s);
        if (!tiny) return Parse::out_of_range;
        out = *tiny;
        return Parse::underflow;
    }
    // from_chars stops at the first character it cannot use, so "1.5abc" is caught only by
    // comparing end. A lone "+" arrives here as an empty range and fails through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return Parse::not_a_number;
    return std::isfinite(out) ? Parse::ok : Parse::non_finite;
}

// Out-of-range and non-finite texts count as numbers too, so a first row holding "1e999" or "nan"
// is not taken for a header by automatic detection.
bool is_number(std::string_view s) {
    double v;
    const Parse p = parse_number(s, v);
    return p != Parse::empty && p != Parse::not_a_number;
}

std::optional<int64_t> positive_index(std::string_view s) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Zero, negative, overflowing and partly numeric texts all give nullopt. Nothing is trimmed,
    // so " 2" is refused as well.
    if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
    return v;
}

// The columns (from 0) that one --columns item names: a header name, a
// 1-based index, or a range of indices "2-4".
std::vector<size_t> columns_named(const std::string& item, const std::vector<std::string>& header,
                                  size_t n_columns) {
    std::vector<size_t> named;
    for (size_t c = 0; c < header.size(); ++c)
        if (header[c] == item) named.push_back(c);
    if (named.size() > 1)
        throw CsvError{1, static_cast<int64_t>(named[1] + 1),
                       "columns " + std::to_string(named[0] + 1) + " and " + std::to_string(named[1] + 1) +
                           " are both named " + excerpt(item, "'") + ": choose one by its number"};
    if (!named.empty()) return named;
    // The search starts at 1, so a leading '-' is not taken for a range. "2-4" splits at 1 into
    // first 2 and last 4; plain "2" has no dash, and last stays equal to first.
    const size_t dash = item.find('-', 1);
    auto first = positive_index(item.substr(0, dash)), last = first;
    if (dash != std::string::npos) last = positive_index(std::string_view(item).substr(dash + 1));
    if (!first || !last)
        throw CsvError{0, 0, header.empty() ? "no header row, so column " + excerpt(item, "'") +
                                                  " must be a 1-based number or a range of them such as 2-4"
                                            : "no column named " + excerpt(item, "'")};
    if (*first > *last) throw CsvError{0, 0, "the column range " + excerpt(item, "'") + " runs backwards"};
    // Checking last is enough, since first is at least 1 and not above it. It has to precede the
    // loop, which would otherwise list columns that no row has.
    if (*last > static_cast<int64_t>(n_columns))
        throw CsvError{0, 0, "column " + std::to_string(*last) + " does not exist: the rows have " +
                                 std::to_string(n_columns) + " fields"};
    for (int64_t c = *first; c <= *last; ++c) named.push_back(static_cast<size_t>(c - 1));
    return named;
}

// Indices (from 0) of the columns to read, each at most once.
std::vector<size_t> select_columns(const std::vector<std::string>& wanted, const std::vector<std::string>& header,
                                   size_t n_columns) {
    // Follows the order of the request, not of the file; this order becomes that of the names and
    // of the values in each row.
    std::vector<size_t> picked;
    if (wanted.empty()) {
        for (size_t c = 0; c < n_columns; ++c) picked.push_back(c);
        return picked;
    }
    // Runs parallel to picked, holding the item that chose each column. With "2-4" and then "3",
    // the error can name both items for column 3.
    std::vector<std::string> picked_by;
    for (const std::string& w : wanted)
        for (size_t c : columns_named(w, header, n_columns)) {
            const auto again = std::find(picked.begin(), picked.end(), c);
            if (again != picked.end())
                throw CsvError{0, 0, "--columns selects column " + std::to_string(c + 1) + " twice (by " +
                                         excerpt(picked_by[static_cast<size_t>(again - picked.begin())], "'") +
                                         " and " + excerpt(w, "'") + ")"};
            picked.push_back(c);
            picked_by.push_back(w);
        }
    return picked;
}

// Refuses two selected columns of one name: the summary, the JSON and
// --classify could not tell them apart.
void check_distinct_names(const std::vector<size_t>& picked, const std::vector<std::string>& header) {
    for (size_t i = 0; i < picked.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (header[picked[i]] == header[picked[j]])
                throw CsvError{1, static_cast<int64_t>(std::max(picked[i], picked[j]) + 1),
                               "columns " + std::to_string(std::min(picked[i], picked[j]) + 1) + " and " +
                                   std::to_string(std::max(picked[i], picked[j]) + 1) + " are both named " +
                                   excerpt(header[picked[i]], "'") +
                                   ": rename one, or leave one out with --columns"};
}

// The hint for a field that holds a likelier delimiter than the one in use.
std::string delimiter_hint(std::string_view text, char delimiter) {
    // A candidate equal to the delimiter in use is passed over, and ';' is tried before the tab.
    // Returns an empty string when neither occurs, so callers can append the result
    // unconditionally.
    for (const auto& [c, option] : {std::pair{';', "';'"}, std::pair{'\t', "tab"}})
        if (c != delimiter && text.find(c) != std::string_view::npos)
            return std::string("; it holds ") + (c == '\t' ? "a tab" : "a ';'") +
                   ": if that separates the columns, give --delimiter " + option;
    return {};
}

}  // namespace

namespace {

// The length of the valid UTF-8 character at text[at], 0 when there is none
// (a stray continuation byte, a cut, overlong or surrogate sequence).
size_t utf8_length(std::string_view text, size_t at) {
    // Reads as 0 past the end, which is not a continuation byte, so a sequence cut off by the end
    // of the text fails the loop below.
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    const unsigned second = byte(at + 1);
    // For example E0 80 80 has proper continuation bytes but a second byte below A0, so it is an
    // overlong form and gives 0.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 0;
    return n;
}

// text[0, cut) with control characters and bytes that are not UTF-8 as
// escapes; with escape_quotes, quotes and backslashes too.
std::string escaped(std::string_view text, size_t cut, bool escape_quotes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < cut;) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Looks at the whole text rather than only up to cut. This cannot run past cut as long as
        // cut does not fall inside a character, which excerpt sees to.
        const size_t n = utf8_length(text, i);
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        if (escape_quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\0') {
            out += "\\0";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            // Two hex digits, high half first: byte 0x1B becomes \x1b.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string excerpt(std::string_view text, std::string_view quote, size_t shown) {
    // Counts bytes of the source text; escapes can make the result longer than shown. If a
    // two-byte character starts at byte 39 and shown is 40, the cut moves back to 39.
    size_t cut = std::min(text.size(), shown);
    // Cut before a UTF-8 continuation byte, not inside a character.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = std::string(quote) + escaped(text, cut, true) + std::string(quote);
    if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string printable(std::string_view text) { return escaped(text, text.size(), false); }

CsvResult read_csv(std::string_view text, const CsvOptions& options) {
    try {
        Records records(text, options.delimiter);
        std::vector<Field> fields;
        int64_t record_line = 0;
        Table table;
        if (!records.next(fields, record_line)) {
            // A text without records is an empty table and no error, unless columns were asked
            // for, since none could be matched.
            if (!options.columns.empty()) return CsvError{0, 0, "the file has no columns to select"};
            return table;
        }

        const size_t n_columns = fields.size();
        bool header = options.header == HeaderMode::present;
        if (options.header == HeaderMode::automatic) {
            header = true;
            // An empty cell is not a number, so a blank corner cell does not prevent a header. One
            // numeric cell does: "x,1" is read as data.
            for (const Field& f : fields) header = header && !is_number(f.text);
        }
        auto hint_for = [&](const std::vector<Field>& row) {
            for (const Field& f : row)
                if (auto hint = delimiter_hint(f.text, options.delimiter); !hint.empty()) return hint;
            return std::string();
        };
        // Must be taken before the header texts are moved out of fields below. A wrong delimiter
        // often shows first in this row: with ',' the lines "a;b" and "1,5;2" give 1 and then 2
        // fields, and the hint comes from "a;b".
        const std::string first_row_hint = hint_for(fields);
        std::vector<std::string> header_names;
        if (header)
            for (Field& f : fields) header_names.push_back(std::move(f.text));

        std::vector<size_t> picked = select_columns(options.columns, header_names, n_columns);
        // Requires a second column, so that skipping never leaves the table without any. The
        // skipped column is not parsed and may hold any text, though its field still counts
        // towards the row width.
        if (options.skip_row_names && header && options.columns.empty() && n_columns > 1 &&
            trim(header_names[0]).empty()) {
            picked.erase(picked.begin());
            table.notes.push_back(
                "the first column has no name in the header, as when R's write.csv writes row names: it is skipped "
                "(--columns selects columns by name or index)");
        }
        // Comes after the skip, so a dropped row-name column cannot clash with another name.
        if (header) check_distinct_names(picked, header_names);
        for (size_t c : picked) {
            // Without a header the name uses the position in the file: selecting only the third
            // column gives "column 3".
            table.names.push_back(header ? header_names[c] : "column " + std::to_string(c + 1));
            if (printable(table.names.back()) != table.names.back())
                table.notes.push_back("the name of column " + std::to_string(c + 1) +
                                      " holds control characters or bytes that are not UTF-8: it is shown as " +
                                      excerpt(table.names.back(), "'") +
                                      ", and in the JSON with U+FFFD for each byte that is not UTF-8");
        }
        int64_t underflows = 0;
        std::string first_underflow;
        auto name_of = [&](size_t c) { return header ? " (" + excerpt(header_names[c], "") + ")" : std::string(); };

        // Without a header the first record is data and is still in fields, so the first pass uses
        // it instead of reading another. With a header its texts have been moved out, and next()
        // refills them.
        bool have_record = !header;
        while (have_record || records.next(fields, record_line)) {
            have_record = false;
            // Checked for the whole row before any field is used; this keeps fields[c] in bounds,
            // as picked holds only indices below n_columns.
            if (fields.size() != n_columns) {
                // Points at the first absent or first surplus field: 3 fields where 5 are expected
                // gives column 4, and 5 where 3 are expected gives column 4 too.
                const size_t at = std::min(fields.size(), n_columns) + 1;
                return CsvError{record_line, static_cast<int64_t>(at),
                                "row has " + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") + ", expected " +
                                    std::to_string(n_columns) + " as in the first row" +
                                    (first_row_hint.empty() ? hint_for(fields) : first_row_hint)};
            }
            for (size_t c : picked) {
                double v = 0.0;
                // Errors use the field's own line, which differs from record_line when an earlier
                // quoted field in the row spans lines.
                const Field& f = fields[c];
                const auto col = static_cast<int64_t>(c + 1);
                switch (parse_number(f.text, v)) {
                case Parse::ok: break;
                case Parse::underflow:
                    // Only the first occurrence is described; the rest are counted, so the table
                    // gets one note however many there are.
                    if (underflows++ == 0)
                        first_underflow = "line " + std::to_string(f.line) + ", column " + std::to_string(col) + ": " +
                                          excerpt(trim(f.text));
                    break;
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
                // Reached only for ok and underflow; the other cases have returned, dropping the
                // partly filled table.
                table.values.push_back(v);
            }
            ++table.n_rows;
        }
        if (underflows > 0)
            table.notes.push_back(std::to_string(underflows) + (underflows == 1 ? " value is" : " values are") +
                                  " nearer 0 than the smallest double (4.9e-324) and read as 0 (the first at " +
                                  first_underflow + ")");
        return table;
    } catch (CsvError& e) {
        // Covers errors thrown by the record splitter and the column checks. Other exceptions,
        // such as a failed allocation, still reach the caller.
        return std::move(e);
    }
}

}  // namespace zaltruvmix::cli
