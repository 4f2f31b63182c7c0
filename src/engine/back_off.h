// The hard back-off: when the marketplace says it is being asked too often,
// every request of the bot (polls and bids alike) waits. It stands beside the
// refresh-rate governor, which keeps handling every other failed poll. Times
// are Unix seconds, so that a Retry-After date can be compared with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::engine {

// Which replies call for a back-off:
//   - 429 Too Many Requests, always;
//   - 403 Forbidden, unless it means the session is lost (below);
//   - 503 Service Unavailable with a Retry-After header; without one a 503
//     is an ordinary failed poll, left to the governor.
// Every other status is no back-off.
//
// A lost session and a refusal look alike by status, so the reply's body and
// redirect tell them apart. A reply means the session is lost when it is a 401;
// or a redirect to an address holding "auth" or "login"; or a body that is the
// marketplace's login page (an HTML document holding the login form's e-mail
// input "login-email" or its address "/auth/login"), whatever its status. A
// 403 with any other body (a plain refusal, a firewall's page, JSON) is a
// rate limit. So the caller asks the session check first, and hands the reply
// here only when the session holds.
//
// How long a back-off lasts: the Retry-After time when the reply gives a
// valid one, delta-seconds or an HTTP date (RFC 9110 section 10.2.3), but at
// most an hour, so that a date far ahead cannot silence the bot; a date
// already past gives no pause. Otherwise, and for a malformed Retry-After, a
// pause that starts at 30 s and doubles with each back-off in a row, up to
// 15 minutes. Ten minutes after a pause ended with no back-off since, the
// doubling starts again from 30 s.
//
// The bot thread owns it: the polling loop waits out paused_until() before each
// request and hands each reply that the session check let through to on_reply.
class BackOff {
public:
    // The longest pause a Retry-After may ask for.
    static constexpr double kLongestAsked = 3600.0;

    struct Pause {
        long status = 0;
        double until = 0;    // when requests may go out again
        double seconds = 0;  // how long from the reply
        // What a Retry-After asked for when it was more than the longest pause.
        std::optional<double> asked{};
        // "Back-off: the marketplace answered 429; requests resume at HH:MM:SS (in 30 s)",
        // the time in local time; for a Retry-After cut to an hour, "... (in
        // 3600 s: the marketplace asked for 86400 s, and the bot waits an hour at most)".
        std::string line() const;
    };

    // The pause that a reply of `status` at `now`, with the Retry-After header's
    // value when there is one, calls for; nullopt when the reply calls for none.
    // A pause that ends earlier than one already running leaves that one in place.
    std::optional<Pause> on_reply(long status, std::optional<std::string_view> retry_after, double now);

    // When requests may go out again; in the past while no back-off holds.
    double paused_until() const { return m_until; }
    bool paused(double now) const { return now < m_until; }

private:
    double m_until = 0;
    // Back-offs in a row; the next fallback pause is 30 s times 2 to this power.
    int m_in_a_row = 0;
};

// Whether a reply of `status`, with or without a Retry-After header, calls for
// a back-off, by the rule above; the session check comes first.
bool calls_for_back_off(long status, bool has_retry_after);

// The pause a Retry-After header's value asks for at `now`, in seconds: the
// delta-seconds, or the time until the HTTP date (IMF-fixdate, or the
// obsolete RFC 850 and asctime forms), at least 0. Nullopt when the value is
// neither.
std::optional<double> retry_after_seconds(std::string_view value, double now);

}  // namespace tolvane::engine
