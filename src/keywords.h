// Keyword scoring ("keywords-filtering"): every rule that fits a response
// and whose expression is found in its held body adds its score; a total at
// or above the threshold refuses the response with a block page.
#pragma once

#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;
class Filebuf;

enum { KEYWORDS_ENABLED, KEYWORDS_THRESHOLD, KEYWORDS_TEMPLATE };
enum {
    KEYWORD_ENABLED,
    KEYWORD_COMMENT,
    KEYWORD_PROFILES,
    KEYWORD_TYPE,
    KEYWORD_BODY,
    KEYWORD_SCORE,
};

// One rule; an empty expression is absent, one that does not compile matches
// nothing.
struct Keyword {
    int enabled;
    std::string comment;
    StringList profiles;
    RuleExpression type;
    RuleExpression body;
    int score;

    explicit Keyword(const Item& item);
};

class KeywordSection : public Section
{
public:
    KeywordSection();
    void update() override;

    // Whether a rule with a body expression fits the response, so its body
    // must be held to be scored.
    bool check_match(CONNECTION_T* connection);
    // The total score; 0 when the section is off or bypassed. body may be
    // NULL; a held body is left as it was.
    int check(CONNECTION_T* connection, Filebuf* body);
    // true when the response was refused and the block page sent.
    bool check_and_block(CONNECTION_T* connection, Filebuf* body);

private:
    bool active(const CONNECTION_T* connection) const;
    bool fits(const Keyword& rule, const CONNECTION_T* connection) const;

    const int* enabled;
    const int* threshold;
    const std::string* template_name;
    std::list<Keyword> rules;
};

// Built by start-up; null before.
extern KeywordSection* keyword_section;
