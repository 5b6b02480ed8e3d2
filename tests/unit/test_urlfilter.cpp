// The URL filter: its rule tests, the address look-up, and the block page.
#include "urlfilter.h"

#include <gtest/gtest.h>

#include <string>

#include "compat.h"
#include "dnscache.h"
#include "filter_scope.h"
#include "global.h"
#include "log.h"
#include "registry.h"
#include "request.h"

namespace
{

// Counts the calls of fake_resolver, those that return null included. The fixture does not reset
// it, so a test sets it to 0 after loading its rules and just before the check it measures.
int lookups = 0;

// a.test is 10.1.2.3; nothing else resolves.
HOSTENT* fake_resolver(const char* name)
{
    lookups++;
    const char address[4] = {10, 1, 2, 3};
    return std::string(name) == "a.test" ? hostent_new(address) : nullptr;
}

// The texts that differ between the rules loaded by rule(). The tests fill them by position, so
// the order of the members matters: host, path, addresses, template. An empty host, path or
// address text leaves that test out of the rule.
struct RULE_TEXTS {
    std::string host;
    std::string path;
    std::string addresses;
    std::string template_name;
};

class UrlFilterTest : public ::testing::Test
{
protected:
    // Code that goes through the global filter_section sees this test's section from here on. The
    // old pointer is kept in saved_ and put back at the end, so tests don't see each other's
    // section.
    UrlFilterTest() : saved_(filter_section) { filter_section = &section; }
    ~UrlFilterTest() override
    {
        // This body runs before the members are destroyed, so both the processor entry and the
        // global pointer are dropped while section still exists.
        processors.Remove(filter_reqcheck);
        filter_section = saved_;
    }

    // Switches the section on with the given mode and stores the texts in globals_ for the rules
    // that follow. Tests call it first in each case and count on it to empty both rule lists. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void globals(bool allow_first, const std::string& template_name = "")
    {
        globals_ = {{URLFILTER_ENABLED, "true"},
                    {URLFILTER_ALLOW_FIRST, allow_first ? "true" : "false"},
                    {URLFILTER_TEMPLATE, template_name}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals_), 1), 1);
    }
    // Loads one enabled rule into the given list. It passes the globals_ that globals() stored
    // last, so globals() has to run before it.
    void rule(int list, const RULE_TEXTS& texts)
    {
        ASSERT_EQ(item_load(section, list,
                            {{FILTER_ENABLED, "true"},
                             {FILTER_HOST, texts.host},
                             {FILTER_PATH, texts.path},
                             {FILTER_ADDRESSES, texts.addresses},
                             {FILTER_TEMPLATE, texts.template_name}},
                            globals_),
                  1);
    }
    // Issues the request first and takes the read lock only for the check, which it holds until
    // the return value is made. A non-null result of check() means that the request is refused.
    bool refused(const std::string& url)
    {
        scope.request("GET " + url + " HTTP/1.1");
        ReadLock lock(section);
        return section.check(scope.connection) != nullptr;
    }

    FilterScope scope;
    FilterSection section;
    FIELD_TEXTS globals_;

private:
    FilterSection* saved_;
    ResolverScope resolver_{fake_resolver};
};

} // namespace

TEST_F(UrlFilterTest, DenyRulesTestHostPathAndAddress)
{
    struct Case {
        RULE_TEXTS rule;
        const char* url;
        bool refused;
    } cases[] = {
        {{"^blocked\\.example\\.test$", "", "", ""}, "http://blocked.example.test/x?y=1", true},
        {{"^blocked\\.example\\.test$", "", "", ""}, "http://www.blocked.example.test/", false},
        {{"", "\\?y=1$", "", ""}, "http://any.test/x?y=1", true},
        {{"", "/ADS/", "", ""}, "http://any.test/ads/banner.gif", true},
        {{"", "/ads/", "", ""}, "http://any.test/news", false},
        {{"any", "news", "", ""}, "http://any.test/ads", false},
        // The address the host resolves to; a host that does not resolve
        // lies in every range.
        {{"", "", "10.0.0.0-10.255.255.255", ""}, "http://a.test/", true},
        {{"", "", "192.168.0.0-192.168.255.255", ""}, "http://a.test/", false},
        {{"", "", "192.168.0.0-192.168.255.255", ""}, "http://nx.test/", true},
        // A rule with nothing to test matches every request.
        {{"", "", "", ""}, "http://any.test/", true},
    };
    for (const Case& c : cases) {
        globals(false);
        rule(URLFILTER_DENY, c.rule);
        EXPECT_EQ(refused(c.url), c.refused) << c.url << " host " << c.rule.host << " path "
                                             << c.rule.path << " ranges " << c.rule.addresses;
    }
}

