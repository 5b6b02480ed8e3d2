// Disk stores of the cache: store choice, object files, digests, the
// journals that rebuild the index at start, and the deletion queue with its
// thread. Everything but the queue runs under the cache mutex.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "blowfish.h"
#include "cache.h"
#include "connection.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "profiles.h"
#include "wrappers.h"

namespace
{

constexpr unsigned JOURNAL_LINES_DEFAULT = 128000;
constexpr time_t JOURNAL_REWRITE_SECONDS = 30;
// Also the size of the buffer journal_line formats into. With its terminating null, a written line
// holds at most 8190 bytes, so it stays within what journal_read accepts.
constexpr size_t JOURNAL_LINE_MAX = 8191;
constexpr size_t PATH_MAX_LENGTH = 1024;
// The two values of the store selection setting that select_store accepts: the fewest bytes used,
// or the smallest used share. Any other value makes it return no store.
constexpr int SELECT_BYTES = 0;
constexpr int SELECT_PERCENT = 1;
// Shutdown waits this long for a cache mutex another thread holds.
constexpr int SHUTDOWN_LOCK_SECONDS = 2;

// Holds a mutex taken with a deadline, so a shutdown step never waits for
// ever; a thread that already holds it is refused at once.
class TimedMutexLock
{
public:
    explicit TimedMutexLock(pthread_mutex_t* mutex, bool held_already = false) : mutex_(mutex)
    {
        // Leaves held_ false, so held() reports a refusal and the destructor does not unlock a
        // mutex that an outer caller still owns.
        if (held_already) return;
        struct timespec deadline;
        // pthread_mutex_timedlock takes an absolute time on CLOCK_REALTIME, not a duration, so the
        // wait is added to the current time of that same clock.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += SHUTDOWN_LOCK_SECONDS;
        held_ = pthread_mutex_timedlock(mutex_, &deadline) == 0;
    }
    ~TimedMutexLock()
    {
        if (held_) pthread_mutex_unlock(mutex_);
    }
    TimedMutexLock(const TimedMutexLock&) = delete;
    TimedMutexLock& operator=(const TimedMutexLock&) = delete;
    bool held() const { return held_; }

private:
    pthread_mutex_t* mutex_;
    bool held_ = false;
};

} // namespace

// Multiplies before dividing so the integer result keeps its precision: 150 of 200 gives 15000 /
// 200 = 75. The result is rounded down and may exceed 100 when a store is over its size. A size of
// 0 gives 0 instead of a division by zero.
unsigned cache_percent(uint64_t used, uint64_t size)
{
    if (size == 0) return 0;
    // Exact for every size below 2^57 bytes; past that, a share of one
    // hundredth's precision is still right.
    return used <= UINT64_MAX / 100 ? unsigned(used * 100 / size)
                                    : unsigned(double(used) / double(size) * 100);
}

unsigned store_percent(const Store& store)
{
    return cache_percent(store.used, *store.size);
}

namespace
{

std::string journal_path(const Store& store, const char* name)
{
    return *store.directory + "/" + name;
}

// Writes all of text; false on an error or a short write.
bool write_all(int fd, const char* text, size_t length)
{
    while (length > 0) {
        // write may take fewer bytes than asked, so text and length move on by what was taken and
        // the loop writes the rest. An interrupted call is repeated; a result of 0 counts as a
        // failure, which prevents an endless loop.
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= size_t(written);
    }
    return true;
}

// A rename changes the directory, not the file, so the directory itself has to be synced for the
// new name to survive a crash. This is best effort: a directory that can't be opened is passed
// over silently.
void directory_sync(const std::string& directory)
{
    int fd = s_open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd == -1) return;
    fsync(fd);
    close(fd);
}

