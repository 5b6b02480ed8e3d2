/*
 * Remembers the results of password checks in a chained hash table, so that a repeated check can
 * be answered by looking up a string key. The table functions take no lock themselves;
 * check_password_cache reads under the shared side of global->password_cache_lock, while
 * update_password_cache and password_cache_clean change the table under the exclusive side. With
 * no table in global these three do nothing, and a lookup reports PASSWORD_CACHE_NONE.
 * password_cache_digest turns a user and password into a keyed digest, so that the clear text need
 * not serve as a key.
 */
#include "password_cache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "global.h"
#include "mem.h"
#include "misc.h"

namespace
{

using ReadGuard = PthreadGuard<pthread_rwlock_t, pthread_rwlock_rdlock, pthread_rwlock_unlock>;

constexpr size_t DIGEST_KEY_BYTES = 32;

// Filled once per process and never stored, so digests from one run do not match those of the
// next.
unsigned char digest_key[DIGEST_KEY_BYTES];
std::once_flag digest_key_made;

void digest_key_make()
{
    // Without a random key the digests could be computed offline.
    ASSERT(RAND_bytes(digest_key, sizeof digest_key) == 1);
}

// The entry must already be unlinked from its bucket; its key is the copy made at insertion.
void entry_free(PASSWORD_CACHE_ENTRY* entry)
{
    free(entry->key);
    free(entry);
}

} // namespace

PASSWORD_CACHE_TABLE* password_cache_create(int size)
{
    ASSERT(size > 0);
    auto* table = static_cast<PASSWORD_CACHE_TABLE*>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
    size_t bytes = sizeof(PASSWORD_CACHE_ENTRY*) * static_cast<size_t>(size);
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY**>(xmalloc(bytes));
    memset(table->buckets, 0, bytes);
    table->size = size;
    table->count = 0;
    return table;
}

// Adds up a value per byte, so "ab" and "ba" share a bucket and only the strcmp in the callers
// tells them apart. For "a" (97) the sum is password_cachesize + 1940 + 24 + 6; with both sizes
// 100, 2070 % 100 gives bucket 70. An empty key gives bucket 0. Since password_cachesize enters
// the sum, changing it while a table is filled can make existing entries unfindable.
int password_cache_key(int size, const char* key)
{
    uint32_t sum = 0;
    for (const char* p = key; *p != '\0'; p++) {
        // Signed on purpose: bytes above 0x7f count negative, and the shifts
        // keep the sign.
        int c = static_cast<signed char>(*p);
        sum += static_cast<uint32_t>(password_cachesize + 20 * c + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

// The entry returned still belongs to the table, so use it only while the lock is held.
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key)
{
    ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    for (PASSWORD_CACHE_ENTRY* entry = table->buckets[password_cache_key(table->size, key)];
         entry != nullptr; entry = entry->next) {
        ASSERT(entry->key != nullptr);
        if (strcmp(entry->key, key) == 0) return entry;
    }
    return nullptr;
}

// Appends without looking for the same key; update_password_cache purges first to keep keys
// unique.
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key,
                                            int result)
{
    ASSERT(table != nullptr);
    if (key == nullptr) return nullptr;
    auto* entry = static_cast<PASSWORD_CACHE_ENTRY*>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
    entry->next = nullptr;
    entry->inserted = time(nullptr);
    entry->key = xstrdup(key);
    entry->result = result;
    PASSWORD_CACHE_ENTRY** link = &table->buckets[password_cache_key(table->size, key)];
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;
    table->count++;
    return entry;
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key)
{
    ASSERT(table != nullptr);
    if (key == nullptr) return;
    // link points at the pointer that leads to the entry, so the first one in a bucket is unlinked
    // like any other.
    for (PASSWORD_CACHE_ENTRY** link = &table->buckets[password_cache_key(table->size, key)];
         *link != nullptr; link = &(*link)->next) {
        PASSWORD_CACHE_ENTRY* entry = *link;
        ASSERT(entry->key != nullptr);
        if (strcmp(entry->key, key) != 0) continue;
        *link = entry->next;
        entry_free(entry);
        table->count--;
        return;
    }
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age)
{
    ASSERT(table != nullptr);
    time_t now = time(nullptr);
    int freed = 0;
    for (int i = 0; i < table->size; i++) {
        PASSWORD_CACHE_ENTRY** link = &table->buckets[i];
        while (*link != nullptr) {
            PASSWORD_CACHE_ENTRY* entry = *link;
            // An entry exactly age seconds old goes too. After a removal link stays put, as it
            // already leads to the successor.
            if (now - entry->inserted >= static_cast<time_t>(age)) {
                *link = entry->next;
                entry_free(entry);
                freed++;
            } else {
                link = &entry->next;
            }
        }
    }
    table->count -= freed;
    return freed;
}

std::string password_cache_digest(const char* user, const char* password)
{
    std::call_once(digest_key_made, digest_key_make);
    std::string joined = std::string(user) + ":" + password;
    std::string text = hmac_sha256_hex(digest_key, sizeof digest_key, joined);
    // Wipes the clear-text password before the memory is released; a plain memset could be
    // optimised away.
    OPENSSL_cleanse(joined.data(), joined.size());
    return text;
}

int check_password_cache(const char* key)
{
    ReadGuard lock(&global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache;
    if (table == nullptr) return PASSWORD_CACHE_NONE;
    const PASSWORD_CACHE_ENTRY* entry = password_cache_search(table, key);
    // The result is copied out under the lock, because a writer may free the entry afterwards. Age
    // is not looked at here: an entry answers until it is purged or expired.
    return entry != nullptr ? entry->result : PASSWORD_CACHE_NONE;
}

void update_password_cache(const char* key, int result)
{
    WriteGuard lock(&global->password_cache_lock);
    PASSWORD_CACHE_TABLE* table = global->password_cache;
    if (table == nullptr) return;
    password_cache_purge(table, key);
    // The limit is compared with all entries, good ones included, but holds back only bad results.
    // The old entry is already gone, so a refused bad result leaves the key unknown, not with its
    // former result.
    if (result == PASSWORD_CACHE_BAD && table->count >= PASSWORD_CACHE_BAD_LIMIT) return;
    password_cache_insert(table, key, result);
}

void password_cache_clean(void*)
{
    WriteGuard lock(&global->password_cache_lock);
    if (global->password_cache == nullptr) return;
    password_cache_expire(global->password_cache, static_cast<unsigned>(password_cachexpire));
}
