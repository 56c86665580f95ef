// zaltruvmix-fit end to end: the bundled example against its golden summary,
// every bad input with its exit code and message and no output file left
// behind, the output files against each other, and the BIC choosing the level
// count of simulated data.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::Cli;
using cli_test::Result;
using cli_test::slurp;
using cli_test::spit;
using nlohmann::json;

// Builds one CSV line of n consecutive integers, so row_of(3, 5) gives "5,6,7" and a newline. Rows
// with different starting values vary in every column, which is all the size-limit cases need from
// their data.
std::string row_of(int n, int first) {
    std::string r;
    for (int i = 0; i < n; ++i) r += (i ? "," : "") + std::to_string(first + i);
    return r + "\n";
}

// At 128 bits, the lane vectors every processor has, so that the summary's
// every line is the same on every machine.
TEST_F(Cli, BundledExampleMatchesItsGoldenSummary) {
    const Result r = run({"--vector-width", "128"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The comparison is byte for byte, so any change to the summary's wording, spacing or printed
    // digits needs the golden file updated with it.
    EXPECT_EQ(r.out, slurp(ZALTRUVMIX_GOLDEN_SUMMARY));
}

// Table-driven: a row names its input, its arguments, the exit code and pieces of the message. The
// loop adds the output options itself, so a new row only has to describe the failure.
TEST_F(Cli, BadInputsFailWithTheirMessageAndLeaveNoOutputFile) {
    struct Case {
        const char* what;
        std::string file;  // written to data.csv when not empty
        std::vector<std::string> args;
        // In this table, 1 goes with bad data, bad --init content and column selections that do
        // not fit the data, 2 with malformed or contradictory options, 3 with the memory limit and
        // 4 with an output that cannot be created.
        int code;
        // Each entry must occur somewhere in standard error. Their order is not checked, so a long
        // message can be pinned by its telling parts.
        std::vector<std::string> words;
        // Last and defaulted, so that only the row that reads "-" as data has to give it.
        std::string stdin_text = "";
    };
    // Twelve columns is the largest number accepted, so the row using this gets past the variable
    // limit and fails on the configurations alone: 6^12 is 2176782336, just over 2^31 - 1 =
    // 2147483647, while 5^12 would fit.
    const std::string twelve = row_of(12, 1) + row_of(12, 2) + row_of(12, 5);
    // Several numbers here are derived. The example's 272 observations at 2^2 = 4 configurations
    // take 272 x 4 x 8 = 8704 bytes, the 8.5 KiB that exceeds 8K. 192.0 GiB for 2147483647 starts
    // is about 96 bytes a start. The rejected seed is 2^64, one past the largest. The truncated
    // JSON is 12 characters long, so its error is at column 13. Two levels of two variables need 4
    // sign codes.
    const std::vector<Case> cases = {
        {"missing file", "", {"absent.csv"}, 1, {"absent.csv: cannot open", "No such file"}},
        {"ragged row", "a,b\n1,2\n3\n", {"data.csv"}, 1, {"data.csv: line 3, column 2", "row has 1 field"}},
        {"non-numeric value", "a,b\n1,2\n3,x\n", {"data.csv"}, 1, {"data.csv: line 3, column 2", "not a number (b)"}},
        {"non-finite value", "a,b\n1,2\ninf,3\n", {"data.csv"}, 1, {"data.csv: line 3, column 1", "non-finite"}},
        {"bad standard input", "", {"-"}, 1, {"standard input: line 3, column 1", "not a number"}, "a\n1\nx\n"},
        {"one observation", "a,b\n1,2\n", {"data.csv"}, 1, {"data.csv: 1 observation; at least 2"}},
        {"no observation", "a,b\n", {"data.csv"}, 1, {"data.csv: 0 observations"}},
        {"levels below one", "", {"--levels", "2,0"}, 2, {"--levels: a level count must be at least 1 (got 0)"}},
        {"too many configurations", twelve, {"data.csv", "--levels", "6"}, 2, {"--levels: 6 levels of 12 variables give 6^12 configurations", "2^31 - 1"}},
        {"too many variables", row_of(13, 1) + row_of(13, 4), {"data.csv"}, 1, {"13 variables; at most 12"}},
        {"unknown column", "", {"--columns", "eruptions,depth"}, 1, {"no column named 'depth'"}},
        {"signs of the wrong length", "", {"--signs=1,0,-1"}, 2, {"--signs has 3 codes", "need 4"}},
        {"init of the wrong shape", R"({"pi":[0.5,0.5],"alpha":[0.1],"mu":[[1,2]],"sigma2":[[1,1],[1,1]]})",
         {"--init", "data.csv"}, 1, {"data.csv: \"mu\" must be an array of 2 arrays"}},
        {"init with too many levels", R"({"pi":[0.3,0.3,0.4],"alpha":[],"mu":[],"sigma2":[]})",
         {"--init", "data.csv"}, 1, {"\"pi\" must be an array of 2 numbers"}},
        {"init with a bad variance", R"({"pi":[0.5,0.5],"alpha":[0],"mu":[[1,2],[3,4]],"sigma2":[[1,0],[1,1]]})",
         {"--init", "data.csv"}, 1, {"\"sigma2\"[0][1] must be positive"}},
        {"init that is not JSON", "{\"pi\": [0.5,", {"--init", "data.csv"}, 1, {"invalid JSON", "line 1, column 13"}},
        {"init with several levels", "{}", {"--init", "data.csv", "--levels", "2,3"}, 2, {"give --levels one value"}},
        {"init with a number out of range", R"({"pi":[1e999,0.5],"alpha":[0],"mu":[[1,2],[3,4]],"sigma2":[[1,1],[1,1]]})",
         {"--init", "data.csv"}, 1, {"data.csv: invalid JSON: number overflow parsing '1e999'"}},
        {"init with a repeated key", R"({"pi":[0.5,0.5],"pi":[0.5,0.5],"alpha":[0],"mu":[[1,2],[3,4]],"sigma2":[[1,1],[1,1]]})",
         {"--init", "data.csv"}, 1, {"data.csv: has the key \"pi\" twice"}},
        {"semicolons read with commas", "a;b\n1.5;2\n3;4\n", {"data.csv"}, 1, {"give --delimiter ';'"}},
        {"delimiter of two characters", "", {"--delimiter", "ab"}, 2, {"--delimiter"}},
        {"memory over the limit", "", {"--max-memory", "8K"}, 3,
         {"the fit needs about", "(responsibilities 8.5 KiB, linking tables 60 bytes",
          "more than the limit of --max-memory (8.0 KiB)"}},
        {"unreadable memory limit", "", {"--max-memory", "lots"}, 2, {"--max-memory: not a size"}},
        {"unknown option", "", {"--level", "2"}, 2, {"--level"}},
        {"no start", "", {"--starts", "0"}, 2, {"--starts: must be a whole number from 1 to 2147483647 (got 0)"}},
        {"negative cap", "", {"--max-iter", "-1"}, 2,
         {"--max-iter: must be a whole number from 0 to 2147483647 (got -1)"}},
        {"negative seed", "", {"--seed", "-1"}, 2,
         {"--seed: must be a whole number from 0 to 18446744073709551615 (got -1)"}},
        {"seed out of range", "", {"--seed", "18446744073709551616"}, 2, {"--seed: must be a whole number from 0"}},
        {"negative threads", "", {"--threads", "-2"}, 2, {"--threads: must be 0 (the CPUs this process may use) or more"}},
        {"columns as separate words", "", {"--columns", "1", "2"}, 1,
         {"2: no such file (if it was meant as a column: --columns takes one comma-separated list"}},
        {"column twice", "", {"--columns", "1-2,1"}, 1, {"--columns selects column 1 twice (by '1-2' and '1')"}},
        {"column list with an empty item", "", {"--columns", ",eruptions"}, 2, {"--columns ,eruptions: an empty item"}},
        {"column range backwards", "", {"--columns", "2-1"}, 1, {"the column range '2-1' runs backwards"}},
        {"two columns of one name", "a,b,a\n1,2,3\n4,5,6\n", {"data.csv"}, 1,
         {"data.csv: line 1, column 3: columns 1 and 3 are both named 'a'"}},
        {"a name meaning two columns", "a,b,a\n1,2,3\n4,5,6\n", {"data.csv", "--columns", "a"}, 1,
         {"columns 1 and 3 are both named 'a': choose one by its number"}},
        {"signs with an empty item", "", {"--signs=1,,0,2"}, 2, {"--signs 1,,0,2: an empty item"}},
        {"a billion levels and one sign", "a,b,c\n1,2,3\n4,5,6\n", {"data.csv", "--levels", "1000000000", "--signs=1"},
         2, {"--signs has 1 code; 1000000000 levels of 3 variables need 3000000000"}},
        {"starts beyond the memory", "", {"--starts", "2147483647", "--max-memory", "1G"}, 3,
         {"the fit needs about 192.0 GiB", "working storage and results 192.0 GiB", "more than the limit of --max-memory"}},
        {"hexadecimal tolerance", "", {"--tol", "0x10"}, 2, {"--tol: '0x10' is not a decimal number"}},
        {"hexadecimal cap", "", {"--max-iter", "0x10"}, 2, {"--max-iter: '0x10' is not a whole number"}},
        {"init and data both on standard input", "", {"-", "--init", "-"}, 2,
         {"--init - and the data cannot both be read from standard input"}},
        {"init with no fit of the level count", R"({"fits":[{"n_level":3,"parameters":{}}]})",
         {"--init", "data.csv"}, 1, {"data.csv: has no fit of 2 levels (it has fits of 3; choose one with --levels)"}},
        {"init from a degenerate fit", R"({"fits":[{"n_level":2,"status":"degenerate","parameters":{}}]})",
         {"--init", "data.csv"}, 1, {"data.csv: its fit of 2 levels degenerated"}},
        {"vector width", "", {"--vector-width", "64"}, 2, {"--vector-width", "64"}},
        {"empty level count", "", {"--levels", "2,,3"}, 2, {"--levels 2,,3: an empty item"}},
        {"no level count", "", {"--levels", ""}, 2, {"--levels: an empty value"}},
        {"level count not a number", "", {"--levels", "2,x"}, 2, {"--levels: 'x' is not a whole number"}},
        {"NaN tolerance", "", {"--tol", "nan"}, 2, {"--tol: must be a finite number, 0 or more (got nan)"}},
        // The JSON and responsibilities files are started before this one fails.
        {"output in a missing folder", "", {"--json=fit.json", "--classify", "missing/classes.csv"}, 4,
         {"missing/classes.csv: cannot create"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row may have left its data.csv here. Rows with an empty file text must run
        // without one, or they could fail for another reason than the one they test.
        fs::remove(at("data.csv"));
        if (!c.file.empty()) spit(at("data.csv"), c.file);
        // Taken after data.csv is written, so that the input counts as already present and the
        // comparison at the end of the loop sees only what the run itself added or removed.
        const std::vector<std::string> before = files();
        std::vector<std::string> args = c.args;
        // Outputs that the failure must not leave behind, whole or partial.
        if (c.code != 4)
            for (const char* o : {"--json=fit.json", "--trace=trace.txt", "--classify=classes.csv"}) args.push_back(o);
        // Added for the exit 4 row as well, which brings its own --json and --classify. That row
        // therefore has two outputs already begun when the third cannot be created, and both must
        // be gone afterwards.
        args.push_back("--responsibilities=z.csv");
        const Result r = run(args, {c.stdin_text});
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Comparing the whole listing, rather than looking for the four output names, also catches
        // a partial file left under some other name.
        EXPECT_EQ(files(), before);
    }
}

// A fit that degenerates says where and why, exits 5, writes no summary and
// no per-observation file; the JSON and the trace show the failed fit.
TEST_F(Cli, DegenerateFitsExitWithTheirOwnCodeAndMessage) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> args;
        std::vector<std::string> words;
    };
    // Both inputs have 40 rows. In the first, column b is 3 throughout, so its variance is 0 from
    // the start; in the second, the values are finite but their squares are far beyond the largest
    // double, about 1.8e308.
    std::string constant = "a,b\n", huge = "v\n";
    for (int i = 0; i < 40; ++i) {
        // Column a cycles through 0 to 6 so that it keeps a positive variance and the message has
        // to name variable 2. Messages number variables from 1 but levels from 0.
        constant += std::to_string(i % 7) + ",3\n";
        huge += std::to_string(1 + i % 5) + "e307\n";
    }
    // The last row offers two level counts on the constant column. Both must fail: if one count
    // could be fitted, the run would succeed and merely note the other as skipped.
    const std::vector<Case> cases = {
        {"R's iris with 3 levels", slurp(ZALTRUVMIX_IRIS_CSV), {"--levels", "3"},
         {"the fit of 3 levels degenerated at iteration 20: level 0 of variable 2 collapsed onto 4 observations of "
          "one value (variance 0); use a variance floor"}},
        {"a constant column", constant, {}, {"degenerated at iteration 0: level 0 of variable 2 collapsed onto 40"}},
        {"values near 1e307", huge, {}, {"degenerated at iteration 0: the variance of variable 1 at level 0"}},
        {"every level count", constant, {"--levels", "2,3"}, {"every level count degenerated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(at("data.csv"), c.file);
        std::vector<std::string> args = {"data.csv", "--json", "fit.json", "--classify", "classes.csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, 5) << r.err;
        for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // Classes need a usable fit, so this file must be absent, while fit.json must exist
        // because it is where the failure is recorded.
        EXPECT_FALSE(fs::exists(at("classes.csv")));
        const json j = json::parse(slurp(at("fit.json")));
        EXPECT_EQ(j["status"], "degenerate");
        // With a usable fit, "selected" is an index into "fits"; -1 says that there is none to
        // point at.
        EXPECT_EQ(j["selected"], -1);
        EXPECT_EQ(j["fits"][0]["status"], "degenerate");
        // Removed so that the next row cannot pass by reading this row's JSON if its own run
        // writes none.
        fs::remove(at("fit.json"));
    }
}

// One failed level count among several is not an error: the run exits 0, reports the skip on
// standard error and in the summary, and selects among the remaining counts.
TEST_F(Cli, LevelCountsThatDegenerateAreSkippedWithANote) {
    spit(at("iris.csv"), slurp(ZALTRUVMIX_IRIS_CSV));
    const Result r = run({"iris.csv", "--levels", "1,2,3", "--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("note: skipped as degenerate: the fit of 3 levels degenerated"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("degenerate, skipped"), std::string::npos);
    const json j = json::parse(slurp(at("fit.json")));
    // An index, not a level count: with --levels 1,2,3, entry 1 is the fit of 2 levels. The
    // degenerate fit keeps its place at entry 2, so positions still follow the order of --levels.
    EXPECT_EQ(j["selected"], 1);
    EXPECT_EQ(j["fits"][2]["status"], "degenerate");
}

// Reads a CSV of numbers after its header row.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    // The header is read and dropped, so row 0 of the result is observation 1.
    std::getline(in, line);
    while (std::getline(in, line)) {
        rows.emplace_back();
        std::istringstream fields(line);
        // Splits on bare commas with no handling of quotes, which is enough for numeric output. An
        // empty field in the middle is kept as an empty string, but one after a trailing comma is
        // not: "1,2," gives two fields. Fields stay text so that callers can compare digits
        // exactly.
        for (std::string f; std::getline(fields, f, ',');) rows.back().push_back(f);
    }
    return rows;
}

// Uses from_chars because it reads the same under any locale. Text that does not begin with a
// number gives 0, and anything after the number is ignored.
double number(const std::string& s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Files as other tools write them: R's write.csv with row names (skipped,
// with a note on standard error), semicolons and tabs with --delimiter.
TEST_F(Cli, ReadsRowNamesAndOtherDelimiters) {
    std::string r_file = "\"\",\"x\",\"y\"\n", semicolons = "x;y\n", tabs = "x\ty\n";
    for (int i = 0; i < 20; ++i) {
        // Two well separated groups, with some spread inside each so that no variance is 0. Even i
        // give x in 0 to 4 and y in 0 to 2; odd i give x in 10 to 14 and y in 20 to 22. For i = 7
        // the row is 12, 21.
        const std::string x = std::to_string(i % 2 * 10 + i % 5), y = std::to_string(i % 2 * 20 + i % 3);
        r_file += "\"" + std::to_string(i + 1) + "\"," + x + "," + y + "\n";
        semicolons += x + ";" + y + "\n";
        tabs += x + "\t" + y + "\n";
    }
    struct Case {
        std::string text;
        std::vector<std::string> args;
        // Text that standard error must contain. When empty, standard error must be empty too, so
        // a correctly given delimiter has to be accepted silently.
        std::string note;
    };
    const Case cases[] = {{r_file, {}, "write.csv"}, {semicolons, {"--delimiter", ";"}, ""}, {tabs, {"--delimiter", "tab"}, ""}};
    for (const Case& c : cases) {
        // The first characters are enough to tell the three inputs apart in a failure report
        // without printing all their rows.
        SCOPED_TRACE(c.text.substr(0, 12));
        spit(at("data.csv"), c.text);
        std::vector<std::string> args = {at("data.csv").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // Two variables are expected for the write.csv file as well, although it has three
        // columns, which proves that the row names were left out of the fit.
        EXPECT_NE(r.out.find("20 observations of 2 variables (x, y)"), std::string::npos) << r.out;
        if (c.note.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
}

TEST_F(Cli, OutputFilesAgreeWithEachOtherAndWithTheSummary) {
    const Result r = run({"--levels", "3", "--json", "fit.json", "--responsibilities", "z.csv", "--classify",
                          "classes.csv", "--trace", "trace.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = json::parse(slurp(at("fit.json")));
    EXPECT_EQ(j["status"], "ok");
    const json& fit = j["fits"][0];
    // Three levels of two variables make 3 x 3 = 9 configurations.
    EXPECT_EQ(fit["n_config"], 9);
    EXPECT_EQ(fit["n_pattern"], 3);
    const double loglik = fit["loglik"].get<double>();
    char printed[64];
    // The summary prints six decimals while the JSON carries the full value, so the JSON's number
    // is formatted the same way before it is looked for.
    std::snprintf(printed, sizeof printed, "log-likelihood  %.6f\n", loglik);
    EXPECT_NE(r.out.find(printed), std::string::npos);
    // 17 free parameters: 3 x 2 means, 3 x 2 variances, 2 free entries of pi (the third follows
    // from their sum) and 3 of alpha. The comparison is exact, so a rewritten formula that rounds
    // differently would fail here.
    EXPECT_EQ(fit["bic"].get<double>(), -2.0 * loglik + 17 * std::log(272.0));

    // The weights with their multiplicities add up to one.
    double total = 0;
    for (const auto& d : fit["diagonal"]) total += d["weight"].get<double>();
    for (const auto& p : fit["patterns"]) total += p["multiplicity"].get<int>() * p["weight"].get<double>();
    EXPECT_NEAR(total, 1.0, 1e-12);

    const auto z = csv_rows(slurp(at("z.csv")));
    const auto classes = csv_rows(slurp(at("classes.csv")));
    ASSERT_EQ(z.size(), 272u);
    ASSERT_EQ(classes.size(), 272u);
    for (size_t i = 0; i < z.size(); ++i) {
        // The observation number followed by one responsibility for each of the 9 configurations,
        // so configuration c stands in field c + 1.
        ASSERT_EQ(z[i].size(), 10u);
        double sum = 0, best = -1;
        size_t code = 0;
        for (size_t c = 1; c < 10; ++c) {
            const double v = number(z[i][c]);
            sum += v;
            // The strict comparison keeps the first of equal entries, so a tie goes to the lowest
            // code. Starting from -1 lets the first entry win even when it is 0.
            if (v > best) best = v, code = c - 1;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << "observation " << i + 1;
        // observation, code, a level per variable, probability: the largest entry, same digits.
        ASSERT_EQ(classes[i].size(), 5u);
        EXPECT_EQ(classes[i][1], std::to_string(code));
        // A code is a number in base 3 with the first variable as its high digit: code 5 means
        // level 1 of the first variable and level 2 of the second, as 5 / 3 = 1 and 5 % 3 = 2.
        EXPECT_EQ(classes[i][2], std::to_string(code / 3));
        EXPECT_EQ(classes[i][3], std::to_string(code % 3));
        // Compared as text, so both files must print the same digits and not merely close values.
        EXPECT_EQ(classes[i][4], z[i][code + 1]);
    }

    // The trace is in its file, whole, and not on standard output.
    const std::string trace = slurp(at("trace.txt"));
    // The sizes that fix the length of the trace. With them an iteration takes 3 + 3 + 3 + 272 +
    // 12 x 273 = 3557 lines and the parts outside the iterations 272 + 10 = 282, so the file must
    // have 282 + 3557 T lines. A line added to or dropped from the trace format changes this sum.
    const int64_t T = fit["iterations"], n = 272, L = 3, V = 2, P = 3;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'),
              n + T * (3 + L + P + n + 2 * V * L * (n + 1)) + L + 1 + V * L);
    // rfind from position 0 tests only whether the text starts with this prefix, so nothing may be
    // printed ahead of the summary.
    EXPECT_EQ(r.out.rfind("Data: ", 0), 0u);
}

// Given back as --init, a fit's parameters or the whole --json output (its
// fit of the --levels count) start where the fit ended.
TEST_F(Cli, FittedParametersGivenBackAsInitReproduceTheLogLikelihood) {
    // Two level counts go into one output so that --init has to pick a fit from it by --levels:
    // entry 0 has 2 levels and entry 1 has 3, which is what the index in the cases below relies
    // on.
    ASSERT_EQ(run({"--driver", "m-first", "--levels", "2,3", "--json", "fit.json"}).code, 0);
    const json output = json::parse(slurp(at("fit.json")));
    // The bare parameters object, to check that --init accepts this form as well as the whole
    // output.
    spit(at("parameters.json"), output["fits"][0]["parameters"].dump());
    struct Case {
        const char* init;
        const char* levels;
        size_t fit;
    };
    for (const Case& c : {Case{"parameters.json", "2", 0}, Case{"fit.json", "2", 0}, Case{"fit.json", "3", 1}}) {
        SCOPED_TRACE(std::string(c.init) + " " + c.levels);
        const json& fit = output["fits"][c.fit];
        // With a cap of 0 no update is made, so the run only evaluates the parameters it was given
        // and must hand them back unchanged. It writes to again.json because fit.json is still the
        // input of later cases.
        const Result r = run({"--init", c.init, "--levels", c.levels, "--max-iter", "0", "--json", "again.json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const json again = json::parse(slurp(at("again.json")))["fits"][0];
        // Shortest round-trip numbers carry every bit.
        EXPECT_EQ(again["loglik"].get<double>(), fit["loglik"].get<double>());
        EXPECT_EQ(again["parameters"], fit["parameters"]);
        EXPECT_EQ(again["iterations"], 0);
        // Convergence is judged from iterations, and none ran, so the fit is not called converged
        // even though it starts where a finished fit ended.
        EXPECT_EQ(again["converged"], false);
    }
}

TEST_F(Cli, EmptyValuesAreRefusedRatherThanReadAsAbsent) {
    // "input" is not an option but the name that the message gives the positional data argument.
    for (const char* option : {"input", "--json", "--responsibilities", "--classify", "--trace", "--init", "--columns",
                               "--signs", "--levels", "--max-memory"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {option, ""};
        // The empty string is itself the data argument here. The added --json lets the final check
        // show that no output was created before the refusal.
        if (std::string(option) == "input") args = {"", "--json", "fit.json"};
        const Result r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(std::string(option) + ": an empty value"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // This test writes no input of its own, so the folder must be completely empty.
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
}

// A value too near 0 for a double, and a name that is not UTF-8, are read
// with a note; the summary shows the name with escapes, never its raw bytes.
TEST_F(Cli, WhatIsReadOtherwiseThanWrittenGetsANote) {
    std::string text = "a,\xff\x01" "b\n1e-400,1\n";
    // Twenty rows in two separated groups give the fit something ordinary to work on; with the row
    // above that makes the 21 observations expected in the summary.
    for (int i = 0; i < 20; ++i) text += std::to_string(i % 2 * 10 + i % 5) + "," + std::to_string(i % 2 * 20 + i % 3) + "\n";
    spit(at("data.csv"), text);
    const Result r = run({"data.csv", "--max-iter", "3", "--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("data.csv: 1 value is nearer 0 than the smallest double (4.9e-324) and read as 0 (the first "
                         "at line 2, column 1: \"1e-400\")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("data.csv: the name of column 2 holds control characters or bytes that are not UTF-8: it is "
                         "shown as '\\xff\\x01b'"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("21 observations of 2 variables (a, \\xff\\x01b)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\xff'), std::string::npos);
    // JSON text must be valid UTF-8, so the byte 0xff becomes U+FFFD, the three bytes EF BF BD.
    // The control character stays as it is, since JSON can escape it.
    EXPECT_EQ(json::parse(slurp(at("fit.json")))["data"]["variables"][1], "\xEF\xBF\xBD\x01" "b");
}

TEST_F(Cli, ColumnsFromStandardInputGiveTheExampleFit) {
    // The reference fit, made without naming any input; both piped variants below must reproduce
    // it.
    ASSERT_EQ(run({"--json", "example.json"}).code, 0);
    // The example with a text column in front and its columns swapped, by name and by index.
    std::istringstream example(slurp(ZALTRUVMIX_EXAMPLE_CSV));
    std::string text, line;
    std::getline(example, line);
    text = "label,\"waiting\",eruptions\n";
    for (int i = 1; std::getline(example, line); ++i) {
        const size_t comma = line.find(',');
        // The label has a comma inside its quotes, so a reader that ignored quoting would see four
        // fields and shift the columns. The two numbers are copied as text in swapped order, which
        // keeps their values exact.
        text += "\"obs " + std::to_string(i) + ", Yellowstone\"," + line.substr(comma + 1) + "," +
                line.substr(0, comma) + "\n";
    }
    // Mixes both ways of choosing a column: eruptions is the third by name and 2 is waiting. The
    // order of the list, not that of the file, restores the example's order of variables. Only
    // "fits" is compared, because the two runs read different sources.
    Result r = run({"-", "--columns", "eruptions,2", "--json", "stdin.json"}, {text});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(slurp(at("stdin.json")))["fits"], json::parse(slurp(at("example.json")))["fits"]);
    // A range, with the label column before it.
    std::istringstream again(slurp(ZALTRUVMIX_EXAMPLE_CSV));
    std::getline(again, line);
    text = "label," + line + "\n";
    while (std::getline(again, line)) text += "x," + line + "\n";
    // Columns 2 and 3 are the example's own two in their original order, so the range only has to
    // skip the label.
    r = run({"-", "--columns", "2-3", "--json", "range.json"}, {text});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(slurp(at("range.json")))["fits"], json::parse(slurp(at("example.json")))["fits"]);
}

TEST_F(Cli, StartsKeepTheLargestLogLikelihoodReproducibly) {
    // Kept in one variable because the same arguments are run twice: the fixed seed must make the
    // second run repeat the first, starts included.
    const std::vector<std::string> args{"--levels", "3", "--starts", "5", "--seed", "11", "--json", "fit.json"};
    const Result first = run(args);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string text = slurp(at("fit.json"));
    const json fit = json::parse(text)["fits"][0];
    ASSERT_EQ(fit["starts"].size(), 5u);
    const int kept = fit["kept_start"];
    // "kept_start" is an index into "starts", and the fit's own log-likelihood must be the one
    // recorded for that start. The loop below then shows that no other start did better.
    EXPECT_EQ(fit["starts"][kept]["loglik"], fit["loglik"]);
    for (const auto& s : fit["starts"]) EXPECT_LE(s["loglik"].get<double>(), fit["loglik"].get<double>());
    EXPECT_EQ(run(args).out, first.out);
    // The second run has overwritten the file, so this compares two separately written outputs
    // byte for byte.
    EXPECT_EQ(slurp(at("fit.json")), text);
}

TEST_F(Cli, ConstrainedFitHoldsItsFixedComponent) {
    // Four codes for 2 levels of 2 variables, laid out like the rows of mu. The third code, 0,
    // belongs to entry [1][0] and holds it at mean 0 and variance 1; the other entries are given
    // code 2.
    const Result r = run({"--signs=2,2,0,2", "--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json fit = json::parse(slurp(at("fit.json")))["fits"][0];
    EXPECT_EQ(fit["parameters"]["mu"][1][0], 0);
    EXPECT_EQ(fit["parameters"]["sigma2"][1][0], 1);
    // Without constraints there are 4 means, 4 variances, 1 free entry of pi and 1 of alpha, 10 in
    // all. The held mean and variance are not estimated and do not count, which also matters to
    // the BIC.
    EXPECT_EQ(fit["parameter_count"], 10 - 2);
    EXPECT_NE(r.out.find("mean-sign constraints"), std::string::npos);
}

// Standard normal draws from a fixed stream (Box-Muller on splitmix64).
class Normal {
public:
    explicit Normal(uint64_t seed) : state_(seed) {}
    double operator()() {
        // The top 53 bits fill a double's precision, and 9007199254740992 is 2^53. The added 0.5
        // keeps u1 above 0, where the logarithm would be infinite. Separate statements for u1 and
        // u2 fix which draw each of them takes.
        const double u1 = (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0;
        const double u2 = static_cast<double>(next() >> 11) / 9007199254740992.0;
        // Only the cosine value of the pair is used, so a call takes two draws from the stream and
        // keeps nothing for the next call.
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    // Also called directly by the tests for random choices, so integers and normal values come
    // from one stream. Unsigned arithmetic wraps modulo 2^64, as the mixing requires.
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    // The whole state of the generator: equal seeds give equal streams, and a copy would repeat
    // the draws of its source.
    uint64_t state_;
};

// 30,000 rows of 3 columns at 2 levels are enough cells to split: every
// thread count gives the same numbers and trace, and the summary says how
// many threads ran and why fewer than offered.
TEST_F(Cli, EveryThreadCountGivesTheOneThreadFit) {
    Normal draw(7);
    std::string text = "a,b,c\n";
    for (int i = 0; i < 30000; ++i)
        for (int j = 0; j < 3; ++j) {
            char buf[32];
            // Each value is a normal draw around 0 or 3, with the centre picked by one random bit.
            // The text is the shortest that reads back to the same double, and 32 characters are
            // more than that ever takes.
            text.append(buf, std::to_chars(buf, buf + 32, 3.0 * static_cast<double>(draw.next() % 2) + draw()).ptr);
            text += j < 2 ? ',' : '\n';
        }
    spit(at("wide.csv"), text);
    // Filled by the first pass of the loop, so "1" must stay first in its list for the one-thread
    // run to be the reference.
    std::string one_json, one_trace;
    // Why a fit ran on fewer threads than offered.
    const std::map<std::string, std::string> notes = {
        {"1", ""},
        {"2", ""},
        {"3", ""},
        {"7", " (240000 cells, observations x configurations: one thread per 65536)"}};
    // 30000 rows at 2^3 = 8 configurations are 240000 cells, and 240000 / 65536 is 3.66, so at
    // most 3 threads run. Asking for 7 therefore runs 3 and explains why. "0" has no entry in the
    // notes because its count depends on the machine.
    for (const char* threads : {"1", "0", "2", "3", "7"}) {
        SCOPED_TRACE(threads);
        const Result r = run({"wide.csv", "--max-iter", "3", "--tol", "0", "--threads", threads, "--json", "fit.json",
                              "--trace", "trace.txt", "--quiet"});
        ASSERT_EQ(r.code, 0) << r.err;
        json j = json::parse(slurp(at("fit.json")));
        const int ran = j["fits"][0]["threads"].get<int>();
        // 0 takes the CPUs this process may use.
        if (std::string(threads) == "0")
            EXPECT_TRUE(ran >= 1 && ran <= 3) << ran;
        else
            EXPECT_EQ(ran, std::min(std::stoi(threads), 3));
        if (notes.count(threads))
            EXPECT_NE(r.out.find("threads         " + std::to_string(ran) + notes.at(threads) + "\n"), std::string::npos)
                << r.out;
        // The thread count is the one field allowed to differ, so it is taken out before the
        // documents are compared as text.
        j["fits"][0].erase("threads");
        if (one_json.empty()) {
            one_json = j.dump();
            one_trace = slurp(at("trace.txt"));
        }
        EXPECT_EQ(j.dump(), one_json);
        EXPECT_EQ(slurp(at("trace.txt")), one_trace);
    }
}

// Every lane-vector width gives the same bytes in every output file, the
// JSON but for the width it names; the summary names the width that ran (the
// widest the processor has when asked for more). The example at 3 levels
// (rows of 9 configurations) and 6 columns at 2 levels (rows of 64).
TEST_F(Cli, EveryVectorWidthGivesTheSameOutputBytes) {
    Normal draw(5);
    std::string six = "a,b,c,d,e,f\n";
    for (int i = 0; i < 300; ++i)
        for (int j = 0; j < 6; ++j) {
            char buf[32];
            six.append(buf, std::to_chars(buf, buf + 32, 3.0 * static_cast<double>(draw.next() % 2) + draw()).ptr);
            six += j < 5 ? ',' : '\n';
        }
    spit(at("six.csv"), six);
    // The first entry names no file and so fits the bundled example.
    const std::vector<std::vector<std::string>> fits = {{"--levels", "3"}, {"six.csv", "--levels", "2"}};
    for (const auto& fit : fits) {
        std::string first_json, first_files;
        // 0 means not known yet. "auto" must be tried first, because the width it runs at is taken
        // as the widest this processor has and sets the expectation for the others.
        int32_t widest = 0;
        for (const char* width : {"auto", "128", "256", "512"}) {
            SCOPED_TRACE(testing::Message() << fit[0] << " " << width);
            std::vector<std::string> args = fit;
            for (const char* a : {"--max-iter", "4", "--json", "fit.json", "--responsibilities", "z.csv", "--classify",
                                  "classes.csv", "--trace", "trace.txt", "--vector-width"})
                args.push_back(a);
            args.push_back(width);
            const Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            json j = json::parse(slurp(at("fit.json")));
            const int32_t ran = j["fits"][0]["vector_width"].get<int32_t>();
            if (widest == 0) widest = ran;
            // A request beyond the processor is lowered, not refused: where the widest is 256,
            // asking for 512 runs at 256 and asking for 128 still runs at 128.
            EXPECT_EQ(ran, std::string(width) == "auto" ? widest : std::min(std::stoi(width), widest));
            EXPECT_NE(r.out.find("lane vectors    " + std::to_string(ran) + "-bit\n"), std::string::npos) << r.out;
            j["fits"][0].erase("vector_width");
            const std::string files = slurp(at("z.csv")) + slurp(at("classes.csv")) + slurp(at("trace.txt"));
            if (first_json.empty()) {
                first_json = j.dump();
                first_files = files;
            }
            EXPECT_EQ(j.dump(), first_json);
            // EXPECT_TRUE on the comparison keeps a failure from printing these long files in
            // full.
            EXPECT_TRUE(files == first_files);
        }
    }
}

TEST_F(Cli, BicPicksTheLevelCountOfSimulatedData) {
    // Three levels per variable with means 0, 6 and 12: every observation's
    // configuration is diagonal with probability 0.8, otherwise any of the
    // nine configurations.
    Normal draw(2024);
    std::string text = "u,v\n";
    for (int i = 0; i < 600; ++i) {
        int levels[2];
        const int diag = static_cast<int>(draw.next() % 3);
        const bool mixed = draw.next() % 5 == 0;
        // A mixed row draws its two levels independently, so it can still land on the diagonal,
        // one time in three. The diagonal share is then 0.8 + 0.2 / 3, about 0.87.
        for (int& l : levels) l = mixed ? static_cast<int>(draw.next() % 3) : diag;
        for (int j = 0; j < 2; ++j) {
            char buf[32];
            // Neighbouring means lie 6 standard deviations apart, so the three levels hardly
            // overlap and the BIC has a clear answer among 1 to 4.
            text.append(buf, std::to_chars(buf, buf + 32, 6.0 * levels[j] + draw()).ptr);
            text += j ? '\n' : ',';
        }
    }
    spit(at("sim.csv"), text);
    const Result r = run({"sim.csv", "--levels", "1,2,3,4", "--json", "fit.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = json::parse(slurp(at("fit.json")));
    EXPECT_EQ(j["fits"][j["selected"].get<int>()]["n_level"], 3) << r.out;
    // The star marks the chosen level count in the summary's table.
    EXPECT_NE(r.out.find("3 *"), std::string::npos);
}

}  // namespace

// The numerics options: the outlying row that the exact mode names and the
// stable mode fits, and the warning of a fit that reached its cap.
TEST_F(Cli, StableNumericsFitAnOutlierAndACappedFitWarns) {
    // The outlier follows the example's 272 rows, which makes it the row 273 named in the message
    // below.
    spit(at("data.csv"), slurp(ZALTRUVMIX_EXAMPLE_CSV) + "40,900\n");
    // So far from both levels, the row's density underflows to 0 in every configuration and leaves
    // nothing to divide among them. Twenty starts do not get round that, and the run ends with the
    // exit code of a degenerate fit.
    const Result exact = run({"data.csv", "--levels", "2", "--starts", "20", "--seed", "3"});
    EXPECT_EQ(exact.code, 5);
    EXPECT_NE(exact.err.find("row 273 (40, 900) has density 0 at every configuration"), std::string::npos)
        << exact.err;

    const Result stable = run({"data.csv", "--numerics", "stable", "--json", "fit.json"});
    EXPECT_EQ(stable.code, 0) << stable.err;
    EXPECT_NE(stable.out.find("numerics        stable, variance floor 1e-06 x each variable's variance"),
              std::string::npos)
        << stable.out;
    const json j = json::parse(slurp(at("fit.json")));
    EXPECT_EQ(j["settings"]["numerics"], "stable");
    EXPECT_EQ(j["fits"][0]["numerics"], "stable");
    EXPECT_EQ(j["fits"][0]["variance_floor"], 1e-6);
    EXPECT_EQ(j["fits"][0]["converged"], true);
    EXPECT_EQ(j["fits"][0]["iteration_cap"], false);

    // The default numerics, the stable mode, and the stable mode with acceleration. The cap must
    // be reported alike in all three, and the last is recognised below by its three arguments.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--numerics", "stable"}, {"--numerics", "stable", "--accelerate"}}) {
        // A tolerance of 0 with a cap of 3 makes the run end at the cap instead of by convergence.
        std::vector<std::string> args = {"--max-iter", "3", "--tol", "0", "--json", "capped.json"};
        args.insert(args.end(), mode.begin(), mode.end());
        const Result capped = run(args);
        // Reaching the cap is only a warning: the fit is still usable and the exit code stays 0.
        EXPECT_EQ(capped.code, 0) << capped.err;
        EXPECT_NE(capped.err.find("zaltruvmix-fit: warning: the fit of 2 levels reached the iteration cap (3 "
                                  "iterations)"),
                  std::string::npos)
            << capped.err;
        const json c = json::parse(slurp(at("capped.json")));
        EXPECT_EQ(c["fits"][0]["iteration_cap"], true);
        EXPECT_EQ(c["fits"][0]["accelerated"], mode.size() == 3);
        fs::remove(at("capped.json"));
    }
    // Acceleration belongs to the stable mode, so without --numerics stable it is refused as a
    // usage error rather than ignored.
    const Result refused = run({"--accelerate"});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_NE(refused.err.find("accelerate"), std::string::npos) << refused.err;
    // The reverse restriction: a trace is available only outside the stable mode, and asking for
    // both is refused with a message that says so.
    const Result untraced = run({"--numerics", "stable", "--trace", "trace.txt"});
    EXPECT_EQ(untraced.code, 2) << untraced.err;
    EXPECT_NE(untraced.err.find("the stable mode writes none"), std::string::npos) << untraced.err;
}
