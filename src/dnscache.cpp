#include "dnscache.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "global.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"

HOSTENT* (*dnscache_resolver)(const char* name) = p_gethostbyname;

namespace
{

std::string cache_key(const char* name)
{
    std::string key(name);
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

// A new record of a dotted quad; NULL when the text is not one.
HOSTENT* hostent_from_text(const char* dotted)
{
    struct in_addr address;
    if (inet_pton(AF_INET, dotted, &address) != 1) return nullptr;
    return hostent_new(reinterpret_cast<const char*>(&address));
}

void hostent_to_text(const HOSTENT* host, char text[INET_ADDRSTRLEN])
{
    if (inet_ntop(AF_INET, host->addr, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
}

HOSTENT* lookup_failed(const std::string& key)
{
    performance_log->set_dns_fail(1);
    putlog(LOGLEVEL_ERROR, "DNS: failed: %s", key.c_str());
    return nullptr;
}

enum CACHED { CACHED_NONE, CACHED_ADDRESS, CACHED_FAILURE };

// A fresh entry's address, or a recent failure; stale entries are dropped.
CACHED cache_hit(const std::string& key, time_t now, char address[INET_ADDRSTRLEN])
{
    MutexGuard lock(&global->dnscache_lock);
    HASH_ENTRY* entry = hash_search(global->dnscache, key.c_str());
    if (entry != nullptr && entry->time + DNSCACHE_LIFETIME >= now) {
        s_strncpy(address, static_cast<const char*>(entry->data), INET_ADDRSTRLEN);
        return CACHED_ADDRESS;
    }
    if (entry != nullptr) hash_purge(global->dnscache, key.c_str());
    HASH_TABLE* failed = global->dnsfailed;
    entry = failed != nullptr ? hash_search(failed, key.c_str()) : nullptr;
    if (entry == nullptr) return CACHED_NONE;
    if (entry->time + DNSCACHE_FAILED_LIFETIME > now) return CACHED_FAILURE;
    hash_purge(failed, key.c_str());
    return CACHED_NONE;
}

// Without it every request for a name that does not resolve (the usual
// answer of a blacklist zone) would cost a query and an error line.
void failure_store(const std::string& key, time_t now)
{
    MutexGuard lock(&global->dnscache_lock);
    if (global->dnsfailed == nullptr) return;
    HASH_ENTRY* entry = hash_insert(global->dnsfailed, key.c_str(), xstrdup(""));
    entry->time = now;
}

// An entry another thread stored meanwhile stays, with this lookup's time.
void cache_store(const std::string& key, time_t now, const char* address)
{
    MutexGuard lock(&global->dnscache_lock);
    HASH_ENTRY* entry = hash_insert(global->dnscache, key.c_str(), xstrdup(address));
    entry->time = now;
}

bool cacheable(const std::string& key)
{
    return key.size() <= static_cast<size_t>(DNSCACHE_NAME_MAX);
}

} // namespace

HOSTENT* net_dns(const char* name)
{
    if (name == nullptr) return nullptr;
    std::string key = cache_key(name);
    if (isip(name)) {
        HOSTENT* host = hostent_from_text(name);
        return host != nullptr ? host : lookup_failed(key);
    }
    // The resolver would read it as an address that rules written for the
    // dotted quad do not see.
    if (isip_alias(name)) return lookup_failed(key);

    time_t now = clock_now();
    char address[INET_ADDRSTRLEN];
    CACHED cached = cacheable(key) ? cache_hit(key, now, address) : CACHED_NONE;
    if (cached == CACHED_ADDRESS) {
        performance_log->set_dns_hit(1);
        global->stats.Increment(STAT_DNS_CACHE_HIT);
        putlog(LOGLEVEL_DEBUG, "DNS: cache: hit: %s -> %s", key.c_str(), address);
        HOSTENT* host = hostent_from_text(address);
        ASSERT(host != nullptr);
        return host;
    }
    if (cached == CACHED_FAILURE) {
        putlog(LOGLEVEL_DEBUG, "DNS: cache: failed: %s", key.c_str());
        return nullptr;
    }

    // Resolved without the lock: a slow name must not stall every other lookup.
    HOSTENT* host = dnscache_resolver(name);
    if (host == nullptr) {
        if (cacheable(key)) failure_store(key, now);
        return lookup_failed(key);
    }
    hostent_to_text(host, address);
    performance_log->set_dns_miss(1);
    global->stats.Increment(STAT_DNS_CACHE_MISS);
    if (cacheable(key)) {
        cache_store(key, now, address);
        putlog(LOGLEVEL_DEBUG, "DNS: cache: insert: %s -> %s", key.c_str(), address);
    }
    return host;
}

void net_dns_purge(const char* name)
{
    if (name == nullptr || isip(name)) return;
    std::string key = cache_key(name);
    if (!cacheable(key)) return;
    MutexGuard lock(&global->dnscache_lock);
    hash_purge(global->dnscache, key.c_str());
    if (global->dnsfailed != nullptr) hash_purge(global->dnsfailed, key.c_str());
}

void dnscache_clean(void*)
{
    MutexGuard lock(&global->dnscache_lock);
    hash_expire(global->dnscache, DNSCACHE_LIFETIME);
    if (global->dnsfailed != nullptr) hash_expire(global->dnsfailed, DNSCACHE_FAILED_LIFETIME);
}
