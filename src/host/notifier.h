// The host's notifier: events in, channels out. Whoever reports an event
// (the bot's thread, the shutdown) never waits for a channel, and a channel
// that is slow or hung holds back neither the reporter, nor the other
// channels, nor its own later events for long: each channel has a bounded
// queue and threads of its own. While its sends come back quickly one thread
// sends every event, in the order reported; once a send has not come back
// within the overlap time, the next event starts beside it on another
// thread, up to a bound. A try that failed in a way a later try may pass is
// made again behind the events reported since, so a stale retry gives way to
// a fresh event. An event that has waited longer than its age limit is
// dropped and counted, not sent late; so is the oldest waiting one when the
// queue is full. A channel's first failure writes its one console line; its
// later failures are only counted, and it keeps getting events, so a channel
// that comes back is used again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/notification_event.h"

namespace tolvane::host {

// One way of telling the writer: desktop notifications, a webhook.
class NotificationChannel {
public:
    virtual ~NotificationChannel() = default;

    // Delivers one event in one try, or throws a std::exception whose message
    // is the cause: a TryAgain when a later try may pass. Called from up to
    // NotifierLimits::parallel_sends of the channel's threads at once, so it
    // must be safe for that. It may block for as long as the channel's own
    // time-out allows, and returns soon once `stop` is requested.
    virtual void send(const Event& event, std::stop_token stop) = 0;

    // How many tries an event gets, the first one included.
    virtual int tries() const { return 1; }

    // The console line for the channel's first failure, from its cause and
    // the tries it took. It must not reveal what the console may not show (a
    // URL's credentials).
    virtual std::string failure_line(std::string_view cause, int tries) const = 0;
};

// A send's failure that a later try may pass: no connection, no answer in
// time, a server's failure.
struct TryAgain : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sends `event` with every try the channel allows, one right after the
// other, for a caller that waits for the outcome (the panel's test). Throws
// the last try's failure.
void send_now(NotificationChannel& channel, const Event& event, std::stop_token stop = {});

struct ChannelCounts {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    // Pushed out of a full queue, reported after the stop, left at its
    // bound, or cut short by it.
    std::uint64_t dropped = 0;
    // Waited longer than the age limit.
    std::uint64_t expired = 0;

    friend bool operator==(const ChannelCounts&, const ChannelCounts&) = default;
};

inline constexpr std::size_t k_notification_queue_capacity = 64;
inline constexpr std::size_t k_parallel_sends = 16;
inline constexpr std::chrono::milliseconds k_send_overlap_after{250};
inline constexpr std::chrono::milliseconds k_notification_age_limit{60'000};
inline constexpr std::chrono::milliseconds k_notifier_stop_bound{1000};

struct NotifierLimits {
    // Events that wait in each channel besides those being sent (at least one).
    std::size_t queue_capacity = k_notification_queue_capacity;
    // Sends of one channel under way at once (at least one).
    std::size_t parallel_sends = k_parallel_sends;
    // How long the next event waits for a send under way before it starts
    // beside it.
    std::chrono::milliseconds overlap_after = k_send_overlap_after;
    // An event not sent by then, from its report, is dropped.
    std::chrono::milliseconds age_limit = k_notification_age_limit;
};

class Notifier {
public:
    // Starts one thread per channel, and more while its sends overlap.
    explicit Notifier(std::vector<std::unique_ptr<NotificationChannel>> channels, NotifierLimits limits = {});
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
    // send what it holds. Then what is still queued is dropped and the sends
    // still under way are asked to stop; returns once their threads have
    // ended, which the channels' sends make soon after the bound.
    void stop(std::chrono::milliseconds bound);

    // Per channel, in the order given to the constructor.
    std::vector<ChannelCounts> counts() const;

private:
    struct Lane;

    std::vector<std::unique_ptr<Lane>> m_lanes;
    bool m_stopped = false;
};

}  // namespace tolvane::host
