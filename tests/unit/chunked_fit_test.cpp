// Fits over chunks (zaltruvmix_chunks.h) against the sequential drivers:
// every double bitwise, every z row and every trace byte, for chunkings from
// one row per chunk to one chunk, both drivers, both modes, over the
// differential table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "chunked/answer_seal.hpp"
#include "chunked_driver.hpp"
#include "differential_cases.hpp"

namespace {

using support::expect_identical;
using support::Outcome;
using support::Problem;

// One chunk, one row per chunk, halves, growing chunks (1, 2, 3, ...), a
// long chunk followed by single rows, and random sizes.
std::vector<std::vector<int64_t>> chunkings(int64_t n_obs, uint64_t seed) {
    // With no rows there is still one chunking, an empty one: the fit then runs once with no chunk
    // at all, and callers that take back() of the result find an element there.
    if (n_obs == 0) return {{}};
    std::vector<std::vector<int64_t>> all{{n_obs}, std::vector<int64_t>(static_cast<size_t>(n_obs), 1)};
    // For 5 rows this gives 2 and 3. One row is left out because its first half would be a chunk
    // of 0 rows, a size the chunk interface refuses.
    if (n_obs >= 2) all.push_back({n_obs / 2, n_obs - n_obs / 2});
    std::vector<int64_t> growing;
    // The last chunk is trimmed to what is left, so the sizes add up to n_obs: 7 rows become 1, 2,
    // 3, 1. The step reads growing.back(), so it relies on the body having pushed a size first.
    for (int64_t left = n_obs, size = 1; left > 0; left -= growing.back(), ++size) growing.push_back(std::min(size, left));
    all.push_back(growing);
    // For 7 rows the first chunk takes 7 - 2 = 5 and the resize appends two ones: 5, 1, 1. Below 3
    // rows n_obs / 3 is 0 and this is the single chunk again.
    std::vector<int64_t> long_then_rows{n_obs - n_obs / 3};
    long_then_rows.resize(static_cast<size_t>(n_obs / 3 + 1), 1);
    all.push_back(long_then_rows);
    std::mt19937_64 rng(seed);
    std::vector<int64_t> random;
    // Sizes run from 1 to 7, cut to the rows left, so no chunk is empty and the total is exact.
    // The generator is seeded by the caller, which makes a failing chunking repeatable.
    for (int64_t left = n_obs; left > 0; left -= random.back())
        random.push_back(std::min<int64_t>(left, 1 + static_cast<int64_t>(rng() % 7)));
    // The random sizes have to stay last: several tests below pick them with
    // chunkings(...).back().
    all.push_back(random);
    return all;
}

// How a fit's passes are linked: by the chain, by the chunks, or by the
// chunks but every third pass by the chain.
enum class Links { chain, chunks, mixed };

// Text for the failure trace. The chain's own linking is the plain case and adds nothing to the
// message.
const char* described(Links links) {
    switch (links) {
        case Links::chain: return "";
        case Links::chunks: return ", linked by the chunks";
        case Links::mixed: return ", linked by the chunks but every third pass";
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration.
    return "";
}

// A chunked fit of p, whatever went wrong in its client reported here.
Outcome run_chunked(bool m_first, const Problem& p, bool linked) {
    // The options are shared by all tests here. This call overwrites links each time but leaves
    // the others as the test set them, and the chunk sizes come from support::next_chunking, which
    // the test has to fill before calling.
    support::chunked_options.links = linked;
    Outcome o = support::run(m_first ? support::chunked_fit<ZALTRUVMIX_M_FIRST> : support::chunked_fit<ZALTRUVMIX_E_FIRST>, p);
    // The client gathers its failures as text. Turning them into nonfatal failures here puts them
    // under the caller's SCOPED_TRACE and still returns the outcome for comparison.
    for (const std::string& f : support::chunked_failures) ADD_FAILURE() << f;
    return o;
}

// Holds no state of its own. Its tests run once per row of the differential table, which the
// instantiation at the end of these tests supplies.
class ChunkedFitMatchesSequential : public testing::TestWithParam<support::Case> {};

// The sequential fit is computed once per driver and constraint and then serves as the expected
// outcome for each chunking, with both ways of linking.
TEST_P(ChunkedFitMatchesSequential, AtEveryChunking) {
    const support::Case& c = GetParam();
    for (bool m_first : {false, true})
        for (int32_t constrain : {0, 1}) {
            const Problem p = support::differential_problem(c, m_first, constrain);
            // The flag must select the same driver here as in run_chunked: the _me entry point
            // stands opposite ZALTRUVMIX_M_FIRST, the other opposite ZALTRUVMIX_E_FIRST.
            const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
            // Adding n_obs to the seed gives problems of different sizes different random
            // chunkings, while a rerun of the same case gets the same one.
            for (const std::vector<int64_t>& rows : chunkings(p.n_obs, 7 + p.n_obs))
                for (bool linked : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.name << (m_first ? " m-first" : " e-first") << " constrain "
                                                    << constrain << ", " << rows.size() << " chunks"
                                                    << (linked ? ", linked by the chunks" : ""));
                    // Set again before each run, since run_chunked takes no chunk sizes as an
                    // argument.
                    support::next_chunking = rows;
                    expect_identical(run_chunked(m_first, p, linked), sequential);
                }
        }
}

// Chunks long enough that their passes total their terms' steps in many
// segments (rows of 81 configurations: 192 a segment on the widest path),
// over sums that cross powers of two inside them, the pattern masses
// among them.
TEST(ChunkedFit, ChunksOfManySegmentsMatchSequential) {
    // Three levels and four variables make the 3^4 = 81 configurations a row. At 192 rows a
    // segment a chunk of 800 rows spreads over 5 segments and even the shortest, 300 rows, over 2.
    // Six iterations keep the many runs short.
    const support::Case c{"many_segments", 2400, 3, 4, [](Problem& p) { p.max_iter = 6; }};
    for (int32_t constrain : {0, 1}) {
        const Problem p = support::differential_problem(c, false, constrain);
        // Without a pattern there would be no pattern masses among the sums, and the test would
        // pass without covering them.
        ASSERT_GT(p.t.n_pattern, 0);
        const Outcome sequential = support::run(em_zalt_ruv_new, p);
        // Both chunkings add up to the 2400 observations, and their chunks differ in length so
        // that the boundaries fall at different points of the running sums.
        for (const std::vector<int64_t>& rows : {std::vector<int64_t>{800, 1600}, {300, 700, 1400}})
            for (Links links : {Links::chain, Links::chunks, Links::mixed}) {
                SCOPED_TRACE(testing::Message() << "constrain " << constrain << ", " << rows.size() << " chunks"
                                                << described(links));
                support::next_chunking = rows;
                // Mixed linking is two settings together: links on, passed to run_chunked below,
                // and this exemption. It is assigned on each turn, so the value left by a mixed
                // run does not reach the next plain one.
                support::chunked_options.every_third_unlinked = links == Links::mixed;
                expect_identical(run_chunked(false, p, links != Links::chain), sequential);
            }
    }
    // The options outlive the test, so they go back to their defaults here. Otherwise the
    // exemption of the last, mixed run would carry over to whatever test runs next.
    support::chunked_options = {};
}

// Chunks working in the caller's arrays, three of them at once on their own
// threads, leave the sequential z there.
TEST_P(ChunkedFitMatchesSequential, InTheCallersArrays) {
    const support::Case& c = GetParam();
    // Both settings stay in force for the two drivers' runs and are cleared at the end. The
    // comparison covers z as well, so a chunk writing outside its own rows of the shared array
    // would show as a difference.
    support::chunked_options.in_place = true;
    support::chunked_options.threads = 3;
    for (bool m_first : {false, true}) {
        const Problem p = support::differential_problem(c, m_first, 0);
        const Outcome sequential = support::run(m_first ? em_zalt_ruv_new_me : em_zalt_ruv_new, p);
        // One random chunking per driver is enough here: what varies is where the chunks work and
        // on how many threads, not how the rows are cut.
        support::next_chunking = chunkings(p.n_obs, 11).back();
        SCOPED_TRACE(m_first ? "m-first" : "e-first");
        expect_identical(run_chunked(m_first, p, false), sequential);
    }
    support::chunked_options = {};
}

// Answers that do not belong to the pass, refused along the way, change
// nothing.
TEST_P(ChunkedFitMatchesSequential, RefusingStrayAnswers) {
    const support::Case& c = GetParam();
    const Problem p = support::differential_problem(c, true, 0);
    const Outcome sequential = support::run(em_zalt_ruv_new_me, p);
    support::next_chunking = chunkings(p.n_obs, 3).back();
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked by the chunks" : "linked by the chain");
        // The stray answers are offered by the client while the fit is running, so the comparison
        // below shows that the chain's state came through the refusals unchanged.
        support::chunked_options.probe_rejections = true;
        expect_identical(run_chunked(true, p, linked), sequential);
    }
    support::chunked_options = {};
}

