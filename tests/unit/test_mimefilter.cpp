// The MIME filter: rules by host, path and Content-Type, and the page in
// place of a refused response.
#include "mimefilter.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_scope.h"
#include "log.h"
#include "request.h"

namespace
{

// The three expressions of one rule. A text left empty sets no condition, so a rule with only a
// path ignores the host and the type.
struct RULE_TEXTS {
    std::string host;
    std::string path;
    std::string type;
};

// Holds one section and one connection. A test calls globals, then rule, then exchange, and only
// then asks the section for its decision, because each step uses what the one before has loaded.
class MimeFilterTest : public ::testing::Test
{
protected:
    // Fills globals_, which rule passes on to item_load, so it has to run before rule. A failed
    // ASSERT here leaves only this helper, and the test goes on.
    void globals(bool allow_first, const std::string& template_name = "")
    {
        globals_ = {{MIMEFILTER_ENABLED, "true"},
                    {MIMEFILTER_ALLOW_FIRST, allow_first ? "true" : "false"},
                    {MIMEFILTER_TEMPLATE, template_name}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals_), 1), 1);
    }
    void rule(int list, const RULE_TEXTS& texts)
    {
        ASSERT_EQ(item_load(section, list,
                            {{MIME_ENABLED, "true"},
                             {MIME_HOST, texts.host},
                             {MIME_PATH, texts.path},
                             {MIME_TYPE, texts.type}},
                            globals_),
                  1);
    }
    // Puts a request and a response head on the scope's connection. An empty content_type leaves
    // the header out altogether instead of sending it without a value.
    void exchange(const std::string& url, const std::string& content_type)
    {
        scope.request("GET " + url + " HTTP/1.1");
        scope.response("HTTP/1.1 200 OK" +
                       (content_type.empty() ? "" : "\r\nContent-Type: " + content_type));
    }

    FilterScope scope;
    MimeSection section;
    FIELD_TEXTS globals_;
};

} // namespace

TEST_F(MimeFilterTest, DenyRulesTestHostPathAndTheWholeContentType)
{
    struct Case {
        RULE_TEXTS rule;
        const char* url;
        const char* content_type; // "": none
        bool refused;
    } cases[] = {
        {{"", "", "^image/"}, "http://a.test/a.png", "image/png", true},
        {{"", "", "^image/"}, "http://a.test/t.html", "text/html", false},
        // Parameters are part of the value.
        {{"", "", "charset"}, "http://a.test/t.html", "text/html; charset=utf-8", true},
        // A type expression never matches a response without Content-Type;
        // a rule without one matches it.
        {{"", "", "."}, "http://a.test/nct", "", false},
        {{"", "^/nct", ""}, "http://a.test/nct", "", true},
        {{"^b\\.", "", ""}, "http://a.test/", "text/html", false},
        {{"^a\\.", "", "html"}, "http://a.test/", "text/html", true},
    };
    for (const Case& c : cases) {
        // The rows share one section, so the rules of earlier rounds must be gone by the time of
        // the check: the "." type rule would otherwise refuse the text/html response of the
        // "^b\\." row.
        globals(false);
        rule(MIMEFILTER_DENY, c.rule);
        exchange(c.url, c.content_type);
        // check is called under the section's read lock, while check_and_block in the tests below
        // is called without one. A result other than null means refused.
        ReadLock lock(section);
        EXPECT_EQ(section.check(scope.connection) != nullptr, c.refused)
            << c.url << " " << c.content_type << " type rule " << c.rule.type;
    }
}

