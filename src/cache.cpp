/*
 * Keeps HTTP responses as memory mappings, either anonymous or shared with an object file of a
 * disk store, and indexes them by key in hash chains under one section mutex. cache_open creates
 * an object from a response head, or finds one, maps and checks it, and weighs its freshness and
 * Vary record. The writer then appends with add and ends with cache_close, while readers of a
 * growing object wait on its condition variable. Each successful open holds one reference; an
 * invalidated object stays in the index until its last reference goes. The _unlocked methods take
 * no mutex and need the caller to hold it. clean drops unreferenced objects, longest unused first.
 */
#include "cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "profiles.h"
#include "seams.h"
#include "socket.h"
#include "templates.h"

// Null while no section exists; the two hooks below test it for that reason.
CacheSection* cache_section = nullptr;

namespace
{

// Mappings grow in steps of this size when the final length is not known.
constexpr uint64_t MAP_STEP = 65536;
// A Content-Length is trusted to size the mapping up front only up to this.
constexpr uint64_t MAP_PRESIZE_MAX = uint64_t(1) << 30;
// A follower copies at most this much of a growing object per turn, so the
// mutex is never held while its client is written to.
constexpr uint64_t FOLLOW_CHUNK = 256 * 1024;
// Keys longer than this are not cached; with control characters neither,
// since a key is one line of a store's journal.
constexpr size_t KEY_LENGTH_MAX = 8000;
// Seconds between two cleanings when the configured interval is 0.
constexpr time_t CLEAN_INTERVAL_DEFAULT = 30;
// The range of access times is walked in about this many steps, so a larger number stops closer to
// the targets but walks the whole index more often.
constexpr int CLEAN_SWEEPS = 128;
// Cleaning a full store frees at least this much.
constexpr uint64_t CLEAN_MARGIN_MIN = 10000000;
// A received Age beyond this is read as this much (2^31 seconds).
constexpr int64_t AGE_MAX = int64_t(1) << 31;
// A journal line escapes each byte of a Vary record in at most this many.
constexpr size_t VARY_ESCAPE_MAX = 3;

// The address for log lines; "-" stands in when there is no connection, as in opens made for no
// client, or when it has no address.
const char* ip_of(const CONNECTION_T* connection)
{
    return connection != nullptr && connection->ip != nullptr ? connection->ip : "-";
}

// Stops at the first unfit byte. The length is tested while a further byte is at hand, so a key of
// exactly 8000 bytes passes and one of 8001 does not.
bool key_storable(const char* key)
{
    size_t length = 0;
    for (const char* p = key; *p != '\0'; p++, length++) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the control
        // character test without this cast.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || length >= KEY_LENGTH_MAX) return false;
    }
    return true;
}

// Cache-Control pieces split at commas, runs of commas counting as one; the
// blanks after a comma are not part of the piece.
template <typename EACH> void directives_each(const char* value, EACH each)
{
    std::string_view rest(value);
    // Empty pieces are skipped, so "a=1,, b" hands on "a=1" and then "b". The pieces are views
    // into value and last no longer than it does.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        // After the last piece comma is npos, and npos + 1 wraps to 0: without the test the same
        // text would come back and the loop would not end.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        if (!piece.empty()) each(piece);
    }
}

// A prefix directive ("max-age=") and its number (no digits give 0).
bool directive_number(std::string_view piece, std::string_view prefix, long* number)
{
    // Without the prefix *number is left untouched, so the callers set it beforehand.
    if (!istarts(piece, prefix)) return false;
    // The piece is a view with no terminator of its own, and atol needs one.
    std::string digits(piece.substr(prefix.size()));
    *number = atol(digits.c_str());
    return true;
}

bool names_any(std::string_view name, std::initializer_list<std::string_view> names)
{
    for (std::string_view one : names)
        if (iequals(name, one)) return true;
    return false;
}

// Fields a 304 does not give the stored head: they frame or code the body
// as stored, or belong to the one connection or the proxy in between.
bool field_updates_stored(std::string_view name)
{
    return !names_any(name,
                      {"Content-Length", "Transfer-Encoding", "Content-Encoding", "Content-Range",
                       "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade",
                       "Proxy-Authenticate", "Proxy-Authentication-Info"});
}

// The lines of a head in order, each with its line end; the first is the
// status line, the head ends at the first empty line.
template <typename EACH> void head_lines_each(std::string_view head, EACH each)
{
    // Each turn cuts one line off the front of head. The empty line that ends the head is not
    // handed on, so callers building a new head add it themselves.
    while (!head.empty()) {
        std::string_view line = line_take(&head);
        if (line == "\r\n" || line == "\n") return;
        each(line);
    }
}

// A line without a colon gives an empty name, which matches none of the field names it is compared
// with.
std::string_view line_name(std::string_view line)
{
    size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// Whether a Vary value names "*": the response depends on more than the
// request's fields.
bool varies_always(const std::string& vary)
{
    for (std::string_view name : header_list_elements(vary))
        if (name == "*") return true;
    return false;
}

// The received Age in seconds: the first of several values counts, one
// that is no number is ignored.
time_t received_age(const HEADER* head)
{
    std::string value;
    if (!header_field_value(head, "Age", &value)) return 0;
    std::string_view first(value);
    // "10, 20" is cut to "10", and blanks left before the comma are then removed so that the rest
    // is a bare number.
    first = first.substr(0, first.find(','));
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t'))
        first.remove_suffix(1);
    int64_t age = 0;
    if (!size_parse(first, 10, &age)) return 0;
    // The cap keeps later sums and differences with clock times within range.
    return time_t(std::min(age, AGE_MAX));
}

// True when bodies are coded separately for each client. cache_vary_record then leaves
// Accept-Encoding out of the record of an uncoded body, so one stored copy serves clients with
// different codings.
bool encodes_per_client(CONNECTION_T* connection)
{
    return connection != nullptr && general_section != nullptr &&
           general_section->compressout_get(connection) == 1;
}

// A missing header forbids nothing. The whole list is walked, as directives_each has no early end.
bool says_private_or_nostore(const char* cache_control)
{
    if (cache_control == nullptr) return false;
    bool found = false;
    directives_each(cache_control, [&](std::string_view piece) {
        if (iequals(piece, "private") || iequals(piece, "no-store")) found = true;
    });
    return found;
}

// Releases a held section mutex for the length of a scope (a write to a
// client, which may wait on the peer).
class SectionRelease
{
public:
    // The mutex must be held when this is made. Other threads may change the object before the
    // scope ends, so anything read earlier, above all pointers into its mapping, has to be read
    // again afterwards.
    explicit SectionRelease(Section& section) : section_(section) { section_.unlock(); }
    ~SectionRelease() { section_.mutex_lock(); }
    // A copy would take the mutex a second time when destroyed.
    SectionRelease(const SectionRelease&) = delete;
    SectionRelease& operator=(const SectionRelease&) = delete;

private:
    Section& section_;
};

// Writes bytes in pieces the socket takes without holding more than its
// limit; false when the peer is gone or stopped reading.
bool socket_write_all(Socket* socket, const char* bytes, uint64_t length, int timeout)
{
    // A length of 0 succeeds without touching the socket.
    while (length > 0) {
        int piece = int(std::min<uint64_t>(length, SOCKET_WRITE_HELD_MAX));
        // The deadline starts anew for each piece, so the timeout bounds how long the peer may
        // stall and not how long the whole body takes.
        if (socket->Write(bytes, piece, Deadline(timeout)) == -1) return false;
        bytes += piece;
        length -= uint64_t(piece);
    }
    return true;
}

int write_timeout(CONNECTION_T* connection)
{
    return general_section != nullptr ? general_section->timeout_get(connection)
                                      : SOCKET_TIMEOUT_DEFAULT;
}

} // namespace

// ---- messages

int cacheable(const HEADER* header)
{
    // Judges both sides of an exchange: a response by its status, Cache-Control and Vary, a proxy
    // request by its method and fields. Other header types and null give 0.
    if (header == nullptr) return 0;
    if (header->type == HEADER_RESPONSE) {
        std::string vary;
        header_field_value(header, "Vary", &vary);
        return header->code == 200 && !says_private_or_nostore(header->cache_control) &&
                       !varies_always(vary)
                   ? 1
                   : 0;
    }
    if (header->type != HEADER_PROXY) return 0;
    if (header->method == nullptr || strcasecmp(header->method, "GET") != 0) return 0;
    // Answers to such requests belong to one user or hold just a part of the body, and the key
    // alone would not tell them from the full public copy.
    if (header->authorization != nullptr || header->range != nullptr) return 0;
    // The name "anonymous" in any case counts as no user.
    if (header->user != nullptr && strcasecmp(header->user, "anonymous") != 0) return 0;
    return 1;
}

