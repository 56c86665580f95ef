#include "fit_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "zaltruvmix.h"

namespace zaltruvmix::cli {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Points file descriptor 1 at the write end of a pipe until destroyed.
class StdoutToPipe {
public:
    StdoutToPipe() {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot create a pipe for the fit trace");
        read_end_ = fds[0];
        saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || dup2(fds[1], 1) < 0) {
            const int e = errno;
            close(fds[0]), close(fds[1]);
            if (saved_ >= 0) close(saved_);
            errno = e;
            fail("cannot redirect standard output to capture the fit trace");
        }
        close(fds[1]);
    }
    // Restores standard output, which closes the pipe's last write end.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    ~StdoutToPipe() {
        restore();
        close(read_end_);
    }
    int read_end() const { return read_end_; }

private:
    int read_end_ = -1, saved_ = -1;
};

}  // namespace

FitResult run_fit(const Data& d, const Tables& t, Parameters start, const FitSettings& s, std::vector<double>& z,
                  const TraceSink& sink) {
    const bool constrained = !s.mean_sign.empty();
    TraceReader reader({d.n_obs, t.n_level, t.n_var, t.n_pattern, constrained}, sink.started, sink.finished);
    if (s.driver == Driver::m_first) starting_responsibilities(d, t, start, z);

    FitResult r;
    r.parameters = std::move(start);
    Parameters& p = r.parameters;
    // Storage for alpha even without patterns, so that no null pointer is passed.
    if (p.alpha.empty()) p.alpha.push_back(0.0);
    const int32_t pos = 1, constrain = constrained ? 1 : 0;
    const std::vector<int32_t> unused_signs(static_cast<size_t>(t.n_var) * static_cast<size_t>(t.n_level), 2);
    const std::vector<int32_t>& mean_sign = constrained ? s.mean_sign : unused_signs;
    std::vector<int32_t> config(static_cast<size_t>(t.n_var), 0);

    {
        StdoutToPipe capture;
        std::thread drain([&] {
            char buf[1 << 16];
            for (;;) {
                const ssize_t n = read(capture.read_end(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                const std::string_view bytes(buf, static_cast<size_t>(n));
                if (sink.raw) sink.raw(bytes);
                reader.feed(bytes);
            }
        });
        auto driver = s.driver == Driver::e_first ? em_zalt_ruv_new : em_zalt_ruv_new_me;
        driver(&d.n_obs, &t.n_level, &t.n_var, &pos, &t.n_pattern, config.data(), t.pattern_of.data(),
               t.multiplicity.data(), z.data(), p.pi.data(), p.alpha.data(), d.x.data(), p.mu.data(),
               p.sigma2.data(), &r.loglik, &s.tol, &constrain, mean_sign.data(), &s.max_iter, &r.converged);
        capture.restore();
        drain.join();
    }
    p.alpha.resize(static_cast<size_t>(t.n_pattern));
    r.iterations = reader.iterations();
    return r;
}

}  // namespace zaltruvmix::cli
