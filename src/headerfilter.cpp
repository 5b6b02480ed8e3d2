/*
 * Decides which received lines of a request or response head are passed on and appends the
 * configured extra ones. update turns the configuration items into the allow, deny and add lists,
 * and filter reads those lists under the section's read lock. The received list stays as it was:
 * kept and added lines go to the head's filtered list, and a flag on the head makes that list the
 * one to write.
 */
#include "headerfilter.h"

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"

HeaderSection* header_section = nullptr;

namespace
{

// Option k of the direction list is bit k.
int direction_mask(const Field& field)
{
    int mask = 0;
    // With the first and second options selected the mask is 1 | 2 = 3, both directions. With none
    // selected it is 0 and the rule matches nothing. The order of the options must therefore
    // follow the HEADER_DIRECTION bits.
    for (size_t k = 0; k < field.options.size(); k++)
        if (field.options[k].selected) mask |= 1 << k;
    return mask;
}

const char* peer_name(int direction)
{
    return direction == HEADER_DIRECTION_REQUEST ? "client" : "server";
}

} // namespace

Header::Header(const Item& item)
    : enabled(item.field(HEADER_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(HEADER_RULE_COMMENT, Field::STRING).raw),
      profiles(item.field(HEADER_RULE_PROFILES, Field::STRING_LIST).strings),
      name(item.field(HEADER_RULE_NAME, Field::STRING).raw),
      value(item.field(HEADER_RULE_VALUE, Field::STRING).raw),
      direction(direction_mask(item.field(HEADER_RULE_DIRECTION, Field::STRING_SELECT_MANY)))
{
}

HeaderSection::HeaderSection()
    : Section("header-filtering", SECTION_RWLOCK),
      enabled(&globals.at(HEADERFILTER_ENABLED, Field::BOOL).value),
      allow_first(&globals.at(HEADERFILTER_ALLOW_FIRST, Field::BOOL).value)
{
    // update indexes the subsections up to HEADERFILTER_ADD without a check of its own.
    ASSERT(subsections.size() > HEADERFILTER_ADD);
    // The added headers' name and value are plain texts.
    for (int list : {HEADERFILTER_ALLOW, HEADERFILTER_DENY})
        for (size_t field : {HEADER_RULE_NAME, HEADER_RULE_VALUE})
            field_check_set(list, field, Field::CHECK_EXPRESSION, false);
}

void HeaderSection::update()
{
    rule_list_build(&allow, subsections[HEADERFILTER_ALLOW]);
    rule_list_build(&deny, subsections[HEADERFILTER_DENY]);
    rule_list_build(&add, subsections[HEADERFILTER_ADD]);
}

void HeaderSection::filter(CONNECTION_T* connection, int direction)
{
    ReadLock lock(*this);
    // Leaving before the flag is set keeps the received lines as the ones written.
    if (*enabled == 0 || (connection->bypass & BYPASS_HEADER)) return;
    HEADER* head =
        direction == HEADER_DIRECTION_REQUEST ? connection->request : connection->response;
    // From here on only the filtered list counts, so a line that is not copied below is dropped.
    head->flags |= HEADER_FILTERED;
    const char* peer = peer_name(direction);
    for (const HTTP_HEADER& line : head->headers) {
        auto verdict = rule_lists_decide(
            *allow_first != 0, allow, deny, connection->profiles, [&](const Header& rule) {
                // A rule for responses only has mask 2, and 2 & 1 is 0, so it cannot match a
                // request line.
                return (rule.direction & direction) && rule.name.holds(line.name.c_str()) &&
                       rule.value.holds(line.value.c_str());
            });
        if (!verdict.refused) {
            head->filtered.push_back(line);
            continue;
        }
        // Credentials never reach the log in the clear.
        putlog(LOGLEVEL_HEADER, "removed: from %s: %s: %s", peer, line.name.c_str(),
               header_value_masked(line.name, line.value).c_str());
    }
    // Added lines do not pass through the allow and deny lists, so the enabled and profile tests
    // are made here. An added line does not replace a received one of the same name; both end up
    // in the list.
    for (const Header& rule : add) {
        if (!rule.enabled || !(rule.direction & direction) ||
            !profile_find(connection->profiles, rule.profiles) || rule.name.text().empty() ||
            rule.value.text().empty())
            continue;
        head->filtered.push_back({1, rule.name.text(), rule.value.text()});
        putlog(LOGLEVEL_HEADER, "added: to %s: %s: %s", peer, rule.name.text().c_str(),
               header_value_masked(rule.name.text(), rule.value.text()).c_str());
    }
}

void header_filter(CONNECTION_T* connection, int direction)
{
    if (header_section != nullptr) header_section->filter(connection, direction);
}
