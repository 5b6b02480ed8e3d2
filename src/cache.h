// The object cache: whole responses (the stored head followed by the body)
// kept under their request URL in memory and in files of disk stores, the
// readers that follow an object still being downloaded, and the freshness
// rules that decide when a stored copy must be revalidated with the origin.
// One mutex, the section's own, guards the index, every object, every store
// and every counter; the deletion queue has a mutex of its own, taken after.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "header.h"
#include "section.h"
#include "values.h"

class Filebuf;
class Socket;
class Store;
struct CONNECTION_T;

// CACHEMAP::flags
constexpr unsigned CACHE_WRITING = 0x1;      // being downloaded; readers follow or wait
constexpr unsigned CACHE_INVALID = 0x2;      // never served; freed by its last opener
constexpr unsigned CACHE_EXPIRED = 0x4;      // stale, recomputed at every read open
constexpr unsigned CACHE_VALIDATE = 0x8;     // the next request revalidates it
constexpr unsigned CACHE_PREFETCHED = 0x10;  // fetched with no client waiting
constexpr unsigned CACHE_VIOLATION = 0x20;   // stored response said no-cache or no-store
constexpr unsigned CACHE_OFFLINE = 0x40;     // open flag only: serve CACHE_VIOLATION
constexpr unsigned CACHE_DISK = 0x80;        // has a file in a disk store
constexpr unsigned CACHE_MEM = 0x100;        // mapped, counted in the memory totals
constexpr unsigned CACHE_CONDINIT = 0x200;   // cond is initialised
constexpr unsigned CACHE_CLEAN = 0x400;      // the body passed the response checks
constexpr unsigned CACHE_BUFFERWAIT = 0x800; // the downloader detached; others get the status page
constexpr unsigned CACHE_DISCARD = 0x1000;   // a body held for processing, kept 60 s
constexpr unsigned CACHE_FORCE = 0x2000;     // stored even above the maximum object size

// The section's global fields by position.
enum {
    CACHE_ENABLED = 0,
    CACHE_SERVE_NOCACHE = 1,
    CACHE_MEMORY_SIZE = 2,
    CACHE_MEMORY_FREE_EXTRA = 3,
    CACHE_MIN_OBJECT_SIZE = 4,
    CACHE_MAX_OBJECT_SIZE = 5,
    CACHE_PREFETCH_WINDOW = 6,
    CACHE_ICP_PORT = 7,
    CACHE_ICP_TIMEOUT = 8,
    CACHE_STORE_SELECTION = 9,
    CACHE_JOURNAL_LINES = 10,
    CACHE_CLEAN_INTERVAL = 11,
};

// Subsections by position.
enum { CACHE_STORES = 0, CACHE_REFRESHES = 1 };

// The fields of a disk store by position.
enum {
    STORE_ENABLED = 0,
    STORE_COMMENT = 1,
    STORE_PROFILES = 2,
    STORE_DIRECTORY = 3,
    STORE_SIZE = 4,
    STORE_CLEAN_MARGIN = 5,
    STORE_MD5_CHECK = 6,
};

// The fields of a refresh rule by position.
enum {
    REFRESH_ENABLED = 0,
    REFRESH_COMMENT = 1,
    REFRESH_PROFILES = 2,
    REFRESH_CACHEABLE = 3,
    REFRESH_MIN_AGE = 4,
    REFRESH_MAX_AGE = 5,
    REFRESH_VALIDATE_AGE = 6,
    REFRESH_LM_FACTOR = 7,
};

// The bucket count of the object index.
constexpr unsigned CACHE_BUCKETS = 104729;
// A temporary object holding a body for processing is served this long.
constexpr time_t CACHE_DISCARD_SECONDS = 60;

