// The allow/deny search that every rule section decides with, and rule
// expressions.
#include "rulelists.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "test_support.h"

namespace
{

struct RULE {
    int id;
    int enabled;
    StringList profiles;
    bool matches;
};

// A list from letters, numbered from first: 'm' matches, 'x' does not, 'd'
// matches but is disabled, 'p' matches but is for another profile.
std::list<RULE> rules_of(const std::string& letters, int first)
{
    std::list<RULE> rules;
    int id = first;
    for (char letter : letters) {
        StringList profiles;
        if (letter == 'p') profiles.push_back("guest");
        rules.push_back({id++, letter != 'd', profiles, letter != 'x'});
    }
    return rules;
}

struct SEARCH_CASE {
    bool allow_first;
    std::string allow; // rules 1, 2, ...
    std::string deny;  // rules 11, 12, ...
    bool refused;
    int rule;                // the refusing rule; 0 for none
    std::vector<int> tested; // the rules whose own tests ran, in order
};

} // namespace

TEST(RuleListsDecide, EachListIsSearchedOnceAndItsFirstMatchDecides)
{
    const SEARCH_CASE cases[] = {
        // Deny first: only a deny match refuses, and an allow match undoes it.
        {false, "", "", false, 0, {}},
        {false, "", "m", true, 11, {11}},
        {false, "m", "m", false, 0, {11, 1}},
        {false, "m", "x", false, 0, {11}},
        {false, "x", "mm", true, 11, {11, 1}},
        {false, "xm", "xm", false, 0, {11, 12, 1, 2}},
        // Allow first: what no allow rule matches is refused by no rule.
        {true, "", "", true, 0, {}},
        {true, "", "m", true, 0, {}},
        {true, "m", "", false, 0, {1}},
        {true, "m", "xm", true, 12, {1, 11, 12}},
        {true, "x", "m", true, 0, {1}},
        {true, "mm", "x", false, 0, {1, 11}},
        // Disabled rules and rules for other profiles never reach their tests.
        {false, "", "dpm", true, 13, {13}},
        {false, "dp", "m", true, 11, {11}},
        {true, "dp", "", true, 0, {}},
    };
    StringList profiles("staff", ',');
    for (const SEARCH_CASE& c : cases) {
        std::list<RULE> allow = rules_of(c.allow, 1);
        std::list<RULE> deny = rules_of(c.deny, 11);
        std::vector<int> tested;
        auto verdict = rule_lists_decide(c.allow_first, allow, deny, profiles, [&](const RULE& r) {
            tested.push_back(r.id);
            return r.matches;
        });
        std::string what = std::string(c.allow_first ? "allow first" : "deny first") +
                           ", allow \"" + c.allow + "\", deny \"" + c.deny + "\"";
        EXPECT_EQ(verdict.refused, c.refused) << what;
        EXPECT_EQ(verdict.rule ? verdict.rule->id : 0, c.rule) << what;
        EXPECT_EQ(tested, c.tested) << what;
    }
}

TEST(RuleExpression, SearchesWithoutCaseAnAbsentOneHoldsForAllABrokenOneForNone)
{
    struct Case {
        const char* text;
        const char* subject; // null: the message has no such part
        bool holds;
    } cases[] = {
        {"", "anything", true},
        {"", nullptr, true},
        {"example", "WWW.Example.TEST", true},
        {"^example", "www.example.test", false},
        {"example", nullptr, false},
        // Does not compile: a rule written to block one site must not
        // block, or let through, every one.
        {"(", "x", false},
        {"([a-z", "www.example.test", false},
        {"([a-z", nullptr, false},
    };
    CapturedLog log;
    for (const Case& c : cases) {
        RuleExpression expression(c.text);
        RuleExpression copy(expression);
        EXPECT_EQ(expression.holds(c.subject), c.holds) << c.text;
        EXPECT_EQ(copy.holds(c.subject), c.holds) << c.text << " (copy)";
        EXPECT_EQ(expression.present(), c.text[0] != '\0') << c.text;
    }
    // Once per expression, with PCRE2's reason; copies do not log again.
    const std::string line = "failed to compile regular expression: ([a-z (missing terminating ] "
                             "for character class at offset 5)";
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 2u);
}
