// Named counters in named groups: the global set and one set per access rule.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atom.h"

class Filebuf;

constexpr int STAT_NUMBER = 1;
constexpr int STAT_FILESIZE = 2;
constexpr int STAT_TEXT = 4;
constexpr int STAT_CALLBACK = 8;

constexpr int STAT_GROUP_PLAIN = 0;
constexpr int STAT_GROUP_PERCENT = 1;

constexpr int STAT_PRUNE_OLDEST = 0;
constexpr int STAT_PRUNE_SMALLEST = 1;

// The limit of the groups that grow a counter per host, type, user or address.
extern int STAT_LIMIT;

// 64-bit so that file sizes (memory, bytes moved) do not wrap; a STAT_NUMBER
// counter shows the low 32 bits.
using STAT_NUMBER_CALLBACK = uint64_t (*)();
using STAT_TEXT_CALLBACK = char* (*)(); // a new text, freed by the caller

// The counters that requests count in, and the groups that grow a counter
// per name: a set finds them once when it is built, so that counting does
// not search by name. One that a set lacks counts nothing there.
enum StatKnown {
    STAT_HTTP_REQUESTS,
    STAT_FTP_REQUESTS,
    STAT_CONNECT_REQUESTS,
    STAT_CACHE_HIT,
    STAT_CACHE_MISS,
    STAT_CACHE_REFRESH_HIT,
    STAT_CACHE_REFRESH_MISS,
    STAT_CONNECTION_POOL_HIT,
    STAT_CONNECTION_POOL_MISS,
    STAT_DNS_CACHE_HIT,
    STAT_DNS_CACHE_MISS,
    STAT_BYTES_IN,
    STAT_BYTES_OUT,
    STAT_KNOWN_COUNT,
};
enum StatKnownGroup {
    STAT_HOSTS,
    STAT_MIMES,
    STAT_USERS,
    STAT_IP_ADDRESSES,
    STAT_KNOWN_GROUP_COUNT,
};

class StatCounter
{
public:
    int flags = STAT_NUMBER;
    std::string name;
    struct timeval updated = {0, 0};
    STAT_NUMBER_CALLBACK number_callback = nullptr;
    STAT_TEXT_CALLBACK text_callback = nullptr;
    // A STAT_NUMBER value wraps at 32 bits, a STAT_FILESIZE value at 64.
    uint64_t value = 0;

    // A new text the caller frees.
    char* Get() const;
};

class StatGroup
{
public:
    StatGroup(const std::string& name, int type);
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    int type;
    unsigned total = 0;
    std::string name;
    unsigned limit = 0;
    int prune = STAT_PRUNE_OLDEST;
    struct timeval updated = {0, 0};
    std::list<StatCounter> counters;
    // Every request counts in a few groups from every thread: held briefly,
    // it spins before it sleeps.
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

    bool Add(std::string_view counter, int flags);
    bool Add(std::string_view counter, STAT_NUMBER_CALLBACK callback, int flags);
    bool Add(std::string_view counter, STAT_TEXT_CALLBACK callback, int flags);
    uint64_t Increment(std::string_view counter, uint64_t n = 1);
    uint64_t Decrement(std::string_view counter, uint64_t n = 1);
    // A counter of this group found before, which pruning never drops. An
    // increment takes no mutex and leaves the times as they were (only
    // pruning reads them).
    uint64_t Increment(StatCounter* counter, uint64_t n);
    uint64_t Decrement(StatCounter* counter, uint64_t n);
    // Adds the STAT_NUMBER counter when new and increments it, in one hold of
    // the mutex: apart, a concurrent Add could prune the fresh counter first.
    uint64_t AddIncrement(std::string_view counter);
    StatGroup& Limit(unsigned limit, int prune);

private:
    // All with the mutex held.
    StatCounter* find(std::string_view counter);
    void erase(std::list<StatCounter>::iterator counter);
    bool insert(StatCounter counter);
    void Prune();
    uint64_t stamped_change(StatCounter* counter, uint64_t n, bool up);
    // Atomic, with or without the mutex.
    uint64_t change(StatCounter* counter, uint64_t n, bool up);

    // The counters by name, viewing their own names.
    std::unordered_map<std::string_view, StatCounter*> index_;
};

class Stats : public Atom
{
public:
    // Names are looked up by view: counting runs on every request and
    // must not copy them.
    // Built right after construction and never changed: read without a lock.
    std::list<StatGroup> groups;

    void AddGroup(std::string_view name, int type);
    int AddCounter(std::string_view group, std::string_view counter, int flags);
    int AddCounter(std::string_view group, std::string_view counter, STAT_NUMBER_CALLBACK callback,
                   int flags);
    int AddCounter(std::string_view group, std::string_view counter, STAT_TEXT_CALLBACK callback,
                   int flags);
    uint64_t Increment(std::string_view group, std::string_view counter, uint64_t n = 1);
    uint64_t Decrement(std::string_view group, std::string_view counter, uint64_t n = 1);
    // For groups that grow a counter per name: 0 when the group is absent.
    uint64_t AddIncrement(std::string_view group, std::string_view counter);
    void Limit(std::string_view group, unsigned limit, int prune);
    void Display(Filebuf* page);

    uint64_t Increment(StatKnown counter, uint64_t n = 1);
    uint64_t Decrement(StatKnown counter, uint64_t n = 1);
    uint64_t AddIncrement(StatKnownGroup group, std::string_view counter);

    // The first group of that name, or null.
    StatGroup* Find(std::string_view group);

private:
    struct KNOWN {
        StatGroup* group = nullptr;
        StatCounter* counter = nullptr;
    };

    // Finds the known counters and groups again; each change of the set's
    // shape calls it, before the set is shared.
    void known_find();
    int counter_added(bool added);

    // The groups by name, viewing their own names; filled with groups.
    std::unordered_map<std::string_view, StatGroup*> index_;
    // Never a counter of a group that prunes: it could go while known.
    std::array<KNOWN, STAT_KNOWN_COUNT> known_{};
    std::array<StatGroup*, STAT_KNOWN_GROUP_COUNT> known_groups_{};
};

struct statm_t {
    unsigned long size, resident, share, text, lib, data, dt;
};

// /proc/self/statm as it stands, in pages.
bool statm_pages(statm_t* statm);
// The same in bytes.
bool statm_load(statm_t* statm);
uint64_t stat_size();
uint64_t stat_resident();
uint64_t stat_share();
uint64_t stat_minflt();
uint64_t stat_majflt();
char* stat_usertime();
char* stat_systime();

Stats* userstats_init();
void globalstats_init();
// The counting of one connection's request (statincr_* and statdecr_cachehit)
// reads the connection record, so it is declared with it in connection.h.
