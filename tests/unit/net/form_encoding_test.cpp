#include <gtest/gtest.h>

#include "net/http_client.h"

namespace tolvane::net {
namespace {

TEST(FormEncoding, KeepsFieldOrderAndRepeatsAListUnderOneName) {
    Form form = {
        {"wind", std::string("48213")},
        {"query_string", std::string()},
        {"academic_level[]", std::vector<std::string>{"bachelor", "professional"}},
        {"limit_from", std::string("0")},
    };
    EXPECT_EQ(encode_form(form),
              "wind=48213&query_string=&academic_level%5B%5D=bachelor&academic_level%5B%5D=professional&limit_from=0");
}

TEST(FormEncoding, EscapesEverythingOutsideTheUnreservedSet) {
    EXPECT_EQ(url_encode("Dear client,\nI am ready & able: 100% #1"),
              "Dear+client%2C%0AI+am+ready+%26+able%3A+100%25+%231");
    EXPECT_EQ(url_encode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
}

TEST(FormEncoding, AnEmptyListSendsNoField) {
    Form form = {{"a", std::vector<std::string>{}}, {"b", std::string("1")}};
    EXPECT_EQ(encode_form(form), "b=1");
}

}  // namespace
}  // namespace tolvane::net
