/*
 * Decides for each request whether it goes direct or through a configured parent or sibling, and
 * answers the ICP queries of other proxies. forward_do filters the rules into candidates, drops
 * those that failed lately, has them scored by CARP hash or by ICP replies, and writes the winner
 * into the connection's forward fields. Candidates point into the section's rule list, so the
 * section's read lock must be held for as long as they are used. The down marks change under that
 * read lock and therefore have a mutex of their own. The responder loop runs apart from this and
 * shares only the rules and the cache with it.
 */
#include "forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "cache.h"
#include "connection.h"
#include "dnscache.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "url.h"

// May be null; icp_answer then knows no peers and denies every query.
ForwardSection* forward_section = nullptr;

namespace
{

// The peer code of a request sent to the CARP member that owns its URL.
constexpr int PEERCODE_CARP = 20;

// A configured port of -1 stands for the usual port of the rule's type, resolved by
// Forward::port_get.
constexpr int PORT_USUAL = -1;
constexpr int PORT_CONNECT_PARENT = 443;
constexpr int PORT_PROXY = 3128;

// Part of the CARP score: proxies that share out URLs agree on an owner only while they all
// compute with the same value.
constexpr uint32_t CARP_MULTIPLIER = 0x62531966;

// n must lie within 1 to 31, since a shift by 32 is undefined.
uint32_t rotl(uint32_t value, int n)
{
    return (value << n) | (value >> (32 - n));
}

// Every byte counts as signed, so those above 127 add negative values.
uint32_t carp_text_hash(const char* text)
{
    // For "ab" the first byte gives 97; the second adds 97 rotated by 19, which is 50855936, and
    // 98, giving 50856131. Unsigned arithmetic lets longer texts wrap around.
    uint32_t hash = 0;
    for (const char* c = text; *c != '\0'; c++)
        hash +=
            rotl(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*c)));
    return hash;
}

uint32_t carp_member_hash(const char* host)
{
    // An empty name contributes 0, so the XOR in carp_hash_raw leaves the URL's hash unchanged.
    if (host[0] == '\0') return 0;
    return rotl(carp_text_hash(host) * CARP_MULTIPLIER, 21);
}

// An empty setting becomes NULL, so the connection's fields tell "not configured" by the pointer
// alone.
char* text_copy_or_null(const std::string& text)
{
    return text.empty() ? nullptr : xstrdup(text.c_str());
}

// A choice made again (after a peer failed) starts from nothing.
void route_clear(CONNECTION_T* connection)
{
    // All four strings belong to the connection. Setting each to NULL after the free keeps a
    // second clearing, or a choice that ends in going direct, from meeting a freed pointer.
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
    // CONNECT is judged by the request type before the scheme is looked at. A scheme other than
    // http and ftp, an empty one included, is not restricted by the mask.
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

// The code for the log. A parent that was asked by ICP and did not report a hit counts as a miss,
// while a sibling can only have been picked for a hit.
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
        // The mark is the time of the failure, 0 meaning up. An expired mark is cleared here,
        // which puts the peer back into use without any probe.
        time_t down = section->get_status(candidate.rule);
        if (down != 0 && now - down >= FORWARD_DOWN_SECONDS) {
            section->set_status(candidate.rule, 0);
            down = 0;
        }
        if (down == 0) live.push_back(candidate);
    }
    // With nothing live the list stays as it was, so it never becomes empty here and proxy_select
    // always has something to score.
    if (!live.empty()) candidates.swap(live);
}

} // namespace

// The score of one member for one URL. The URL hash and the member hash are joined by XOR and
// mixed once more, so each member gets its own ranking of the URLs and the highest score names the
// owner.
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

// The three settings are kept as pointers into the globals, so each use reads the current value.
// The assertion guards the index update() uses.
ForwardSection::ForwardSection()
    : Section("forward", SECTION_RWLOCK),
      enabled(&globals.at(FORWARD_GLOBAL_ENABLED, Field::BOOL).value),
      carp(&globals.at(FORWARD_GLOBAL_CARP, Field::BOOL).value),
      carp_modulo(&globals.at(FORWARD_GLOBAL_CARPMODULO, Field::UINT).uvalue)
{
    ASSERT(subsections.size() > FORWARD_RULES);
}

// Replaces every rule object, which invalidates all Forward pointers taken before and drops the
// old down marks with them.
void ForwardSection::update()
{
    rules.clear();
    for (const Item& item : subsections[FORWARD_RULES].items)
        rules.emplace_back(item);
}

