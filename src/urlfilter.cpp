/*
 * Decides whether a request may pass by its host, path and resolved address, and answers a refused
 * one with a block page. The section's constructor registers filter_reqcheck as the request-check
 * processor, which leads through check_and_block to check. There the allow and deny lists built by
 * update are weighed for the connection's profiles. The same check also serves the page that only
 * shows the deciding rule, so both give the same verdict.
 */
#include "urlfilter.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "compat.h"
#include "connection.h"
#include "dnscache.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "templates.h"
#include "urlcommand.h"

FilterSection* filter_section = nullptr;

namespace
{

const std::string BLOCKED = "blocked";
const RULE_MATCH_PAGE MATCH_PAGE = {"URL filter match for ",
                                    "</table></td></tr></table></body></html>\n"};

// The host's address, looked up the first time a rule needs it and kept for
// the rest of one check.
class HostAddress
{
public:
    explicit HostAddress(const CONNECTION_T* connection) : connection_(connection) {}

    // A host that does not resolve, or a request in offline mode, lies in
    // every range.
    bool within(const IpRangeList& ranges)
    {
        // A rule without ranges matches any address, and returning here spares it the lookup.
        if (ranges.empty() || (connection_->flags & CONNECTION_OFFLINE)) return true;
        if (!looked_up_) {
            // Set before the lookup, so that a host that fails to resolve is not looked up again
            // for the next rule.
            looked_up_ = true;
            host_.reset(net_dns(text_or_empty(connection_->request->host)));
        }
        if (host_ == nullptr) return true;
        uint32_t address = 0;
        memcpy(&address, host_->addr, sizeof address);
        address = ntohl(address);
        for (const IpRange& range : ranges)
            if (range.holds(address)) return true;
        return false;
    }

private:
    const CONNECTION_T* connection_;
    bool looked_up_ = false;
    std::unique_ptr<HOSTENT, void (*)(HOSTENT*)> host_{nullptr, hostent_free};
};

} // namespace

Filter::Filter(const Item& item)
    : item(&item), enabled(item.field(FILTER_ENABLED, Field::BOOL).value),
      comment(item.field(FILTER_COMMENT, Field::STRING).raw),
      profiles(item.field(FILTER_PROFILES, Field::STRING_LIST).strings),
      host(item.field(FILTER_HOST, Field::STRING).raw),
      path(item.field(FILTER_PATH, Field::STRING).raw),
      addresses(item.field(FILTER_ADDRESSES, Field::IP_RANGE_LIST).raw),
      template_name(item.field(FILTER_TEMPLATE, Field::STRING).raw)
{
}

// The three members point into the globals, so check reads their current values and update has
// only the lists to rebuild.
FilterSection::FilterSection()
    : Section("url-filtering", SECTION_RWLOCK),
      enabled(&globals.at(URLFILTER_ENABLED, Field::BOOL).value),
      allow_first(&globals.at(URLFILTER_ALLOW_FIRST, Field::BOOL).value),
      template_name(&globals.at(URLFILTER_TEMPLATE, Field::STRING).raw)
{
    // update indexes subsections up to URLFILTER_DENY, so both lists must exist.
    ASSERT(subsections.size() > URLFILTER_DENY);
    for (int list : {URLFILTER_ALLOW, URLFILTER_DENY})
        for (size_t field : {FILTER_HOST, FILTER_PATH})
            field_check_set(list, field, Field::CHECK_EXPRESSION, false);
    processors.Add(filter_reqcheck, PROCESSOR_REQCHECK);
}

void FilterSection::update()
{
    rule_list_build(&allow, subsections[URLFILTER_ALLOW]);
    rule_list_build(&deny, subsections[URLFILTER_DENY]);
}

const Filter* FilterSection::check(CONNECTION_T* connection)
{
    if (*enabled == 0 || (connection->bypass & BYPASS_FILTER)) return nullptr;
    const HEADER* request = connection->request;
    HostAddress address(connection);
    // Host and path are tested first, so the name is resolved only for a rule that matches both
    // and has ranges. Both lists share the one address object, hence at most one lookup per check.
    auto verdict = rule_lists_decide(
        *allow_first != 0, allow, deny, connection->profiles, [&](const Filter& rule) {
            return rule.host.holds(request->host) && rule.path.holds(request->file) &&
                   address.within(rule.addresses);
        });
    if (!verdict.refused) return nullptr;
    // Refused without a rule means that nothing allowed the request; default_rule stands in, since
    // null would mean it passes.
    return verdict.rule != nullptr ? verdict.rule : &default_rule;
}

int FilterSection::check_and_block(CONNECTION_T* connection)
{
    // Held to the end, because rule points into lists that update rebuilds.
    ReadLock lock(*this);
    const Filter* rule = check(connection);
    if (rule == nullptr) return 0;
    const HEADER* request = connection->request;
    putlog(LOGLEVEL_URLFILTER, "blocked: %s%s", text_or_empty(request->host),
           text_or_empty(request->file));
    // Set before the send, so that the block template can use it.
    connection->variables["FILTER"] = "URL Filter";
    // A refusal ends the connection.
    connection->keepalive_client = 0;
    const std::string& name = block_template(rule->template_name, *template_name, BLOCKED);
    // A 2xx answer to CONNECT would tell the client that its tunnel is open, so that method gets
    // 404.
    if (template_section != nullptr)
        template_section->send(name.c_str(), connection,
                               request->type == HEADER_CONNECT ? 404 : 200);
    connection->logentry.filter_name = "url-filter";
    connection->logentry.filter_reason = "-";
    return 1;
}

void FilterSection::check_show(CONNECTION_T* connection)
{
    // With the filter disabled or bypassed check returns null, so the page shows no rule.
    rule_match_show(connection, *this, MATCH_PAGE);
}

int filter_reqcheck(CONNECTION_T* connection, Filebuf*)
{
    return filter_section->check_and_block(connection);
}

void filter_check_show(CONNECTION_T* connection)
{
    if (filter_section != nullptr)
        filter_section->check_show(connection);
    else
        rule_match_none(connection, MATCH_PAGE);
}
