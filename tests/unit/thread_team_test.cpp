// A team runs every member once, its barrier orders their writes and reads,
// a thread that cannot start only shrinks it, a failing member neither hangs
// the others nor escapes unjoined, and no thread outlives the call.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/thread_team.hpp"

namespace {

using zaltruvmix::parallel::Team;
using zaltruvmix::parallel::Worker;

int threads_of_this_process() {
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
    closedir(tasks);
    return n;
}

// Threads of the process once the count has come down to `expected`, or
// after a second: a joined thread's entry can linger in /proc for a moment
// after the join returns (seen on a loaded machine), which is no thread
// outliving the call.
int threads_settled_to(int expected) {
    int n = threads_of_this_process();
    for (int waited = 0; n > expected && waited < 1000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threads_of_this_process();
    }
    return n;
}

// Threads of the process before a team runs. A first team is run beforehand
// because sanitizer runtimes start a helper thread of their own with the
// process's second thread. Its joined member may still be listed for a
// moment (as above), so the count is the least seen over a short while; it
// can still only be too high, and a later count no higher means no thread
// outlived the call.
int threads_before_a_team() {
    auto nothing = [](Worker&) {};
    Team::run(2, nothing);
    int least = threads_of_this_process();
    for (int waited = 0; least > 1 && waited < 50; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        least = std::min(least, threads_of_this_process());
    }
    return least;
}

TEST(ThreadTeam, EveryMemberOnceAndTheBarrierOrdersRounds) {
    for (const int wanted : {1, 2, 3, 7, 16}) {
        const int before = threads_before_a_team();
        std::vector<int> slots(static_cast<size_t>(wanted), -1);
        std::vector<long> seen(static_cast<size_t>(wanted), 0);
        std::atomic<int> entered{0};
        auto body = [&](Worker& w) {
            ++entered;
            EXPECT_EQ(w.count(), wanted);
            // Each round every member writes its own slot, then reads all of
            // them; without the barrier between they would race.
            for (int round = 0; round < 50; ++round) {
                slots[static_cast<size_t>(w.index())] = round * 100 + w.index();
                w.sync();
                long sum = 0;
                for (int s : slots) sum += s;
                seen[static_cast<size_t>(w.index())] += sum;
                w.sync();
            }
        };
        EXPECT_EQ(Team::run(wanted, body), wanted);
        EXPECT_EQ(entered.load(), wanted);
        long per_round_total = 0;
        for (int round = 0; round < 50; ++round) per_round_total += round * 100L * wanted + wanted * (wanted - 1L) / 2;
        for (long s : seen) EXPECT_EQ(s, per_round_total) << wanted << " members";
        EXPECT_LE(threads_settled_to(before), before) << "a thread outlived the call";
    }
}

TEST(ThreadTeam, SharesAreContiguousNearlyEqualAndCoverEveryItem) {
    for (const int members : {1, 2, 3, 7, 16})
        for (const size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{16}, size_t{1000003}}) {
            std::vector<std::pair<size_t, size_t>> shares(static_cast<size_t>(members));
            auto body = [&](Worker& w) { shares[static_cast<size_t>(w.index())] = w.share(n); };
            ASSERT_EQ(Team::run(members, body), members);
            size_t next = 0;
            for (const auto& [first, last] : shares) {
                EXPECT_EQ(first, next);
                EXPECT_LE(last - first, n / static_cast<size_t>(members) + 1);
                EXPECT_GE(last - first, n / static_cast<size_t>(members));
                next = last;
            }
            EXPECT_EQ(next, n) << members << " members, " << n << " items";
        }
}

TEST(ThreadTeam, CountsBelowOneRunOnTheCallerAlone) {
    for (const int wanted : {0, -5}) {
        int calls = 0;
        auto body = [&](Worker& w) {
            ++calls;
            EXPECT_EQ(w.index(), 0);
            EXPECT_EQ(w.count(), 1);
            w.sync();
        };
        EXPECT_EQ(Team::run(wanted, body), 1);
        EXPECT_EQ(calls, 1);
    }
}

std::thread start_three_at_most(Team& team, int index, void* body, Team::Trampoline trampoline) {
    if (index >= 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return Team::start_thread(team, index, body, trampoline);
}

TEST(ThreadTeam, ThreadsThatCannotStartShrinkTheTeam) {
    std::atomic<int> members{0};
    std::atomic<int> index_sum{0};
    auto body = [&](Worker& w) {
        EXPECT_EQ(w.count(), 3);
        ++members;
        index_sum += w.index();
        w.sync();
    };
    EXPECT_EQ(Team::run(8, body, start_three_at_most), 3);
    EXPECT_EQ(members.load(), 3);
    EXPECT_EQ(index_sum.load(), 0 + 1 + 2);
}

TEST(ThreadTeam, AFailingMemberReleasesTheOthersAndItsFailureReachesTheCaller) {
    for (const int failing : {0, 2}) {
        const int before = threads_before_a_team();
        std::atomic<int> finished{0};
        auto body = [&](Worker& w) {
            if (w.index() == failing) throw std::runtime_error("member failed");
            w.sync();  // never completes: the failing member does not arrive
            ++finished;
        };
        EXPECT_THROW(Team::run(4, body), std::runtime_error);
        EXPECT_EQ(finished.load(), 0);
        EXPECT_LE(threads_settled_to(before), before) << "a thread outlived the call";
    }
}

}  // namespace
