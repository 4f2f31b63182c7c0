// Shared pieces of the benchmarks: realistic orders, percentiles, resident memory.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace tolvane::bench {

using core::Json;

// An order as the marketplace lists it, with instructions of about `text_bytes`.
inline Json listed_order(long long id, std::size_t text_bytes = 300) {
    std::string instructions;
    const std::string sentence = "Analyse the case study and support each claim with peer reviewed sources. ";
    while (instructions.size() < text_bytes) {
        instructions += sentence;
    }
    // The loop overshoots by up to one sentence: for 300 bytes, five copies of 74 make 370, and
    // this cuts the text to exactly 300.
    instructions.resize(text_bytes);
    return {
        {"id", id},
        {"pages", 4},
        {"spacing", "2"},
        {"writer_price", 42.5},
        {"instructions", instructions},
        {"time_left", {{"d", 3}, {"h", 4}, {"m", 30}}},
        {"work_type", "Writing from scratch"},
        {"subject", "Nursing"},
        {"paper_type", "Essay"},
        {"topic", "Evidence based practice in community care"},
        {"client_id", 9000 + id % 50},
    };
}

// A bot settings record that every listed_order() passes.
inline Json passing_record(std::size_t blacklisted_words = 50) {
    // Created as an array so that a count of zero still gives a list, to which a caller can append
    // words of its own.
    Json words = Json::array();
    for (std::size_t i = 0; i < blacklisted_words; ++i) {
        // The number makes each word distinct, and none of them occurs in the texts of
        // listed_order().
        words.push_back("forbiddenword" + std::to_string(i));
    }
    return {
        {"email", "bench@mail.test"},
        {"refresh_rate", 1},
        {"adjust_refresh_rate", false},
        {"bid_message", "I am ready to start now.#I have written many such papers."},
        {"levels", Json::array()},
        {"lauch_browser", false},
        {"min_deadline", 12},
        {"min_pages", 1},
        {"max_pages", 50},
        {"subjects", {"nursing", "history", "management"}},
        {"types", {"essay", "research paper"}},
        {"work_types", {"writing from scratch"}},
        {"min_cpp", 5},
        {"blacklisted_words", words},
        {"blacklisted_clients", {1, 2, 3}},
        {"pricing", {{"mode", "custom"}, {"value", 12}}},
    };
}

// Takes the values by copy because it sorts them, so the caller's list keeps its order. `fraction`
// runs from 0 to 1.
inline double percentile(std::vector<double> values, double fraction) {
    // Without this, size() - 1 below would wrap around on an empty list.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Picks the nearest rank without interpolating: of 10 values, 0.5 gives 4.5 + 0.5 = index 5,
    // and 0.99 gives 8.91 + 0.5, cut to index 9, the largest.
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Resident set size of this process in MiB, from /proc/self/status.
inline double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stod skips the blanks after the label and stops at the kB unit, so 20480 kB becomes
            // 20.
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    // Reached when the file cannot be opened or has no such line; no real size is negative.
    return -1;
}

}  // namespace tolvane::bench
