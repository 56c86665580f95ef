// The CSV reader: RFC 4180 quoting, header detection, column selection, exact
// numbers, and errors placed at their line and column.
#include "csv_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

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
    // Ranges of indices, alone or with names; a name spelling a range is a name.
    EXPECT_EQ(ok("id,x,y\nA7,1,2\n", {',', HeaderMode::automatic, {"2-3"}}).names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(ok("1-2,x,y\n7,1,2\n", {',', HeaderMode::present, {"y", "1-2"}}).values, (std::vector<double>{2, 7}));
    EXPECT_EQ(ok("1,2,3\n4,5,6\n", {',', HeaderMode::absent, {"2-2", "1"}}).values, (std::vector<double>{2, 1, 5, 4}));
}

// Below the smallest subnormal a number reads as the nearest double, a zero
// of its sign, as strtod gives it; subnormals read as themselves.
TEST(CsvReader, NumbersAreReadExactly) {
    const Table t = ok("v\n0.1\n2.2250738585072014e-308\n1.7976931348623157e308\n-0\n1e-400\n-1e-400\n+2e-324\n"
                       "3e-324\n1e-310\n-0.000000000000000000000000000000000000001e-300\n");
    const double expected[] = {0.1, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0, 0.0, -0.0, 0.0,
                               4.9406564584124654e-324, 1e-310, -0.0};
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("4 values are nearer 0 than the smallest double (4.9e-324) and read as 0 (the first at "
                              "line 6, column 1: \"1e-400\")"),
              std::string::npos)
        << t.notes[0];
    ASSERT_EQ(t.values.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(std::memcmp(&t.values[i], &expected[i], sizeof(double)), 0) << i << ": " << t.values[i];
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
        {"a,b\n1,-1e999\n", {}, 2, 2, "out of the range"},
        {"a,b\n1,+-4\n", {}, 2, 2, "not a number (b): \"+-4\""},
        {"a,b\n1,++4\n", {}, 2, 2, "not a number"},
        {"a,b\n1,+ 4\n", {}, 2, 2, "not a number"},
        {"a,b\n1,-+4\n", {}, 2, 2, "not a number"},
        {"a,b\n1,nan\n", {}, 2, 2, "non-finite value"},
        {"a,b\n1,-inf\n", {}, 2, 2, "non-finite value"},
        {"a,b\n1,\n", {}, 2, 2, "empty value"},
        {"a,b\n1,2x\n", {}, 2, 2, "not a number"},
        {"a,b\n1,\"2\n3,4\n", {}, 2, 2, "never closed"},
        {"a,b\n1,\"2\"3\n", {}, 2, 2, "after a closing quote"},
        {"a,b\n1,2\"\n", {}, 2, 2, "quote inside an unquoted field"},
        {"a,\"multi\nline\"\n1,2\n3,?\n", {}, 4, 2, "not a number (multi\\nline)"},
        {"a,b\n1,2\n", {"c"}, 0, 0, "no column named 'c'"},
        {"a,b\n1,2\n", {"3"}, 0, 0, "column 3 does not exist"},
        {"1,2\n", {"b"}, 0, 0, "no header row"},
        {"a,b\n1,2\n", {"1-3"}, 0, 0, "column 3 does not exist"},
        {"a,b\n1,2\n", {"2-1"}, 0, 0, "the column range '2-1' runs backwards"},
        {"a,b\n1,2\n", {"1-"}, 0, 0, "no column named '1-'"},
        {"a,b\n1,2\n", {"1-2", "b"}, 0, 0, "selects column 2 twice (by '1-2' and 'b')"},
        {"a,b,a\n1,2,3\n", {}, 1, 3, "columns 1 and 3 are both named 'a': rename one"},
        {"a,b,a\n1,2,3\n", {"a"}, 1, 3, "columns 1 and 3 are both named 'a': choose one by its number"},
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

// A message quotes a field, a column name or a --columns entry by at most a
// few dozen characters, with NUL and other control characters made visible.
TEST(CsvReader, MessagesQuoteShortEscapedExcerpts) {
    const std::string huge(1 << 20, '7'), long_name(1 << 20, 'n');
    struct Case {
        std::string text;
        std::vector<std::string> columns;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a,b\n1," + huge + "x\n", {}, {"not a number (b): \"777", "...", "(1048577 bytes)"}},
        {"a,b\n1,\"x" + std::string(1, '\0') + "y\x01\\z\"\"\"\n", {}, {"\"x\\0y\\x01\\\\z\\\"\""}},
        {"a,\"" + long_name + "\"\n1,x\n", {}, {"not a number (nnn", "(1048576 bytes)): \"x\""}},
        {"a,\"b\tc\"\n1,x\n", {}, {"(b\\tc)"}},
        {"a,b\n1,2\n", {long_name}, {"no column named 'nnn", "(1048576 bytes)"}},
        {"a,b\n1,2\n", {"c\r\n"}, {"no column named 'c\\r\\n'"}},
        // Bytes that are not UTF-8, a stray continuation and an overlong form among them.
        {"a,b\n1,2\n", {"\xff\x80\xC0\xAF\xC3\xA9"}, {"no column named '\\xff\\x80\\xc0\\xaf\xC3\xA9'"}},
    };
    for (const Case& c : cases) {
        auto r = read_csv(c.text, {',', HeaderMode::automatic, c.columns});
        ASSERT_TRUE(std::holds_alternative<CsvError>(r));
        const std::string& message = std::get<CsvError>(r).message;
        EXPECT_LT(message.size(), 160u) << message;
        EXPECT_EQ(message.find('\0'), std::string::npos);
        for (const std::string& w : c.words) EXPECT_NE(message.find(w), std::string::npos) << w << " in " << message;
    }
    // A cut never splits a UTF-8 character.
    EXPECT_EQ(zaltruvmix::cli::excerpt(std::string(39, 'a') + "\xC3\xA9\xC3\xA9", "'"),
              "'" + std::string(39, 'a') + "'... (43 bytes)");
}