// Answers altered on the way, each handed to the chain before the true one:
// every one is refused and the fit keeps the sequential bits. Words: 0 the
// length, 1 the checksum, 5 the refinement flag, 7 the first record's value
// or, in a link, the first sum's outgoing value (an answer to a pass without
// sums, such as a restore, ends at word 5).
TEST_P(ChunkedFitMatchesSequential, RefusingAlteredAnswers) {
    using Words = std::vector<int64_t>;
    // An answer that ends at word 5 has 6 words and yields index 5, its last word; one of 20 words
    // yields 7. The answer must not be empty, since size() - 1 would wrap around and the index
    // would be 7.
    auto first_value = [](const Words& w) { return std::min<size_t>(7, w.size() - 1); };
    const support::Case& c = GetParam();
    const Problem p = support::differential_problem(c, false, 1);
    const Outcome sequential = support::run(em_zalt_ruv_new, p);
    support::next_chunking = chunkings(p.n_obs, 5).back();
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked by the chunks" : "linked by the chain");
        // Every answer of the same fit under another key: foreign answers.
        std::vector<Words> other_fit;
        // The recording run differs from the later ones in its key alone. It is compared with the
        // sequential outcome too, which shows that the key has no influence on the results.
        support::chunked_options.fit_key = 7;
        // Copies each answer and leaves it as it is. It returns false, whereas the lambda that
        // alters answers further down returns true to have the altered one offered first.
        support::chunked_options.alter = [&](Words& w) {
            other_fit.push_back(w);
            return false;
        };
        expect_identical(run_chunked(false, p, linked), sequential);
        // Position of the current answer within a run, captured by reference by the "of another
        // fit" entry. That entry needs it to swap in the answer recorded at the same point of the
        // other run; at() would throw if a run gave more answers than were recorded.
        size_t answer_index = 0;
        const struct {
            const char* name;
            // A std::function rather than a plain function pointer, because some entries capture
            // first_value, other_fit and answer_index.
            std::function<void(Words&)> alter;
        } alterations[] = {
            {"length + 1", [](Words& w) { w[0] += 1; }},
            {"checksum + 1", [](Words& w) { w[1] += 1; }},
            {"refinement flag flipped", [](Words& w) { w[5] ^= 1; }},
            {"value + 1", [&](Words& w) { w[first_value(w)] += 1; }},
            {"value + 2^40", [&](Words& w) { w[first_value(w)] += int64_t{1} << 40; }},
            {"last word + 2^40", [](Words& w) { w.back() += int64_t{1} << 40; }},
            {"cut short by a word", [](Words& w) { w.pop_back(); }},
            {"empty", [](Words& w) { w.clear(); }},
            {"one word more", [](Words& w) { w.push_back(0); }},
            {"as doubles", [](Words& w) {
                 // Each word keeps its numeric value but takes the bit pattern of a double: a 1
                 // turns into 0x3FF0000000000000. A 0 stays 0, so an answer changes through its
                 // nonzero words, such as its length.
                 for (int64_t& v : w) {
                     const double d = static_cast<double>(v);
                     std::memcpy(&v, &d, sizeof v);
                 }
             }},
            {"of another fit", [&](Words& w) { w = other_fit.at(answer_index); }},
        };
        // From here the runs use a key other than the recorded answers' 7. Left at 7, the "of
        // another fit" entry would hand over the very answers the chain expects.
        support::chunked_options.fit_key = 0;
        for (const auto& a : alterations) {
            SCOPED_TRACE(a.name);
            // Each alteration starts a new fit, whose answers are matched with the recorded ones
            // from the first again.
            answer_index = 0;
            int64_t altered = 0;
            support::chunked_options.alter = [&](Words& w) {
                // The copy is what tells a real change from an alteration that left the words as
                // they were; only real changes count in altered.
                const Words before = w;
                a.alter(w);
                // Advanced after a.alter, which reads the index: the first answer must meet
                // other_fit[0].
                ++answer_index;
                altered += w != before;
                return true;
            };
            expect_identical(run_chunked(false, p, linked), sequential);
            // The same fit gives as many answers as the recorded one, and each must have been
            // changed once. A smaller count would mean that some alteration had no effect and its
            // refusal was not tested.
            EXPECT_EQ(altered, static_cast<int64_t>(other_fit.size()));
        }
    }
    // The installed lambda refers to locals of this test, so it must not stay in the shared
    // options once the test returns.
    support::chunked_options = {};
}