// One cached object. Sizes are 64-bit: nothing stops an origin from sending
// 4 GiB or more. Every member is guarded by the cache mutex.
struct CACHEMAP {
    pthread_cond_t cond; // readers of a growing object wait here (CACHE_CONDINIT)
    int fd = -1;
    char* key = nullptr;  // the request's full URL, own copy
    char* data = nullptr; // base of the mapping; null while not in memory
    int refcount = 0;     // opens not yet closed
    uint64_t size = 0;    // bytes stored, head and body
    uint64_t mapsize = 0;
    uint64_t header_size = 0; // length of the stored head: the body's offset
    unsigned flags = 0;
    HEADER* header = nullptr; // the stored head, parsed
    Store* store = nullptr;   // null: memory only
    char md5[33] = "0";
    time_t atime = 0;
    time_t mtime = 0; // fetch or last successful validation
    time_t expires = 0;
    time_t fresh_until = 0;
    time_t last_modified = 0;
    unsigned min_age = 0;
    unsigned max_age = 0;
    unsigned validate_age = 0;
    unsigned lm_factor = 0;
    // The stored head's Expires and Last-Modified, parsed when the head was
    // set (0 when it has none): every read open needs them, under the mutex.
    time_t head_expires = 0;
    time_t head_last_modified = 0;
    // Read from the stored head likewise: its Age (0 when none), whether its
    // Expires or Date lines disagree, and its Vary value (empty: none).
    time_t head_age = 0;
    bool head_conflict = false;
    // And whether the head may be kept at all, the lifetime its
    // Cache-Control gives (-1: none) and the marks it sets.
    bool head_cacheable = false;
    long head_lifetime = -1;
    unsigned head_directive_flags = 0;
    // The framing the parse read from the stored head: header takes the
    // stored body's length once the body is whole and is never chunked,
    // copies of the parse get these back. Once the object is whole its
    // parse no longer changes: readers copy it outside the mutex.
    uint64_t head_content_length = 0;
    int head_chunked = 0;
    int head_length_flag = 0;
    std::string head_vary;
    // The storing request's values of the fields the stored head's Vary
    // names (cache_vary_record); kept in the journal with the object.
    std::string vary;
    // Mappings a new head replaced while readers held the object: a reader
    // may still be writing from one. Unmapped when the last opener closes.
    std::vector<std::pair<char*, uint64_t>> retired;
    // Parses a new head replaced likewise: a reader may still be copying
    // one. Freed with the mappings.
    std::vector<HEADER*> retired_heads;
};

// A consistent reading of an object's changing values.
struct CACHE_VIEW {
    unsigned flags;
    time_t mtime;         // fetch or last validation
    time_t last_modified; // of the stored head; 0 = none
    uint64_t body_size;   // bytes of the body stored so far
    time_t age;           // the copy's age: the received Age plus its time here
};

// One refresh rule: live views of its item's values, so an edit of the item
// applies at once.
struct Refresh {
    const int* enabled;
    const std::string* comment;
    const StringList* profiles;
    const int* cacheable;
    const uint64_t* min_age;
    const uint64_t* max_age;
    const uint64_t* validate_age;
    const uint64_t* lm_factor;

    explicit Refresh(const Item& item);
};

// One disk store: a directory of object files and their journal. The field
// views are live; the rest is guarded by the cache mutex.
class Store
{
public:
    explicit Store(const Item& item);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Enabled, with a directory and a size: new objects may come here.
    bool usable() const { return *enabled && !directory->empty() && *size != 0; }
    // Flushes and closes the journal descriptor when open.
    void journal_close();

    const int* enabled;
    const std::string* comment;
    const StringList* profiles;
    const std::string* directory;
    const uint64_t* size;
    const uint64_t* clean_margin;
    const int* md5_check;
    int journal_fd = -1;
    unsigned journal_lines = 0;
    int objects = 0;
    uint64_t used = 0;
    bool full = false;
    time_t journal_time = 0;
    uint64_t target = 0;
};

// used as a percentage of size, truncated; 0 for a size of 0.
unsigned cache_percent(uint64_t used, uint64_t size);
// The store's used bytes as a percentage of its size.
unsigned store_percent(const Store& store);

// 1 when the message may be cached: a response of status 200 whose
// Cache-Control says neither private nor no-store and whose Vary is not "*";
// a GET request with an absolute URL, no Authorization, no Range and no
// user but "anonymous".
int cacheable(const HEADER* header);
// The same test, applied to a stored head.
int cacheable2(const HEADER* header);
// A response head as it is stored: without its cookies, which belong to the
// client that fetched it.
std::string cache_head_storable(const char* raw);
// The stored head with the fields of a 304 that confirmed it: each field the
// 304 carries replaces every stored one of its name, except those that frame
// or code the stored body and those of the one connection.
std::string cache_head_merge(std::string_view stored, const HTTP_HEADER_LIST& update);
// A date of a header ("%a, %d %b %Y %T GMT") on the program clock; a text
// that does not parse is a time long past, never 0 (0 means none).
time_t cache_date_parse(const char* text);
// What a copy stored with a Vary depends on: the request's value of each
// field the stored head's Vary value names (joined over its lines), or its
// absence. A copy is served only to a request with the same record. The
// Accept-Encoding of the request does not count for an identity body when
// encodes (the proxy codes bodies per client).
std::string cache_vary_record(const HEADER* stored, const std::string& vary, const HEADER* request,
                              bool encodes);
