/*
 * Runs the configured search-and-replace rules over message heads and bodies. The constructor
 * registers one function per pipeline stage; each of them names the kind of text it handles and
 * goes through rewrite_section to the rule list. check_match and rewrite_do put a rule to the same
 * tests, so the decision to hold a response body and the later rewriting count rules alike. Both
 * walk the list under the section's read lock.
 */
#include "rewrite.h"

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "registry.h"

RewriteSection* rewrite_section = nullptr;

namespace
{

// Expects a single kind bit, not a mask: a combination such as 3 falls to the default and is
// logged as a post body.
const char* kind_name(int kind)
{
    switch (kind) {
    case REWRITE_CLIENT_HEADER:
        return "client header";
    case REWRITE_SERVER_HEADER:
        return "server header";
    case REWRITE_BODY:
        return "body";
    default:
        return "post body";
    }
}

int rewrite_run(CONNECTION_T* connection, Filebuf* text, int kind)
{
    if (rewrite_section != nullptr && text != nullptr)
        rewrite_section->rewrite_do(connection, text, kind);
    return 1;
}

} // namespace

Rewrite::Rewrite(const Item& item)
    : enabled(item.field(REWRITE_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(REWRITE_RULE_COMMENT, Field::STRING).raw),
      profiles(item.field(REWRITE_RULE_PROFILES, Field::STRING_LIST).strings),
      content_type(item.field(REWRITE_RULE_CONTENT_TYPE, Field::STRING).raw),
      pattern(item.field(REWRITE_RULE_PATTERN, Field::STRING).raw),
      replacement(item.field(REWRITE_RULE_REPLACEMENT, Field::STRING).raw),
      kinds(item.field(REWRITE_RULE_KINDS, Field::STRING_SELECT_MANY).value)
{
}

bool Rewrite::fits(const CONNECTION_T* connection, int kind) const
{
    // kinds is a mask and kind one bit of it: a rule with kinds 5 (1 + 4) fits client headers and
    // response bodies, but not server headers.
    if (!enabled || !(kinds & kind) || !profile_find(connection->profiles, profiles)) return false;
    const HEADER* response = connection->response;
    // Other texts are tested as an empty type, so a rule with the expression "html" fits no head
    // and no request body, while a rule without an expression can.
    const char* type = kind == REWRITE_BODY && response != nullptr ? response->content_type : "";
    return content_type.holds(text_or_empty(type));
}

RewriteSection::RewriteSection()
    : Section("rewrite", SECTION_RWLOCK), enabled(&globals.at(REWRITE_ENABLED, Field::BOOL).value)
{
    ASSERT(subsections.size() > REWRITE_RULES);
    processors.Add(rewrite_reqmod, PROCESSOR_REQMOD);
    processors.Add(rewrite_respmod, PROCESSOR_RESPMOD);
    processors.Add(rewrite_buffcheck, PROCESSOR_BUFFCHECK);
    processors.Add(rewrite_reqheader, PROCESSOR_REQHEADER);
    processors.Add(rewrite_respheader, PROCESSOR_RESPHEADER);
}

RewriteSection::~RewriteSection()
{
    // Destroying an instance that is not the current one leaves the global pointer alone.
    if (rewrite_section == this) rewrite_section = nullptr;
}

void RewriteSection::update()
{
    // The list is emptied before it is refilled and no lock is taken here, so this must not
    // overlap with a reader walking the rules.
    rule_list_build(&rules, subsections[REWRITE_RULES]);
    rules_note(rules.empty());
}

bool RewriteSection::check_match(CONNECTION_T* connection, int kind)
{
    if (unruled()) return false;
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_REWRITE)) return false;
    // fits does not ask for a pattern, so it is checked here; otherwise a rule that can replace
    // nothing would have response bodies held in vain.
    for (const Rewrite& rule : rules)
        if (rule.pattern.compiled() != nullptr && rule.fits(connection, kind)) return true;
    return false;
}

bool RewriteSection::rewrite_do(CONNECTION_T* connection, Filebuf* text, int kind)
{
    if (unruled()) return false;
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_REWRITE)) return false;
    bool applied = false;
    for (const Rewrite& rule : rules) {
        if (rule.pattern.compiled() == nullptr || !rule.fits(connection, kind)) continue;
        applied = true;
        int count = reg_replace(text, rule.pattern.compiled(), rule.replacement.c_str(),
                                &connection->variables);
        if (count > 0)
            putlog(LOGLEVEL_REWRITING, "%s matched %d times in %s", rule.pattern.text().c_str(),
                   count, kind_name(kind));
    }
    return applied;
}

int rewrite_reqheader(CONNECTION_T* connection, Filebuf* head)
{
    return rewrite_run(connection, head, REWRITE_CLIENT_HEADER);
}

int rewrite_respheader(CONNECTION_T* connection, Filebuf* head)
{
    return rewrite_run(connection, head, REWRITE_SERVER_HEADER);
}

int rewrite_respmod(CONNECTION_T* connection, Filebuf* body)
{
    return rewrite_run(connection, body, REWRITE_BODY);
}

int rewrite_reqmod(CONNECTION_T* connection, Filebuf* body)
{
    // An empty body is skipped, so a pattern that matches the empty string cannot put content into
    // a request that had none.
    if (body != nullptr && body->size > 0) rewrite_run(connection, body, REWRITE_POST_BODY);
    return 0;
}

int rewrite_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return rewrite_section != nullptr && rewrite_section->check_match(connection, REWRITE_BODY) ? 1
                                                                                                : 0;
}
