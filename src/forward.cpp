#include "forward.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"

ForwardSection* forward_section = nullptr;

namespace
{

// The peer code of a request sent to the CARP member that owns its URL.
constexpr int PEERCODE_CARP = 20;

constexpr int PORT_USUAL = -1;
constexpr int PORT_CONNECT_PARENT = 443;
constexpr int PORT_PROXY = 3128;

constexpr uint32_t CARP_MULTIPLIER = 0x62531966;

uint32_t rotl(uint32_t value, int n)
{
    return (value << n) | (value >> (32 - n));
}

// Every byte counts as signed, so those above 127 add negative values.
uint32_t carp_text_hash(const char* text)
{
    uint32_t hash = 0;
    for (const char* c = text; *c != '\0'; c++)
        hash +=
            rotl(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*c)));
    return hash;
}

uint32_t carp_member_hash(const char* host)
{
    if (host[0] == '\0') return 0;
    return rotl(carp_text_hash(host) * CARP_MULTIPLIER, 21);
}

char* text_copy_or_null(const std::string& text)
{
    return text.empty() ? nullptr : xstrdup(text.c_str());
}

// A choice made again (after a peer failed) starts from nothing.
void route_clear(CONNECTION_T* connection)
{
    for (char** text : {&connection->forward_host, &connection->forward_user,
                        &connection->forward_password, &connection->forward_domain}) {
        free(*text);
        *text = nullptr;
    }
    connection->forward_port = 0;
    connection->forward_mode = FORWARD_DIRECT;
    connection->flags &= ~CONNECTION_CARP;
}

// Whether the rule may carry the request's protocol.
bool protocol_allowed(const Forward& rule, const HEADER* request)
{
    if (request->type == HEADER_CONNECT) return rule.protocols & FORWARD_PROTOCOL_CONNECT;
    const char* scheme = text_or_empty(request->proto);
    if (strcasecmp(scheme, "http") == 0) return rule.protocols & FORWARD_PROTOCOL_HTTP;
    if (strcasecmp(scheme, "ftp") == 0) return rule.protocols & FORWARD_PROTOCOL_FTP;
    return true;
}

// An HTTP parent cannot carry a request this proxy must encrypt itself, and
// an ICP peer's answer cannot be trusted to revalidate the local copy.
bool kind_allowed(const Forward& rule, const CONNECTION_T* connection)
{
    if (rule.type != FORWARD_HTTP) return true;
    if (connection->flags & CONNECTION_HTTPS) return false;
    return !((connection->flags & CONNECTION_REVALIDATE) && rule.icp_kind != ICP_NONE);
}

// The ICP exchange scores the candidates that have an ICP kind. Until it
// is built they are not asked, and score as peers that did not answer.
void standin_peer_select_icp(CONNECTION_T*, std::vector<proxy_candidate>&) {}

int peercode_of(const proxy_candidate& picked, bool by_carp)
{
    if (by_carp) return PEERCODE_CARP;
    switch (picked.rule->icp_kind) {
    case ICP_PARENT:
        return picked.reply_opcode == ICP_OP_HIT ? PARENT_HIT : FIRST_PARENT_MISS;
    case ICP_SIBLING:
        return SIBLING_HIT;
    default:
        return DEFAULT_PARENT;
    }
}

// A peer that failed a short while ago stays out while another candidate is
// up; when every one is down they are all tried, rather than none.
void live_candidates_keep(ForwardSection* section, std::vector<proxy_candidate>& candidates)
{
    time_t now = time(nullptr);
    std::vector<proxy_candidate> live;
    for (const proxy_candidate& candidate : candidates) {
        time_t down = section->get_status(candidate.rule);
        if (down != 0 && now - down >= FORWARD_DOWN_SECONDS) {
            section->set_status(candidate.rule, 0);
            down = 0;
        }
        if (down == 0) live.push_back(candidate);
    }
    if (!live.empty()) candidates.swap(live);
}

} // namespace

unsigned carp_hash_raw(const char* url, const char* host)
{
    uint32_t combined = carp_text_hash(url) ^ carp_member_hash(host);
    return rotl(combined * CARP_MULTIPLIER, 21);
}

Forward::Forward(const Item& item)
    : enabled(item.field(FORWARD_ENABLED, Field::BOOL).value),
      comment(item.field(FORWARD_COMMENT, Field::STRING).raw),
      profiles(item.field(FORWARD_PROFILES, Field::STRING_LIST).strings),
      host(item.field(FORWARD_HOST, Field::STRING).raw),
      user(item.field(FORWARD_USER, Field::STRING).raw),
      password(item.field(FORWARD_PASSWORD, Field::STRING).raw),
      domain(item.field(FORWARD_DOMAIN, Field::STRING).raw),
      port(item.field(FORWARD_PORT, Field::INT).value),
      icp_kind(item.field(FORWARD_ICPKIND, Field::STRING_SELECT_ONE).value),
      icp_port(item.field(FORWARD_ICPPORT, Field::INT).value),
      type(item.field(FORWARD_TYPE, Field::STRING_SELECT_ONE).value),
      protocols(item.field(FORWARD_PROTOCOLS, Field::STRING_SELECT_MANY).value)
{
}

int Forward::port_get() const
{
    if (port != PORT_USUAL) return port;
    return type == FORWARD_CONNECT ? PORT_CONNECT_PARENT : PORT_PROXY;
}

