#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cookies.h"
#include "log.h"
#include "test_support.h"

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
    const char* value;
    Pairs pairs;
    int version;
    const char* domain;
    const char* path;
    const char* built;
};

TEST(CookieHeader, ParseAndBuildFollowTheAttributeRules)
{
    const ParseCase cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}, 0, "", "", "a=1; b=2"},
        {" $Version=1; sid=x; $Path=/; domain=d1",
         {{"sid", "x"}},
         1,
         "d1",
         "/",
         "sid=x; domain=d1; path=/; version=1"},
        // Attributes without a value are lost; attribute names are any case.
        {"id=7; path=/; secure", {{"id", "7"}}, 0, "", "/", "id=7; path=/"},
        {"id=7; PATH=/x; Domain=.example.test",
         {{"id", "7"}},
         0,
         ".example.test",
         "/x",
         "id=7; domain=.example.test; path=/x"},
        // Other attributes with a value stay among the pairs, in order.
        {"k=v; Max-Age=60; z=1",
         {{"k", "v"}, {"Max-Age", "60"}, {"z", "1"}},
         0,
         "",
         "",
         "k=v; Max-Age=60; z=1"},
        // Values are kept as they stand: blanks, '=' and case.
        {"q=a b= C ;;; r==", {{"q", "a b= C "}, {"r", "="}}, 0, "", "", "q=a b= C ; r=="},
        {"flag; x=", {}, 0, "", "", ""},
        {"", {}, 0, "", "", ""},
        {";;;", {}, 0, "", "", ""},
        // A version of 0 is not written back.
        {"v=1; version=0", {{"v", "1"}}, 0, "", "", "v=1"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.value);
        CookieHeader cookie(c.value);
        EXPECT_EQ(cookie.pairs, c.pairs);
        EXPECT_EQ(cookie.version, c.version);
        EXPECT_EQ(cookie.domain, c.domain);
        EXPECT_EQ(cookie.path, c.path);
        EXPECT_FALSE(cookie.expires_set);
        EXPECT_EQ(cookie.Build(), c.built);
    }
}

TEST(CookieHeader, ExpiryFormsAreParsedAndWrittenInTheNetscapeForm)
{
    struct Case {
        const char* expires;
        int year, month, mday, hour;
        const char* written;
    };
    const Case cases[] = {
        {"Wed, 09-Jun-2021 10:18:14 GMT", 121, 5, 9, 10, "Wed, 09-Jun-2021 10:18:14 GMT"},
        {"Wed, 09 Jun 2021 10:18:14 GMT", 121, 5, 9, 10, "Wed, 09-Jun-2021 10:18:14 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires);
        CookieHeader cookie(std::string("e=1; expires=") + c.expires);
        ASSERT_TRUE(cookie.expires_set);
        EXPECT_EQ(cookie.expiry.tm_year, c.year);
        EXPECT_EQ(cookie.expiry.tm_mon, c.month);
        EXPECT_EQ(cookie.expiry.tm_mday, c.mday);
        EXPECT_EQ(cookie.expiry.tm_hour, c.hour);
        EXPECT_EQ(cookie.pairs, (Pairs{{"e", "1"}}));
        EXPECT_EQ(cookie.Build(), std::string("e=1; expires=") + c.written);
    }
}

TEST(CookieHeader, UnreadableExpiryIsLoggedAndKeptAsAPair)
{
    CapturedLog log(LOGLEVEL_WARNING);
    CookieHeader cookie("e=1; expires=tomorrow");
    EXPECT_FALSE(cookie.expires_set);
    EXPECT_EQ(cookie.Build(), "e=1; expires=tomorrow");
    EXPECT_TRUE(log.has("failed to parse cookie expiry time: tomorrow"));
}

TEST(CookieHeader, ParseReplacesWhatAnEarlierParseFilled)
{
    CookieHeader cookie("a=1; domain=d; path=/p; version=2; expires=Wed, 09-Jun-2021 10:18:14 GMT");
    ASSERT_TRUE(cookie.expires_set);
    cookie.Parse("b=2");
    EXPECT_EQ(cookie.pairs, (Pairs{{"b", "2"}}));
    EXPECT_FALSE(cookie.expires_set);
    EXPECT_EQ(cookie.version, 0);
    EXPECT_EQ(cookie.Build(), "b=2");
}

} // namespace
