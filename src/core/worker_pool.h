// A fixed pool of worker threads. Tasks start in the order they were submitted;
// each submission returns a handle to wait on, which carries the task's error.
// shutdown() refuses new work without waiting for the work under way.
//
// Idle workers and waiters spin briefly before they block, so a burst of short
// tasks (the eight filter checks of one order) costs no sleep-and-wake round
// trip per task: on virtual machines a wake-up alone can take 40 µs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvane::core {

struct PoolShutDown : std::runtime_error {
    PoolShutDown() : std::runtime_error("cannot schedule new tasks after shutdown") {}
};

class TaskHandle {
public:
    struct State;
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    bool ready() const;
    // Blocks until the task has run; never throws.
    void wait() const;
    // Waits, then rethrows the task's error, if it had one.
    void get() const;

private:
    std::shared_ptr<State> m_state;
};

class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers);
    // Shuts down, then joins every worker but the calling one; a worker that
    // destroys its own pool (by dropping the last owner) is detached instead.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws PoolShutDown after shutdown().
    TaskHandle submit(std::function<void()> task);

    // No new task is accepted; tasks already queued or running still finish.
    void shutdown();
    bool is_shut_down() const;
    std::size_t size() const { return m_threads.size(); }

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_threads;
};

}  // namespace tolvane::core