// Gives 0 for null as well, so cache_head_set marks an object without a head as not cacheable.
int cacheable2(const HEADER* header)
{
    return cacheable(header);
}

// Copies the head line by line and leaves out cookie fields, since the stored copy goes to clients
// other than the one the cookie was set for. The cookie mark carries over from line to line, so a
// continuation line is dropped or kept together with its field.
std::string cache_head_storable(const char* raw)
{
    std::string head;
    bool cookie = false;
    // The status line is no field: it is kept even if it holds a colon.
    bool status = true;
    head_lines_each(raw, [&](std::string_view line) {
        // A folded line goes with the field it continues.
        if (status || (line.front() != ' ' && line.front() != '\t'))
            cookie = !status && names_any(line_name(line), {"Set-Cookie", "Set-Cookie2"});
        status = false;
        if (!cookie) head.append(line);
    });
    // head_lines_each stops before the empty line, so the end of the head is put back here.
    head += "\r\n";
    return head;
}

// Builds the head of a revalidated object. With a stored "Date" and "Content-Length: 10" and an
// update that carries both names, the old Date line is dropped and the new one appended, while
// "Content-Length: 10" stays and the update's is ignored. Stored fields the update does not name
// stay as they are.
std::string cache_head_merge(std::string_view stored, const HTTP_HEADER_LIST& update)
{
    // The first match may decide, because the answer depends on the name alone: repeated fields in
    // the update agree.
    auto replaced = [&](std::string_view name) {
        for (const HTTP_HEADER& field : update)
            if (iequals(field.name, name)) return field_updates_stored(name);
        return false;
    };
    std::string head;
    bool dropped = false;
    bool status = true;
    head_lines_each(stored, [&](std::string_view line) {
        if (status || (line.front() != ' ' && line.front() != '\t'))
            dropped = !status && replaced(line_name(line));
        status = false;
        if (!dropped) head.append(line);
    });
    // Fields are appended one by one, so a name that comes several times in the update keeps all
    // its lines.
    for (const HTTP_HEADER& field : update)
        if (field_updates_stored(field.name)) head += field.name + ": " + field.value + "\r\n";
    head += "\r\n";
    return head;
}

// Text that does not parse, such as "Expires: 0", becomes a time long past and not 0. The zeroed
// tm stands for day 0 of January 1900, which timegm reads as 31 December 1899, so the object
// counts as expired and not as one without an expiry.
time_t cache_date_parse(const char* text)
{
    struct tm broken = {};
    // strptime may have filled some fields before it failed, hence the second reset.
    if (strptime(text, "%a, %d %b %Y %T GMT", &broken) == nullptr) broken = {};
    // The program clock runs gmtoffset from GMT. timegm, not mktime: mktime
    // consults the time zone file at every call, under the cache mutex.
    time_t parsed = timegm(&broken) + gmtoffset;
    // Only 0 means "none": a date long past stays long past.
    return parsed != 0 ? parsed : -1;
}

namespace
{

// The stored head's Cache-Control as every read open weighs it: the lifetime
// it gives (s-maxage wins over max-age, wherever it is; -1: none) and the
// marks it sets.
void lifetime_directives_read(CACHEMAP* object, const HEADER* head)
{
    // Both values are reset before the early return, so nothing of an earlier head lives on when
    // the new one has no Cache-Control.
    object->head_lifetime = -1;
    object->head_directive_flags = 0;
    if (head == nullptr || head->cache_control == nullptr) return;
    bool shared_age = false;
    directives_each(head->cache_control, [&](std::string_view piece) {
        long seconds = 0;
        if (directive_number(piece, "s-maxage=", &seconds)) {
            // Once s-maxage was seen, max-age no longer counts: "max-age=600, s-maxage=60" gives
            // 60, and so does the reverse order.
            object->head_lifetime = seconds;
            shared_age = true;
        } else if (directive_number(piece, "max-age=", &seconds)) {
            if (!shared_age) object->head_lifetime = seconds;
        } else if (iequals(piece, "must-revalidate"))
            object->head_directive_flags |= CACHE_EXPIRED;
        else if (iequals(piece, "no-cache") || iequals(piece, "no-store"))
            object->head_directive_flags |= CACHE_EXPIRED | CACHE_VIOLATION;
    });
}

} // namespace

// Attaches a parsed head, which the object then owns, and works out once what each hit would
// otherwise parse again. The former head is not freed here: the caller has released or put it
// aside before. Null clears the derived values too.
void cache_head_set(CACHEMAP* object, HEADER* header)
{
    object->header = header;
    object->head_expires =
        header != nullptr && header->expires != nullptr ? cache_date_parse(header->expires) : 0;
    object->head_last_modified = header != nullptr && header->last_modified != nullptr
                                     ? cache_date_parse(header->last_modified)
                                     : 0;
    object->head_age = header != nullptr ? received_age(header) : 0;
    // The framing as received is kept apart, because the parse itself changes: chunked is cleared
    // below and close_unlocked overwrites the length. head_copy puts these values back into the
    // copies it hands out.
    object->head_content_length = header != nullptr ? header->content_length : 0;
    object->head_chunked = header != nullptr ? header->chunked : 0;
    object->head_length_flag = header != nullptr ? header->flags & HEADER_LENGTH : 0;
    // The stored body is never chunked.
    if (header != nullptr) header->chunked = 0;
    // Contradicting date fields leave no lifetime to rely on; check_header treats such an object
    // as stale.
    object->head_conflict = header != nullptr && (header_field_conflicts(header, "Expires") ||
                                                  header_field_conflicts(header, "Date"));
    object->head_vary.clear();
    if (header != nullptr) header_field_value(header, "Vary", &object->head_vary);
    object->head_cacheable = cacheable2(header) != 0;
    lifetime_directives_read(object, header);
}

// Gives one line per field named by Vary, in Vary's order. For "Accept-Language, X-Mode" and a
// request with "Accept-Language: en" but no X-Mode the record is "accept-language: en\nx-mode\n".
// Two requests select the same copy when their records are equal.
std::string cache_vary_record(const HEADER* stored, const std::string& vary, const HEADER* request,
                              bool encodes)
{
    std::string record;
    // A body with a Content-Encoding of its own cannot be recoded from a plain one, so for it
    // Accept-Encoding stays in the record.
    bool identity = stored == nullptr || stored->content_encoding == nullptr;
    for (std::string_view name : header_list_elements(vary)) {
        // Coded for each client from the one identity body.
        if (encodes && identity && iequals(name, "Accept-Encoding")) continue;
        // Names are folded to lower case, so a different spelling in Vary does not make a
        // different record; values stay as sent.
        for (char c : name)
            record += char(tolower(static_cast<unsigned char>(c)));
        std::string value;
        if (request != nullptr && header_field_value(request, name, &value)) record += ": " + value;
        record += '\n';
    }
    return record;
}

// Keeps pointers to the item's fields and not their values, so the item has to outlive the rule.
Refresh::Refresh(const Item& item)
    : enabled(&item.field(REFRESH_ENABLED, Field::BOOL).value),
      comment(&item.field(REFRESH_COMMENT, Field::STRING).raw),
      profiles(&item.field(REFRESH_PROFILES, Field::STRING_LIST).strings),
      cacheable(&item.field(REFRESH_CACHEABLE, Field::BOOL).value),
      min_age(&item.field(REFRESH_MIN_AGE, Field::UINT).uvalue),
      max_age(&item.field(REFRESH_MAX_AGE, Field::UINT).uvalue),
      validate_age(&item.field(REFRESH_VALIDATE_AGE, Field::UINT).uvalue),
      lm_factor(&item.field(REFRESH_LM_FACTOR, Field::UINT).uvalue)
{
}

// ---- the section

namespace
{
// The record of the request at hand, for an object's stored head.
std::string vary_record_of(const CACHEMAP* object, CONNECTION_T* connection)
{
    // Without a connection there is no request to read, and the record holds the bare field names.
    const HEADER* request = connection != nullptr ? connection->request : nullptr;
    if (object->head_vary.empty()) return std::string();
    return cache_vary_record(object->header, object->head_vary, request,
                             encodes_per_client(connection));
}

// Whether the stored copy is the one for this request's Vary-named fields.
bool variant_fits(const CACHEMAP* object, CONNECTION_T* connection)
{
    // Without Vary on either side there is nothing to compare. If the head's Vary and the kept
    // record no longer agree, for instance because one of them is empty, the comparison below
    // fails and the copy is not served.
    if (object->head_vary.empty() && object->vary.empty()) return true;
    return !varies_always(object->head_vary) && vary_record_of(object, connection) == object->vary;
}

// Without a section it reports a single reference.
int refcount_hook(CACHEMAP* object)
{
    return cache_section != nullptr ? cache_section->refcount(object) : 1;
}

void graceful_exit_hook()
{
    if (cache_section != nullptr) cache_section->graceful_exit();
}
} // namespace