// Gives the object its parsed stored head (which it owns from now on) and
// the dates read from it.
void cache_head_set(CACHEMAP* object, HEADER* header);

class CacheSection : public Section
{
public:
    CacheSection();
    // Frees every object; the daemon's section lives as long as the process.
    ~CacheSection() override;
    // Rebuilds the refresh rules from subsection 1; under the cache mutex.
    void update() override;

    // Opens key for reading, or creates it for writing when flags hold
    // CACHE_WRITING (head is then the response head to store). A counted
    // reference or null (a miss, or nothing stored). connection may be null.
    // opened, when given, gets the view of the object at its open; for a
    // reader that is not offline, after check of connection's request.
    CACHEMAP* cache_open(CONNECTION_T* connection, const char* key, const char* head,
                         unsigned flags, CACHE_VIEW* opened = nullptr);
    // Appends to an object being written: length, or -1 when the object
    // was dropped (it still accepts appends).
    int add(CACHEMAP* object, const void* data, uint64_t length);
    int add_unlocked(CACHEMAP* object, const void* data, uint64_t length);
    // Gives back one reference; writer for the connection that stored it.
    void cache_close(CACHEMAP* object, bool writer);
    void close_unlocked(CACHEMAP* object, bool writer);
    // Marks the object invalid and gives back the caller's reference.
    void invalidate(CACHEMAP* object);
    void invalidate_unlocked(CACHEMAP* object);
    bool invalidate_key(const char* key);
    // The number of opens; an object only its writer holds is marked
    // invalid, so a download nobody follows is dropped.
    int refcount(CACHEMAP* object);

    // Writes the body to the connection's client (which 0) or server
    // socket, following an object still being written; the bytes written.
    // A follower whose download failed gets CONNECTION_FAILED: it must not
    // present what came as the whole body.
    int64_t send(CACHEMAP* object, CONNECTION_T* connection, int which);
    // Waits until the object is complete and copies its body into a new
    // buffer the caller deletes; null when the download failed.
    Filebuf* read_filebuf(CACHEMAP* object);
    // The "downloading" page for an object being fetched.
    void send_status(CONNECTION_T* connection, CACHEMAP* object);
    // What the handler reads of an object, under one lock.
    CACHE_VIEW view(CACHEMAP* object);
    // A copy of the stored head (malloc'd, the caller frees it); seen, when
    // given, gets the object's view in the same hold of the mutex, and
    // parsed a copy of the head's parse (null when there is none), as
    // http_header_parse_response makes it of that text.
    char* head_copy(CACHEMAP* object, CACHE_VIEW* seen = nullptr, HEADER** parsed = nullptr);
    // Stores a new head (cookies left out) before the body of a complete
    // object: the object is copied with the mutex given up and takes the
    // copy (and its file the new file) at once. False when the copy could
    // not be made or the object changed meanwhile; it then stays as it was.
    bool head_replace(CACHEMAP* object, const std::string& head);

    unsigned flag_get(CACHEMAP* object);
    unsigned flag_set(CACHEMAP* object, unsigned bits);
    unsigned flag_unset(CACHEMAP* object, unsigned bits);
    // The names of the set flags, ", " between them (CACHE_CONDINIT left out).
    static std::string flag_string(unsigned flags);
    bool exists(const char* key);
    // The mapped bytes as a percentage of the memory cache size; the mutex
    // is held.
    unsigned memory_percent() const;
    // Calls visit(object) for every object, bucket by bucket and each chain
    // in order; the mutex is held. visit may invalidate the object it is
    // given, and no other.
    template <typename VISIT> void walk_unlocked(VISIT visit)
    {
        for (std::list<CACHEMAP*>& chain : buckets)
            for (auto at = chain.begin(); at != chain.end();)
                visit(*at++);
    }
    // The ICP responder's UDP port (0: none) and the milliseconds an ICP
    // exchange waits for its replies.
    int icpport_get();
    int icptimeout_get();

    // Freshness. select_refresh and check_header expect the mutex held.
    void select_refresh(CONNECTION_T* connection, CACHEMAP* object);
    void check_header(CACHEMAP* object);
    // The origin confirmed the stored copy: fetch time becomes now.
    void validated(CACHEMAP* object);

