// The MIME filter ("mime-filtering"): refuses responses by the request's
// host and path and the response's Content-Type, with a block page in place
// of the response.
#pragma once

#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

enum { MIMEFILTER_ENABLED, MIMEFILTER_ALLOW_FIRST, MIMEFILTER_TEMPLATE };
enum { MIMEFILTER_ALLOW, MIMEFILTER_DENY };
enum {
    MIME_ENABLED,
    MIME_COMMENT,
    MIME_PROFILES,
    MIME_HOST,
    MIME_PATH,
    MIME_TYPE,
    MIME_TEMPLATE,
};

// One rule; the section's default rule has no item and every text empty.
struct Mime {
    const Item* item = nullptr; // in the section's list, until the next update()
    int enabled = 1;
    std::string comment;
    StringList profiles;
    RuleExpression host;
    RuleExpression path;
    RuleExpression type;
    std::string template_name;

    Mime() = default;
    explicit Mime(const Item& item);
};

class MimeSection : public Section
{
public:
    MimeSection();
    // Rebuilds both lists, one rule per item in item order.
    void update() override;

    // The rule that refuses the response, the default rule when nothing
    // allowed it, or null when it passes. The caller holds the read lock.
    const Mime* check(CONNECTION_T* connection);
    // 1 when the response may pass; 0 when it was refused and the block page
    // sent in its place.
    int check_and_block(CONNECTION_T* connection);
    // Answers with the page of the rule that decides the response, in place
    // of checking it.
    void check_show(CONNECTION_T* connection);

private:
    const int* enabled;
    const int* allow_first;
    const std::string* template_name;
    std::list<Mime> allow;
    std::list<Mime> deny;
    Mime default_rule;
};

// Built by start-up; null before.
extern MimeSection* mime_section;

// check_and_block, when the section is built: 1 when it is not.
int mime_check_and_block(CONNECTION_T* connection);
// check_show; when the section is not built nothing refuses the response.
void mime_check_show(CONNECTION_T* connection);
