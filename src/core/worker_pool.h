// A fixed pool of worker threads. Tasks start in the order they were submitted;
// each submission returns a future to wait on, which carries the task's error.
// shutdown() refuses new work without waiting for the work under way.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvane::core {

struct PoolShutDown : std::runtime_error {
    PoolShutDown() : std::runtime_error("cannot schedule new tasks after shutdown") {}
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
    std::future<void> submit(std::function<void()> task);

    // No new task is accepted; tasks already queued or running still finish.
    void shutdown();
    bool is_shut_down() const;
    std::size_t size() const { return m_threads.size(); }

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_threads;
};

}  // namespace tolvane::core
