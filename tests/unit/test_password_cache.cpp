// The password cache: bucket index, chains, expiry, the locked wrappers on
// the process table, the digest keys and the cap on refused entries.
#include "password_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "global.h"
#include "test_support.h"

namespace
{

// Expiring at age 0 takes out entries aged zero or more, because an age equal to the limit already
// counts as expired. This has to come before the frees, as the chains are reached through the
// bucket array.
void table_free(PASSWORD_CACHE_TABLE* table)
{
    password_cache_expire(table, 0);
    free(table->buckets);
    free(table);
}

// The keys of a bucket's chain, in order.
std::vector<std::string> chain(const PASSWORD_CACHE_TABLE* table, int bucket)
{
    // The keys are copied into strings, so a result can still be compared after entries have been
    // purged. An empty bucket gives an empty vector.
    std::vector<std::string> keys;
    for (const PASSWORD_CACHE_ENTRY* entry = table->buckets[bucket]; entry != nullptr;
         entry = entry->next)
        keys.push_back(entry->key);
    return keys;
}

// The process table of a test's own, freed at the end.
class CacheScope
{
public:
    CacheScope() { global->password_cache = password_cache_create(password_cachesize); }
    ~CacheScope()
    {
        table_free(global->password_cache);
        // Clearing the pointer keeps later code from reaching the freed table; the locked wrappers
        // take null to mean that there is no cache.
        global->password_cache = nullptr;
    }
    // A copy would free the same table a second time.
    CacheScope(const CacheScope&) = delete;
    CacheScope& operator=(const CacheScope&) = delete;

    PASSWORD_CACHE_TABLE* table() const { return global->password_cache; }

private:
    // As a member this is constructed before the constructor's body and destroyed after the
    // destructor's body, so both bodies use global while the runtime scope still exists.
    RuntimeScope runtime_;
};

} // namespace

TEST(PasswordCache, BucketIndexSumsSignedBytesWithTheGlobalCountPerByte)
{
    // A byte b adds 100, b * 20, b >> 2 and b >> 4. For \x80 that is 100 - 2560 - 32 - 8 = -2500,
    // which wraps to 4294964796 and leaves 96 modulo 100. For "a" with size 7, 2070 % 7 is 5,
    // while a constant of 7 would give 1977 % 7 = 3.
    struct Case {
        int size;
        std::string key;
        int expected;
    } cases[] = {
        {100, "a", 70},    // 100 + 1940 + 24 + 6 = 2070
        {100, "\x80", 96}, // negative byte, arithmetic shifts, 32-bit wrap
        {100, "\xff", 78}, // 100 - 20 - 1 - 1
        {100, "", 0},
        {7, "a", 2070 % 7}, // the per-byte constant is the global count, not the table's
    };
    // The expected indexes are worked out for a count of 100, so with another count the rows would
    // mean nothing.
    ASSERT_EQ(password_cachesize, 100);
    for (const Case& c : cases)
        EXPECT_EQ(password_cache_key(c.size, c.key.c_str()), c.expected) << c.size << " " << c.key;
}

TEST(PasswordCache, SearchIsExactAndChainsKeepTheirOrderThroughPurge)
{
    // A single bucket forces all keys into chain 0, where their order can be compared.
    PASSWORD_CACHE_TABLE* table = password_cache_create(1);
    for (const char* key : {"alice:pw", "bob:pw", "carol:pw"})
        password_cache_insert(table, key, PASSWORD_CACHE_GOOD);
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"alice:pw", "bob:pw", "carol:pw"}));
    EXPECT_NE(password_cache_search(table, "bob:pw"), nullptr);
    EXPECT_EQ(password_cache_search(table, "Bob:pw"), nullptr) << "letter case counts";
    EXPECT_EQ(password_cache_search(table, nullptr), nullptr);
    EXPECT_EQ(password_cache_insert(table, nullptr, PASSWORD_CACHE_GOOD), nullptr);

    // This entry sits in the middle, so its neighbours must be joined up again. The unknown and
    // the null key after it must change neither the chain nor the count.
    password_cache_purge(table, "bob:pw");
    password_cache_purge(table, "nobody");
    password_cache_purge(table, nullptr);
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"alice:pw", "carol:pw"}));
    EXPECT_EQ(table->count, 2);
    table_free(table);
}

