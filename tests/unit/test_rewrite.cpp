// Rewrite rules: chains of search and replace over heads and bodies, and the
// processors that decide what is held and rewritten.
#include "rewrite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filebuf.h"
#include "filter_scope.h"
#include "log.h"
#include "registry.h"
#include "stages.h"

namespace
{

// The case tables fill this by position, so a new member belongs at the end with a default. A row
// that stops after kinds gets "" for the type expression and the profiles, which leaves the rule
// open to any type and profile.
struct RULE_TEXTS {
    std::string pattern;
    std::string replacement;
    std::string kinds;             // option names, comma-separated
    std::string content_type = ""; // the type expression
    std::string profiles = "";
};

// The length comes from size and not from a closing zero byte, and a buffer without data gives ""
// instead of handing std::string a null pointer.
std::string text_of(const Filebuf& buffer)
{
    return buffer.data != nullptr ? std::string(buffer.data, size_t(buffer.size)) : "";
}

class RewriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The processors are plain functions that receive just a connection and a buffer, so this
        // global pointer is what leads them to the section of the running test. The request head
        // declares a length of 3 and the response an HTML type; later tests rely on both.
        rewrite_section = &section;
        scope.request("POST http://www.example.test/p HTTP/1.1\r\nContent-Length: 3");
        scope.response("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8");
    }
    // The section is a member of the fixture and dies with it, so the global pointer must not
    // outlast the test.
    void TearDown() override { rewrite_section = nullptr; }

    // Loading the globals also drops the rules of an earlier call, which the tests that configure
    // in a loop depend on: an empty list after a loaded rule must leave no rule. A failed ASSERT
    // here returns from this function alone, and the calling test goes on.
    void configure(const std::vector<RULE_TEXTS>& rules, bool enabled = true)
    {
        FIELD_TEXTS globals = {{REWRITE_ENABLED, enabled ? "true" : "false"}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE_TEXTS& rule : rules)
            ASSERT_EQ(item_load(section, REWRITE_RULES,
                                {{REWRITE_RULE_ENABLED, "true"},
                                 {REWRITE_RULE_PATTERN, rule.pattern},
                                 {REWRITE_RULE_REPLACEMENT, rule.replacement},
                                 {REWRITE_RULE_KINDS, rule.kinds},
                                 {REWRITE_RULE_CONTENT_TYPE, rule.content_type},
                                 {REWRITE_RULE_PROFILES, rule.profiles}},
                                globals),
                      1);
    }
    // Works on a buffer of its own and calls the section directly, past the processors. The flag
    // from rewrite_do goes to applied if the caller passed a pointer; the text is returned in
    // either case.
    std::string rewritten(const std::string& text, int kind, bool* applied = nullptr)
    {
        Filebuf buffer;
        buffer.Add(text.data(), int(text.size()));
        bool done = section.rewrite_do(scope.connection, &buffer, kind);
        if (applied != nullptr) *applied = done;
        return text_of(buffer);
    }

    FilterScope scope;
    RewriteSection section;
};

} // namespace

