// Rewrite rules ("rewrite"): search and replace in the raw request and
// response heads, held response bodies and request bodies, through the
// processors of those stages.
#pragma once

#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

class Filebuf;
struct CONNECTION_T;

enum { REWRITE_ENABLED };
enum { REWRITE_RULES };
enum {
    REWRITE_RULE_ENABLED,
    REWRITE_RULE_COMMENT,
    REWRITE_RULE_PROFILES,
    REWRITE_RULE_CONTENT_TYPE,
    REWRITE_RULE_PATTERN,
    REWRITE_RULE_REPLACEMENT,
    REWRITE_RULE_KINDS,
};
// The kinds of text, as bits of Rewrite::kinds.
constexpr int REWRITE_CLIENT_HEADER = 0x1;
constexpr int REWRITE_SERVER_HEADER = 0x2;
constexpr int REWRITE_BODY = 0x4;
constexpr int REWRITE_POST_BODY = 0x8;

// One rule.
struct Rewrite {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    // Tested on the response's Content-Type for bodies, on "" otherwise.
    RuleExpression content_type;
    RulePattern pattern;
    std::string replacement;
    int kinds = 0;

    explicit Rewrite(const Item& item);
    // Enabled, of that kind, for the connection's profiles, and its type
    // expression holds; whether it has a pattern is not asked.
    bool fits(const CONNECTION_T* connection, int kind) const;
};

class RewriteSection : public Section
{
public:
    // Registers the section's processors.
    RewriteSection();
    ~RewriteSection() override;
    // Rebuilds the rules, one per item in item order.
    void update() override;
    // True when some rule would rewrite text of that kind for the
    // connection. Takes the read lock.
    bool check_match(CONNECTION_T* connection, int kind);
    // Applies every fitting rule in order, each to the output of the ones
    // before; true when one was applied, whether or not it found a match.
    // Takes the read lock.
    bool rewrite_do(CONNECTION_T* connection, Filebuf* text, int kind);

private:
    const int* enabled;
    std::list<Rewrite> rules;
};

// Built by start-up; null before.
extern RewriteSection* rewrite_section;

// The processors: the request head (1), the response head (1), the held
// response body (1), the request body (0, so later request processors run)
// and whether the response body must be held for a body rule.
int rewrite_reqheader(CONNECTION_T* connection, Filebuf* head);
int rewrite_respheader(CONNECTION_T* connection, Filebuf* head);
int rewrite_respmod(CONNECTION_T* connection, Filebuf* body);
int rewrite_reqmod(CONNECTION_T* connection, Filebuf* body);
int rewrite_buffcheck(CONNECTION_T* connection, Filebuf* unused);
