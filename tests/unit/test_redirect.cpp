// Redirect rules: what a rule makes of a URL text, and what the request or
// the response's Location becomes.
#include "redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_scope.h"
#include "log.h"
#include "urlcommand.h"

namespace
{

// One rule as configuration texts. The cases fill it by position, so the order of the fields
// matters. With the defaults a rule applies to requests and locations alike, rewrites in place and
// leaves the request's port alone, so a case spells out only what it varies.
struct RULE_TEXTS {
    std::string expression;
    std::string replacement;
    std::string flags = "";          // option names, comma-separated
    std::string applies_to = "both"; // location, request, both
    std::string send_redirect = "false";
    std::string port = "-1";
    std::string profiles = "";
};

class RedirectTest : public ::testing::Test
{
protected:
    // Tests that call this in a loop count on it replacing the rules of the round before: a
    // leftover rule with the same expression would match first and hide the new one.
    void configure(const std::vector<RULE_TEXTS>& rules, bool enabled = true)
    {
        FIELD_TEXTS globals = {{REDIRECT_ENABLED, enabled ? "true" : "false"}};
        // ASSERT_EQ needs a function that returns void, and a failure here leaves configure only;
        // the calling test goes on.
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE_TEXTS& rule : rules)
            ASSERT_EQ(item_load(section, REDIRECT_RULES,
                                {{REDIRECT_RULE_ENABLED, "true"},
                                 {REDIRECT_RULE_EXPRESSION, rule.expression},
                                 {REDIRECT_RULE_REPLACEMENT, rule.replacement},
                                 {REDIRECT_RULE_FLAGS, rule.flags},
                                 {REDIRECT_RULE_APPLIES_TO, rule.applies_to},
                                 {REDIRECT_RULE_SEND_REDIRECT, rule.send_redirect},
                                 {REDIRECT_RULE_PORT, rule.port},
                                 {REDIRECT_RULE_PROFILES, rule.profiles}},
                                globals),
                      1);
    }
    // The one rule's outcome for url.
    REDIRECT_OUTCOME rewritten(const RULE_TEXTS& texts, const std::string& url, std::string* result,
                               VARIABLE_MAP variables = {})
    {
        configure({texts});
        // Builds the rule straight from the loaded item, so rewrite is tested without the choice
        // by mode and profile that redirect_do makes. The map is passed by value, so its address
        // is good for this call and changes to it don't reach the case table.
        Redirect rule(section.subsections[REDIRECT_RULES].items.back());
        return rule.rewrite(url, &variables, result);
    }

    // Members are destroyed in reverse order, so the scope outlives the section.
    FilterScope scope;
    RedirectSection section;
};

const char* const OLD = "^http://old\\.example\\.test/(.*)$";
const char* const NEW = "http://www.example.test/$1";

} // namespace