// The pieces are views into line and must not outlive its buffer. Empty pieces are dropped, which
// shifts later columns: a line of 1, two tabs and 2 gives two columns, not three.
std::vector<std::string_view> columns_split(std::string_view line)
{
    std::vector<std::string_view> columns;
    while (!line.empty()) {
        size_t tab = line.find('\t');
        std::string_view piece = line.substr(0, tab);
        if (!piece.empty()) columns.push_back(piece);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return columns;
}

unsigned long long column_number(std::string_view column)
{
    // The view has no terminating null where the column ends, so it is copied for strtoull. Text
    // without leading digits gives 0.
    return strtoull(std::string(column).c_str(), nullptr, 10);
}

// A Vary record as one column: tabs, line ends and other control bytes,
// blanks and '%' as %XX.
std::string column_escape(std::string_view text)
{
    std::string escaped;
    for (unsigned char c : text) {
        // The escape sign is escaped too, or column_unescape could not tell a literal one from a
        // code: "a b%" becomes "a%20b%25". Bytes from 0x80 up pass through unchanged. The result
        // holds no tab or newline, so it can't split a journal line.
        if (c <= 0x20 || c == 0x7f || c == '%') {
            char code[4];
            snprintf(code, sizeof code, "%%%02X", c);
            escaped += code;
        } else {
            escaped += char(c);
        }
    }
    return escaped;
}

std::string column_unescape(std::string_view column)
{
    std::string text;
    for (size_t at = 0; at < column.size(); at++) {
        int64_t code = 0;
        // Both digits must lie inside the column: for "%20" at position 0 the test is 0 + 2 < 3. A
        // sign with too few characters after it, or with ones that don't parse, is kept as plain
        // text.
        if (column[at] == '%' && at + 2 < column.size() &&
            size_parse(column.substr(at + 1, 2), 16, &code)) {
            text += char(code);
            at += 2;
        } else {
            text += column[at];
        }
    }
    return text;
}

} // namespace

// ---- stores

Store::Store(const Item& item)
    : enabled(&item.field(STORE_ENABLED, Field::BOOL).value),
      comment(&item.field(STORE_COMMENT, Field::STRING).raw),
      profiles(&item.field(STORE_PROFILES, Field::STRING_LIST).strings),
      directory(&item.field(STORE_DIRECTORY, Field::STRING).raw),
      size(&item.field(STORE_SIZE, Field::LONG_FILE_SIZE).lvalue),
      clean_margin(&item.field(STORE_CLEAN_MARGIN, Field::FILE_SIZE).uvalue),
      md5_check(&item.field(STORE_MD5_CHECK, Field::BOOL).value)
{
}

Store::~Store()
{
    journal_close();
}

void Store::journal_close()
{
    // Calling this twice is harmless, since the descriptor is set to -1 below. The next
    // journal_add opens the journal again and counts its lines from 0.
    if (journal_fd == -1) return;
    fsync(journal_fd);
    close(journal_fd);
    journal_fd = -1;
    journal_lines = 0;
}

// Picks the fitting store with the least use; on a tie the one earlier in the list stays. With 50
// of 100 bytes used in one store and 30 of 40 in another, the byte rule picks the second (30 < 50)
// and the percent rule the first (50 < 75). Returns null when nothing fits.
Store* CacheSection::select_store(CONNECTION_T* connection)
{
    int rule = *store_selection;
    if (rule != SELECT_BYTES && rule != SELECT_PERCENT) return nullptr;
    Store* best = nullptr;
    uint64_t best_value = 0;
    for (const std::unique_ptr<Store>& store : stores) {
        if (!store->usable()) continue;
        if (store->used > *store->size) store->full = true;
        // Without a connection only stores open to every profile fit.
        bool fits = connection != nullptr ? profile_find(connection->profiles, *store->profiles)
                                          : store->profiles->empty();
        if (!fits) continue;
        uint64_t value = rule == SELECT_BYTES ? store->used : store_percent(*store);
        if (best == nullptr || value < best_value) {
            best = store.get();
            best_value = value;
        }
    }
    return best;
}

bool CacheSection::filename(const CACHEMAP* object, char* buffer, size_t size)
{
    return store_filename(object->store, object->key, buffer, size);
}

// The path depends only on the store's directory and the key, so it can be worked out again at any
// time and is not kept in the object. With directory /c and bucket 10 it is /c/0a/ followed by the
// 32 digits of the key's MD5.
bool CacheSection::store_filename(const Store* store, const char* key, char* buffer, size_t size)
{
    char digest[33];
    md5_string(key, digest);
    int length =
        snprintf(buffer, size, "%s/%.2x/%s", store->directory->c_str(), hash_key(256, key), digest);
    // snprintf returns the length it needed, without the terminating null. With a buffer of 1024 a
    // result of 1024 is therefore already cut short, and a cut path could name a different file.
    if (length < 0 || size_t(length) >= size) {
        putlog_system(LOGLEVEL_ERROR, "", "snprintf", length < 0 ? errno : ENAMETOOLONG, "filename",
                      "cache: unable to set the filename");
        return false;
    }
    return true;
}

