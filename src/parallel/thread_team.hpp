// A team of threads that lives for one call: started on entry, joined before
// the call returns, nothing kept between calls.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace zaltruvmix::parallel {

class Team;

// What a member of a team sees: its index (the calling thread is 0), the
// number of members that actually run, and a barrier over all of them.
class Worker {
public:
    int index() const { return index_; }
    int count() const { return count_; }
    // This member's share [first, last) of n items split into contiguous runs
    // of nearly equal length, so that each member keeps to its own memory.
    std::pair<size_t, size_t> share(size_t n) const {
        const size_t members = static_cast<size_t>(count_), index = static_cast<size_t>(index_);
        return {n / members * index + std::min(index, n % members), n / members * (index + 1) + std::min(index + 1, n % members)};
    }
    // Returns once every member has reached it. When another member has left
    // with an exception it throws instead, so that no member waits forever.
    void sync();

private:
    friend class Team;
    Worker(Team& team, int index, int count) : team_(team), index_(index), count_(count) {}
    Team& team_;
    int index_;
    int count_;
};

// Thrown by Worker::sync in the members left behind by one that failed; the
// team swallows it and rethrows the failure itself.
struct TeamAbandoned {};

class Team {
public:
    using Trampoline = void (*)(void*, Worker&);
    // Starts member `index` on a thread of its own; may throw, which ends the
    // starting of threads. Tests put a failing one in its place.
    using StartThread = std::thread (*)(Team& team, int index, void* body, Trampoline trampoline);
    static std::thread start_thread(Team& team, int index, void* body, Trampoline trampoline);

    // Runs body(worker) on up to `n_threads` threads, the calling thread
    // being member 0. A thread that cannot be started only shrinks the team;
    // the body learns the final count before any member starts. Returns that
    // count. The first exception a member throws is rethrown here, after
    // every thread has been joined.
    template <class Body>
    static int run(int n_threads, Body& body, StartThread start = start_thread) {
        return run_members(
            n_threads, &body, [](void* b, Worker& w) { (*static_cast<Body*>(b))(w); }, start);
    }

private:
    friend class Worker;
    static int run_members(int n_threads, void* body, Trampoline trampoline, StartThread start);

    void member(int index, void* body, Trampoline trampoline) noexcept;
    void sync();
    void abandon(std::exception_ptr failure);

    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;  // members running, set once every thread has been tried
    bool started_ = false;
    std::exception_ptr failure_;
    // The barrier: members spin before they block. A fit's pass ends when
    // its slowest member's last chunk and the calling thread's chaining are
    // done, a tenth to a third of a millisecond after the first member is,
    // and the next begins once the calling thread has updated the
    // parameters. A member that blocked meanwhile costs a wake-up through
    // the kernel, which in a virtual machine takes longer than the 35 us a
    // shorter spin covered. At 10^6 observations and three configurations,
    // in two sets of interleaved runs, the team took 1.29 and 1.30 times the
    // time of as many independent fits on 8 threads spinning 35 us, 1.16
    // and 1.24 times spinning 1 ms; on 15, 1.46 and 1.54 against 1.35 and
    // 1.44. With more members than CPUs, a spinning member holds a CPU
    // that another needs.
    static constexpr std::chrono::microseconds kSpinWithCpus{1000}, kSpinWithout{30};
    std::chrono::microseconds spin_ = kSpinWithout;
    std::atomic<int> arrived_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> abandoned_{false};
};

inline void Worker::sync() {
    if (count_ > 1) team_.sync();
}

}  // namespace zaltruvmix::parallel
