/*
 * Turns links of relayed HTML pages into background fetches that fill the cache. setup_callbacks
 * registers prefetch_callback with the page's parser; for each tag node link_take picks a URL,
 * link_queue checks it and queue_add appends it. On the other side prefetch_thread loops over
 * queue_take, protocol_prefetch and fetched, then frees the entry. The section's mutex guards the
 * rules, the queue and the list of entries being fetched, and it is not held during the request
 * checks or the fetch itself. An entry must leave the fetching list before it is freed, because
 * queue_add reads the URLs of that list.
 */
#include "prefetch.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "dnsbl.h"
#include "fetch.h"
#include "forward.h"
#include "hstream.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "threads.h"
#include "upstream.h"
#include "url.h"
#include "urlblacklist.h"
#include "urlfilter.h"

PrefetchSection* prefetch_section = nullptr;

namespace
{

constexpr char HTML_TYPE[] = "text/html";
constexpr char LOCAL_ADDRESS[] = "127.0.0.1";
// What the thread table shows for a prefetch: no client, its own method.
constexpr char SLOT_ADDRESS[] = "0.0.0.0";
constexpr char SLOT_METHOD[] = "PREFETCH";

using UrlOwner = std::unique_ptr<URL, void (*)(URL*)>;
using HeaderOwner = std::unique_ptr<HEADER, void (*)(HEADER*)>;

std::string url_text(const URL* url)
{
    char* text = url_create(url);
    std::string result(text);
    free(text);
    return result;
}

// Frees the old text before copying the new one, so text must not point into *copy; NULL just
// clears it.
void text_replace(char** copy, const char* text)
{
    free(*copy);
    *copy = text != nullptr ? xstrdup(text) : nullptr;
}

// The texts are swapped under threadlistlock, so whoever reads the table with that lock held never
// meets a freed string.
void slot_prefetching(const char* url)
{
    int index = thread_find();
    MutexGuard lock(&threadlistlock);
    THREAD_T& slot = threads[index];
    slot.state = THREAD_PREFETCHING;
    text_replace(&slot.ip, SLOT_ADDRESS);
    text_replace(&slot.url, url);
    text_replace(&slot.method, SLOT_METHOD);
    slot.requests++;
}

void slot_done()
{
    // The lock covers the slot alone and is given up before the client id is reset.
    int index = thread_find();
    {
        MutexGuard lock(&threadlistlock);
        THREAD_T& slot = threads[index];
        slot.state = THREAD_STARTING;
        text_replace(&slot.url, nullptr);
        text_replace(&slot.method, nullptr);
    }
    thread_set_clientid(0);
}

// Gives prefetch_thread the void* signature that thread_create_worker takes.
void prefetch_thread_run(void* section)
{
    prefetch_thread(static_cast<PrefetchSection*>(section));
}

// The head of a prefetch: the URL's GET, naming itself as the referer.
HEADER* prefetch_request_make(const PREFETCH_QUEUE* entry)
{
    HEADER* request = fetch_request_make(entry->url, entry->lines);
    request->referer = xstrdup(request->url);
    request->accept_encoding = xstrdup("gzip, deflate");
    return request;
}

CONNECTION_T* prefetch_connection_make(const PREFETCH_QUEUE* entry)
{
    CONNECTION_T* connection = connection_new();
    connection->flags = CONNECTION_NOCLIENT | CONNECTION_PREFETCH;
    connection->clientid = entry->clientid;
    // The depth travels with the fetch: a page fetched at depth 1 queues its own links at depth 2,
    // which is what a rule's max_depth is held against.
    connection->depth = entry->depth;
    connection->ip = xstrdup(LOCAL_ADDRESS);
    connection->interface = xstrdup(LOCAL_ADDRESS);
    connection->download_limit = entry->limit;
    connection->request = prefetch_request_make(entry);
    LogEntry& record = connection->logentry;
    record.client = "prefetch";
    record.client_id = entry->clientid;
    record.interface_ip = LOCAL_ADDRESS;
    record.method = connection->request->method;
    record.url = connection->request->url;
    record.set_cachecode(TCP_MISS);
    return connection;
}

void prefetch_dispatch(CONNECTION_T* connection)
{
    // Without an HTTP parent, a scheme other than http and ftp fetches nothing; queue_add keeps
    // such URLs out of the queue.
    const char* scheme = text_or_empty(connection->request->proto);
    // A parent HTTP proxy is asked for every scheme.
    if (connection->forward_mode == FORWARD_HTTP || strcasecmp(scheme, "http") == 0)
        protocol_http(connection);
    else if (strcasecmp(scheme, "ftp") == 0)
        protocol_ftp(connection);
}

// As after a client's request: a failed or vetoed download leaves nothing
// cached, and a kept-alive server connection goes to the pool.
void prefetch_connection_release(CONNECTION_T* connection)
{
    request_cache_finish(connection);
    delete connection->htmlstream;
    connection->htmlstream = nullptr;
    request_server_release(connection);
    http_header_free(connection->request);
    // Cleared so that connection_free does not meet the header just freed.
    connection->request = nullptr;
    connection_free(connection);
}

// Queues a link that the page's own request checks let pass.
void link_queue(CONNECTION_T* connection, URL* url, const HTTP_HEADER_LIST* lines, uint64_t limit,
                int depth)
{
    // url is owned here: a refused one is freed, any other passes to queue_add. The check takes
    // the filter sections' locks, and it runs before queue_add takes this section's mutex, so the
    // two are not nested here.
    if (prefetch_section == nullptr || !prefetch_link_allowed(connection, url)) {
        putlog(LOGLEVEL_DEBUG, "prefetch: link refused: %s", url_text(url).c_str());
        url_free(url);
        return;
    }
    prefetch_section->queue_add(url, lines, limit, depth);
}

// Why queue_add turned a URL down: set under the mutex, logged after it is released.
enum class REFUSAL { none, full, cached, queued, host };

} // namespace

