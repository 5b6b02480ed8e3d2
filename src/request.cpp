#include "request.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "cache.h"
#include "cachepages.h"
#include "connection.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "headerfilter.h"
#include "interface.h"
#include "limitrules.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "prefetch.h"
#include "profilerules.h"
#include "proto_connect.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "redirect.h"
#include "registry.h"
#include "section.h"
#include "socket.h"
#include "stages.h"
#include "taxoras.h"
#include "templates.h"
#include "threads.h"
#include "upstream.h"
#include "urlcommand.h"
#include "urlfilter.h"
#include "version.h"

namespace
{

// ---- answers and records ----

void request_log_fields(CONNECTION_T* connection);

void records_write(CONNECTION_T* connection)
{
    // An answer before the request is routed still names it in its records.
    if (connection->request != nullptr) request_log_fields(connection);
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

// Sends a page as the whole answer and writes the request's two records. A
// refusal, and an answer to a request whose body is still unread, closes the
// connection (the head says so). With no page to send the connection closes
// without an answer.
void answer(CONNECTION_T* connection, const char* name, int status, bool refusal)
{
    if (refusal || (connection->flags & CONNECTION_POSTSTREAM)) connection->keepalive_client = 0;
    if (template_section->send(name, connection, status) == 0) {
        connection->keepalive_client = 0;
        return;
    }
    records_write(connection);
}

void refuse(CONNECTION_T* connection, const char* name)
{
    answer(connection, name, 404, true);
}

const char* text_or_empty(const char* text)
{
    return text != nullptr ? text : "";
}

// ---- reading the head ----

// A copy of text for the slot, or NULL when the slot holds the same text
// already (a kept-alive client's address, its method, often its URL). Only
// the slot's own thread changes its texts, so it reads them without the lock.
char* slot_text_renewed(const char* held, const char* text)
{
    return held != nullptr && strcmp(held, text) == 0 ? nullptr : xstrdup(text);
}

// The slot's copies change on every request of every thread: the new texts
// are made and the old ones freed outside threadlistlock, which is held
// only to swap them.
void slot_serving(CONNECTION_T* connection)
{
    int slot = thread_find();
    char* ip = slot_text_renewed(threads[slot].ip, text_or_empty(connection->ip));
    {
        MutexGuard lock(&threadlistlock);
        threads[slot].state = THREAD_SERVING;
        threads[slot].requests = connection->requests;
        if (ip != nullptr) std::swap(threads[slot].ip, ip);
    }
    free(ip);
}

void slot_request(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    int slot = thread_find();
    THREAD_T& thread = threads[slot];
    char* texts[] = {
        slot_text_renewed(thread.ip, text_or_empty(connection->ip)),
        slot_text_renewed(thread.url,
                          text_or_empty(request->url != nullptr ? request->url : request->file)),
        slot_text_renewed(thread.method, text_or_empty(request->method))};
    char** held[] = {&thread.ip, &thread.url, &thread.method};
    {
        MutexGuard lock(&threadlistlock);
        for (size_t i = 0; i < std::size(texts); i++)
            if (texts[i] != nullptr) std::swap(*held[i], texts[i]);
    }
    for (char* old : texts)
        free(old);
}

void connection_variables(CONNECTION_T* connection)
{
    VARIABLE_MAP& variables = connection->variables;
    variables["IP"] = text_or_empty(connection->ip);
    variables["PORT"] = std::to_string(connection->port);
    variables["TIME"] = std::to_string(static_cast<unsigned long>(time(nullptr)));
    variables["INTERFACE"] = text_or_empty(connection->interface);
    variables["VERSION"] = ZV_RELEASE;
    variables["CLIENTID"] = std::to_string(connection->clientid);
    LogEntry& entry = connection->logentry;
    entry.interface_ip = variables["INTERFACE"];
    entry.interface_port = variables["PORT"];
    entry.client_id = connection->clientid;
}

void request_variables(CONNECTION_T* connection, bool with_url)
{
    const HEADER* request = connection->request;
    VARIABLE_MAP& variables = connection->variables;
    if (request->host != nullptr) variables["HTTP_HOST"] = request->host;
    variables["HTTP_FILE"] = text_or_empty(request->file);
    variables["HTTP_METHOD"] = text_or_empty(request->method);
    variables["HTTP_PROTO"] = text_or_empty(request->proto);
    variables["HTTP_PORT"] = std::to_string(request->port);
    if (with_url) variables["URL"] = text_or_empty(request->url);
}

void request_log_fields(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    LogEntry& entry = connection->logentry;
    entry.method = text_or_empty(request->method);
    entry.url = text_or_empty(request->url != nullptr ? request->url : request->file);
    if (request->user_agent != nullptr) entry.useragent = request->user_agent;
    if (request->referer != nullptr) entry.referer = request->referer;
}

void logged_client(CONNECTION_T* connection)
{
    const char* forwarded = connection->request->x_forwarded_for;
    std::string client;
    if (forwarded != nullptr && forwarder_trusted(connection->ip))
        client = forwarded_client(forwarded);
    connection->logentry.client = client.empty() ? text_or_empty(connection->ip) : client;
}

bool first_request(const CONNECTION_T* connection)
{
    return connection->requests == 0;
}

// The head into *head, empty unless it came whole.
void head_read(CONNECTION_T* connection, std::string* head)
{
    int timeout = first_request(connection) ? general_section->timeout_get(connection)
                                            : general_section->keeptimeout_get(connection);
    HEAD_READ result = header_text_get(connection, 0, timeout, head);
    connection->logentry.Reset();
    if (result != HEAD_READ_WHOLE) head->clear();
    if (result == HEAD_READ_REFUSED) {
        // Too long or binary: nothing of it can be answered safely.
        putlog(LOGLEVEL_WARNING, "request: invalid header recieved from %s", connection->ip);
    } else if (head->empty() && first_request(connection)) {
        putlog(LOGLEVEL_WARNING, "request: timeout waiting for header from %s", connection->ip);
    }
}

void invalid_head_log(const CONNECTION_T* connection, bool reparse)
{
    if (reparse)
        putlog(LOGLEVEL_WARNING, "request: invalid header received from %s", connection->ip);
    else
        putlog(LOGLEVEL_WARNING, "request: invalid header recieved from %s", connection->ip);
}

// Parses the head into request; false when it is no request. A head that
// parses but cannot be read safely is answered "badrequest" here. parsed:
// the parse of this same head made before, taken over, or null.
bool head_parse(CONNECTION_T* connection, const std::string& head, bool reparse,
                HEADER* parsed = nullptr)
{
    connection->request = parsed != nullptr ? parsed : http_header_parse_request(head.c_str());
    if (connection->request == nullptr) {
        if (first_request(connection)) invalid_head_log(connection, reparse);
        connection->keepalive_client = 0;
        return false;
    }
    logged_client(connection);
    if (!(connection->request->flags & HEADER_MALFORMED)) return true;
    invalid_head_log(connection, reparse);
    answer(connection, "badrequest", 400, true);
    return false;
}

void request_drop(CONNECTION_T* connection)
{
    http_header_free(connection->request);
    connection->request = nullptr;
}

// The head after the header processors into *processed; empty when they
// left nothing.
void head_processed(CONNECTION_T* connection, const std::string& head, std::string* processed)
{
    FilebufLease buffer;
    buffer->Add(head.c_str(), static_cast<int>(head.size()) + 1);
    processors.Execute(PROCESSOR_REQHEADER, connection, buffer.get());
    if (buffer->data == nullptr || buffer->size <= 0)
        processed->clear();
    else
        processed->assign(buffer->data, strnlen(buffer->data, static_cast<size_t>(buffer->size)));
}

// ---- the request body ----

enum class BodyRead { whole, streamed, cut, refused };

// A chunk-size line: hexadecimal digits, maybe an extension, the line end.
bool chunk_size_parse(const char* line, uint64_t* size)
{
    const uint64_t largest = 1ull << 62;
    uint64_t value = 0;
    const char* p = line;
    for (; isxdigit(static_cast<unsigned char>(*p)); p++) {
        int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        if (value > (largest - static_cast<uint64_t>(digit)) / 16) return false;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    if (p == line) return false;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == ';') p += strcspn(p, "\r\n");
    if (strcmp(p, "\r\n") != 0 && strcmp(p, "\n") != 0) return false;
    *size = value;
    return true;
}

bool line_empty(const char* line)
{
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

// Trailer lines after the last chunk, read and dropped.
BodyRead chunk_trailers_skip(CONNECTION_T* connection, const Deadline& deadline)
{
    char line[1024];
    int total = 0;
    for (;;) {
        int length = connection->client->GetLine(line, sizeof line, deadline);
        if (length <= 0 || line[length - 1] != '\n') return BodyRead::cut;
        if (line_empty(line)) return BodyRead::whole;
        total += length;
        if (total > HEADER_SIZE_MAX) return BodyRead::refused;
    }
}

// De-chunks the body into request_body, never past cap bytes.
BodyRead chunked_body_read(CONNECTION_T* connection, uint64_t cap)
{
    Deadline deadline(general_section->timeout_get(connection));
    Filebuf* body = connection->request_body;
    char line[1024];
    for (;;) {
        int length = connection->client->GetLine(line, sizeof line, deadline);
        if (length <= 0) return BodyRead::cut;
        if (line[length - 1] != '\n')
            return length + 1 >= int(sizeof line) ? BodyRead::refused : BodyRead::cut;
        uint64_t size = 0;
        if (!chunk_size_parse(line, &size)) return BodyRead::refused;
        if (size == 0) return chunk_trailers_skip(connection, deadline);
        if (size > cap - static_cast<uint64_t>(body->size)) {
            putlog_ip(LOGLEVEL_WARNING, "request: ", connection->ip,
                      "chunked body larger than %llu bytes refused",
                      static_cast<unsigned long long>(cap));
            return BodyRead::refused;
        }
        if (!net_filebuf_read(body, connection, NET_SIDE_CLIENT, static_cast<int64_t>(size), size))
            return BodyRead::cut;
        length = connection->client->GetLine(line, sizeof line, deadline);
        if (length <= 0) return BodyRead::cut;
        if (!line_empty(line)) return BodyRead::refused;
    }
}

BodyRead request_body_read(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    connection->request_body = new Filebuf();
    uint64_t buffer = general_section->maxubuffer_get(connection);
    if (request->chunked) {
        BodyRead read =
            chunked_body_read(connection, std::max<uint64_t>(buffer, CHUNKED_UPLOAD_MIN_CAP));
        if (read != BodyRead::whole) return read;
        // Forwarded with the length it turned out to have.
        request->chunked = 0;
        request->flags |= HEADER_LENGTH;
        request->content_length = static_cast<uint64_t>(connection->request_body->size);
        return read;
    }
    if (!(request->flags & HEADER_LENGTH) || request->content_length == 0) return BodyRead::whole;
    uint64_t length = request->content_length;
    if (length > buffer) {
        connection->flags |= CONNECTION_POSTSTREAM;
        putlog(LOGLEVEL_DEBUG, "request: content (%llu) exceeds maximum upload buffer size (%llu)",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(buffer));
        return BodyRead::streamed;
    }
    int whole = net_filebuf_read(connection->request_body, connection, NET_SIDE_CLIENT,
                                 static_cast<int64_t>(length), length);
    return whole ? BodyRead::whole : BodyRead::cut;
}

// Whether the body was read as the head announced; a body that was not is
// never passed on, and the connection closes.
bool request_body_settle(CONNECTION_T* connection, BodyRead read)
{
    if (read == BodyRead::whole || read == BodyRead::streamed) return true;
    connection->flags |= CONNECTION_FAILED;
    if (read == BodyRead::refused) {
        answer(connection, "badrequest", 400, true);
    } else {
        putlog_ip(LOGLEVEL_WARNING, "request: ", connection->ip, "body cut short, not forwarded");
        connection->keepalive_client = 0;
    }
    return false;
}

// ---- who may ask what ----

bool connect_allowed(CONNECTION_T* connection)
{
    const char* ip = connection->ip;
    if (!(connection->permissions & ACCESS_CONNECT)) {
        putlog(LOGLEVEL_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", ip);
        refuse(connection, "noaccess");
        return false;
    }
    int port = connection->request->port;
    if (!general_section->cportrange_check(connection, port)) {
        putlog_ip(LOGLEVEL_SECURITY, "", ip, "Breach: general section: denied: method: CONNECT:%d",
                  port);
        refuse(connection, "noaccess");
        return false;
    }
    return true;
}

void host_set(HEADER* request, const char* host, size_t length)
{
    free(request->host);
    request->host = xstrndup(host, length);
    for (char* p = request->host; *p != '\0'; p++)
        *p = static_cast<char>(tolower(*p));
}

// Host and port from the Host header: false when it names no usable host.
bool host_from_header(HEADER* request)
{
    const char* value = request->host_header;
    if (value == nullptr || value[0] == '\0') return false;
    const char* colon = strchr(value, ':');
    if (colon == nullptr) {
        host_set(request, value, strlen(value));
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long port = strtol(colon + 1, &end, 10);
    if (colon == value || end == colon + 1 || *end != '\0' || port < 1 || port > 65535)
        return false;
    host_set(request, value, static_cast<size_t>(colon - value));
    request->port = static_cast<int>(port);
    return true;
}

// 1: go on; 0: answered (or closed).
int origin_form_resolve(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    const char* ip = connection->ip;
    if (!(connection->permissions & ACCESS_HOSTHEADER) || !host_from_header(request)) {
        putlog_ip(LOGLEVEL_SECURITY, "", ip, "Breach: malformatted request header");
        refuse(connection, "nofile");
        return 0;
    }
    profiles_update(connection);
    if (redirect_section_do(connection, REDIRECT_MODE_REQUEST) == 1) {
        records_write(connection);
        return 0;
    }
    if (request->port == connection->port) {
        putlog_ip(LOGLEVEL_SECURITY, "", ip, "Breach: denied: transparent:%d", request->port);
        refuse(connection, "nofile");
        return 0;
    }
    header_complete(request);
    request->type = HEADER_PROXY;
    return 1;
}

// 1: go on; 0: answered.
int request_allowed(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    const char* ip = connection->ip;
    if (request->type == HEADER_CONNECT) return connect_allowed(connection) ? 1 : 0;
    if (interface_request(connection)) {
        putlog(LOGLEVEL_REQUEST, "request for web interface from %s", ip);
        // The interface writes its own records, which name the request too.
        request_log_fields(connection);
        interface_handle_request(connection);
        return 0;
    }
    bool transparent = request->type == HEADER_TRANSPARENT;
    unsigned needed = transparent ? ACCESS_TRANSPARENT : ACCESS_PROXY;
    if ((transparent || request->type == HEADER_PROXY) && !(connection->permissions & needed)) {
        putlog(LOGLEVEL_SECURITY, "Blocked Security Breach: %s attempted an unacceptable protocol",
               ip);
        refuse(connection, "noaccess");
        return 0;
    }
    if (transparent && request->host == nullptr) return origin_form_resolve(connection);
    return 1;
}

// ---- URL commands that answer ----

bool command(const CONNECTION_T* connection, const char* name, const char** options = nullptr)
{
    return url_command(connection, name, options);
}

void template_command_answer(CONNECTION_T* connection, int status_without)
{
    const char* options = nullptr;
    if (command(connection, "template", &options))
        answer(connection, options != nullptr ? options : "unknown", 200, false);
    else
        answer(connection, "unknown", status_without, false);
}

// A command has answered with its page: the request's records, and the end
// of the request. 0.
int command_answered(CONNECTION_T* connection)
{
    records_write(connection);
    return 0;
}

// 1: go on; 0: a command answered.
int commands_answer(CONNECTION_T* connection)
{
    if (command(connection, "prefetch")) {
        // A URL that does not parse ends the request unanswered.
        if (prefetch_url_command(connection))
            template_command_answer(connection, 404);
        else
            connection->keepalive_client = 0;
        return 0;
    }
    if (command(connection, "template")) {
        template_command_answer(connection, 200);
        return 0;
    }
    if (command(connection, "profiles")) {
        show_profiles(connection);
        return command_answered(connection);
    }
    if (command(connection, "offline")) connection->flags |= CONNECTION_OFFLINE;
    if (command(connection, "cache")) {
        cache_show(connection);
        return command_answered(connection);
    }
    if (command(connection, "filter")) {
        filter_check_show(connection);
        return command_answered(connection);
    }
    return 1;
}

// ---- checks, cache and route ----

// A look-up found an entry, seen as opened. 1: go on; 0: answered.
int cache_hit(CONNECTION_T* connection, const CACHE_VIEW& opened)
{
    CACHEMAP* entry = connection->cachemap;
    unsigned flags = opened.flags;
    if (flags & CACHE_INVALID) {
        putlog(LOGLEVEL_ADVICE, "Please re-check rules in the Caching Section");
        answer(connection, "error", 404, false);
        return 0;
    }
    if (flags & CACHE_BUFFERWAIT) {
        cache_section->send_status(connection, entry);
        records_write(connection);
        return 0;
    }
    HEADER* request = connection->request;
    putlog(LOGLEVEL_CACHE, "hit: %s", entry->key);
    // The open checked the request's Cache-Control against the copy.
    if (!(connection->flags & CONNECTION_OFFLINE) && (flags & CACHE_VALIDATE)) {
        connection->flags |= CONNECTION_REVALIDATE;
        conditional_header(request, opened.mtime);
    }
    connection->logentry.set_cachecode(TCP_HIT);
    statincr_cachehit(connection);
    return 1;
}

// 1: go on; 0: answered.
int cache_lookup(CONNECTION_T* connection)
{
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_MISS);
    if (cache_section == nullptr || command(connection, "fresh") || !cacheable(connection->request))
        return 1;
    unsigned flags = (connection->flags & CONNECTION_OFFLINE) ? CACHE_OFFLINE : 0;
    CACHE_VIEW opened{};
    connection->cachemap =
        cache_section->cache_open(connection, connection->request->url, nullptr, flags, &opened);
    if (connection->cachemap == nullptr) {
        statincr_cachemiss(connection);
        return 1;
    }
    return cache_hit(connection, opened);
}

void encoding_ask(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    if (general_section->compressin_get(connection) != 1) {
        free(request->accept_encoding);
        request->accept_encoding = nullptr;
        return;
    }
    if (accepts_encoded_content(connection)) return;
    connection->flags |= CONNECTION_ENCODING;
    free(request->accept_encoding);
    request->accept_encoding = xstrdup("gzip, deflate");
    putlog(LOGLEVEL_DEBUG, "request: asking server for encoded content");
}

// The route as text, to tell whether a new choice differs from the failed
// ones.
std::string route_text(const CONNECTION_T* connection)
{
    return std::to_string(connection->forward_mode) + " " +
           text_or_empty(connection->forward_host) + ":" + std::to_string(connection->forward_port);
}

// Chooses the route and opens it. A peer that could not be reached is down
// for a while: the route is chosen again without it, until the choice gives
// a route that failed already.
int route_open(CONNECTION_T* connection)
{
    std::vector<std::string> failed;
    int result = ERR_NOCONNECT;
    for (;;) {
        connection->flags &= ~CONNECTION_POOLED;
        connection->forward_mode = FORWARD_DIRECT;
        if (forward_section != nullptr) forward_section->forward_do(connection);
        if (!failed.empty() &&
            std::find(failed.begin(), failed.end(), route_text(connection)) != failed.end())
            return result;
        result = protocol_start(connection);
        if (result >= 0 || forward_section == nullptr || !forward_section->route_down(connection))
            return result;
        failed.push_back(route_text(connection));
    }
}

// 1: go on; 0: answered.
int server_open(CONNECTION_T* connection)
{
    while (connection->server == nullptr) {
        if (connection->cachemap != nullptr && !(connection->flags & CONNECTION_REVALIDATE)) break;
        int result = route_open(connection);
        if (result >= 0) break;
        if (connection->cachemap == nullptr) {
            putlog_ip(LOGLEVEL_ERROR, "", connection->ip, "network: connection failed host: %s",
                      text_or_empty(connection->request->host));
            answer(connection, error_to_template(result), 503, false);
            return 0;
        }
        connection->flags &= ~CONNECTION_REVALIDATE;
        putlog(LOGLEVEL_WARNING, "cache: using unvalidated cache for failed connection");
    }
    return 1;
}

int dispatch(CONNECTION_T* connection)
{
    const char* scheme = text_or_empty(connection->request->proto);
    bool fresh_hit =
        connection->cachemap != nullptr && !(connection->flags & CONNECTION_REVALIDATE);
    if (connection->forward_mode == FORWARD_HTTP || fresh_hit) return protocol_http(connection);
    int handled = protocols.Execute(scheme, connection);
    if (handled != -1) return handled;
    if (strcasecmp(scheme, "http") == 0) return protocol_http(connection);
    if (strcasecmp(scheme, "ftp") == 0) return protocol_ftp(connection);
    putlog_ip(LOGLEVEL_SECURITY, "", connection->ip, "Breach: protocol: %s", scheme);
    answer(connection, "badprotocol", 200, true);
    return 0;
}

// ---- the steps ----

// Reading the request, through its body. 1: go on; 0: the request ends.
int request_read(CONNECTION_T* connection)
{
    slot_serving(connection);
    if (first_request(connection))
        putlog(LOGLEVEL_NETWORK, "fd: %d allowed connect from %s on port %d ",
               connection->client->fd, connection->ip, connection->port);
    connection_variables(connection);
    // Every request's head and its processed form: their room is kept from
    // one request of the thread to the next.
    static thread_local std::string head;
    static thread_local std::string processed;
    head_read(connection, &head);
    if (head.empty()) {
        connection->keepalive_client = 0;
        return 0;
    }
    if (loglevel & LOGLEVEL_DEBUG)
        putlog_ip(LOGLEVEL_DEBUG, "request: ", connection->ip, "headers:\n%s",
                  header_masked(head.c_str()).c_str());
    if (!head_parse(connection, head, false)) return 0;
    keepalive_check_client(connection);
    if (url_command_extract(connection) == 0) {
        request_drop(connection);
        return 0;
    }
    taxoras_first(connection);
    profiles_update(connection);
    // A request without URL commands is as it was parsed: it is what the
    // head parses to again when the processors leave it as it is.
    HeaderPtr parsed(connection->commands == nullptr ? connection->request : nullptr,
                     http_header_free);
    if (parsed != nullptr)
        connection->request = nullptr;
    else
        request_drop(connection);
    head_processed(connection, head, &processed);
    if (processed.empty()) {
        // Unanswered, so the connection cannot go on.
        connection->keepalive_client = 0;
        if (first_request(connection))
            putlog_ip(LOGLEVEL_WARNING, "", connection->ip,
                      "request: processors: headers: invalid results");
        return 0;
    }
    if (!head_parse(connection, processed, true, processed == head ? parsed.release() : nullptr))
        return 0;
    if (url_command_extract(connection) == 0) {
        request_drop(connection);
        return 0;
    }
    url_command_log(connection->commands);
    header_variables(connection, "CLIENT", connection->request->headers);
    if (strcasecmp(text_or_empty(connection->request->method), "HEAD") == 0)
        connection->flags |= CONNECTION_HEAD;
    if (!request_body_settle(connection, request_body_read(connection))) return 0;
    request_variables(connection, false);
    return 1;
}

// Authentication, modification and policy. 1: go on; 0: the request ends.
int request_policy(CONNECTION_T* connection)
{
    if (process_request(connection, connection->request_body) == 0) {
        records_write(connection);
        return 0;
    }
    profiles_update(connection);
    if (limits_check_and_block(connection)) {
        records_write(connection);
        return 0;
    }
    if (upload_quota_check(connection) == 0) return 0;
    HEADER* request = connection->request;
    bypass_check(connection);
    if (!(connection->permissions & ACCESS_URLCOMMANDS)) {
        url_command_free(connection->commands);
        connection->commands = nullptr;
    }
    if (command(connection, "limits")) {
        limits_show(connection);
        return command_answered(connection);
    }
    if (redirect_section_do(connection, REDIRECT_MODE_REQUEST) == 1) {
        records_write(connection);
        return 0;
    }
    if (command(connection, "https")) {
        if (request->flags & HEADER_DEFAULTPORT) request->port = 443;
        connection->flags |= CONNECTION_HTTPS | CONNECTION_SSL;
    }
    slot_request(connection);
    header_filter(connection, HEADER_DIRECTION_REQUEST);
    return 1;
}

// Checks, cache, route and handler.
int request_route(CONNECTION_T* connection)
{
    if (processors.Execute(PROCESSOR_REQCHECK, connection, nullptr) == 1) {
        connection->logentry.set_cachecode(TCP_DENIED);
        records_write(connection);
        return 0;
    }
    if (cache_lookup(connection) == 0) return 0;
    if ((connection->flags & CONNECTION_OFFLINE) && connection->cachemap == nullptr) {
        answer(connection, "nocache", 404, false);
        return 0;
    }
    encoding_ask(connection);
    if (server_open(connection) == 0) return 0;
    if (connection->request->type == HEADER_CONNECT) return protocol_connect(connection);
    if (command(connection, "proxytest")) {
        show_proxytest(connection);
        return command_answered(connection);
    }
    connection->flags |= CONNECTION_PROCESS;
    int result = dispatch(connection);
    // A handler that got no response head may still have sent a page (which
    // set the record's status); that answer is recorded too.
    if (result == -1 && connection->logentry.status != 0) records_write(connection);
    return result;
}

} // namespace

int handle_request(CONNECTION_T* connection)
{
    if (request_read(connection) == 0) return 0;
    if (request_policy(connection) == 0) return 0;
    if (request_allowed(connection) == 0) return 0;
    request_variables(connection, true);
    request_log_fields(connection);
    statincr_hosts(connection);
    if (commands_answer(connection) == 0) return 0;
    return request_route(connection);
}

int upload_quota_check(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    bool has_length = (request->flags & HEADER_LENGTH) != 0;
    if (has_length && request->content_length > connection->upload_limit) {
        answer(connection, "uploadlimit", 200, true);
        return 0;
    }
    connection->uploaded = has_length ? request->content_length : 0;
    return 1;
}

bool forwarder_trusted(const char* ip)
{
    // Read from the section's fields until the access section has its own
    // accessor.
    auto found = Section::map.find("access");
    if (found == Section::map.end() || ip == nullptr) return false;
    Section& access = *found->second;
    ReadLock lock(access);
    if (access.globals.size() <= ACCESS_TRUSTED_FORWARDERS) return false;
    const IpRangeList& trusted =
        access.globals.at(ACCESS_TRUSTED_FORWARDERS, Field::IP_RANGE_LIST).ips;
    // An empty list holds every address, but here it means nobody is trusted.
    return !trusted.empty() && trusted.has(ip);
}
