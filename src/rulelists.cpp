/*
 * Implements the building blocks of a filtering rule: compiled expressions, rewriting patterns and
 * time windows. Compilation happens in the constructors, so testing a rule only runs what is
 * already compiled, and each object frees its own compiled form. A window keeps its ranges as two
 * bounds that are filled, tested and checked for order together.
 */
#include "rulelists.h"

namespace
{

// The window's ranges in field order, each with its bound member.
constexpr tm_partial::PAIR tm_partial::*WINDOW_MEMBERS[] = {
    &tm_partial::month, &tm_partial::mday,   &tm_partial::wday,
    &tm_partial::hour,  &tm_partial::minute,
};

regex_t* expression_compile(const std::string& text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REG_ICASE);
}

// Caseless, multiline, dotall, extended.
constexpr int PATTERN_OPTIONS = 15;

regex_sub_t* pattern_compile(const std::string& text)
{
    return text.empty() ? nullptr : reg_sub_compile(text.c_str(), PATTERN_OPTIONS);
}

} // namespace

// broken_ is worked out from compiled_, so compiled_ must stay declared before it in the class.
RuleExpression::RuleExpression(const std::string& text)
    : text_(text), compiled_(expression_compile(text)), broken_(!text.empty() && !compiled_)
{
}

RuleExpression::RuleExpression(const RuleExpression& other)
    : text_(other.text_), compiled_(other.broken_ ? nullptr : expression_compile(other.text_)),
      broken_(other.broken_)
{
}

RuleExpression::~RuleExpression()
{
    if (compiled_ != nullptr) reg_free(compiled_);
}

bool RuleExpression::holds(const char* subject) const
{
    if (compiled_ == nullptr) return !broken_;
    return subject != nullptr && reg_exec(compiled_, subject) == 0;
}

RulePattern::RulePattern(const std::string& text) : text_(text), compiled_(pattern_compile(text)) {}

RulePattern::RulePattern(const RulePattern& other) : RulePattern(other.text_) {}

RulePattern::~RulePattern()
{
    reg_sub_free(compiled_);
}

TimeWindow::TimeWindow(const Item& item, size_t months_position, bool recurring)
    : recurring_(recurring)
{
    size_t position = months_position;
    for (auto member : WINDOW_MEMBERS) {
        // The position advances for inactive ranges too, so each later range is still read from
        // its own field.
        const Field& field = item.field(position++, Field::INT_RANGE);
        if (!field.active) continue;
        start_.*member = {1, field.value};
        end_.*member = {1, field.value2};
    }
}

bool TimeWindow::holds(const struct tm& now) const
{
    return recurring_ ? in_alltimerange(&now, &start_, &end_) != 0
                      : in_absolutetimerange(&now, &start_, &end_) != 0;
}

bool TimeWindow::empty() const
{
    // Both bounds set the same members, so the first one that differs
    // orders them.
    for (auto member : WINDOW_MEMBERS) {
        // Recurring ranges are judged one by one, fixed bounds by their first difference. Months 0
        // to 1 with days 20 to 10 are empty when recurring, since 20 > 10, but not otherwise: the
        // months already put the start first.
        int first = (start_.*member).value;
        int last = (end_.*member).value;
        if (!(start_.*member).set || first == last) continue;
        if (recurring_ && first > last) return true;
        if (!recurring_) return first > last;
    }
    return false;
}