// The settings are bound as pointers into the section's globals, so a changed value takes effect
// at the next use without another update of these members.
CacheSection::CacheSection()
    : Section("cache", SECTION_MUTEX), last_clean(clock_now()), buckets(CACHE_BUCKETS),
      enabled(&globals.at(CACHE_ENABLED, Field::BOOL).value),
      serve_nocache(&globals.at(CACHE_SERVE_NOCACHE, Field::BOOL).value),
      memory_size(&globals.at(CACHE_MEMORY_SIZE, Field::FILE_SIZE).uvalue),
      memory_free_extra(&globals.at(CACHE_MEMORY_FREE_EXTRA, Field::FILE_SIZE).uvalue),
      min_object_size(&globals.at(CACHE_MIN_OBJECT_SIZE, Field::FILE_SIZE).uvalue),
      max_object_size_(&globals.at(CACHE_MAX_OBJECT_SIZE, Field::FILE_SIZE).uvalue),
      prefetch_window(&globals.at(CACHE_PREFETCH_WINDOW, Field::INT).value),
      clean_interval(&globals.at(CACHE_CLEAN_INTERVAL, Field::UINT).uvalue),
      store_selection(&globals.at(CACHE_STORE_SELECTION, Field::INT).value),
      journal_lines_max(&globals.at(CACHE_JOURNAL_LINES, Field::UINT).uvalue)
{
    pthread_mutex_init(&unlink_mutex, nullptr);
    pthread_cond_init(&unlink_cond, nullptr);
    // update indexes subsections by constants, so the highest index used must exist.
    ASSERT(subsections.size() > CACHE_REFRESHES);
    globals.at(CACHE_MEMORY_SIZE, Field::FILE_SIZE).uvalue = 0;
    globals.at(CACHE_JOURNAL_LINES, Field::UINT).uvalue = 0;
    // 0 makes pressure_step and clean fall back on CLEAN_INTERVAL_DEFAULT, that is 30 seconds.
    globals.at(CACHE_CLEAN_INTERVAL, Field::UINT).uvalue = 0;
    subsystem_hooks.cache_refcount = refcount_hook;
    subsystem_hooks.cache_graceful_exit = graceful_exit_hook;
}

// Frees every object whatever its reference count, so no open may outlast the section. Object
// files are left on disk.
CacheSection::~CacheSection()
{
    for (std::list<CACHEMAP*>& chain : buckets)
        for (CACHEMAP* object : chain) {
            // cache_free does not unmap the current data; after it the address and length would be
            // lost.
            if (object->data != nullptr) munmap(object->data, object->mapsize);
            cache_free(object);
        }
    // A hook is cleared just when it is still this section's own, so one installed by others
    // stays.
    if (subsystem_hooks.cache_refcount == refcount_hook) subsystem_hooks.cache_refcount = nullptr;
    if (subsystem_hooks.cache_graceful_exit == graceful_exit_hook)
        subsystem_hooks.cache_graceful_exit = nullptr;
    pthread_cond_destroy(&unlink_cond);
    pthread_mutex_destroy(&unlink_mutex);
}

// Rebuilds stores and rules from the configuration. Old journals are closed before the new Store
// objects are made.
void CacheSection::update()
{
    // Holds the old stores until the function returns, so the object->store pointers into them are
    // still good while stores_update works with both lists.
    std::list<std::unique_ptr<Store>> old_stores;
    old_stores.swap(stores);
    for (const std::unique_ptr<Store>& store : old_stores)
        store->journal_close();
    for (const Item& item : subsections[CACHE_STORES].items)
        stores.push_back(std::make_unique<Store>(item));
    refreshes.clear();
    for (const Item& item : subsections[CACHE_REFRESHES].items)
        refreshes.emplace_back(item);
    stores_update(old_stores);
}

uint64_t CacheSection::max_object_size() const
{
    return *max_object_size_;
}

// ---- the index and records

CACHEMAP* CacheSection::hash_find(const char* key)
{
    return hash_find(key, hash_key(CACHE_BUCKETS, key));
}

// bucket has to be the key's own hash, since no other chain is searched. cache_open computes it
// ahead to keep the hashing out of the locked section. An invalid object is found as well; the
// callers test for that.
CACHEMAP* CacheSection::hash_find(const char* key, unsigned bucket)
{
    // URL paths are case-sensitive: the compare is exact.
    for (CACHEMAP* object : buckets[bucket])
        if (strcmp(object->key, key) == 0) return object;
    return nullptr;
}

void CacheSection::hash_add(CACHEMAP* object)
{
    // A key may stand in the index once. cache_open keeps this by dropping the old object before
    // it creates the new one.
    ASSERT(hash_find(object->key) == nullptr);
    buckets[hash_key(CACHE_BUCKETS, object->key)].push_back(object);
}

// Searches for the very pointer and not for an equal key. The key must still be there, as it picks
// the chain, so this comes before cache_free.
void CacheSection::hash_remove(CACHEMAP* object)
{
    unsigned bucket = hash_key(CACHE_BUCKETS, object->key);
    std::list<CACHEMAP*>& chain = buckets[bucket];
    auto found = std::find(chain.begin(), chain.end(), object);
    if (found == chain.end()) {
        putlog(LOGLEVEL_ERROR, "cache: cachemaplist[%u]: NULL", bucket);
        return;
    }
    chain.erase(found);
}

// CACHE_CONDINIT records whether the condition variable exists. wake, mem_delete and cache_free
// test it and leave an uninitialised one alone.
CACHEMAP* CacheSection::cachemap_new(bool condition)
{
    auto* object = new CACHEMAP;
    if (condition) {
        pthread_cond_init(&object->cond, nullptr);
        object->flags |= CACHE_CONDINIT;
    }
    return object;
}

// Releases the record and what it owns except the current mapping, which mem_delete or the caller
// has to unmap first. The object must be out of the index by then, or a dangling pointer stays in
// the chain; the destructor may skip that since the chains go too.
void CacheSection::cache_free(CACHEMAP* object)
{
    if (object == nullptr) return;
    ASSERT(object->key != nullptr);
    if (object->flags & CACHE_CONDINIT) pthread_cond_destroy(&object->cond);
    retired_release(object);
    if (object->fd != -1) close(object->fd);
    http_header_free(object->header);
    free(object->key);
    delete object;
}

// Gives up the memory side: mapping, parsed head and condition variable. The record stays, so an
// object with a file can be mapped again by a later open. No other open may still use the mapping.
void CacheSection::mem_delete(CACHEMAP* object)
{
    ASSERT(object->flags & CACHE_MEM);
    if (object->flags & CACHE_CONDINIT) {
        pthread_cond_destroy(&object->cond);
        object->flags &= ~CACHE_CONDINIT;
    }
    http_header_free(object->header);
    // Clears the pointer just freed and all values derived from it; a null header later tells
    // open_settle to parse the head again.
    cache_head_set(object, nullptr);
    if (object->data != nullptr) munmap(object->data, object->mapsize);
    // The totals count the bytes in use and not mapsize, matching what add_unlocked adds.
    // object->size itself is kept, for it still describes the file.
    memory_bytes -= object->size;
    memory_objects--;
    object->flags &= ~CACHE_MEM;
    object->data = nullptr;
    object->mapsize = 0;
    if (performance_log != nullptr) performance_log->set_cache_mmaps_deleted(1);
}

// atime orders objects for clean. With fetched set to 1 mtime moves as well, and with it the start
// of the object's lifetimes. For objects in a store both go to the file and the journal.
void CacheSection::touch_unlocked(CACHEMAP* object, int fetched)
{
    object->atime = utc_time(nullptr);
    if (fetched == 1) object->mtime = object->atime;
    if ((object->flags & CACHE_DISK) && object->store != nullptr) {
        object_file_times(object);
        journal_add(object);
    }
}

void CacheSection::wake(CACHEMAP* object)
{
    if (object->flags & CACHE_CONDINIT) pthread_cond_broadcast(&object->cond);
}

// Frees mappings and heads that were replaced while opens might still read them. close_unlocked
// calls this when the last reference is gone; earlier it would pull memory from under a reader.
void CacheSection::retired_release(CACHEMAP* object)
{
    for (const auto& [data, length] : object->retired)
        munmap(data, length);
    object->retired.clear();
    for (HEADER* head : object->retired_heads)
        http_header_free(head);
    object->retired_heads.clear();
}