namespace
{
// The lower-case hexadecimal MD5 of the parts one after the other.
void md5_hex(std::initializer_list<std::string_view> parts, char out[33])
{
    MD5_CONTEXT context;
    unsigned char digest[MD5_DIGEST_BYTES];
    md5_starts(&context);
    for (std::string_view part : parts)
        md5_update(&context, part.data(), part.size());
    md5_finish(&context, digest);
    // Each call writes two digits and a null, and the next call overwrites that null. The last
    // null lands at out[32], which is why out needs 33 characters.
    for (int i = 0; i < MD5_DIGEST_BYTES; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
} // namespace

// The text "0" stands for no digest yet. The first call on such an object records the computed
// digest and succeeds; later calls compare against it. Returns 0 only on a mismatch. An object
// without a store, or in a store that doesn't check, is set back to "0".
int CacheSection::md5_check(CACHEMAP* object)
{
    if (object->store == nullptr || *object->store->md5_check != 1) {
        strcpy(object->md5, "0");
        return 1;
    }
    char computed[33];
    md5_hex({{object->data, object->size}}, computed);
    if (strcmp(object->md5, "0") == 0) {
        memcpy(object->md5, computed, sizeof computed);
        return 1;
    }
    if (strcmp(object->md5, computed) == 0) return 1;
    putlog(LOGLEVEL_ERROR, "cache: md5 mismatch, expected: %s got: %s", object->md5, computed);
    return 0;
}

// ---- object files

bool CacheSection::object_file_create(CACHEMAP* object, const char* ip)
{
    Store* store = object->store;
    char path[PATH_MAX_LENGTH];
    if (!filename(object, path, sizeof path)) {
        object->store = nullptr;
        return true;
    }
    // Everything before the last slash: /c/0a for an object in bucket 0a. mkdir makes only this
    // one level, so the store's directory must exist already. A failure here doesn't return; the
    // open below decides the outcome.
    std::string bucket(path, strrchr(path, '/') - path);
    if (mkdir(bucket.c_str(), 0755) == -1 && errno != EEXIST) {
        if (errno == ENOSPC) {
            putlog(LOGLEVEL_ERROR, "cache: disk is full for store: %s", store->directory->c_str());
            store->full = true;
        } else {
            putlog(LOGLEVEL_ERROR, "cache: failed to create cache directory structure in store: %s",
                   store->directory->c_str());
        }
    }
    // A deletion still queued for this path would remove the new file.
    unlink_list_zap(path);
    object->fd = s_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (object->fd == -1) {
        // Saved at once because the logging calls that follow may change errno.
        int err = errno;
        if (err == ENOSPC) {
            putlog_ip(LOGLEVEL_ERROR, "cache: ", ip, "[%d:%s] disk is full for %s", err,
                      strerror(err), store->directory->c_str());
            store->full = true;
            return false;
        }
        putlog_ip(LOGLEVEL_ERROR, "cache: ", ip, "[%d:%s] failed to create object in %s", err,
                  strerror(err), store->directory->c_str());
        object->store = nullptr;
        return true;
    }
    store->objects++;
    // Must be set before journal_add, because the journal line carries the flags and
    // journal_settle drops objects whose last line lacks this one. Only the object count grows
    // here; the store's used bytes are not touched.
    object->flags |= CACHE_DISK;
    journal_add(object);
    return true;
}

// Maps a stored object's file again; false when the file is unusable (the
// caller invalidates the object).
bool CacheSection::object_file_map(CACHEMAP* object, const char* ip)
{
    ASSERT(object->flags & CACHE_DISK);
    ASSERT(object->data == nullptr && object->fd == -1 && object->refcount == 0);
    char path[PATH_MAX_LENGTH];
    if (!filename(object, path, sizeof path)) return false;
    int fd = s_open(path, O_RDONLY);
    if (fd == -1) {
        putlog_ip(LOGLEVEL_ERROR, "cache: ", ip, "failed to open cache file: %s", object->key);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) == -1) {
        putlog_system(LOGLEVEL_ERROR, "", "fstat", errno, "cache_open",
                      "unable to return information about %s", path);
        close(fd);
        return false;
    }
    // A file cut short or grown by a crash or an outside edit is not the
    // object the journal describes.
    if (uint64_t(status.st_size) != object->size || object->size == 0) {
        putlog_ip(LOGLEVEL_ERROR, "cache: ", ip,
                  "file meta information didn't match journaled data");
        close(fd);
        return false;
    }
    void* mapped = mmap(nullptr, object->size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed, so a mapped object costs no open
    // file.
    close(fd);
    if (mapped == MAP_FAILED) {
        putlog_system(LOGLEVEL_ERROR, "", "mmap", errno, "cache_open",
                      "cache: unable to create memory map");
        return false;
    }
    // Only a hint to read the pages ahead. A failure is logged and the mapping is used all the
    // same.
    if (madvise(mapped, object->size, MADV_WILLNEED) == -1)
        putlog_system(LOGLEVEL_ERROR, "", "madvise", errno, "cache_open",
                      "cache: unable to create memory map");
    // Object times are file times shifted by gmtoffset, and object_file_times takes the shift off
    // again. With an offset of 3600, a file time of 1000 becomes 4600 here and is written back as
    // 1000.
    object->mtime = status.st_mtime + gmtoffset;
    object->atime = status.st_atime + gmtoffset;
    object->data = static_cast<char*>(mapped);
    object->mapsize = object->size;
    object->flags |= CACHE_MEM;
    memory_bytes += object->size;
    memory_objects++;
    if (performance_log != nullptr) performance_log->set_cache_mmaps_created(1);
    return true;
}

void CacheSection::object_file_times(CACHEMAP* object)
{
    char path[PATH_MAX_LENGTH];
    if (!filename(object, path, sizeof path)) return;
    struct timespec times[2] = {{object->atime - gmtoffset, 0}, {object->mtime - gmtoffset, 0}};
    utimensat(AT_FDCWD, path, times, 0);
}

// Queues the path rather than deleting the file, so the caller doesn't wait for the disk while it
// holds the cache mutex. The path is built now, from the store and key, so the object may be freed
// or moved to another store right after.
void CacheSection::file_queue(const CACHEMAP* object)
{
    char path[PATH_MAX_LENGTH];
    if (!object->store->directory->empty() && filename(object, path, sizeof path))
        unlink_list_add(path);
}

namespace
{
// Takes the object's bytes out of its store's counts.
void store_forget(Store* store, const CACHEMAP* object)
{
    // The subtraction is capped at what the store has, since these counts are unsigned and would
    // wrap to a huge value if they were already lower than the object's size.
    store->used -= std::min(store->used, object->size);
    if (store->objects > 0) store->objects--;
}
} // namespace

// The memory copy must be gone before this is called. The file is queued while object->store still
// names its place; the store pointer itself is kept, only the disk flag goes.
void CacheSection::disk_delete(CACHEMAP* object)
{
    ASSERT(object->flags & CACHE_DISK);
    ASSERT(!(object->flags & CACHE_MEM));
    ASSERT(object->store != nullptr);
    file_queue(object);
    store_forget(object->store, object);
    object->flags &= ~CACHE_DISK;
}

// ---- a new head

namespace
{

// An object under a new head, made with the cache mutex given up: a file
// beside the object file (renamed over it when installed), or memory.
struct OBJECT_COPY {
    char* data = nullptr;
    uint64_t size = 0;
    // Non-empty means a temporary file exists that the destructor has to remove. This and data let
    // head_replace leave at any point without its own cleanup.
    std::string file;
    char md5[33] = "0";

    OBJECT_COPY() = default;
    OBJECT_COPY(const OBJECT_COPY&) = delete;
    OBJECT_COPY& operator=(const OBJECT_COPY&) = delete;
    ~OBJECT_COPY()
    {
        if (data != nullptr) munmap(data, size);
        if (!file.empty()) unlink(file.c_str());
    }
    // Installed: the object owns the mapping, the file has its name.
    char* release()
    {
        file.clear();
        return std::exchange(data, nullptr);
    }
};

bool copy_to_file(OBJECT_COPY* copy, const char* path, std::string_view head, std::string_view body)
{
    // The temporary file sits in the object's own directory because rename works only within one
    // file system. mkstemp replaces the X characters in name itself, so name holds the real path
    // afterwards.
    std::string name = std::string(path) + ".XXXXXX";
    int fd = mkstemp(name.data());
    if (fd == -1) {
        putlog_system(LOGLEVEL_ERROR, "", "mkstemp", errno, "head_replace",
                      "cache: failed to create %s", name.c_str());
        return false;
    }
    // Recorded before anything is written, so that a failed write or mapping still removes the
    // file.
    copy->file = name;
    // mkstemp creates files readable by the owner only; this gives the copy the same mode
    // object_file_create uses.
    bool written = fchmod(fd, 0644) == 0 && write_all(fd, head.data(), head.size()) &&
                   write_all(fd, body.data(), body.size());
    void* mapped = written ? mmap(nullptr, copy->size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    int err = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        putlog_system(LOGLEVEL_ERROR, "", written ? "mmap" : "write", err, "head_replace",
                      "cache: failed to write %s", name.c_str());
        return false;
    }
    copy->data = static_cast<char*>(mapped);
    return true;
}

// Expects copy->size to be set to the sum of both parts, as head_replace does; the two copies
// below fill exactly that many bytes.
bool copy_to_memory(OBJECT_COPY* copy, std::string_view head, std::string_view body)
{
    void* mapped =
        mmap(nullptr, copy->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        putlog_system(LOGLEVEL_ERROR, "", "mmap", errno, "head_replace",
                      "cache: unable to create memory map");
        return false;
    }
    copy->data = static_cast<char*>(mapped);
    memcpy(copy->data, head.data(), head.size());
    memcpy(copy->data + head.size(), body.data(), body.size());
    return true;
}

} // namespace

// Works in three steps: note the object's state under the mutex, build the copy without it, then
// take it again and install the copy only if nothing relevant changed. Returns true also when the
// head is already the same, and false with the object left as it was. The caller must hold a
// reference throughout.
bool CacheSection::head_replace(CACHEMAP* object, const std::string& merged)
{
    std::string head = cache_head_storable(merged.c_str());
    std::unique_ptr<HEADER, void (*)(HEADER*)> parsed(http_header_parse_response(head.c_str()),
                                                      http_header_free);
    if (!parsed) return false;
    char path[PATH_MAX_LENGTH] = "";
    const char* data;
    std::string_view body;
    Store* store;
    bool digest;
    {
        MutexLock lock(*this);
        // Only a complete, valid object with its bytes in memory can be rebuilt, because the body
        // is read from the present mapping.
        if (!(object->flags & CACHE_MEM) || (object->flags & (CACHE_WRITING | CACHE_INVALID)))
            return false;
        store = (object->flags & CACHE_DISK) ? object->store : nullptr;
        if (store != nullptr && !filename(object, path, sizeof path)) return false;
        digest = store != nullptr && *store->md5_check == 1;
        data = object->data;
        if (std::string_view(data, object->header_size) == head) return true;
        body = std::string_view(data + object->header_size, object->size - object->header_size);
    }
    // The reference held keeps the old mapping: a complete object is never
    // resized, and a mapping replaced meanwhile is only retired.
    OBJECT_COPY copy;
    copy.size = head.size() + body.size();
    bool made = store != nullptr ? copy_to_file(&copy, path, head, body)
                                 : copy_to_memory(&copy, head, body);
    // Computed outside the mutex, as it reads the whole body. Without it the digest stays "0", and
    // md5_check records one later if the store checks digests.
    if (made && digest) md5_hex({head, body}, copy.md5);

    // Declared after copy, so it is destroyed first: on a failed return the mutex is free again
    // before the copy is unmapped and its file removed.
    MutexLock lock(*this);
    // While the mutex was free, another thread may have replaced, invalidated or moved the object.
    // The same data pointer, the same disk state and the same store show that the copy still
    // matches it.
    bool unchanged = object->data == data && !(object->flags & CACHE_INVALID) &&
                     (store == nullptr ? !(object->flags & CACHE_DISK)
                                       : (object->flags & CACHE_DISK) && object->store == store);
    if (!made || !unchanged) return false;
    // The old file stays whole under its readers' mappings.
    if (store != nullptr && rename(copy.file.c_str(), path) == -1) {
        putlog_system(LOGLEVEL_ERROR, "", "rename", errno, "head_replace",
                      "cache: unable to replace %s", path);
        return false;
    }
    // Readers may still be using the old bytes and the old parsed header, so both are set aside on
    // the object instead of being freed here.
    object->retired.emplace_back(object->data, object->mapsize);
    // The old size is swapped for the new one: with 1000 bytes in total, replacing 300 by 320
    // leaves 1020.
    memory_bytes = memory_bytes - object->size + copy.size;
    if (store != nullptr)
        store->used = store->used - std::min(store->used, object->size) + copy.size;
    object->size = object->mapsize = copy.size;
    object->header_size = head.size();
    object->data = copy.release();
    object->retired_heads.push_back(object->header);
    cache_head_set(object, parsed.release());
    memcpy(object->md5, copy.md5, sizeof object->md5);
    // Has to come after size, digest and flags are final, since the line records them. The last
    // line for a key wins on reading, so this one overrides the earlier size.
    journal_add(object);
    return true;
}

// ---- journals

std::string CacheSection::journal_line(const CACHEMAP* object)
{
    char line[JOURNAL_LINE_MAX];
    // The Vary record of a copy stored with one is an eleventh column; a
    // line without it reads as it always did.
    std::string vary = object->vary.empty() ? "" : "\t" + column_escape(object->vary);
    int length = snprintf(line, sizeof line, "%d\t%s\t%llu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%s%s\n",
                          int(object->flags), object->key, (unsigned long long)object->size,
                          (unsigned long)object->mtime, (unsigned long)object->atime,
                          (unsigned long)object->min_age, (unsigned long)object->max_age,
                          (unsigned long)object->validate_age, (unsigned long)object->lm_factor,
                          object->md5, vary.c_str());
    // Keys are bounded well below the buffer; a cut line would be torn.
    if (length < 0 || size_t(length) >= sizeof line) return std::string();
    return std::string(line, size_t(length));
}

// Appends the object's present state and opens the journal on first use. Returns -1 only if the
// journal can't be opened; an object without a store, an oversized line and a failed write all
// return 1.
int CacheSection::journal_add(CACHEMAP* object)
{
    Store* store = object->store;
    if (store == nullptr) return 1;
    if (store->journal_fd == -1) {
        std::string path = journal_path(*store, "journal");
        store->journal_fd = s_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (store->journal_fd == -1) return -1;
        putlog(LOGLEVEL_CACHE, "opened new %s/journal [%d]", store->directory->c_str(),
               store->journal_fd);
        store->journal_lines = 0;
    }
    std::string line = journal_line(object);
    if (line.empty()) return 1;
    if (!write_all(store->journal_fd, line.data(), line.size())) {
        putlog_system(LOGLEVEL_ERROR, "", "write", errno, "journal_add",
                      "cache: failed to write to [%d] %s/journal", store->journal_fd,
                      store->directory->c_str());
        // End a torn line so that the next one stays whole.
        (void)write_all(store->journal_fd, "\n", 1);
    }
    store->journal_lines++;
    // A setting of 0 means the default of 128000 lines. journal_write may decline because the last
    // rewrite was too recent; the count then keeps growing and the next append asks again.
    unsigned limit = *journal_lines_max != 0 ? unsigned(*journal_lines_max) : JOURNAL_LINES_DEFAULT;
    if (store->journal_lines >= limit) journal_write(store);
    return 1;
}

// Replaces a journal of many appended lines by one line for each object now in the store. The new
// text goes to a file of its own, which takes the journal's name only once it is completely
// written.
void CacheSection::journal_write(Store* store)
{
    time_t now = utc_time(nullptr);
    // A journal_time of 0 skips the wait, which stores_update and graceful_exit use to force a
    // rewrite. After a rewrite at second 100, the next one can start at second 130.
    if (store->journal_time != 0 && now < store->journal_time + JOURNAL_REWRITE_SECONDS) return;
    if (store->journal_time == 0) store->journal_time = now;
    std::string fresh = journal_path(*store, "journal.new");
    int fd = s_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1) return;
    putlog(LOGLEVEL_CACHE, "writing journal for %s", store->directory->c_str());
    std::string text;
    for (const std::list<CACHEMAP*>& chain : buckets)
        for (const CACHEMAP* object : chain)
            if (object->store == store) text += journal_line(object);
    // The data is synced before the rename; otherwise a crash could leave the journal's name on a
    // file whose contents never reached the disk.
    bool written = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        // The old journal is complete: every change was appended to it.
        putlog_system(LOGLEVEL_ERROR, "", "write", errno, "journal_write",
                      "cache: unable to rename journal for %s", store->directory->c_str());
        unlink(fresh.c_str());
        return;
    }
    // The open descriptor belongs to the old file. If it stayed open, later lines would go to a
    // file that no longer has a name and would be lost at the next start.
    store->journal_close();
    // rename replaces the old journal at once: there is never none.
    if (rename(fresh.c_str(), journal_path(*store, "journal").c_str()) == -1) {
        putlog_system(LOGLEVEL_ERROR, "", "rename", errno, "journal_write",
                      "cache: unable to rename journal for %s", store->directory->c_str());
        unlink(fresh.c_str());
    } else {
        directory_sync(*store->directory);
    }
    store->journal_time = now;
}

