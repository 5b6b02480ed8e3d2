#include "limitrules.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "atom.h"
#include "connection.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "seams.h"
#include "socket.h"
#include "templates.h"

LimitSection* limit_section = nullptr;

namespace
{

// What a refusal shows and logs.
struct LIMIT_REFUSAL {
    const char* limit_type;
    const char* page; // when the rule names none
    const char* reason;
};

constexpr LIMIT_REFUSAL TIME_LIMITS = {"Time Limits", "blocked", "time limit restrictions"};
constexpr LIMIT_REFUSAL MAX_REQUESTS = {"Max Requests", "maxrequests", "max-requests restrictions"};

// What the rules decided for one request.
struct LIMIT_VERDICT {
    const LIMIT_REFUSAL* refusal = nullptr;
    std::string page;
    bool applied = false;
    // The lowest rate of the rules, 0 for none, and the shared group that
    // gives it, or null for a group of the request's own.
    unsigned rate = 0;
    LimitGroup* shared = nullptr;
};

uint64_t saturating_add(uint64_t total, uint64_t amount)
{
    return total > UINT64_MAX - amount ? UINT64_MAX : total + amount;
}

// Drops one reference on a group; the last one frees it, outside atomlock.
void group_release(LimitGroup* group)
{
    if (group == nullptr) return;
    bool last;
    {
        std::lock_guard<std::mutex> lock(atomlock);
        last = group->Delete() == 1;
    }
    if (last) delete group;
}

// Groups count bytes per second in an unsigned; a higher rate is no cap
// anyone can reach.
unsigned rate_of(const Field& field)
{
    return static_cast<unsigned>(std::min<uint64_t>(field.uvalue, UINT_MAX));
}

struct tm local_now()
{
    struct tm now = {};
    local_time(clock_now(), &now);
    return now;
}

// The request starts from no counts, no allowances and no rate: a kept-alive
// connection must not keep a previous request's cap.
void request_clear(CONNECTION_T* connection)
{
    connection->downloaded = 0;
    connection->download_limit = TRANSFER_UNLIMITED;
    connection->uploaded = 0;
    connection->upload_limit = TRANSFER_UNLIMITED;
    Socket* client = connection->client;
    if (client != nullptr && (client->read_limit != nullptr || client->write_limit != nullptr))
        client->SetRate(nullptr, nullptr);
}

bool limit_applies(const Limit& rule, const CONNECTION_T* connection, const struct tm& now)
{
    return rule.enabled && profile_find(connection->profiles, rule.profiles) &&
           rule.window.holds(now);
}

// The allowance a quota leaves after its total.
uint64_t allowance_of(uint64_t quota, uint64_t total)
{
    return total < quota ? quota - total : 0;
}

// Lowers one of the request's allowances to what the rule leaves, and shows
// that rule's quota in the page variable.
void allowance_apply(CONNECTION_T* connection, uint64_t quota, uint64_t total, uint64_t* limit,
                     const char* variable)
{
    if (quota == 0) return;
    uint64_t allowance = allowance_of(quota, total);
    if (allowance >= *limit) return;
    connection->variables[variable] = std::to_string(quota);
    *limit = allowance;
}

// A rule without a rate leaves the cap alone; a shared group counts only
// where it is the lowest rate.
void rate_apply(LIMIT_VERDICT* verdict, const Limit& rule)
{
    if (rule.rate == 0 || (verdict->rate != 0 && rule.rate >= verdict->rate)) return;
    verdict->rate = rule.rate;
    verdict->shared = nullptr;
    if (rule.flags & LIMIT_SHARED_RATE) {
        ASSERT(rule.group != nullptr);
        verdict->shared = rule.group;
    }
}

// The rules in order, with the lock held; the first refusing rule ends the
// test.
LIMIT_VERDICT rules_decide(const std::list<Limit>& rules, CONNECTION_T* connection,
                           const struct tm& now)
{
    LIMIT_VERDICT verdict;
    for (const Limit& rule : rules) {
        if (!limit_applies(rule, connection, now)) continue;
        const LIMIT_REFUSAL* refusal = nullptr;
        if (rule.block)
            refusal = &TIME_LIMITS;
        else if (rule.request_quota != 0 && rule.requests >= rule.request_quota)
            refusal = &MAX_REQUESTS;
        if (refusal != nullptr) {
            verdict.refusal = refusal;
            verdict.page = rule.page.empty() ? refusal->page : rule.page;
            return verdict;
        }
        allowance_apply(connection, rule.download_quota, rule.downloaded,
                        &connection->download_limit, "DOWNLOADLIMIT");
        allowance_apply(connection, rule.upload_quota, rule.uploaded, &connection->upload_limit,
                        "UPLOADLIMIT");
        if (rule.flags & LIMIT_COUNT_CACHED) connection->flags |= CONNECTION_COUNTCACHED;
        rate_apply(&verdict, rule);
        verdict.applied = true;
    }
    return verdict;
}

// Called with the lock held, so a shared group cannot go before the socket
// holds it.
void rate_attach(CONNECTION_T* connection, const LIMIT_VERDICT& verdict)
{
    if (verdict.rate == 0 || connection->client == nullptr) return;
    if (verdict.shared != nullptr) {
        connection->client->SetRate(nullptr, verdict.shared);
        return;
    }
    auto* group = new LimitGroup(verdict.rate);
    connection->client->SetRate(nullptr, group);
    // The socket's reference is the only one.
    group_release(group);
}

void refusal_send(CONNECTION_T* connection, const LIMIT_VERDICT& verdict)
{
    const LIMIT_REFUSAL& refusal = *verdict.refusal;
    if (&refusal == &TIME_LIMITS) putlog(LOGLEVEL_LIMITS, "blocked: time limit restrictions");
    connection->variables["FILTER"] = "User Limits";
    connection->variables["LIMIT_TYPE"] = refusal.limit_type;
    connection->keepalive_client = 0;
    if (template_section != nullptr) template_section->send(verdict.page.c_str(), connection, 404);
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_DENIED);
    entry.filter_name = "limit-section";
    entry.filter_reason = refusal.reason;
}

