#include "host/notifier.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/console.h"

namespace tolvane::host {

// One channel with its queue. The lane's thread owns it jointly with the
// notifier, so a thread left inside a send after the stop still has its
// channel when the send returns.
struct Notifier::Lane {
    Lane(std::unique_ptr<NotificationChannel> c, std::size_t queue_capacity)
        : channel(std::move(c)), capacity(std::max<std::size_t>(queue_capacity, 1)) {}

    // Sends queued events until the stop, then what the stop's bound allows.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty() || stopping; });
            if (queue.empty()) {
                break;
            }
            if (stopping && std::chrono::steady_clock::now() >= deadline) {
                counts.dropped += queue.size();
                queue.clear();
                break;
            }
            auto event = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            const bool delivered = deliver(*event);
            lock.lock();
            ++(delivered ? counts.sent : counts.failed);
        }
        finished = true;
        changed.notify_all();
    }

    // Queues the event unless the lane is stopping or full, which drops it.
    void enqueue(const std::shared_ptr<const Event>& event) {
        std::lock_guard lock(mutex);
        if (stopping || queue.size() >= capacity) {
            ++counts.dropped;
            return;
        }
        queue.push_back(event);
        changed.notify_one();
    }

    // Whether the channel took the event; its first failure writes the line.
    bool deliver(const Event& event) {
        std::optional<std::string> cause;
        try {
            channel->send(event);
        } catch (const std::exception& failure) {
            cause = failure.what();
        }
        if (cause && !failure_written) {
            failure_written = true;
            core::print(channel->failure_line(*cause));
        }
        return !cause;
    }

    const std::unique_ptr<NotificationChannel> channel;
    const std::size_t capacity;
    bool failure_written = false;  // the lane's thread alone reads and writes it

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<const Event>> queue;
    bool stopping = false;
    std::chrono::steady_clock::time_point deadline{};
    bool finished = false;
    ChannelCounts counts;
};

Notifier::Notifier(std::vector<std::unique_ptr<NotificationChannel>> channels, std::size_t queue_capacity) {
    for (auto& channel : channels) {
        auto lane = std::make_shared<Lane>(std::move(channel), queue_capacity);
        m_threads.emplace_back([lane] { lane->run(); });
        m_lanes.push_back(std::move(lane));
    }
}

Notifier::~Notifier() {
    stop(k_notifier_stop_bound);
}

void Notifier::report(Event event) {
    // One copy of the event, shared by every channel's queue.
    const auto shared = std::make_shared<const Event>(std::move(event));
    for (const auto& lane : m_lanes) {
        lane->enqueue(shared);
    }
}

void Notifier::report(Event event, std::span<const bool> to) {
    const auto shared = std::make_shared<const Event>(std::move(event));
    for (std::size_t i = 0; i < m_lanes.size() && i < to.size(); ++i) {
        if (to[i]) {
            m_lanes[i]->enqueue(shared);
        }
    }
}

void Notifier::stop(std::chrono::milliseconds bound) {
    if (std::exchange(m_stopped, true)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& lane : m_lanes) {
        std::lock_guard lock(lane->mutex);
        lane->stopping = true;
        lane->deadline = deadline;
        lane->changed.notify_all();
    }
    for (std::size_t i = 0; i < m_lanes.size(); ++i) {
        auto& lane = *m_lanes[i];
        std::unique_lock lock(lane.mutex);
        if (lane.changed.wait_until(lock, deadline, [&lane] { return lane.finished; })) {
            lock.unlock();
            m_threads[i].join();
            continue;
        }
        // The channel is inside a send past the bound: what waits behind it
        // is dropped now, and its thread ends once the send returns.
        lane.counts.dropped += lane.queue.size();
        lane.queue.clear();
        m_threads[i].detach();
    }
}

std::vector<ChannelCounts> Notifier::counts() const {
    std::vector<ChannelCounts> result;
    result.reserve(m_lanes.size());
    for (const auto& lane : m_lanes) {
        std::lock_guard lock(lane->mutex);
        result.push_back(lane->counts);
    }
    return result;
}

}  // namespace tolvane::host
