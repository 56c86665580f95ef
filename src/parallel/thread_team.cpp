#include "parallel/thread_team.hpp"

#include <vector>

namespace zaltruvmix::parallel {

std::thread Team::start_thread(Team& team, int index, void* body, Trampoline trampoline) {
    return std::thread(&Team::member, &team, index, body, trampoline);
}

int Team::run_members(int n_threads, void* body, Trampoline trampoline, StartThread start) {
    Team team;
    std::vector<std::thread> threads;
    const int wanted = n_threads < 1 ? 1 : n_threads;
    try {
        threads.reserve(static_cast<size_t>(wanted - 1));
        for (int i = 1; i < wanted; ++i) threads.push_back(start(team, i, body, trampoline));
    } catch (...) {
        // No memory or no thread: the team is as large as it got.
    }
    {
        std::lock_guard<std::mutex> lock(team.mutex_);
        team.count_ = static_cast<int>(threads.size()) + 1;
        team.started_ = true;
    }
    team.changed_.notify_all();
    team.member(0, body, trampoline);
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (abandoned_) throw TeamAbandoned{};
    const uint64_t generation = generation_;
    if (++arrived_ == count_) {
        arrived_ = 0;
        ++generation_;
        lock.unlock();
        changed_.notify_all();
        return;
    }
    changed_.wait(lock, [&] { return generation_ != generation || abandoned_; });
    if (generation_ == generation) throw TeamAbandoned{};
}

void Team::abandon(std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = failure;
        abandoned_ = true;
    }
    changed_.notify_all();
}

}  // namespace zaltruvmix::parallel
