#include "taxoras.h"

// The resolver's old compatibility names clash with the proxy's HEADER.
#define _ARPA_NAMESER_COMPAT_
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"

#ifndef ZV_TAXORA_ZONE
#define ZV_TAXORA_ZONE "cat.zelvantor.test"
#endif

const char* const taxora_zone = ZV_TAXORA_ZONE;

TAXORAS_Section* taxoras_section = nullptr;
bool (*taxoras_interface_request)(CONNECTION_T* connection) = nullptr;

const char* const TAXORA_NAMES[TAXORA_SCORES - 1] = {
    "ads",
    "adult",
    "adult_education",
    "arts",
    "chat",
    "drugs",
    "education",
    "fileshare",
    "finance",
    "gambling",
    "games",
    "government",
    "hacking",
    "hate",
    "highrisk",
    "housekeeping",
    "instantmessaging",
    "jobs",
    "leisure",
    "mail",
    "multimedia",
    "news",
    "porn",
    "proxy",
    "searchengines",
    "shopping",
    "social",
    "sports",
    "systemutils",
    "travel",
    "business",
};

namespace
{

constexpr int TX_CACHE_SIZE = 8111;
// The longest query name formed from a site and the zone.
constexpr size_t TX_QUERY_MAX = 1022;
// The resolver's wait per try, in seconds, and the tries (one retry): an
// unanswering server costs a request about 2 s per lookup.
constexpr int TX_RESOLVER_TIMEOUT = 1;
constexpr int TX_RESOLVER_TRIES = 2;

const std::map<std::string, int>& category_map()
{
    static const std::map<std::string, int> data = [] {
        std::map<std::string, int> map;
        for (int i = 0; i < TAXORA_SCORES - 1; i++)
            map.emplace(TAXORA_NAMES[i], i);
        return map;
    }();
    return data;
}

bool same_site(const TX_CACHE_ENTRY& entry, const char* site)
{
    return strcasecmp(entry.site.c_str(), site) == 0;
}

unsigned get16(const unsigned char* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

// Each worker keeps its own resolver state, set up on its first lookup.
struct RESOLVER {
    struct __res_state state = {};
    bool ready = false;
    ~RESOLVER()
    {
        if (ready) res_nclose(&state);
    }
};

res_state thread_resolver()
{
    thread_local RESOLVER resolver;
    if (!resolver.ready) {
        if (res_ninit(&resolver.state) != 0) return nullptr;
        resolver.state.retrans = TX_RESOLVER_TIMEOUT;
        resolver.state.retry = TX_RESOLVER_TRIES;
        resolver.ready = true;
    }
    return &resolver.state;
}

int resolver_mx_query(const char* name, unsigned char* answer, int size)
{
    res_state resolver = thread_resolver();
    if (resolver == nullptr) return -1;
    return res_nquery(resolver, name, ns_c_in, ns_t_mx, answer, size);
}

void profiles_change(const TAXORAS& rule, CONNECTION_T* connection)
{
    StringList& profiles = connection->profiles;
    const char* host = connection->request->host;
    char verb[1100];
    if (rule.log) snprintf(verb, sizeof(verb), "Taxoras: host:%s Added: ", host);
    for (const std::string& name : rule.add) {
        if (profiles.has(name)) continue;
        profiles.push_back(name);
        if (rule.log) StringList::show_p(verb, name);
    }
    if (rule.log) snprintf(verb, sizeof(verb), "Taxoras: host:%s Removed: ", host);
    for (const std::string& name : rule.remove) {
        profiles.erase(std::remove(profiles.begin(), profiles.end(), name), profiles.end());
        if (rule.log) StringList::show_p(verb, name);
    }
}

// Whether a category of the rule scores inside its range; logs what is
// malformed when the rule logs.
bool rule_matches(const TAXORAS& rule, const int* scores)
{
    if (rule.categories.empty()) {
        if (rule.log) putlog(LOGLEVEL_ERROR, "taxoras: malformed entry: category not specified.");
        return false;
    }
    if (rule.range.empty()) {
        if (rule.log)
            putlog(LOGLEVEL_ERROR, "taxoras: malformed entry: score range not specified.");
        return false;
    }
    TAXORA_RANGE range = taxora_range_parse(rule.range);
    for (const std::string& name : rule.categories) {
        if (name.empty()) {
            if (rule.log) putlog(LOGLEVEL_ERROR, "taxoras: malformed specification of category");
            continue;
        }
        int slot = taxora_category(name);
        if (slot < 0) continue;
        if (range.lo <= scores[slot] && scores[slot] <= range.hi) return true;
    }
    return false;
}

void taxoras_pass(CONNECTION_T* connection, int pass)
{
    TAXORAS_Section* section = taxoras_section;
    if (section == nullptr || !section->is_enabled()) return;
    const HEADER* request = connection->request;
    if (request == nullptr || request->host == nullptr || request->host[0] == '\0') return;
    if (taxoras_interface_request != nullptr && taxoras_interface_request(connection)) return;
    if (connection->taxoras[0] == -1) section->store_taxoras(connection);
    section->check_profiles(connection, pass);
}

} // namespace

int (*taxoras_mx_query)(const char* name, unsigned char* answer, int size) = resolver_mx_query;

int taxora_category(const std::string& name)
{
    const auto& data = category_map();
    auto found = data.find(name);
    return found == data.end() ? -1 : found->second;
}

TAXORA_RANGE taxora_range_parse(const std::string& text)
{
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        int n = atoi(text.c_str());
        return {n, n};
    }
    return {atoi(text.substr(0, dash).c_str()), atoi(text.c_str() + dash + 1)};
}

