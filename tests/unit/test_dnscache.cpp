/*
 * Checks the cache behind net_dns, which keeps answers in global->dnscache and failed names in
 * global->dnsfailed, and calls dnscache_resolver when neither settles the name. The fixture builds
 * both tables anew, points dnscache_resolver at fake_resolver and freezes the clock, so tests age
 * entries by freezing it again at a later time. fake_resolver records the name it was given and
 * then answers through resolver_answer, which tests replace to tell a fresh answer from a stored
 * one. Results are judged by the returned address, the names asked, the table contents, the
 * counters and the log.
 */
#include "dnscache.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global.h"
#include "hash.h"
#include "log.h"
#include "perflog.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// What the fake resolver was asked, and what it answers: the address
// function returns "" for a name that does not resolve.
std::mutex resolver_mutex;
// Appended to under resolver_mutex, since lookups may run on several threads. The tests read it
// without the lock, at points where no lookup is running.
std::vector<std::string> resolved_names;
std::function<std::string(const char* name)> resolver_answer;

HOSTENT* fake_resolver(const char* name)
{
    std::string address;
    {
        std::lock_guard<std::mutex> lock(resolver_mutex);
        resolved_names.emplace_back(name);
    }
    // Called after the lock is released. In the race test the first call waits here for the second
    // lookup to finish, and that lookup must get past resolver_mutex to do so.
    address = resolver_answer(name);
    if (address.empty()) return nullptr;
    struct in_addr bytes;
    inet_pton(AF_INET, address.c_str(), &bytes);
    // inet_pton leaves four bytes in network order, the raw form that hostent_new is given here.
    return hostent_new(reinterpret_cast<const char*>(&bytes));
}

// Turns a failed lookup into "(none)", so that tests can compare success and failure as plain
// text. The record stays the caller's to free.
std::string address_of(const HOSTENT* host)
{
    if (host == nullptr) return "(none)";
    char text[INET_ADDRSTRLEN];
    EXPECT_EQ(host->len, 4);
    inet_ntop(AF_INET, host->addr, text, sizeof text);
    return text;
}

// net_dns as text, freeing the record.
std::string lookup(const char* name)
{
    HOSTENT* host = net_dns(name);
    std::string address = address_of(host);
    hostent_free(host);
    return address;
}

// Walks the chain of every bucket, expired entries included. Failed names live in the other table
// and are not counted. It takes no lock, so it belongs where no lookup is running.
int cache_entries()
{
    int count = 0;
    for (int bucket = 0; bucket < global->dnscache->size; bucket++)
        for (HASH_ENTRY* entry = global->dnscache->buckets[bucket]; entry; entry = entry->next)
            count++;
    return count;
}

// A process record of its own with an empty cache, the fake resolver, a
// frozen clock and the native log captured with debug lines.
class DnsCache : public testing::Test
{
protected:
    void SetUp() override
    {
        global->dnscache = hash_create(DNSCACHE_BUCKETS);
        global->dnsfailed = hash_create(DNSCACHE_BUCKETS);
        global->stats.AddGroup("DNS cache", STAT_GROUP_PERCENT);
        global->stats.AddCounter("DNS cache", "hit", STAT_NUMBER);
        global->stats.AddCounter("DNS cache", "miss", STAT_NUMBER);
        // performance_log may already carry counts from earlier tests, so the starting values are
        // kept and the accessors below return the difference.
        hits_ = performance_log->get_dns_hit();
        misses_ = performance_log->get_dns_miss();
        failures_ = performance_log->get_dns_fail();

        resolved_names.clear();
        // The default answer for any name; tests that need a failure or a second address replace
        // it.
        resolver_answer = [](const char*) { return std::string("10.0.0.1"); };
        dnscache_resolver = fake_resolver;
        clock_freeze(NOW);
    }

    void TearDown() override
    {
        clock_thaw();
        // dnscache_resolver is global, so the real resolver goes back for whatever runs next. It
        // also undoes nothing harmful when a test had already installed p_gethostbyname itself.
        dnscache_resolver = p_gethostbyname;
        hash_destroy(global->dnscache);
        hash_destroy(global->dnsfailed);
        global->dnsfailed = nullptr;
    }

    bool logged(const std::string& line) const { return log_.has(line); }

    // Looks straight into the table, with the key as stored, in lower case. It applies no age
    // limit and moves no counter, so an expired entry is still found.
    HASH_ENTRY* entry(const char* key) { return hash_search(global->dnscache, key); }

