/*
 * Keeps a fixed table of temporary file paths that a signal handler can walk without locks or
 * allocation. Callers claim a slot with register_temporary() and free it with release_temporary(),
 * and HeldSignals delays delivery around steps that a signal must not split.
 */
#include "signal_cleanup.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace zaltruvmix::cli {
namespace {

constexpr int kSlots = 16;
std::atomic<const char*> pending[kSlots];

extern "C" void remove_pending(int sig) {
    for (auto& slot : pending)
        if (const char* path = slot.load()) unlink(path);
    // Blocked while the handler runs, the signal is delivered again, now with
    // its default action, as soon as the handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void install_signal_cleanup() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const int ending[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                          SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGVTALRM,
                          SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    struct sigaction action {};
    action.sa_handler = remove_pending;
    sigemptyset(&action.sa_mask);
    for (int sig : ending) sigaction(sig, &action, nullptr);
    // The real-time range is looped over because its bounds are only known at run time.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &action, nullptr);
}

HeldSignals::HeldSignals() {
    sigset_t all;
    sigfillset(&all);
    // The earlier mask is saved and later put back, so signals the caller had already blocked stay
    // blocked after the hold.
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int register_temporary(const char* path) {
    for (int i = 0; i < kSlots; ++i) {
        // A failed exchange overwrites this variable with the slot's current path, so it must be
        // reset to null for each slot.
        const char* empty = nullptr;
        if (pending[i].compare_exchange_strong(empty, path)) return i;
    }
    return -1;
}

void release_temporary(int slot) {
    // Accepts the -1 of a failed registration, so callers need not test for it.
    if (slot >= 0) pending[slot].store(nullptr);
}

}  // namespace zaltruvmix::cli