void applied_log(const CONNECTION_T* connection, const LIMIT_VERDICT& verdict)
{
    putlog(LOGLEVEL_LIMITS, "transfer download limit: %llu",
           static_cast<unsigned long long>(connection->download_limit));
    putlog(LOGLEVEL_LIMITS, "transfer upload limit: %llu",
           static_cast<unsigned long long>(connection->upload_limit));
    if (verdict.rate != 0) putlog(LOGLEVEL_LIMITS, "transfer download rate: %u", verdict.rate);
}

} // namespace

Limit::Limit(const Item& item)
    : enabled(item.field(LIMIT_ENABLED, Field::BOOL).value != 0),
      comment(item.field(LIMIT_COMMENT, Field::STRING).raw),
      profiles(item.field(LIMIT_PROFILES, Field::STRING_LIST).strings),
      block(item.field(LIMIT_BLOCK, Field::BOOL).value != 0),
      page(item.field(LIMIT_PAGE, Field::STRING).raw),
      window(item, LIMIT_MONTHS, item.field(LIMIT_RECURRING, Field::BOOL).value != 0),
      download_quota(item.field(LIMIT_DOWNLOAD_QUOTA, Field::FILE_SIZE).uvalue),
      upload_quota(item.field(LIMIT_UPLOAD_QUOTA, Field::FILE_SIZE).uvalue),
      request_quota(item.field(LIMIT_REQUEST_QUOTA, Field::UINT).uvalue),
      rate(rate_of(item.field(LIMIT_RATE, Field::FILE_SIZE))),
      flags(static_cast<unsigned>(item.field(LIMIT_FLAGS, Field::STRING_SELECT_MANY).value))
{
    if (flags & LIMIT_SHARED_RATE) group = new LimitGroup(rate);
}