// Gives an object file its new length. Growth reserves the blocks: a write
// through the mapping into blocks a full disk cannot give would kill the
// process, so a full disk is found here and the store marked full.
bool CacheSection::file_resize(CACHEMAP* object, uint64_t length)
{
    // posix_fallocate returns its error code and does not set errno, while ftruncate sets errno;
    // err collects both. When the length does not exceed the mapping no blocks are reserved, and
    // ftruncate does the cutting.
    int err = length > object->mapsize ? posix_fallocate(object->fd, 0, off_t(length)) : 0;
    if (err == 0 && ftruncate(object->fd, off_t(length)) == -1) err = errno;
    if (err == 0) return true;
    putlog_system(LOGLEVEL_ERROR, "", "ftruncate", err, "resize",
                  "cache: failed to resize [%llu] memory map from %llu to %llu",
                  (unsigned long long)length, (unsigned long long)object->size,
                  (unsigned long long)length);
    // Any failure marks the store full, not just a lack of space; add_unlocked then calls clean
    // for it.
    if (object->store != nullptr) {
        if (err == ENOSPC)
            putlog(LOGLEVEL_ERROR, "cache: disk is full for store: %s",
                   object->store->directory->c_str());
        object->store->full = true;
    }
    return false;
}

// Grows the mapping to hold needed bytes, or with needed 0 shrinks it to
// size; false when memory or disk space cannot be had.
bool CacheSection::resize(CACHEMAP* object, uint64_t needed)
{
    // Growth picks between two lengths. With a head of 300 bytes that announces 1000, the first
    // append maps 1300 at once and later ones need no remapping. Without a length, 70000 needed
    // bytes round up to two steps, 131072.
    uint64_t length;
    if (needed == 0) {
        length = object->size;
        // An empty object keeps its mapping, since a mapping of length 0 cannot be had.
        if (length == object->mapsize || length == 0) return true;
    } else {
        if (needed <= object->mapsize) return true;
        const HEADER* head = object->header;
        // Counts the head too, as both lie in one mapping. If more bytes come than were announced,
        // the test below fails and growth goes on in steps.
        uint64_t announced = head != nullptr && (head->flags & HEADER_LENGTH)
                                 ? object->header_size + head->content_length
                                 : 0;
        if (announced >= needed && announced - object->header_size <= MAP_PRESIZE_MAX)
            length = announced;
        else
            length = (needed + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
    }
    // The file grows before the mapping: touching mapped pages that lie beyond the end of the file
    // raises SIGBUS.
    if (object->fd != -1 && !file_resize(object, length)) return false;
    // mremap may move the data, so pointers into the old mapping are void after this. A new file
    // mapping is shared so that writes reach the file; an object without a file gets anonymous
    // memory.
    void* mapped =
        object->data != nullptr ? mremap(object->data, object->mapsize, length, MREMAP_MAYMOVE)
        : object->fd != -1
            ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0)
            : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        putlog_system(LOGLEVEL_ERROR, "", "mmap", errno, "resize",
                      "cache: unable to create memory map");
        putlog(LOGLEVEL_ERROR,
               "cache: memory: %d objects, %llu bytes, Memory cache size: %llu bytes, Memory free "
               "extra: %llu bytes",
               memory_objects, (unsigned long long)memory_bytes, (unsigned long long)*memory_size,
               (unsigned long long)*memory_free_extra);
        return false;
    }
    // Counts the object at its first mapping alone; later growth takes the same path with data
    // already set.
    if (object->data == nullptr) {
        object->flags |= CACHE_MEM;
        memory_objects++;
        if (performance_log != nullptr) performance_log->set_cache_mmaps_created(1);
    }
    object->data = static_cast<char*>(mapped);
    object->mapsize = length;
    return true;
}

// ---- opening

CACHEMAP* CacheSection::create(CONNECTION_T* connection, const char* key, unsigned flags,
                               time_t now)
{
    // Made with a condition variable, because readers may wait on this object while it is written.
    CACHEMAP* object = cachemap_new(true);
    // The rule comes before the caller's flags: a rule that forbids caching
    // wins over CACHE_FORCE.
    select_refresh(connection, object);
    // The key is set before hash_add, which picks the chain from it.
    object->key = xstrdup(key);
    object->flags |= flags;
    object->mtime = now;
    // The writer's own reference, given back by its cache_close or by an invalidation.
    object->refcount = 1;
    hash_add(object);
    return object;
}

// Steps shared by a new and an opened object; false when the object was
// discarded (this open's reference given back).
bool CacheSection::open_settle(CONNECTION_T* connection, CACHEMAP* object, const char* head,
                               unsigned flags, time_t now)
{
    // For a new object this chooses the store, parses the head, applies the limits and stores the
    // head as the first bytes. For a found one it parses the mapped head if that has not been
    // done, recomputes freshness and tests whether this client may have the copy. After false the
    // object may be freed and must not be touched.
    bool creating = (flags & CACHE_WRITING) != 0;
    const char* ip = ip_of(connection);
    bool corrupt = false;
    if (object->flags & CACHE_INVALID) {
        putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip, "uncachable: %s", object->key);
    } else if ((object->flags & CACHE_DISCARD) && now > object->mtime + CACHE_DISCARD_SECONDS) {
    } else {
        object->atime = now;
        if (creating) {
            // Chosen before the first append, which creates the object file in this store or goes
            // on in memory without one.
            object->store = select_store(connection);
            cache_head_set(object, http_header_parse_response(head));
            object->header_size = strlen(head);
            const HEADER* parsed = object->header;
            // 0 means no limit. Checking the announced length refuses a large body before any of
            // it is stored; add_unlocked checks the bytes that really come.
            uint64_t max = max_object_size();
            if (parsed != nullptr && (parsed->flags & HEADER_LENGTH) && max != 0 &&
                parsed->content_length > max && !(object->flags & CACHE_FORCE)) {
                putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip, "file size: %llu exceeds maxsize: %llu",
                          (unsigned long long)parsed->content_length, (unsigned long long)max);
                invalidate_unlocked(object);
                return false;
            }
            // Needs the head set above, since it reads head_vary from it. The size test below
            // assumes the worst escaping: a key of 100 bytes and a record of 2700 count as 100 +
            // 8100 = 8200, over the limit of 8000.
            object->vary = vary_record_of(object, connection);
            // The record goes into the object's journal line with the key.
            if (strlen(object->key) + object->vary.size() * VARY_ESCAPE_MAX > KEY_LENGTH_MAX) {
                putlog_ip(LOGLEVEL_CACHE, "", ip,
                          "not caching a response whose Vary values are "
                          "too long");
                invalidate_unlocked(object);
                return false;
            }
            // The head goes in first, so header_size is also the offset where the body starts. If
            // this fails the writer's reference is still there and is given back by the
            // invalidation.
            if (add_unlocked(object, head, object->header_size) == -1) {
                invalidate_unlocked(object);
                return false;
            }
            putlog_ip(LOGLEVEL_DEBUG, "", ip, "cache header offset: %llu",
                      (unsigned long long)object->header_size);
        } else if (object->header == nullptr) {
            // The mapping has no terminator, so the search for the end of the head is bounded by
            // the object's size and by HEADER_SIZE_MAX.
            unsigned room = unsigned(std::min<uint64_t>(object->size, HEADER_SIZE_MAX));
            object->header_size = unsigned(header_length(object->data, room));
            if (object->header_size != 0) {
                // The parser takes a terminated string, which the mapped bytes are not.
                std::string text(object->data, object->header_size);
                cache_head_set(object, http_header_parse_response(text.c_str()));
            }
        }
        // A head with no end, one that does not parse and one that may not be cached all count as
        // corrupt. This also turns away new objects, for example a response with a status other
        // than 200.
        corrupt = object->header_size == 0 || object->header == nullptr || !object->head_cacheable;
        if (!corrupt) {
            if (creating) return true;
            check_header(object);
            if (!(flags & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && !*serve_nocache) {
                // The copy is refused to this open but may suit others: the reference goes back
                // and the object stays.
                close_unlocked(object, false);
                return false;
            }
            // Opens for a client are served only the copy its request selects.
            if (connection != nullptr && !variant_fits(object, connection)) {
                putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip, "stored variant differs: %s", object->key);
                close_unlocked(object, false);
                return false;
            }
            return true;
        }
        putlog_ip(LOGLEVEL_ERROR, "cache: ", ip, "corrupt object: %s", object->key);
    }
    // Reached by objects already invalid, temporary ones past their time and corrupt ones: all are
    // dropped along with this open's reference.
    invalidate_unlocked(object);
    return false;
}