TEST_F(MimeFilterTest, ARefusedResponseIsReplacedByItsPageAndRecorded)
{
    // A response without Content-Type is named differently in two places: "(none)" in the log and
    // the log entry, "(UNKNOWN)" in the template variable.
    struct Case {
        bool allow_first;
        const char* section_template;
        const char* content_type;
        const char* title;
        const char* logged;
        const char* variable;
    } cases[] = {
        {false, "", "image/png", "Page Blocked", "image/png", "image/png"},
        {false, "", "", "Page Blocked", "(none)", "(UNKNOWN)"},
        // Refused by the default rule: the section's template.
        {true, "noaccess", "text/html", "Access denied", "text/html", "text/html"},
    };
    // One capture spans the rows. Their logged types differ, so a line from an earlier row cannot
    // satisfy a later one.
    CapturedLog log(LOGLEVEL_MIMEFILTER);
    for (const Case& c : cases) {
        globals(c.allow_first, c.section_template);
        // A deny rule with no conditions matches any response. With allow_first set no rule is
        // needed, since a response that no allow rule matches is refused by default.
        if (!c.allow_first) rule(MIMEFILTER_DENY, {"", "", ""});
        exchange("http://www.example.test/a.png", c.content_type);
        // Both start at 1 so that the reset to 0 made by the block can be seen.
        scope.connection->keepalive_client = scope.connection->keepalive_server = 1;
        EXPECT_EQ(section.check_and_block(scope.connection), 0) << c.content_type;
        std::string answer = scope.answer();
        // The page in place of the response goes out with status 200, so only its body tells the
        // client of the refusal.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(answer.find(std::string("<title>") + c.title + "</title>"), std::string::npos)
            << c.content_type;
        EXPECT_EQ(scope.connection->keepalive_client, 0);
        EXPECT_EQ(scope.connection->keepalive_server, 0);
        EXPECT_EQ(scope.connection->variables["FILTER"], "MiMe Filter");
        EXPECT_EQ(scope.connection->variables["MIME"], c.variable);
        EXPECT_EQ(scope.connection->logentry.filter_name, "mime-filter");
        EXPECT_EQ(scope.connection->logentry.filter_reason, c.logged);
        EXPECT_TRUE(log.has(std::string("mime filter: blocked: mime-type ") + c.logged +
                            " from www.example.test/a.png"));
    }
}

TEST_F(MimeFilterTest, OffOrBypassedEveryResponsePasses)
{
    // No globals have been loaded yet, so the filter is still off. Further down, allow_first
    // without an allow rule would refuse the response if the bypass did not let it through.
    exchange("http://a.test/", "text/html");
    EXPECT_EQ(section.check_and_block(scope.connection), 1) << "off";
    globals(true);
    scope.connection->bypass = BYPASS_MIME;
    EXPECT_EQ(section.check_and_block(scope.connection), 1) << "bypassed";
    EXPECT_EQ(scope.answer(), "");
}

TEST_F(MimeFilterTest, TheMimePageShowsTheDecidingRuleAndChangesNothing)
{
    struct Case {
        bool allow_first;
        const char* content_type;
        const char* shown; // "": the refusing deny rule's item
    } cases[] = {
        {false, "image/png", ""},
        {false, "text/html", "None"},
        {true, "text/html", "Default rule: no allow rule matches"},
    };
    CapturedLog log(LOGLEVEL_MIMEFILTER);
    for (const Case& c : cases) {
        globals(c.allow_first);
        if (!c.allow_first) rule(MIMEFILTER_DENY, {"", "", "^image/"});
        // The markup in the query has to come back escaped in the title, as &lt;i&gt;.
        exchange("http://www.example.test/a.png?<i>", c.content_type);
        section.check_show(scope.connection);
        // The page is flushed to the client before answer() reads it.
        scope.connection->client->Flush(2);
        std::string page = scope.answer();
        SCOPED_TRACE(c.content_type);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << page;
        EXPECT_NE(
            page.find("<title>MIME filter match for www.example.test/a.png?&lt;i&gt;</title>"),
            std::string::npos)
            << page;
        EXPECT_NE(page.find("</table></td></tr> </table></body></html>\n"), std::string::npos);
        // The expression may show only when its rule refused the response. In the last row no deny
        // rule is loaded, so finding it there would mean a rule left over from an earlier round.
        bool item_shown = page.find("^image/") != std::string::npos;
        EXPECT_EQ(item_shown, *c.shown == '\0') << page;
        if (*c.shown) {
            EXPECT_NE(page.find(std::string("colspan=\"2\">") + c.shown + "</td></tr>"),
                      std::string::npos)
                << page;
        }
    }
    // Showing a decision must leave no trace of a block: no log line, no MIME variable, and a
    // filter name still at "-".
    EXPECT_FALSE(log.has("blocked")) << log.text();
    EXPECT_EQ(scope.connection->variables.count("MIME"), 0u);
    EXPECT_EQ(scope.connection->logentry.filter_name, "-");
}