Limit::Limit(const Limit& other)
    : enabled(other.enabled), comment(other.comment), profiles(other.profiles), block(other.block),
      page(other.page), window(other.window), download_quota(other.download_quota),
      upload_quota(other.upload_quota), request_quota(other.request_quota), rate(other.rate),
      flags(other.flags), downloaded(other.downloaded), uploaded(other.uploaded),
      requests(other.requests), group(other.group)
{
    if (group == nullptr) return;
    std::lock_guard<std::mutex> lock(atomlock);
    group->New();
}

Limit::~Limit()
{
    group_release(group);
}

LimitSection::LimitSection() : Section("limits", SECTION_RWLOCK)
{
    ASSERT(subsections.size() > LIMIT_RULES);
    enabled = &globals.at(LIMITS_ENABLED, Field::BOOL).value;
}

void LimitSection::update()
{
    rules.clear();
    int position = 0;
    for (const Item& item : subsections[LIMIT_RULES].items) {
        const Limit& rule = rules.emplace_back(item);
        position++;
        if (rule.enabled && rule.window.empty())
            putlog(LOGLEVEL_WARNING,
                   "limits: rule %d (%s): its time window holds no moment, so it never applies",
                   position, rule.comment.c_str());
    }
}

bool LimitSection::check_and_block(CONNECTION_T* connection)
{
    request_clear(connection);
    if (connection->bypass & BYPASS_LIMITS) return false;
    struct tm now = local_now();
    LIMIT_VERDICT verdict;
    {
        ReadLock lock(*this);
        if (!*enabled) return false;
        verdict = rules_decide(rules, connection, now);
        if (verdict.refusal == nullptr) rate_attach(connection, verdict);
    }
    // The page goes out without the lock: a client that does not read it
    // must not hold up the accounting of everyone else.
    if (verdict.refusal != nullptr) {
        refusal_send(connection, verdict);
        return true;
    }
    if (verdict.applied) applied_log(connection, verdict);
    return false;
}

void LimitSection::update(CONNECTION_T* connection)
{
    // No request was made: the client closed or sent nothing between two.
    if (connection->request == nullptr || (connection->bypass & BYPASS_LIMITS)) return;
    struct tm now = local_now();
    bool from_cache = connection->cachemap != nullptr && !(connection->flags & CONNECTION_STORING);
    {
        // Every request passes here: with nothing to count, the workers do
        // not queue for the write lock.
        ReadLock lock(*this);
        if (!*enabled || rules.empty()) return;
    }
    WriteLock lock(*this);
    if (!*enabled) return;
    for (Limit& rule : rules) {
        if ((rule.flags & LIMIT_NO_ACCOUNTING) || !limit_applies(rule, connection, now)) continue;
        if (rule.download_quota != 0 && (!from_cache || (rule.flags & LIMIT_COUNT_CACHED)))
            rule.downloaded = saturating_add(rule.downloaded, connection->downloaded);
        if (rule.upload_quota != 0)
            rule.uploaded = saturating_add(rule.uploaded, connection->uploaded);
        if (rule.request_quota != 0) rule.requests = saturating_add(rule.requests, 1);
    }
}

void LimitSection::reset()
{
    struct tm now = local_now();
    WriteLock lock(*this);
    if (!*enabled) return;
    for (Limit& rule : rules) {
        if (!rule.enabled || (rule.downloaded | rule.uploaded | rule.requests) == 0) continue;
        if (rule.window.holds(now)) continue;
        rule.downloaded = rule.uploaded = rule.requests = 0;
    }
}

bool limits_check_and_block(CONNECTION_T* connection)
{
    if (limit_section != nullptr) return limit_section->check_and_block(connection);
    request_clear(connection);
    return false;
}

void limits_update(CONNECTION_T* connection)
{
    if (limit_section != nullptr) limit_section->update(connection);
}

void limits_reset(void*)
{
    if (limit_section != nullptr) limit_section->reset();
}
