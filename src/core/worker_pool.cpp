#include "core/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tolvane::core {

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> queue;
    bool shut_down = false;
};


WorkerPool::WorkerPool(std::size_t workers) : m_state(std::make_shared<State>()) {
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_threads.emplace_back([state = m_state] {
            for (;;) {
                std::packaged_task<void()> task;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->shut_down || !state->queue.empty(); });
                    if (state->queue.empty()) {
                        return;
                    }
                    task = std::move(state->queue.front());
                    state->queue.pop_front();
                }
                task();
            }
        });
    }
}

WorkerPool::~WorkerPool() {
    shutdown();
    for (auto& thread : m_threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    auto future = packaged.get_future();
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->shut_down) {
            throw PoolShutDown();
        }
        m_state->queue.push_back(std::move(packaged));
    }
    m_state->wake.notify_one();
    return future;
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->shut_down = true;
    }
    m_state->wake.notify_all();
}

bool WorkerPool::is_shut_down() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->shut_down;
}

}  // namespace tolvane::core
