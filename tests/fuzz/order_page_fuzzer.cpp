// Fuzz target: the order list reader on any reply body, judged against the
// full JSON parser (support/order_page_oracle.h). A disagreement, an exception
// other than net::Error, or a sanitizer finding is a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/order_page_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto verdict = tolvane::testing::judge_order_page(body);
    if (!verdict.disagreement.empty()) {
        std::fprintf(stderr, "order list reader: %s\n", verdict.disagreement.c_str());
        std::abort();
    }
    return 0;
}
