// Which webhook URLs are taken, and what of them the console may show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/webhook.h"

namespace tolvane::testing {
namespace {

TEST(WebhookUrlTest, OnlyHttpAndHttpsUrlsWithAHostAreTaken) {
    struct Case {
        std::string url;
        bool taken;
    };
    const std::vector<Case> cases{
        {"https://push.example/hook", true},
        {"http://127.0.0.1:8080/hook?x=1", true},
        {"HTTPS://Push.Example/Topic", true},
        {"https://user:pass@push.example/", true},
        {"ftp://push.example/hook", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"push.example/hook", false},
        {"https://", false},
        {"", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::is_webhook_url(c.url), c.taken) << c.url;
    }
}

TEST(WebhookUrlTest, TheMaskedUrlKeepsWhereItPointsAndHidesEveryCredential) {
    struct Case {
        std::string url;
        std::string masked;
    };
    const std::vector<Case> cases{
        {"https://push.example/hook", "https://push.example/hook"},
        {"https://push.example", "https://push.example/"},
        {"https://writer:s3cret@push.example:8443/topic", "https://***@push.example:8443/topic"},
        {"https://token@push.example/topic", "https://***@push.example/topic"},
        {"https://push.example/send?token=abc&chat=12", "https://push.example/send?***"},
        {"https://push.example/send#key=abc", "https://push.example/send#***"},
        {"http://a:b@127.0.0.1:9/x?y=z#w", "http://***@127.0.0.1:9/x?***#***"},
        {"not a url at all", "(not a URL)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::masked_url(c.url), c.masked) << c.url;
    }
}

}  // namespace
}  // namespace tolvane::testing