// A semicolon or a tab inside a field read with a comma as the delimiter
// suggests --delimiter; with that delimiter the same text reads.
TEST(CsvReader, OtherDelimitersInAFieldGetAHint) {
    struct Case {
        const char* text;
        char delimiter;
        const char* hint;  // empty: none expected
    };
    const Case cases[] = {
        {"a;b\n1.5;2\n3;4\n", ',', "--delimiter ';'"},
        {"a\tb\n1.5\t2\n3\t4\n", ',', "--delimiter tab"},
        {"a;b\n1,5;2,5\n", ',', "--delimiter ';'"},  // decimal commas: a field count off
        {"a,b\n1,x;y\n", ';', ""},                   // a ';' is the delimiter: no hint
        {"a,b\n1,x y\n", ',', ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_csv(c.text, {c.delimiter, HeaderMode::automatic, {}});
        ASSERT_TRUE(std::holds_alternative<CsvError>(r));
        const std::string& message = std::get<CsvError>(r).message;
        if (*c.hint)
            EXPECT_NE(message.find(c.hint), std::string::npos) << message;
        else
            EXPECT_EQ(message.find("--delimiter"), std::string::npos) << message;
    }
    EXPECT_EQ(ok("a;b\n1.5;2\n3;4\n", {';', HeaderMode::automatic, {}}).values,
              (std::vector<double>{1.5, 2, 3, 4}));
    EXPECT_EQ(ok("a\tb\n1.5\t2\n", {'\t', HeaderMode::automatic, {}}).values, (std::vector<double>{1.5, 2}));
}

// R's write.csv with row names: an empty first header cell over the row
// labels. The column is skipped with a note unless columns are chosen.
TEST(CsvReader, RowNamesColumnIsSkippedWithANote) {
    const char* r_file = "\"\",\"x\",\"y\"\n\"1\",1.5,2\n\"2\",3,4\n";
    const Table t = ok(r_file);
    EXPECT_EQ(t.names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(t.values, (std::vector<double>{1.5, 2, 3, 4}));
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("write.csv"), std::string::npos) << t.notes[0];
    EXPECT_NE(t.notes[0].find("--columns"), std::string::npos) << t.notes[0];
    // Labels that are not numbers are skipped alike.
    EXPECT_EQ(ok("\"\",\"x\"\n\"Mazda RX4\",21\n").values, (std::vector<double>{21}));

    const Table chosen = ok(r_file, {',', HeaderMode::automatic, {"1", "y"}});
    EXPECT_EQ(chosen.values, (std::vector<double>{1, 2, 2, 4}));
    EXPECT_TRUE(chosen.notes.empty());
    // No header row, or a named first column: nothing is skipped.
    EXPECT_EQ(ok("1,2\n3,4\n").values.size(), 4u);
    EXPECT_TRUE(ok("id,x\n1,2\n").notes.empty());
    EXPECT_EQ(ok("id,x\n1,2\n").values.size(), 2u);
    // A single unnamed column is data, not labels.
    EXPECT_EQ(ok("\"\"\n5\n", {',', HeaderMode::present, {}}).values, (std::vector<double>{5}));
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
