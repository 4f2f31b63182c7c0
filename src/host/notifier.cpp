#include "host/notifier.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/console.h"

namespace tolvane::host {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One event on its way through one channel.
struct Job {
    std::shared_ptr<const Event> event;
    SteadyClock::time_point reported;
    int tries = 0;
    std::string cause;  // the last try's failure
};

}  // namespace

void send_now(NotificationChannel& channel, const Event& event, std::stop_token stop) {
    for (int tried = 1;; ++tried) {
        try {
            channel.send(event, stop);
            return;
        } catch (const TryAgain&) {
            if (tried >= channel.tries() || stop.stop_requested()) {
                throw;
            }
        }
    }
}

// One channel with its queue and its threads. Every field but the channel
// and the limits is guarded by the mutex.
struct Notifier::Lane {
    Lane(std::unique_ptr<NotificationChannel> c, const NotifierLimits& given) : channel(std::move(c)), limits(given) {
        limits.queue_capacity = std::max<std::size_t>(limits.queue_capacity, 1);
        limits.parallel_sends = std::max<std::size_t>(limits.parallel_sends, 1);
        std::lock_guard lock(mutex);
        add_thread();
    }

    // Queues the event: unless the lane is stopping, which drops it; when the
    // queue is full, the oldest retry, else the oldest event, gives way.
    void enqueue(const std::shared_ptr<const Event>& event) {
        std::optional<std::string> line;
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                ++counts.dropped;
                return;
            }
            if (fresh.size() + again.size() >= limits.queue_capacity) {
                if (!again.empty()) {
                    line = fail(again.front());
                    again.pop_front();
                } else {
                    fresh.pop_front();
                    ++counts.dropped;
                }
            }
            fresh.push_back({event, SteadyClock::now(), 0, {}});
            add_threads_for_waiting();
            arrived.notify_one();
        }
        write(line);
    }

    // The thread's loop: takes the events it may, sends them, and ends at the stop.
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (auto job = next_job(lock, stop)) {
            const auto started = in_flight.insert(SteadyClock::now());
            lock.unlock();
            std::optional<std::string> cause;
            bool worth_another_try = false;
            try {
                channel->send(*job->event, stop);
            } catch (const TryAgain& failure) {
                cause = failure.what();
                worth_another_try = true;
            } catch (const std::exception& failure) {
                cause = failure.what();
            }
            lock.lock();
            in_flight.erase(started);
            ++returns;
            ++job->tries;
            std::optional<std::string> line;
            if (!cause) {
                ++counts.sent;
            } else if (stop.stop_requested()) {
                ++counts.dropped;  // cut short by the stop, whose failure it is
            } else {
                job->cause = std::move(*cause);
                if (worth_another_try && job->tries < channel->tries() &&
                    fresh.size() + again.size() < limits.queue_capacity) {
                    again.push_back(std::move(*job));
                    add_threads_for_waiting();
                    arrived.notify_one();
                } else {
                    line = fail(*job);
                }
            }
            returned.notify_all();
            if (line) {
                lock.unlock();
                write(line);
                lock.lock();
            }
        }
        --running;
        returned.notify_all();
    }

    // The next job this thread may send, once it may; none when the thread
    // is to end. A job may start at once while no send is under way, else
    // once the oldest send under way has taken the overlap time: a channel
    // that answers, however slowly, gets its events one after the other.
    // Jobs past their age expire here.
    std::optional<Job> next_job(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
        for (;;) {
            if (stop.stop_requested()) {
                return std::nullopt;
            }
            const auto now = SteadyClock::now();
            if (stopping && now >= deadline) {
                return std::nullopt;
            }
            auto& queue = fresh.empty() ? again : fresh;
            if (queue.empty()) {
                if (stopping) {
                    return std::nullopt;
                }
                arrived.wait(lock, stop, [this] { return !fresh.empty() || !again.empty() || stopping; });
                continue;
            }
            if (now - queue.front().reported > limits.age_limit) {
                ++counts.expired;
                queue.pop_front();
                continue;
            }
            const auto may_start = in_flight.empty() ? now : *in_flight.begin() + limits.overlap_after;
            if (now >= may_start) {
                Job job = std::move(queue.front());
                queue.pop_front();
                return job;
            }
            // Woken early by a send that came back, or the stop; a new event
            // changes nothing about when this one may start.
            const auto seen = returns;
            returned.wait_until(lock, stop, stopping ? std::min(may_start, deadline) : may_start,
                                [this, seen] { return returns != seen; });
        }
    }

    // A thread for every job that waits beyond the threads not sending, up
    // to the bound; none once the lane is stopping.
    void add_threads_for_waiting() {
        while (!stopping && fresh.size() + again.size() > threads.size() - in_flight.size() &&
               threads.size() < limits.parallel_sends) {
            add_thread();
        }
    }

    void add_thread() {
        ++running;
        threads.emplace_back([this](std::stop_token stop) { run(std::move(stop)); });
    }

    // Counts the job as failed; the line to write when it is the lane's first failure.
    std::optional<std::string> fail(const Job& job) {
        ++counts.failed;
        if (std::exchange(failure_written, true)) {
            return std::nullopt;
        }
        return channel->failure_line(job.cause, std::max(job.tries, 1));
    }

    // Written outside the lock, so that a slow console never holds a report.
    static void write(const std::optional<std::string>& line) {
        if (line) {
            core::print(*line);
        }
    }

    // Every send still under way is asked to stop, what waits is dropped,
    // and the threads end.
    void end_threads() {
        std::vector<std::jthread> ending;
        {
            std::lock_guard lock(mutex);
            counts.dropped += fresh.size() + again.size();
            fresh.clear();
            again.clear();
            ending = std::move(threads);
        }
        // Outside the lock: a send's own stop callback may need it.
        for (auto& thread : ending) {
            thread.request_stop();
        }
        ending.clear();  // joins
    }

    const std::unique_ptr<NotificationChannel> channel;
    NotifierLimits limits;

    mutable std::mutex mutex;
    // A job to take, or the stop: wakes a thread that waits for work.
    std::condition_variable_any arrived;
    // A send that came back, a thread that ended, or the stop: wakes the
    // threads that wait to start beside a send, and the stop itself.
    std::condition_variable_any returned;
    std::deque<Job> fresh;  // in the order reported
    std::deque<Job> again;  // tries to make again, in the order they failed
    std::vector<std::jthread> threads;
    std::size_t running = 0;  // threads that have not left run()
    // When each send under way began, oldest first.
    std::multiset<SteadyClock::time_point> in_flight;
    std::uint64_t returns = 0;  // sends that came back, and stops
    bool stopping = false;
    SteadyClock::time_point deadline{};
    bool failure_written = false;
    ChannelCounts counts;
};

Notifier::Notifier(std::vector<std::unique_ptr<NotificationChannel>> channels, NotifierLimits limits) {
    for (auto& channel : channels) {
        m_lanes.push_back(std::make_unique<Lane>(std::move(channel), limits));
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
    const auto deadline = SteadyClock::now() + bound;
    for (const auto& lane : m_lanes) {
        std::lock_guard lock(lane->mutex);
        lane->stopping = true;
        lane->deadline = deadline;
        ++lane->returns;
        lane->arrived.notify_all();
        lane->returned.notify_all();
    }
    for (const auto& lane : m_lanes) {
        {
            std::unique_lock lock(lane->mutex);
            lane->returned.wait_until(lock, deadline, [&lane] { return lane->running == 0; });
        }
        lane->end_threads();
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