// Returns a referenced object, or null when the request has to go on without the cache. head is
// used just when CACHE_WRITING asks for a new object. The reference goes back through cache_close
// or invalidate.
CACHEMAP* CacheSection::cache_open(CONNECTION_T* connection, const char* key, const char* head,
                                   unsigned flags, CACHE_VIEW* opened)
{
    time_t now = utc_time(nullptr);
    // Hashed before the mutex that every hit takes.
    unsigned bucket = key != nullptr ? hash_key(CACHE_BUCKETS, key) : 0;
    MutexLock lock(*this);
    bool creating = (flags & CACHE_WRITING) != 0;
    if (!*enabled || key == nullptr) return nullptr;
    if (creating && connection != nullptr && (connection->flags & CONNECTION_CARP)) return nullptr;
    const char* ip = ip_of(connection);
    if (creating && !key_storable(key)) {
        putlog_ip(LOGLEVEL_CACHE, "", ip, "not caching a URL with control characters or too long");
        return nullptr;
    }
    CACHEMAP* object = hash_find(key, bucket);
    CACHEMAP* result = nullptr;
    // An invalid object waits for its last user to leave. Until then its key can be neither read
    // nor written anew, as the index holds one object per key.
    if (object != nullptr && (object->flags & CACHE_INVALID)) {
        putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip, "object is invalid");
        pressure_step();
        return nullptr;
    }
    // Past the window a prefetched object becomes an ordinary one, subject to freshness checks and
    // open to being replaced.
    if (object != nullptr && (object->flags & CACHE_PREFETCHED) &&
        object->mtime + *prefetch_window < now)
        object->flags &= ~CACHE_PREFETCHED;
    if (creating) {
        // An object somebody reads or writes, or one still inside its prefetch window, is not
        // replaced; the caller gets null and stores nothing.
        if (object != nullptr && (object->refcount > 0 || (object->flags & CACHE_PREFETCHED))) {
            if (object->flags & CACHE_PREFETCHED)
                putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip,
                          "attempted to recreate cached file within prefetch window");
            object = nullptr;
        } else {
            if (object != nullptr) {
                putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip, "recreating file");
                // With no references left this frees the old object and takes it out of the index,
                // which create relies on.
                invalidate_unlocked(object);
            }
            object = create(connection, key, flags, now);
            if (open_settle(connection, object, head, flags, now)) result = object;
        }
    } else if (object != nullptr) {
        // With both flags set the object is handed out as it is, with no look at its mapping, head
        // or freshness.
        if ((object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) ==
            (CACHE_WRITING | CACHE_BUFFERWAIT)) {
            object->refcount++;
            result = object;
        } else if (!(object->flags & CACHE_MEM) &&
                   (object->store == nullptr || !object_file_map(object, ip))) {
            if (object->store == nullptr)
                putlog_ip(LOGLEVEL_ERROR, "cache: ", ip, "failed to open cache file: %s", key);
            // invalidate_unlocked takes one reference away, so one is added first; otherwise
            // another user's would be lost.
            object->refcount++;
            invalidate_unlocked(object);
        } else {
            // Taken before the checks, because each failing path below gives one reference back.
            // The checksum waits until writing is over, as a growing object's bytes are not
            // complete.
            object->refcount++;
            if (!(object->flags & CACHE_WRITING) && !md5_check(object))
                invalidate_unlocked(object);
            else if (open_settle(connection, object, nullptr, flags, now))
                result = object;
        }
    }
    pressure_step();
    // Marking the store full makes clean set a target below its present use.
    if (result != nullptr && result->store != nullptr &&
        result->store->used > *result->store->size) {
        result->store->full = true;
        clean();
    }
    if (result != nullptr && opened != nullptr) {
        // A reader's view comes after its request's own Cache-Control had
        // its say, in the same hold of the mutex.
        if (!creating && !(flags & CACHE_OFFLINE) && connection != nullptr &&
            connection->request != nullptr && !(result->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)))
            check_unlocked(connection->request, result);
        *opened = view_unlocked(result);
    }
    return result;
}

void CacheSection::pressure_step()
{
    // The level cleaning aims for: a size of 100 MB with 20 MB extra gives 80 MB. When the extra
    // is not smaller than the size it is 0, which keeps the unsigned difference from wrapping.
    uint64_t low = *memory_size > *memory_free_extra ? *memory_size - *memory_free_extra : 0;
    time_t interval = *clean_interval != 0 ? time_t(*clean_interval) : CLEAN_INTERVAL_DEFAULT;
    // Memory is above that level while the next cleaning is not yet due; 3 records this until
    // clean runs or is refused.
    if (pressure <= 2 && memory_bytes > low && utc_time(nullptr) < last_clean + interval)
        pressure = 3;
    if (memory_bytes > *memory_size) clean();
}

// ---- appending

void CacheSection::add_fail(CACHEMAP* object)
{
    // The extra reference keeps the writer's own: the object is marked,
    // loses CACHE_WRITING and wakes its readers, and stays for the writer.
    object->refcount++;
    invalidate_unlocked(object);
}

// Appends at the end and returns the number of bytes, or -1 when the object cannot be kept. After
// -1 it is invalid but still there: the writer has to close it all the same, and further appends
// fail at once.
int CacheSection::add_unlocked(CACHEMAP* object, const void* data, uint64_t length)
{
    // Bytes of a dropped object would never be read.
    if (object->flags & CACHE_INVALID) return -1;
    // The first append settles where the object lives: without a store it loses CACHE_DISK and
    // stays in memory, otherwise its file is created.
    if (!(object->flags & CACHE_MEM)) {
        if (object->store == nullptr) {
            putlog(LOGLEVEL_DEBUG, "cache: warn: caching only in memory");
            object->flags &= ~CACHE_DISK;
        } else if (!object_file_create(object, "-")) {
            add_fail(object);
            clean();
            return -1;
        }
    }
    uint64_t grown = object->size + length;
    uint64_t max = max_object_size();
    // A sum smaller than the old size means the addition wrapped, which counts as too large
    // whatever the limit is.
    bool too_large = grown < object->size || (max != 0 && grown > max);
    if (too_large && !(object->flags & CACHE_FORCE)) {
        putlog(LOGLEVEL_DEBUG, "cache: invalidating object: file size: %llu exceeds maxsize: %llu",
               (unsigned long long)grown, (unsigned long long)max);
        add_fail(object);
        return -1;
    }
    // A memory-only object larger than the whole memory cache cannot be kept.
    if (*memory_size != 0 && grown > *memory_size) {
        // The limit holds for objects with a file as well, since their whole content is mapped
        // too, and CACHE_FORCE does not lift it. A memory size of 0 skips it.
        putlog(LOGLEVEL_DEBUG,
               "cache: invalidating object: file size: %llu exceeds memory size: %llu",
               (unsigned long long)grown, (unsigned long long)*memory_size);
        add_fail(object);
        return -1;
    }
    Store* store = (object->flags & CACHE_DISK) ? object->store : nullptr;
    if (!resize(object, grown)) {
        add_fail(object);
        if (store != nullptr && store->full) clean();
        return -1;
    }
    // Uses object->data as it stands after resize, which may have moved it.
    memcpy(object->data + object->size, data, length);
    object->size = grown;
    memory_bytes += length;
    if (store != nullptr) {
        store->used += length;
        if (store->used > *store->size) store->full = true;
    }
    // More than one reference means that somebody besides the writer is open and may be waiting
    // for these bytes.
    if (object->refcount > 1) wake(object);
    // This object itself is out of reach of the cleaning, which skips whatever is referenced.
    if (memory_bytes > *memory_size || (store != nullptr && store->used > *store->size)) clean();
    // The count is capped for the int result; all the bytes have been stored.
    return int(std::min<uint64_t>(length, INT32_MAX));
}

int CacheSection::add(CACHEMAP* object, const void* data, uint64_t length)
{
    MutexLock lock(*this);
    return add_unlocked(object, data, length);
}

// ---- closing and invalidating

