// Target for the command-line fitter's CSV reader: options from the first
// bytes, the rest is the text. Beyond running clean under the sanitizers, a
// table must be consistent and survive being written out and read back bit
// for bit, and an error must point inside the text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "csv_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace zaltruvmix::cli;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "csv_reader: %s\n", what);
    std::abort();
}

std::string quoted(const std::string& field) {
    std::string out = "\"";
    for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The table as CSV: quoted names, then every value at full precision.
std::string write_back(const Table& t) {
    std::string out;
    for (size_t c = 0; c < t.names.size(); ++c) out += (c ? "," : "") + quoted(t.names[c]);
    out += "\n";
    char number[40];
    for (int64_t r = 0; r < t.n_rows; ++r) {
        for (size_t c = 0; c < t.names.size(); ++c) {
            std::snprintf(number, sizeof number, "%.17g", t.values[r * t.names.size() + c]);
            out += (c ? "," : "") + std::string(number);
        }
        out += "\r\n";
    }
    return out;
}

bool same(const Table& a, const Table& b) {
    return a.names == b.names && a.n_rows == b.n_rows && support::first_difference(a.values, b.values) == -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto take = [&]() -> uint8_t {
        if (in.empty()) return 0;
        const auto b = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        return b;
    };
    CsvOptions options;
    options.delimiter = ",;\t |"[take() % 5];
    options.header = static_cast<HeaderMode>(take() % 3);
    // Up to three selections, each a short name, index or range taken verbatim.
    for (int k = take() % 4; k > 0; --k) {
        const size_t wanted = take() % 5;  // taken before in.size() is read
        const size_t length = std::min(wanted, in.size());
        options.columns.emplace_back(in.substr(0, length));
        in.remove_prefix(length);
    }
    const std::string_view text = in;

    const CsvResult result = read_csv(text, options);
    if (const auto* error = std::get_if<CsvError>(&result)) {
        const int64_t lines = std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r') + 1;
        if (error->message.empty()) finding("error without a message");
        if (error->line < 0 || error->line > lines || error->column < 0) finding("error placed outside the text");
        return 0;
    }
    const Table& table = std::get<Table>(result);
    if (table.values.size() != static_cast<size_t>(table.n_rows) * table.names.size())
        finding("values do not fill n_rows * columns");
    // A range selects several columns; every selection at least one.
    if (!options.columns.empty() && table.names.size() < options.columns.size())
        finding("a selection without a column");
    for (size_t i = 0; i < table.names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (table.names[i] == table.names[j]) finding("two columns of one name");
    for (double v : table.values)
        if (!std::isfinite(v)) finding("non-finite value accepted");

    const CsvResult again = read_csv(text, options);
    if (!std::holds_alternative<Table>(again) || !same(std::get<Table>(again), table))
        finding("two reads of one text differ");
    if (table.names.empty()) return 0;
    CsvOptions plain;
    plain.header = HeaderMode::present;
    plain.skip_row_names = false;
    const CsvResult round_trip = read_csv(write_back(table), plain);
    if (const auto* error = std::get_if<CsvError>(&round_trip)) {
        std::fprintf(stderr, "line %lld column %lld: %s\n", static_cast<long long>(error->line),
                     static_cast<long long>(error->column), error->message.c_str());
        finding("the table written back does not read");
    }
    if (!same(std::get<Table>(round_trip), table)) finding("the table written back reads differently");
    return 0;
}
