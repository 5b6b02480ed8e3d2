// Keyword scoring: totals over held bodies, the refusal at the threshold,
// and the score page of the "score" command.
#include "keywords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filebuf.h"
#include "filter_scope.h"
#include "log.h"
#include "registry.h"
#include "urlcommand.h"

namespace
{

// One rule before it is turned into field texts. An empty type sets no condition on the response,
// and an empty body lets the rule score on its type alone.
struct RULE_TEXTS {
    std::string type;
    std::string body;
    int score;
};

// The global keyword_section points at the fixture's section for the length of a test. TearDown
// clears it while the section still exists, as members are destroyed only after TearDown has
// returned.
class KeywordTest : public ::testing::Test
{
protected:
    void SetUp() override { keyword_section = &section; }
    void TearDown() override { keyword_section = nullptr; }

    // Replaces the whole configuration: loading the section values drops earlier rules, then each
    // given rule is added as an enabled item. This lets tests call it in a loop without old scores
    // adding up. A failing ASSERT in here ends only this helper, not the calling test.
    void configure(const std::vector<RULE_TEXTS>& rules, bool enabled = true, int threshold = 10)
    {
        FIELD_TEXTS globals = {{KEYWORDS_ENABLED, enabled ? "true" : "false"},
                               {KEYWORDS_THRESHOLD, std::to_string(threshold)},
                               {KEYWORDS_TEMPLATE, ""}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE_TEXTS& rule : rules)
            ASSERT_EQ(item_load(section, 0,
                                {{KEYWORD_ENABLED, "true"},
                                 {KEYWORD_TYPE, rule.type},
                                 {KEYWORD_BODY, rule.body},
                                 {KEYWORD_SCORE, std::to_string(rule.score)}},
                                globals),
                      1);
    }
    // Starts a new request and response and wipes what an earlier case left behind, so a variable
    // or filter name seen afterwards was set by the current case.
    void exchange(const std::string& host, const std::string& content_type = "text/html")
    {
        scope.request("GET http://" + host + "/kw.html HTTP/1.1");
        scope.response("HTTP/1.1 200 OK\r\nContent-Type: " + content_type);
        scope.connection->variables.clear();
        scope.connection->logentry.filter_name = "-";
    }
    void body_set(const std::string& text)
    {
        // Add appends, so the old text must be dropped first.
        body.Resize(0);
        body.Add(text.data(), int(text.size()));
    }

    FilterScope scope;
    KeywordSection section;
    Filebuf body;
};

// Either rule alone stays below the default threshold of 10; together they reach 6 + 5 = 11.
const std::vector<RULE_TEXTS> ALPHA_BETA = {{"text/html", "alpha", 6}, {"text/html", "beta", 5}};

} // namespace

TEST_F(KeywordTest, TotalsOfFittingRulesLeaveTheBodyAsItWas)
{
    struct Case {
        const char* what;
        std::vector<RULE_TEXTS> rules;
        const char* body; // NULL: no body held
        // The total is a plain sum and may fall below zero: 6 - 8 = -2. Without a held body a
        // valid body expression is taken as matched, so both rules still give 11, while a broken
        // one adds nothing.
        int total;
    } cases[] = {
        {"both match", ALPHA_BETA, "alpha beta", 11},
        {"one matches", ALPHA_BETA, "alpha", 6},
        {"negative score lowers", {{"", "alpha", 6}, {"", "beta", -8}}, "alpha beta", -2},
        {"rule without body expression scores", {{"text/html", "", 3}}, "nothing", 3},
        {"no body: every fitting rule scores", ALPHA_BETA, nullptr, 11},
        {"type must fit", {{"^image/", "alpha", 6}}, "alpha", 0},
        {"case-insensitive", {{"TEXT/HTML", "ALPHA", 6}}, "Alpha", 6},
        {"broken type fits nothing", {{"(", "", 2}}, "x", 0},
        {"broken body expression never scores", {{"", "(", 2}}, "x", 0},
        {"not even without a body", {{"", "(", 2}}, nullptr, 0},
    };
    for (const Case& c : cases) {
        configure(c.rules);
        exchange("a.test");
        if (c.body != nullptr) body_set(c.body);
        EXPECT_EQ(section.check(scope.connection, c.body != nullptr ? &body : nullptr), c.total)
            << c.what;
        if (c.body != nullptr) {
            EXPECT_EQ(std::string(body.data, size_t(body.size)), c.body);
        }
    }
}

