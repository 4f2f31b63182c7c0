// The host's notifier: events in, channels out. Whoever reports an event
// (the bot's thread, the shutdown) never waits for a channel: each channel has
// a bounded queue and a thread of its own, so a channel that is slow (a
// webhook waiting out its time-out) or hung delays neither the reporter nor
// the other channels. An event that finds a channel's queue full is dropped
// for that channel and counted. A channel's first failure writes its one
// console line; its later failures are only counted, and it keeps getting
// events, so a channel that comes back is used again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/notification_event.h"

namespace tolvane::host {

// One way of telling the writer: desktop notifications, a webhook.
class NotificationChannel {
public:
    virtual ~NotificationChannel() = default;

    // Delivers one event, or throws a std::exception whose message is the
    // cause. Called from the channel's own thread only, one event at a time,
    // in the order reported; it may block, for as long as the channel's own
    // time-out allows.
    virtual void send(const Event& event) = 0;

    // The console line for the channel's first failure, from its cause. It
    // must not reveal what the console may not show (a URL's credentials).
    virtual std::string failure_line(std::string_view cause) const = 0;
};

struct ChannelCounts {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;  // found the queue full, came after the stop, or were left at its bound

    friend bool operator==(const ChannelCounts&, const ChannelCounts&) = default;
};

inline constexpr std::size_t k_notification_queue_capacity = 64;
inline constexpr std::chrono::milliseconds k_notifier_stop_bound{1000};

class Notifier {
public:
    // Starts one thread per channel. Each channel holds up to
    // `queue_capacity` events (at least one) besides the one it is sending.
    explicit Notifier(std::vector<std::unique_ptr<NotificationChannel>> channels,
                      std::size_t queue_capacity = k_notification_queue_capacity);
    // Stops with k_notifier_stop_bound unless stopped already.
    ~Notifier();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues the event for every channel and returns without waiting for any
    // of them. Any thread may call it, also during and after stop().
    void report(Event event);
    // As report, for the channels whose entry in `to` is true, by the
    // constructor's order; a channel past the end of `to` is left out.
    void report(Event event, std::span<const bool> to);

    // Takes no more events, and gives each channel until `bound` from now to
    // send what it holds; what is still queued then is dropped. Returns by
    // the bound: a channel still inside a send then finishes that send on its
    // own thread, which ends after it.
    void stop(std::chrono::milliseconds bound);

    // Per channel, in the order given to the constructor.
    std::vector<ChannelCounts> counts() const;

private:
    struct Lane;

    std::vector<std::shared_ptr<Lane>> m_lanes;
    std::vector<std::thread> m_threads;
    bool m_stopped = false;
};

}  // namespace tolvane::host
