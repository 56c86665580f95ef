// The CSV reader: RFC 4180 quoting, header detection, column selection, exact
// numbers, and errors placed at their line and column.
#include "csv_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>

using zaltruvmix::cli::CsvError;
using zaltruvmix::cli::CsvOptions;
using zaltruvmix::cli::HeaderMode;
using zaltruvmix::cli::read_csv;
using zaltruvmix::cli::Table;

namespace {

Table ok(std::string_view text, CsvOptions options = {}) {
    auto r = read_csv(text, options);
    if (auto* e = std::get_if<CsvError>(&r))
        ADD_FAILURE() << "line " << e->line << ", column " << e->column << ": " << e->message;
    return std::holds_alternative<Table>(r) ? std::get<Table>(r) : Table{};
}

TEST(CsvReader, ReadsQuotedFieldsHeaderAndLineEndings) {
    const Table t = ok("\xEF\xBB\xBF\"first, col\",\"say \"\"b\"\"\"\r\n1.5,\"2\"\r\n-3e2, +4 \r\n\n\n");
    EXPECT_EQ(t.names, (std::vector<std::string>{"first, col", "say \"b\""}));
    EXPECT_EQ(t.n_rows, 2);
    EXPECT_EQ(t.values, (std::vector<double>{1.5, 2.0, -300.0, 4.0}));
}

TEST(CsvReader, HeaderDetectionAndOverride) {
    // A first row with any number in it is data unless told otherwise.
    const auto mixed = read_csv("a,2\n3,4\n", {});
    ASSERT_TRUE(std::holds_alternative<CsvError>(mixed));
    EXPECT_EQ(std::get<CsvError>(mixed).line, 1);
    EXPECT_EQ(ok("a,b\n3,4\n").names, (std::vector<std::string>{"a", "b"}));
    const Table absent = ok("1,2\n3,4\n");
    EXPECT_EQ(absent.n_rows, 2);
    EXPECT_EQ(absent.names, (std::vector<std::string>{"column 1", "column 2"}));
    const Table forced = ok("1,2\n3,4\n", {',', HeaderMode::present, {}});
    EXPECT_EQ(forced.names, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(forced.values, (std::vector<double>{3, 4}));
}

TEST(CsvReader, SelectsColumnsByNameOrIndexAndSkipsTheOthers) {
    const Table t = ok("id,x,y\nA7,1,2\nB9,3,4\n", {',', HeaderMode::automatic, {"y", "2"}});
    EXPECT_EQ(t.names, (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(t.values, (std::vector<double>{2, 1, 4, 3}));
    // A header name wins over an index that spells the same text.
    const Table named = ok("3,x,y\n1,2,3\n", {',', HeaderMode::present, {"3"}});
    EXPECT_EQ(named.values, (std::vector<double>{1}));
}

TEST(CsvReader, NumbersAreReadExactly) {
    const Table t = ok("v\n0.1\n2.2250738585072014e-308\n1.7976931348623157e308\n-0\n");
    const double expected[] = {0.1, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0};
    ASSERT_EQ(t.values.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&t.values[i], &expected[i], sizeof(double)), 0) << i;
}

TEST(CsvReader, ErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        std::vector<std::string> columns;
        int64_t line, column;
        const char* words;
    };
    const Case cases[] = {
        {"a,b\n1,2\n3\n", {}, 3, 2, "row has 1 field, expected 2"},
        {"a,b\n1,2\n3,4,5\n", {}, 3, 3, "row has 3 fields"},
        {"a,b\n1,2\n3,x\n", {}, 3, 2, "not a number (b): \"x\""},
        {"a,b\n1,2\n3,1e999\n", {}, 3, 2, "out of the range"},
        {"a,b\n1,nan\n", {}, 2, 2, "non-finite value"},
        {"a,b\n1,-inf\n", {}, 2, 2, "non-finite value"},
        {"a,b\n1,\n", {}, 2, 2, "empty value"},
        {"a,b\n1,2x\n", {}, 2, 2, "not a number"},
        {"a,b\n1,\"2\n3,4\n", {}, 2, 2, "never closed"},
        {"a,b\n1,\"2\"3\n", {}, 2, 2, "after a closing quote"},
        {"a,b\n1,2\"\n", {}, 2, 2, "quote inside an unquoted field"},
        {"a,\"multi\nline\"\n1,2\n3,?\n", {}, 4, 2, "not a number (multi\nline)"},
        {"a,b\n1,2\n", {"c"}, 0, 0, "no column named 'c'"},
        {"a,b\n1,2\n", {"3"}, 0, 0, "column 3 does not exist"},
        {"1,2\n", {"b"}, 0, 0, "no header row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_csv(c.text, {',', HeaderMode::automatic, c.columns});
        ASSERT_TRUE(std::holds_alternative<CsvError>(r));
        const CsvError& e = std::get<CsvError>(r);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.column, c.column);
        EXPECT_NE(e.message.find(c.words), std::string::npos) << e.message;
    }
}

TEST(CsvReader, UnselectedColumnsMayHoldAnything) {
    const Table t = ok("name,v\n\"Smith, J\",1\n,2\n", {',', HeaderMode::automatic, {"v"}});
    EXPECT_EQ(t.values, (std::vector<double>{1, 2}));
}

TEST(CsvReader, EmptyTextHasNoRows) {
    EXPECT_EQ(ok("").n_rows, 0);
    EXPECT_EQ(ok("a,b\n").n_rows, 0);
}

}  // namespace
