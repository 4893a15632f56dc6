// The thread group and the parallel loop: every item once, on the calling thread alone for one
// thread, and the first exception handed to the caller after every thread has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel_tasks.h"
#include "thrown_message.h"

using namespace mordu_private;

TEST(ParallelTasks, EveryItemRunsOnce) {
    for (size_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        std::vector<std::atomic<int>> runs(1000);
        std::mutex lock;
        std::set<std::thread::id> ids;
        parallel_for(runs.size(), threads, [&](size_t i) {
            ++runs[i];
            std::lock_guard<std::mutex> guard(lock);
            ids.insert(std::this_thread::get_id());
        });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(ids.size(), threads);
        if (threads == 1) {
            EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
        }
    }
    parallel_for(0, 8, [](size_t) { FAIL() << "no items"; });
}

TEST(ParallelTasks, TheFirstExceptionReachesTheCaller) {
    for (size_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        std::atomic<int> started{0};
        EXPECT_EQ(thrownMessage([&] {
                      parallel_for(10000, threads, [&](size_t i) {
                          ++started;
                          if (i == 3) throw std::runtime_error("item 3 failed");
                          // Slow items keep the other threads from running through the whole loop
                          // before the failing one has been reached, however the threads are scheduled.
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                      });
                  }),
                  "item 3 failed");
        EXPECT_LT(started.load(), 10000);  // items not begun once one failed are skipped
    }
    TThreadGroup group;
    group.start([] { throw std::runtime_error("helper failed"); });
    group.start([] {});
    EXPECT_EQ(thrownMessage([&] { group.join(); }), "helper failed");
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(thrownMessage([&] { group.join(); }), "");  // the exception is handed over once
}
