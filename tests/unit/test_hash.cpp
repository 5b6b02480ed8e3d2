#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compat.h"
#include "log.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

char* text(const char* s)
{
    return strdup(s);
}

// The keys of one bucket, head first.
std::vector<std::string> chain(HASH_TABLE* table, unsigned bucket)
{
    std::vector<std::string> keys;
    for (HASH_ENTRY* entry = table->buckets[bucket]; entry != nullptr; entry = entry->next)
        keys.emplace_back(entry->key);
    return keys;
}

int freed_count = 0;
void counting_free(void* data)
{
    freed_count++;
    free(data);
}

// Runs body in a child with the native log in dir; the log's text is returned.
std::string fatal_log(const TempDir& dir, const std::function<void()>& body, CHILD_RESULT* result)
{
    *result = run_logged(dir, [&] {
        subsystem_hooks = {};
        body();
    });
    return native_log(dir);
}

} // namespace

TEST(Hash, KeyIsTheSignedByteSumModuloTheBucketCount)
{
    struct Case {
        int buckets;
        const char* key;
        unsigned expected;
    };
    const Case cases[] = {
        {8111, "a", 1970},      {8111, "abc", 5970},  {8111, "ABC", 4020}, {16, "abc", 15},
        {104729, "abc", 30303}, {8111, "", 0},        {16, "", 0},         {1, "", 0},
        {8111, "\x80", 5511},   {8111, "\xff", 8089},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hash_key(c.buckets, c.key), c.expected) << c.buckets << " \"" << c.key << "\"";
}

TEST(Hash, KeySumWrapsAroundAt32Bits)
{
    // Each 'a' adds 10081; 800000 of them pass 2^32, so a wider sum would
    // place the key elsewhere.
    const std::string key(800000, 'a');
    const uint64_t wide = uint64_t{800000} * 10081;
    const uint32_t wrapped = static_cast<uint32_t>(wide);
    EXPECT_EQ(hash_key(8111, key.c_str()), wrapped % 8111);
    EXPECT_NE(wrapped % 8111, wide % 8111);
}

TEST(Hash, InsertAppendsAtTheBucketTailWithTimeZero)
{
    HASH_TABLE* table = hash_create(1);
    for (const char* key : {"one", "two", "three"}) {
        HASH_ENTRY* entry = hash_insert(table, key, text(key));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->time, 0);
        EXPECT_STREQ(static_cast<char*>(entry->data), key);
        EXPECT_NE(entry->key, key); // a copy
    }
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"one", "two", "three"}));
    hash_destroy(table);
}

TEST(Hash, InsertOfPresentKeyFreesNewDataAndKeepsOldEntry)
{
    freed_count = 0;
    HASH_TABLE* table = hash_create(8111, counting_free);
    HASH_ENTRY* first = hash_insert(table, "host", text("old"));
    first->time = 42;
    HASH_ENTRY* again = hash_insert(table, "host", text("new"));
    EXPECT_EQ(again, first);
    EXPECT_STREQ(static_cast<char*>(again->data), "old");
    EXPECT_EQ(again->time, 42);
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(chain(table, hash_key(8111, "host")).size(), 1u);
    hash_destroy(table);
    EXPECT_EQ(freed_count, 2);
}

TEST(Hash, NullKeyFindsNothingAndInsertTakesTheData)
{
    freed_count = 0;
    HASH_TABLE* table = hash_create(16, counting_free);
    EXPECT_EQ(hash_insert(table, nullptr, text("x")), nullptr);
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(hash_search(table, nullptr), nullptr);
    hash_purge(table, nullptr);
    for (int bucket = 0; bucket < 16; bucket++)
        EXPECT_EQ(table->buckets[bucket], nullptr);
    hash_destroy(table);
}

