/*
 * Runs one body on a group of threads and gives them a reusable barrier. New threads wait at a
 * gate until the calling thread knows how many could be started, then all run the body, the caller
 * as member 0. The barrier counts arrivals and moves a generation number on when the last member
 * arrives; waiters watch that number, first spinning, then blocked. A failure sets a flag that
 * releases the waiters, and is rethrown after the joins.
 */
#include "parallel/thread_team.hpp"

#include <chrono>
#include <vector>

#include "parallel/thread_count.hpp"

namespace zaltruvmix::parallel {

// The thread keeps bare pointers to the team and the body, so both must outlive it; the joins in
// run_members ensure that.
std::thread Team::start_thread(Team& team, int index, void* body, Trampoline trampoline) {
    return std::thread(&Team::member, &team, index, body, trampoline);
}

int Team::run_members(int n_threads, void* body, Trampoline trampoline, StartThread start) {
    Team team;
    std::vector<std::thread> threads;
    const int wanted = n_threads < 1 ? 1 : n_threads;
    try {
        // Reserving first means push_back never reallocates. If it threw after a start, a running
        // std::thread would be destroyed unjoined, which terminates the process.
        threads.reserve(static_cast<size_t>(wanted - 1));
        for (int i = 1; i < wanted; ++i) threads.push_back(start(team, i, body, trampoline));
    } catch (...) {
        // No memory or no thread: the team is as large as it got.
    }
    {
        std::lock_guard<std::mutex> lock(team.mutex_);
        // If four are wanted and the start of member 3 throws, two threads exist and the count is
        // 3. Count and spin time are set before the gate opens, so sync can read them without the
        // lock.
        team.count_ = static_cast<int>(threads.size()) + 1;
        team.started_ = true;
        team.spin_ = team.count_ <= affinity_cpus() ? kSpinWithCpus : kSpinWithout;
    }
    team.changed_.notify_all();
    team.member(0, body, trampoline);
    // member is noexcept, so the joins are always reached; after them failure_ can be read without
    // the lock.
    for (std::thread& t : threads) t.join();
    if (team.failure_) std::rethrow_exception(team.failure_);
    return team.count_;
}

void Team::member(int index, void* body, Trampoline trampoline) noexcept {
    int count;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return started_; });
        count = count_;
    }
    Worker worker(*this, index, count);
    try {
        trampoline(body, worker);
    } catch (const TeamAbandoned&) {
    } catch (...) {
        abandon(std::current_exception());
    }
}

void Team::sync() {
    // Must be read before arriving. Afterwards the last member may already have moved it on, and
    // this member would wait for a round that is not complete.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (abandoned_.load(std::memory_order_acquire)) throw TeamAbandoned{};
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
        // The reset comes before the new generation because released members may enter the next
        // barrier at once, and a later reset would wipe out their arrivals.
        arrived_.store(0, std::memory_order_relaxed);  // published by the generation
        {
            // Taking the lock keeps the change from falling between a waiter's check of its
            // condition and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.store(generation + 1, std::memory_order_release);
        }
        changed_.notify_all();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + spin_;
    for (int i = 1;; ++i) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        if (abandoned_.load(std::memory_order_acquire)) throw TeamAbandoned{};
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        // The clock is read only every 64 rounds, to keep the polling itself cheap.
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        return generation_.load(std::memory_order_acquire) != generation || abandoned_.load(std::memory_order_acquire);
    });
    // A completed barrier wins over an abandonment that came just after it, as it does in the spin
    // loop; the next sync then throws.
    if (generation_.load(std::memory_order_acquire) == generation) throw TeamAbandoned{};
}

void Team::abandon(std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first failure is kept, and it is stored before the flag that lets the others
        // leave.
        if (!failure_) failure_ = failure;
        abandoned_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

}  // namespace zaltruvmix::parallel
