// A sandbox marketplace on 127.0.0.1 for one test, reached under the
// marketplace's own host name through the HTTP client's host mapping.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "sandbox/sandbox.h"
#include "support/captured_console.h"
#include "support/market_orders.h"

namespace tolvane::testing {

using core::Json;

inline constexpr const char* kMarketHost = "writers.sandbox-market.com";

// A header of a recorded request, by case-insensitive name; empty when absent.
inline std::string header_of(const Json& request, std::string_view name) {
    for (auto& [key, value] : request["headers"].items()) {
        if (core::ascii_iequals(key, name)) {
            return value.get<std::string>();
        }
    }
    return {};
}

// Values sent under one form field name, in the order they were sent: a repeated field gives one
// entry per occurrence, an absent one an empty list. Unlike header_of, the match is
// case-sensitive.
inline std::vector<std::string> field_values(const Json& request, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& field : request["fields"]) {
        if (field[0] == name) {
            values.push_back(field[1]);
        }
    }
    return values;
}

class MarketplaceTest : public ::testing::Test {
protected:
    // Call this before building anything from `settings`, because the sandbox's address is filled
    // in here. A second call replaces the earlier sandbox and its recorded requests.
    void start_market(Json scenario = Json::object()) {
        market = std::make_unique<sandbox::Sandbox>(std::move(scenario));
        auto port = market->start();
        settings.domain_name = std::string("http://") + kMarketHost;
        settings.host_map = {std::string(kMarketHost) + ":80:127.0.0.1:" + std::to_string(port)};
        settings.http_connect_timeout_seconds = 2.0;
        settings.http_total_timeout_seconds = 2.0;
        settings.marketplace_request_timeout_seconds = 2.0;
    }

    void TearDown() override {
        // Null when the test ended without calling start_market.
        if (market) {
            market->stop();
        }
    }

    // Recorded requests whose target starts with `prefix`.
    std::vector<Json> requests_to(std::string_view prefix) {
        std::vector<Json> result;
        for (const auto& request : market->requests()) {
            // Starting at position 0, rfind can match only at the beginning, which makes this a
            // prefix test.
            if (request["target"].get<std::string>().rfind(prefix, 0) == 0) {
                result.push_back(request);
            }
        }
        return result;
    }

    core::Settings settings;
    std::unique_ptr<sandbox::Sandbox> market;
};

}  // namespace tolvane::testing
