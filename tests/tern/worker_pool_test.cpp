#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tern/_worker_pool.hpp"

namespace {

using namespace quillmere::tern::_worker_pool;
using namespace std::chrono_literals;

// A safety bound for waits between threads, so that a fault fails instead of hanging.
constexpr auto PATIENCE = std::chrono::seconds(30);

// A gate that tasks wait on until the test opens it, counting who arrived.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;

    // Waits for the gate (false when it stayed shut past PATIENCE).
    bool pass() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, PATIENCE, [this] { return open; });
    }
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, PATIENCE, [&] { return arrived >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// More blocked tasks than any fixed pool of the old size held: each one waits until all of them
// run at once, which only a pool that grows while every worker is busy can give.
TEST(WorkerPoolTest, BlockedWorkersNeverStarveANewTask) {
    WorkerPool pool;
    Gate gate;
    constexpr int BLOCKED = 100;
    std::atomic<int> passed = 0;
    for (int index = 0; index < BLOCKED; ++index) {
        pool.submit([&] { passed += gate.pass() ? 1 : 0; });
    }
    EXPECT_TRUE(gate.wait_for_arrivals(BLOCKED));
    EXPECT_EQ(pool.worker_count(), static_cast<std::size_t>(BLOCKED));
    gate.release();
    EXPECT_TRUE(eventually([&] { return passed.load() == BLOCKED; }));
}

TEST(WorkerPoolTest, IdleWorkersEndAndThePoolStartsAgain) {
    WorkerPool pool(20ms);
    std::atomic<int> done = 0;
    for (int round = 0; round < 20; ++round) {
        std::promise<void> ran;
        pool.submit([&] {
            ++done;
            ran.set_value();
        });
        ran.get_future().wait();
    }
    EXPECT_EQ(done.load(), 20);
    EXPECT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
    std::promise<void> again;
    pool.submit([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(PATIENCE), std::future_status::ready);
}

TEST(WorkerPoolTest, TheDestructorRunsWhatIsQueued) {
    std::atomic<int> done = 0;
    {
        WorkerPool pool;
        for (int index = 0; index < 10; ++index) {
            pool.submit([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 10);
}

// Two servers on one pool: stopping one waits for its own call, never for the other's.
TEST(ServerQueueTest, ShutdownWaitsForItsOwnTasksOnly) {
    WorkerPool pool;
    ServerQueue busy(pool);
    ServerQueue other(pool);
    Gate gate;
    std::atomic<bool> busy_finished = false;
    busy.enqueue([&] {
        gate.pass();
        busy_finished = true;
    });
    std::atomic<bool> other_finished = false;
    other.enqueue([&] { other_finished = true; });
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    other.shutdown();  // returns although the busy server's call still waits
    EXPECT_TRUE(other_finished.load());
    EXPECT_FALSE(busy_finished.load());

    auto stopped = std::async(std::launch::async, [&] { busy.shutdown(); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    gate.release();
    EXPECT_EQ(stopped.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_TRUE(busy_finished.load());
}

// A tool call that stops its own server must not wait for itself.
TEST(ServerQueueTest, ShutdownFromOneOfItsOwnTasksDoesNotWaitForIt) {
    WorkerPool pool;
    auto queue = std::make_unique<ServerQueue>(pool);
    std::promise<void> shut;
    queue->enqueue([&] {
        queue->shutdown();
        shut.set_value();
    });
    EXPECT_EQ(shut.get_future().wait_for(PATIENCE), std::future_status::ready);
    queue->shutdown();
}

}  // namespace