// Applies one line to the index, creating the object if its key is new. Lines come in the order
// they were written, so a later one for the same key overwrites the earlier. Columns 0 to 4 must
// exist, which journal_read checks. Store counts are left to journal_settle.
void CacheSection::journal_apply(Store* store, const std::vector<std::string_view>& columns)
{
    std::string key(columns[1]);
    time_t fetched = time_t(column_number(columns[3]));
    CACHEMAP* object = hash_find(key.c_str());
    if (object != nullptr) {
        // An object in use keeps its live state; changing its size or flags here would disturb
        // whoever holds it.
        if (object->refcount > 0) return;
        if (object->store != nullptr && object->store != store) {
            // When two stores hold the same key, the later time wins: a line with time 100 loses
            // to an object with time 200, and this store's file is queued for deletion.
            if (fetched < object->mtime) {
                // An older copy in this store would be an orphan.
                char path[PATH_MAX_LENGTH];
                if (store_filename(store, object->key, path, sizeof path)) unlink_list_add(path);
                return;
            }
            // The object moves: its old store loses it and its old file.
            if (object->flags & CACHE_DISK) {
                file_queue(object);
                store_forget(object->store, object);
            }
        }
        object->store = store;
    } else {
        object = cachemap_new(false);
        object->key = xstrdup(key.c_str());
        object->store = store;
        hash_add(object);
    }
    object->size = column_number(columns[2]);
    // Whether cond is initialised is this record's own business.
    unsigned journaled = unsigned(atoi(std::string(columns[0]).c_str()));
    object->flags = (journaled & ~CACHE_CONDINIT) | (object->flags & CACHE_CONDINIT);
    object->mtime = fetched;
    object->atime = time_t(column_number(columns[4]));
    // Lines with fewer columns are still accepted. Their refresh values are then chosen by
    // select_refresh, as none were recorded.
    if (columns.size() >= 9) {
        object->min_age = unsigned(column_number(columns[5]));
        object->max_age = unsigned(column_number(columns[6]));
        object->validate_age = unsigned(column_number(columns[7]));
        object->lm_factor = unsigned(column_number(columns[8]));
    } else {
        select_refresh(nullptr, object);
    }
    if (columns.size() >= 10) {
        // Limited to 32 characters so that the copy and its null fit the 33 bytes a digest takes,
        // even if the column is longer.
        std::string md5(columns[9].substr(0, 32));
        memcpy(object->md5, md5.c_str(), md5.size() + 1);
    } else {
        strcpy(object->md5, "0");
    }
    // Emptied when the column is absent, since an earlier line for the same key may have set it.
    object->vary = columns.size() >= 11 ? column_unescape(columns[10]) : std::string();
}