// The rows fix the order of the steps. With decode_url the URL is decoded before it is matched, so
// "/a%20b" meets an expression with a blank. Variables and groups are then filled in, and the path
// flags work on the result, from its first '/' after the host: "/a b?x=1" encodes to
// "/a+b%3fx%3d1", with the '?' and '=' encoded too. A control character or blank in the path goes
// out percent-encoded, but in the host it makes the rule refuse.
TEST_F(RedirectTest, ARuleTurnsTheUrlTextIntoItsResult)
{
    const std::string long_path(3000, 'p');
    struct Case {
        const char* what;
        RULE_TEXTS rule;
        std::string url;
        // Both no_match and refused leave the result empty, so only the outcome tells them apart.
        // An empty or broken expression counts as no match.
        REDIRECT_OUTCOME outcome;
        std::string result;
        // Last and defaulted, so that only the rows that use variables need to give any.
        VARIABLE_MAP variables = {};
    } cases[] = {
        {"group carried",
         {OLD, NEW},
         "http://old.example.test/x?y=1",
         REDIRECT_OUTCOME::rewritten,
         "http://www.example.test/x?y=1"},
        {"no match", {OLD, NEW}, "http://www.example.test/x", REDIRECT_OUTCOME::no_match, ""},
        {"caseless",
         {OLD, NEW},
         "HTTP://OLD.example.test/X",
         REDIRECT_OUTCOME::rewritten,
         "http://www.example.test/X"},
        // Extended: blanks in the expression are not part of it.
        {"blanks ignored",
         {"^ http :// (.*) $", "/$1"},
         "http://h/a",
         REDIRECT_OUTCOME::rewritten,
         "/h/a"},
        {"escaped blank", {"a\\ b", "/x"}, "/a b", REDIRECT_OUTCOME::rewritten, "/x"},
        {"empty expression", {"", "/x"}, "/a", REDIRECT_OUTCOME::no_match, ""},
        {"broken expression", {"(", "/x"}, "/a", REDIRECT_OUTCOME::no_match, ""},
        // No cut: the whole URL comes back.
        {"long URL",
         {OLD, NEW},
         "http://old.example.test/" + long_path,
         REDIRECT_OUTCOME::rewritten,
         "http://www.example.test/" + long_path},
        {"encoded path",
         {".*", "http://www.example.test/a b?x=1", "encode_path"},
         "/",
         REDIRECT_OUTCOME::rewritten,
         "http://www.example.test/a+b%3fx%3d1"},
        {"encoding wins over decoding",
         {".*", "http://h/a b", "encode_path,decode_path"},
         "/",
         REDIRECT_OUTCOME::rewritten,
         "http://h/a+b"},
        {"decoded path",
         {".*", "http://h/%41%2fb", "decode_path"},
         "/",
         REDIRECT_OUTCOME::rewritten,
         "http://h/A/b"},
        {"decoded URL matched",
         {"^/a\\ b$", "/ok", "decode_url"},
         "/a%20b",
         REDIRECT_OUTCOME::rewritten,
         "/ok"},
        {"a bare path has its own first '/'",
         {".*", "/p q", "encode_path"},
         "/",
         REDIRECT_OUTCOME::rewritten,
         "/p+q"},
        {"variables before groups",
         {OLD, "/u/@USERNAME@/$1"},
         "http://old.example.test/x",
         REDIRECT_OUTCOME::rewritten,
         "/u/bob/x",
         VARIABLE_MAP{{"USERNAME", "bob"}}},
        // What a request brings in can never end a head line: decoded bytes
        // and variable values below 0x21 go out percent-encoded, and a
        // variable's '$' and '\' stay text.
        {"decoded CR LF",
         {OLD, NEW, "decode_url"},
         "http://old.example.test/a%0d%0aX-Injected:%201",
         REDIRECT_OUTCOME::rewritten,
         "http://www.example.test/a%0d%0aX-Injected:%201"},
        {"decoded path CR LF",
         {".*", "http://h/a%0d%0ab%7f", "decode_path"},
         "/",
         REDIRECT_OUTCOME::rewritten,
         "http://h/a%0d%0ab%7f"},
        {"variable value",
         {OLD, "http://h/@V@"},
         "http://old.example.test/x",
         REDIRECT_OUTCOME::rewritten,
         "http://h/a%0d%0a$1\\r",
         VARIABLE_MAP{{"V", "a\r\n$1\\r"}}},
        {"control character in the host",
         {OLD, "http://$1.test/", "decode_url"},
         "http://old.example.test/a%0d%0ab",
         REDIRECT_OUTCOME::refused,
         ""},
        {"blank in the host",
         {OLD, "$1/x", "decode_url"},
         "http://old.example.test/a%20b",
         REDIRECT_OUTCOME::refused,
         ""},
    };
    for (const Case& c : cases) {
        std::string result;
        EXPECT_EQ(rewritten(c.rule, c.url, &result, c.variables), c.outcome) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

// A return of 1 from redirect_do means that the client has its answer and the request goes no
// further; the rewrites in place return 0.
TEST_F(RedirectTest, ARuleWithA302AnswersTheClientAndEndsTheRequest)
{
    struct Case {
        const char* url;
        const char* location;
    } cases[] = {
        {"http://old.example.test/x?y=1", "http://www.example.test/x?y=1"},
        // The client's commands stay in front of the new host.
        {"http://xx--fresh.old.example.test/x", "http://xx--fresh.www.example.test/x"},
    };
    configure({{OLD, NEW, "", "both", "true"}});
    CapturedLog log(LOGLEVEL_REDIRECT);
    for (const Case& c : cases) {
        scope.request(std::string("GET ") + c.url + " HTTP/1.1");
        ASSERT_EQ(url_command_extract(scope.connection), 1);
        EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_REQUEST), 1) << c.url;
        // The answer waits in the client's buffer, so it must be flushed before the scope can read
        // it.
        scope.connection->client->Flush(2);
        std::string answer = scope.answer();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 302 Found") << c.url;
        EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
        EXPECT_EQ(scope.connection->logentry.status, 302);
        // The list belongs to this round's request. It is freed and the pointer nulled, so that
        // the next round neither sees the old commands nor touches freed memory.
        url_command_free(scope.connection->commands);
        scope.connection->commands = nullptr;
    }
    // The log gives both URLs in full, so the line can be checked against the Location sent.
    EXPECT_TRUE(log.has("redirect: sent 302 redirect for request for "
                        "http://old.example.test/x?y=1 to http://www.example.test/x?y=1"))
        << log.text();
}