// Takes status_mutex itself, as does set_status; the lock is not recursive, so neither may be
// called with it held.
time_t ForwardSection::get_status(const Forward* rule)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    return rule->down_since;
}

// down is a flag, not a time: any nonzero value stamps the current time, 0 clears the mark.
// Marking a peer again restarts its waiting period.
void ForwardSection::set_status(const Forward* rule, int down)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    rule->down_since = down ? time(nullptr) : 0;
}

// A modulo of 0 leaves the score whole. A modulo of 10 turns 1234 into 4, and such small ranges
// make ties common, which proxy_select settles by chance.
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
        // A matching rule without a host means "go direct from here on". With rules A, unnamed, B
        // only A can become a candidate. The test stands after the protocol and profile checks, so
        // the rule ends the list only for requests it applies to.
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
    // Comes before the early returns, so that a request that ends up going direct carries no route
    // from an earlier attempt.
    route_clear(connection);
    // Held to the end of the function, because the candidates and the chosen rule are pointers
    // into rules, which update() clears.
    ReadLock lock(*this);
    if ((connection->bypass & BYPASS_FORWARD) || !*enabled) return 0;

    std::string own_host = general_section ? general_section->hostname_get() : proxyhost;
    std::vector<proxy_candidate> candidates = candidates_build(connection, own_host);
    if (candidates.empty()) return 0;
    live_candidates_keep(this, candidates);

    const Forward* rule = proxy_select(connection, candidates);
    // NULL is the decision to go direct, not an error. The return value is 0 either way; callers
    // read the outcome from forward_mode and forward_host.
    if (rule == nullptr) return 0;
    connection->forward_mode = rule->type;
    // The route is copied, since the connection outlives the lock that keeps the rule in place.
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