void CacheSection::close_unlocked(CACHEMAP* object, bool writer)
{
    // Gives back one reference and, for the writer, completes the object. A reader that leaves
    // while writing goes on does no more than that. The object may be freed on return.
    object->refcount--;
    if (object->refcount == 0) retired_release(object);
    bool was_writing = (object->flags & CACHE_WRITING) != 0;
    if (was_writing) {
        if (!writer) return;
        // The readers woken here run after the mutex is released, so they see the flags as they
        // stand at the end of this call.
        wake(object);
    }
    if (object->flags & CACHE_BUFFERWAIT) return;
    if (writer && was_writing) {
        if (object->header != nullptr) {
            // The real length replaces what the server announced: 1300 bytes with a head of 300
            // give 1000. The received value stays in head_content_length.
            object->header->content_length = object->size - object->header_size;
            object->header->flags |= HEADER_LENGTH;
        }
        // Cuts mapping and file to the bytes in use, for example from 131072 back to 70000.
        resize(object, 0);
        if (object->fd != -1) {
            if (object->data != nullptr) msync(object->data, object->mapsize, MS_ASYNC);
            close(object->fd);
            // The mapping stays valid without the descriptor; -1 keeps cache_free from closing it
            // again.
            object->fd = -1;
        }
    }
    if (object->flags & CACHE_INVALID) {
        // The last one to leave removes an invalid object; with references left, that falls to a
        // later close.
        if (object->refcount == 0) invalidate_unlocked(object);
        return;
    }
    if (!writer || !was_writing) {
        // A read moves atime alone, which protects the object from early cleaning without making
        // it look newly fetched.
        touch_unlocked(object, 0);
        return;
    }
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    uint64_t min = *min_object_size;
    // A body that is empty or below the minimum size is not worth an entry. The extra reference is
    // the one invalidate_unlocked takes away, so readers still open keep theirs.
    if (object->size <= object->header_size || object->size < min) {
        if (min != 0)
            putlog(LOGLEVEL_DEBUG, "cache: file size: %llu less than minsize: %llu",
                   (unsigned long long)object->size, (unsigned long long)min);
        object->refcount++;
        invalidate_unlocked(object);
        return;
    }
    md5_check(object);
    // Sets mtime to the moment the download ended, so lifetimes count from there and not from the
    // creation.
    touch_unlocked(object, 1);
    if (object->refcount > 0) wake(object);
}

// writer is true just for the open that created the object. The caller must not use the object
// afterwards, as this may have freed it.
void CacheSection::cache_close(CACHEMAP* object, bool writer)
{
    MutexLock lock(*this);
    if (object->key != nullptr) close_unlocked(object, writer);
}

// Marks the object invalid and takes away one reference: the caller's own, or none when the count
// is already 0, as in clean. Callers that hold no reference on an object others may use add one
// first.
void CacheSection::invalidate_unlocked(CACHEMAP* object)
{
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOGLEVEL_DEBUG, "cache: invalidated: %s", object->key);
        // Set once, so the journal gets a single line for this however many users invalidate the
        // object.
        object->flags |= CACHE_INVALID;
        if (object->flags & CACHE_DISK) journal_add(object);
    }
    // Nobody else uses it, so all of it goes. The record is freed last because the steps before
    // need its flags, store and key.
    if (object->refcount <= 1) {
        if (object->flags & CACHE_MEM) mem_delete(object);
        if (object->flags & CACHE_DISK) disk_delete(object);
        hash_remove(object);
        cache_free(object);
        return;
    }
    // Others still have it open: mapping and record stay for them. Clearing CACHE_WRITING ends the
    // wait of readers that follow the download, and the writer's next append fails.
    object->refcount--;
    if (object->flags & CACHE_WRITING) {
        object->flags &= ~CACHE_WRITING;
        wake(object);
    }
}

void CacheSection::invalidate(CACHEMAP* object)
{
    MutexLock lock(*this);
    invalidate_unlocked(object);
}

bool CacheSection::invalidate_key(const char* key)
{
    MutexLock lock(*this);
    CACHEMAP* object = hash_find(key);
    if (object == nullptr) return false;
    // The reference that invalidate_unlocked takes away; the count of the current users comes out
    // unchanged.
    object->refcount++;
    invalidate_unlocked(object);
    return true;
}

// More than a query: when the caller is the last user, the object is marked invalid in the same
// hold of the mutex, so no new open can pick it up after the answer.
int CacheSection::refcount(CACHEMAP* object)
{
    MutexLock lock(*this);
    if (object->refcount == 1) object->flags |= CACHE_INVALID;
    return object->refcount;
}

// ---- readers

int64_t CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int which)
{
    // Returns the body bytes written, leaving out the head, which is not sent here. 0 for which
    // selects the client, anything else the server.
    Socket* socket = which == 0 ? connection->client : connection->server;
    if (socket == nullptr) return 0;
    int timeout = write_timeout(connection);
    const char* body = nullptr;
    uint64_t length = 0;
    uint64_t sent = 0;
    bool whole = true;
    bool complete;
    {
        MutexLock lock(*this);
        complete = !(object->flags & CACHE_WRITING);
        if (complete) {
            // A complete object is never resized and the caller's reference
            // keeps it mapped: it is written after the mutex is given up.
            body = object->data + object->header_size;
            length = object->size - object->header_size;
        } else {
            sent = follow(object, connection, socket, timeout, &whole);
        }
        // Read after following, so a download that broke off is noticed even though all bytes
        // received so far were sent.
        if (object->flags & CACHE_INVALID) whole = false;
    }
    if (complete) {
        if (socket_write_all(socket, body, length, timeout))
            sent = length;
        else
            whole = false;
    }
    socket->Flush(Deadline(timeout));
    // What came of a failed download must not pass for the whole body.
    if (!whole) connection->flags |= CONNECTION_FAILED;
    return int64_t(sent);
}

// Writes an object still being downloaded as its bytes come; the bytes
// written. The mutex is held, and given up around every write.
uint64_t CacheSection::follow(CACHEMAP* object, CONNECTION_T* connection, Socket* socket,
                              int timeout, bool* whole)
{
    putlog_ip(LOGLEVEL_DEBUG, "cache: ", ip_of(connection), "sending file while being written");
    // Counts from the start of the mapping, head included; the result takes the head off again.
    uint64_t position = object->header_size;
    std::string chunk;
    for (;;) {
        // A head held to leave with the body must not wait for it.
        if (object->size <= position && (object->flags & CACHE_WRITING) &&
            socket->write_pending > 0) {
            SectionRelease release(*this);
            socket->Flush(Deadline(timeout));
        }
        // A loop, since a wakeup does not promise new bytes. Waiting gives up the mutex, which
        // lets the writer append.
        while (object->size <= position && (object->flags & CACHE_WRITING))
            cond_wait(&object->cond);
        // No bytes are left and nobody is writing: the object is complete or was invalidated,
        // which send tells apart.
        if (object->size <= position) break;
        // The mapping may move while the writer grows it: copy the new bytes
        // now, write them with the mutex given up.
        uint64_t length = std::min(object->size - position, FOLLOW_CHUNK);
        chunk.assign(object->data + position, length);
        // Lasts to the end of this turn, or to the break, so the mutex is held again when the loop
        // reads the size and when the function returns. With 600 KB waiting, the turns write 256,
        // 256 and 88 KB.
        SectionRelease release(*this);
        if (!socket_write_all(socket, chunk.data(), length, timeout)) {
            *whole = false;
            break;
        }
        position += length;
    }
    return position - object->header_size;
}

// Waits for the download to end and returns the body without its head in a new Filebuf that the
// caller owns. Null means the object was invalidated, perhaps during the wait.
Filebuf* CacheSection::read_filebuf(CACHEMAP* object)
{
    MutexLock lock(*this);
    if (object->flags & CACHE_WRITING)
        putlog(LOGLEVEL_DEBUG, "cache: reading file while being written");
    while (object->flags & CACHE_WRITING)
        cond_wait(&object->cond);
    if (object->flags & CACHE_INVALID) return nullptr;
    auto* body = new Filebuf;
    body->Add(object->data + object->header_size, int(object->size - object->header_size));
    return body;
}

void CacheSection::send_status(CONNECTION_T* connection, CACHEMAP* object)
{
    {
        // The variables are filled under the mutex, but the page is sent after it is released,
        // since the client may be slow to take it.
        MutexLock lock(*this);
        connection->variables["TRANSFERRED"] = std::to_string(object->size - object->header_size);
        connection->variables["MTIME"] = std::to_string((long long)object->mtime);
        const HEADER* head = object->header;
        // The size comes from the head and is 0 while no length is known, so the page can tell
        // progress from the total.
        connection->variables["SIZE"] = head != nullptr && (head->flags & HEADER_LENGTH)
                                            ? std::to_string(head->content_length)
                                            : "0";
    }
    template_section->send("downloading", connection, 200);
}

CACHE_VIEW CacheSection::view(CACHEMAP* object)
{
    MutexLock lock(*this);
    return view_unlocked(object);
}

CACHE_VIEW CacheSection::view_unlocked(const CACHEMAP* object)
{
    // The age is what the response had on arrival plus its time here: 100 received and 50 seconds
    // stored give 150. The lower bound covers a clock that was set back.
    time_t here = std::max<time_t>(0, utc_time(nullptr) - object->mtime);
    return {object->flags, object->mtime, object->last_modified, object->size - object->header_size,
            object->head_age + here};
}