TEST_F(RewriteTest, FittingRulesRunInOrderOnEachOthersOutput)
{
    // applied tells that a rule of the right kind, type and profile was run, not that the text
    // changed: the pattern zzz finds nothing in "ab" and still gives true. A rule whose pattern is
    // empty or does not compile counts as not run.
    struct Case {
        const char* what;
        std::vector<RULE_TEXTS> rules;
        int kind;
        const char* text;
        const char* expected;
        bool applied;
    } cases[] = {
        {"groups swapped",
         {{"(foo)(bar)", "$2$1", "body", "text/html"}},
         REWRITE_BODY,
         "foobar foobar\n",
         "barfoo barfoo\n",
         true},
        {"an empty replacement deletes",
         {{"foobar", "", "body"}},
         REWRITE_BODY,
         "foobar foobar\n",
         " \n",
         true},
        {"chained", {{"a", "b", "body"}, {"b", "c", "body"}}, REWRITE_BODY, "ab", "cc", true},
        {"applied without a match", {{"zzz", "y", "body"}}, REWRITE_BODY, "ab", "ab", true},
        {"another kind", {{"a", "b", "client_header,post_body"}}, REWRITE_BODY, "a", "a", false},
        {"another type", {{"a", "b", "body", "^text/plain"}}, REWRITE_BODY, "a", "a", false},
        // Heads and request bodies have no type: "" is what is tested.
        {"type on a head",
         {{"a", "b", "client_header", "html"}},
         REWRITE_CLIENT_HEADER,
         "a",
         "a",
         false},
        {"empty-matching type on a head",
         {{"a", "b", "client_header", "^$"}},
         REWRITE_CLIENT_HEADER,
         "a",
         "b",
         true},
        {"server head",
         {{"^Server: .*?\\r\\n", "", "server_header"}},
         REWRITE_SERVER_HEADER,
         "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n",
         true},
        {"post body", {{"secret", "*", "post_body"}}, REWRITE_POST_BODY, "a=secret", "a=*", true},
        {"no pattern", {{"", "x", "body"}, {"(", "x", "body"}}, REWRITE_BODY, "(a", "(a", false},
        {"for other profiles", {{"a", "b", "body", "", "staff"}}, REWRITE_BODY, "a", "a", false},
        // An empty match steps over one byte, so the pass ends.
        {"empty matches", {{"x*", "-", "body"}}, REWRITE_BODY, "ab", "-a-b-", true},
        {"template variables", {{"u", "@USERNAME@", "body"}}, REWRITE_BODY, "u!", "bob!", true},
    };
    // The replacement @USERNAME@ is filled from the connection's variables, so the value has to be
    // there before the loop; "u!" then becomes "bob!".
    scope.connection->variables["USERNAME"] = "bob";
    // In the chained case "ab" becomes "bb" by the first rule and "cc" by the second; rules
    // reading the original text would give "bc". With x* the matches at offsets 0, 1 and 2 are all
    // empty, so a dash lands before a, before b and at the end.
    for (const Case& c : cases) {
        configure(c.rules);
        bool applied = false;
        EXPECT_EQ(rewritten(c.text, c.kind, &applied), c.expected) << c.what;
        EXPECT_EQ(applied, c.applied) << c.what;
    }
}

TEST_F(RewriteTest, RulesThatGoAndComeBackAreFollowedAtOnce)
{
    // Without rules a request passes the section without its lock; the
    // next rule loaded must end that.
    for (bool with_rule : {true, false, true, false}) {
        configure(with_rule ? std::vector<RULE_TEXTS>{{"a", "b", "body"}}
                            : std::vector<RULE_TEXTS>{});
        // Starts as the opposite of the expected answer, so a flag that was not written would
        // show.
        bool applied = !with_rule;
        EXPECT_EQ(rewritten("a", REWRITE_BODY, &applied), with_rule ? "b" : "a");
        EXPECT_EQ(applied, with_rule);
        EXPECT_EQ(section.check_match(scope.connection, REWRITE_BODY), with_rule);
    }
}

TEST_F(RewriteTest, MatchesAreCountedInTheLog)
{
    configure({{"(foo)(bar)", "$2$1", "body,post_body"}, {"none", "", "body"}});
    // Capturing starts after configure, so lines logged while loading the rules stay out of the
    // text. The second pattern is the word none, which makes its absence from the log easy to
    // test.
    CapturedLog log(LOGLEVEL_REWRITING);
    rewritten("foobar foobar", REWRITE_BODY);
    rewritten("foobar", REWRITE_POST_BODY);
    EXPECT_TRUE(log.has("rewriting: (foo)(bar) matched 2 times in body")) << log.text();
    EXPECT_TRUE(log.has("rewriting: (foo)(bar) matched 1 times in post body")) << log.text();
    EXPECT_FALSE(log.has("none")) << "a rule without a match logs nothing";
}