// A result is taken apart into scheme, host and path, and the request's URL is built again from
// them. The host is lower-cased, a result starting with '/' changes the path alone, and a result
// without a path gets "/".
TEST_F(RedirectTest, ARuleWithoutA302RewritesTheRequestInPlace)
{
    struct Case {
        RULE_TEXTS rule;
        const char* request;
        const char* proto;
        const char* host;
        const char* file;
        // Follows the rule's port field, not the new scheme: with the default -1 the first row
        // stays at 80 although its scheme becomes https, while the last row sets 81.
        int port;
        const char* url;
        const char* logged;
    } cases[] = {
        {{OLD, "https://Other.example.test/$1"},
         "http://old.example.test/a?b",
         "https",
         "other.example.test",
         "/a?b",
         80,
         "https://other.example.test:80/a?b",
         "request for http://old.example.test/a?b to https://other.example.test/a?b"},
        {{OLD, "/new/$1"},
         "http://old.example.test/a",
         "http",
         "old.example.test",
         "/new/a",
         80,
         "http://old.example.test:80/new/a",
         "to http://old.example.test/new/a"},
        // A port in the result stays in the host text; the port field sets
        // the request's.
        {{OLD, "http://h:8080", "", "both", "false", "81"},
         "http://old.example.test/a",
         "http",
         "h:8080",
         "/",
         81,
         "http://h:8080:81/",
         "to http://h:8080/"},
    };
    CapturedLog log(LOGLEVEL_REDIRECT);
    for (const Case& c : cases) {
        configure({c.rule});
        scope.request(std::string("GET ") + c.request + " HTTP/1.1");
        EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_REQUEST), 0);
        const HEADER* request = scope.connection->request;
        EXPECT_STREQ(request->proto, c.proto);
        EXPECT_STREQ(request->host, c.host);
        EXPECT_STREQ(request->file, c.file);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->type, HEADER_PROXY);
        EXPECT_STREQ(request->url, c.url) << "rebuilt for a parent, the cache and the logs";
        EXPECT_TRUE(log.has(c.logged)) << c.logged << "\n" << log.text();
    }
    // Checked once after all rounds: no rewrite in place may have written anything to the client.
    EXPECT_EQ(scope.answer(), "");
}

