/*
 * Maps strings to owned data through an array of singly linked chains. hash_key picks the bucket
 * and entry_link walks its chain, so search, insertion and purge share one lookup. Expiry and
 * destruction visit every bucket instead. Entries leave through entry_free, which releases key,
 * data and entry together.
 */
#include "hash.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "seams.h"

namespace
{

void data_free(HASH_TABLE* table, void* data)
{
    // A custom free_data must release the data block itself as well as what it holds, since free()
    // is then not called.
    if (table->free_data != nullptr)
        table->free_data(data);
    else
        free(data);
}

void entry_free(HASH_TABLE* table, HASH_ENTRY* entry)
{
    ASSERT(entry->key != nullptr && entry->data != nullptr);
    free(entry->key);
    data_free(table, entry->data);
    free(entry);
}

// The link that points at the key's entry, or at the bucket's terminating
// NULL when the key is absent: both insertion and removal start there.
HASH_ENTRY** entry_link(HASH_TABLE* table, const char* key)
{
    HASH_ENTRY** link = &table->buckets[hash_key(table->size, key)];
    auto compare = table->exact_case ? strcmp : strcasecmp;
    while (*link != nullptr && compare((*link)->key, key) != 0)
        link = &(*link)->next;
    return link;
}

} // namespace

unsigned hash_key(int n, const char* key)
{
    ASSERT(n > 0);
    if (key == nullptr) return 0;
    uint32_t sum = 0;
    for (const char* byte = key; *byte != '\0'; byte++) {
        // Bytes from 0x80 count as negative values, shifted arithmetically.
        int c = static_cast<signed char>(*byte);
        // The offset keeps each term positive: "a" (97) gives 1940 + 24 + 6 + 8111 = 10081, bucket
        // 81 of 100, while "A" (65) gives 9431, bucket 31. Byte order does not count, so "ab" and
        // "ba" share a bucket.
        sum += static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4) + 8111);
    }
    return sum % static_cast<uint32_t>(n);
}

HASH_TABLE* hash_create(int n, HASH_FREE free_data, bool exact_case)
{
    ASSERT(n > 0);
    HASH_TABLE* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
    ASSERT_ALLOC(table, sizeof(HASH_TABLE));
    size_t buckets_size = static_cast<size_t>(n) * sizeof(HASH_ENTRY*);
    // The heads are not set here: empty buckets rely on xmalloc returning zeroed memory.
    table->buckets = static_cast<HASH_ENTRY**>(xmalloc(buckets_size));
    ASSERT_ALLOC(table->buckets, buckets_size);
    table->size = n;
    table->free_data = free_data;
    table->exact_case = exact_case;
    return table;
}

HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data)
{
    ASSERT(table != nullptr);
    if (key == nullptr) {
        if (data != nullptr) data_free(table, data);
        return nullptr;
    }
    // Every entry holds data: an entry without it is fatal when freed, so
    // refuse it where the mistake is made.
    ASSERT(data != nullptr);
    HASH_ENTRY** link = entry_link(table, key);
    if (*link != nullptr) {
        // The caller's pointer is dead from here on; passing the pointer already stored would free
        // it under the live entry.
        data_free(table, data);
        return *link;
    }
    // next and time are not assigned below, so the chain's end and the 0 stamp also rest on zeroed
    // memory.
    HASH_ENTRY* entry = static_cast<HASH_ENTRY*>(xmalloc(sizeof(HASH_ENTRY)));
    ASSERT_ALLOC(entry, sizeof(HASH_ENTRY));
    entry->key = xstrdup(key);
    entry->data = data;
    *link = entry;
    return entry;
}

HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key)
{
    ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    return *entry_link(table, key);
}

void hash_purge(HASH_TABLE* table, const char* key)
{
    ASSERT(table != nullptr);
    if (key == nullptr) return;
    HASH_ENTRY** link = entry_link(table, key);
    HASH_ENTRY* entry = *link;
    if (entry == nullptr) return;
    *link = entry->next;
    entry_free(table, entry);
}

int hash_expire(HASH_TABLE* table, time_t age)
{
    ASSERT(table != nullptr);
    // With the clock at 1000 and age 60 the bound is 940: a stamp of 940 goes, 941 stays. An entry
    // never stamped has time 0 and goes too.
    time_t bound = clock_now() - age;
    int removed = 0;
    for (int bucket = 0; bucket < table->size; bucket++) {
        HASH_ENTRY** link = &table->buckets[bucket];
        while (*link != nullptr) {
            HASH_ENTRY* entry = *link;
            if (entry->time <= bound) {
                *link = entry->next;
                // link stays where it is, as it already points at the successor; advancing it
                // would skip that entry.
                entry_free(table, entry);
                removed++;
            } else {
                link = &entry->next;
            }
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE* table)
{
    ASSERT(table != nullptr);
    for (int bucket = 0; bucket < table->size; bucket++) {
        HASH_ENTRY* entry = table->buckets[bucket];
        while (entry != nullptr) {
            // Read before entry_free releases the entry that holds it.
            HASH_ENTRY* next = entry->next;
            entry_free(table, entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}
