// Follows a fit trace as it is written. Knowing the model size and the mode,
// it tells iteration blocks from the closing block and, in the detailed trace,
// sums each block's log densities into that iteration's log-likelihood.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zaltruvmix::cli {

struct TraceShape {
    int64_t n_obs = 0, n_level = 0, n_var = 0, n_pattern = 0;
    bool constrained = false;
};

class TraceReader {
public:
    // started(t): the iteration line of iteration t (from 0) was read.
    // finished(t, loglik): its block is complete; loglik only in the detailed trace.
    using Started = std::function<void(int64_t)>;
    using Finished = std::function<void(int64_t, std::optional<double>)>;

    TraceReader(const TraceShape& shape, Started started, Finished finished);

    void feed(std::string_view bytes);

    int64_t iterations() const { return iterations_; }

private:
    void line(std::string_view text);

    enum class Where { starting, block, closing };

    Started started_;
    Finished finished_;
    int64_t start_lines_, block_lines_, densities_at_;
    Where where_ = Where::starting;
    int64_t in_part_ = 0;  // lines read of the current part
    int64_t iterations_ = 0;
    double loglik_ = 0.0;
    std::string partial_;
};

}  // namespace zaltruvmix::cli
