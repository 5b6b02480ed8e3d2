// The URL filter ("url-filtering"): refuses requests by host, path and the
// address the host resolves to, with a block page.
#pragma once

#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;
class Filebuf;

// Positions of the global fields, of the item lists and of a rule's fields.
enum { URLFILTER_ENABLED, URLFILTER_ALLOW_FIRST, URLFILTER_TEMPLATE };
enum { URLFILTER_ALLOW, URLFILTER_DENY };
enum {
    FILTER_ENABLED,
    FILTER_COMMENT,
    FILTER_PROFILES,
    FILTER_HOST,
    FILTER_PATH,
    FILTER_ADDRESSES,
    FILTER_TEMPLATE,
};

// One rule; the section's default rule has no item and every text empty.
struct Filter {
    const Item* item = nullptr; // in the section's list, until the next update()
    int enabled = 1;
    std::string comment;
    StringList profiles;
    RuleExpression host;
    RuleExpression path;
    IpRangeList addresses;
    std::string template_name;

    Filter() = default;
    explicit Filter(const Item& item);
};

class FilterSection : public Section
{
public:
    FilterSection();
    // Rebuilds both lists, one rule per item in item order, disabled ones
    // included.
    void update() override;

    // The rule that refuses the request, the default rule when nothing
    // allowed it, or null when it passes. The caller holds the read lock.
    const Filter* check(CONNECTION_T* connection);
    // 1 when the request was refused and its block page sent.
    int check_and_block(CONNECTION_T* connection);
    // Answers with the page of the rule that decides the request, in place
    // of checking it.
    void check_show(CONNECTION_T* connection);

private:
    const int* enabled;
    const int* allow_first;
    const std::string* template_name;
    std::list<Filter> allow;
    std::list<Filter> deny;
    Filter default_rule;
};

// Built by start-up; null before.
extern FilterSection* filter_section;

// The request-check processor: check_and_block.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* unused);
// check_show; when the section is not built nothing refuses the request.
void filter_check_show(CONNECTION_T* connection);