// Returns the head as a heap string and, if asked, a copy of its parse. *parsed is null for an
// object still being written or one without a parse, so the caller has to be ready to parse the
// text itself.
char* CacheSection::head_copy(CACHEMAP* object, CACHE_VIEW* seen, HEADER** parsed)
{
    const HEADER* kept = nullptr;
    uint64_t content_length = 0;
    int chunked = 0;
    int length_flag = 0;
    const char* data;
    size_t size;
    char* text = nullptr;
    {
        MutexLock lock(*this);
        if (seen != nullptr) *seen = view_unlocked(object);
        data = object->data;
        size = object->header_size;
        if (object->flags & CACHE_WRITING) {
            // A growing object's mapping may move once the mutex is given up.
            text = xstrndup(data, size);
        } else if (parsed != nullptr) {
            // Taken under the mutex together with the pointer; they later replace the copy's
            // fields, which describe the stored body and not the response as received.
            kept = object->header;
            content_length = object->head_content_length;
            chunked = object->head_chunked;
            length_flag = object->head_length_flag;
        }
    }
    // The rest is copied outside the mutex, which every hit takes: a whole
    // object no longer changes, and the caller's open keeps its mapping and
    // its parse even when a new head replaces them.
    if (text == nullptr) text = xstrndup(data, size);
    if (parsed == nullptr) return text;
    // Copied, the parse kept with the object saves a hit parsing the same
    // text again.
    *parsed = kept != nullptr ? http_header_dup(kept) : nullptr;
    if (*parsed != nullptr) {
        (*parsed)->content_length = content_length;
        (*parsed)->chunked = chunked;
        (*parsed)->flags = ((*parsed)->flags & ~HEADER_LENGTH) | length_flag;
    }
    return text;
}

// ---- flags

unsigned CacheSection::flag_get(CACHEMAP* object)
{
    MutexLock lock(*this);
    return object->flags;
}

// Returns the flags after the change, as does flag_unset.
unsigned CacheSection::flag_set(CACHEMAP* object, unsigned bits)
{
    MutexLock lock(*this);
    return object->flags |= bits;
}

unsigned CacheSection::flag_unset(CACHEMAP* object, unsigned bits)
{
    MutexLock lock(*this);
    return object->flags &= ~bits;
}

std::string CacheSection::flag_string(unsigned flags)
{
    // The position in the list is the bit number, so a new flag needs its name at its own place.
    // Bits 0 and 8 give "CACHE_WRITING, CACHE_MEM"; CACHE_CONDINIT is left out of the text.
    static const char* const NAMES[] = {
        "CACHE_WRITING",    "CACHE_INVALID",   "CACHE_EXPIRED", "CACHE_VALIDATE",
        "CACHE_PREFETCHED", "CACHE_VIOLATION", "CACHE_OFFLINE", "CACHE_DISK",
        "CACHE_MEM",        "CACHE_CONDINIT",  "CACHE_CLEAN",   "CACHE_BUFFERWAIT",
        "CACHE_DISCARD",    "CACHE_FORCE",
    };
    std::string text;
    for (unsigned bit = 0; bit < sizeof NAMES / sizeof NAMES[0]; bit++) {
        unsigned flag = 1u << bit;
        if (!(flags & flag) || flag == CACHE_CONDINIT) continue;
        if (!text.empty()) text += ", ";
        text += NAMES[bit];
    }
    return text;
}

unsigned CacheSection::memory_percent() const
{
    return cache_percent(memory_bytes, *memory_size);
}

// True also for objects still being written and for invalid ones that wait for their last user.
bool CacheSection::exists(const char* key)
{
    MutexLock lock(*this);
    return hash_find(key) != nullptr;
}

int CacheSection::icpport_get()
{
    MutexLock lock(*this);
    return globals.at(CACHE_ICP_PORT, Field::INT).value;
}

int CacheSection::icptimeout_get()
{
    MutexLock lock(*this);
    return globals.at(CACHE_ICP_TIMEOUT, Field::INT).value;
}

// ---- freshness

