/*
 * Decides whether a client may use the proxy and applies the settings of the rule that admits it.
 * The stage function access_auth takes credentials from the request and has the section search its
 * allow and deny lists; the chosen rule is copied into the connection while the section's read
 * lock is held, since a reload destroys the rules. AUTH_REQUIRED in the connection's authflags
 * carries the outcome back and leads to a 401 or 407, while a client without credentials that no
 * rule admits gets a refusal page. PAM logins go through a password cache and then a detached
 * thread with a time limit.
 */
#include "access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "atom.h"
#include "blowfish.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "password_cache.h"
#include "profilerules.h"
#include "registry.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

AccessSection* access_section = nullptr;

namespace
{

// realm_get cuts the name to this length, so the realm sent in a challenge and the one compared
// with the Host line are the same text.
constexpr size_t REALM_MAX = 254;

// Rule passwords compared without a timing that tells how much of a guess
// was right: digests of both sides, compared in constant time.
bool same_secret(const std::string& expected, const char* given)
{
    // Hashing brings both sides to the same length, so the comparison covers the same number of
    // bytes whatever the lengths of the passwords.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(given), strlen(given), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Replaces an owned C string by a fresh copy of at most ACCESS_CREDENTIAL_MAX characters. The text
// arrives as a std::string, which stays valid when the old string is freed.
void text_replace(char** slot, const std::string& text)
{
    free(*slot);
    *slot = xstrdup(text.substr(0, ACCESS_CREDENTIAL_MAX).c_str());
}

// "who@address", the identity in logs.
void identity_set(CONNECTION_T* connection, const char* who, const std::string& address)
{
    // A kept-alive client is named again at every request: the same name
    // is kept as it is.
    std::string_view held = text_or_empty(connection->username);
    std::string_view name = who;
    if (held.size() == name.size() + 1 + address.size() && held.starts_with(name) &&
        held[name.size()] == '@' && held.ends_with(address))
        return;
    text_replace(&connection->username, std::string(who) + "@" + address);
}

bool dotted_quad(const char* text)
{
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

// The range parser throws on anything but a dotted quad.
bool ranges_hold(const IpRangeList& ranges, const std::string& address)
{
    return dotted_quad(address.c_str()) && ranges.has(address);
}

// Bytes are read as unsigned, so those from 0x80 up, as in UTF-8 names, pass; as signed chars they
// would be negative and count as control characters.
bool credentials_printable(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7f) return false;
    return true;
}

// Falls back to proxyhost while there is no general section.
std::string realm_get()
{
    std::string realm = general_section != nullptr ? general_section->hostname_get() : proxyhost;
    return realm.substr(0, REALM_MAX);
}

// True also for a missing or empty host. For "proxy:8080" the colon at index 5 gives length 5,
// which must equal the realm's length, so a realm that merely begins with the host does not match.
// Case is ignored.
bool absent_or_realm(const char* host, const std::string& realm)
{
    if (host == nullptr || *host == '\0') return true;
    // A Host line names the port too when it is not the default one.
    const char* colon = strchr(host, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - host) : strlen(host);
    return length == realm.size() && strncasecmp(host, realm.c_str(), length) == 0;
}

// The value carrying the client's credentials for this proxy, or NULL.
const char* credentials_value(const HEADER* request, const std::string& realm)
{
    // Requests of the other types carry them in Proxy-Authorization. A null result makes
    // access_auth treat the client as one that sent none.
    if (request->type != HEADER_TRANSPARENT) return request->proxy_authorization;
    // An origin-form request's Authorization is for this host only when it
    // names this host.
    if (!absent_or_realm(request->host_header, realm) || !absent_or_realm(request->host, realm))
        return nullptr;
    return request->authorization;
}

// Holds the decoded credentials and wipes them when done.
class Credentials
{
public:
    // Keeps the buffer a valid empty string until something is decoded into it.
    Credentials() { decoded_[0] = '\0'; }
    ~Credentials()
    {
        array_free(pieces_);
        // A plain memset of an object about to die could be optimised away; OPENSSL_cleanse is
        // not.
        OPENSSL_cleanse(decoded_, sizeof decoded_);
    }
    // A copy would free the same pieces a second time.
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // The user name and password of a "scheme base64" value: false unless it
    // decodes into exactly two pieces separated by colons, within bounds and
    // without control characters.
    bool decode(const char* value)
    {
        const char* blank = strchr(value, ' ');
        if (blank == nullptr) return false;
        const char* encoded = blank + 1;
        // More text than the buffer can take counts as no credentials, not
        // as a cut-off password.
        if (strlen(encoded) / 4 * 3 >= sizeof decoded_) return false;
        // The count is held against strlen next: a zero byte inside the decoded data makes the
        // string shorter than the count, and the credentials are refused instead of being cut at
        // that byte.
        int count = from64tobits(decoded_, encoded, sizeof decoded_);
        // A bad group ends the text; what came before it stands.
        if (count >= 0 && strlen(decoded_) != static_cast<size_t>(count)) return false;
        if (!credentials_printable(decoded_)) return false;
        pieces_ = string_break(decoded_, ':');
        return array_length(pieces_) == 2;
    }
    // These index the pieces unchecked, so they may be called only after decode returned true, and
    // the pointers are good only while this object lives.
    char* user() const { return pieces_[0]; }
    char* password() const { return pieces_[1]; }

private:
    char decoded_[ACCESS_DECODED_MAX];
    char** pieces_ = nullptr;
};

// Shared by the challenge and the refusal. The file stands in when the request has no url, and a
// missing value is logged as empty text.
void answer_log_fields(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    LogEntry& entry = connection->logentry;
    entry.method = text_or_empty(request->method);
    entry.url = text_or_empty(request->url != nullptr ? request->url : request->file);
}

HEADER* response_new(int code)
{
    HEADER* response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = code;
    // An explicit length of zero tells the client where a bodyless answer ends, which a challenge
    // needs in order to keep the connection open.
    response->flags |= HEADER_LENGTH;
    response->content_length = 0;
    return response;
}

// 401 or 407 with the scheme and realm, no body, the connection kept for
// the retry.
void challenge_prepare(CONNECTION_T* connection, Filebuf* body, const std::string& realm)
{
    // An origin-form request is answered as by a web server, with 401 and WWW-Authenticate; the
    // others get the proxy's 407 and Proxy-Authenticate.
    bool origin = connection->request->type == HEADER_TRANSPARENT;
    HEADER* response = response_new(origin ? 401 : 407);
    // The realm has at most 254 characters, so the value has at most 13 + 254 + 1 = 268 before the
    // cut.
    std::string value = ("Basic realm=\"" + realm + "\"").substr(0, ACCESS_CREDENTIAL_MAX);
    (origin ? response->www_authenticate : response->proxy_authenticate) = xstrdup(value.c_str());
    connection->response = response;
    connection->keepalive_client = 1;
    if (body != nullptr) body->Resize(0);
    answer_log_fields(connection);
}

} // namespace

// The "noaccess" page, with its template's status or 200.
void access_refusal_prepare(CONNECTION_T* connection, Filebuf* body)
{
    putlog_ip(LOGLEVEL_SECURITY, "", connection->ip, "Access Denied by Access Restrictions");
    // Stays -1 when there is no template section to set it, which selects 200 below.
    int code = -1;
    std::unique_ptr<Filebuf> page(template_section != nullptr
                                      ? template_section->get(connection, "noaccess", &code)
                                      : nullptr);
    HEADER* response = response_new(code != -1 ? code : 200);
    // A refusal is no content of the URL for a cache on the way.
    response->cache_control = xstrdup("no-cache");
    if (page != nullptr) {
        response->content_type = xstrdup(page->type != nullptr ? page->type : "text/html");
        // The page's data moves into body without a copy, and what body held before goes away with
        // page.
        if (body != nullptr) body->Swap(page.get());
    } else if (body != nullptr) {
        body->Resize(0);
    }
    connection->response = response;
    // Unlike a challenge, a refusal invites no retry, so the connection is not kept.
    connection->keepalive_client = 0;
    answer_log_fields(connection);
}

namespace
{

// The order of the items is kept, and it matters: first_match stops at the first rule that fits.
void rule_list_add(std::vector<std::unique_ptr<Access>>& list, const Subsection& subsection)
{
    for (const Item& item : subsection.items)
        list.push_back(std::make_unique<Access>(item));
}

void stats_take(CONNECTION_T* connection, Stats* stats)
{
    // A kept-alive client mostly meets the rule it met before: its reference
    // stands, and the lock every request would take is left alone. Only the
    // connection's own thread changes its set.
    if (connection->stats == stats) return;
    Stats* previous;
    {
        // The pointer is switched and the new reference taken in one locked step, so nobody
        // holding atomlock sees the connection point to stats it has not yet referenced.
        std::lock_guard<std::mutex> lock(atomlock);
        previous = connection->stats;
        connection->stats = stats;
        if (stats != nullptr) stats->New();
    }
    // Done once the lock is given back and the connection no longer points to the old stats.
    stats_release(previous);
}

} // namespace

// ---- rules ----

Access::Access() : permissions(~ACCESS_INTERFACE), stats(userstats_init()) {}

// Fields are read by index and type, so the ACCESS_RULE constants must agree with the layout of
// the item. The profiles text is split at commas: "a,b" gives two names.
Access::Access(const Item& item)
    : enabled(item.field(ACCESS_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(ACCESS_RULE_COMMENT, Field::STRING).raw),
      log_profiles(item.field(ACCESS_RULE_LOG_PROFILES, Field::BOOL).value),
      reserved(item.field(ACCESS_RULE_RESERVED, Field::STRING_LIST).strings),
      listen(item.field(ACCESS_RULE_LISTEN, Field::STRING_LIST).strings),
      ips(item.field(ACCESS_RULE_IP, Field::IP_RANGE_LIST).ips),
      pam(item.field(ACCESS_RULE_PAM, Field::BOOL).value),
      user(item.field(ACCESS_RULE_USER, Field::STRING).raw),
      password(item.field(ACCESS_RULE_PASSWORD, Field::STRING).raw),
      permissions(static_cast<unsigned>(
          item.field(ACCESS_RULE_PERMISSIONS, Field::STRING_SELECT_MANY).value)),
      bypass(
          static_cast<unsigned>(item.field(ACCESS_RULE_BYPASS, Field::STRING_SELECT_MANY).value)),
      login_user(item.field(ACCESS_RULE_LOGIN_USER, Field::STRING).raw),
      login_password(item.field(ACCESS_RULE_LOGIN_PASSWORD, Field::STRING).raw),
      profiles(item.field(ACCESS_RULE_PROFILES, Field::STRING).raw, ','), stats(userstats_init())
{
    // Only a PAM rule reads its user as an expression; one that does not
    // compile (logged) matches no user rather than every one.
    if (pam && !user.empty()) {
        user_expression = reg_compile(user.c_str(), REG_ICASE);
        // In matches a null expression means any user, so a failed compile needs a flag of its own
        // to be told from an absent expression.
        user_expression_broken = user_expression == nullptr;
    }
}

// Gives up the rule's own reference to its stats. Connections that took theirs in stats_take still
// hold it after a reload has destroyed the rule.
Access::~Access()
{
    if (user_expression != nullptr) reg_free(user_expression);
    stats_release(stats);
}

// A rule without PAM asks for a login only if it has both a user and a password. With either one
// empty, setup names the client "anonymous" and demands nothing.
bool Access::requires_credentials() const
{
    return pam || (!user.empty() && !password.empty());
}

bool listen_entry_matches(const std::string& entry, const char* interface, int port)
{
    if (entry == "*:*") return true;
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return false;
    std::string address = entry.substr(0, colon);
    std::string port_text = entry.substr(colon + 1);
    if (port_text != "*" && atoi(port_text.c_str()) != port) return false;
    // No local address is longer than a dotted quad.
    if (address.size() > 15) return false;
    return address == "*" || address == text_or_empty(interface);
}

std::string forwarded_client(const char* value)
{
    const char* last = strrchr(value, ',');
    std::string client(last != nullptr ? last + 1 : value);
    // For text of blanks only, npos makes this erase everything, and npos + 1 wraps to 0 in the
    // next line, so the result is empty.
    client.erase(0, client.find_first_not_of(" \t"));
    client.erase(client.find_last_not_of(" \t") + 1);
    return client;
}

// ---- the section ----

AccessSection::AccessSection()
    : Section("access", SECTION_RWLOCK),
      allow_first(&globals.at(ACCESS_ALLOW_FIRST, Field::BOOL).value),
      trusted_forwarders(&globals.at(ACCESS_TRUSTED_FORWARDERS, Field::IP_RANGE_LIST).ips)
{
    // Hooks access_auth into the authentication stage of request processing.
    processors.Add(access_auth, PROCESSOR_AUTH);
}

// Destroys every rule before building the new ones, so a pointer returned by check is dead after
// this. Callers therefore keep the read lock until they are done with the rule.
void AccessSection::update()
{
    allow.clear();
    deny.clear();
    rule_list_add(allow, subsections.at(ACCESS_ALLOW));
    rule_list_add(deny, subsections.at(ACCESS_DENY));
}

// The address that rules and log names go by: the peer's own, or the forwarded one if the peer
// itself is in trusted_forwarders. Reads section settings, so the callers hold the read lock.
std::string AccessSection::client_address(const CONNECTION_T* connection) const
{
    const char* ip = text_or_empty(connection->ip);
    const char* forwarded =
        connection->request != nullptr ? connection->request->x_forwarded_for : nullptr;
    // An empty list would hold every address; here it means nobody is trusted.
    if (forwarded == nullptr || trusted_forwarders->empty() ||
        !ranges_hold(*trusted_forwarders, ip))
        return ip;
    std::string client = forwarded_client(forwarded);
    // Anything but a plain dotted quad is not believed.
    return dotted_quad(client.c_str()) ? client : ip;
}

bool AccessSection::matches(const Access& rule, bool denying, const CONNECTION_T* connection,
                            const std::string& address, const char* user,
                            const char* password) const
{
    // The tests narrow down step by step: enabled, local address and port, client address, then
    // credentials. An empty listen or ip list sets no limit.
    if (!rule.enabled) return false;
    if (!rule.listen.empty()) {
        bool listened = false;
        for (const std::string& entry : rule.listen)
            listened =
                listened || listen_entry_matches(entry, connection->interface, connection->port);
        if (!listened) return false;
    }
    // An address that is not a dotted quad fits no rule that lists ranges.
    if (!rule.ips.empty() && !ranges_hold(rule.ips, address)) return false;
    // A name without a password, or the reverse, counts as no credentials.
    bool credentials = user != nullptr && password != nullptr;
    if (rule.pam) {
        // Only the user name is looked at here; the password of a PAM rule is checked later by
        // pam_verify. reg_exec gives 0 on a match.
        if (rule.user_expression_broken) return false;
        return rule.user_expression == nullptr || !credentials ||
               reg_exec(rule.user_expression, user) == 0;
    }
    // A deny rule without a user holds whatever the client sends: credentials
    // must not be a way around it.
    if (rule.user.empty()) return !credentials || denying;
    // A rule with a user also fits a client that sent no credentials. That is how an allow rule
    // gets to setup, which then sets AUTH_REQUIRED and so brings about the challenge.
    if (!credentials) return true;
    // Exact and case-sensitive, unlike the expression of a PAM rule. A rule with a user but no
    // password takes whatever password is sent.
    if (rule.user != user) return false;
    return rule.password.empty() || same_secret(rule.password, password);
}

const Access* AccessSection::first_match(const std::vector<std::unique_ptr<Access>>& list,
                                         const CONNECTION_T* connection, const std::string& address,
                                         const char* user, const char* password) const
{
    // The deny list is recognised by its address, so the callers must pass the member itself and
    // not a copy.
    for (const std::unique_ptr<Access>& rule : list)
        if (matches(*rule, &list == &deny, connection, address, user, password)) return rule.get();
    return nullptr;
}

// Returns the rule that admits the client, or null. The pointer may refer to an element of the
// allow list, so the read lock must be held for as long as it is used.
const Access* AccessSection::check(CONNECTION_T* connection, const char* user, const char* password)
{
    std::string address = client_address(connection);
    // Allow first: the client needs an allow rule and must meet no deny rule. One that fits both
    // lists is turned away.
    if (*allow_first) {
        const Access* allowed = first_match(allow, connection, address, user, password);
        if (allowed == nullptr) return nullptr;
        return first_match(deny, connection, address, user, password) != nullptr ? nullptr
                                                                                 : allowed;
    }
    // Deny first: a client that no deny rule fits gets the default rule, even if an allow rule
    // would fit too. One that a deny rule fits can still be let in by an allow rule, so a client
    // in both lists is admitted.
    if (first_match(deny, connection, address, user, password) == nullptr) return &default_rule;
    return first_match(allow, connection, address, user, password);
}

void AccessSection::setup(CONNECTION_T* connection, const Access* rule)
{
    // Set before any password is checked; the check_and_setup that takes credentials clears it
    // again once they have been accepted.
    if (rule->requires_credentials())
        connection->authflags |= AUTH_REQUIRED;
    else
        identity_set(connection, "anonymous", client_address(connection));
    // Emptied first, or a kept-alive client would collect the profiles of every rule it has met.
    // Empty and repeated names are skipped below.
    connection->profiles.clear();
    for (const std::string& profile : rule->profiles) {
        if (profile.empty() || connection->profiles.has(profile)) continue;
        connection->profiles.push_back(profile);
        if (rule->log_profiles) StringList::show_p("Added", profile);
    }
    // Bypass flags are added to those the connection already has, while the permissions replace
    // the old ones.
    connection->bypass |= rule->bypass;
    connection->permissions = rule->permissions;
    connection->login_user = rule->login_user;
    connection->login_password = rule->login_password;
    stats_take(connection, rule->stats);
}

// Asks the password cache first and PAM only if the cache has no verdict. Both texts must have
// from 1 to ACCESS_CREDENTIAL_MAX characters.
bool AccessSection::pam_verify(CONNECTION_T* connection, char* user, char* password)
{
    const char* ip = text_or_empty(connection->ip);
    size_t user_length = strlen(user);
    size_t password_length = strlen(password);
    if (user_length == 0 || password_length == 0 || user_length > ACCESS_CREDENTIAL_MAX ||
        password_length > ACCESS_CREDENTIAL_MAX) {
        putlog(LOGLEVEL_WARNING,
               "security: [IP:%s] authentication failed either username or password is more "
               "than 510 characters",
               ip);
        return false;
    }
    // The cache is keyed by a digest of both texts, so a changed password leads to a different
    // entry.
    std::string key = password_cache_digest(user, password);
    // With authflag set the cache is not consulted and every login goes to PAM.
    int cached = authflag ? PASSWORD_CACHE_NONE : check_password_cache(key.c_str());
    if (cached == PASSWORD_CACHE_BAD) {
        putlog(LOGLEVEL_WARNING, "security: authentication failed for %s@%s by cache", user, ip);
        return false;
    }
    if (cached != PASSWORD_CACHE_GOOD) {
        int seconds = general_section ? general_section->ctimeout_get(connection) : 0;
        // At least one second, so that a timeout of 0 or a missing general section does not fail
        // every login at once.
        int result = auth_pam_within(user, password, std::max(seconds, 1));
        if (result != 0) {
            // Also stores the failure in the cache when the code is a verdict on the credentials.
            display_pam_msg(result, key.data());
            putlog(LOGLEVEL_SECURITY, "PAM authentication failed for %s@%s", user, ip);
            return false;
        }
        putlog_ip(LOGLEVEL_SECURITY, "", ip, "PAM: authentication succeeded for %s", user);
    }
    // Reached after a cache hit too, so a good entry is written again at each use.
    update_password_cache(key.c_str(), PASSWORD_CACHE_GOOD);
    return true;
}

// Returns nothing: the caller learns the outcome from AUTH_REQUIRED in authflags.
void AccessSection::check_and_setup(CONNECTION_T* connection, char* user, char* password)
{
    const char* ip = text_or_empty(connection->ip);
    bool proxy_credentials = connection->request->type != HEADER_TRANSPARENT;
    std::string address;
    {
        // Held through the PAM call as well, because the rule points into lists that update
        // clears.
        ReadLock lock(*this);
        const Access* rule = check(connection, user, password);
        if (rule == nullptr && proxy_credentials) {
            // Credentials no rule takes may be meant for a parent: the client
            // is treated as one that sent none.
            rule = check(connection, nullptr, nullptr);
            if (rule != nullptr) setup(connection, rule);
            return;
        }
        if (rule == nullptr) {
            connection->authflags |= AUTH_REQUIRED;
            putlog(LOGLEVEL_WARNING, "security: authentication failed for %s@%s", user, ip);
            return;
        }
        if (rule->pam && !pam_verify(connection, user, password)) {
            // Makes access_auth send the challenge again, so the client can try other credentials.
            connection->authflags |= AUTH_REQUIRED;
            return;
        }
        if (!rule->pam && rule != &default_rule)
            putlog(LOGLEVEL_DEBUG, "security: [IP:%s] authentication succeeded for %s", ip, user);
        setup(connection, rule);
        bypass_check(connection);
        profiles_update(connection);
        // Must follow setup, which sets this flag for each rule that requires credentials. Cleared
        // earlier, it would come back and an accepted client would be challenged again.
        connection->authflags &= ~AUTH_REQUIRED;
        // The default rule checks no credentials: the client stays anonymous.
        if (rule == &default_rule) return;
        if (proxy_credentials) connection->authflags |= AUTH_PROXY_CREDENTIALS_USED;
        // Worked out under the lock, because it reads trusted_forwarders; naming the client
        // afterwards needs no lock.
        address = client_address(connection);
    }
    // Replaces the "anonymous" that setup gives under a rule that requires no credentials.
    identity_set(connection, user, address);
}

// For a client without credentials. True means that a rule fits, which may still be one that
// demands a login; false means that the refusal page is due.
bool AccessSection::check_and_setup(CONNECTION_T* connection)
{
    {
        ReadLock lock(*this);
        const Access* rule = check(connection, nullptr, nullptr);
        if (rule != nullptr) {
            setup(connection, rule);
            return true;
        }
    }
    putlog_ip(LOGLEVEL_SECURITY, "", connection->ip,
              "access policy has refused connection on port %d", connection->port);
    // The pipeline writes the records once the refusal is sent, with its
    // URL and status.
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_DENIED);
    entry.filter_name = "access-section";
    entry.filter_reason = "access policy restrictions";
    return false;
}

// Only codes that judge the user or the password are cached as bad. Others, such as the
// PAM_AUTHINFO_UNAVAIL of a timeout, may pass, so the next attempt asks PAM again instead of being
// refused from the cache.
void AccessSection::display_pam_msg(int code, char* key)
{
    switch (code) {
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_NEW_AUTHTOK_REQD:
        update_password_cache(key, PASSWORD_CACHE_BAD);
        break;
    default:
        break;
    }
    putlog(LOGLEVEL_ERROR, "security: system: %s", pam_code_text(code).c_str());
}

// ---- the stage ----

int access_auth(CONNECTION_T* connection, Filebuf* body)
{
    // A return of 0 lets the request go on; 1 means that connection->response holds the answer to
    // send.
    if (access_section == nullptr || connection->request == nullptr) return 0;
    // A kept-alive connection may still carry this flag from the request before.
    connection->authflags &= ~AUTH_PROXY_CREDENTIALS_USED;
    std::string realm = realm_get();
    const char* value = credentials_value(connection->request, realm);
    if (value != nullptr) {
        Credentials credentials;
        if (credentials.decode(value))
            access_section->check_and_setup(connection, credentials.user(), credentials.password());
    } else {
        if (!access_section->check_and_setup(connection)) {
            access_refusal_prepare(connection, body);
            return 1;
        }
        statincr_ipaddresses(connection);
    }
    // Set either by a fitting rule that wants a login or by credentials that were turned down.
    if (!(connection->authflags & AUTH_REQUIRED)) return 0;
    challenge_prepare(connection, body, realm);
    return 1;
}

// ---- PAM ----

namespace
{

// PAM's delay after a failure would hold the worker; refusals are answered
// at once.
void no_fail_delay(int, unsigned, void*) {}

// Indexed by the PAM code itself, so the order must follow the codes. Entry 0 is null because 0 is
// PAM_SUCCESS, and each of the others holds one %d for the code.
const char* const PAM_CODE_TEXTS[] = {
    nullptr,
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has "
    "been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
    "returned if the machine security policies require that the password should be changed "
    "beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control "
    "flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available "
    "yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
    "stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Must stay the last index of the table above, as it bounds the lookup in pam_code_text.
constexpr int PAM_CODE_LAST = 32;
constexpr size_t PAM_TEXT_MAX = 2046;

} // namespace

std::string pam_code_text(int code)
{
    // Codes without a text, PAM_SUCCESS among them, give an empty string.
    if (code < 1 || code > PAM_CODE_LAST) return "";
    std::string text = PAM_CODE_TEXTS[code];
    // Code 7 gives "[pam: 7: PAM_AUTH_ERR] Authentication failure". A text without %d would make
    // replace throw, as find would return npos.
    text.replace(text.find("%d"), 2, std::to_string(code));
    return text.substr(0, PAM_TEXT_MAX);
}

// Every message, whatever its style, is answered with the password.
int auth_pam_talker(int count, const struct pam_message**, struct pam_response** responses,
                    void* data)
{
    // Checked before the count is used as the size of an allocation.
    if (count <= 0 || count > PAM_MAX_NUM_MSG || responses == nullptr) return PAM_CONV_ERR;
    const auto* talk = static_cast<const PAM_TALK*>(data);
    // PAM frees the responses and their texts.
    auto* answers =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        // Each answer needs a copy of its own, since PAM frees them one by one.
        answers[i].resp = strdup(talk->password);
        answers[i].resp_retcode = 0;
    }
    *responses = answers;
    return PAM_SUCCESS;
}

namespace
{

// One call on its own thread; shared by the thread and the worker, so
// either may be the last to let go of it.
struct PAM_CALL {
    // The texts are copies, because the worker may give up and drop its own while PAM still reads
    // them. The mutex guards done, abandoned and result.
    std::string user;
    std::string password;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool abandoned = false;
    int result = PAM_AUTHINFO_UNAVAIL;
};

std::mutex pam_strays_lock;
// The number of calls whose worker stopped waiting while PAM is still busy with them. Where both
// locks are needed, the call's mutex is taken first.
int pam_strays = 0;

void pam_call_run(const std::shared_ptr<PAM_CALL>& call)
{
    // Runs without the mutex, so that the worker can time out and mark the call abandoned
    // meanwhile.
    int result = auth_pam(call->user.data(), call->password.data());
    // Wiped before the worker is told, so this copy does not outlive the call to PAM.
    OPENSSL_cleanse(call->password.data(), call->password.size());
    std::lock_guard<std::mutex> guard(call->mutex);
    call->result = result;
    call->done = true;
    // The worker marks the call and raises the count under the same mutex, so the count is lowered
    // exactly once for each stray and not before it was raised.
    if (call->abandoned) {
        std::lock_guard<std::mutex> strays(pam_strays_lock);
        pam_strays--;
    }
    call->done_signal.notify_one();
}

bool pam_strays_full()
{
    std::lock_guard<std::mutex> guard(pam_strays_lock);
    return pam_strays >= PAM_STRAYS_MAX;
}

} // namespace

// Runs auth_pam with a time limit. A hanging PAM module cannot be stopped, so the thread is left
// behind and counted; once PAM_STRAYS_MAX are left behind, new logins are refused without starting
// another.
int auth_pam_within(const char* user, const char* password, int seconds)
{
    if (pam_strays_full()) {
        putlog(LOGLEVEL_ERROR, "security: PAM: %d calls still unanswered, login of %s refused",
               PAM_STRAYS_MAX, user);
        return PAM_AUTHINFO_UNAVAIL;
    }
    auto call = std::make_shared<PAM_CALL>();
    call->user = user;
    call->password = password;
    try {
        // Detached, since joining a hung thread would hold the worker just as the direct call
        // would. The shared pointer handed over keeps the call alive for it.
        std::thread(pam_call_run, call).detach();
    } catch (const std::system_error&) {
        putlog(LOGLEVEL_ERROR, "security: PAM: no thread for the login of %s", user);
        return PAM_AUTHINFO_UNAVAIL;
    }
    // The condition is tested under the lock before waiting, so a call that finished earlier
    // returns at once and its signal is not missed.
    std::unique_lock<std::mutex> lock(call->mutex);
    if (call->done_signal.wait_for(lock, std::chrono::seconds(seconds), [&] { return call->done; }))
        return call->result;
    // Still under the call's mutex, so the thread cannot finish between the failed wait and this
    // mark.
    call->abandoned = true;
    {
        std::lock_guard<std::mutex> strays(pam_strays_lock);
        pam_strays++;
    }
    putlog(LOGLEVEL_ERROR, "security: PAM: no answer within %d seconds for %s", seconds, user);
    return PAM_AUTHINFO_UNAVAIL;
}

int auth_pam(char* user, char* password)
{
    // PAM keeps a pointer to this local, so the handle has to be ended before the function
    // returns.
    PAM_TALK talk = {user, password};
    struct pam_conv conversation = {auth_pam_talker, &talk};
    pam_handle_t* handle = nullptr;
    int result = pam_start(pamfile, user, &conversation, &handle);
    if (result == PAM_SUCCESS) {
        pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_fail_delay));
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        // A right password is not enough: the account itself must be valid too, so an expired one
        // is refused here.
        if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    // The handle stays null if pam_start failed before creating one.
    if (handle != nullptr) pam_end(handle, 0);
    return result;
}
