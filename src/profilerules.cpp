/*
 * Builds rules from the section's configured items and runs them over a connection to change its
 * profile list. The free profiles_update hands the connection to the section object, which tests
 * each rule and applies a fitting one at once, so a name added by one rule can make a later rule
 * fit or fail. The pass reads the rules that update() built, under a read lock. It ends by storing
 * the list as text in the log entry.
 */
#include "profilerules.h"

#include <algorithm>
#include <ctime>

#include "connection.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "taxoras.h"
#include "urlcommand.h"

ProfileSection* profile_section = nullptr;

namespace
{

// The longest profile text the log records.
constexpr size_t PROFILES_LOG_MAX = 254;

// Some URL command of the request bears one of the names (any case). The
// commands count only once the access rule has granted them: before the
// access stage, or without the right, a label must not pick a profile.
bool url_command_named(const CONNECTION_T* connection, const StringList& names)
{
    if (!(connection->permissions & ACCESS_URLCOMMANDS)) return false;
    for (const std::string& name : names)
        if (url_command_find(connection->commands, name.c_str()) != nullptr) return true;
    return false;
}

RuleExpression expression_of(const Item& item, int position)
{
    return RuleExpression(item.field(position, Field::STRING).raw);
}

std::string proxy_host_name()
{
    // Before the general section exists, the global proxyhost stands in.
    if (general_section != nullptr) return general_section->hostname_get();
    return proxyhost;
}

void profiles_change(const Profile& rule, StringList& profiles)
{
    for (const std::string& name : rule.add) {
        // A name already listed is neither added again nor logged as added.
        if (profiles.has(name)) continue;
        profiles.push_back(name);
        if (rule.log) StringList::show_p("Added", name);
    }
    // Removal comes after adding, so a name in both of a rule's lists ends up absent. The log line
    // is written even if the name was not there.
    for (const std::string& name : rule.remove) {
        profiles.erase(std::remove(profiles.begin(), profiles.end(), name), profiles.end());
        if (rule.log) StringList::show_p("Removed", name);
    }
}

} // namespace

// Members initialise in declaration order, so recurring must stay declared above window, which
// takes its value.
Profile::Profile(const Item& item)
    : enabled(item.field(PROFILE_ENABLED, Field::BOOL).value),
      comment(item.field(PROFILE_COMMENT, Field::STRING).raw),
      log(item.field(PROFILE_LOG, Field::BOOL).value),
      profiles(item.field(PROFILE_PROFILES, Field::STRING_LIST).strings),
      scheme(expression_of(item, PROFILE_SCHEME)), host(expression_of(item, PROFILE_HOST)),
      path(expression_of(item, PROFILE_PATH)),
      content_type(expression_of(item, PROFILE_CONTENT_TYPE)),
      ports(item.field(PROFILE_PORTS, Field::PORT_RANGE_LIST).ports),
      url_commands(item.field(PROFILE_URL_COMMANDS, Field::STRING_LIST).strings),
      proxy_host(expression_of(item, PROFILE_PROXY_HOST)),
      request_header(expression_of(item, PROFILE_REQUEST_HEADER)),
      response_header(expression_of(item, PROFILE_RESPONSE_HEADER)),
      recurring(item.field(PROFILE_RECURRING, Field::BOOL).value),
      add(item.field(PROFILE_ADD, Field::STRING_LIST).strings),
      remove(item.field(PROFILE_REMOVE, Field::STRING_LIST).strings),
      window(item, PROFILE_MONTHS, recurring)
{
}

ProfileSection::ProfileSection() : Section("profiles", SECTION_RWLOCK)
{
    // update() indexes the subsections with PROFILE_RULES, so that entry must exist.
    ASSERT(subsections.size() > PROFILE_RULES);
}

void ProfileSection::update()
{
    rules.clear();
    for (const Item& item : subsections[PROFILE_RULES].items)
        rules.emplace_back(item);
    rules_note(rules.empty());
}

bool ProfileSection::applies(const Profile& rule, const CONNECTION_T* connection,
                             const struct tm& now) const
{
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if (!rule.enabled || !profile_find(connection->profiles, rule.profiles)) return false;
    if (!rule.ports.has(request->port)) return false;
    // A rule with a content type cannot apply while the connection has no response; without one,
    // this test is skipped.
    if (rule.content_type.present() &&
        (response == nullptr || !rule.content_type.holds(response->content_type)))
        return false;
    if (!rule.request_header.holds(request->raw)) return false;
    if (rule.response_header.present() &&
        (response == nullptr || !rule.response_header.holds(response->raw)))
        return false;
    if (!rule.scheme.holds(request->proto) || !rule.host.holds(request->host) ||
        !rule.path.holds(request->file))
        return false;
    if (!rule.url_commands.empty() && !url_command_named(connection, rule.url_commands))
        return false;
    // Testing present() first means the host name is built only for rules that ask for it.
    if (rule.proxy_host.present() && !rule.proxy_host.holds(proxy_host_name().c_str()))
        return false;
    return rule.window.holds(now);
}

void ProfileSection::profiles_update(CONNECTION_T* connection)
{
    // Only the rules are skipped here; the category pass and the log text below still run.
    if (!unruled()) {
        time_t seconds = clock_now();
        struct tm now = {};
        // The time is taken once, so every rule in the pass is judged against the same moment.
        local_time(seconds, &now);
        ReadLock lock(*this);
        for (const Profile& rule : rules)
            if (applies(rule, connection, now)) profiles_change(rule, connection->profiles);
    }
    taxoras_second(connection);
    connection->logentry.profiles = profiles_log_text(connection->profiles);
}

void profiles_update(CONNECTION_T* connection)
{
    if (profile_section != nullptr) profile_section->profiles_update(connection);
}

std::string profiles_log_text(const StringList& profiles)
{
    std::string text;
    for (const std::string& name : profiles) {
        if (!text.empty()) text += ',';
        text.append(name, 0, PROFILES_LOG_MAX);
        if (text.size() >= PROFILES_LOG_MAX) break;
    }
    // The loop can overshoot: 250 characters, a comma and a 10-character name make 261, cut here
    // to 254.
    text.resize(std::min(text.size(), PROFILES_LOG_MAX));
    return text;
}
