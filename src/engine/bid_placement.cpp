/*
 * Turns an order that is to be bid on into one request to the marketplace. place_bid drives the
 * path: price_for applies the pricing rule through compute_bid_price, choose_message picks an
 * index into the messages, strip_line_feeds trims that text, and the form is posted and its reply
 * read. The outcome is filled in before each step that can throw, so the caller can tell from it
 * how far a failed bid got. Only a reply whose 'applied' is truthy raises the count and runs the
 * callback.
 */
#include "engine/bid_placement.h"

#include <cmath>
#include <limits>
#include <random>

#include "core/console.h"
#include "core/number_format.h"
#include "engine/bot_settings.h"
#include "engine/marketplace.h"

namespace tolvane::engine {

core::Json compute_bid_price(const Pricing& pricing, const core::Json& writer_price, std::int64_t pages) {
    const auto& value = pricing.value;
    if (!writer_price.is_number()) {
        throw SettingsError("the writer price is not a number");
    }
    core::Json price;
    if (pricing.per_page) {
        core::Json suggested;
        if (value.is_number_integer()) {
            // A price per page typed far too large must not wrap round into a small or negative one.
            std::int64_t product = 0;
            // The test for unsigned values must come first: get<std::int64_t> would turn 2^63 into
            // a negative number, and the multiplication would then report no overflow.
            if ((value.is_number_unsigned() &&
                 value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
                __builtin_mul_overflow(value.get<std::int64_t>(), pages, &product)) {
                throw SettingsError("the price per page is too large to bid");
            }
            suggested = product;
        } else {
            suggested = value.get<double>() * static_cast<double>(pages);
        }
        // Compared as doubles, but the chosen value keeps its own number kind: 5 a page for 3
        // pages gives the integer 15 against a writer price of 12.5, while a writer price of 20 is
        // returned as it stands.
        price = suggested.get<double>() > writer_price.get<double>() ? suggested : writer_price;
    } else {
        price = writer_price.get<double>() * value.get<double>() / 100;
    }
    // Integer products were checked above; this catches doubles that overflowed to infinity.
    if (!std::isfinite(price.get<double>())) {
        throw SettingsError("the pricing value gives a price too large to bid");
    }
    return price;
}

std::string strip_line_feeds(const std::string& message) {
    auto first = message.find_first_not_of('\n');
    if (first == std::string::npos) {
        return {};
    }
    // Cannot be npos here, since a character other than a line feed was found above.
    auto last = message.find_last_not_of('\n');
    return message.substr(first, last - first + 1);
}

std::vector<std::string> cover_messages(const core::Json& record) {
    std::vector<std::string> pieces;
    if (!record.is_object()) {
        return pieces;
    }
    auto it = record.find("bid_message");
    if (it == record.end() || !it->is_string()) {
        return pieces;
    }
    const auto& text = it->get_ref<const std::string&>();
    std::size_t start = 0;
    // start may equal the size, after a closing "#"; the search then finds nothing and no piece is
    // added. "a##b#" gives "a" and "b".
    while (start <= text.size()) {
        auto hash = text.find('#', start);
        auto end = hash == std::string::npos ? text.size() : hash;
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        if (hash == std::string::npos) {
            break;
        }
        start = hash + 1;
    }
    return pieces;
}

BidPlacement::BidPlacement(const std::unique_ptr<net::HttpClient>& session, std::string domain_name,
                           std::vector<std::string> messages_, std::shared_ptr<const Criteria> criteria,
                           std::function<void()> on_accepted)
    : messages(std::move(messages_)),
      choose_message([random = std::make_shared<std::mt19937_64>(std::random_device{}())](std::size_t count) {
          return std::uniform_int_distribution<std::size_t>(0, count - 1)(*random);
      }),
      m_session(session),
      m_domain_name(std::move(domain_name)),
      m_criteria(std::move(criteria)),
      m_on_accepted(std::move(on_accepted)) {}

core::Json BidPlacement::price_for(const OrderDetails& order_details) const {
    if (!m_criteria) {
        throw SettingsError("this bot has no settings");
    }
    return compute_bid_price(m_criteria->usable_pricing(), order_details.writer_price, order_details.pages);
}

void BidPlacement::place_bid(const core::Json& order_id, const OrderDetails& order_details, BidOutcome* outcome) {
    BidOutcome unused;
    BidOutcome& told = outcome ? *outcome : unused;
    auto price = price_for(order_details);
    told.price = price;
    if (messages.empty()) {
        throw SettingsError("there is no cover message to send");
    }
    auto index = choose_message(messages.size());
    auto reason = strip_line_feeds(messages.at(index));
    told.message = reason;

    auto form = bid_form(form_text(order_id), reason, core::format_number(price));
    // Set before the post, so a request that throws still counts as having left.
    told.sent_at = std::chrono::steady_clock::now();
    // A login page in the console would tell the writer nothing, nor would
    // a refusal that the polling loop backs off on, nor a gateway's page.
    auto reply = post_to_marketplace(*m_session, bid_url(m_domain_name), form);
    core::print(reply.body);
    told.reply = reply.body;
    auto body = reply.json();
    if (!body.is_object() || !body.contains("applied")) {
        throw net::Error("the bid reply lacks 'applied'");
    }
    // A falsy 'applied' is a refusal, not an error: the call returns normally with told.applied
    // still false.
    if (core::is_truthy(body["applied"])) {
        told.applied = true;
        ++orders_bid;
        core::print("Bid placed successfully");
        if (m_on_accepted) {
            m_on_accepted();
        }
    }
}

}  // namespace tolvane::engine
