#include "core/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace tolvane::core {

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Calls `ready` until it answers true or the spin time is over. No system
// call while spinning: on a virtual machine even sched_yield costs ~1.5 µs.
template <typename Ready>
bool spin_until(Ready ready) {
    auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready()) {
                return true;
            }
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

}  // namespace

struct TaskHandle::State {
    std::function<void()> task;
    std::exception_ptr error;
    // Set by whoever runs the task: a worker taking it from the queue, or a
    // worker that waits for it before it has started and runs it itself.
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
    const void* pool = nullptr;
    std::atomic<int> waiters{0};
    std::mutex mutex;
    std::condition_variable finished;

    void run() {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;
        done.store(true);
        if (waiters.load() > 0) {
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
    }
};

bool TaskHandle::ready() const {
    return m_state && m_state->done.load(std::memory_order_acquire);
}

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const void* t_worker_of = nullptr;

}  // namespace

void TaskHandle::wait() const {
    if (!m_state) {
        return;
    }
    // A worker waiting for a task of its own pool that has not started yet
    // runs it itself instead of holding its thread idle: nested waits (a check
    // waiting for its per-word tasks) then never need a free worker.
    if (t_worker_of != nullptr && t_worker_of == m_state->pool && !m_state->claimed.exchange(true)) {
        m_state->run();
        return;
    }
    if (spin_until([this] { return ready(); })) {
        return;
    }
    std::unique_lock lock(m_state->mutex);
    m_state->waiters.fetch_add(1);
    m_state->finished.wait(lock, [this] { return m_state->done.load(); });
    m_state->waiters.fetch_sub(1);
}

void TaskHandle::get() const {
    wait();
    if (m_state && m_state->error) {
        std::rethrow_exception(m_state->error);
    }
}

// Waking a sleeping worker is a system call, which on a virtual machine can
// cost as much as the task. So a submission wakes a worker only when none is
// spinning and no wake-up is already on its way; a worker that takes a task
// and sees more waiting passes the wake-up on.
struct WorkerPool::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<TaskHandle::State>> queue;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> shut_down{false};
    std::atomic<int> spinning{0};
    std::size_t sleeping = 0;   // guarded by mutex
    bool wake_pending = false;  // guarded by mutex

    // Called with the mutex held; true when the caller must notify one worker.
    bool claim_wake_up() {
        if (queue.empty() || sleeping == 0 || wake_pending || spinning.load() > 0) {
            return false;
        }
        wake_pending = true;
        return true;
    }

    // Takes the next task; empty once the pool is shut down and drained.
    std::shared_ptr<TaskHandle::State> next() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                while (!queue.empty()) {
                    auto task = std::move(queue.front());
                    queue.pop_front();
                    queued.fetch_sub(1);
                    if (task->claimed.exchange(true)) {
                        continue;  // its waiter runs it
                    }
                    bool pass_on = claim_wake_up();
                    lock.unlock();
                    if (pass_on) {
                        wake.notify_one();
                    }
                    return task;
                }
                if (shut_down) {
                    return nullptr;
                }
            }
            spinning.fetch_add(1);
            bool work = spin_until([this] { return queued.load() > 0 || shut_down.load(); });
            spinning.fetch_sub(1);
            if (work) {
                continue;
            }
            std::unique_lock lock(mutex);
            ++sleeping;
            while (queue.empty() && !shut_down) {
                wake.wait(lock);
                wake_pending = false;
            }
            --sleeping;
        }
    }
};

WorkerPool::WorkerPool(std::size_t workers) : m_state(std::make_shared<State>()) {
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_threads.emplace_back([state = m_state] {
            t_worker_of = state.get();
            while (auto task = state->next()) {
                task->run();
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

TaskHandle WorkerPool::submit(std::function<void()> task) {
    auto state = std::make_shared<TaskHandle::State>();
    state->task = std::move(task);
    state->pool = m_state.get();
    bool notify = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->shut_down) {
            throw PoolShutDown();
        }
        m_state->queue.push_back(state);
        m_state->queued.fetch_add(1);
        notify = m_state->claim_wake_up();
    }
    if (notify) {
        m_state->wake.notify_one();
    }
    return TaskHandle(std::move(state));
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->shut_down = true;
    }
    m_state->wake.notify_all();
}

bool WorkerPool::is_shut_down() const {
    return m_state->shut_down.load();
}

}  // namespace tolvane::core
