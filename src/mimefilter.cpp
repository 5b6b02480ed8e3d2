/*
 * Decides from the request's host and file and the response's content type whether a response may
 * pass, and answers a refused one with a template page. MimeSection turns its allow and deny
 * subsections into lists of Mime rules in update(); check() takes a verdict from them, and
 * check_and_block() acts on it under the section's read lock. The free functions at the end
 * forward to the global section and also work while it is null.
 */
#include "mimefilter.h"

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "templates.h"
#include "urlcommand.h"

MimeSection* mime_section = nullptr;

namespace
{

const std::string BLOCKED = "blocked";
const RULE_MATCH_PAGE MATCH_PAGE = {"MIME filter match for ",
                                    "</table></td></tr> </table></body></html>\n"};

} // namespace

// Keeps the address of the item, so the item must outlive the rule.
Mime::Mime(const Item& item)
    : item(&item), enabled(item.field(MIME_ENABLED, Field::BOOL).value),
      comment(item.field(MIME_COMMENT, Field::STRING).raw),
      profiles(item.field(MIME_PROFILES, Field::STRING_LIST).strings),
      host(item.field(MIME_HOST, Field::STRING).raw),
      path(item.field(MIME_PATH, Field::STRING).raw),
      type(item.field(MIME_TYPE, Field::STRING).raw),
      template_name(item.field(MIME_TEMPLATE, Field::STRING).raw)
{
}

MimeSection::MimeSection()
    : Section("mime-filtering", SECTION_RWLOCK),
      enabled(&globals.at(MIMEFILTER_ENABLED, Field::BOOL).value),
      allow_first(&globals.at(MIMEFILTER_ALLOW_FIRST, Field::BOOL).value),
      template_name(&globals.at(MIMEFILTER_TEMPLATE, Field::STRING).raw)
{
    // update() indexes both subsections without a check of its own.
    ASSERT(subsections.size() > MIMEFILTER_DENY);
    for (int list : {MIMEFILTER_ALLOW, MIMEFILTER_DENY})
        for (size_t field : {MIME_HOST, MIME_PATH, MIME_TYPE})
            field_check_set(list, field, Field::CHECK_EXPRESSION, false);
}

void MimeSection::update()
{
    rule_list_build(&allow, subsections[MIMEFILTER_ALLOW]);
    rule_list_build(&deny, subsections[MIMEFILTER_DENY]);
}

// Null means the response passes. A refusal that no rule caused yields default_rule, so callers
// can tell the two apart; use the result while the section lock is held.
const Mime* MimeSection::check(CONNECTION_T* connection)
{
    if (*enabled == 0 || (connection->bypass & BYPASS_MIME)) return nullptr;
    const HEADER* request = connection->request;
    const char* content_type = connection->response->content_type;
    auto verdict = rule_lists_decide(
        *allow_first != 0, allow, deny, connection->profiles, [&](const Mime& rule) {
            // All three expressions must hold; content_type can be null here.
            return rule.host.holds(request->host) && rule.path.holds(request->file) &&
                   rule.type.holds(content_type);
        });
    if (!verdict.refused) return nullptr;
    return verdict.rule != nullptr ? verdict.rule : &default_rule;
}

// Returns 1 to let the response go on, 0 once it is refused.
int MimeSection::check_and_block(CONNECTION_T* connection)
{
    ReadLock lock(*this);
    const Mime* rule = check(connection);
    if (rule == nullptr) return 1;
    const HEADER* request = connection->request;
    const char* content_type = connection->response->content_type;
    putlog(LOGLEVEL_MIMEFILTER, "blocked: mime-type %s from %s%s",
           content_type != nullptr ? content_type : "(none)", text_or_empty(request->host),
           text_or_empty(request->file));
    connection->variables["FILTER"] = "MiMe Filter";
    connection->variables["MIME"] = content_type != nullptr ? content_type : "(UNKNOWN)";
    // The response body stays unread and the refusal ends the connection.
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    const std::string& name = block_template(rule->template_name, *template_name, BLOCKED);
    // Without a template section no page is sent, yet the request still counts as refused.
    if (template_section != nullptr) template_section->send(name.c_str(), connection, 200);
    // These fill the quoted filter field of the extended log: a refused image/gif gives
    // "mime-filter image/gif".
    connection->logentry.filter_name = "mime-filter";
    connection->logentry.filter_reason = content_type != nullptr ? content_type : "(none)";
    return 0;
}

void MimeSection::check_show(CONNECTION_T* connection)
{
    rule_match_show(connection, *this, MATCH_PAGE);
}

// Without a section every response passes, with the same 1 as an unmatched one.
int mime_check_and_block(CONNECTION_T* connection)
{
    return mime_section != nullptr ? mime_section->check_and_block(connection) : 1;
}

void mime_check_show(CONNECTION_T* connection)
{
    if (mime_section != nullptr)
        mime_section->check_show(connection);
    else
        rule_match_none(connection, MATCH_PAGE);
}
