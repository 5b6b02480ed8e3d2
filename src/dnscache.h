// Host name resolution through a process-wide cache of IPv4 addresses
// (global->dnscache under global->dnscache_lock).
#pragma once

#include "compat.h"

// Buckets of the table start-up creates for the cache.
constexpr int DNSCACHE_BUCKETS = 8111;
// Seconds an entry answers lookups.
constexpr int DNSCACHE_LIFETIME = 600;
// Longest name cached: a longer one is resolved at every lookup, never cut
// to share an entry with another name.
constexpr int DNSCACHE_NAME_MAX = 511;
// Seconds a name that did not resolve is answered as failed without a
// query, when start-up keeps such names (global->dnsfailed).
constexpr int DNSCACHE_FAILED_LIFETIME = 60;

// The first IPv4 address of a name, a new record the caller frees with
// hostent_free; NULL when the name does not resolve. A dotted quad is
// converted without a lookup and never enters the cache; a number that
// names an address in another form ("127.1", "2130706433") does not
// resolve. A failure is logged once and then remembered for
// DNSCACHE_FAILED_LIFETIME seconds.
HOSTENT* net_dns(const char* name);
// Forgets a name (its failure too), so the next lookup asks the resolver again.
void net_dns_purge(const char* name);
// Timer job: drops the entries that have outlived their time.
void dnscache_clean(void* unused);

// The resolver behind the cache (p_gethostbyname); tests replace it.
extern HOSTENT* (*dnscache_resolver)(const char* name);