TEST_F(UrlFilterTest, TheHostIsLookedUpOnlyForRangesAndOncePerCheck)
{
    globals(false);
    rule(URLFILTER_DENY, {"^nx", "", "", ""});
    lookups = 0;
    EXPECT_TRUE(refused("http://nx.test/"));
    EXPECT_EQ(lookups, 0) << "no rule has ranges";

    // Failures are not cached, so a second look-up would show: both lists
    // reach the address test of an unresolvable host.
    globals(false);
    rule(URLFILTER_DENY, {"", "", "10.0.0.0-10.255.255.255", ""});
    // This rule fails on its host, as nx.test does not start with y. The next one has no host text
    // and lets the request through although the deny rule matches it too.
    rule(URLFILTER_ALLOW, {"^y", "", "10.0.0.0-10.255.255.255", ""});
    rule(URLFILTER_ALLOW, {"", "", "10.0.0.0-10.255.255.255", ""});
    lookups = 0;
    EXPECT_FALSE(refused("http://nx.test/"));
    EXPECT_EQ(lookups, 1);

    // Offline, no look-up is made and every range holds.
    globals(false);
    rule(URLFILTER_DENY, {"", "", "192.168.0.0-192.168.255.255", ""});
    lookups = 0;
    scope.request("GET http://a.test/ HTTP/1.1");
    // The flag is set between the request and the check. refused() does both in one call and
    // leaves no room for that, so the check is called directly under its own lock.
    scope.connection->flags |= CONNECTION_OFFLINE;
    ReadLock lock(section);
    EXPECT_NE(section.check(scope.connection), nullptr);
    EXPECT_EQ(lookups, 0);
}

TEST_F(UrlFilterTest, OffBypassedOrForAnotherProfileNothingIsRefused)
{
    globals(true);
    EXPECT_TRUE(refused("http://any.test/")) << "allow first, no allow rule";
    // The bypass stays on the connection through the new request that refused() issues, so it is
    // cleared by hand before the next step.
    scope.connection->bypass = BYPASS_FILTER;
    EXPECT_FALSE(refused("http://any.test/"));
    scope.connection->bypass = 0;
    // Loading the section with no texts at all leaves it at its defaults, and by default it is
    // off.
    ASSERT_EQ(section_values_load(section, fields_xml(section.globals, {}), 1), 1);
    EXPECT_FALSE(refused("http://any.test/")) << "the section is off";

    globals(false);
    // Loaded without rule(), which has no profile text. The rule tests nothing else and would
    // match every request, so the profile alone decides: the same URL passes before "guest" is
    // added to the connection and is refused after.
    ASSERT_EQ(item_load(section, URLFILTER_DENY,
                        {{FILTER_ENABLED, "true"}, {FILTER_PROFILES, "guest"}}, globals_),
              1);
    EXPECT_FALSE(refused("http://any.test/"));
    scope.connection->profiles.push_back("guest");
    EXPECT_TRUE(refused("http://any.test/"));
}

TEST_F(UrlFilterTest, ARefusalSendsItsBlockPageAndRecordsIt)
{
    // Shows which template wins. With both empty the page is titled "Page Blocked", the section's
    // template is used when the rule names none, and a rule's template goes before the section's
    // even if no such file exists: "nofile" gives "File not found", not "Access denied". A CONNECT
    // request is answered with 404 instead of 200.
    struct Case {
        const char* request;
        const char* rule_template;
        const char* section_template;
        const char* status;
        const char* title;
    } cases[] = {
        {"GET http://blocked.test/x?y=1 HTTP/1.1", "", "", "HTTP/1.1 200 OK", "Page Blocked"},
        {"CONNECT blocked.test:443 HTTP/1.1", "", "", "HTTP/1.1 404 Not Found", "Page Blocked"},
        {"GET http://blocked.test/x?y=1 HTTP/1.1", "", "noaccess", "HTTP/1.1 200 OK",
         "Access denied"},
        {"GET http://blocked.test/x?y=1 HTTP/1.1", "nofile", "noaccess", "HTTP/1.1 200 OK",
         "File not found"},
    };
    CapturedLog log(LOGLEVEL_URLFILTER);
    for (const Case& c : cases) {
        globals(false, c.section_template);
        rule(URLFILTER_DENY, {"blocked", "", "", c.rule_template});
        scope.request(c.request);
        // Set to 1 so that the 0 expected below can only come from the refusal.
        scope.connection->keepalive_client = 1;
        EXPECT_EQ(section.check_and_block(scope.connection), 1) << c.request;
        std::string answer = scope.answer();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.request;
        EXPECT_NE(answer.find(std::string("<title>") + c.title + "</title>"), std::string::npos)
            << c.request << " " << c.rule_template << " " << c.section_template;
        EXPECT_EQ(scope.connection->keepalive_client, 0);
        EXPECT_EQ(scope.connection->variables["FILTER"], "URL Filter");
        EXPECT_EQ(scope.connection->logentry.filter_name, "url-filter");
        EXPECT_EQ(scope.connection->logentry.filter_reason, "-");
    }
    EXPECT_TRUE(log.has("url filter: blocked: blocked.test/x?y=1"));

    // A request that passes gets nothing.
    scope.request("GET http://fine.test/ HTTP/1.1");
    // The deny rule of the last case is still loaded, so this request passes because its host does
    // not match, not because the list is empty.
    EXPECT_EQ(section.check_and_block(scope.connection), 0);
    EXPECT_EQ(scope.answer(), "");
}