    // One cleaning run: objects left unread longest leave memory until the
    // mapped bytes are back under the memory size, and leave their stores
    // until each is under its target. The mutex is held.
    void clean();
    // Drops every unopened object from memory and the index; their files
    // stay on disk and in the journals.
    void force_clean();

    // Disk stores; the mutex is held.
    Store* select_store(CONNECTION_T* connection);
    // The object file's path; false when it does not fit the buffer.
    bool filename(const CACHEMAP* object, char* buffer, size_t size);
    int md5_check(CACHEMAP* object);
    int journal_add(CACHEMAP* object);
    void journal_write(Store* store);
    void journal_read(Store* store);
    void disk_delete(CACHEMAP* object);

    // The deletion queue: paths whose files the deletion thread removes.
    void unlink_list_add(const char* path);
    void unlink_list_zap(const char* path);
    // The deletion thread's body; never returns.
    [[noreturn]] void unlink_thread();
    // The shutdown step: removes the queued files, then rewrites the
    // journals. Safe from a thread that holds the cache mutex.
    void graceful_exit();
    int unlink_pending();

    std::list<std::unique_ptr<Store>> stores;

    // Memory totals of the mapped objects.
    uint64_t memory_bytes = 0;
    int memory_objects = 0;
    time_t last_clean;
    int pressure = 0;

private:
    CACHEMAP* hash_find(const char* key);
    CACHEMAP* hash_find(const char* key, unsigned bucket);
    void hash_add(CACHEMAP* object);
    void hash_remove(CACHEMAP* object);
    CACHEMAP* cachemap_new(bool condition);
    void cache_free(CACHEMAP* object);
    void mem_delete(CACHEMAP* object);
    void touch_unlocked(CACHEMAP* object, int fetched);
    bool resize(CACHEMAP* object, uint64_t needed);
    bool file_resize(CACHEMAP* object, uint64_t length);
    void wake(CACHEMAP* object);
    void retired_release(CACHEMAP* object);
    CACHEMAP* create(CONNECTION_T* connection, const char* key, unsigned flags, time_t now);
    bool open_settle(CONNECTION_T* connection, CACHEMAP* object, const char* head, unsigned flags,
                     time_t now);
    void pressure_step();
    static CACHE_VIEW view_unlocked(const CACHEMAP* object);
    // Applies the request's Cache-Control to the object its open found,
    // marking it CACHE_VALIDATE when it must be revalidated.
    void check_unlocked(const HEADER* request, CACHEMAP* object);
    uint64_t follow(CACHEMAP* object, CONNECTION_T* connection, Socket* socket, int timeout,
                    bool* whole);
    void clean_refused(time_t now, time_t interval);
    void clean_object(CACHEMAP* object, time_t now, time_t threshold, uint64_t memory_target);
    void stores_log(const char* when);
    bool stores_at_target() const;
    void add_fail(CACHEMAP* object);
    uint64_t max_object_size() const;
    void stores_update(std::list<std::unique_ptr<Store>>& old_stores);
    bool object_file_create(CACHEMAP* object, const char* ip);
    bool object_file_map(CACHEMAP* object, const char* ip);
    void object_file_times(CACHEMAP* object);
    void object_drop(CACHEMAP* object);
    void file_queue(const CACHEMAP* object);
    bool store_filename(const Store* store, const char* key, char* buffer, size_t size);
    void journal_apply(Store* store, const std::vector<std::string_view>& columns);
    void journal_settle(Store* store);
    std::string journal_line(const CACHEMAP* object);
    void unlink_queued_now();

    pthread_mutex_t unlink_mutex;
    pthread_cond_t unlink_cond;
    std::list<std::string> unlink_queue;
    int unlink_count = 0;

    bool cleaning = false;
    std::vector<std::list<CACHEMAP*>> buckets;
    std::vector<Refresh> refreshes;

    const int* enabled;
    const int* serve_nocache;
    const uint64_t* memory_size;
    const uint64_t* memory_free_extra;
    const uint64_t* min_object_size;
    const uint64_t* max_object_size_;
    const int* prefetch_window;
    const uint64_t* clean_interval;
    const int* store_selection;
    const uint64_t* journal_lines_max;
};

extern CacheSection* cache_section;

// The deletion thread, started by the configuration at start-up.
void unlink_thread();