// The names are passed on unchanged, so those in the table may hold only letters, digits and
// underscores and must be unique, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Table, ChunkedFitMatchesSequential, testing::ValuesIn(support::kDifferentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A small model whose arrays the invalid-input cases below start from.
struct Model {
    // The tables and signs come before m because m stores pointers into them and members are
    // initialised in order of declaration. A copied Model would still point into the original's
    // arrays, so the tests build a new one for each case. Two levels and two variables give 4
    // configurations and 1 pattern.
    support::Tables t = support::tables(2, 2);
    std::vector<int32_t> signs = std::vector<int32_t>(4, 1);
    zaltruvmix_chunk_model m{2, 2, t.n_pattern, t.pattern_of.data(), t.multiplicity.data(), ZALTRUVMIX_E_FIRST,
                             0, signs.data(), 1e-6, 10, 0, 0};
};

// Each case starts from valid input and spoils one thing, so the argument named in the report can
// only come from that change. A status alone would not tell one refusal from another.
TEST(ChunkApi, RefusesInvalidInputNamingTheArgument) {
    struct Case {
        const char* argument;
        // A plain function pointer, so the lambdas capture nothing and reach what they spoil
        // through the references.
        void (*spoil)(zaltruvmix_chunk_model&, int64_t& n_rows, int64_t& first_row, std::vector<int64_t>& rows);
        int where;  // kBoth, kChunk or kChain
    };
    enum { kBoth, kChunk, kChain };
    // Some cases are less obvious. An n_var of 40 is reported under n_level, since it is the 2^40
    // configurations of the two together that are too many. A first_row of INT32_MAX - 2 is itself
    // in range, but the 4 rows from there run past INT32_MAX. In rows, a chunk of 0 rows is
    // refused, and so is 2 + INT32_MAX as a total.
    const Case cases[] = {
        {"n_level", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.n_level = 0; }, kBoth},
        {"n_var", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.n_var = 0; }, kBoth},
        {"n_pattern", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.n_pattern = -1; }, kBoth},
        {"n_level", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.n_var = 40; }, kBoth},
        {"pattern_of", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.pattern_of = nullptr; }, kBoth},
        {"n_rows", [](zaltruvmix_chunk_model&, int64_t& n, int64_t&, std::vector<int64_t>&) { n = 0; }, kChunk},
        {"first_row", [](zaltruvmix_chunk_model&, int64_t&, int64_t& f, std::vector<int64_t>&) { f = -1; }, kChunk},
        {"first_row", [](zaltruvmix_chunk_model&, int64_t&, int64_t& f, std::vector<int64_t>&) { f = INT32_MAX - 2; }, kChunk},
        {"driver", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.driver = 2; }, kChain},
        {"mean_sign", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.constrain = 1; m.mean_sign = nullptr; }, kChain},
        {"multiplicity", [](zaltruvmix_chunk_model& m, int64_t&, int64_t&, std::vector<int64_t>&) { m.multiplicity = nullptr; }, kChain},
        {"rows", [](zaltruvmix_chunk_model&, int64_t&, int64_t&, std::vector<int64_t>& r) { r[1] = 0; }, kChain},
        {"rows", [](zaltruvmix_chunk_model&, int64_t&, int64_t&, std::vector<int64_t>& r) { r[1] = INT32_MAX; }, kChain},
    };
    // Sized for 4 rows of 2 variables and for 2 levels, 1 pattern and 8 further parameters. The
    // values themselves are plain valid numbers, so they give no reason for a refusal.
    const std::vector<double> x(8, 1.0), parameters(2 + 1 + 8, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        Model model;
        int64_t n_rows = 4, first_row = 0;
        std::vector<int64_t> rows{2, 2};
        c.spoil(model.m, n_rows, first_row, rows);
        zaltruvmix_report report{};
        // The address serves as a non-null value and is not used as a chunk. Had the pointer
        // started out null, the check below could not show that the call wrote to it.
        zaltruvmix_chunk* chunk = reinterpret_cast<zaltruvmix_chunk*>(&model);  // must be cleared
        if (c.where != kChain) {
            EXPECT_EQ(zaltruvmix_chunk_new(&model.m, x.data(), n_rows, first_row, nullptr, &chunk, &report),
                      ZALTRUVMIX_INVALID_INPUT);
            EXPECT_EQ(chunk, nullptr);
            EXPECT_STREQ(report.argument, c.argument);
        }
        // n_rows and first_row are not passed to zaltruvmix_chain_new, so for these cases the
        // chain's input is still valid and there is no refusal to expect.
        if (c.where == kChunk) continue;
        zaltruvmix_chain* chain = reinterpret_cast<zaltruvmix_chain*>(&model);
        EXPECT_EQ(zaltruvmix_chain_new(&model.m, rows.data(), 2, parameters.data(), &chain, &report),
                  ZALTRUVMIX_INVALID_INPUT);
        EXPECT_EQ(chain, nullptr);
        EXPECT_STREQ(report.argument, c.argument);
        // rfind with position 0 can match only at the start, so this asks that the message begin
        // with the argument's name and a colon.
        EXPECT_EQ(std::string(report.message).rfind(std::string(c.argument) + ": ", 0), 0u) << report.message;
    }
}

