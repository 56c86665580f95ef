/*
 * Formats each iteration record into one status line and either writes it to standard error at
 * once or holds it back because the previous one is too recent. A held line stays pending until a
 * later record replaces it or finish() writes it, so the caller must end with finish() for the
 * last state to appear.
 */
#include "progress.hpp"

#include <cstdio>

namespace zaltruvmix::cli {

Progress::Progress(bool enabled, bool terminal, int32_t max_iter, int32_t starts)
    : enabled_(enabled), terminal_(terminal), max_iter_(max_iter), starts_(starts),
      begin_(std::chrono::steady_clock::now()) {}

void Progress::iteration(const zaltruvmix_iteration& r) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    char buf[256];
    const double seconds = std::chrono::duration<double>(now - begin_).count();
    std::string start;
    if (starts_ > 1) start = ", start " + std::to_string(r.start + 1) + "/" + std::to_string(starts_);
    std::snprintf(buf, sizeof buf, "zaltruvmix-fit: %d level%s%s: iteration %d/%d, log-likelihood %.6f, %.1f s",
                  r.n_level, r.n_level == 1 ? "" : "s", start.c_str(), r.iteration + 1, max_iter_, r.loglik, seconds);
    line_ = buf;
    pending_ = true;
    // The first record passes at once because shown_ is still false. A later one inside the
    // interval leaves its text in line_ with pending_ set, and last_ keeps the time of the line on
    // screen.
    if (shown_ && now - last_ < (terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000))) return;
    last_ = now;
    show();
}

void Progress::show() {
    // Standard error may be closed or full: the fit goes on regardless.
    std::fprintf(stderr, terminal_ ? "\r\033[K%s" : "%s\n", line_.c_str());
    std::fflush(stderr);
    shown_ = true;
    pending_ = false;
}

void Progress::finish() {
    if (!enabled_) return;
    if (pending_) show();
    if (shown_ && terminal_) std::fputc('\n', stderr), std::fflush(stderr);
}

}  // namespace zaltruvmix::cli
