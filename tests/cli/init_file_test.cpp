// The --init reader: starting values that fit the model are read as written;
// anything else is refused with a message that names what is wrong, never a
// JSON library's own exception, and quotes nothing at length.
#include "init_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using zaltruvmix::cli::parse_init;

namespace {

const auto kTables = zaltruvmix::cli::link(2, 2);  // 2 levels, 2 variables: one pattern

std::string init(const std::string& pi, const std::string& extra = "") {
    return "{\"pi\": " + pi + ", \"alpha\": [0.5], \"mu\": [[1, 2], [3, 4]], \"sigma2\": [[1, 2], [3, 4]]" + extra +
           "}";
}

TEST(InitFile, ReadsValuesAsWritten) {
    const auto p = parse_init(init("[0.25, 0.25]"), kTables);
    EXPECT_EQ(p.pi, (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(p.alpha, (std::vector<double>{0.5}));
    EXPECT_EQ(p.mu, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(p.sigma2, (std::vector<double>{1, 2, 3, 4}));
    // Too small for a subnormal: the nearest double, silently.
    const double tiny = parse_init(init("[1e-400, -1e-400]"), kTables).pi[0];
    EXPECT_EQ(tiny, 0.0);
    EXPECT_FALSE(std::signbit(tiny));
    // The fitter's --json output: its fit of the level count wanted.
    const std::string output = "{\"status\": \"ok\", \"data\": {}, \"fits\": [{\"n_level\": 3, \"parameters\": {}}, "
                               "{\"n_level\": 2, \"status\": \"ok\", \"parameters\": " + init("[0.25, 0.75]") + "}]}";
    EXPECT_EQ(parse_init(output, kTables).pi, (std::vector<double>{0.25, 0.75}));
}

TEST(InitFile, RefusesWithAMessageNamingTheProblem) {
    const std::string long_key(100000, 'k');
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {init("[1e999, 0.5]"), {"invalid JSON", "1e999"}},
        {init("[-1e999, 0.5]"), {"invalid JSON", "-1e999"}},
        {init("[0.5, 0.5]", ", \"pi\": [0.1, 0.9]"), {"\"pi\" twice"}},
        {init("[0.5, 0.5]", ", \"sigma\": 1"), {"unknown key \"sigma\""}},
        {init("[0.5, 0.5]", ", \"s\\u0000x\\n\": 1"), {"unknown key \"s\\0x\\n\""}},
        {init("[0.5, 0.5]", ", \"" + long_key + "\": 1"), {"unknown key \"kkk", "(100000 bytes)"}},
        {init("[0.5, 0.5]", ", \"" + long_key + "\": 1, \"" + long_key + "\": 2"), {"kkk", "twice"}},
        {"{\"pi\": \"" + long_key, {"invalid JSON", "bytes)"}},
        {"{\"pi\": [0.5, 0.5], \"alpha\": [0.5], \"mu\": [[1, 2], [3, 4]]}", {"has no \"sigma2\""}},
        {init("[0.5, -0.5]"), {"\"pi\"[1] is negative"}},
        {"[1, 2]", {"must hold a JSON object"}},
        {"{\"fits\": 2}", {"has \"fits\", but not as the fitter writes it"}},
        {"{\"fits\": [{\"n_level\": 3}, {\"n_level\": 4}]}", {"has no fit of 2 levels (it has fits of 3, 4"}},
        {"{\"fits\": [{\"n_level\": 2}]}", {"its fit of 2 levels has no \"parameters\""}},
        {"{\"fits\": [{\"n_level\": 2, \"parameters\": {\"pi\": [0.5, 0.5]}}]}", {"has no \"alpha\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        try {
            parse_init(c.text, kTables);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_LT(message.size(), 200u) << message;
            EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
            for (const std::string& w : c.words) EXPECT_NE(message.find(w), std::string::npos) << w << " in " << message;
        }
    }
}

// Repeated keys inside the values are not keys of the starting values: they
// are refused as the values they are not.
TEST(InitFile, OnlyTopLevelKeysAreStartingValues) {
    try {
        parse_init(init("[{\"a\": 1, \"a\": 2}, 0.5]"), kTables);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"pi\"[0] is not a number"), std::string::npos) << e.what();
    }
}

}  // namespace