int getmx_parse(int* scores, const unsigned char* answer, int length)
{
    if (answer == nullptr || length < NS_HFIXEDSZ) return 0;
    length = std::min(length, TAXORA_ANSWER_MAX);
    const unsigned char* end = answer + length;
    const unsigned char* cp = answer + NS_HFIXEDSZ;
    for (unsigned questions = get16(answer + 4); questions > 0; questions--) {
        int skipped = dn_skipname(cp, end);
        if (skipped < 0 || end - (cp + skipped) < NS_QFIXEDSZ) return 0;
        cp += skipped + NS_QFIXEDSZ;
    }
    int count = 0;
    char name[NS_MAXDNAME];
    while (cp < end) {
        int used = dn_expand(answer, end, cp, name, sizeof(name));
        if (used < 0 || end - (cp + used) < NS_RRFIXEDSZ) break;
        cp += used;
        unsigned type = get16(cp);
        unsigned rdlength = get16(cp + 8);
        cp += NS_RRFIXEDSZ;
        if (static_cast<size_t>(end - cp) < rdlength) break;
        const unsigned char* next = cp + rdlength;
        if (type == ns_t_mx && rdlength >= 3) {
            unsigned preference = get16(cp);
            // The exchange must lie inside the record's own data.
            int exchange = dn_expand(answer, end, cp + 2, name, sizeof(name));
            if (exchange < 0 || exchange > static_cast<int>(rdlength) - 2) break;
            int slot = taxora_category(name);
            if (slot >= 0) {
                scores[slot] = static_cast<int>(preference);
                count++;
            }
        }
        cp = next;
    }
    return count;
}

int getmx(int* scores, const char* name)
{
    unsigned char answer[TAXORA_ANSWER_MAX];
    int length = taxoras_mx_query(name, answer, sizeof(answer));
    if (length < 0) return 0;
    return getmx_parse(scores, answer, std::min(length, TAXORA_ANSWER_MAX));
}

