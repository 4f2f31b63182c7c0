/*
 * Checks the pool's promises on order, parallel running, errors, shutdown and destruction. The
 * tests steer the timing with locks, condition variables and promises instead of sleeping, and
 * get() on a task's handle is where its result or its exception comes back.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace tolvane::core {
namespace {

TEST(WorkerPool, TasksStartInSubmissionOrder) {
    // With a single worker the order in which tasks take the lock is the order in which they
    // started; several workers could start in order and still reach the lock out of order.
    WorkerPool pool(1);
    std::mutex mutex;
    std::vector<int> started;
    std::vector<TaskHandle> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(pool.submit([&, i] {
            std::lock_guard lock(mutex);
            started.push_back(i);
        }));
    }
    for (auto& f : futures) {
        // Waiting for every task first lets the loop below read the vector without the lock.
        f.get();
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(started[i], i);
    }
}

TEST(WorkerPool, RunsTasksSideBySideOnItsWorkers) {
    WorkerPool pool(4);
    std::mutex mutex;
    std::condition_variable all_in;
    int inside = 0;
    std::vector<TaskHandle> futures;
    for (int i = 0; i < 4; ++i) {
        futures.push_back(pool.submit([&] {
            // Waiting on the condition variable gives the lock up, which lets the other tasks in
            // to count themselves. With fewer than four workers running, the count would stay
            // short and the wait would fail after 5 seconds instead of hanging.
            std::unique_lock lock(mutex);
            ++inside;
            all_in.notify_all();
            // Only returns when all four run at once.
            ASSERT_TRUE(all_in.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 4; }));
        }));
    }
    for (auto& f : futures) {
        f.get();
    }
    EXPECT_EQ(inside, 4);
}

TEST(WorkerPool, ATaskErrorReachesItsWaiterAndTheWorkerGoesOn) {
    WorkerPool pool(1);
    auto failing = pool.submit([] { throw std::runtime_error("boom"); });
    // Queued behind the failing task on the only worker, so it can finish only if that worker
    // survived the exception.
    auto fine = pool.submit([] {});
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_NO_THROW(fine.get());
}

TEST(WorkerPool, ShutdownRefusesNewWorkWithoutWaitingForWorkUnderWay) {
    WorkerPool pool(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    auto running = pool.submit([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    pool.shutdown();  // returns while the task is still blocked
    EXPECT_TRUE(pool.is_shut_down());
    EXPECT_FALSE(finished);
    EXPECT_THROW(pool.submit([] {}), PoolShutDown);
    {
        // Setting the flag under the lock keeps the task from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    running.get();
    EXPECT_TRUE(finished);
}

TEST(WorkerPool, AWorkerMayDropTheLastOwnerOfItsPool) {
    // The extra shared_ptr layer lets the task and the test share one owner, which the task can
    // then empty.
    auto pool = std::make_shared<std::unique_ptr<WorkerPool>>(std::make_unique<WorkerPool>(2));
    std::promise<void> submitted;
    std::promise<void> done;
    auto finished = done.get_future();
    (*pool)->submit([pool, ready = submitted.get_future().share(), &done]() mutable {
        // Holds the task back until submit has returned on the test's thread; otherwise the pool
        // could be destroyed while that call was still inside it.
        ready.wait();
        pool->reset();  // destroys the pool from one of its own workers
        done.set_value();
    });
    submitted.set_value();
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvane::core
