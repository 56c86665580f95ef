// Live progress of the fits on standard error: level count, start,
// iteration, log-likelihood and elapsed time. On a terminal one line is
// rewritten at most ten times a second; elsewhere (when forced) a line is
// added at most once a second. The last state stays shown at the end.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "zaltruvmix_host.h"

namespace zaltruvmix::cli {

class Progress {
public:
    Progress(bool enabled, bool terminal, int32_t max_iter, int32_t starts);
    void iteration(const zaltruvmix_iteration& record);
    // Shows the last state (if not yet shown) and ends the line.
    void finish();

private:
    void show();

    bool enabled_, terminal_;
    int32_t max_iter_, starts_;
    std::chrono::steady_clock::time_point begin_, last_{};
    std::string line_;
    bool pending_ = false, shown_ = false;
};

}  // namespace zaltruvmix::cli
