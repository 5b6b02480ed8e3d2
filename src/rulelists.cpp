#include "rulelists.h"

namespace
{

regex_t* expression_compile(const std::string& text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REG_ICASE);
}

} // namespace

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