void CacheSection::select_refresh(CONNECTION_T* connection, CACHEMAP* object)
{
    // The first enabled rule that fits decides and the rest are not looked at, so their order
    // matters. Without a connection just rules without profiles fit. If none fits, the object
    // keeps its present values.
    for (const Refresh& rule : refreshes) {
        if (!*rule.enabled) continue;
        bool fits = connection != nullptr ? profile_find(connection->profiles, *rule.profiles)
                                          : rule.profiles->empty();
        if (!fits) continue;
        if (!*rule.cacheable && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->min_age = unsigned(*rule.min_age);
        object->max_age = unsigned(*rule.max_age);
        object->validate_age = unsigned(*rule.validate_age);
        object->lm_factor = unsigned(*rule.lm_factor);
        return;
    }
}

namespace
{

void check_header_log(const HEADER* head, bool aged, time_t added)
{
    if (head->expires != nullptr)
        putlog(LOGLEVEL_DEBUG, "cache: file expires header: %s", head->expires);
    if (head->last_modified != nullptr)
        putlog(LOGLEVEL_DEBUG, "cache: file last-modified header: %s", head->last_modified);
    if (head->cache_control != nullptr)
        putlog(LOGLEVEL_DEBUG, "cache: file cache-control header: %s", head->cache_control);
    if (aged) putlog(LOGLEVEL_DEBUG, "cache: lmtime factor: %lld", (long long)added);
}

} // namespace

// Works out afresh at each open whether the object is stale, from the values cache_head_set
// derived. The object must have a head.
void CacheSection::check_header(CACHEMAP* object)
{
    time_t now = utc_time(nullptr);
    const HEADER* head = object->header;
    object->expires = head->expires != nullptr ? object->head_expires : 0;
    object->fresh_until = 0;
    object->last_modified = head->last_modified != nullptr ? object->head_last_modified : 0;
    // Cleared first because time alone decides it anew; the directives and the tests below set it
    // again.
    object->flags &= ~CACHE_EXPIRED;
    // A received Age says the response was that old when it came: its
    // lifetimes count from then.
    time_t born = object->mtime - object->head_age;
    // An explicit lifetime replaces the Expires date. Fetched at 1000 with an Age of 100, the
    // response was born at 900, and max-age=300 lets it expire at 1200.
    if (object->head_lifetime >= 0) object->expires = born + object->head_lifetime;
    object->flags |= object->head_directive_flags;
    bool aged = object->last_modified != 0 && object->last_modified < object->mtime;
    time_t added = 0;
    if (aged) {
        // lm_factor is a percentage of the time the content had gone unchanged: last modified 1000
        // seconds before the fetch, a factor of 20 gives 200 seconds.
        added = (object->mtime - object->last_modified) * time_t(object->lm_factor) / 100;
        object->fresh_until = born + added;
    }
    // Every hit passes here under the mutex: its debug lines are not even
    // called for unless they are written.
    if (putlog_debugging()) check_header_log(head, aged, added);
    // Stale without any lifetime, and past max_age whatever the head says. An expiry date comes
    // before the estimate from Last-Modified, which counts, like validate_age, just when there is
    // no date. Content modified less than min_age ago is stale as well, since it may soon change
    // again.
    bool stale =
        (object->expires == 0 && object->fresh_until == 0) ||
        now > object->mtime + time_t(object->max_age) ||
        (object->expires != 0 && now > object->expires) ||
        (object->expires == 0 && object->fresh_until != 0 && now > object->fresh_until) ||
        (object->last_modified != 0 && now < object->last_modified + time_t(object->min_age)) ||
        (object->expires == 0 && now > object->mtime + time_t(object->validate_age)) ||
        object->head_conflict;
    if (stale) object->flags |= CACHE_EXPIRED;
}

// Lets the request's Cache-Control tighten or loosen the verdict check_header reached, and asks
// for validation if the copy is stale. It relies on the open having run check_header first.
void CacheSection::check_unlocked(const HEADER* request, CACHEMAP* object)
{
    time_t now = utc_time(nullptr);
    // The request's own open has just recomputed the object's freshness.
    if ((object->flags & (CACHE_INVALID | CACHE_PREFETCHED)) || !(object->flags & CACHE_MEM))
        return;
    bool stale = (object->flags & CACHE_EXPIRED) != 0;
    if (request->cache_control != nullptr) {
        putlog(LOGLEVEL_DEBUG, "cache: request cache-control header: %s", request->cache_control);
        // The date if there is one, else the estimate; 0 means neither, and then min-fresh and
        // max-stale have nothing to measure against.
        time_t expiry = object->expires != 0 ? object->expires : object->fresh_until;
        directives_each(request->cache_control, [&](std::string_view piece) {
            long n = 0;
            if (iequals(piece, "no-cache") || iequals(piece, "no-store")) {
                stale = true;
            } else if (directive_number(piece, "max-age=", &n)) {
                // A copy stored 50 seconds ago that arrived with an Age of 20 is 70 old, too old
                // for max-age=60.
                if (n < now - object->mtime + object->head_age) stale = true;
            } else if (directive_number(piece, "min-fresh=", &n)) {
                // With 20 seconds left to live, min-fresh=30 makes the copy stale.
                if (expiry != 0 && expiry < now + n) stale = true;
            } else if (directive_number(piece, "max-stale=", &n)) {
                // A copy that expired 40 seconds ago is accepted under max-stale=100.
                if (expiry != 0 && n >= now - expiry) stale = false;
            }
        });
    }
    if (stale) object->flags |= CACHE_VALIDATE;
}

// Ends the need for validation and restarts the lifetimes from now, since touching with 1 moves
// mtime.
void CacheSection::validated(CACHEMAP* object)
{
    MutexLock lock(*this);
    object->flags &= ~CACHE_VALIDATE;
    touch_unlocked(object, 1);
}

// ---- cleaning

void CacheSection::clean_refused(time_t now, time_t interval)
{
    // Logs just the first refusal after a cleaning that reached its level; pressure 1 then keeps
    // the repeats quiet.
    if (pressure == 0) {
        if (memory_bytes > *memory_size) {
            putlog(LOGLEVEL_ERROR,
                   "cache: memory: [objects:bytes max_size:free_extra - %d:%llu %llu:%llu] can not "
                   "clean for next %lld seconds",
                   memory_objects, (unsigned long long)memory_bytes,
                   (unsigned long long)*memory_size, (unsigned long long)*memory_free_extra,
                   (long long)(last_clean + interval - now));
            putlog(LOGLEVEL_ADVICE,
                   "cache: Memory cache size: %llu bytes, Memory free extra: %llu bytes maybe too "
                   "less, if system has more free memory - increase Memory cache size, else "
                   "increase Memory free extra",
                   (unsigned long long)*memory_size, (unsigned long long)*memory_free_extra);
        }
        for (const std::unique_ptr<Store>& store : stores) {
            if (store->directory->empty() || store->used <= *store->size) continue;
            putlog(LOGLEVEL_ERROR,
                   "cache: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                   store->directory->c_str(), store->objects, (unsigned long long)store->used,
                   store_percent(*store));
            putlog(LOGLEVEL_ADVICE,
                   "cache: disk store %s is underdimensioned, please consider increasing it",
                   store->directory->c_str());
        }
    }
    pressure = 1;
}

void CacheSection::stores_log(const char* when)
{
    for (const std::unique_ptr<Store>& store : stores)
        if (!store->directory->empty())
            putlog(LOGLEVEL_CACHE,
                   "%s cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
                   "diskfull: %d",
                   when, store->directory->c_str(), store->objects, (unsigned long long)store->used,
                   store_percent(*store), int(store->full));
}

bool CacheSection::stores_at_target() const
{
    // Needs the targets clean has just set; stores without a directory do not count.
    for (const std::unique_ptr<Store>& store : stores)
        if (!store->directory->empty() && store->used > store->target) return false;
    return true;
}

// Handles one object a sweep reached: returns after it was dropped, lost
// its memory copy, or was left alone.
void CacheSection::clean_object(CACHEMAP* object, time_t now, time_t threshold,
                                uint64_t memory_target)
{
    // Expects an unreferenced object. Temporary ones go by their age since mtime and ignore the
    // threshold; the others are due once their last access is not later than it.
    bool stale = (object->flags & CACHE_DISCARD) != 0;
    if (stale ? now <= object->mtime + CACHE_DISCARD_SECONDS : object->atime > threshold) return;
    ASSERT(object->flags & (CACHE_DISK | CACHE_MEM));
    if (stale) {
        invalidate_unlocked(object);
        return;
    }
    if (object->flags & CACHE_DISK) {
        ASSERT(object->store != nullptr);
        // Above its target the store has to lose the file, which removes the memory copy along
        // with it. Otherwise the store has room again and its full mark is lifted.
        if (object->store->used > object->store->target) {
            invalidate_unlocked(object);
            return;
        }
        object->store->full = false;
    }
    if (!(object->flags & CACHE_MEM) || memory_bytes <= memory_target) return;
    // An object with a file can be mapped again at its next open, so just its memory goes; without
    // a file the whole object has to go.
    if (object->flags & CACHE_DISK)
        mem_delete(object);
    else
        invalidate_unlocked(object);
}

// Runs with the mutex held and at most once per interval. It sets a target for memory and for each
// store, then sweeps the index with a rising access time until the targets are met.
void CacheSection::clean()
{
    time_t now = utc_time(nullptr);
    time_t interval = *clean_interval != 0 ? time_t(*clean_interval) : CLEAN_INTERVAL_DEFAULT;
    // Stops a nested call while a cleaning is under way.
    if (cleaning) return;
    if (last_clean != 0 && now < last_clean + interval) {
        clean_refused(now, interval);
        return;
    }
    last_clean = now;
    putlog(LOGLEVEL_CACHE, "cleaning triggered");
    cleaning = true;
    // Finds the span of access times among the objects that may be dropped; 0 stands for none
    // found.
    time_t earliest = 0;
    time_t latest = 0;
    for (const std::list<CACHEMAP*>& chain : buckets)
        for (const CACHEMAP* object : chain) {
            if (object->refcount > 0 || object->atime == 0) continue;
            if (earliest == 0 || object->atime < earliest) earliest = object->atime;
            if (object->atime > latest) latest = object->atime;
        }
    if (earliest == 0) {
        putlog(LOGLEVEL_ERROR, "cache: no new objects to clean");
        cleaning = false;
        return;
    }
    stores_log("before");
    for (const std::unique_ptr<Store>& store : stores) {
        if (store->directory->empty()) continue;
        uint64_t margin = std::max<uint64_t>(*store->clean_margin, CLEAN_MARGIN_MIN);
        // A store that is too full must get below its present use by the margin: 50000000 bytes
        // used and the least margin give a target of 40000000, and a use below the margin gives 0.
        // Other stores just have to stay within their size.
        if (store->full || store->used > *store->size)
            store->target = margin < store->used ? store->used - margin : 0;
        else
            store->target = *store->size;
    }
    putlog(LOGLEVEL_CACHE, "before cleaning: memory: %d entries, bytes %llu, used: %u%%",
           memory_objects, (unsigned long long)memory_bytes, memory_percent());
    uint64_t target = *memory_size;
    if (memory_bytes > *memory_size)
        target = *memory_size > *memory_free_extra ? *memory_size - *memory_free_extra : 0;
    // A span of 1280 seconds gives steps of 11. The added 1 keeps the step above 0 when all access
    // times are equal; the loop below would not end otherwise.
    time_t step = (latest - earliest) / CLEAN_SWEEPS + 1;
    // The first sweep sees every object, stale temporary ones included; the
    // later ones only matter while memory or a store is above its target.
    for (time_t threshold = earliest + step; threshold <= latest + step; threshold += step) {
        for (std::list<CACHEMAP*>& chain : buckets) {
            for (auto node = chain.begin(); node != chain.end();) {
                // The iterator moves on first, because clean_object may erase this node from the
                // chain.
                CACHEMAP* object = *node++;
                if (object->refcount == 0) clean_object(object, now, threshold, target);
            }
        }
        if (memory_bytes <= target && stores_at_target()) break;
    }
    putlog(LOGLEVEL_CACHE, "after cleaning: memory: %d entries, bytes %llu, used: %u%%",
           memory_objects, (unsigned long long)memory_bytes, memory_percent());
    uint64_t low = *memory_size > *memory_free_extra ? *memory_size - *memory_free_extra : 0;
    // Every candidate was swept and memory is still above the wanted level, so what remains is
    // mostly in use; 2 keeps clean_refused quiet until a cleaning succeeds.
    if (memory_bytes > low) {
        pressure = 2;
        last_clean = now;
        putlog(LOGLEVEL_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache "
               "size, new responses after %lld seconds will be cached",
               (long long)(interval + 120));
    } else {
        pressure = 0;
    }
    stores_log("after");
    cleaning = false;
}

// Empties the index of unreferenced objects regardless of age and targets. Files stay in their
// stores, as neither disk_delete nor the journal is involved; objects in use are left alone.
void CacheSection::force_clean()
{
    MutexLock lock(*this);
    for (std::list<CACHEMAP*>& chain : buckets) {
        for (auto node = chain.begin(); node != chain.end();) {
            // Steps past the node before hash_remove erases it.
            CACHEMAP* object = *node++;
            if (object->refcount > 0) continue;
            putlog(LOGLEVEL_DEBUG, "cache: flushed %s from memory", object->key);
            if (object->flags & CACHE_MEM) mem_delete(object);
            hash_remove(object);
            cache_free(object);
        }
    }
}