// Answers sealed as for the request in progress but holding what no chunk
// writes: the seal vouches for the request, not the contents, so the chain
// reads them and refuses each (and after it takes the true answer). A
// selection round of the default start and a pass of sums.
TEST(ChunkApi, RefusesSealedAnswersNoChunkWrites) {
    using Words = std::vector<int64_t>;
    // Each entry edits a true answer before it is sealed. The edits show the words in use: 2 the
    // pass, 3 the first row, 4 the number of rows, 5 the refinement flag, 6 the start of the
    // contents. Setting word 3 to 2 with 2 rows gives the "rows 2 .. 3" of the message. Zeros in
    // words 0 and 1 do no harm, because sealing comes afterwards.
    const struct {
        const char* name;
        bool default_start;
        std::function<void(Words&)> forge;
        const char* refusal;  // a part of the message
    } cases[] = {
        {"another pass", false, [](Words& w) { w[2] += 1; }, "is for pass 1, not the current pass 0"},
        {"another chunk's rows", false, [](Words& w) { w[3] = 2; }, "is from rows 2 .. 3, not those of chunk 0"},
        {"an unasked refinement", false, [](Words& w) { w[5] = 1; }, "is a refinement nobody asked chunk 0 for"},
        {"a state no chunk writes", false, [](Words& w) { w[6] = 9; }, "holds a record no chunk writes"},
        {"cut inside a record", false, [](Words& w) { w.resize(7); }, "holds a record no chunk writes"},
        {"a sum of the pass absent", false, [](Words& w) { w[6] = 0; }, "does not hold the sums of the pass"},
        {"terms of one row", false, [](Words& w) { w = {0, 0, 0, 0, 2, 0, 4, 0, 1, 0}; },
         "carries terms of another count than chunk 0's rows"},
        {"a word past the records", false, [](Words& w) { w.push_back(0); }, "holds words past its records"},
        {"a selection round's unasked refinement", true, [](Words& w) { w[5] = 1; },
         "is a refinement nobody asked chunk 0 for"},
        {"more keys than rows", true, [](Words& w) { w[6] = 3; }, "does not hold the counts of chunk 0's rows"},
        {"counts and a word more", true, [](Words& w) { w.push_back(0); }, "does not hold the counts of chunk 0's rows"},
    };
    // The chunk made below has 2 rows of 2 variables and takes the first four values. The chain
    // expects a second chunk as well, so chunk 0's answer alone does not complete the pass.
    const std::vector<double> x{0.1, 0.2, 3.1, 2.9, 0.4, 0.3, 2.8, 3.3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        const std::vector<double> start{0.25, 0.25, 0.25, 0, 3, 0, 3, 1, 1, 1, 1};
        const std::vector<int64_t> rows{2, 2};
        zaltruvmix_report report{};
        zaltruvmix_chain* chain = nullptr;
        // A null start makes the chain choose its own, which begins with a selection round; given
        // parameters lead straight to a pass of sums. The check on kind below confirms that the
        // case reached the pass it is meant for.
        ASSERT_EQ(zaltruvmix_chain_new(&model.m, rows.data(), 2, c.default_start ? nullptr : start.data(), &chain,
                                       &report),
                  ZALTRUVMIX_OK);
        zaltruvmix_chunk_sizes s{};
        ASSERT_EQ(zaltruvmix_chunk_sizes_of(&model.m, &s, &report), ZALTRUVMIX_OK);
        int64_t pass = 0;
        int32_t kind = 0;
        std::vector<double> parameters(s.n_param), guesses(s.n_guess);
        ASSERT_EQ(zaltruvmix_chain_pass(chain, &pass, &kind, parameters.data(), &report), ZALTRUVMIX_OK);
        ASSERT_EQ(kind, c.default_start ? ZALTRUVMIX_PASS_START_SELECT : ZALTRUVMIX_PASS_RESPONSIBILITIES);
        zaltruvmix_chunk* chunk = nullptr;
        ASSERT_EQ(zaltruvmix_chunk_new(&model.m, x.data(), 2, 0, nullptr, &chunk, &report), ZALTRUVMIX_OK);
        ASSERT_EQ(zaltruvmix_chain_guesses(chain, 0, guesses.data(), &report), ZALTRUVMIX_OK);
        Words answer(s.n_answer);
        ASSERT_EQ(zaltruvmix_chunk_run(chunk, pass, kind, parameters.data(), guesses.data(), answer.data(), &report),
                  ZALTRUVMIX_OK);
        // The buffer has the size for the longest answer, while word 0 holds the length of this
        // one. Without the cut, push_back and the "words past its records" case would work on
        // unused space at the end.
        answer.resize(static_cast<size_t>(answer[0]));
        // The true answer is kept aside, as it has to be accepted after the refusal.
        Words forged = answer;
        c.forge(forged);
        const auto layout = zaltruvmix::chunked::Layout::of(model.m.n_level, model.m.n_var, model.m.n_pattern);
        // Sealing must follow the forging: it makes the length and checksum fit the altered words
        // and the request in progress. Otherwise the chain would refuse the answer for its seal
        // and the contents would not be reached.
        zaltruvmix::chunked::seal(zaltruvmix::chunked::run_request(*layout, 0, pass, kind, parameters.data()),
                                  forged.data(), static_cast<int64_t>(forged.size()));
        EXPECT_EQ(zaltruvmix_chain_answer(chain, 0, forged.data(), static_cast<int64_t>(forged.size()), &report),
                  ZALTRUVMIX_INVALID_INPUT);
        EXPECT_STREQ(report.argument, "answer");
        EXPECT_NE(std::string(report.message).find(c.refusal), std::string::npos) << report.message;
        // Accepting the true answer shows that the refusal neither used up chunk 0's turn nor
        // changed the chain.
        EXPECT_EQ(zaltruvmix_chain_answer(chain, 0, answer.data(), static_cast<int64_t>(answer.size()), &report),
                  ZALTRUVMIX_OK)
            << report.message;
        // A selection round takes one answer per chunk, so the same true answer is refused when it
        // comes a second time.
        if (c.default_start) {
            EXPECT_EQ(zaltruvmix_chain_answer(chain, 0, answer.data(), static_cast<int64_t>(answer.size()), &report),
                      ZALTRUVMIX_INVALID_INPUT);
            EXPECT_NE(std::string(report.message).find("is chunk 0's second to a selection round"), std::string::npos)
                << report.message;
        }
        zaltruvmix_chunk_free(chunk);
        zaltruvmix_chain_free(chain);
    }
}

