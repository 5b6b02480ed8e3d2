#include "request.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_connect.h"
#include "proto_http.h"
#include "registry.h"
#include "section.h"
#include "socket.h"
#include "stages.h"
#include "templates.h"
#include "threads.h"
#include "upstream.h"
#include "version.h"

namespace
{

// ---- features not built yet: each stand-in is neutral where its call goes ----

// Replaced by url_command_extract: no request carries a URL command.
int standin_url_command_extract(CONNECTION_T*)
{
    return 1;
}
// Replaced by url_command_log.
void standin_url_command_log(CONNECTION_T*) {}
// Replaced by freeing the URL commands (there are none yet).
void standin_url_commands_free(CONNECTION_T* connection)
{
    connection->commands = nullptr;
}
// Replaced by taxoras_first: no category scores.
void standin_taxoras_first(CONNECTION_T*) {}
// Replaced by ProfileSection::profiles_update: no profile is added.
void standin_profiles_update(CONNECTION_T*) {}
// Replaced by LimitSection::check_and_block, which starts by clearing the
// request's upload count and allowance as done here; no limit blocks.
bool standin_check_and_block(CONNECTION_T* connection)
{
    connection->uploaded = 0;
    connection->upload_limit = TRANSFER_UNLIMITED;
    return false;
}
// Replaced by RedirectSection::redirect_do: nothing is redirected.
int standin_redirect_do(CONNECTION_T*, int)
{
    return 0;
}
// Replaced by HeaderSection::filter: every header line is kept.
void standin_header_filter(CONNECTION_T*, int) {}
// Replaced by interface_request: no request is for the web interface.
bool standin_interface_request(CONNECTION_T*)
{
    return false;
}
// Replaced by interface_handle_request.
void standin_interface_handle_request(CONNECTION_T*) {}
// Replaced per command by its page: limits_show, show_profiles, cache_show,
// FilterSection::check_show and show_proxytest.
void standin_command_page(CONNECTION_T*) {}
// Replaced by url_parse and PrefetchSection::queue_add.
void standin_prefetch_queue(CONNECTION_T*) {}
// Replaced by cacheable: nothing is looked up in the cache.
bool standin_cacheable(const HEADER*)
{
    return false;
}
// Replaced by CacheSection::cache_open: every look-up misses.
CACHEMAP* standin_cache_open(CONNECTION_T*)
{
    return nullptr;
}
// Replaced by the handling of a cache hit (an invalid entry, a download
// still completing, revalidation); 1 when the request goes on.
int standin_cache_hit(CONNECTION_T*)
{
    return 1;
}
// Replaced by ForwardSection::forward_do: every request goes direct.
void standin_forward_do(CONNECTION_T*) {}
// Replaced by Protocols::Execute: no registered handler takes a scheme.
int standin_protocols_execute(const char*, CONNECTION_T*)
{
    return -1;
}
void answer(CONNECTION_T* connection, const char* name, int status, bool refusal);
// Replaced by protocol_ftp of the FTP gateway: the server is out of reach.
int standin_protocol_ftp(CONNECTION_T* connection)
{
    answer(connection, "noconnect", 503, false);
    return 0;
}

// ---- answers and records ----

void records_write(CONNECTION_T* connection)
{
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

// A fresh copy in a slot member; the caller holds threadlistlock.
void slot_text_set(char** member, const char* text)
{
    free(*member);
    *member = xstrdup(text_or_empty(text));
}

void slot_serving(CONNECTION_T* connection)
{
    int slot = thread_find();
    MutexGuard lock(&threadlistlock);
    threads[slot].state = THREAD_SERVING;
    threads[slot].requests = connection->requests;
    slot_text_set(&threads[slot].ip, connection->ip);
}

void slot_request(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    int slot = thread_find();
    MutexGuard lock(&threadlistlock);
    THREAD_T& thread = threads[slot];
    slot_text_set(&thread.ip, connection->ip);
    slot_text_set(&thread.url, request->url != nullptr ? request->url : request->file);
    slot_text_set(&thread.method, request->method);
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

// The head as text, or empty when none came whole.
std::string head_read(CONNECTION_T* connection)
{
    int timeout = first_request(connection) ? general_section->timeout_get(connection)
                                            : general_section->keeptimeout_get(connection);
    HEAD_READ result = HEAD_READ_NOTHING;
    char* text = header_get(connection, 0, timeout, &result);
    connection->logentry.Reset();
    std::string head;
    if (result == HEAD_READ_WHOLE && text != nullptr) head = text;
    free(text);
    if (result == HEAD_READ_REFUSED) {
        // Too long or binary: nothing of it can be answered safely.
        putlog(LOGLEVEL_WARNING, "request: invalid header recieved from %s", connection->ip);
    } else if (head.empty() && first_request(connection)) {
        putlog(LOGLEVEL_WARNING, "request: timeout waiting for header from %s", connection->ip);
    }
    return head;
}

void invalid_head_log(const CONNECTION_T* connection, bool reparse)
{
    if (reparse)
        putlog(LOGLEVEL_WARNING, "request: invalid header received from %s", connection->ip);
    else
        putlog(LOGLEVEL_WARNING, "request: invalid header recieved from %s", connection->ip);
}

// Parses the head into request; false when it is no request. A head that
// parses but cannot be read safely is answered "badrequest" here.
bool head_parse(CONNECTION_T* connection, const std::string& head, bool reparse)
{
    connection->request = http_header_parse_request(head.c_str());
    if (connection->request == nullptr) {
        if (first_request(connection)) invalid_head_log(connection, reparse);
        connection->keepalive_client = 0;
        return false;
    }
    logged_client(connection);
    if (!(connection->request->flags & HEADER_MALFORMED)) return true;
    invalid_head_log(connection, reparse);
    request_log_fields(connection);
    answer(connection, "badrequest", 400, true);
    return false;
}

void request_drop(CONNECTION_T* connection)
{
    http_header_free(connection->request);
    connection->request = nullptr;
}

// The head after the header processors; empty when they left nothing.
std::string head_processed(CONNECTION_T* connection, const std::string& head)
{
    Filebuf buffer;
    buffer.Add(head.c_str(), static_cast<int>(head.size()) + 1);
    processors.Execute(PROCESSOR_REQHEADER, connection, &buffer);
    if (buffer.data == nullptr || buffer.size <= 0) return std::string();
    return std::string(buffer.data, strnlen(buffer.data, static_cast<size_t>(buffer.size)));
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
        request_log_fields(connection);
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
    standin_profiles_update(connection);
    if (standin_redirect_do(connection, 0) == 1) return 0;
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
    if (standin_interface_request(connection)) {
        putlog(LOGLEVEL_REQUEST, "request for web interface from %s", ip);
        standin_interface_handle_request(connection);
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
    return standin_url_command(connection, name, options);
}

void template_command_answer(CONNECTION_T* connection, int status_without)
{
    const char* options = nullptr;
    if (command(connection, "template", &options))
        answer(connection, options != nullptr ? options : "unknown", 200, false);
    else
        answer(connection, "unknown", status_without, false);
}

// 1: go on; 0: a command answered.
int commands_answer(CONNECTION_T* connection)
{
    if (command(connection, "prefetch")) {
        standin_prefetch_queue(connection);
        template_command_answer(connection, 404);
        return 0;
    }
    if (command(connection, "template")) {
        template_command_answer(connection, 200);
        return 0;
    }
    if (command(connection, "profiles")) {
        standin_command_page(connection);
        return 0;
    }
    if (command(connection, "offline")) connection->flags |= CONNECTION_OFFLINE;
    if (command(connection, "cache") || command(connection, "filter")) {
        standin_command_page(connection);
        return 0;
    }
    return 1;
}

// ---- checks, cache and route ----

// 1: go on; 0: answered.
int cache_lookup(CONNECTION_T* connection)
{
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_MISS);
    if (command(connection, "fresh") || !standin_cacheable(connection->request)) return 1;
    connection->cachemap = standin_cache_open(connection);
    if (connection->cachemap == nullptr) {
        statincr_cachemiss(connection);
        return 1;
    }
    return standin_cache_hit(connection);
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

// 1: go on; 0: answered.
int server_open(CONNECTION_T* connection)
{
    while (connection->server == nullptr) {
        if (connection->cachemap != nullptr && !(connection->flags & CONNECTION_REVALIDATE)) break;
        connection->flags &= ~CONNECTION_POOLED;
        connection->forward_mode = FORWARD_DIRECT;
        standin_forward_do(connection);
        int result = protocol_start(connection);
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
    int handled = standin_protocols_execute(scheme, connection);
    if (handled != -1) return handled;
    if (strcasecmp(scheme, "http") == 0) return protocol_http(connection);
    if (strcasecmp(scheme, "ftp") == 0) return standin_protocol_ftp(connection);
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
    std::string head = head_read(connection);
    if (head.empty()) {
        connection->keepalive_client = 0;
        return 0;
    }
    if (loglevel & LOGLEVEL_DEBUG)
        putlog_ip(LOGLEVEL_DEBUG, "request: ", connection->ip, "headers:\n%s",
                  header_masked(head.c_str()).c_str());
    if (!head_parse(connection, head, false)) return 0;
    keepalive_check_client(connection);
    if (standin_url_command_extract(connection) == 0) {
        request_drop(connection);
        return 0;
    }
    standin_taxoras_first(connection);
    standin_profiles_update(connection);
    request_drop(connection);
    head = head_processed(connection, head);
    if (head.empty()) {
        // Unanswered, so the connection cannot go on.
        connection->keepalive_client = 0;
        if (first_request(connection))
            putlog_ip(LOGLEVEL_WARNING, "", connection->ip,
                      "request: processors: headers: invalid results");
        return 0;
    }
    if (!head_parse(connection, head, true)) return 0;
    if (standin_url_command_extract(connection) == 0) {
        request_drop(connection);
        return 0;
    }
    standin_url_command_log(connection);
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
    standin_profiles_update(connection);
    if (standin_check_and_block(connection)) return 0;
    HEADER* request = connection->request;
    bool has_length = (request->flags & HEADER_LENGTH) != 0;
    if (has_length && request->content_length > connection->upload_limit) {
        request_log_fields(connection);
        answer(connection, "uploadlimit", 200, true);
        return 0;
    }
    connection->uploaded = has_length ? request->content_length : 0;
    bypass_check(connection);
    if (!(connection->permissions & ACCESS_URLCOMMANDS)) standin_url_commands_free(connection);
    if (command(connection, "limits")) {
        standin_command_page(connection);
        return 0;
    }
    if (standin_redirect_do(connection, 0) == 1) return 0;
    if (command(connection, "https")) {
        if (request->flags & HEADER_DEFAULTPORT) request->port = 443;
        connection->flags |= CONNECTION_HTTPS | CONNECTION_SSL;
    }
    slot_request(connection);
    standin_header_filter(connection, 1);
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
        standin_command_page(connection);
        return 0;
    }
    connection->flags |= CONNECTION_PROCESS;
    return dispatch(connection);
}

unsigned bypass_bit(char letter)
{
    switch (letter) {
    case 'a':
        return BYPASS_ANTIVIRUS;
    case 'c':
        return BYPASS_COOKIES;
    case 'd':
        return BYPASS_DNSBL;
    case 'e':
        return BYPASS_EXTERNAL;
    case 'f':
        return BYPASS_FILTER;
    case 'h':
        return BYPASS_HEADER;
    case 'i':
        return BYPASS_ICAP;
    case 'k':
        return BYPASS_KEYWORD;
    case 'm':
        return BYPASS_MIME;
    case 'p':
        return BYPASS_FORWARD;
    case 'r':
        return BYPASS_REDIRECT;
    case 'w':
        return BYPASS_REWRITE;
    default:
        return 0;
    }
}

// The access section's global field of trusted forwarders.
constexpr size_t ACCESS_TRUSTED_FORWARDERS = 1;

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

void bypass_check(CONNECTION_T* connection)
{
    if (!(connection->permissions & ACCESS_BYPASS)) return;
    const char* options = nullptr;
    if (!command(connection, "bypass", &options)) return;
    connection->bypass = options == nullptr ? ~0u : bypass_apply(connection->bypass, options);
}

unsigned bypass_apply(unsigned bypass, const char* options)
{
    bool setting = true;
    for (const char* p = options; *p != '\0'; p++) {
        if (*p == '+' || *p == '-') {
            setting = *p == '+';
            continue;
        }
        unsigned bit = bypass_bit(*p);
        bypass = setting ? bypass | bit : bypass & ~bit;
    }
    return bypass;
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

std::string forwarded_client(const char* value)
{
    const char* last = strrchr(value, ',');
    std::string client(last != nullptr ? last + 1 : value);
    client.erase(0, client.find_first_not_of(" \t"));
    client.erase(client.find_last_not_of(" \t") + 1);
    return client;
}
