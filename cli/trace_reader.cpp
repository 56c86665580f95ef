/*
 * Splits a stream of trace bytes into lines and finds the meaning of each by counting, since the
 * model size fixes how many lines each part has. feed() joins lines cut across calls, and line()
 * steps from the starting part through the blocks to the closing part, calling started and
 * finished on the way. Once the closing part is reached, further input is ignored.
 */
#include "trace_reader.hpp"

#include <charconv>

namespace zaltruvmix::cli {

TraceReader::TraceReader(const TraceShape& s, Started started, Finished finished)
    : started_(std::move(started)), finished_(std::move(finished)) {
    const int64_t weights = 3 + s.n_level + s.n_pattern;  // iteration, E, pi, alpha, weight sum
    if (s.constrained) {
        start_lines_ = 1;
        block_lines_ = weights;
        densities_at_ = block_lines_;  // none
    } else {
        start_lines_ = s.n_obs;
        block_lines_ = weights + 2 * s.n_var * s.n_level * (s.n_obs + 1) + s.n_obs;
        densities_at_ = block_lines_ - s.n_obs;
    }
    // With no starting lines the counter, already 1 at the first line, would never equal
    // start_lines_.
    if (start_lines_ == 0) where_ = Where::block;
}

void TraceReader::feed(std::string_view bytes) {
    if (where_ == Where::closing) return;
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            line(bytes.substr(0, nl));
        } else {
            partial_.append(bytes.substr(0, nl));
            line(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(nl + 1);
        if (where_ == Where::closing) return;
    }
}

void TraceReader::line(std::string_view text) {
    ++in_part_;
    if (where_ == Where::starting) {
        if (in_part_ == start_lines_) where_ = Where::block, in_part_ = 0;
        return;
    }
    if (in_part_ == 1) {
        // An iteration line is one integer; the closing block opens with a
        // weight line of two fields.
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        int64_t t = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t);
        if (ec != std::errc() || end != text.data() + text.size()) {
            where_ = Where::closing;
            return;
        }
        ++iterations_;
        loglik_ = 0.0;
        if (started_) started_(t);
    } else if (in_part_ > densities_at_) {
        // Density line: observation, density, log density.
        const size_t second = text.find(' ', text.find(' ') + 1);
        double log_density = 0.0;
        const char* first = text.data() + second + 1;
        std::from_chars(first, text.data() + text.size(), log_density);
        loglik_ = loglik_ + log_density;
    }
    if (in_part_ == block_lines_) {
        // iterations_ is a count, so the iteration just completed, numbered from 0, is one less.
        if (finished_) finished_(iterations_ - 1, densities_at_ < block_lines_ ? std::optional(loglik_) : std::nullopt);
        in_part_ = 0;
    }
}

}  // namespace zaltruvmix::cli