    uint64_t hits() const { return performance_log->get_dns_hit() - hits_; }
    uint64_t misses() const { return performance_log->get_dns_miss() - misses_; }
    uint64_t failures() const { return performance_log->get_dns_fail() - failures_; }

    static constexpr time_t NOW = 1700000000;

private:
    // Declared before log_, so it is built first and destroyed last, and the log capture lives
    // entirely within this process record.
    RuntimeScope runtime_;
    CapturedLog log_{LOGLEVEL_DEBUG};
    uint64_t hits_ = 0, misses_ = 0, failures_ = 0;
};

TEST_F(DnsCache, MissResolvesStoresAndCountsThenHitAnswersFromTheCache)
{
    EXPECT_EQ(lookup("www.example.com"), "10.0.0.1");
    EXPECT_EQ(resolved_names.size(), 1u);
    ASSERT_NE(entry("www.example.com"), nullptr);
    EXPECT_STREQ(static_cast<char*>(entry("www.example.com")->data), "10.0.0.1");
    EXPECT_EQ(entry("www.example.com")->time, NOW);
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(stat_value(&global->stats, "DNS cache", "miss"), 1u);
    EXPECT_TRUE(logged("DNS: cache: insert: www.example.com -> 10.0.0.1\n"));

    resolver_answer = [](const char*) { return std::string("10.9.9.9"); };
    EXPECT_EQ(lookup("www.example.com"), "10.0.0.1");
    EXPECT_EQ(resolved_names.size(), 1u);
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(stat_value(&global->stats, "DNS cache", "hit"), 1u);
    EXPECT_TRUE(logged("DNS: cache: hit: www.example.com -> 10.0.0.1\n"));
}

TEST_F(DnsCache, MixedCaseSharesTheLowerCaseEntryAndResolvesTheNameAsGiven)
{
    EXPECT_EQ(lookup("WWW.Example.COM"), "10.0.0.1");
    EXPECT_EQ(lookup("www.example.com"), "10.0.0.1");
    EXPECT_EQ(lookup("www.EXAMPLE.com"), "10.0.0.1");
    // One query for three spellings. The resolver sees the first spelling unchanged, while the key
    // and the log lines use lower case; the other two lookups are the 2 hits counted below.
    ASSERT_EQ(resolved_names, std::vector<std::string>{"WWW.Example.COM"});
    EXPECT_EQ(cache_entries(), 1);
    ASSERT_NE(entry("www.example.com"), nullptr);
    EXPECT_STREQ(entry("www.example.com")->key, "www.example.com");
    EXPECT_TRUE(logged("DNS: cache: insert: www.example.com -> 10.0.0.1\n"));
    EXPECT_EQ(hits(), 2u);
}

