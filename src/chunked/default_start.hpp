// The host's default start (model/start_conventions.hpp) over chunks. Its
// means are order statistics of each column: a radix selection on the
// values' order keys, one byte a round, most significant first, each round
// a histogram per chunk of the next byte among the keys that share the
// prefix found so far. Its variances need two sums over observations, the
// column sums and the squared deviations about the column means: two passes
// of the chain's usual linking, whose guesses come from the moments each
// chunk reports in the first selection round.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "chunked/fold_layout.hpp"
#include "model/start_conventions.hpp"

namespace zaltruvmix::chunked {

// The keys of level l's prefix of variable j share, after `round` rounds.
inline uint64_t prefix_of(uint64_t key, int round) { return round == 0 ? 0 : key >> (64 - 8 * round); }

// A chunk's counts for a selection round: per (variable, level) k the keys
// below prefixes[k] and the histogram of digit `round` among those with that
// prefix (Layout::kCounts words from counts + k * kCounts).
inline void count_digits(const double* x, int32_t n_rows, int32_t n_var, int32_t n_level, int round,
                         const uint64_t* prefixes, int64_t* counts) {
    const int shift = 56 - 8 * round;
    for (int32_t j = 0; j < n_var; ++j)
        for (int32_t i = 0; i < n_rows; ++i) {
            const uint64_t key = model::order_key(x[static_cast<int64_t>(i) * n_var + j]);
            const uint64_t prefix = prefix_of(key, round);
            const auto digit = static_cast<int64_t>((key >> shift) & 0xff);
            for (int32_t l = 0; l < n_level; ++l) {
                const int64_t k = static_cast<int64_t>(j) * n_level + l;
                int64_t* c = counts + k * Layout::kCounts;
                if (prefix < prefixes[k]) {
                    ++c[0];
                } else if (prefix == prefixes[k]) {
                    ++c[1 + digit];
                }
            }
        }
}

// Per variable, a chunk's column sum from 0.0 and its squared deviations
// about its own mean: estimates of its part in the start's two sums.
inline void column_moments(const double* x, int32_t n_rows, int32_t n_var, double* sums, double* deviations) {
    for (int32_t j = 0; j < n_var; ++j) {
        double s = 0.0;
        for (int32_t i = 0; i < n_rows; ++i) s += x[static_cast<int64_t>(i) * n_var + j];
        const double m = s / n_rows;
        double d = 0.0;
        for (int32_t i = 0; i < n_rows; ++i) {
            const double e = x[static_cast<int64_t>(i) * n_var + j] - m;
            d += e * e;
        }
        sums[j] = s;
        deviations[j] = d;
    }
}

// The client's side: the selection's prefixes, the chunks' moments and
// the guesses made from them.
class StartSelection {
public:
    StartSelection(const Layout& l, std::vector<int64_t> rows, int64_t n_obs)
        : layout_(l),
          rows_(std::move(rows)),
          n_obs_(n_obs),
          prefixes_(static_cast<size_t>(l.nvl), 0),
          counts_(static_cast<size_t>(l.nvl * Layout::kCounts), 0),
          sums_(rows_.size() * static_cast<size_t>(l.n_var)),
          deviations_(sums_.size()) {}

    int round() const { return round_; }
    bool selected() const { return round_ == Layout::kRounds; }

    // The words a chunk's answer to the current round holds after its header.
    int64_t answer_words() const {
        return layout_.nvl * Layout::kCounts + (round_ == 0 ? 2 * int64_t{layout_.n_var} : 0);
    }

    // The parameters of a selection pass: the round in pi[0], each
    // (variable, level)'s prefix as the bits of its mean.
    void put_parameters(double* p) const {
        p[0] = round_;
        for (int64_t k = 0; k < layout_.nvl; ++k)
            p[layout_.n_level + layout_.n_pattern + k] = double_of(static_cast<int64_t>(prefixes_[k]));
    }

    // Chunk c's answer words after the header, added to the round's counts
    // (once a chunk: the chain takes one answer a chunk a round); false,
    // and nothing taken, when the counts cannot come from its rows.
    bool take(int64_t c, const int64_t* words) {
        for (int64_t k = 0; k < layout_.nvl; ++k) {
            int64_t keys = 0;
            for (int64_t i = 0; i < Layout::kCounts; ++i) {
                const int64_t v = words[k * Layout::kCounts + i];
                if (v < 0 || v > rows_[c] - keys) return false;
                keys += v;
            }
        }
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += words[i];
        if (round_ == 0)
            for (int64_t j = 0; j < layout_.n_var; ++j) {
                sums_[at(c, j)] = double_of(words[layout_.nvl * Layout::kCounts + j]);
                deviations_[at(c, j)] = double_of(words[layout_.nvl * Layout::kCounts + layout_.n_var + j]);
            }
        return true;
    }

    // After every chunk's answer: the round's digits.
    void next_round() {
        for (int64_t k = 0; k < layout_.nvl; ++k) {
            const int64_t q = model::quantile_rank(k % layout_.n_level, n_obs_, layout_.n_level);
            const int64_t* c = counts_.data() + k * Layout::kCounts;
            // Keys below the prefix plus those of digits up to d: the digit
            // holding rank q is the first at which that passes q.
            int64_t seen = c[0], digit = 0;
            while (digit + 1 < Layout::kDigits && seen + c[1 + digit] <= q) seen += c[1 + digit++];
            prefixes_[k] = (prefixes_[k] << 8) | static_cast<uint64_t>(digit);
        }
        std::fill(counts_.begin(), counts_.end(), 0);
        ++round_;
    }

    // The selected means: mu[k] for every (variable, level).
    double mean(int64_t k) const { return model::of_order_key(prefixes_[k]); }

    // Guesses of the running sums where chunk c starts: of the column sums,
    // and of the squared deviations about the column means `means`.
    double sum_guess(int64_t c, int64_t j) const {
        double s = 0.0;
        for (int64_t b = 0; b < c; ++b) s += sums_[at(b, j)];
        return s;
    }
    double deviation_guess(int64_t c, int64_t j, double mean) const {
        double s = 0.0;
        for (int64_t b = 0; b < c; ++b) {
            const double off = sums_[at(b, j)] / static_cast<double>(rows_[b]) - mean;
            s += deviations_[at(b, j)] + static_cast<double>(rows_[b]) * off * off;
        }
        return s;
    }

private:
    size_t at(int64_t c, int64_t j) const { return static_cast<size_t>(c * layout_.n_var + j); }

    Layout layout_;
    std::vector<int64_t> rows_;
    int64_t n_obs_;
    int round_ = 0;
    std::vector<uint64_t> prefixes_;
    std::vector<int64_t> counts_;  // the round's, summed over the chunks that answered
    std::vector<double> sums_, deviations_;  // by chunk, then variable
};

}  // namespace zaltruvmix::chunked