TEST(ChunkApi, TextLargerThanTheBufferIsRefusedWithItsSize) {
    Model model;
    model.m.trace = 1;
    const std::vector<double> x{0.1, 0.2, 3.1, 2.9}, parameters{0.25, 0.25, 0.25, 0, 3, 0, 3, 1, 1, 1, 1};
    zaltruvmix_report report{};
    zaltruvmix_chunk* chunk = nullptr;
    // First row 5, counted from 0, makes these two rows observations 6 and 7, the numbers the text
    // is checked for below.
    ASSERT_EQ(zaltruvmix_chunk_new(&model.m, x.data(), 2, 5, nullptr, &chunk, &report), ZALTRUVMIX_OK);
    std::vector<double> guesses(11, NAN);
    zaltruvmix_chunk_sizes s{};
    ASSERT_EQ(zaltruvmix_chunk_sizes_of(&model.m, &s, &report), ZALTRUVMIX_OK);
    // The lengths start at -2, which is neither a length nor the -1 of a section without text, so
    // an entry the call left unwritten would fail the checks at the end.
    std::vector<int64_t> answer(s.n_answer), lengths(s.n_section, -2);
    // The guesses are all NaN, and the run is still expected to succeed.
    guesses.resize(s.n_guess, NAN);
    ASSERT_EQ(zaltruvmix_chunk_run(chunk, 0, ZALTRUVMIX_PASS_DENSITIES, parameters.data(), guesses.data(),
                                   answer.data(), &report),
              ZALTRUVMIX_OK);
    int64_t needed = 0;
    char small[8];
    // The refusal still reports the size, which the second call uses for its buffer. It also
    // leaves the text in place to be fetched again.
    EXPECT_EQ(zaltruvmix_chunk_text(chunk, small, sizeof small, lengths.data(), &needed, &report),
              ZALTRUVMIX_INVALID_INPUT);
    std::string text(static_cast<size_t>(needed), '\0');
    ASSERT_EQ(zaltruvmix_chunk_text(chunk, text.data(), needed, lengths.data(), &needed, &report), ZALTRUVMIX_OK);
    // Density lines of observations 6 and 7 only: the rows' numbers in the whole data.
    EXPECT_EQ(text.rfind("6 ", 0), 0u) << text;
    EXPECT_NE(text.find("\n7 "), std::string::npos) << text;
    // A densities pass writes the first section only, so that section's length is the whole text's
    // and the others report -1.
    EXPECT_EQ(lengths[0], needed);
    for (int64_t k = 1; k < s.n_section; ++k) EXPECT_EQ(lengths[k], -1);
    zaltruvmix_chunk_free(chunk);
}

}  // namespace
