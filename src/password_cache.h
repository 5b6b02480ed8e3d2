// The password cache: recent outcomes of PAM checks, so that a PAM rule does
// not ask PAM on every request. Keys are digests of "user:password" under a
// key of this process, never the credentials themselves.
#pragma once

#include <ctime>
#include <string>

// Lookup and stored results.
constexpr int PASSWORD_CACHE_NONE = 0;
constexpr int PASSWORD_CACHE_GOOD = 1;
constexpr int PASSWORD_CACHE_BAD = 2;

// Refused credentials cost a client nothing to send, so past this many
// entries no more of them are remembered.
constexpr int PASSWORD_CACHE_BAD_LIMIT = 10000;

struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY* next;
    time_t inserted;
    char* key;
    int result;
};

struct PASSWORD_CACHE_TABLE {
    int size;
    PASSWORD_CACHE_ENTRY** buckets;
    int count; // entries in all buckets
};

// The table functions take no lock; a NULL table is a fatal fault.
PASSWORD_CACHE_TABLE* password_cache_create(int size);
// The bucket of key in a table of size buckets.
int password_cache_key(int size, const char* key);
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key);
// Appends a new entry at the end of its chain; the caller purged the key.
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key,
                                            int result);
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key);
// Frees the entries at least age seconds old; how many.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age);

// The cache key of a user name and password: hex HMAC-SHA256 of
// "user:password" under a random key made once per process.
std::string password_cache_digest(const char* user, const char* password);

// The locked entry points on the global table (GLOBAL_T::password_cache).
// The stored result, PASSWORD_CACHE_NONE without entry or table.
int check_password_cache(const char* key);
// Replaces the key's entry by a new one of now; a bad result is not stored
// once the table holds PASSWORD_CACHE_BAD_LIMIT entries.
void update_password_cache(const char* key, int result);
// Timer job: drops the entries older than the cache lifetime.
void password_cache_clean(void*);
