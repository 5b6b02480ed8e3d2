/*
 * Checks how a cookie header is parsed, written back and aged, and how the filter section then
 * judges it. A CookieHeader splits the text into pairs and known attributes, and Build writes
 * those fields out again, so a rebuilt header can differ from its input. The filter tests load
 * settings and rules into one section with configure, then ask it about freshly parsed cookies
 * through passes. The last two tests go through the callers: the header writer, which finds its
 * section through a global pointer, and the page that lists cookies with their values hidden.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cookies.h"
#include "filebuf.h"
#include "filter_scope.h"
#include "log.h"
#include "seams.h"
#include "test_support.h"

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What one header value must turn into: the parsed fields, and in built the text that Build makes
// from them.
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
    // Build writes the pairs first, then domain, path and version, whatever the input order. In
    // the second row the path came before the domain and is written after it, and the "$" before
    // attribute names is gone.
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
        // The first '=' ends the name, so "r==" gives r with the value "=". An entry without a
        // value, such as "flag" or "x=", is dropped.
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
        // Counted as in struct tm: years from 1900 and months from 0, so June 2021 is 121 and 5.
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
        // Fatal, because the expiry fields mean nothing unless this flag is set.
        ASSERT_TRUE(cookie.expires_set);
        EXPECT_EQ(cookie.expiry.tm_year, c.year);
        EXPECT_EQ(cookie.expiry.tm_mon, c.month);
        EXPECT_EQ(cookie.expiry.tm_mday, c.mday);
        EXPECT_EQ(cookie.expiry.tm_hour, c.hour);
        // An expiry that was read leaves the pairs, or Build would write it twice.
        EXPECT_EQ(cookie.pairs, (Pairs{{"e", "1"}}));
        // The output has dashes in the date even when the input had blanks.
        EXPECT_EQ(cookie.Build(), std::string("e=1; expires=") + c.written);
    }
}

TEST(CookieHeader, UnreadableExpiryIsLoggedAndKeptAsAPair)
{
    // Has to exist before the header, because the constructor already parses and logs.
    CapturedLog log(LOGLEVEL_WARNING);
    CookieHeader cookie("e=1; expires=tomorrow");
    EXPECT_FALSE(cookie.expires_set);
    // The unread text stays an ordinary pair, so rebuilding the header does not lose it.
    EXPECT_EQ(cookie.Build(), "e=1; expires=tomorrow");
    EXPECT_TRUE(log.has("failed to parse cookie expiry time: tomorrow"));
}

TEST(CookieHeader, ParseReplacesWhatAnEarlierParseFilled)
{
    CookieHeader cookie("a=1; domain=d; path=/p; version=2; expires=Wed, 09-Jun-2021 10:18:14 GMT");
    ASSERT_TRUE(cookie.expires_set);
    // Parse starts from empty fields. Anything kept from the first value, domain and path
    // included, would show up in what Build writes.
    cookie.Parse("b=2");
    EXPECT_EQ(cookie.pairs, (Pairs{{"b", "2"}}));
    EXPECT_FALSE(cookie.expires_set);
    EXPECT_EQ(cookie.version, 0);
    EXPECT_EQ(cookie.Build(), "b=2");
}

TEST(CookieHeader, ExpiredTellsALiveCookieInGmt)
{
    CookieHeader none("a=1");
    // Expired() returns true while the cookie is live and false once its time has passed. Callers
    // have to read the result that way round.
    EXPECT_TRUE(none.Expired()) << "no expiry: live";
    CookieHeader dated("a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT");
    clock_freeze(1623233894); // 2021-06-09 10:18:14 UTC
    EXPECT_TRUE(dated.Expired()) << "the expiry itself is still live";
    // One second past the expiry. The comparison includes the expiry second itself, so the result
    // changes only here.
    clock_freeze(1623233895);
    EXPECT_FALSE(dated.Expired());
    clock_thaw();
}

// The texts of one rule: enabled, in the list, with the given fields.
struct RULE {
    int list;
    std::string direction; // incoming, outgoing, both
    // The default lets a table row give just the list and the direction.
    FIELD_TEXTS fields = {};
};

class CookieFilterTest : public ::testing::Test
{
protected:
    // The section dies with the fixture, so the process-wide check is cleared and cannot be called
    // after that.
    void TearDown() override { cookie_filter_check = nullptr; }

    // Replaces the whole configuration: the tables call it once per case on the same section and
    // rely on no earlier rule remaining. The general settings are loaded first and then passed
    // along again with each rule.
    void configure(bool allow_first, const std::vector<RULE>& rules)
    {
        FIELD_TEXTS globals = {{COOKIEFILTER_ENABLED, "true"},
                               {COOKIEFILTER_ALLOW_FIRST, allow_first ? "true" : "false"}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE& rule : rules) {
            // Works on a copy, since the enabled and direction texts are added to it and the
            // case's own rule is const.
            FIELD_TEXTS texts = rule.fields;
            texts.emplace_back(COOKIE_ENABLED, "true");
            texts.emplace_back(COOKIE_DIRECTION, rule.direction);
            ASSERT_EQ(item_load(section, rule.list, texts, globals), 1);
        }
    }
    // True if the cookie may go through. The value is parsed anew on each call, so no state passes
    // from one question to the next.
    bool passes(int direction, const std::string& value)
    {
        CookieHeader cookie(value);
        return section.check(direction, scope.connection, cookie);
    }

    FilterScope scope;
    CookieSection section;
};

TEST_F(CookieFilterTest, RulesJudgeIncomingCookiesByExpiryDomainAndPath)
{
    // The two samples differ in each property the rules ask about: one expires on a Wednesday at
    // 10 hours under the path /a, the other on a Friday at 20 hours under /b.
    const std::string in_2021 = "s=1; domain=.example.test; path=/a; "
                                "expires=Wed, 09-Jun-2021 10:18:14 GMT";
    const std::string in_2023 = "s=1; domain=.other.test; path=/b; "
                                "expires=Fri, 09-Jun-2023 20:18:14 GMT";
    struct Case {
        const char* what;
        FIELD_TEXTS fields;
        // Rows with a literal bind this reference to a temporary string, whose life is extended to
        // that of the table because the table is brace-initialised.
        const std::string& value;
        bool passes;
    } cases[] = {
        {"domain matched", {{COOKIE_DOMAIN, "EXAMPLE"}}, in_2021, false},
        {"domain not matched", {{COOKIE_DOMAIN, "example"}}, in_2023, true},
        {"path matched", {{COOKIE_PATH, "^/a"}}, in_2021, false},
        {"path not matched", {{COOKIE_PATH, "^/a"}}, in_2023, true},
        {"years absolute, inside", {{COOKIE_YEARS, "2020,2022"}}, in_2021, false},
        {"years absolute, outside", {{COOKIE_YEARS, "2020,2022"}}, in_2023, true},
        // Absolute: from June 2021 to March 2023 as one span, so May 2022
        // months do not have to lie within 5..2 on their own.
        {"absolute span",
         {{COOKIE_YEARS, "2021,2023"}, {COOKIE_MONTHS, "5,2"}},
         "x=1; expires=Sun, 15-May-2022 00:00:00 GMT",
         false},
        {"recurring hours, inside",
         {{COOKIE_HOURS, "9,17"}, {COOKIE_RECURRING, "true"}},
         in_2021,
         false},
        {"recurring hours, outside",
         {{COOKIE_HOURS, "9,17"}, {COOKIE_RECURRING, "true"}},
         in_2023,
         true},
        {"recurring weekday",
         {{COOKIE_WEEKDAYS, "3,3"}, {COOKIE_RECURRING, "true"}},
         in_2021,
         false},
        // Without a parsed expiry there is nothing to place in a window.
        {"window, no expiry", {{COOKIE_YEARS, "1900,9999"}}, "s=1; domain=.example.test", true},
        {"no window, no expiry", {{COOKIE_DOMAIN, "example"}}, "s=1; domain=.example.test", false},
    };
    for (const Case& c : cases) {
        // With a single deny rule and deny first, a cookie is refused exactly when the rule
        // matches. Hours 9,17 take in 10 but not 20, and weekday 3 is Wednesday, counting from
        // Sunday as 0. The domain expression ignores case and may match anywhere in the name.
        configure(false, {{COOKIEFILTER_DENY, "incoming", c.fields}});
        EXPECT_EQ(passes(COOKIE_INCOMING, c.value), c.passes) << c.what;
    }
}

TEST_F(CookieFilterTest, DirectionsAndTheTwoListOrders)
{
    // With deny first, a cookie passes unless denied, and an allow rule can take the denial back.
    // With allow first, it is refused unless allowed, and a deny rule still has the last word. An
    // empty allow list therefore refuses everything.
    struct Case {
        const char* what;
        bool allow_first;
        std::vector<RULE> rules;
        bool incoming_passes;
        bool outgoing_passes;
    } cases[] = {
        {"deny outgoing", false, {{COOKIEFILTER_DENY, "outgoing"}}, true, false},
        {"deny incoming leaves requests alone",
         false,
         {{COOKIEFILTER_DENY, "incoming"}},
         false,
         true},
        // Outgoing cookies carry no domain: the expression is not asked.
        {"deny both with a domain",
         false,
         {{COOKIEFILTER_DENY, "both", {{COOKIE_DOMAIN, "^nothing$"}}}},
         true,
         false},
        {"deny first, allowed again",
         false,
         {{COOKIEFILTER_DENY, "both"}, {COOKIEFILTER_ALLOW, "outgoing"}},
         false,
         true},
        {"allow first, empty allow list", true, {}, false, false},
        {"allow first, allowed then denied",
         true,
         {{COOKIEFILTER_ALLOW, "both"}, {COOKIEFILTER_DENY, "incoming"}},
         false,
         true},
        {"a rule for other profiles",
         false,
         {{COOKIEFILTER_DENY, "both", {{COOKIE_PROFILES, "staff"}}}},
         true,
         true},
    };
    for (const Case& c : cases) {
        configure(c.allow_first, c.rules);
        EXPECT_EQ(passes(COOKIE_INCOMING, "a=1; domain=d"), c.incoming_passes) << c.what;
        // Sent without a domain, as a client's Cookie header is. A rule's domain expression is
        // left out for this direction, so it cannot keep a deny rule from matching.
        EXPECT_EQ(passes(COOKIE_OUTGOING, "a=1"), c.outgoing_passes) << c.what;
    }
}

TEST_F(CookieFilterTest, OffOrBypassedEveryCookiePasses)
{
    configure(true, {});
    // Establishes that the section refuses this cookie, so the passes below can come only from the
    // bypass or the switch.
    ASSERT_FALSE(passes(COOKIE_OUTGOING, "a=1"));
    scope.connection->bypass = BYPASS_COOKIES;
    EXPECT_TRUE(passes(COOKIE_OUTGOING, "a=1"));
    EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1"));
    // The bypass is taken away first, so that the last check depends on the section's switch
    // alone.
    scope.connection->bypass = 0;
    ASSERT_EQ(section_values_load(
                  section, fields_xml(section.globals, {{COOKIEFILTER_ENABLED, "false"}}), 1),
              1);
    EXPECT_TRUE(passes(COOKIE_OUTGOING, "a=1"));
}

TEST_F(CookieFilterTest, TheWriterDropsRefusedLinesAndSendsPassingOnesAsTheyCame)
{
    // The header writer reaches the section through this global. It is set back to null at the
    // end, because the section is destroyed with the fixture.
    cookie_section = &section;
    configure(false, {{COOKIEFILTER_DENY, "incoming", {{COOKIE_DOMAIN, "^bad"}}}});
    scope.request("GET http://www.example.test/ HTTP/1.1");
    // The first cookie carries Secure and HttpOnly, which parsing drops. They appear in the output
    // only if the writer sends the original line and not a rebuilt one.
    scope.response("HTTP/1.1 200 OK\r\nSet-Cookie: id=7; path=/; Secure; HttpOnly\r\n"
                   "Set-Cookie: t=1; domain=bad.test");
    CapturedLog log(LOGLEVEL_COOKIEFILTER);
    Filebuf out;
    header_send_filebuf(&out, scope.connection->response, scope.connection, HEADER_MODE_CLIENT);
    std::string head(out.data, size_t(out.size));
    EXPECT_NE(head.find("\r\nSet-Cookie: id=7; path=/; Secure; HttpOnly\r\n"), std::string::npos)
        << head;
    // Only the second line has a domain starting with "bad", so it alone is missing from the head.
    EXPECT_EQ(head.find("t=1"), std::string::npos) << head;
    EXPECT_TRUE(log.has("cookie filter: blocked: incoming from www.example.test")) << log.text();
    cookie_section = nullptr;
}

TEST_F(CookieFilterTest, TheCookiesPageListsEveryCookieWithItsValueHidden)
{
    configure(true, {}); // refuses every cookie: the page lists them all the same
    scope.request("GET http://www.example.test/p?<b> HTTP/1.1\r\n"
                  "Cookie: a=secret1; <n>=secret2\r\ncookie: lower=secret3");
    scope.response("HTTP/1.1 200 OK\r\n"
                   "Set-Cookie: sid=secret4; domain=.example.test; path=/<p>; "
                   "expires=Wed, 09-Jun-2021 10:18:14 GMT\r\nSet-Cookie2: v=secret5");
    interface_cookies_show(scope.connection);
    // The page is written to the client socket's buffer, so it has to be flushed before the other
    // end can read it.
    scope.connection->client->Flush(2);
    std::string page = scope.answer();
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.1 200 OK");
    // Each value has its own marker, so one that got onto the page is named in the failure.
    for (const char* secret : {"secret1", "secret2", "secret3", "secret4", "secret5"})
        EXPECT_EQ(page.find(secret), std::string::npos) << secret;
    // Names, path and title must arrive with their angle brackets escaped. Cookies sent in one
    // header share a table, while each received header has its own, with expiry, domain and path
    // in the clear and only the values masked.
    const char* const parts[] = {
        "<html><head><title>Cookies for www.example.test/p?&lt;b&gt;</title></head><body>\n",
        "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
        "<tr><td align=\"center\"><table class=\"dialog\">\n"
        "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Sent cookie</td></tr>\n"
        "<tr><td>a</td><td>*****</td></tr>\n"
        "<tr><td>&lt;n&gt;</td><td>*****</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"dialog\">\n"
        "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Received cookie</td></tr>\n"
        "<tr><td>Expires</td><td>Wed, 09-Jun-2021 10:18:14 GMT</td></tr>\n"
        "<tr><td>Domain</td><td>.example.test</td></tr>\n"
        "<tr><td>Path</td><td>/&lt;p&gt;</td></tr>\n"
        "<tr><td>sid</td><td>*****</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"dialog\">\n"
        "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Received cookie</td></tr>\n"
        "<tr><td>v</td><td>*****</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "</table></body></html>\n",
    };
    for (const char* part : parts)
        EXPECT_NE(page.find(part), std::string::npos) << part << "\nin\n" << page;
    EXPECT_EQ(page.find("lower"), std::string::npos) << "names are compared with their case";
}

} // namespace
