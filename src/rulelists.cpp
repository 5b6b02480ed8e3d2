#include "rulelists.h"

namespace
{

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

RuleExpression::RuleExpression(const std::string& text)
    : text_(text), compiled_(expression_compile(text))
{
}

RuleExpression::RuleExpression(const RuleExpression& other) : RuleExpression(other.text_) {}

RuleExpression::~RuleExpression()
{
    if (compiled_ != nullptr) reg_free(compiled_);
}

bool RuleExpression::holds(const char* subject) const
{
    if (compiled_ == nullptr) return true;
    return subject != nullptr && reg_exec(compiled_, subject) == 0;
}

RulePattern::RulePattern(const std::string& text) : text_(text), compiled_(pattern_compile(text)) {}

RulePattern::RulePattern(const RulePattern& other) : RulePattern(other.text_) {}

RulePattern::~RulePattern()
{
    reg_sub_free(compiled_);
}
