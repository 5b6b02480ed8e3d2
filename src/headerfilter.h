// The header filter ("header-filtering"): removes received lines of request
// and response heads and adds fixed ones, through the head's filtered list
// that the header writer then writes.
#pragma once

#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

enum { HEADERFILTER_ENABLED, HEADERFILTER_ALLOW_FIRST };
enum { HEADERFILTER_ALLOW, HEADERFILTER_DENY, HEADERFILTER_ADD };
enum {
    HEADER_RULE_ENABLED,
    HEADER_RULE_COMMENT,
    HEADER_RULE_PROFILES,
    HEADER_RULE_NAME,
    HEADER_RULE_VALUE,
    HEADER_RULE_DIRECTION,
};

// The directions, as the bits of a rule's mask.
constexpr int HEADER_DIRECTION_REQUEST = 1;
constexpr int HEADER_DIRECTION_RESPONSE = 2;

// One rule. Allow and deny rules test a line's name and value; an add rule's
// texts are the line it adds.
struct Header {
    int enabled;
    std::string comment;
    StringList profiles;
    RuleExpression name;
    RuleExpression value;
    int direction;

    explicit Header(const Item& item);
};

class HeaderSection : public Section
{
public:
    HeaderSection();
    // Rebuilds the three lists, one rule per item in item order.
    void update() override;

    // Direction HEADER_DIRECTION_REQUEST filters the connection's request
    // head, HEADER_DIRECTION_RESPONSE its response head. Appends to the
    // head's filtered list: call once per head.
    void filter(CONNECTION_T* connection, int direction);

private:
    std::list<Header> allow;
    std::list<Header> deny;
    std::list<Header> add;
    const int* enabled;
    const int* allow_first;
};

// Built by start-up; null before.
extern HeaderSection* header_section;

// filter, when the section is built.
void header_filter(CONNECTION_T* connection, int direction);