ForwardSection::ForwardSection()
    : Section("forward", SECTION_RWLOCK),
      enabled(&globals.at(FORWARD_GLOBAL_ENABLED, Field::BOOL).value),
      carp(&globals.at(FORWARD_GLOBAL_CARP, Field::BOOL).value),
      carp_modulo(&globals.at(FORWARD_GLOBAL_CARPMODULO, Field::UINT).uvalue)
{
    ASSERT(subsections.size() > FORWARD_RULES);
}

void ForwardSection::update()
{
    rules.clear();
    for (const Item& item : subsections[FORWARD_RULES].items)
        rules.emplace_back(item);
}

time_t ForwardSection::get_status(const Forward* rule)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    return rule->down_since;
}

void ForwardSection::set_status(const Forward* rule, int down)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    rule->down_since = down ? time(nullptr) : 0;
}

unsigned ForwardSection::carp_hash(const char* url, const char* host)
{
    unsigned score = carp_hash_raw(url, host);
    uint64_t modulo = *carp_modulo;
    return modulo != 0 ? static_cast<unsigned>(score % modulo) : score;
}

std::vector<proxy_candidate> ForwardSection::candidates_build(CONNECTION_T* connection,
                                                              const std::string& own_host)
{
    std::vector<proxy_candidate> candidates;
    for (const Forward& rule : rules) {
        if (!rule.enabled) continue;
        // The proxy never forwards to itself. An unnamed proxy has no name
        // to compare: its empty host still ends the list.
        if (!own_host.empty() && rule.host == own_host) continue;
        if (!protocol_allowed(rule, connection->request)) continue;
        if (!profile_find(connection->profiles, rule.profiles)) continue;
        if (rule.host.empty()) break;
        if (!kind_allowed(rule, connection)) continue;
        proxy_candidate candidate;
        candidate.rule = &rule;
        candidates.push_back(candidate);
    }
    return candidates;
}

int ForwardSection::forward_do(CONNECTION_T* connection)
{
    route_clear(connection);
    ReadLock lock(*this);
    if ((connection->bypass & BYPASS_FORWARD) || !*enabled) return 0;

    std::string own_host = general_section ? general_section->hostname_get() : proxyhost;
    std::vector<proxy_candidate> candidates = candidates_build(connection, own_host);
    if (candidates.empty()) return 0;
    live_candidates_keep(this, candidates);

    const Forward* rule = proxy_select(connection, candidates);
    if (rule == nullptr) return 0;
    connection->forward_mode = rule->type;
    connection->forward_host = xstrdup(rule->host.c_str());
    connection->forward_user = text_copy_or_null(rule->user);
    connection->forward_password = text_copy_or_null(rule->password);
    connection->forward_domain = text_copy_or_null(rule->domain);
    connection->forward_port = rule->port_get();
    putlog(LOGLEVEL_FORWARDING, "forwarding to %s:%d", connection->forward_host,
           connection->forward_port);
    return 0;
}

void ForwardSection::peer_select_carp(CONNECTION_T* connection,
                                      std::vector<proxy_candidate>& candidates)
{
    const char* url = text_or_empty(connection->request->url);
    for (proxy_candidate& candidate : candidates)
        candidate.score = carp_hash(url, candidate.rule->host.c_str());
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* connection,
                                            std::vector<proxy_candidate>& candidates)
{
    bool by_carp = *carp != 0;
    if (connection->request->type != HEADER_CONNECT) {
        if (by_carp)
            peer_select_carp(connection, candidates);
        else
            standin_peer_select_icp(connection, candidates);
    }

    unsigned priority = 0;
    for (proxy_candidate& candidate : candidates) {
        if (!by_carp && candidate.rule->icp_kind == ICP_NONE) candidate.score = 1;
        if (candidate.score > priority) priority = candidate.score;
    }

    if (by_carp) {
        std::string own_host = general_section ? general_section->hostname_get() : proxyhost;
        if (carp_hash(text_or_empty(connection->request->url), own_host.c_str()) >= priority)
            return nullptr;
        connection->flags |= CONNECTION_CARP;
    } else if (priority == 0) {
        return nullptr;
    }

    putlog(LOGLEVEL_DEBUG, "forwarding: highest peer priority: %u", priority);
    std::vector<const proxy_candidate*> best;
    for (const proxy_candidate& candidate : candidates)
        if (candidate.score == priority) best.push_back(&candidate);
    const proxy_candidate& picked = *best[static_cast<size_t>(rand()) % best.size()];
    connection->logentry.set_peercode(peercode_of(picked, by_carp));
    return picked.rule;
}

template <typename F> void ForwardSection::route_rules(const CONNECTION_T* connection, F f)
{
    if (connection->forward_mode == FORWARD_DIRECT || connection->forward_host == nullptr) return;
    for (const Forward& rule : rules) {
        if (rule.type == connection->forward_mode && rule.host == connection->forward_host &&
            rule.port_get() == connection->forward_port)
            f(rule);
    }
}

void ForwardSection::peer_failed(const CONNECTION_T* connection)
{
    ReadLock lock(*this);
    route_rules(connection, [this](const Forward& rule) { set_status(&rule, 1); });
}

int ForwardSection::route_down(const CONNECTION_T* connection)
{
    ReadLock lock(*this);
    int down = 0;
    route_rules(connection, [this, &down](const Forward& rule) {
        if (get_status(&rule) != 0) down = 1;
    });
    return down;
}