// The limit is inclusive: at an age of 600 seconds the stored address still answers, and at 601
// the name is resolved again and the entry overwritten in place, so the count stays 1.
TEST_F(DnsCache, EntryAnswersUpToSixHundredSecondsAndIsReplacedAfter)
{
    struct Case {
        time_t age;
        bool hit;
    };
    const Case cases[] = {{0, true}, {599, true}, {600, true}, {601, false}, {5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        // Every case must begin with a miss, or the entry left by the previous one, with its own
        // time, would decide the result.
        hash_purge(global->dnscache, "aged.example");
        resolved_names.clear();
        resolver_answer = [](const char*) { return std::string("10.0.0.1"); };
        clock_freeze(NOW);
        EXPECT_EQ(lookup("aged.example"), "10.0.0.1");

        resolver_answer = [](const char*) { return std::string("10.0.0.2"); };
        clock_freeze(NOW + c.age);
        EXPECT_EQ(lookup("aged.example"), c.hit ? "10.0.0.1" : "10.0.0.2");
        EXPECT_EQ(resolved_names.size(), c.hit ? 1u : 2u);
        ASSERT_NE(entry("aged.example"), nullptr);
        EXPECT_STREQ(static_cast<char*>(entry("aged.example")->data),
                     c.hit ? "10.0.0.1" : "10.0.0.2");
        // A hit does not renew the entry. At age 599 the time is still NOW, so the lifetime runs
        // from insertion and not from last use.
        EXPECT_EQ(entry("aged.example")->time, c.hit ? NOW : NOW + c.age);
        EXPECT_EQ(cache_entries(), 1);
    }
}

TEST_F(DnsCache, FailureIsLoggedOnceAndAnsweredWithoutAQueryForAMinute)
{
    resolver_answer = [](const char*) { return std::string(); };
    // Spelling alternates between mixed and lower case, which shows that failures too are
    // remembered under the lower-case name.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(net_dns(i == 1 ? "no.such.host" : "No.Such.Host"), nullptr);
    EXPECT_EQ(resolved_names.size(), 1u);
    EXPECT_EQ(cache_entries(), 0);
    // Three failed lookups count as one failure, because the two answered from memory do not raise
    // the counter. A failed name is not counted as a miss either.
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(misses(), 0u);
    EXPECT_EQ(stat_value(&global->stats, "DNS cache", "miss"), 0u);
    EXPECT_TRUE(logged("error: DNS: failed: no.such.host\n"));
    EXPECT_TRUE(logged("DNS: cache: failed: no.such.host\n"));

    // At 59 seconds still remembered; at 60 asked again, and an answer
    // replaces the failure.
    resolver_answer = [](const char*) { return std::string("10.0.0.7"); };
    clock_freeze(NOW + 59);
    EXPECT_EQ(lookup("no.such.host"), "(none)");
    EXPECT_EQ(resolved_names.size(), 1u);
    clock_freeze(NOW + DNSCACHE_FAILED_LIFETIME);
    EXPECT_EQ(lookup("no.such.host"), "10.0.0.7");
    EXPECT_EQ(resolved_names.size(), 2u);
    EXPECT_EQ(hash_search(global->dnsfailed, "no.such.host"), nullptr);

    // A purge forgets a failure, and the clean drops old ones.
    resolver_answer = [](const char*) { return std::string(); };
    EXPECT_EQ(net_dns("gone.example"), nullptr);
    net_dns_purge("gone.example");
    EXPECT_EQ(net_dns("gone.example"), nullptr);
    // Two queries were made before this block, and gone.example adds two more: one before the
    // purge and one after it, which would be missing had the failure been kept.
    EXPECT_EQ(resolved_names.size(), 4u);
    // gone.example failed at NOW + 60 and the clock is now at NOW + 120, so its failure is exactly
    // one lifetime old and has to go.
    clock_freeze(NOW + 2 * DNSCACHE_FAILED_LIFETIME);
    dnscache_clean(nullptr);
    EXPECT_EQ(hash_search(global->dnsfailed, "gone.example"), nullptr);
}

TEST_F(DnsCache, DottedQuadIsConvertedWithoutResolverOrCache)
{
    EXPECT_EQ(lookup("192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(lookup("192.168.1.20"), "192.168.1.20");
    EXPECT_TRUE(resolved_names.empty());
    EXPECT_EQ(cache_entries(), 0);
    // The sum is zero only if all three counters are, so converting an address leaves no trace in
    // the statistics.
    EXPECT_EQ(hits() + misses() + failures(), 0u);

    // Four numbers that are no address: nothing to ask a resolver about.
    EXPECT_EQ(net_dns("300.1.1.1"), nullptr);
    EXPECT_TRUE(resolved_names.empty());
    EXPECT_EQ(cache_entries(), 0);
    // Counted as a failure although no resolver was asked, unlike a valid dotted quad, which moves
    // no counter.
    EXPECT_EQ(failures(), 1u);
}

TEST_F(DnsCache, PurgeForgetsOneNameAndIgnoresAbsentNamesAndDottedQuads)
{
    EXPECT_EQ(lookup("one.example"), "10.0.0.1");
    EXPECT_EQ(lookup("two.example"), "10.0.0.1");

    net_dns_purge("absent.example");
    net_dns_purge("10.0.0.1");
    net_dns_purge(nullptr);
    EXPECT_EQ(cache_entries(), 2);

    // The purge folds case like a lookup does, so ONE.example removes the entry stored as
    // one.example.
    net_dns_purge("ONE.example");
    EXPECT_EQ(entry("one.example"), nullptr);
    ASSERT_NE(entry("two.example"), nullptr);
    EXPECT_EQ(lookup("one.example"), "10.0.0.1");
    EXPECT_EQ(resolved_names.size(), 3u);
}

// Cleaning is stricter than lookup by one second: an entry aged exactly 600 would still answer
// net_dns but is dropped here. At NOW + 600 young.example is 599 seconds old and stays; one second
// later it goes too.
TEST_F(DnsCache, CleanDropsEntriesSixHundredSecondsOldOrMore)
{
    EXPECT_EQ(lookup("old.example"), "10.0.0.1");
    clock_freeze(NOW + 1);
    EXPECT_EQ(lookup("young.example"), "10.0.0.1");

    clock_freeze(NOW + 600);
    dnscache_clean(nullptr);
    EXPECT_EQ(entry("old.example"), nullptr);
    EXPECT_NE(entry("young.example"), nullptr);

    clock_freeze(NOW + 601);
    dnscache_clean(nullptr);
    EXPECT_EQ(cache_entries(), 0);
}

TEST_F(DnsCache, NameLongerThanTheKeyLimitIsResolvedEveryTimeAndNeverCut)
{
    // Two names that share their first 511 characters must not share an entry.
    std::string prefix(DNSCACHE_NAME_MAX, 'a');
    // Both names are longer than the limit and differ only beyond it, so a key cut to the limit
    // would give second the address of first.
    std::string first = prefix + ".first";
    std::string second = prefix + ".second";
    resolver_answer = [&](const char* name) {
        return std::string(name) == first ? std::string("10.0.0.1") : std::string("10.0.0.2");
    };
    EXPECT_EQ(lookup(first.c_str()), "10.0.0.1");
    EXPECT_EQ(lookup(second.c_str()), "10.0.0.2");
    EXPECT_EQ(lookup(first.c_str()), "10.0.0.1");
    EXPECT_EQ(resolved_names, (std::vector<std::string>{first, second, first}));
    EXPECT_EQ(cache_entries(), 0);
    // An uncached name still counts as a miss each time it is resolved, and purging such a name
    // has to be harmless.
    EXPECT_EQ(misses(), 3u);
    net_dns_purge(first.c_str());

    // A name of exactly the limit is still cached.
    EXPECT_EQ(lookup(prefix.c_str()), "10.0.0.2");
    EXPECT_EQ(lookup(prefix.c_str()), "10.0.0.2");
    // Three queries came from the long names; two lookups of the name at the limit add just one.
    EXPECT_EQ(resolved_names.size(), 4u);
    EXPECT_NE(entry(prefix.c_str()), nullptr);
}

TEST_F(DnsCache, NumbersThatAreNoDottedQuadNeverReachTheResolver)
{
    for (const char* name :
         {"2130706433", "127.1", "0x7f.1", "0x7f.0.0.1", "0177.0.0.1", "010.0.0.1", "127.0.1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(net_dns(name), nullptr);
    }
    EXPECT_TRUE(resolved_names.empty());
    EXPECT_EQ(cache_entries(), 0);
    EXPECT_TRUE(logged("error: DNS: failed: 2130706433\n"));
    // Names that merely hold digits are names.
    EXPECT_EQ(lookup("123.example"), "10.0.0.1");
    // Five numbers are one too many for an address, so this is treated as a name and resolved.
    EXPECT_EQ(lookup("1.2.3.4.5"), "10.0.0.1");
}

// Two threads miss on one name together. The first resolver call waits until
// the second lookup has stored its answer, which can only happen when no lock
// is held across the resolver; the later insertion keeps the stored address.
TEST_F(DnsCache, ConcurrentMissesBothResolveAndTheFirstStoredEntryStays)
{
    std::atomic<int> calls{0};
    resolver_answer = [&](const char*) {
        if (calls.fetch_add(1) == 0) {
            // If a lock were held across the resolver, the second lookup could not store its
            // answer. The deadline turns that into a failed expectation instead of a test that
            // hangs.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                // trylock rather than lock, because blocking on a mutex that the calling lookup
                // already held would never return and would bypass the deadline.
                if (pthread_mutex_trylock(&global->dnscache_lock) == 0) {
                    bool stored = hash_search(global->dnscache, "race.example") != nullptr;
                    pthread_mutex_unlock(&global->dnscache_lock);
                    if (stored) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::string("10.0.0.1");
        }
        return std::string("10.0.0.2");
    };

    std::string first, second;
    std::thread a([&] { first = lookup("race.example"); });
    // The second thread starts once the first is inside the resolver, so a is sure to be the
    // waiting call and b the quick one.
    while (calls.load() == 0)
        std::this_thread::yield();
    std::thread b([&] { second = lookup("race.example"); });
    a.join();
    b.join();

    EXPECT_EQ(first, "10.0.0.1");
    EXPECT_EQ(second, "10.0.0.2");
    EXPECT_EQ(calls.load(), 2);
    ASSERT_NE(entry("race.example"), nullptr);
    EXPECT_STREQ(static_cast<char*>(entry("race.example")->data), "10.0.0.2");
    EXPECT_EQ(cache_entries(), 1);
    EXPECT_EQ(misses(), 2u);
}

TEST_F(DnsCache, RealResolverAnswersLocalhostFromTheHostsFile)
{
    dnscache_resolver = p_gethostbyname;
    EXPECT_EQ(lookup("localhost"), "127.0.0.1");
    EXPECT_EQ(lookup("LocalHost"), "127.0.0.1");
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(hits(), 1u);
}

} // namespace
