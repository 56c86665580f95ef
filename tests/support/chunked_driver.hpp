// A fit over chunks through zaltruvmix_chunks.h, run in-process and in
// sequence: the client of the protocol as a cluster would run it, with the
// chunks' work done one after another. It has the drivers' signature, the
// chunking coming from `next_chunking`, and writes the assembled trace on
// standard output, so that it can stand beside the drivers in a comparison.
// Whatever went wrong is collected in chunked_failures (tests check it;
// benchmarks too, without GoogleTest).
#pragma once
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zaltruvmix_chunks.h"

namespace support {

struct ChunkedCounts {
    int64_t passes = 0;
    int64_t bytes_out = 0;  // to the chunks: parameters, guesses, refinement requests
    int64_t bytes_in = 0;   // from the chunks: answers (not the trace text)
    int64_t folds = 0;      // sums a chunk was asked to fold plainly
    int64_t summaries = 0;  // sums a chunk was asked to summarise again
    int64_t batches = 0;    // rounds of refinements
    int64_t links = 0;      // chunks' links of passes
};

struct ChunkedOptions {
    int32_t stop_degenerate = 0;
    // Before each answer, hand the chain answers that do not belong (the
    // chunk's answer to the previous pass, this answer as another chunk's)
    // and a premature resolve, each of which it must refuse unchanged.
    bool probe_rejections = false;
    // Ask the chain to stop once the iteration in progress is this one (from
    // 1), as a progress callback that stops after so many records; -1: never.
    int32_t stop_after = -1;
    // Start every chunk's z by a restore pass under the starting parameters
    // (the M-first start of a host fit) instead of from the given z.
    bool restore_start = false;
    // Before each answer is handed on, a copy altered on the way by this
    // function (when set and it returns true), which the chain must refuse
    // unchanged.
    std::function<bool(std::vector<int64_t>&)> alter;
    int64_t fit_key = 0;
    // The chain makes the default start from the chunks (parameters NULL);
    // the parameters handed in are then overwritten with the fit's result.
    bool default_start = false;
    // Threads the chunks of a round run on (the chain stays on the caller's).
    int32_t threads = 1;
    // Chunks made by zaltruvmix_chunk_new_in, working in the rows of x and z
    // handed to the fit; their z is then the result without a copy.
    bool in_place = false;
    // Every pass that has sums linked by the chunks, in row order
    // (zaltruvmix_chunk_link), instead of by the chain's refinements.
    bool links = false;
    // With links: every third pass answered by its runs instead, so that
    // the chain also meets the runs of chunks whose last pass was linked.
    bool every_third_unlinked = false;
};

// Rows of each chunk of the next chunked fit and its options; what its
// refinements were and where it ended.
inline std::vector<int64_t> next_chunking;
inline ChunkedOptions chunked_options;
inline ChunkedCounts chunked_counts;
inline zaltruvmix_chain_state chunked_state;
inline std::vector<std::string> chunked_failures;

inline void expect_status(int32_t status, int32_t expected, const std::string& what, const char* message = "") {
    if (status != expected)
        chunked_failures.push_back(what + ": status " + std::to_string(status) + ", not " + std::to_string(expected) +
                                   (*message ? std::string(": ") + message : std::string()));
}

inline void expect_ok(int32_t status, const zaltruvmix_report& report, const char* what) {
    expect_status(status, ZALTRUVMIX_OK, what, report.message);
}

// The chunks' links of `pass`, in row order, each handed to the chain; with
// probe_rejections, links that do not belong are refused on the way, by
// the chunks and by the chain.
template <class Stated, class HandOn, class Refused>
std::vector<std::vector<int64_t>> link_pass(zaltruvmix_chain* chain, const std::vector<zaltruvmix_chunk*>& chunks, int64_t pass, Stated&& stated,
               HandOn&& hand_on, Refused&& refused, int64_t n_answer) {
    const auto n_chunks = static_cast<int64_t>(chunks.size());
    std::vector<std::vector<int64_t>> links(chunks.size());
    std::vector<int64_t> words(static_cast<size_t>(n_answer));
    zaltruvmix_report report{};
    auto link = [&](int64_t c, const std::vector<int64_t>* previous, int64_t p, std::vector<int64_t>& into) {
        const int32_t status = zaltruvmix_chunk_link(chunks[c], p, previous ? previous->data() : nullptr,
                                                     previous ? static_cast<int64_t>(previous->size()) : 0,
                                                     words.data(), &report);
        into = status == ZALTRUVMIX_OK ? stated(words) : std::vector<int64_t>{};
        return status;
    };
    for (int64_t c = 0; c < n_chunks; ++c) {
        const std::vector<int64_t>* previous = c > 0 ? &links[c - 1] : nullptr;
        expect_ok(link(c, previous, pass, links[c]), report, "link");
        ++chunked_counts.links;
        if (!chunked_options.probe_rejections) continue;
        std::vector<int64_t> ignored;
        // A refusal that names the argument at fault.
        auto refuses = [&](int32_t status, const std::string& argument, const char* what) {
            expect_status(status, ZALTRUVMIX_INVALID_INPUT, what);
            if (status != ZALTRUVMIX_OK && argument != report.argument)
                chunked_failures.push_back(std::string(what) + ": refused naming " + report.argument + ", not " + argument);
        };
        refuses(link(c, previous, pass + 1, ignored), "pass", "a link of another pass");
        if (c > 0) {
            refuses(link(c, nullptr, pass, ignored), "previous", "a link from nothing after row 0");
            refuses(link(c - 1, &links[c], pass, ignored), "previous", "a link from the chunk after");
            refused(c, links[c - 1], "another chunk's link");
        } else if (n_chunks > 1) {
            expect_status(link(1, &links[0], pass, ignored), ZALTRUVMIX_OK, "the second chunk's link");
            refuses(link(0, &ignored, pass, ignored), "previous", "a link of row 0 from another");
        }
    }
    for (int64_t c = 0; c < n_chunks; ++c) hand_on(c, links[c], "link");
    return links;
}

template <int32_t driver>
void chunked_fit(const int32_t* n_obs, const int32_t* n_level, const int32_t* n_var, const int32_t*,
                 const int32_t* n_pattern, int32_t* config, const int32_t* pattern_of, const int32_t* multiplicity,
                 double* z, double* pi, double* alpha, const double* x, double* mu, double* sigma2, double* loglik,
                 const double* tol, const int32_t* constrain, const int32_t* mean_sign, const int32_t* max_iter,
                 int32_t* converged) {
    chunked_failures.clear();
    zaltruvmix_report report{};
    const zaltruvmix_chunk_model model{*n_level, *n_var,     *n_pattern, pattern_of, multiplicity, driver,
                                       *constrain, mean_sign, *tol,      *max_iter,  1,            chunked_options.stop_degenerate,
                                       chunked_options.fit_key};
    zaltruvmix_chunk_sizes s{};
    expect_ok(zaltruvmix_chunk_sizes_of(&model, &s, &report), report, "sizes");
    const std::vector<int64_t>& rows = next_chunking;
    const auto n_chunks = static_cast<int64_t>(rows.size());
    int64_t total_rows = 0;
    for (int64_t r : rows) total_rows += r;
    if (total_rows != *n_obs) chunked_failures.push_back("the chunking does not cover the rows");

    std::vector<zaltruvmix_chunk*> chunks(rows.size(), nullptr);
    for (int64_t c = 0, first = 0; c < n_chunks; first += rows[c], ++c) {
        const double* rows_x = x + first * *n_var;
        double* rows_z = z + first * s.n_config;
        expect_ok(chunked_options.in_place
                      ? zaltruvmix_chunk_new_in(&model, rows_x, rows[c], first, rows_z, &chunks[c], &report)
                      : zaltruvmix_chunk_new(&model, rows_x, rows[c], first, rows_z, &chunks[c], &report),
                  report, "chunk");
    }
    const int64_t nvl = static_cast<int64_t>(*n_var) * *n_level;
    std::vector<double> parameters(pi, pi + *n_level);
    parameters.insert(parameters.end(), alpha, alpha + *n_pattern);
    parameters.insert(parameters.end(), mu, mu + nvl);
    parameters.insert(parameters.end(), sigma2, sigma2 + nvl);
    if (chunked_options.restore_start) {
        std::vector<double> no_guesses(s.n_guess, 0.0);
        std::vector<int64_t> ignored(s.n_answer);
        for (zaltruvmix_chunk* chunk : chunks)
            expect_ok(zaltruvmix_chunk_run(chunk, -1, ZALTRUVMIX_PASS_RESTORE, parameters.data(), no_guesses.data(),
                                           ignored.data(), &report),
                      report, "restore");
    }
    zaltruvmix_chain* chain = nullptr;
    expect_ok(zaltruvmix_chain_new(&model, rows.data(), n_chunks,
                                   chunked_options.default_start ? nullptr : parameters.data(), &chain, &report),
              report, "chain");

    // Each chunk's latest text of each section.
    std::vector<std::vector<std::string>> sections(rows.size(), std::vector<std::string>(s.n_section));
    // Per chunk (or refinement) of a round: its request, answer and status.
    std::vector<std::vector<double>> guesses(rows.size(), std::vector<double>(s.n_guess)),
        values(rows.size(), std::vector<double>(s.n_fold));
    std::vector<std::vector<int64_t>> answers(rows.size(), std::vector<int64_t>(s.n_answer)),
        modes(rows.size(), std::vector<int64_t>(s.n_fold));
    struct Run {
        int32_t status = ZALTRUVMIX_OK;
        zaltruvmix_report report{};
    };
    std::vector<Run> runs(rows.size());
    // The words an answer says it holds, as they travel.
    auto stated = [](const std::vector<int64_t>& a) { return std::vector<int64_t>(a.begin(), a.begin() + a[0]); };
    std::vector<std::vector<int64_t>> previous(rows.size()), earlier(rows.size());  // each chunk's last two answers
    auto refused = [&](int64_t c, const std::vector<int64_t>& words, const char* what) {
        zaltruvmix_report refusal{};
        expect_status(zaltruvmix_chain_answer(chain, c, words.data(), static_cast<int64_t>(words.size()), &refusal),
                      ZALTRUVMIX_INVALID_INPUT, what);
    };
    auto hand_on = [&](int64_t c, const std::vector<int64_t>& sent, const char* what) {
        chunked_counts.bytes_in += static_cast<int64_t>(sent.size()) * 8;
        if (chunked_options.alter) {
            std::vector<int64_t> altered = sent;
            if (chunked_options.alter(altered) && altered != sent) refused(c, altered, "an answer altered on the way");
        }
        expect_ok(zaltruvmix_chain_answer(chain, c, sent.data(), static_cast<int64_t>(sent.size()), &report), report,
                  what);
    };
    // work(c) for c < n: on the calling thread, or shared among
    // chunked_options.threads threads, each taking every threads-th.
    auto for_each_chunk = [&](int64_t n, auto&& work) {
        const int64_t team = std::min<int64_t>(std::max(chunked_options.threads, 1), n);
        if (team <= 1) {
            for (int64_t c = 0; c < n; ++c) work(c);
            return;
        }
        std::vector<std::thread> members;
        for (int64_t t = 0; t < team; ++t)
            members.emplace_back([&, t] {
                for (int64_t c = t; c < n; c += team) work(c);
            });
        for (std::thread& m : members) m.join();
    };
    auto write_text = [&] {
        int64_t length = 0, n_markers = 0;
        expect_ok(zaltruvmix_chain_text_size(chain, &length, &n_markers, &report), report, "text size");
        std::string text(static_cast<size_t>(length), '\0');
        std::vector<int64_t> markers(static_cast<size_t>(2 * n_markers));
        expect_ok(zaltruvmix_chain_take_text(chain, text.data(), markers.data(), &report), report, "text");
        size_t at = 0;
        for (int64_t m = 0; m < n_markers; ++m) {
            const auto offset = static_cast<size_t>(markers[2 * m]);
            std::fwrite(text.data() + at, 1, offset - at, stdout);
            at = offset;
            for (int64_t c = 0; c < n_chunks; ++c) {
                const std::string& t = sections[c][static_cast<size_t>(markers[2 * m + 1])];
                std::fwrite(t.data(), 1, t.size(), stdout);
            }
        }
        std::fwrite(text.data() + at, 1, text.size() - at, stdout);
    };
    for (;;) {
        int64_t pass = 0;
        int32_t kind = 0;
        expect_ok(zaltruvmix_chain_pass(chain, &pass, &kind, parameters.data(), &report), report, "pass");
        if (kind == ZALTRUVMIX_PASS_FINISHED || !chunked_failures.empty()) break;
        if (chunked_options.stop_after >= 0) {
            zaltruvmix_chain_state now{};
            expect_ok(zaltruvmix_chain_state_of(chain, &now, nullptr, nullptr, &report), report, "state");
            if (now.iterations >= chunked_options.stop_after - 1) zaltruvmix_chain_stop(chain, &report);
        }
        ++chunked_counts.passes;
        chunked_counts.bytes_out += n_chunks * (s.n_param + s.n_guess) * 8;
        for (int64_t c = 0; c < n_chunks; ++c)
            expect_ok(zaltruvmix_chain_guesses(chain, c, guesses[c].data(), &report), report, "guesses");
        for_each_chunk(n_chunks, [&](int64_t c) {
            runs[c].status = zaltruvmix_chunk_run(chunks[c], pass, kind, parameters.data(), guesses[c].data(),
                                                  answers[c].data(), &runs[c].report);
            int64_t needed = 0;
            std::vector<int64_t> lengths(s.n_section);
            zaltruvmix_chunk_text(chunks[c], nullptr, 0, lengths.data(), &needed, nullptr);
            std::string text(static_cast<size_t>(needed), '\0');
            if (runs[c].status == ZALTRUVMIX_OK)
                runs[c].status = zaltruvmix_chunk_text(chunks[c], text.data(), needed, lengths.data(), &needed,
                                                       &runs[c].report);
            for (int64_t k = 0, at = 0; k < s.n_section; ++k)
                if (lengths[k] >= 0) {
                    sections[c][k] = text.substr(static_cast<size_t>(at), static_cast<size_t>(lengths[k]));
                    at += lengths[k];
                }
        });
        const bool linked = chunked_options.links && kind != ZALTRUVMIX_PASS_START_SELECT &&
                            !(chunked_options.every_third_unlinked && pass % 3 == 0);
        if (chunked_options.links && !linked && chunked_options.probe_rejections) {
            std::vector<int64_t> ignored(s.n_answer);
            zaltruvmix_report refusal{};
            expect_status(zaltruvmix_chunk_link(chunks[0], pass, nullptr, 0, ignored.data(), &refusal),
                          ZALTRUVMIX_INVALID_INPUT, "a link of a selection round");
        }
        for (int64_t c = 0; c < n_chunks; ++c) {
            expect_ok(runs[c].status, runs[c].report, "run");
            if (linked) continue;
            const std::vector<int64_t> answer = stated(answers[c]);
            if (chunked_options.probe_rejections) {
                int64_t n_pending = 0;
                zaltruvmix_report refusal{};
                expect_status(zaltruvmix_chain_resolve(chain, &n_pending, &refusal), ZALTRUVMIX_INVALID_INPUT,
                              "resolve before every chunk answered");
                // Passes alternate in kind: the one before the previous is of this kind.
                if (!earlier[c].empty()) refused(c, earlier[c], "the answer to the pass before the previous");
                if (!previous[c].empty()) refused(c, previous[c], "the answer to the previous pass");
                if (n_chunks >= 2) refused((c + 1) % n_chunks, answer, "another chunk's answer");
                earlier[c] = previous[c];
                previous[c] = answer;
            }
            hand_on(c, answer, "answer");
        }
        if (linked) {
            const std::vector<std::vector<int64_t>> links = link_pass(chain, chunks, pass, stated, hand_on, refused, s.n_answer);
            if (chunked_options.probe_rejections && n_chunks > 1) {
                const std::vector<int64_t> run_answer = stated(answers[0]);
                expect_ok(zaltruvmix_chain_answer(chain, 0, run_answer.data(), static_cast<int64_t>(run_answer.size()), &report),
                          report, "the first chunk's answer after its link");
                int64_t n_pending = 0;
                zaltruvmix_report refusal{};
                expect_status(zaltruvmix_chain_resolve(chain, &n_pending, &refusal), ZALTRUVMIX_INVALID_INPUT,
                              "a pass answered partly by links");
                hand_on(0, links[0], "link");
            }
        }
        for (;;) {
            int64_t n_pending = 0;
            expect_ok(zaltruvmix_chain_resolve(chain, &n_pending, &report), report, "resolve");
            if (n_pending == 0 || !chunked_failures.empty()) break;
            if (linked) chunked_failures.push_back("a pass the chunks linked left refinements pending");
            ++chunked_counts.batches;
            chunked_counts.bytes_out += n_pending * s.n_fold * 16;
            std::vector<int64_t> asked(static_cast<size_t>(n_pending));
            for (int64_t i = 0; i < n_pending; ++i) {
                expect_ok(zaltruvmix_chain_refinement(chain, i, &asked[i], modes[i].data(), values[i].data(), &report),
                          report, "refinement");
                for (int64_t m : modes[i]) {
                    chunked_counts.folds += m == ZALTRUVMIX_REFINE_FOLD;
                    chunked_counts.summaries += m == ZALTRUVMIX_REFINE_SUMMARISE;
                }
            }
            for_each_chunk(n_pending, [&](int64_t i) {
                runs[i].status = zaltruvmix_chunk_refine(chunks[asked[i]], pass, modes[i].data(), values[i].data(),
                                                         answers[i].data(), &runs[i].report);
            });
            for (int64_t i = 0; i < n_pending; ++i) {
                const int64_t c = asked[i];
                expect_ok(runs[i].status, runs[i].report, "refine");
                const std::vector<int64_t> answer = stated(answers[i]);
                if (chunked_options.probe_rejections) {
                    zaltruvmix_report refusal{};
                    std::vector<int64_t> ignored(s.n_answer);
                    expect_status(zaltruvmix_chunk_refine(chunks[c], pass + 1, modes[i].data(), values[i].data(),
                                                          ignored.data(), &refusal),
                                  ZALTRUVMIX_INVALID_INPUT, "a refinement of another pass");
                    // The first chunk's sums are exact from the start: it is never asked.
                    refused(0, answer, "a refinement nobody asked for");
                }
                hand_on(c, answer, "refined answer");
            }
        }
        write_text();
    }
    zaltruvmix_chain_state state{};
    expect_ok(zaltruvmix_chain_state_of(chain, &state, parameters.data(), config, &report), report, "state");
    std::copy_n(parameters.begin(), *n_level, pi);
    std::copy_n(parameters.begin() + *n_level, *n_pattern, alpha);
    std::copy_n(parameters.begin() + *n_level + *n_pattern, nvl, mu);
    std::copy_n(parameters.begin() + *n_level + *n_pattern + nvl, nvl, sigma2);
    chunked_state = state;
    *loglik = state.loglik;
    *converged = state.converged;
    for (int64_t c = 0, first = 0; c < n_chunks; first += rows[c], ++c) {
        if (!chunked_options.in_place)
            expect_ok(zaltruvmix_chunk_z(chunks[c], z + first * s.n_config, &report), report, "z");
        zaltruvmix_chunk_free(chunks[c]);
    }
    zaltruvmix_chain_free(chain);
    std::fflush(stdout);
}

}  // namespace support