TEST(PasswordCache, ExpiryDropsEntriesOfTheAgeAndKeepsTheOthersInOrder)
{
    PASSWORD_CACHE_TABLE* table = password_cache_create(1);
    time_t now = time(nullptr);
    struct {
        const char* key;
        time_t age;
    } entries[] = {{"a", 0}, {"b", 30}, {"c", 29}, {"d", 31}, {"e", 5}};
    // The insert returns the stored entry, which lets the test backdate it. With a limit of 30, b
    // and d go, so entries are unlinked both between kept ones and next to each other's
    // neighbours.
    for (const auto& e : entries)
        password_cache_insert(table, e.key, PASSWORD_CACHE_GOOD)->inserted = now - e.age;
    EXPECT_EQ(password_cache_expire(table, 30), 2) << "30 s old counts as expired";
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(table->count, 3);
    table_free(table);
}

TEST(PasswordCache, NullTableIsFatalAndNamesTheModule)
{
    TempDir dir;
    // The call ends its process with status 1, so it runs in a child and the test reads the exit
    // status and the log.
    CHILD_RESULT result = run_logged(dir, [] { password_cache_search(nullptr, "a"); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(native_log(dir).find("src/password_cache.cpp"), std::string::npos) << native_log(dir);
}

TEST(PasswordCache, UpdateReplacesTheEntryAndRestartsItsAge)
{
    CacheScope scope;
    EXPECT_EQ(check_password_cache("k"), PASSWORD_CACHE_NONE);
    update_password_cache("k", PASSWORD_CACHE_BAD);
    EXPECT_EQ(check_password_cache("k"), PASSWORD_CACHE_BAD);
    // Backdating the refused entry makes the check on inserted below fail if the update kept the
    // old time.
    password_cache_search(scope.table(), "k")->inserted -= 1000;
    update_password_cache("k", PASSWORD_CACHE_GOOD);
    EXPECT_EQ(check_password_cache("k"), PASSWORD_CACHE_GOOD);
    EXPECT_EQ(scope.table()->count, 1) << "each key is held once";
    // One second of slack covers a clock that ticks between the update and this check.
    EXPECT_GE(password_cache_search(scope.table(), "k")->inserted, time(nullptr) - 1);

    // The timer job uses the lifetime; an entry past it goes.
    password_cache_search(scope.table(), "k")->inserted -= password_cachexpire;
    password_cache_clean(nullptr);
    EXPECT_EQ(check_password_cache("k"), PASSWORD_CACHE_NONE);
}

TEST(PasswordCache, WithoutATableNothingIsCachedOrFound)
{
    RuntimeScope runtime;
    // Unlike a direct search on a null table, which is fatal, the wrappers must return quietly
    // here and report a miss.
    global->password_cache = nullptr;
    update_password_cache("k", PASSWORD_CACHE_GOOD);
    password_cache_clean(nullptr);
    EXPECT_EQ(check_password_cache("k"), PASSWORD_CACHE_NONE);
}

TEST(PasswordCache, RefusedCredentialsStopBeingRememberedAtTheCap)
{
    CacheScope scope;
    for (int i = 0; i < PASSWORD_CACHE_BAD_LIMIT; i++)
        update_password_cache(std::to_string(i).c_str(), PASSWORD_CACHE_BAD);
    update_password_cache("one more bad", PASSWORD_CACHE_BAD);
    EXPECT_EQ(check_password_cache("one more bad"), PASSWORD_CACHE_NONE);
    update_password_cache("good", PASSWORD_CACHE_GOOD);
    EXPECT_EQ(check_password_cache("good"), PASSWORD_CACHE_GOOD) << "a login is always kept";
    // Key 5 was stored by the loop. The update must remove that entry without adding a new one, so
    // the answer is a miss and not the earlier refusal.
    update_password_cache("5", PASSWORD_CACHE_BAD);
    EXPECT_EQ(check_password_cache("5"), PASSWORD_CACHE_NONE)
        << "a renewed refusal past the cap is dropped, never kept twice";
}

TEST(PasswordCache, DigestKeysHideTheCredentials)
{
    // The key is 64 lower-case hex digits, which is 32 bytes. A change of letter case in either
    // the name or the password must give another key.
    std::string key = password_cache_digest("alice", "secret");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.find("secret"), std::string::npos);
    EXPECT_EQ(password_cache_digest("alice", "secret"), key) << "stable within the process";
    EXPECT_NE(password_cache_digest("alice", "Secret"), key);
    EXPECT_NE(password_cache_digest("Alice", "secret"), key);
}