// After the last line: keep the whole objects of the store, drop the rest.
void CacheSection::journal_settle(Store* store)
{
    constexpr unsigned CLEARED = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                                 CACHE_VIOLATION | CACHE_MEM | CACHE_BUFFERWAIT;
    for (std::list<CACHEMAP*>& chain : buckets) {
        for (auto node = chain.begin(); node != chain.end();) {
            // The iterator moves on before the object is handled, because object_drop takes the
            // object out of this chain and would invalidate a node still in use.
            CACHEMAP* object = *node++;
            if (object->store != store || object->refcount > 0) continue;
            if (object->flags & CACHE_CONDINIT) {
                pthread_cond_destroy(&object->cond);
                object->flags &= ~CACHE_CONDINIT;
            }
            // These flags describe a moment in the run that wrote the line. The memory flag in
            // particular may speak of a mapping that is gone, so it is set again only if data is
            // really there.
            object->flags &= ~CLEARED;
            if (object->data != nullptr) object->flags |= CACHE_MEM;
            if ((object->flags & CACHE_DISK) &&
                !(object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD))) {
                // Counted once here rather than line by line: three lines for one key with sizes
                // 10, 20 and 20 must add one object and 20 bytes.
                store->objects++;
                store->used += object->size;
                continue;
            }
            putlog(LOGLEVEL_DEBUG, "cache: object %s final state was invalid: %d", object->key,
                   int(object->flags));
            object_drop(object);
        }
    }
}

