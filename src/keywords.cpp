/*
 * Scores responses against one shared rule list, reached through three callbacks that the
 * constructor registers. keyword_buffcheck asks check_match whether the body is needed,
 * keyword_respcheck runs check_and_block, and keyword_prerespmod shows the number without refusing
 * anything. The last two get their total from check(), and fits() decides for all three which
 * rules count. Requests read the rules and settings under the read lock, while update() rebuilds
 * the list from the configuration.
 */
#include "keywords.h"

#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "templates.h"
#include "urlcommand.h"

KeywordSection* keyword_section = nullptr;

namespace
{

// A std::string, not a literal, so that check_and_block can refer to either this or the configured
// name without making a copy.
const std::string BLOCKED = "blocked";
// The log entry keeps at most this much of a filter reason.
constexpr size_t REASON_MAX = 8;

int keyword_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return keyword_section != nullptr && keyword_section->check_match(connection) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T* connection, Filebuf* body)
{
    return keyword_section != nullptr && keyword_section->check_and_block(connection, body) ? 1 : 0;
}

// The "score" command answers with the score in place of the held body.
int keyword_prerespmod(void* a, void* b)
{
    auto* connection = static_cast<CONNECTION_T*>(a);
    if (keyword_section == nullptr || !url_command(connection, "score")) return 0;
    score_show(connection, keyword_section->check(connection, static_cast<Filebuf*>(b)));
    connection->logentry.Write();
    connection->logentry.apache_Write();
    return 1;
}

} // namespace

// Both expressions are built here from their text, so a request only has to test them.
Keyword::Keyword(const Item& item)
    : enabled(item.field(KEYWORD_ENABLED, Field::BOOL).value),
      comment(item.field(KEYWORD_COMMENT, Field::STRING).raw),
      profiles(item.field(KEYWORD_PROFILES, Field::STRING_LIST).strings),
      type(item.field(KEYWORD_TYPE, Field::STRING).raw),
      body(item.field(KEYWORD_BODY, Field::STRING).raw),
      score(item.field(KEYWORD_SCORE, Field::INT).value)
{
}

KeywordSection::KeywordSection()
    : Section("keywords-filtering", SECTION_RWLOCK),
      enabled(&globals.at(KEYWORDS_ENABLED, Field::BOOL).value),
      threshold(&globals.at(KEYWORDS_THRESHOLD, Field::INT).value),
      template_name(&globals.at(KEYWORDS_TEMPLATE, Field::STRING).raw)
{
    // update() takes the rules from subsections[0], so at least one subsection must exist.
    ASSERT(!subsections.empty());
    processors.Add(keyword_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(keyword_buffcheck, PROCESSOR_BUFFCHECK);
    hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

void KeywordSection::update()
{
    rule_list_build(&rules, subsections[0]);
    rules_note(rules.empty());
}

bool KeywordSection::active(const CONNECTION_T* connection) const
{
    return *enabled != 0 && !(connection->bypass & BYPASS_KEYWORD);
}

bool KeywordSection::fits(const Keyword& rule, const CONNECTION_T* connection) const
{
    // A rule whose body expression does not compile never scores, held body
    // or not.
    const char* content_type = connection->response->content_type;
    return rule.enabled && !rule.body.broken() &&
           profile_find(connection->profiles, rule.profiles) &&
           rule.type.holds(content_type != nullptr ? content_type : "");
}

bool KeywordSection::check_match(CONNECTION_T* connection)
{
    // Asked before the lock is taken, so this way out costs no locking.
    if (unruled()) return false;
    ReadLock lock(*this);
    if (!active(connection)) return false;
    for (const Keyword& rule : rules)
        if (rule.body.present() && fits(rule, connection)) return true;
    return false;
}

int KeywordSection::check(CONNECTION_T* connection, Filebuf* body)
{
    ReadLock lock(*this);
    if (!active(connection)) return 0;
    // Searched as text up to its first NUL; the byte added goes again.
    if (body != nullptr) body->Add("", 1);
    int total = 0;
    // A rule without a body expression scores on profile and type alone. With one such rule worth
    // 30 and another worth 50 whose expression is found in the body, the total is 80.
    for (const Keyword& rule : rules) {
        if (!fits(rule, connection)) continue;
        if (!rule.body.present() || body == nullptr || rule.body.holds(body->data))
            total += rule.score;
    }
    if (body != nullptr) body->Resize(body->size - 1);
    return total;
}

bool KeywordSection::check_and_block(CONNECTION_T* connection, Filebuf* body)
{
    // check() takes and releases the read lock itself, so it is called before this method takes
    // its own.
    int total = check(connection, body);
    if (total == 0) return false;
    ReadLock lock(*this);
    // Set for any total other than 0, even one below the threshold that lets the response through.
    connection->variables["SCORE"] = std::to_string(total);
    connection->variables["THRESHOLD"] = std::to_string(*threshold);
    // Reaching the threshold is enough: with a threshold of 100, a total of 99 passes and 100 is
    // refused.
    if (total < *threshold) return false;
    connection->variables["FILTER"] = "KeyWord Filter";
    connection->variables["REASON"] =
        "score: " + std::to_string(total) + " exceeded threshold: " + std::to_string(*threshold);
    putlog(LOGLEVEL_KEYWORDFILTER, "blocked: score:%d threshold:%d", total, *threshold);
    // A reference, possibly to the section's own setting, so the read lock must last until send()
    // has returned.
    const std::string& name = template_name->empty() ? BLOCKED : *template_name;
    if (template_section != nullptr) template_section->send(name.c_str(), connection, 200);
    connection->logentry.filter_name = "keyword-filter";
    connection->logentry.filter_reason = std::to_string(total).substr(0, REASON_MAX);
    return true;
}
