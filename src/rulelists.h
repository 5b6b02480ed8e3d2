// The allow and deny rule lists of the filtering sections, and the one
// search that decides with them.
#pragma once

#include <ctime>
#include <string>

#include "misc.h"
#include "profiles.h"
#include "regexp.h"
#include "section.h"
#include "values.h"

// A rule's expression: searched, not anchored, without regard to case. An
// empty text is absent and holds for every subject; one that does not
// compile (logged by reg_compile, once: copies do not try again) holds for
// none. Each copy compiles its own.
class RuleExpression
{
public:
    RuleExpression() = default;
    explicit RuleExpression(const std::string& text);
    RuleExpression(const RuleExpression& other);
    RuleExpression& operator=(const RuleExpression&) = delete;
    ~RuleExpression();

    const std::string& text() const { return text_; }
    bool present() const { return compiled_ != nullptr || broken_; }
    bool broken() const { return broken_; }
    // Absent: true. Broken: false. Present: the subject exists and the
    // expression matches it.
    bool holds(const char* subject) const;

private:
    std::string text_;
    regex_t* compiled_ = nullptr;
    bool broken_ = false;
};

// A rule's rewriting pattern, Perl-compatible, caseless, multiline, dotall
// and extended (a literal blank is written "\ "). An empty text, or one that
// does not compile (logged), is absent: the rule never applies. Each copy
// compiles its own.
class RulePattern
{
public:
    RulePattern() = default;
    explicit RulePattern(const std::string& text);
    RulePattern(const RulePattern& other);
    RulePattern& operator=(const RulePattern&) = delete;
    ~RulePattern();

    const std::string& text() const { return text_; }
    const regex_sub_t* compiled() const { return compiled_; }

private:
    std::string text_;
    regex_sub_t* compiled_ = nullptr;
};

// Rebuilds rules from one of the section's rule lists, in the list's order.
template <typename LIST> void rule_list_build(LIST* rules, const Subsection& list)
{
    rules->clear();
    for (const Item& item : list.items)
        rules->emplace_back(item);
}

// The outcome of the search: refused or not, and the rule that refused
// (null for a refusal that no rule made: nothing allowed it).
template <typename RULE> struct RULE_VERDICT {
    bool refused = false;
    const RULE* rule = nullptr;
};

// The first rule of a list that is enabled, fits the connection's profiles
// and passes the section's own tests; null when there is none.
template <typename LIST, typename TESTS>
const typename LIST::value_type* rule_first_match(const LIST& rules, const StringList& profiles,
                                                  TESTS&& tests)
{
    for (const auto& rule : rules)
        if (rule.enabled && profile_find(profiles, rule.profiles) && tests(rule)) return &rule;
    return nullptr;
}

// Allow first: what no allow rule matches is refused (by no rule), and an
// allow match is still refused by a matching deny rule. Deny first: what no
// deny rule matches passes, and a deny match passes only when an allow rule
// matches too. Each list is searched at most once, the second only after a
// match in the first.
template <typename LIST, typename TESTS>
RULE_VERDICT<typename LIST::value_type> rule_lists_decide(bool allow_first, const LIST& allow,
                                                          const LIST& deny,
                                                          const StringList& profiles, TESTS&& tests)
{
    RULE_VERDICT<typename LIST::value_type> verdict;
    if (allow_first) {
        if (rule_first_match(allow, profiles, tests) == nullptr) {
            verdict.refused = true;
            return verdict;
        }
        verdict.rule = rule_first_match(deny, profiles, tests);
        verdict.refused = verdict.rule != nullptr;
        return verdict;
    }
    const auto* denied = rule_first_match(deny, profiles, tests);
    if (denied == nullptr || rule_first_match(allow, profiles, tests) != nullptr) return verdict;
    verdict.refused = true;
    verdict.rule = denied;
    return verdict;
}

// The block page of a refusal: the refusing rule's template, else the
// section's, else the fallback.
inline const std::string& block_template(const std::string& rule, const std::string& section,
                                         const std::string& fallback)
{
    if (!rule.empty()) return rule;
    return !section.empty() ? section : fallback;
}

// A rule's time window, built from its five optional ranges (months 0-11,
// days of the month, weekdays with Sunday 0, hours, minutes) at consecutive
// field positions. An inactive range leaves its member unset in both bounds;
// with no range active the window holds at every moment. Recurring: each
// range is tested on its own. Otherwise the bounds are two points in time
// and the window runs from one to the other.
class TimeWindow
{
public:
    TimeWindow() = default;
    TimeWindow(const Item& item, size_t months_position, bool recurring);

    bool holds(const struct tm& now) const;
    // No moment can lie inside: a range that runs backwards (22,6 recurring)
    // or a start after the end.
    bool empty() const;

private:
    tm_partial start_{};
    tm_partial end_{};
    bool recurring_ = false;
};