TEST_F(RewriteTest, TheBodyIsHeldOnlyForAFittingBodyRule)
{
    struct Case {
        const char* what;
        std::vector<RULE_TEXTS> rules;
        bool enabled;
        unsigned bypass;
        int held;
    } cases[] = {
        {"body rule for html", {{"a", "b", "body", "text/html"}}, true, 0, 1},
        {"body rule for another type", {{"a", "b", "body", "^text/plain"}}, true, 0, 0},
        {"head rule only", {{"a", "b", "server_header"}}, true, 0, 0},
        {"broken pattern", {{"(", "b", "body"}}, true, 0, 0},
        {"off", {{"a", "b", "body"}}, false, 0, 0},
        {"bypassed", {{"a", "b", "body"}}, true, BYPASS_REWRITE, 0},
    };
    // held serves twice: as the answer of rewrite_buffcheck and as the sign that the rule then
    // changes "a" to "b". Were the two to disagree, a body would be held for nothing or pass by
    // unrewritten. bypass is set anew for each row, so no bit carries over.
    for (const Case& c : cases) {
        configure(c.rules, c.enabled);
        scope.connection->bypass = c.bypass;
        EXPECT_EQ(rewrite_buffcheck(scope.connection, nullptr), c.held) << c.what;
        EXPECT_EQ(rewritten("a", REWRITE_BODY), c.held ? "b" : "a") << c.what;
    }
}

TEST_F(RewriteTest, TheProcessorsRewriteTheirTexts)
{
    // One rule carries the four kinds, so whichever kind a processor asks for, it finds this rule
    // and turns "xx" into "yy".
    configure({{"x", "y", "client_header,server_header,body,post_body"}});
    struct Case {
        int (*processor)(CONNECTION_T*, Filebuf*);
        int result;
    } cases[] = {
        {rewrite_reqheader, 1},
        {rewrite_respheader, 1},
        {rewrite_respmod, 1},
        // 0: the request processors after it still run.
        {rewrite_reqmod, 0},
    };
    for (const Case& c : cases) {
        Filebuf text;
        text.Add("xx", 2);
        EXPECT_EQ(c.processor(scope.connection, &text), c.result);
        EXPECT_EQ(text_of(text), "yy");
    }
    // A buffer nothing was added to must come through with size 0 and the same result as a filled
    // one.
    Filebuf empty;
    EXPECT_EQ(rewrite_reqmod(scope.connection, &empty), 0);
    EXPECT_EQ(empty.size, 0);
}

TEST_F(RewriteTest, ABodyRewrittenToNothingGoesUpWithLengthZero)
{
    configure({{"abc", "", "post_body"}});
    // No answer prepared: the request goes on.
    http_header_free(scope.connection->response);
    // The header was freed on the line before, so the pointer has to be cleared before
    // process_request looks at it.
    scope.connection->response = nullptr;
    Filebuf body;
    body.Add("abc", 3);
    ASSERT_EQ(process_request(scope.connection, &body), 1);
    const HEADER* request = scope.connection->request;
    // The head arrived with Content-Length: 3 and the rule removes the three bytes. The flag is
    // checked beside the number, because a length of 0 without it would not show that a length is
    // still declared.
    EXPECT_TRUE(request->flags & HEADER_LENGTH);
    EXPECT_EQ(request->content_length, 0u);
}

TEST_F(RewriteTest, ARunawayPatternEndsAndTheBodyStaysWhole)
{
    // The closing b keeps $ from matching after the run of a's, so the engine tries the many ways
    // to split the run between the inner and the outer plus, a number that grows exponentially.
    // Only a limit on that work ends the search in time, and the text must then be the original
    // one.
    configure({{"(a+)+$", "x", "body"}});
    std::string body(64 * 1024, 'a');
    body += 'b';
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rewritten(body, REWRITE_BODY), body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