TEST(Hash, SearchIgnoresCaseOnlyWithinTheHashedBucket)
{
    HASH_TABLE* spread = hash_create(8111);
    HASH_ENTRY* stored = hash_insert(spread, "abc", text("v"));
    EXPECT_EQ(hash_search(spread, "abc"), stored);
    EXPECT_EQ(hash_search(spread, "ABC"), nullptr); // buckets 5970 and 4020
    EXPECT_EQ(hash_search(spread, "abd"), nullptr);
    hash_destroy(spread);

    HASH_TABLE* single = hash_create(1);
    stored = hash_insert(single, "abc", text("v"));
    EXPECT_EQ(hash_search(single, "ABC"), stored);
    EXPECT_EQ(hash_insert(single, "aBc", text("w")), stored);
    hash_destroy(single);

    HASH_TABLE* exact = hash_create(1, nullptr, true);
    stored = hash_insert(exact, "abc", text("v"));
    EXPECT_EQ(hash_search(exact, "ABC"), nullptr);
    HASH_ENTRY* other = hash_insert(exact, "ABC", text("w"));
    EXPECT_NE(other, stored);
    EXPECT_EQ(hash_search(exact, "ABC"), other);
    EXPECT_EQ(hash_search(exact, "abc"), stored);
    hash_destroy(exact);
}

TEST(Hash, PurgeUnlinksOnlyTheNamedEntry)
{
    freed_count = 0;
    HASH_TABLE* table = hash_create(1, counting_free);
    for (const char* key : {"a", "b", "c", "d"})
        hash_insert(table, key, text(key));
    hash_purge(table, "b");
    hash_purge(table, "d");
    hash_purge(table, "missing");
    EXPECT_EQ(freed_count, 2);
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"a", "c"}));
    hash_purge(table, "a");
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"c"}));
    EXPECT_EQ(hash_search(table, "a"), nullptr);
    hash_destroy(table);
    EXPECT_EQ(freed_count, 4);
}

TEST(Hash, ExpireRemovesEntriesStampedAtLeastAgeAgo)
{
    const time_t now = 1800000000;
    clock_freeze(now);
    freed_count = 0;
    HASH_TABLE* table = hash_create(3, counting_free);
    struct Stamp {
        const char* key;
        time_t time;
        bool kept;
    };
    const Stamp stamps[] = {
        {"at-bound", now - 600, false}, {"inside", now - 599, true}, {"older", now - 601, false},
        {"never-set", 0, false},        {"now", now, true},          {"future", now + 10, true},
    };
    for (const Stamp& s : stamps)
        hash_insert(table, s.key, text(s.key))->time = s.time;
    EXPECT_EQ(hash_expire(table, 600), 3);
    EXPECT_EQ(freed_count, 3);
    for (const Stamp& s : stamps)
        EXPECT_EQ(hash_search(table, s.key) != nullptr, s.kept) << s.key;
    EXPECT_EQ(hash_expire(table, 600), 0);
    hash_destroy(table);
    clock_thaw();
}

TEST(Hash, TableFreesHostRecordsThroughItsDeleter)
{
    HASH_TABLE* table =
        hash_create(8111, [](void* data) { hostent_free(static_cast<HOSTENT*>(data)); });
    for (const char* name : {"localhost", "a.example", "b.example"})
        hash_insert(table, name, hostent_new("\x7f\x00\x00\x01"));
    hash_purge(table, "a.example");
    hash_destroy(table); // the leak checker of the sanitizer build sees the rest
}

TEST(Hash, MisuseIsFatal)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* function;
    };
    const Case cases[] = {
        {"present key with NULL data",
         [] {
             HASH_TABLE* table = hash_create(16);
             hash_insert(table, "k", strdup("v"));
             hash_insert(table, "k", nullptr);
         },
         "hash_insert"},
        {"NULL table to insert", [] { hash_insert(nullptr, "k", nullptr); }, "hash_insert"},
        {"NULL table to search", [] { hash_search(nullptr, "k"); }, "hash_search"},
        {"NULL table to purge", [] { hash_purge(nullptr, "k"); }, "hash_purge"},
        {"NULL table to expire", [] { hash_expire(nullptr, 1); }, "hash_expire"},
        {"NULL table to destroy", [] { hash_destroy(nullptr); }, "hash_destroy"},
        {"entry without data",
         [] {
             HASH_TABLE* table = hash_create(16);
             hash_insert(table, "k", strdup("v"))->data = nullptr;
             hash_destroy(table);
         },
         "entry_free"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        CHILD_RESULT result;
        std::string log = fatal_log(dir, c.body, &result);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(log.find("ASSERTION: src/hash.cpp:"), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find(std::string("in function ") + c.function), std::string::npos)
            << c.name << "\n"
            << log;
    }
}
