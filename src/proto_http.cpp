#include "proto_http.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "headerfilter.h"
#include "hstream.h"
#include "log.h"
#include "mem.h"
#include "mimefilter.h"
#include "misc.h"
#include "network.h"
#include "prefetch.h"
#include "profilerules.h"
#include "redirect.h"
#include "registry.h"
#include "seams.h"
#include "socket.h"
#include "stages.h"
#include "templates.h"
#include "upstream.h"
#include "urlcommand.h"

namespace
{

// A chunk-size line is read into this much room: 64 characters and its NUL.
constexpr int CHUNK_LINE_ROOM = 65;
// Room for one trailer line; a longer one is read in pieces.
constexpr int TRAILER_LINE_ROOM = 4096;
// Interim (1xx) heads skipped at most before the final one.
constexpr int INTERIM_HEADS_MAX = 32;
// How long the rest of a client's body is read and dropped after the
// server answered before it had all of it.
constexpr int UPLOAD_REST_DROP_MS = 2000;

int http_timeout(CONNECTION_T* connection)
{
    return general_section ? general_section->timeout_get(connection) : SOCKET_TIMEOUT_DEFAULT;
}

Socket* side_socket(CONNECTION_T* connection, int side)
{
    return side == NET_SIDE_SERVER ? connection->server : connection->client;
}

enum class FRAMING { none, length, chunked, close };

FRAMING framing_of(CONNECTION_T* connection, int side, int64_t* length)
{
    const HEADER* head = side == NET_SIDE_SERVER ? connection->response : connection->request;
    if (side == NET_SIDE_SERVER && response_bodiless(connection)) return FRAMING::none;
    if (head->chunked) return FRAMING::chunked;
    if (head->flags & HEADER_LENGTH) {
        *length = int64_t(head->content_length);
        return FRAMING::length;
    }
    // A request without framing has no body.
    return side == NET_SIDE_SERVER ? FRAMING::close : FRAMING::none;
}

// The most body bytes held whole: the configured buffer size, else the
// decoding limit (0 configures none).
uint64_t hold_cap(CONNECTION_T* connection, int side)
{
    uint64_t cap = 0;
    if (general_section != nullptr)
        cap = side == NET_SIDE_SERVER ? general_section->maxdbuffer_get(connection)
                                      : general_section->maxubuffer_get(connection);
    return cap > 0 ? cap : DECODE_LIMIT_DEFAULT;
}

// ---- The cache's hook points

// A copy in the cache answers: a fresh hit, or one the server confirmed.
bool serving_from_cache(const CONNECTION_T* connection)
{
    return connection->cachemap != nullptr &&
           !(connection->flags & (CONNECTION_REVALIDATE | CONNECTION_STORING));
}

// The stored head of a fresh hit, with the copy's view and a copy of its
// parse; null when the server is asked.
char* cache_fresh_head(CONNECTION_T* connection, CACHE_VIEW* seen, HEADER** parsed)
{
    if (connection->cachemap == nullptr || (connection->flags & CONNECTION_REVALIDATE))
        return nullptr;
    return cache_section->head_copy(connection->cachemap, seen, parsed);
}

// The copy's view: the one taken with a fresh hit's head, or one read now.
CACHE_VIEW stored_view(CACHEMAP* entry, const CACHE_VIEW* fresh)
{
    return fresh != nullptr ? *fresh : cache_section->view(entry);
}

// A 304, or a 200 with the stored Last-Modified (an absent one never
// matches), confirms the stored copy.
bool revalidation_confirms(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    if (response->code == 304) return true;
    if (response->last_modified == nullptr) return false;
    time_t stored = cache_section->view(connection->cachemap).last_modified;
    return stored != 0 && cache_date_parse(response->last_modified) == stored;
}

void revalidation_failed(CONNECTION_T* connection)
{
    CACHEMAP* entry = connection->cachemap;
    statdecr_cachehit(connection);
    statincr_cachemiss(connection);
    statincr_cacherefreshmiss(connection);
    connection->logentry.set_cachecode(TCP_REFRESH_MISS);
    putlog(LOGLEVEL_CACHE, "failed validation: %s", entry->key);
    connection->flags &= ~CONNECTION_REVALIDATE;
    cache_section->invalidate(entry);
    connection->cachemap = nullptr;
}

bool response_head_take(CONNECTION_T* connection, char* text, HEADER* parsed = nullptr);

// The stored head updated by the fields of the 304 that confirmed it, for
// the client and for the cache; a copy the cache could not update is still
// served with the new fields.
char* refreshed_head(CACHEMAP* entry, char* stored, const HTTP_HEADER_LIST& update)
{
    std::string merged = cache_head_merge(stored, update);
    free(stored);
    cache_section->head_replace(entry, merged);
    return xstrdup(merged.c_str());
}

// Settles a revalidation: a confirmed copy is served with its stored head,
// anything else drops it and goes on as a miss. A copy served gets its Age,
// and a warning when it is stale and unconfirmed. fresh: the view taken with
// the head of a fresh hit, or null. False when the exchange ended.
bool cache_revalidation_settle(CONNECTION_T* connection, const CACHE_VIEW* fresh)
{
    CACHEMAP* entry = connection->cachemap;
    if (entry == nullptr) return true;
    if (connection->flags & CONNECTION_REVALIDATE) {
        if (!revalidation_confirms(connection)) {
            revalidation_failed(connection);
            return true;
        }
        char* head = cache_section->head_copy(entry);
        if (connection->response->code == 304) {
            head = refreshed_head(entry, head, connection->response->headers);
        } else {
            // The new body of a 200 is not read.
            connection->keepalive_server = 0;
        }
        connection->logentry.set_cachecode(TCP_REFRESH_HIT);
        connection->flags = (connection->flags & ~CONNECTION_REVALIDATE) | CONNECTION_VALIDATED;
        cache_section->validated(entry);
        putlog(LOGLEVEL_CACHE, "validated: %s", entry->key);
        statincr_cacherefreshhit(connection);
        if (!response_head_take(connection, head)) return false;
    }
    HEADER* response = connection->response;
    CACHE_VIEW stored = stored_view(entry, fresh);
    // One Age line: the stored one is part of the copy's age.
    for (HTTP_HEADER& line : response->headers)
        if (strcasecmp(line.name.c_str(), "Age") == 0) line.passthrough = 0;
    free(response->age);
    response->age = xstrdup(std::to_string(stored.age).c_str());
    if (!(connection->flags & CONNECTION_VALIDATED) && (stored.flags & CACHE_EXPIRED)) {
        free(response->warning);
        response->warning = xstrdup("110 stale cache");
    }
    return true;
}

// A request that may change what the server holds for its URL drops the
// stored copy of it once the server did not refuse it, and those of the
// URLs its answer names on the same host.
void cache_unsafe_invalidate(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if (cache_section == nullptr || response->code >= 400 || request->method == nullptr) return;
    for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE"})
        if (strcasecmp(request->method, safe) == 0) return;
    if (request->url != nullptr) cache_section->invalidate_key(request->url);
    // Of each the first line counts.
    const char* references[] = {response->location, nullptr};
    for (const HTTP_HEADER& line : response->headers)
        if (references[1] == nullptr && strcasecmp(line.name.c_str(), "Content-Location") == 0)
            references[1] = line.value.c_str();
    for (const char* reference : references) {
        std::string host;
        std::string url =
            reference != nullptr ? header_reference_url(request, reference, &host) : "";
        if (!url.empty() && request->host != nullptr && host == request->host)
            cache_section->invalidate_key(url.c_str());
    }
}

// A new entry for a cacheable exchange, with the response head, to be
// written as the body arrives; false when none was created.
bool cache_store_create(CONNECTION_T* connection, unsigned flags)
{
    const HEADER* response = connection->response;
    if (cache_section == nullptr || !cacheable(connection->request) || !cacheable(response))
        return false;
    std::string head = cache_head_storable(text_or_empty(response->raw));
    connection->cachemap =
        cache_section->cache_open(connection, connection->request->url, head.c_str(), flags);
    if (connection->cachemap == nullptr) return false;
    putlog(LOGLEVEL_CACHE, "create: %s", connection->request->url);
    connection->flags |= CONNECTION_STORING;
    return true;
}

// The caching decision: a hit is framed by its stored length; a cacheable
// miss opens an entry for writing. fresh as for cache_revalidation_settle.
// False when the exchange stops (a prefetch that stores nothing).
bool cache_store_open(CONNECTION_T* connection, const CACHE_VIEW* fresh)
{
    HEADER* response = connection->response;
    CACHEMAP* entry = connection->cachemap;
    if (entry != nullptr) {
        CACHE_VIEW stored = stored_view(entry, fresh);
        if (!(stored.flags & CACHE_WRITING)) {
            response->flags |= HEADER_LENGTH;
            response->content_length = stored.body_size;
            response->chunked = 0;
        } else if (!(response->flags & HEADER_LENGTH)) {
            // Followed as it is stored: de-chunked, so ended by the close.
            response->chunked = 0;
            connection->keepalive_client = 0;
        }
        xcache_header_update(connection, 0);
        return true;
    }
    bool prefetch = (connection->flags & CONNECTION_PREFETCH) != 0;
    if (!cache_store_create(connection, CACHE_WRITING | (prefetch ? CACHE_PREFETCHED : 0)) &&
        prefetch)
        return false;
    xcache_header_update(connection, 1);
    return true;
}

// A body held whole is stored even above the maximum object size: in the
// entry open, or else in a temporary one, kept a short while, so that the
// download can finish into it once the client is let go.
void cache_hold_settle(CONNECTION_T* connection)
{
    if (connection->cachemap != nullptr)
        cache_section->flag_set(connection->cachemap, CACHE_FORCE);
    else
        cache_store_create(connection, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
}

// Feeds an entry being stored; 1 when taken.
int cache_add(CONNECTION_T* connection, const char* bytes, int length)
{
    if (connection->cachemap == nullptr || !(connection->flags & CONNECTION_STORING)) return 1;
    return cache_section->add(connection->cachemap, bytes, uint64_t(length)) != -1;
}

// Drops the entry being stored in this exchange; a copy being served is
// left for the worker to close.
void cache_invalidate(CONNECTION_T* connection)
{
    if (connection->cachemap == nullptr || !(connection->flags & CONNECTION_STORING)) return;
    cache_section->invalidate(connection->cachemap);
    connection->cachemap = nullptr;
}

// The body from the cache, to the client or whole; what a hit delivered
// counts as downloaded.
void cache_body_send(CONNECTION_T* connection)
{
    connection->downloaded += uint64_t(cache_section->send(connection->cachemap, connection, 0));
}

Filebuf* cache_body_read(CONNECTION_T* connection)
{
    Filebuf* body = cache_section->read_filebuf(connection->cachemap);
    if (body == nullptr) {
        connection->flags |= CONNECTION_FAILED;
        return new Filebuf;
    }
    connection->downloaded += uint64_t(body->size);
    return body;
}

// An attached parser reads a stored object whole; an encoded one means
// nothing to it.
void htmlstream_cached_feed(CONNECTION_T* connection)
{
    if (connection->htmlstream == nullptr || connection->response->content_encoding != nullptr)
        return;
    Filebuf* body = cache_section->read_filebuf(connection->cachemap);
    if (body != nullptr) htmlstream_feed(connection, body->data, body->size);
    delete body;
    htmlstream_feed(connection, nullptr, 0);
}

// ---- Body framing

// The server socket's read callback for one body function; off while a
// framing line is read, so the callback sees body bytes only.
class ReadCallbackScope
{
public:
    ReadCallbackScope(CONNECTION_T* connection, int side) : socket_(nullptr)
    {
        if (side != NET_SIDE_SERVER || (connection->flags & CONNECTION_NOCALLBACK)) return;
        socket_ = connection->server;
        if (socket_ != nullptr)
            id_ = socket_->CallBackAdd(protocol_http_read_callback, connection, SOCKET_EVENT_READ);
    }
    ~ReadCallbackScope()
    {
        if (socket_ != nullptr) socket_->CallBackRemove(id_);
    }
    ReadCallbackScope(const ReadCallbackScope&) = delete;
    ReadCallbackScope& operator=(const ReadCallbackScope&) = delete;

    void pause()
    {
        if (socket_ != nullptr) socket_->CallBackMaskSet(id_, 0);
    }
    void resume()
    {
        if (socket_ != nullptr) socket_->CallBackMaskSet(id_, SOCKET_EVENT_READ);
    }

private:
    Socket* socket_;
    int id_ = 0;
};

int line_read(CONNECTION_T* connection, int side, char* line, int room)
{
    Socket* socket = side_socket(connection, side);
    if (socket == nullptr) return -1;
    return socket->GetLine(line, room, Deadline(http_timeout(connection)));
}

bool line_is_empty(const char* line)
{
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

bool failed(CONNECTION_T* connection)
{
    connection->flags |= CONNECTION_FAILED;
    return false;
}

bool chunk_end_read(CONNECTION_T* connection, int side)
{
    char line[CHUNK_LINE_ROOM];
    if (line_read(connection, side, line, sizeof line) <= 0 || !line_is_empty(line))
        return failed(connection);
    return true;
}

// Trailers are dropped: the body they belonged to is sent on re-framed or
// with a length, and a pooled connection must start at the next head.
bool trailers_drop(CONNECTION_T* connection, int side)
{
    char line[TRAILER_LINE_ROOM];
    int total = 0;
    while (total < HEADER_SIZE_MAX) {
        int n = line_read(connection, side, line, sizeof line);
        if (n <= 0) return failed(connection);
        if (line_is_empty(line)) return true;
        total += n;
    }
    putlog(LOGLEVEL_ERROR, "protocol: chunk trailers too long");
    return failed(connection);
}

// What a chunk's taker did with it: all of it, some of it and stopped (the
// rest of the chunk stays unread), or nothing that can go on.
enum class CHUNK { taken, stopped, failed };
enum class CHUNKS { whole, stopped, failed };

// Every chunk of a chunked body in turn to take(size), until the last chunk
// and the trailers came or take stopped.
template <typename TAKE> CHUNKS chunks_each(CONNECTION_T* connection, int side, TAKE take)
{
    ReadCallbackScope callback(connection, side);
    for (;;) {
        callback.pause();
        int64_t size = next_chunksize(connection, side);
        callback.resume();
        if (size < 0) return CHUNKS::failed;
        if (size == 0) {
            callback.pause();
            return trailers_drop(connection, side) ? CHUNKS::whole : CHUNKS::failed;
        }
        CHUNK took = take(size);
        if (took == CHUNK::stopped) return CHUNKS::stopped;
        if (took == CHUNK::failed) {
            failed(connection);
            return CHUNKS::failed;
        }
        callback.pause();
        bool ended = chunk_end_read(connection, side);
        callback.resume();
        if (!ended) return CHUNKS::failed;
    }
}

CHUNK chunk_step(bool went)
{
    return went ? CHUNK::taken : CHUNK::failed;
}

// Writes framing bytes to the side that receives the body; true when the
// receiver is a client that has gone (the body is still read).
bool receiver_write(CONNECTION_T* connection, int side, const char* bytes, int n)
{
    int to = side == NET_SIDE_SERVER ? NET_SIDE_CLIENT : NET_SIDE_SERVER;
    if (to == NET_SIDE_CLIENT && (connection->flags & CONNECTION_NOCLIENT)) return true;
    Socket* socket = side_socket(connection, to);
    if (socket == nullptr) return to == NET_SIDE_CLIENT;
    return socket->Write(bytes, n, Deadline(http_timeout(connection))) != -1;
}

void receiver_flush(CONNECTION_T* connection, int side)
{
    Socket* socket =
        side_socket(connection, side == NET_SIDE_SERVER ? NET_SIDE_CLIENT : NET_SIDE_SERVER);
    if (socket != nullptr) socket->Flush(Deadline(http_timeout(connection)));
}

bool chunk_size_write(CONNECTION_T* connection, int side, int64_t size)
{
    char size_line[32];
    int length = snprintf(size_line, sizeof size_line, "%llx\r\n", (unsigned long long)size);
    return receiver_write(connection, side, size_line, length);
}

// Relays size bytes of one chunk's data, framed as a chunk of its own when
// reframe is set; true when all of it went.
bool chunk_data_relay(CONNECTION_T* connection, int side, int64_t size, bool reframe,
                      int64_t* total)
{
    if (reframe && !chunk_size_write(connection, side, size)) return false;
    int64_t moved = net_transfer(connection, side, size);
    *total += moved;
    return moved == size && (!reframe || receiver_write(connection, side, "\r\n", 2));
}

// Relays the chunks still to come, re-framed (reframe) or as bare data for a
// receiver that takes the body up to the close.
int64_t chunked_relay(CONNECTION_T* connection, int side, bool reframe = true)
{
    int64_t total = 0;
    CHUNKS got = chunks_each(connection, side, [&](int64_t size) {
        return chunk_step(chunk_data_relay(connection, side, size, reframe, &total));
    });
    // A relay cut short has no last chunk: the receiver sees it incomplete.
    if (got == CHUNKS::whole && reframe) receiver_write(connection, side, "0\r\n\r\n", 5);
    receiver_flush(connection, side);
    return total;
}

// ---- The exchange

void request_prepare(CONNECTION_T* connection)
{
    if (general_section == nullptr) return;
    HEADER* request = connection->request;
    if (general_section->xforwardedfor_get(connection) == 1) {
        free(request->x_forwarded_for);
        request->x_forwarded_for = xstrdup(text_or_empty(connection->ip));
    }
    if (general_section->via_get(connection) == 1) via_header_update(connection);
}

// The request body on its way to the server, and the wait for the final
// head: one deadline for every head, interim ones included, started anew
// whenever sending the body stops.
struct UPSTREAM {
    Filebuf* held = nullptr; // the body held whole; null while it streams
    bool streamed = false;   // from the client as it arrives
    int64_t left = 0;        // body bytes not sent yet
    bool whole = true;       // the server has the whole request
    int interims = 0;        // interim heads skipped
    Deadline heads = Deadline(0);
};

// What sending the request came to: all of it went, the server answered
// (or went away) before it had the body, or the client's body was cut.
enum class SENT { whole, early, cut };

SENT body_go(CONNECTION_T* connection, UPSTREAM* up)
{
    UPLOAD_END end = net_upload(connection, up->held, &up->left);
    up->whole = end == UPLOAD_WHOLE;
    // A server that takes nothing and says nothing gets no further wait:
    // only an answer already come counts.
    up->heads = Deadline(end == UPLOAD_SERVER_STALLED ? 0 : http_timeout(connection));
    if (end == UPLOAD_WHOLE) return SENT::whole;
    if (end != UPLOAD_CLIENT_CUT) return SENT::early;
    // The server got part of the body: neither side is kept.
    putlog(LOGLEVEL_WARNING, "request: upload cut short, request given up");
    failed(connection);
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    return SENT::cut;
}

// Sends the request head and its body.
SENT request_forward(CONNECTION_T* connection, UPSTREAM* up)
{
    request_prepare(connection);
    HEADER* request = connection->request;
    header_send(request, connection, NET_SIDE_SERVER, upstream_head_mode(connection));
    up->heads = Deadline(http_timeout(connection));
    if (!(request->flags & HEADER_LENGTH) || connection->request_body == nullptr)
        return SENT::whole;
    up->streamed = (connection->flags & CONNECTION_POSTSTREAM) != 0;
    up->held = up->streamed ? nullptr : connection->request_body;
    up->left = up->streamed ? int64_t(request->content_length) : up->held->size;
    return body_go(connection, up);
}

// An answer that came before the server had the whole request: that
// server connection is in no known state, and a client whose body is still
// coming is answered with close, as if it had asked for it.
void early_answer_settle(CONNECTION_T* connection, const UPSTREAM& up)
{
    if (up.whole) return;
    connection->keepalive_server = 0;
    if (!up.streamed || up.left == 0) return;
    connection->keepalive_client = 0;
    connection->request->keepalive = 0;
}

// The rest of a body the server no longer wants is read and dropped for a
// short while, so that the close does not reset the client's connection
// before it has read the answer.
void upload_rest_drop(CONNECTION_T* connection, const UPSTREAM& up)
{
    Socket* client = connection->client;
    if (!up.streamed || up.left <= 0 || client == nullptr ||
        (connection->flags & (CONNECTION_NOCLIENT | CONNECTION_FAILED)))
        return;
    Deadline until = Deadline::after_ms(UPLOAD_REST_DROP_MS);
    std::vector<char> block(static_cast<size_t>(BLOCKSIZE));
    for (int64_t left = up.left; left > 0;) {
        int got = client->Read(block.data(), int(std::min<int64_t>(left, BLOCKSIZE)), until);
        if (got <= 0) return;
        left -= got;
    }
}

void response_drop(CONNECTION_T* connection)
{
    http_header_free(connection->response);
    connection->response = nullptr;
}

// The server sent no usable head: it is not asked again, nor is the client
// connection kept.
bool bad_response(CONNECTION_T* connection)
{
    putlog(LOGLEVEL_ERROR, "Bad response from server");
    connection->keepalive_server = 0;
    connection->keepalive_client = 0;
    if (template_section != nullptr) template_section->send("badresponse", connection, 400);
    return false;
}

// The head as the response-head processors leave it, parsed; one without a
// status line is put back to be read as the start of the body. parsed, when
// given, is an earlier parse of text (taken here): it serves when the
// processors leave the text as it was.
HEADER* response_head_parse(CONNECTION_T* connection, const char* text, HEADER* parsed)
{
    HeaderPtr earlier(parsed, http_header_free);
    const char* head = text;
    int size = int(strlen(text));
    FilebufLease rewritten;
    if (strncasecmp(text, "HTTP/", 5) == 0) {
        rewritten->Add(text, size);
        processors.Execute(PROCESSOR_RESPHEADER, connection, rewritten.get());
        if (rewritten->size != size || memcmp(rewritten->data, text, size_t(size)) != 0)
            earlier.reset();
        size = rewritten->size;
        // The NUL ends the text to parse; it is no part of the head.
        rewritten->Add("", 1);
        head = rewritten->data;
    } else {
        earlier.reset();
    }
    HEADER* response = earlier != nullptr ? earlier.release() : http_header_parse_response(head);
    if (response != nullptr && !(response->flags & HEADER_MALFORMED) && response->version == 0 &&
        connection->server != nullptr)
        connection->server->PushFront(head, size);
    return response;
}

// Takes the head text (freed here) as the connection's response; parsed, an
// earlier parse of it, as response_head_parse takes it.
bool response_head_take(CONNECTION_T* connection, char* text, HEADER* parsed)
{
    HEADER* response = response_head_parse(connection, text, parsed);
    free(text);
    if (response == nullptr || (response->flags & HEADER_MALFORMED)) {
        http_header_free(response);
        return bad_response(connection);
    }
    response_drop(connection);
    connection->response = response;
    free(response->host);
    response->host = connection->request->host ? xstrdup(connection->request->host) : nullptr;
    free(response->file);
    response->file = connection->request->file ? xstrdup(connection->request->file) : nullptr;
    header_variables(connection, "SERVER", response->headers);
    if (!(connection->flags & CONNECTION_PREFETCH)) profiles_update(connection);
    return true;
}

// 101 is a final answer; every other 1xx announces one.
bool interim(int code)
{
    return code >= 100 && code < 200 && code != 101;
}

// The head after an interim answer: the server has the request, so it is
// never sent again; a body it interrupted goes on first. Past the heads'
// deadline or too many interim answers the server is not answering.
char* head_after_interim(CONNECTION_T* connection, UPSTREAM* up)
{
    if (++up->interims > INTERIM_HEADS_MAX) {
        putlog(LOGLEVEL_ERROR, "protocol: more than %d interim answers from server",
               INTERIM_HEADS_MAX);
        bad_response(connection);
        return nullptr;
    }
    if (!up->whole && body_go(connection, up) == SENT::cut) return nullptr;
    HEAD_READ how = HEAD_READ_NOTHING;
    char* text = header_get(connection, NET_SIDE_SERVER, up->heads, &how);
    if (how == HEAD_READ_WHOLE && text != nullptr) return text;
    free(text);
    if (how == HEAD_READ_NOTHING) {
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
        if (template_section != nullptr) template_section->send("noconnect", connection, 503);
    } else {
        bad_response(connection);
    }
    return nullptr;
}

// Credentials this exchange may offer a parent: the client's own, or the
// route's user and password.
bool parent_credentials(const CONNECTION_T* connection)
{
    return connection->request->proxy_authorization != nullptr ||
           (connection->forward_user != nullptr && connection->forward_password != nullptr);
}

// A parent's challenge is answered once. A streamed body is gone and
// cannot go with the answer.
bool parent_challenge_answered(CONNECTION_T* connection)
{
    if (!parent_credentials(connection) ||
        (connection->flags & (CONNECTION_PROXYAUTH | CONNECTION_POSTSTREAM)))
        return false;
    return proxy_authenticate(connection) == 1;
}

// Once this proxy has offered credentials, the parent's challenge is its
// own business with the proxy, not the client's. Without any, the client
// sees it and may answer it itself.
void parent_challenge_pass(CONNECTION_T* connection)
{
    if (!parent_credentials(connection) && !(connection->flags & CONNECTION_PROXYAUTH)) return;
    free(connection->response->proxy_authenticate);
    connection->response->proxy_authenticate = nullptr;
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;
}

// How reading the response heads ended: no head (the client has been
// answered or given up), a command page answered on the head as it came, or
// the final head is the response.
enum class HEADS { none, page, response };

// Reads heads until the final one is the response; parsed, an earlier parse
// of the first head, as response_head_take takes it.
HEADS final_response_take(CONNECTION_T* connection, char* text, UPSTREAM* up,
                          HEADER* parsed = nullptr)
{
    for (;;) {
        if (!response_head_take(connection, text, parsed)) return HEADS::none;
        parsed = nullptr;
        bool final = !interim(connection->response->code);
        if (final && url_command(connection, "cookies")) {
            interface_cookies_show(connection);
            return HEADS::page;
        }
        if (final && url_command_head_page(connection)) return HEADS::page;
        keepalive_check_server(connection);
        if (!final) {
            response_drop(connection);
            text = head_after_interim(connection, up);
            if (text == nullptr) return HEADS::none;
            continue;
        }
        if (connection->response->code == 407 && connection->forward_mode == FORWARD_HTTP) {
            // A challenge that cut the body short is answered on a new
            // connection.
            if (!up->whole) connection->keepalive_server = 0;
            if (parent_challenge_answered(connection)) {
                response_drop(connection);
                connection->flags |= CONNECTION_PROXYAUTH;
                if ((connection->request->flags & HEADER_LENGTH) && connection->request_body) {
                    net_filebuf_send(connection->request_body, connection, NET_SIDE_SERVER);
                    up->left = 0;
                    up->whole = true;
                }
                up->heads = Deadline(http_timeout(connection));
                text = header_get_reconnect(connection, http_timeout(connection));
                if (text == nullptr) return HEADS::none;
                continue;
            }
            parent_challenge_pass(connection);
        }
        return HEADS::response;
    }
}

void records_write(CONNECTION_T* connection)
{
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

// The end of an exchange whose response went no further than here: the
// client got a page (which set its record's fields) or a head only.
int exchange_end(CONNECTION_T* connection)
{
    cache_invalidate(connection);
    connection->keepalive_server = 0;
    records_write(connection);
    response_drop(connection);
    return 1;
}

int exchange_log(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    LogEntry& entry = connection->logentry;
    entry.status = response->code;
    entry.size = connection->downloaded;
    if (response->mime != nullptr) {
        statincr_mimes(connection);
        entry.mime = response->mime;
    }
    records_write(connection);
    response_drop(connection);
    return 1;
}

// The MIME filter has answered with its page in place of the response.
int mime_refused(CONNECTION_T* connection)
{
    connection->logentry.set_cachecode(TCP_DENIED);
    cache_invalidate(connection);
    connection->keepalive_server = 0;
    return exchange_log(connection);
}

// A body cut short never looks complete to the client: its connection
// closes, and a body that only its close delimits ends with a reset.
void response_cut(CONNECTION_T* connection, FRAMING framing)
{
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    if (framing != FRAMING::close || connection->client == nullptr) return;
    linger abort = {1, 0};
    setsockopt(connection->client->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Body bytes that can be written at once: the cached object (its sender
// flushes the head before it waits for a download), or bytes that came with
// the server's head.
bool body_at_hand(const CONNECTION_T* connection)
{
    if (serving_from_cache(connection)) return true;
    return connection->server != nullptr && connection->server->read_pending > 0;
}

int body_stream(CONNECTION_T* connection)
{
    int64_t length = 0;
    FRAMING framing = framing_of(connection, NET_SIDE_SERVER, &length);
    // The head then leaves in the same system call as the first bytes.
    if (body_at_hand(connection))
        header_hold(connection->response, connection);
    else
        header_send(connection->response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    if (serving_from_cache(connection)) {
        htmlstream_cached_feed(connection);
        cache_body_send(connection);
    } else {
        http_transfer(connection, NET_SIDE_SERVER);
    }
    if (connection->flags & CONNECTION_FAILED) response_cut(connection, framing);
    return exchange_log(connection);
}

enum class HELD { send, ended };

// A hook or a check that has answered the client itself.
HELD taken_over(CONNECTION_T* connection)
{
    connection->keepalive_server = 0;
    response_drop(connection);
    return HELD::ended;
}

// A command page shown in place of the held body.
HELD body_page_shown(CONNECTION_T* connection)
{
    records_write(connection);
    return taken_over(connection);
}

// The held body in the connection's HTML parser: made for it when none
// was attached, as one already attached took the body as it came.
void htmltree_parse(CONNECTION_T* connection, const Filebuf* body)
{
    if (connection->htmlstream != nullptr) return;
    htmlstream_attach(connection);
    htmlstream_feed(connection, body->data, body->size);
    htmlstream_feed(connection, nullptr, 0);
}

HELD held_body_process(CONNECTION_T* connection, Filebuf* body)
{
    HEADER* response = connection->response;
    if (body->size == 0) return HELD::send;
    if (response->content_encoding != nullptr) {
        if (!body->Decode(connection)) return HELD::send;
        free(response->content_encoding);
        response->content_encoding = nullptr;
        htmlstream_feed(connection, body->data, body->size);
    }
    htmlstream_feed(connection, nullptr, 0);
    if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1) return taken_over(connection);
    if (!process_response(connection, body)) {
        // A body a check refused is not kept for the next client.
        cache_invalidate(connection);
        connection->keepalive_server = 0;
        exchange_log(connection);
        return HELD::ended;
    }
    if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) != 0) return taken_over(connection);
    if (url_command(connection, "raw")) {
        show_filebuf(connection, body);
        return body_page_shown(connection);
    }
    if (url_command(connection, "htmltree")) {
        htmltree_parse(connection, body);
        show_htmltree(connection);
        return body_page_shown(connection);
    }
    if (general_section != nullptr &&
        general_section->encodemime_check(connection, response->content_type))
        body->Encode(connection);
    return HELD::send;
}

// How far holding a response body got: all of it, or the hold limit's worth
// with the rest still to come.
enum class HOLD { whole, over, failed };

// Reads a body that ends at the close, until the close or room bytes.
HOLD close_hold(CONNECTION_T* connection, int side, Filebuf* body, uint64_t room)
{
    Socket* source = side_socket(connection, side);
    if (source == nullptr) return HOLD::failed;
    std::vector<char> block(static_cast<size_t>(BLOCKSIZE));
    while (uint64_t(body->size) < room) {
        int want = int(std::min(uint64_t(block.size()), room - uint64_t(body->size)));
        int got = source->Read(block.data(), want, Deadline(http_timeout(connection)));
        if (got == 0) return HOLD::whole;
        if (got < 0) return HOLD::failed;
        body->Add(block.data(), got);
    }
    return HOLD::over;
}

// Holds the side's body up to the hold limit. Past it, *rest is what is
// left unread of the length or of the chunk the limit fell in (chunks
// after it are not counted).
HOLD body_hold_upto(CONNECTION_T* connection, int side, FRAMING framing, int64_t length,
                    Filebuf* body, int64_t* rest)
{
    uint64_t room = std::min(hold_cap(connection, side), FILEBUF_SIZE_MAX);
    HOLD how = HOLD::whole;
    switch (framing) {
    case FRAMING::none:
        break;
    case FRAMING::length: {
        ReadCallbackScope callback(connection, side);
        int64_t now = int64_t(std::min(uint64_t(length), room));
        *rest = length - now;
        if (net_filebuf_read(body, connection, side, now, room) != 1)
            how = HOLD::failed;
        else if (*rest > 0)
            how = HOLD::over;
        break;
    }
    case FRAMING::close: {
        ReadCallbackScope callback(connection, side);
        how = close_hold(connection, side, body, room);
        break;
    }
    case FRAMING::chunked: {
        CHUNKS got = chunks_each(connection, side, [&](int64_t size) {
            uint64_t left = room - uint64_t(body->size);
            int64_t now = int64_t(std::min(uint64_t(size), left));
            if (net_filebuf_read(body, connection, side, now, left) != 1) return CHUNK::failed;
            *rest = size - now;
            return *rest > 0 ? CHUNK::stopped : CHUNK::taken;
        });
        how = got == CHUNKS::whole ? HOLD::whole
                                   : (got == CHUNKS::stopped ? HOLD::over : HOLD::failed);
        break;
    }
    }
    if (how == HOLD::failed) failed(connection);
    return how;
}

// The rest of the chunk the hold limit fell in, then its line end.
bool chunk_rest_relay(CONNECTION_T* connection, int64_t rest, bool reframe)
{
    ReadCallbackScope callback(connection, NET_SIDE_SERVER);
    int64_t total = 0;
    if (rest > 0 && !chunk_data_relay(connection, NET_SIDE_SERVER, rest, reframe, &total))
        return failed(connection);
    callback.pause();
    return chunk_end_read(connection, NET_SIDE_SERVER);
}

// The held bytes as one chunk of their own.
bool held_chunk_send(CONNECTION_T* connection, Filebuf* held)
{
    return chunk_size_write(connection, NET_SIDE_SERVER, held->size) &&
           net_filebuf_send(held, connection, NET_SIDE_CLIENT) != -1 &&
           receiver_write(connection, NET_SIDE_SERVER, "\r\n", 2);
}

// A body past the hold limit is not held whole: what was held goes out as
// it came (neither decoded nor processed), the rest follows as it arrives.
// A client that cannot take chunks gets the data up to the close.
int body_overflow_send(CONNECTION_T* connection, FRAMING framing, Filebuf* held, int64_t rest)
{
    putlog(LOGLEVEL_DEBUG, "request: warn: response exceeds maximum download buffer size");
    HEADER* response = connection->response;
    bool chunked = framing == FRAMING::chunked;
    bool reframe = chunked && connection->request->version == 2;
    if (chunked && !reframe) {
        response->chunked = 0;
        connection->keepalive_client = 0;
    }
    header_send(response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    bool went =
        held->size == 0 || (reframe ? held_chunk_send(connection, held)
                                    : net_filebuf_send(held, connection, NET_SIDE_CLIENT) != -1);
    if (!went) {
        failed(connection);
    } else if (!chunked) {
        ReadCallbackScope callback(connection, NET_SIDE_SERVER);
        net_transfer(connection, NET_SIDE_SERVER, framing == FRAMING::close ? -1 : rest);
    } else if (chunk_rest_relay(connection, rest, reframe)) {
        chunked_relay(connection, NET_SIDE_SERVER, reframe);
    }
    htmlstream_feed(connection, nullptr, 0);
    if (connection->flags & CONNECTION_FAILED)
        response_cut(connection, chunked && !reframe ? FRAMING::close : framing);
    return exchange_log(connection);
}

int body_hold(CONNECTION_T* connection)
{
    int64_t length = 0;
    FRAMING framing = framing_of(connection, NET_SIDE_SERVER, &length);
    buffertimeout_set(connection);
    Filebuf held_body;
    std::unique_ptr<Filebuf> cached;
    Filebuf* body = &held_body;
    int64_t rest = 0;
    HOLD held;
    if (serving_from_cache(connection)) {
        cached.reset(cache_body_read(connection));
        body = cached.get();
        held = (connection->flags & CONNECTION_FAILED) ? HOLD::failed : HOLD::whole;
    } else {
        held = body_hold_upto(connection, NET_SIDE_SERVER, framing, length, body, &rest);
    }
    if (held == HOLD::over) return body_overflow_send(connection, framing, body, rest);
    if (held == HOLD::failed) {
        // Nothing went to the client yet; a short body is not sent as whole.
        response_cut(connection, framing);
        return exchange_log(connection);
    }
    if (connection->flags & CONNECTION_NOCLIENT) return exchange_log(connection);
    if (held_body_process(connection, body) == HELD::ended) return 1;

    keepalive_check_client(connection);
    HEADER* response = connection->response;
    response->flags |= HEADER_LENGTH;
    response->content_length = uint64_t(body->size);
    response->chunked = 0;
    // The head leaves in the same system call as the body; a HEAD request's
    // has none, and leaves before the records are written, as any other.
    if (is_head_request(connection))
        header_send(response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    else
        header_hold(response, connection);
    http_send_body(connection, body);
    return exchange_log(connection);
}

// A redirect's Location: the redirect rules may rewrite it, and it takes
// the request's URL commands along.
void location_rewrite(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    if ((response->code != 301 && response->code != 302) || response->location == nullptr) return;
    redirect_section_do(connection, REDIRECT_MODE_LOCATION);
    url_command_location_carry(connection);
}

// fresh: the view taken with the head of a fresh hit, or null.
int response_answer(CONNECTION_T* connection, const CACHE_VIEW* fresh)
{
    cache_unsafe_invalidate(connection);
    if (!cache_revalidation_settle(connection, fresh)) return exchange_end(connection);
    HEADER* response = connection->response;
    if (!transfer_limit_check(connection)) return exchange_end(connection);
    if (!cache_store_open(connection, fresh)) return exchange_end(connection);

    char status[16];
    snprintf(status, sizeof status, "%d", response->code);
    if (template_section != nullptr && template_section->send(status, connection, response->code))
        return exchange_end(connection);
    location_rewrite(connection);

    header_filter(connection, HEADER_DIRECTION_RESPONSE);
    if (response_bodiless(connection)) {
        header_send(response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
        connection->logentry.status = response->code;
        return exchange_end(connection);
    }
    if (url_command(connection, "mime")) {
        mime_check_show(connection);
        return exchange_end(connection);
    }
    if (url_command(connection, "headers")) {
        show_headers(connection);
        return exchange_end(connection);
    }
    if (mime_check_and_block(connection) == 0) return mime_refused(connection);

    const HEADER* request = connection->request;
    int category = (connection->flags & CONNECTION_PREFETCH) ? LOGLEVEL_PREFETCH : LOGLEVEL_REQUEST;
    putlog(category, "%s %s", text_or_empty(request->method), text_or_empty(request->url));
    statincr_httprequests(connection);
    if (prefetch_section != nullptr) prefetch_section->setup_callbacks(connection);

    if ((connection->flags & (CONNECTION_PROCESS | CONNECTION_PREFETCH)) &&
        buffer_check(connection)) {
        connection->flags |= CONNECTION_BUFFERED;
        cache_hold_settle(connection);
    }
    putlog(LOGLEVEL_DEBUG, "buffering: %d processing: %d",
           (connection->flags & CONNECTION_BUFFERED) ? 1 : 0,
           (connection->flags & CONNECTION_PROCESS) ? 1 : 0);
    if (connection->flags & CONNECTION_BUFFERED) return body_hold(connection);
    return body_stream(connection);
}

int http_exchange(CONNECTION_T* connection, UPSTREAM* up)
{
    CACHE_VIEW stored{};
    HEADER* parsed = nullptr;
    char* text = cache_fresh_head(connection, &stored, &parsed);
    const CACHE_VIEW* fresh = text != nullptr ? &stored : nullptr;
    if (text == nullptr) {
        if (request_forward(connection, up) == SENT::cut) return -1;
        text = header_get_reconnect(connection, (up->heads.left_ms() + 999) / 1000);
        if (text == nullptr) return -1;
    }
    HEADS heads = final_response_take(connection, text, up, parsed);
    if (heads == HEADS::none) return -1;
    early_answer_settle(connection, *up);
    if (heads == HEADS::page) return exchange_end(connection);
    return response_answer(connection, fresh);
}

} // namespace

void http_send_body(CONNECTION_T* connection, Filebuf* body)
{
    if (is_head_request(connection)) return;
    net_filebuf_send(body, connection, NET_SIDE_CLIENT);
}

int64_t next_chunksize(CONNECTION_T* connection, int side)
{
    char line[CHUNK_LINE_ROOM];
    int n = line_read(connection, side, line, sizeof line);
    // A line without its end was cut by the room or by the stream's end.
    if (n <= 0 || line[n - 1] != '\n') {
        failed(connection);
        return -1;
    }
    size_t digits = 0;
    while (isxdigit(static_cast<unsigned char>(line[digits])))
        digits++;
    char after = line[digits];
    int64_t size = 0;
    bool ends_well =
        after == ';' || after == ' ' || after == '\t' || after == '\r' || after == '\n';
    if (!ends_well || !size_parse(std::string_view(line, digits), 16, &size)) {
        putlog(LOGLEVEL_ERROR, "protocol: bad chunk size line from %s",
               side == NET_SIDE_SERVER ? "server" : "client");
        failed(connection);
        return -1;
    }
    return size;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side)
{
    auto* body = new Filebuf;
    int64_t length = 0;
    int64_t rest = 0;
    FRAMING framing = framing_of(connection, side, &length);
    uint64_t cap = hold_cap(connection, side);
    if (framing == FRAMING::length && uint64_t(length) > cap) {
        // Refused before anything is read.
        net_filebuf_read(body, connection, side, length, cap);
    } else if (body_hold_upto(connection, side, framing, length, body, &rest) == HOLD::over) {
        putlog_ip(LOGLEVEL_ERROR, "protocol: ", text_or_empty(connection->ip),
                  "body from %s larger than %llu bytes, not read whole",
                  side == NET_SIDE_SERVER ? "server" : "client", (unsigned long long)cap);
        failed(connection);
    }
    return body;
}

int64_t http_transfer(CONNECTION_T* connection, int side)
{
    int64_t length = 0;
    FRAMING framing = framing_of(connection, side, &length);
    int64_t moved = 0;
    if (framing == FRAMING::chunked) {
        moved = chunked_relay(connection, side);
    } else if (framing != FRAMING::none) {
        ReadCallbackScope callback(connection, side);
        moved = net_transfer(connection, side, framing == FRAMING::close ? -1 : length);
    }
    if (side == NET_SIDE_SERVER) htmlstream_feed(connection, nullptr, 0);
    return moved;
}

int http_transfer_discard(CONNECTION_T* connection, int side)
{
    int64_t length = 0;
    bool whole = true;
    switch (framing_of(connection, side, &length)) {
    case FRAMING::none:
        break;
    case FRAMING::length:
        whole = net_filebuf_read(nullptr, connection, side, length, uint64_t(BODY_SIZE_MAX)) == 1;
        break;
    case FRAMING::close:
        whole = net_filebuf_read(nullptr, connection, side, -1, uint64_t(BODY_SIZE_MAX)) == 1;
        break;
    case FRAMING::chunked:
        whole = chunks_each(connection, side, [&](int64_t size) {
                    return chunk_step(net_filebuf_read(nullptr, connection, side, size,
                                                       uint64_t(BODY_SIZE_MAX)) == 1);
                }) == CHUNKS::whole;
        break;
    }
    if (!whole) failed(connection);
    return whole ? 1 : 0;
}

int protocol_http_read_callback(void* data, int length, char* bytes)
{
    auto* connection = static_cast<CONNECTION_T*>(data);
    // Encoded bytes mean nothing to the parser; a held body is fed decoded.
    if (connection->response->content_encoding == nullptr)
        htmlstream_feed(connection, bytes, length);
    if (!cache_add(connection, bytes, length) && (connection->flags & CONNECTION_PREFETCH))
        return -1;
    connection->downloaded += uint64_t(length);
    if (connection->download_limit != TRANSFER_UNLIMITED) {
        // A body of exactly the allowance passes whole.
        if (uint64_t(length) > connection->download_limit) {
            connection->download_limit = 0;
            connection->flags |= CONNECTION_FAILED;
            return -1;
        }
        connection->download_limit -= uint64_t(length);
    }
    buffertimeout_check(connection);
    return 0;
}

int protocol_http(CONNECTION_T* connection)
{
    UPSTREAM up;
    int result = http_exchange(connection, &up);
    upload_rest_drop(connection, up);
    return result;
}