// Takes an unopened object out of the index with its memory copy and file.
void CacheSection::object_drop(CACHEMAP* object)
{
    hash_remove(object);
    if (object->flags & CACHE_MEM) mem_delete(object);
    // Not counted in its store yet: only the file goes.
    if (object->flags & CACHE_DISK) file_queue(object);
    cache_free(object);
}

void CacheSection::journal_read(Store* store)
{
    std::string path = journal_path(*store, "journal");
    FILE* file = fopen(path.c_str(), "r");
    // Falls back to a rewrite that did not get its final name. With neither file there is nothing
    // to restore and the store starts empty.
    if (file == nullptr) file = fopen(journal_path(*store, "journal.new").c_str(), "r");
    if (file == nullptr) {
        putlog(LOGLEVEL_WARNING,
               "cache: journal is missing for store: %s, all cached objects have been lost",
               store->directory->c_str());
        return;
    }
    putlog(LOGLEVEL_DEBUG, "cache: reading journal for store: %s", store->directory->c_str());
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) != -1) {
        // A line without its newline was torn by a crash or a full disk.
        if (length == 0 || line[length - 1] != '\n' || size_t(length) > JOURNAL_LINE_MAX) continue;
        std::vector<std::string_view> columns =
            columns_split(std::string_view(line, size_t(length) - 1));
        if (columns.size() < 5) continue;
        journal_apply(store, columns);
    }
    free(line);
    fclose(file);
    journal_settle(store);
}