void prefetch_queue_free(PREFETCH_QUEUE* entry)
{
    // Frees this one entry and does not follow next; the destructor walks the list itself.
    if (entry == nullptr) return;
    url_free(entry->url);
    delete entry->lines;
    delete entry;
}

Prefetch::Prefetch(const Item& item)
    : enabled(item.field(PREFETCH_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(PREFETCH_COMMENT, Field::STRING).raw),
      profiles(item.field(PREFETCH_PROFILES, Field::STRING_LIST).strings),
      tag(item.field(PREFETCH_TAG, Field::STRING).raw),
      attribute(item.field(PREFETCH_ATTRIBUTE, Field::STRING).raw),
      url(item.field(PREFETCH_URL, Field::STRING).raw),
      size_limit(item.field(PREFETCH_SIZE_LIMIT, Field::FILE_SIZE).uvalue),
      max_depth(item.field(PREFETCH_MAX_DEPTH, Field::INT).value)
{
}

// The four settings are kept as pointers to the globals' values, so a value changed in place is
// seen at the next read; the methods read them with the mutex held.
PrefetchSection::PrefetchSection()
    : Section("prefetch", SECTION_MUTEX), enabled(&globals.at(PREFETCH_ENABLED, Field::BOOL).value),
      threads(&globals.at(PREFETCH_THREADS, Field::INT).value),
      queue_size(&globals.at(PREFETCH_QUEUE_SIZE, Field::INT).value),
      host_limit(&globals.at(PREFETCH_HOST_LIMIT, Field::INT).value)
{
    ASSERT(!subsections.empty());
    field_check_set(0, PREFETCH_URL, Field::CHECK_EXPRESSION, false);
    pthread_cond_init(&cond, nullptr);
}

PrefetchSection::~PrefetchSection()
{
    // Entries in the fetching list are left alone: they belong to the threads that took them.
    while (queue != nullptr) {
        PREFETCH_QUEUE* next = queue->next;
        prefetch_queue_free(queue);
        queue = next;
    }
    pthread_cond_destroy(&cond);
}

void PrefetchSection::update()
{
    rule_list_build(&rules, subsections[0]);
}

void PrefetchSection::init_threads()
{
    int count;
    {
        MutexLock lock(*this);
        // Read once: a later change of the setting starts or stops no thread. The copy also lets
        // the threads be created without the mutex, which each of them takes in queue_take.
        count = *threads;
    }
    for (int started = 0; started < count; started++) {
        // The first failure ends the start-up of threads; those already running go on serving the
        // queue.
        if (thread_create_worker(prefetch_thread_run, this) < 0) {
            putlog(LOGLEVEL_ERROR, "prefetch: started %d of %d threads", started, count);
            return;
        }
    }
}

void PrefetchSection::setup_callbacks(CONNECTION_T* connection)
{
    // The type is compared over the length of "text/html" only, so "text/html; charset=utf-8" fits
    // too.
    const HEADER* response = connection->response;
    if (response == nullptr || response->content_type == nullptr ||
        strncasecmp(response->content_type, HTML_TYPE, sizeof HTML_TYPE - 1) != 0 ||
        (connection->flags & CONNECTION_SSL))
        return;
    // The parser is made once the mutex is given up: its size asks the
    // general section.
    std::vector<std::string> tags;
    {
        MutexLock lock(*this);
        if (*enabled == 0) return;
        // A rule's own enabled flag and depth limit are not looked at here; link_take tests both
        // for each tag.
        for (const Prefetch& rule : rules)
            if (rule.usable() && profile_find(connection->profiles, rule.profiles))
                tags.push_back(rule.tag);
    }
    // The tags are copies, so they stay valid if the rules are rebuilt after the mutex was
    // released.
    for (const std::string& tag : tags)
        htmlstream_attach(connection)->Callback(tag.c_str(), prefetch_callback, connection);
}

PREFETCH_LINK PrefetchSection::link_take(CONNECTION_T* connection, const htmlstream_node* node)
{
    PREFETCH_LINK link;
    const htmlstream_tag* tag = node->tag;
    if (tag == nullptr || tag->name == nullptr) return link;
    MutexLock lock(*this);
    // Rules are tried in list order and, within a rule, attributes in tag order; the first URL
    // that passes ends the search, so a node yields at most one link.
    for (const Prefetch& rule : rules) {
        // With max_depth 2, pages of depth 0 and 1 yield links and a page of depth 2 yields none.
        if (!rule.enabled || !rule.usable() || strcasecmp(rule.tag.c_str(), tag->name) != 0 ||
            !profile_find(connection->profiles, rule.profiles) ||
            (rule.max_depth != 0 && connection->depth >= rule.max_depth))
            continue;
        for (const htmlstream_attr* attribute = tag->attributes; attribute != nullptr;
             attribute = attribute->next) {
            if (attribute->name == nullptr ||
                strcasecmp(attribute->name, rule.attribute.c_str()) != 0)
                continue;
            // The expression is tested on the resolved URL, not on the attribute's raw value. The
            // owner frees a URL that fails it when the loop goes on.
            UrlOwner url(prefetch_link_resolve(connection->request, attribute->value), url_free);
            if (url == nullptr ||
                (rule.url.present() && !rule.url.holds(url_text(url.get()).c_str())))
                continue;
            link.url = url.release();
            link.limit = rule.size_limit != 0 ? rule.size_limit : TRANSFER_UNLIMITED;
            return link;
        }
    }
    return link;
}

void PrefetchSection::queue_add(URL* url, const HTTP_HEADER_LIST* lines, uint64_t limit, int depth)
{
    // Frees url on each way out that does not queue it; only the release below hands it to the new
    // entry.
    UrlOwner owned(url, url_free);
    if (!prefetch_url_usable(url)) {
        putlog(LOGLEVEL_DEBUG, "prefetch: not an http or ftp URL: %s", url_text(url).c_str());
        return;
    }
    const std::string text = url_text(url);
    const unsigned clientid = thread_get_clientid();
    REFUSAL refusal = REFUSAL::none;
    int figure = 0;
    {
        // The cache is asked with this mutex held, never the other way round.
        MutexLock lock(*this);
        int hosts = 0;
        PREFETCH_QUEUE** tail = &queue;
        // The tests run in a fixed order, full queue, cache, running fetches, waiting entries, and
        // the first refusal stands.
        if (queue_length >= *queue_size) {
            refusal = REFUSAL::full;
            figure = *queue_size;
        } else if (cache_section != nullptr && cache_section->exists(text.c_str())) {
            refusal = REFUSAL::cached;
        }
        // A non-zero urlcmp means the same URL, the reverse of strcmp.
        for (const PREFETCH_QUEUE* taken : fetching)
            if (refusal == REFUSAL::none && urlcmp(taken->url, url) != 0) refusal = REFUSAL::queued;
        // One walk does three things: it finds a duplicate, counts waiting entries of the same
        // host, and leaves tail at the last next pointer, where the new entry is linked. With a
        // host limit of 2, the second waiting entry of that host brings hosts to 2 and the URL is
        // refused. Entries already being fetched do not count towards the limit, and a limit of 0
        // turns the count off.
        for (; refusal == REFUSAL::none && *tail != nullptr; tail = &(*tail)->next) {
            const URL* waiting = (*tail)->url;
            if (urlcmp(waiting, url) != 0) {
                refusal = REFUSAL::queued;
            } else if (*host_limit != 0 && strcasecmp(waiting->host, url->host) == 0 &&
                       ++hosts >= *host_limit) {
                refusal = REFUSAL::host;
                figure = *host_limit;
            }
        }
        if (refusal == REFUSAL::none) {
            *tail = new PREFETCH_QUEUE{
                nullptr,         clientid,
                depth,           limit,
                owned.release(), lines != nullptr ? new HTTP_HEADER_LIST(*lines) : nullptr};
            queue_length++;
            // One entry was added, so waking one thread is enough.
            pthread_cond_signal(&cond);
        }
    }
    // Logged without the mutex; figure keeps the limit as it was when the decision fell. A
    // duplicate is dropped silently.
    switch (refusal) {
    case REFUSAL::none:
        putlog(LOGLEVEL_PREFETCH, "url added to queue");
        break;
    case REFUSAL::full:
        putlog(LOGLEVEL_ADVICE,
               "prefetch: max quesize: %d cannot add this request into prefetch queue, consider "
               "increasing the queuesize",
               figure);
        break;
    case REFUSAL::cached:
        putlog(LOGLEVEL_DEBUG, "prefetch: url already cached");
        break;
    case REFUSAL::queued:
        break;
    case REFUSAL::host:
        putlog(LOGLEVEL_ADVICE,
               "prefetch: max hostlimit: %d cannot add this request into prefetch queue, consider "
               "increasing the hostlimit",
               figure);
        break;
    }
}

PREFETCH_QUEUE* PrefetchSection::queue_take()
{
    for (;;) {
        MutexLock lock(*this);
        if (queue == nullptr) cond_wait(&cond);
        // A wake-up is no promise of an entry: another thread may have taken it first, or the wait
        // may have ended for no reason. The next round releases the mutex, takes it again and
        // looks anew.
        if (queue == nullptr) continue;
        PREFETCH_QUEUE* entry = queue;
        queue = entry->next;
        entry->next = nullptr;
        queue_length--;
        // Done under the same lock as the unlinking, so queue_add finds the URL in one list or the
        // other at any moment and cannot queue it twice.
        fetching.push_back(entry);
        return entry;
    }
}

void PrefetchSection::fetched(const PREFETCH_QUEUE* entry)
{
    MutexLock lock(*this);
    // Matches by address, so it must be given the very pointer that queue_take returned.
    fetching.erase(std::remove(fetching.begin(), fetching.end(), entry), fetching.end());
}

std::vector<std::string> PrefetchSection::queued()
{
    std::vector<std::string> texts;
    MutexLock lock(*this);
    for (const PREFETCH_QUEUE* entry = queue; entry != nullptr; entry = entry->next)
        texts.push_back(url_text(entry->url));
    return texts;
}

void prefetch_callback(HTMLStream*, htmlstream_node* node, void* data)
{
    auto* connection = static_cast<CONNECTION_T*>(data);
    if (prefetch_section == nullptr) return;
    // link_take has released the mutex when it returns, as queue_add will take it again for the
    // link.
    PREFETCH_LINK link = prefetch_section->link_take(connection, node);
    if (link.url != nullptr)
        link_queue(connection, link.url, nullptr, link.limit, connection->depth + 1);
}

void prefetch_thread(PrefetchSection* section)
{
    for (;;) {
        PREFETCH_QUEUE* entry = section->queue_take();
        // Log lines of the fetch carry the client id of the thread that queued the URL; links
        // found in the fetched page inherit it through queue_add.
        thread_set_clientid(entry->clientid);
        protocol_prefetch(entry);
        section->fetched(entry);
        prefetch_queue_free(entry);
    }
}

int protocol_prefetch(PREFETCH_QUEUE* entry)
{
    const std::string text = url_text(entry->url);
    slot_prefetching(text.c_str());
    // Asked again because the URL may have reached the cache while it waited in the queue.
    if (cache_section != nullptr && cache_section->exists(text.c_str())) return 0;
    CONNECTION_T* connection = prefetch_connection_make(entry);
    // The forward rules come before the connection is started and before prefetch_dispatch, which
    // chooses the protocol by forward_mode.
    if (forward_section != nullptr) forward_section->forward_do(connection);
    if (protocol_start(connection) >= 0)
        prefetch_dispatch(connection);
    else
        putlog(LOGLEVEL_PREFETCH, "no connection for %s", text.c_str());
    // Runs after a failed start as well, so the connection and its request are freed either way;
    // the result 1 says nothing about success.
    prefetch_connection_release(connection);
    slot_done();
    return 1;
}

URL* prefetch_link_resolve(const HEADER* request, const char* value)
{
    if (value == nullptr || *value == '\0') return nullptr;
    if (strchr(value, ':') != nullptr) return url_parse(value);
    if (request == nullptr || request->proto == nullptr || request->host == nullptr) return nullptr;
    // For a page file "/a/b.html?x=/c" and the value "d.png", the query is cut off, the last '/'
    // is at 2, and the path becomes "/a/d.png".
    std::string path = value;
    if (value[0] != '/') {
        // The page's directory: a '/' in its query is no part of it.
        std::string page = text_or_empty(request->file);
        // Without a '?', find gives npos; min turns that into the size, where erase removes
        // nothing instead of throwing.
        page.erase(std::min(page.find('?'), page.size()));
        size_t slash = page.rfind('/');
        path = (slash == std::string::npos ? std::string("/") : page.substr(0, slash + 1)) + path;
    }
    auto* url = static_cast<URL*>(xmalloc(sizeof(URL)));
    ASSERT_ALLOC(url, sizeof(URL));
    // The link takes the page's protocol, host and port but no user or password. Each text is a
    // copy of its own, so the URL can outlive the request.
    url->user = nullptr;
    url->password = nullptr;
    url->protocol = xstrdup(request->proto);
    url->host = xstrdup(request->host);
    url->port = request->port;
    url->path = url_path_fix(path.c_str());
    return url;
}

bool prefetch_url_usable(const URL* url)
{
    // A URL with a host must also have a protocol, since strcmp does not take NULL.
    return url != nullptr && url->host != nullptr && *url->host != '\0' &&
           (strcmp(url->protocol, "http") == 0 || strcmp(url->protocol, "ftp") == 0);
}

bool prefetch_link_allowed(const CONNECTION_T* connection, const URL* url)
{
    if (!prefetch_url_usable(url)) return false;
    HeaderOwner link(header_new(), http_header_free);
    link->method = xstrdup("GET");
    link->proto = xstrdup(url->protocol);
    link->host = xstrdup(url->host);
    link->file = xstrdup(url->path);
    link->port = url->port;
    header_complete(link.get());
    // The link as a request of the page's client, seen by the checks alone.
    CONNECTION_T probe;
    probe.profiles = connection->profiles;
    probe.bypass = connection->bypass;
    // Of the page's flags only CONNECTION_OFFLINE is passed on to the checks.
    probe.flags = connection->flags & CONNECTION_OFFLINE;
    probe.request = link.get();
    bool refused = false;
    // The three checks run in turn, each under its section's read lock, and stop at the first
    // refusal; a section that does not exist refuses nothing.
    if (filter_section != nullptr) {
        ReadLock lock(*filter_section);
        refused = filter_section->check(&probe) != nullptr;
    }
    if (!refused && dnsbl_section != nullptr) {
        ReadLock lock(*dnsbl_section);
        refused = !dnsbl_section->check(&probe).empty();
    }
    if (!refused && urlbl_section != nullptr) {
        ReadLock lock(*urlbl_section);
        refused = urlbl_section->decide(&probe).refusing != nullptr;
    }
    // The header belongs to link, so the probe gives up its pointer before both go out of scope.
    probe.request = nullptr;
    return !refused;
}

bool prefetch_url_command(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    URL* url = url_parse(text_or_empty(request->url));
    if (url == nullptr) return false;
    // Depth 1 is what a link on a client's own page gets. The result stays true even when
    // link_queue or the queue refuses the URL.
    link_queue(connection, url, &request->headers, connection->download_limit, 1);
    return true;
}