TEST_F(RedirectTest, ATunnelRewrittenInPlaceStaysATunnel)
{
    configure({{"^connect://old\\.example\\.test/$", "connect://new.example.test/"}});
    scope.request("CONNECT old.example.test:443 HTTP/1.1");
    EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_REQUEST), 0);
    EXPECT_STREQ(scope.connection->request->host, "new.example.test");
    EXPECT_EQ(scope.connection->request->port, 443);
    EXPECT_EQ(scope.connection->request->type, HEADER_CONNECT);
}

TEST_F(RedirectTest, WhichRuleAppliesWhere)
{
    // Ends in "target" while the request's path is "/x", so a result shows which of the two texts
    // it was made from.
    const char* const location = "http://old.example.test/target";
    // Each row runs the same rules in both modes. In the third, "nothing" occurs in neither text
    // and is passed over, the second rule gives "/1/target" and "/1/x", and the third rule is not
    // reached. In the last, the connection doesn't have the profile "staff", so the rule is
    // skipped in both modes.
    struct Case {
        const char* what;
        std::vector<RULE_TEXTS> rules;
        const char* new_location; // the Location after mode 1
        const char* new_file;     // the request's path after mode 0
    } cases[] = {
        {"requests only", {{OLD, "/r/$1", "", "request"}}, location, "/r/x"},
        {"locations only", {{OLD, "/l/$1", "", "location"}}, "/l/target", "/x"},
        {"the first match wins",
         {{"nothing", "/0"}, {OLD, "/1/$1"}, {OLD, "/2/$1"}},
         "/1/target",
         "/1/x"},
        {"for other profiles",
         {{OLD, "/p/$1", "", "both", "false", "-1", "staff"}},
         location,
         "/x"},
    };
    for (const Case& c : cases) {
        configure(c.rules);
        scope.request("GET http://old.example.test/x HTTP/1.1");
        scope.response(std::string("HTTP/1.1 302 Found\r\nLocation: ") + location);
        // Rewriting a Location returns 0 as well: the response still goes to the client, with the
        // new value in it. The request must come out of this call unchanged, because mode 0 runs
        // on it next.
        EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_LOCATION), 0);
        EXPECT_STREQ(scope.connection->response->location, c.new_location) << c.what;
        EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_REQUEST), 0);
        EXPECT_STREQ(scope.connection->request->file, c.new_file) << c.what;
    }
}

TEST_F(RedirectTest, OffOrBypassedNothingChanges)
{
    for (bool bypassed : {false, true}) {
        // The loop variable doubles as the enabled switch, so each round has one reason to do
        // nothing: first the section is off without a bypass, then it is on with the bypass set.
        // The rule would send a 302, so both the path and the empty answer are checked.
        configure({{OLD, "/new", "", "both", "true"}}, bypassed);
        scope.connection->bypass = bypassed ? BYPASS_REDIRECT : 0;
        scope.request("GET http://old.example.test/x HTTP/1.1");
        EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_REQUEST), 0);
        EXPECT_STREQ(scope.connection->request->file, "/x");
        EXPECT_EQ(scope.answer(), "");
    }
}

TEST_F(RedirectTest, ALocationRewriteIsLogged)
{
    // The request's own URL is already on www, so only the Location can match. The log line must
    // therefore name the Location before and after, not the URL that was requested.
    configure({{OLD, NEW, "", "location"}});
    scope.request("GET http://www.example.test/moved HTTP/1.1");
    scope.response("HTTP/1.1 302 Found\r\nLocation: http://old.example.test/target");
    CapturedLog log(LOGLEVEL_REDIRECT);
    EXPECT_EQ(section.redirect_do(scope.connection, REDIRECT_MODE_LOCATION), 0);
    EXPECT_STREQ(scope.connection->response->location, "http://www.example.test/target");
    EXPECT_TRUE(log.has("redirect: 302 redirect for http://old.example.test/target to "
                        "http://www.example.test/target"))
        << log.text();
}
