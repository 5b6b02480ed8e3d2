// A small chained hash table keyed by strings. It has no lock: each user
// guards its own table.
#pragma once

#include <ctime>

struct HASH_ENTRY {
    HASH_ENTRY* next;
    time_t time; // set by the user; 0 after insertion
    char* key;   // heap copy of the key
    void* data;  // owned by the table, freed with the entry
};

// Frees an entry's data, for data that holds blocks of its own.
using HASH_FREE = void (*)(void* data);

struct HASH_TABLE {
    int size;
    HASH_ENTRY** buckets; // chain heads, NULL when empty
    HASH_FREE free_data;  // NULL means free()
    bool exact_case;      // keys compared with case, else without
};

// The bucket of a key among n: an additive sum over the key's bytes taken as
// signed values. Case matters, so users pass keys in one case.
unsigned hash_key(int n, const char* key);

HASH_TABLE* hash_create(int n, HASH_FREE free_data = nullptr, bool exact_case = false);
// The table always takes over data: a new key keeps it in a new entry at the
// end of its bucket; a present key frees it and returns the existing entry;
// a NULL key frees it and returns NULL.
HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* data);
HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key);
void hash_purge(HASH_TABLE* table, const char* key);
// Removes the entries stamped at least age seconds ago; returns how many.
int hash_expire(HASH_TABLE* table, time_t age);
void hash_destroy(HASH_TABLE* table);