TEST_F(KeywordTest, OffOrBypassedScoresNothingAndHoldsNothing)
{
    configure(ALPHA_BETA, false);
    exchange("a.test");
    body_set("alpha beta");
    EXPECT_EQ(section.check(scope.connection, &body), 0);
    EXPECT_FALSE(section.check_match(scope.connection));

    configure(ALPHA_BETA);
    EXPECT_TRUE(section.check_match(scope.connection));
    scope.connection->bypass |= BYPASS_KEYWORD;
    EXPECT_EQ(section.check(scope.connection, &body), 0);
    EXPECT_FALSE(section.check_match(scope.connection));
    // Cleared so that the last check gets its false from the rules and not from the bypass.
    scope.connection->bypass = 0;

    // Only a body expression asks for the body.
    configure({{"text/html", "", 3}, {"", "(", 2}, {"^image/", "alpha", 1}});
    EXPECT_FALSE(section.check_match(scope.connection));
}

TEST_F(KeywordTest, ThresholdRefusesWithThePageAndRecords)
{
    CapturedLog log(LOGLEVEL_KEYWORDFILTER);
    configure(ALPHA_BETA);
    exchange("a.test");
    body_set("alpha beta");
    EXPECT_TRUE(section.check_and_block(scope.connection, &body));
    std::string answer = scope.answer();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("<title>Page Blocked</title>"), std::string::npos);
    VARIABLE_MAP& variables = scope.connection->variables;
    EXPECT_EQ(variables["SCORE"], "11");
    EXPECT_EQ(variables["THRESHOLD"], "10");
    EXPECT_EQ(variables["FILTER"], "KeyWord Filter");
    EXPECT_EQ(variables["REASON"], "score: 11 exceeded threshold: 10");
    EXPECT_EQ(scope.connection->logentry.filter_name, "keyword-filter");
    EXPECT_EQ(scope.connection->logentry.filter_reason, "11");
    EXPECT_TRUE(log.has("keyword filter: blocked: score:11 threshold:10"));

    struct Case {
        const char* body;
        std::vector<RULE_TEXTS> rules;
        // A total other than zero is recorded even when the page passes, as 9 and -3 show; a total
        // of zero leaves SCORE unset.
        const char* score; // "": not set
    } passes[] = {
        {"alpha", {{"", "alpha", 9}}, "9"},
        {"alpha", {{"", "alpha", -3}}, "-3"},
        {"none", ALPHA_BETA, ""},
    };
    for (const Case& c : passes) {
        configure(c.rules);
        exchange("a.test");
        body_set(c.body);
        EXPECT_FALSE(section.check_and_block(scope.connection, &body)) << c.score;
        EXPECT_EQ(scope.answer(), "");
        // The count comes before the lookup, because operator[] would insert a missing SCORE.
        EXPECT_EQ(variables.count("SCORE"), c.score[0] != '\0' ? 1u : 0u);
        if (c.score[0] != '\0') {
            EXPECT_EQ(variables["SCORE"], c.score);
        }
        EXPECT_EQ(variables.count("FILTER"), 0u);
        EXPECT_EQ(scope.connection->logentry.filter_name, "-");
    }
}

TEST_F(KeywordTest, ScoreCommandAnswersWithTheScorePage)
{
    configure(ALPHA_BETA);
    exchange("xx--score.a.test");
    // The command sits in the host name and has to be taken out before the hook runs; the title
    // below then names a.test without it.
    ASSERT_EQ(url_command_extract(scope.connection), 1);
    body_set("alpha beta");
    EXPECT_EQ(hooks.Execute(HOOK_PRERESPMOD, scope.connection, &body), 1);
    std::string answer = scope.answer();
    EXPECT_NE(answer.find("<title>Keyword score for a.test/kw.html</title>"), std::string::npos);
    EXPECT_NE(answer.find("<td align=\"center\">11</td>"), std::string::npos);
    // The total of 11 is over the threshold, yet the score page is sent in place of the refusal.
    EXPECT_EQ(answer.find("Page Blocked"), std::string::npos);

    exchange("a.test");
    // A host without a command gives 1 as well, so this result does not tell whether one was
    // found.
    ASSERT_EQ(url_command_extract(scope.connection), 1);
    EXPECT_EQ(hooks.Execute(HOOK_PRERESPMOD, scope.connection, &body), 0);
    EXPECT_EQ(scope.answer(), "");
}

TEST_F(KeywordTest, PathologicalExpressionIsCutShort)
{
    // Nested repeats can split a run of one letter in exponentially many ways, and the b at the
    // end makes each of them fail at the $. The search has to be stopped early, and a stopped
    // search counts as no match, so the 20 is not added.
    configure({{"", "(a+)+$", 20}});
    exchange("a.test");
    body_set(std::string(65536, 'a') + "b");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(section.check(scope.connection, &body), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}