// Needs at least one candidate. Scores them, takes the highest score and picks at random among
// those that share it; NULL means the request should go direct.
const Forward* ForwardSection::proxy_select(CONNECTION_T* connection,
                                            std::vector<proxy_candidate>& candidates)
{
    bool by_carp = *carp != 0;
    if (connection->request->type != HEADER_CONNECT) {
        if (by_carp)
            peer_select_carp(connection, candidates);
        else
            peer_select_icp(connection, candidates);
    }

    unsigned priority = 0;
    for (proxy_candidate& candidate : candidates) {
        // A peer without ICP cannot answer a query, so it gets the lowest useful score: it loses
        // to a parent's miss (10) but still beats a peer that scored 0.
        if (!by_carp && candidate.rule->icp_kind == ICP_NONE) candidate.score = 1;
        if (candidate.score > priority) priority = candidate.score;
    }

    if (by_carp) {
        std::string own_host = general_section ? general_section->hostname_get() : proxyhost;
        // This proxy takes part in the hash as a member under its own name. When its score is at
        // least the best peer's, a tie included, it owns the URL and fetches it itself.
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
    // At least one entry is present, because priority was taken from these same candidates; the
    // remainder would otherwise divide by zero.
    const proxy_candidate& picked = *best[static_cast<size_t>(rand()) % best.size()];
    connection->logentry.set_peercode(peercode_of(picked, by_carp));
    return picked.rule;
}

template <typename F> void ForwardSection::route_rules(const CONNECTION_T* connection, F f)
{
    // Runs f on each rule that describes the connection's current route. The route holds copies
    // and no rule pointer, so it is matched by type, host and effective port; several rules can
    // match. The caller holds the section's lock.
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
    // Marks every rule that leads to this peer, so that a second rule for the same host and port
    // does not bring it straight back.
    route_rules(connection, [this](const Forward& rule) { set_status(&rule, 1); });
}

int ForwardSection::route_down(const CONNECTION_T* connection)
{
    ReadLock lock(*this);
    int down = 0;
    route_rules(connection, [this, &down](const Forward& rule) {
        // Looks at the mark alone and not its age; an expired mark counts as down until the next
        // selection clears it.
        if (get_status(&rule) != 0) down = 1;
    });
    return down;
}

// ---------------------------------------------------------------------------
// ICP

namespace
{

constexpr struct {
    int opcode;
    const char* name;
} ICP_OPCODE_NAMES[] = {
    {ICP_OP_INVALID, "ICP_OP_INVALID"}, {ICP_OP_QUERY, "ICP_OP_QUERY"},
    {ICP_OP_HIT, "ICP_OP_HIT"},         {ICP_OP_MISS, "ICP_OP_MISS"},
    {ICP_OP_ERR, "ICP_OP_ERR"},         {ICP_OP_SECHO, "ICP_OP_SECHO"},
    {ICP_OP_DECHO, "ICP_OP_DECHO"},     {ICP_OP_MISS_NOFETCH, "ICP_OP_MISS_NOFETCH"},
    {ICP_OP_DENIED, "ICP_OP_DENIED"},   {ICP_OP_HIT_OBJ, "ICP_OP_HIT_OBJ"},
};

// The struct is sent and received as raw bytes, so its payload must start exactly where the wire
// header ends.
static_assert(offsetof(icp_packet, payload) == ICP_HEADER_SIZE);
// icp_packet_receive lets recvfrom write up to ICP_PACKET_AREA bytes into the struct.
static_assert(sizeof(icp_packet) >= ICP_PACKET_AREA);

// Request numbers only need to differ between the exchanges in flight.
uint32_t icp_number()
{
    // One generator per thread, so numbers are drawn without a lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

// A peer's address: a dotted quad, or a name through the DNS cache.
bool peer_address(const std::string& host, in_addr* address)
{
    HOSTENT* found = net_dns(host.c_str());
    if (found == nullptr) return false;
    memcpy(address, found->addr, sizeof *address);
    hostent_free(found);
    return true;
}

int udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

uint32_t address_of(const char* text)
{
    // The result is in network byte order, ready for the packet. NULL, or text that is not a
    // dotted IPv4 address, gives 0.
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return 0;
    return address.s_addr;
}

// The URL a query carries: without the port when it is the scheme's own.
std::string query_url(const HEADER* request)
{
    if (request->port == protocol_port(request->proto))
        return std::string(text_or_empty(request->proto)) + "://" + text_or_empty(request->host) +
               text_or_empty(request->file);
    return text_or_empty(request->url);
}

unsigned icp_score(int kind, int opcode)
{
    // The ranking is sibling hit 1000, parent hit 100, parent miss 10. A sibling's miss scores 0,
    // so a sibling is used only for what it says it holds.
    if (kind == ICP_PARENT) return opcode == ICP_OP_HIT ? 100 : opcode == ICP_OP_MISS ? 10 : 0;
    if (kind == ICP_SIBLING && opcode == ICP_OP_HIT) return 1000;
    return 0;
}

// One asked peer of an exchange.
struct ICP_ASKED {
    proxy_candidate* candidate;
    sockaddr_in to;
};

// Waits for the replies of the asked peers within one budget of
// milliseconds for them all; a reply counts only from the address and port
// its query went to, with the number that query carried.
void icp_replies_take(int fd, std::vector<ICP_ASKED>& asked, int budget_ms)
{
    // Left as it comes: a datagram fills what is read of it.
    auto packet = std::make_unique_for_overwrite<icp_packet>();
    size_t outstanding = asked.size();
    // One deadline for all peers: each pass waits only for the time left, so stray datagrams and
    // interrupted polls cannot extend the wait.
    long long deadline = monotonic_ms() + budget_ms;
    while (outstanding > 0) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) break;
        struct pollfd watch = {fd, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        sockaddr_in from{};
        if (icp_packet_receive(fd, &from, packet.get()) < 0) {
            putlog(LOGLEVEL_ICP, "error: failed to receive ICP packet");
            continue;
        }
        char sender[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        putlog(LOGLEVEL_ICP, "response opcode from %s:%d: %s", sender, ntohs(from.sin_port),
               icp_opcode_name(packet->opcode));
        // Requiring ICP_NO_REPLY makes each peer count once: a repeated reply finds no match, is
        // logged as unknown and leaves outstanding alone. The packet's number is already in host
        // order here, as candidate->number is.
        auto match = std::find_if(asked.begin(), asked.end(), [&](const ICP_ASKED& entry) {
            return entry.candidate->reply_opcode == ICP_NO_REPLY &&
                   static_cast<uint32_t>(entry.candidate->number) == packet->number &&
                   entry.to.sin_addr.s_addr == from.sin_addr.s_addr &&
                   entry.to.sin_port == from.sin_port;
        });
        if (match == asked.end()) {
            putlog(LOGLEVEL_ICP, "error: received unknown ICP response number");
            continue;
        }
        match->candidate->reply_opcode = packet->opcode;
        outstanding--;
    }
}

} // namespace

const char* icp_opcode_name(int opcode)
{
    for (const auto& entry : ICP_OPCODE_NAMES)
        if (entry.opcode == opcode) return entry.name;
    return "ICP_OP_UNKNOWN";
}

// The packet's length must already be in network order; it is converted back only to tell sendto
// how many bytes to send. A negative result means the datagram was not sent.
int icp_packet_send(int fd, struct sockaddr_in* to, icp_packet* packet)
{
    return static_cast<int>(sendto(fd, packet, ntohs(packet->length), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(to), sizeof *to));
}

int icp_packet_receive(int fd, struct sockaddr_in* from, icp_packet* packet)
{
    socklen_t length = sizeof *from;
    ssize_t count = recvfrom(fd, packet, ICP_PACKET_AREA, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(from), &length);
    if (count < 0) return -1;
    if (count < ICP_HEADER_SIZE) {
        putlog(LOGLEVEL_ICP, "error: ICP packet too short");
        return -1;
    }
    // Length and number are turned to host order in place; the other fields stay as they arrived.
    // Whoever sends the same packet on must turn these two back, as icp_answer does.
    packet->length = ntohs(packet->length);
    packet->number = ntohl(packet->number);
    if (packet->length < ICP_HEADER_SIZE) {
        putlog(LOGLEVEL_ICP, "error: ICP packet too short");
        return -1;
    }
    // A datagram shorter than it claims is refused, while surplus bytes are tolerated. After
    // success the header size <= length <= count, so a reader that stays within length reads only
    // received bytes.
    if (count < packet->length) return -1;
    return static_cast<int>(count);
}

void ForwardSection::peer_select_icp(CONNECTION_T* connection,
                                     std::vector<proxy_candidate>& candidates)
{
    std::string url = query_url(connection->request);
    // The payload is the requester's 4-byte address, the URL and its NUL: a URL of 20 characters
    // adds 25 bytes to the header. When the total is too long no peer is asked, and only peers
    // without ICP can still score.
    size_t length = ICP_HEADER_SIZE + 4 + url.size() + 1;
    if (length > ICP_LENGTH_MAX) return;
    // Every field is set below; zeroing the whole area would cost more
    // than the exchange.
    auto query = std::make_unique_for_overwrite<icp_packet>();
    query->opcode = ICP_OP_QUERY;
    query->version = ICP_VERSION;
    query->length = htons(static_cast<uint16_t>(length));
    query->options = query->option_data = 0;
    query->sender = address_of(connection->interface);
    uint32_t requester = address_of(connection->ip);
    memcpy(query->payload, &requester, 4);
    memcpy(query->payload + 4, url.c_str(), url.size() + 1);

    int fd = -1;
    std::vector<ICP_ASKED> asked;
    time_t now = time(nullptr);
    for (proxy_candidate& candidate : candidates) {
        const Forward* rule = candidate.rule;
        if (rule->icp_kind == ICP_NONE) continue;
        time_t down = get_status(rule);
        // A peer still within its down period is not asked, so it costs no waiting time; an
        // expired mark is lifted and the peer asked again.
        if (down != 0 && now - down < FORWARD_DOWN_SECONDS) continue;
        if (down != 0) set_status(rule, 0);
        candidate.reply_opcode = ICP_NO_REPLY;
        ICP_ASKED entry{&candidate, {}};
        entry.to.sin_family = AF_INET;
        entry.to.sin_port = htons(static_cast<uint16_t>(rule->icp_port));
        // A name that does not resolve says nothing of the peer itself.
        if (!peer_address(rule->host, &entry.to.sin_addr)) {
            putlog(LOGLEVEL_ICP, "error: cannot resolve ICP peer %s", rule->host.c_str());
            continue;
        }
        if (fd < 0) {
            // Opened for the first peer that resolves, so a rule set without ICP peers costs no
            // socket.
            fd = udp_socket();
            if (fd < 0) continue;
        }
        candidate.number = static_cast<int>(icp_number());
        // The same packet serves every peer and only the number changes, which ties each reply to
        // the one peer it was sent to.
        query->number = htonl(static_cast<uint32_t>(candidate.number));
        if (icp_packet_send(fd, &entry.to, query.get()) < 0) continue;
        // Only peers whose query went out are listed. The entry points into candidates, which must
        // not grow or be reordered until the replies are scored.
        asked.push_back(entry);
    }
    if (fd < 0) return;
    if (!asked.empty())
        icp_replies_take(fd, asked, cache_section ? cache_section->icptimeout_get() : 0);
    close(fd);

    for (ICP_ASKED& entry : asked) {
        proxy_candidate& candidate = *entry.candidate;
        if (candidate.reply_opcode == ICP_NO_REPLY) {
            putlog(LOGLEVEL_FORWARDING, "error: no ICP response received from %s",
                   candidate.rule->host.c_str());
            // Silence counts as a failure, so later requests do not spend their wait on this peer.
            // Peers that could not be resolved or sent to are not in the list and stay unmarked.
            set_status(candidate.rule, 1);
            continue;
        }
        candidate.score = icp_score(candidate.rule->icp_kind, candidate.reply_opcode);
    }
}

// Resolves the host of each enabled ICP rule until one matches the address; the port is not
// compared. The caller holds the section's lock, as the rules are walked.
bool ForwardSection::icp_peer_known(in_addr address)
{
    for (const Forward& rule : rules) {
        if (rule.icp_kind == ICP_NONE || !rule.enabled) continue;
        in_addr peer;
        if (peer_address(rule.host, &peer) && peer.s_addr == address.s_addr) return true;
    }
    return false;
}

namespace
{

// The reply to one datagram, built in place of the query; its opcode.
int icp_answer(icp_packet* packet, const sockaddr_in& from)
{
    bool known = false;
    if (forward_section != nullptr) {
        // The lock covers the rule walk only and is released before the cache lookup.
        ReadLock lock(*forward_section);
        known = forward_section->icp_peer_known(from.sin_addr);
    }
    char sender[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    // The defaults describe a bare header with INVALID; every path that finds no usable URL, a
    // denial included, keeps this length and so sends no payload back.
    int length = ICP_HEADER_SIZE;
    int opcode = ICP_OP_INVALID;
    if (!known) {
        putlog(LOGLEVEL_SECURITY, "ICP: query from %s denied: not an ICP peer", sender);
        opcode = ICP_OP_DENIED;
    } else if (packet->opcode != ICP_OP_QUERY) {
        putlog(LOGLEVEL_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(packet->opcode));
    } else {
        size_t area = packet->length - ICP_HEADER_SIZE;
        const char* text = packet->payload + 4;
        // The length test must come first: with less than 4 payload bytes, area - 4 would wrap to
        // a huge count. The search for the NUL is what lets text be used as a C string below.
        if (packet->length <= ICP_HEADER_SIZE + 4 || memchr(text, '\0', area - 4) == nullptr) {
            putlog(LOGLEVEL_ICP, "error: received ICP QUERY with no payload");
        } else if (URL* url = url_parse(text); url == nullptr) {
            putlog(LOGLEVEL_ICP, "error: received invalid URL in query");
        } else {
            size_t url_length = strlen(text) + 1;
            // A reply carries no requester address, so the URL moves down over those 4 bytes and
            // the length shrinks with it: 25 payload bytes become 21. The ranges overlap, hence
            // memmove.
            memmove(packet->payload, text, url_length);
            length = packet->length - 4;
            // The cache is asked with the URL rebuilt from its parsed parts, not with the peer's
            // own spelling of it.
            char* key = url_create(url);
            url_free(url);
            bool hit = cache_section != nullptr && cache_section->exists(key);
            putlog(LOGLEVEL_ICP, hit ? "hit: %s" : "miss: %s", key);
            free(key);
            opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
        }
    }
    packet->opcode = static_cast<uint8_t>(opcode);
    packet->length = htons(static_cast<uint16_t>(length));
    // Undoes the conversion made on receipt. The asking peer matches its reply by this number, so
    // it must go back unchanged.
    packet->number = htonl(packet->number);
    return opcode;
}

} // namespace

void icp_thread()
{
    int port = cache_section != nullptr ? cache_section->icpport_get() : 0;
    // A port of 0 or less, or no cache section, means that no queries are answered; the thread
    // just ends.
    if (port <= 0) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        if (fd >= 0) close(fd);
        putlog(LOGLEVEL_ERROR, "ICP: failed to start ICP thread");
        return;
    }
    putlog(LOGLEVEL_ICP, "network: listening on port *:%d", port);
    auto packet = std::make_unique<icp_packet>();
    for (;;) {
        struct pollfd watch = {fd, POLLIN, 0};
        // Waits without a time limit; an interrupted or failed poll simply starts the wait again.
        if (poll(&watch, 1, -1) <= 0) continue;
        sockaddr_in from{};
        // The socket does not block, so a datagram that is gone by the time it is read returns
        // here as an error instead of stalling the loop.
        if (icp_packet_receive(fd, &from, packet.get()) < 0) continue;
        // INVALID and DENIED are this responder's own answers: answering
        // one could set two responders answering each other for ever.
        bool answered = packet->opcode == ICP_OP_INVALID || packet->opcode == ICP_OP_DENIED;
        // Overwrites the opcode with that of the reply, which is why answered is worked out
        // beforehand.
        icp_answer(packet.get(), from);
        // Sent from the listening socket, so the reply carries the address and port the query went
        // to, which icp_replies_take checks on the asking side.
        if (!answered) icp_packet_send(fd, &from, packet.get());
    }
}