// Takes the previous stores because objects still point into them; they may be destroyed only
// after each object has been redirected or dropped.
void CacheSection::stores_update(std::list<std::unique_ptr<Store>>& old_stores)
{
    // Objects find their rebuilt store by its directory.
    for (std::list<CACHEMAP*>& chain : buckets) {
        for (auto node = chain.begin(); node != chain.end();) {
            CACHEMAP* object = *node++;
            if (object->store == nullptr) continue;
            Store* found = nullptr;
            for (const std::unique_ptr<Store>& store : stores)
                if (!store->directory->empty() && *store->directory == *object->store->directory)
                    found = store.get();
            if (found != nullptr) {
                // An object whose directory is gone from the configuration is treated by its state
                // below: with data or a reference it lives on without a store, otherwise it is
                // freed. Its file is not queued for deletion.
                object->store = found;
            } else if (object->data != nullptr) {
                object->flags &= ~CACHE_DISK;
                object->store = nullptr;
            } else if (object->refcount == 0) {
                hash_remove(object);
                cache_free(object);
            } else {
                object->flags &= ~CACHE_DISK;
                object->store = nullptr;
            }
        }
    }
    // Destroying the old stores syncs and closes their journals, so that all appended lines are in
    // place before journal_read opens the same files.
    old_stores.clear();
    for (const std::unique_ptr<Store>& store : stores) {
        store->journal_close();
        store->journal_time = 0;
        if (!*store->enabled || store->directory->empty()) continue;
        // journal_settle adds to these counts, so they must start from 0. The reading then has to
        // come before the rewrite, which saves only what is in the index.
        store->used = 0;
        store->objects = 0;
        journal_read(store.get());
        journal_write(store.get());
    }
}