TEST_F(UrlFilterTest, TheFilterPageShowsTheDecidingRuleAndChangesNothing)
{
    struct Case {
        bool allow_first;
        bool bypass;
        const char* url;
        const char* shown; // "": the refusing deny rule's item
    } cases[] = {
        {false, false, "http://blocked.test/<script>?a=\"1\"", ""},
        {false, false, "http://fine.test/", "None"},
        {false, true, "http://blocked.test/", "None"},
        // Nothing allows the request: refused by no rule of the lists.
        {true, false, "http://fine.test/", "Default rule: no allow rule matches"},
    };
    CapturedLog log(LOGLEVEL_URLFILTER);
    for (const Case& c : cases) {
        globals(c.allow_first);
        // With allow first no rule is loaded, so both lists are empty and the default decides.
        if (!c.allow_first) {
            ASSERT_EQ(item_load(section, URLFILTER_DENY,
                                {{FILTER_ENABLED, "true"},
                                 {FILTER_COMMENT, "ads <b>"},
                                 {FILTER_HOST, "^blocked"}},
                                globals_),
                      1);
        }
        scope.request(std::string("GET ") + c.url + " HTTP/1.1");
        // Written in both directions because the connection keeps its bypass: the third case would
        // otherwise carry it into the fourth.
        scope.connection->bypass = c.bypass ? BYPASS_FILTER : 0;
        section.check_show(scope.connection);
        scope.connection->client->Flush(2);
        std::string page = scope.answer();
        SCOPED_TRACE(c.url);
        // rfind() with position 0 can match only at the very start, so this checks that the answer
        // begins with these headers and does not search the rest of the page.
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << page;
        EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
        if (*c.shown) {
            EXPECT_NE(page.find(std::string("<tr><td align=\"center\" colspan=\"2\">") + c.shown +
                                "</td></tr>"),
                      std::string::npos)
                << page;
            // In the bypass case the "^blocked" rule is loaded and would fit the URL, yet its
            // comment must not show up on the page.
            EXPECT_EQ(page.find("ads &lt;b&gt;"), std::string::npos) << page;
            continue;
        }
        EXPECT_NE(
            page.find("<title>URL filter match for blocked.test/&lt;script&gt;?a=&quot;1&quot;"
                      "</title>"),
            std::string::npos)
            << page;
        EXPECT_NE(page.find("align=\"center\">URL filter match for blocked.test/&lt;script&gt;"),
                  std::string::npos)
            << "the heading";
        // The section's own item, with its links.
        int id = section.subsections[URLFILTER_DENY].items.front().id_get();
        EXPECT_NE(page.find("ads &lt;b&gt;"), std::string::npos) << page;
        // The quote after the id is part of the search text. Without it, id 1 would also be found
        // in a link for id 12.
        EXPECT_NE(page.find("action=delete&amp;id=" + std::to_string(id) + "\""), std::string::npos)
            << page;
        EXPECT_EQ(page.find("direction=up"), std::string::npos) << "no shift links";
        EXPECT_NE(page.find("</table></td></tr></table></body></html>\n"), std::string::npos);
    }
    // The captured log covers all the cases, the first of which matches a deny rule, so showing
    // the page must not log a block.
    EXPECT_FALSE(log.has("blocked")) << log.text();
    // count() is used since operator[] would itself add the entry that must be absent.
    EXPECT_EQ(scope.connection->variables.count("FILTER"), 0u);
    EXPECT_EQ(scope.connection->logentry.filter_name, "-");
}
