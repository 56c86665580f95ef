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
    // Columns to read, each a header name or a 1-based index; empty: all of
    // them. A name takes precedence over an index that spells the same text.
    std::vector<std::string> columns;
};

struct Table {
    std::vector<std::string> names;  // one per selected column
    int64_t n_rows = 0;
    std::vector<double> values;      // row-major, n_rows * names.size()
};

// line and column count from 1; column is the field's position in the row.
// Either is 0 when the error has no place in the text.
struct CsvError {
    int64_t line = 0;
    int64_t column = 0;
    std::string message;
};

using CsvResult = std::variant<Table, CsvError>;

// Only the selected columns must hold numbers; every row must have as many
// fields as the first. Numbers are read exactly (std::from_chars), with
// surrounding blanks and a leading '+' allowed; an empty, non-numeric or
// non-finite value is an error. Blank lines at the end are ignored.
CsvResult read_csv(std::string_view text, const CsvOptions& options);

}  // namespace zaltruvmix::cli