// ---- the deletion queue

void CacheSection::unlink_list_add(const char* path)
{
    MutexGuard guard(&unlink_mutex);
    unlink_count++;
    unlink_queue.emplace_back(path);
    pthread_cond_signal(&unlink_cond);
}

// Withdraws the first matching entry only, and does nothing if the path isn't queued.
void CacheSection::unlink_list_zap(const char* path)
{
    MutexGuard guard(&unlink_mutex);
    for (auto node = unlink_queue.begin(); node != unlink_queue.end(); ++node) {
        if (*node != path) continue;
        unlink_queue.erase(node);
        unlink_count--;
        return;
    }
}

int CacheSection::unlink_pending()
{
    MutexGuard guard(&unlink_mutex);
    return unlink_count;
}

void CacheSection::unlink_thread()
{
    for (;;) {
        std::string path;
        int pending;
        bool removed;
        {
            MutexGuard guard(&unlink_mutex);
            // The wait is in a loop because a condition variable can wake without a signal;
            // front() on an empty queue would be undefined.
            while (unlink_queue.empty())
                pthread_cond_wait(&unlink_cond, &unlink_mutex);
            path = unlink_queue.front();
            // Removed under the queue's mutex: a withdrawal never races it.
            removed = unlink(path.c_str()) == 0 || errno == ENOENT;
            unlink_queue.pop_front();
            pending = unlink_count;
            if (unlink_count > 0) unlink_count--;
        }
        // Pauses 10 ms after each file, which limits the thread to about 100 deletions a second.
        // The queue's mutex is free by then, so others can add or withdraw paths meanwhile.
        usleep(10000);
        if (!removed)
            putlog(LOGLEVEL_ERROR, "cache: failed to delete file (1 of %d) %s", pending,
                   path.c_str());
    }
}

void unlink_thread()
{
    cache_section->unlink_thread();
}

// Empties the queue in the calling thread without the pauses of unlink_thread. If the mutex can't
// be had in time, the queued files stay on disk. Failed deletions are not reported.
void CacheSection::unlink_queued_now()
{
    TimedMutexLock guard(&unlink_mutex);
    if (!guard.held()) return;
    while (!unlink_queue.empty()) {
        unlink(unlink_queue.front().c_str());
        unlink_queue.pop_front();
        if (unlink_count > 0) unlink_count--;
    }
}

void CacheSection::graceful_exit()
{
    putlog(LOGLEVEL_ADVICE, "cache: starting graceful exit");
    unlink_queued_now();
    // Entered from a fatal error or a signal, this thread may already hold
    // the cache mutex, or another thread may hold it for ever: the rewrite
    // only compacts the journals, so it is skipped rather than waited for.
    {
        TimedMutexLock guard(&mutex, mutex_held());
        for (const std::unique_ptr<Store>& store : stores) {
            if (!guard.held()) break;
            // A closed journal has had no line appended since it was last closed, so there is
            // nothing to compact.
            if (store->journal_fd == -1 || store->directory->empty()) continue;
            store->journal_time = 0;
            journal_write(store.get());
        }
    }
    putlog(LOGLEVEL_ADVICE, "cache: starting graceful done");
}
