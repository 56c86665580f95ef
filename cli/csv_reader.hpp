// Reads a numeric table from CSV text (RFC 4180). A pure function of the text
// and the options, so that tools other than the fitter can call it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zaltruvmix::cli {

enum class HeaderMode {
    automatic,  // the first row is a header when none of its fields is a number
    present,
    absent,
};

struct CsvOptions {
    char delimiter = ',';
    HeaderMode header = HeaderMode::automatic;
    // Columns to read, each a header name, a 1-based index or a range of
    // indices such as "2-4"; empty: all of them. A name takes precedence over
    // an index or range that spells the same text. No column may be read
    // twice, nor two of one name.
    std::vector<std::string> columns;
    // With no columns selected, skip a first column under an empty header
    // cell: R's write.csv puts row names there.
    bool skip_row_names = true;
};

struct Table {
    std::vector<std::string> names;  // one per selected column
    int64_t n_rows = 0;
    std::vector<double> values;      // row-major, n_rows * names.size()
    std::vector<std::string> notes;  // what was read otherwise than written, for the user
};

// line and column count from 1; column is the field's position in the row.
// Either is 0 when the error has no place in the text.
struct CsvError {
    int64_t line = 0;
    int64_t column = 0;
    std::string message;
};

using CsvResult = std::variant<Table, CsvError>;

// The text as an error message quotes it: at most `shown` bytes, between
// `quote`s, with control characters, quotes and backslashes escaped, and
// followed by the full length in bytes when it is cut.
// Bytes that are not UTF-8 show as \xNN escapes, never raw.
std::string excerpt(std::string_view text, std::string_view quote = "\"", size_t shown = 40);

// The whole text for a terminal: control characters and bytes that are not
// UTF-8 as escapes, everything else (quotes, backslashes) as it is.
std::string printable(std::string_view text);

// Only the selected columns must hold numbers; every row must have as many
// fields as the first. Numbers are read exactly (std::from_chars), with
// surrounding blanks and a leading '+' allowed; one too small for a subnormal
// reads as a zero of its sign (as strtod gives it), with a note; an empty,
// non-numeric, too large or non-finite value is an error. A row-name column
// that skip_row_names skips, and a name that is not printable as it is, get
// a note.
// Blank lines at the end are ignored.
CsvResult read_csv(std::string_view text, const CsvOptions& options);

}  // namespace zaltruvmix::cli