int tx_cache_key(int size, const char* site)
{
    if (size <= 0) return 0;
    uint32_t sum = 0;
    for (const char* p = site; *p != '\0'; p++) {
        int c = static_cast<signed char>(toupper(static_cast<unsigned char>(*p)));
        sum += static_cast<uint32_t>(size + 20 * c + (c >> 4) + (c >> 2));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

TAXORAS::TAXORAS(const Item& item)
    : enabled(item.field(TAXORAS_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(TAXORAS_RULE_COMMENT, Field::STRING).raw),
      log(item.field(TAXORAS_RULE_LOG, Field::BOOL).value),
      profiles(item.field(TAXORAS_RULE_PROFILES, Field::STRING_LIST).strings),
      categories(item.field(TAXORAS_RULE_CATEGORIES, Field::STRING_LIST).strings),
      range(item.field(TAXORAS_RULE_RANGE, Field::STRING).raw),
      add(item.field(TAXORAS_RULE_ADD, Field::STRING_LIST).strings),
      remove(item.field(TAXORAS_RULE_REMOVE, Field::STRING_LIST).strings)
{
}

TAXORAS_Section::TAXORAS_Section()
    : Section("Taxoras", SECTION_RWLOCK), enabled(&globals.at(TAXORAS_ENABLED, Field::BOOL).value),
      hints_dir(&globals.at(TAXORAS_HINTS_DIR, Field::STRING).raw)
{
    ASSERT(subsections.size() > TAXORAS_RULES);
    cache_init();
    category_map();
}

void TAXORAS_Section::update()
{
    rules.clear();
    if (!*enabled) return;
    for (const Item& item : subsections[TAXORAS_RULES].items)
        rules.emplace_back(item);
}

bool TAXORAS_Section::is_enabled()
{
    return atomic_read(enabled) != 0;
}

void TAXORAS_Section::check_profiles(CONNECTION_T* connection, int pass)
{
    ReadLock lock(*this);
    if (!*enabled) return;
    for (const TAXORAS& rule : rules) {
        if (!rule.enabled) continue;
        if (pass == 0 ? !rule.profiles.empty() : !profile_find(connection->profiles, rule.profiles))
            continue;
        if (rule_matches(rule, connection->taxoras)) profiles_change(rule, connection);
    }
}

bool TAXORAS_Section::store_taxoras(CONNECTION_T* connection)
{
    int scores[TAXORA_SCORES];
    if (!tx_cache_search(connection->request->host, scores)) return false;
    std::copy(std::begin(scores), std::end(scores), connection->taxoras);
    return true;
}

bool TAXORAS_Section::cache_init()
{
    if (tx_cache_create(TX_CACHE_SIZE) != 1) {
        putlog(LOGLEVEL_ERROR, "Taxoras: Failed to allocate Memory Taxoras cache");
        return false;
    }
    putlog(LOGLEVEL_ADVICE, "Taxoras: cache initialized for %d records and is ready to use",
           TX_CACHE_SIZE);
    putlog(LOGLEVEL_DEBUG, "Taxoras: Allocated %d Memory for cached records", TX_CACHE_SIZE * 4);
    return true;
}

int TAXORAS_Section::tx_cache_create(int size)
{
    if (size <= 0) {
        putlog(LOGLEVEL_ERROR, "Taxoras: size: %d is too small for cache, please increase it",
               size);
        return -1;
    }
    auto table = std::make_unique<TX_CACHE_TABLE>();
    table->buckets.resize(static_cast<size_t>(size));
    std::unique_lock lock(cache_lock);
    cache = std::move(table);
    return 1;
}

std::list<TX_CACHE_ENTRY>& TAXORAS_Section::bucket_of(const char* site)
{
    return cache->buckets[static_cast<size_t>(tx_cache_key(int(cache->buckets.size()), site))];
}

bool TAXORAS_Section::tx_cache_copy(const char* site, int* scores)
{
    std::shared_lock lock(cache_lock);
    if (!cache) return false;
    const auto& bucket = bucket_of(site);
    for (const TX_CACHE_ENTRY& entry : bucket)
        if (same_site(entry, site)) {
            std::copy(std::begin(entry.scores), std::end(entry.scores), scores);
            return true;
        }
    return false;
}

bool TAXORAS_Section::tx_cache_search(const char* site, int* scores)
{
    if (tx_cache_copy(site, scores)) return true;
    char query[TX_QUERY_MAX + 1];
    int found[TAXORA_SCORES] = {};
    size_t length = static_cast<size_t>(snprintf(query, sizeof(query), "%s.%s", site, taxora_zone));
    // A cut name would ask about another site.
    if (length > TX_QUERY_MAX || getmx(found, query) <= 0) {
        putlog(LOGLEVEL_ERROR, "Taxoras: failed to lookup site: %s", site);
        return false;
    }
    int total = 0;
    {
        std::unique_lock lock(cache_lock);
        if (!cache) return false;
        auto& bucket = bucket_of(site);
        // Another worker may have stored it meanwhile; one copy is enough.
        bool present =
            std::any_of(bucket.begin(), bucket.end(),
                        [site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); });
        if (!present) {
            cache->added_total++;
            cache->added_since_dump++;
            TX_CACHE_ENTRY& entry = bucket.emplace_back();
            entry.site = site;
            std::copy(std::begin(found), std::end(found), entry.scores);
        }
        total = cache->added_total;
    }
    putlog(LOGLEVEL_ADVICE, "taxoras: cache[%d]: Added :%s", total, site);
    std::copy(std::begin(found), std::end(found), scores);
    return true;
}

void TAXORAS_Section::update_tx_cache(const char* site, const int* scores)
{
    std::unique_lock lock(cache_lock);
    if (!cache) return;
    auto& bucket = bucket_of(site);
    TX_CACHE_ENTRY& entry = bucket.emplace_back();
    entry.site = site;
    std::copy(scores, scores + TAXORA_SCORES, entry.scores);
    cache->added_total++;
    cache->added_since_dump++;
}

void TAXORAS_Section::tx_cache_purge(const char* site)
{
    std::unique_lock lock(cache_lock);
    ASSERT(cache != nullptr);
    auto& bucket = bucket_of(site);
    bucket.remove_if([site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); });
}

int TAXORAS_Section::tx_cache_count(const char* site)
{
    std::shared_lock lock(cache_lock);
    if (!cache) return 0;
    const auto& bucket = bucket_of(site);
    return static_cast<int>(
        std::count_if(bucket.begin(), bucket.end(),
                      [site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); }));
}

void taxoras_first(CONNECTION_T* connection)
{
    taxoras_pass(connection, 0);
}

void taxoras_second(CONNECTION_T* connection)
{
    taxoras_pass(connection, 1);
}
