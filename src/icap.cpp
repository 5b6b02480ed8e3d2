/*
 * Runs one ICAP exchange for a request or a held response body and puts the answer into the
 * connection. The processor functions at the end call process, which copies a matching service's
 * address under the read lock and passes it to protocol_icap. There the message is built, sent
 * over a pooled or new socket, and the reply read in wire order: ICAP head, HTTP head, body. While
 * that runs the service's socket sits in connection->server, so the ordinary head and body readers
 * work on it. The connection's own heads are replaced only after the reads, so a failure before
 * that leaves them in place.
 */
#include "icap.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blowfish.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "profiles.h"
#include "proto_http.h"
#include "registry.h"
#include "serverpool.h"
#include "socket.h"

ICAPSection* icap_section = nullptr;

namespace
{

using HeadPtr = std::unique_ptr<HEADER, void (*)(HEADER*)>;

constexpr size_t USER_TEXT_MAX = 255;
constexpr size_t ENCAPSULATED_MAX = 1023;

// Ties http_header_free to the head on every return path. A null head is allowed: it gives an
// empty pointer that frees nothing, so a failed parse can be wrapped first and tested after.
HeadPtr head_own(HEADER* head)
{
    return HeadPtr(head, http_header_free);
}

void passthrough_add(HEADER* head, const char* name, const std::string& value)
{
    HTTP_HEADER line;
    line.name = name;
    line.value = value;
    head->headers.push_back(line);
}

// Any mode without the RESPMOD bit gives REQMOD. The strings are duplicated, so the head does not
// depend on how long host and path live. The encapsulated value is left out here because
// message_build knows it only once the HTTP heads are rendered.
HeadPtr icap_head_build(const CONNECTION_T* connection, int mode, const std::string& host,
                        const std::string& path, int port)
{
    HeadPtr head = head_own(header_new());
    head->type = HEADER_ICAPREQUEST;
    head->method = xstrdup((mode & ICAP_MODE_RESPMOD) ? "RESPMOD" : "REQMOD");
    head->proto = xstrdup("icap");
    head->host = xstrdup(host.c_str());
    head->file = xstrdup(path.c_str());
    head->port = port;
    passthrough_add(head.get(), "X-Client-IP", text_or_empty(connection->ip));
    if (connection->username != nullptr) {
        char user[USER_TEXT_MAX + 1];
        // snprintf returns the length the full text would have had, not what it wrote, so a long
        // username must be capped to the 255 bytes really in the buffer.
        int length = snprintf(user, sizeof user, "Local://%s", connection->username);
        size_t n = std::min(static_cast<size_t>(length), USER_TEXT_MAX);
        std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
        to64frombits(encoded.data(), user, n);
        // Cuts the string at the encoder's terminator, so no NUL bytes end up in the header line.
        encoded.resize(strlen(encoded.c_str()));
        passthrough_add(head.get(), "X-Authenticated-User", encoded);
    }
    header_complete(head.get());
    return head;
}

// The client's request as the service sees it. The client's credentials for
// this proxy are its own business, never a third party's: the user's name
// goes in X-Authenticated-User instead.
void request_render(Filebuf* out, CONNECTION_T* connection)
{
    // Both fields are set aside for the rendering and must be back before this returns, or the
    // rest of the request would run without the client's credentials and with a changed flag.
    char* credentials = connection->proxy_authorization;
    unsigned authflags = connection->authflags;
    connection->proxy_authorization = nullptr;
    connection->authflags |= AUTH_PROXY_CREDENTIALS_USED;
    header_send_filebuf(out, connection->request, connection, HEADER_MODE_PARENT);
    connection->proxy_authorization = credentials;
    connection->authflags = authflags;
}

// The whole ICAP request but its body: the ICAP head, then the encapsulated
// HTTP heads the Encapsulated value points into.
void message_build(Filebuf* out, CONNECTION_T* connection, const Filebuf* body, int mode,
                   HEADER* head)
{
    // The heads are rendered into their own buffer first: on the wire they follow the ICAP head,
    // but that head has to state their sizes.
    Filebuf heads;
    request_render(&heads, connection);
    // Taken before the response head is appended, so it is also the offset at which that head
    // starts.
    int request_length = heads.size;
    // An empty body is announced as null-body, and exchange then sends no chunks. Both decide by
    // body->size; if they disagreed, the service would wait for a body or meet one it was not told
    // of.
    const char* body_kind =
        body->size > 0 ? (mode & ICAP_MODE_RESPMOD ? "res-body" : "req-body") : "null-body";
    char value[ENCAPSULATED_MAX + 1];
    if (mode & ICAP_MODE_RESPMOD) {
        header_send_filebuf(&heads, connection->response, connection, HEADER_MODE_CLIENT);
        // With a request head of 300 bytes and a response head of 200 this gives "req-hdr=0,
        // res-hdr=300, res-body=500": heads.size now covers both.
        snprintf(value, sizeof value, "req-hdr=0, res-hdr=%d, %s=%d", request_length, body_kind,
                 heads.size);
    } else {
        snprintf(value, sizeof value, "req-hdr=0, %s=%d", body_kind, request_length);
    }
    head->encapsulated = xstrdup(value);
    header_send_filebuf(out, head, connection, HEADER_MODE_SERVER);
    out->Add(heads.data, heads.size);
}

// The service's socket stands in for the connection's server socket while
// the exchange runs; the previous one is back when it ends, however it ends.
class ServiceSocket
{
public:
    // The previous server socket is noted once, here, so it is the one restored however many
    // sockets take goes through.
    explicit ServiceSocket(CONNECTION_T* connection)
        : connection_(connection), saved_(connection->server)
    {
    }
    ~ServiceSocket() { drop(); }
    ServiceSocket(const ServiceSocket&) = delete;
    ServiceSocket& operator=(const ServiceSocket&) = delete;

    // Owns the socket from here on. An earlier one is deleted first, so a retry in exchange leaks
    // nothing.
    void take(Socket* socket)
    {
        drop();
        socket_ = socket;
        connection_->server = socket;
    }
    // release runs before the delete, so connection->server never points at a deleted socket. With
    // nothing held it deletes null, which does nothing, so repeated calls are harmless.
    void drop() { delete release(); }
    // Hands ownership to the caller; the destructor then has nothing left to delete.
    Socket* release()
    {
        Socket* socket = socket_;
        socket_ = nullptr;
        connection_->server = saved_;
        return socket;
    }

private:
    CONNECTION_T* connection_;
    Socket* saved_;
    Socket* socket_ = nullptr;
};

// A pooled connection to the service, else a new one (*pooled false); NULL
// when none can be had.
Socket* service_connect(CONNECTION_T* connection, const std::string& host, int port,
                        const SERVERPOOL_ROUTE& route, bool* pooled)
{
    Socket* socket = global->serverpool->Find("icap", host.c_str(), port, nullptr, nullptr, route);
    *pooled = socket != nullptr;
    if (socket != nullptr) return socket;
    // A negative descriptor means that the connect failed, and no Socket is made for it.
    int fd = net_connect(host.c_str(), port, route.bind_address,
                         general_section->ctimeout_get(connection));
    return fd < 0 ? nullptr : new Socket(fd);
}

// The reply head, NULL when none came whole.
char* reply_head_get(CONNECTION_T* connection, int timeout)
{
    // A head cut short is freed here, so the caller gets either a whole text, which it must free,
    // or null.
    HEAD_READ result = HEAD_READ_NOTHING;
    char* text = header_get(connection, NET_SIDE_SERVER, timeout, &result);
    if (text != nullptr && result != HEAD_READ_WHOLE) {
        free(text);
        return nullptr;
    }
    return text;
}

// Sends the request and reads the reply head, on pooled connections while
// they give no reply and at last on a new one. NULL on failure.
char* exchange(CONNECTION_T* connection, ServiceSocket* service, Filebuf* message, Filebuf* body,
               const std::string& host, int port, const SERVERPOOL_ROUTE& route)
{
    // A pooled connection may have been closed by the service while idle, which shows only when no
    // reply comes, so that failure leads to another try. The failed socket is deleted rather than
    // pooled again, and a failure on a new connection ends the loop.
    int timeout = general_section->timeout_get(connection);
    for (;;) {
        bool pooled = false;
        Socket* socket = service_connect(connection, host, port, route, &pooled);
        if (socket == nullptr) return nullptr;
        service->take(socket);
        // The sends are not tested: a failed one shows up below as a reply head that does not
        // come.
        net_filebuf_send(message, connection, NET_SIDE_SERVER);
        if (body->size > 0) net_filebuf_send_chunked(body, connection, NET_SIDE_SERVER);
        char* text = reply_head_get(connection, timeout);
        // The socket stays with service, because the HTTP head and the body are still to be read
        // from it.
        if (text != nullptr) return text;
        service->drop();
        if (!pooled) {
            putlog(LOGLEVEL_ICAP, "error reading response from ICAP server");
            return nullptr;
        }
    }
}

// 0 when the status ends the exchange with the message unchanged.
int status_accept(int code)
{
    // Codes outside these cases, 200 among them, return 1, and the caller goes on to look at the
    // Encapsulated value.
    if (code == 204) {
        putlog(LOGLEVEL_ICAP, "no modification needed");
    } else if (code >= 400 && code <= 499) {
        putlog(LOGLEVEL_ICAP, "ICAP response indicates client error");
    } else if (code >= 500 && code <= 599) {
        putlog(LOGLEVEL_ICAP, "ICAP response indicates server error");
    } else {
        return 1;
    }
    return 0;
}

// The chunked body after the encapsulated head, read with that head in the
// place of the connection's response and no callback watching; NULL when it
// did not come whole.
std::unique_ptr<Filebuf> reply_body_read(CONNECTION_T* connection, HEADER* carrier)
{
    // These two bits get the caller's values back after the transfer; other flag bits the transfer
    // changes stay changed.
    const unsigned kept = CONNECTION_NOCALLBACK | CONNECTION_FAILED;
    // The transfer needs a head to read by, so a body that came without one gets a blank head that
    // lives until this function returns.
    HeadPtr blank = head_own(carrier == nullptr ? header_new() : nullptr);
    if (carrier == nullptr) carrier = blank.get();
    // ICAP sends encapsulated bodies chunked whatever the HTTP head says. A Content-Length there
    // describes the plain content, and reading by it would take chunk sizes for data. The apply
    // functions set the framing right afterwards.
    carrier->chunked = 1;
    carrier->flags &= ~HEADER_LENGTH;
    HEADER* response = connection->response;
    unsigned flags = connection->flags;
    connection->response = carrier;
    // An earlier failure is cleared first, so that the test after the transfer speaks of this body
    // alone; the old bit comes back below.
    connection->flags = (flags & ~CONNECTION_FAILED) | CONNECTION_NOCALLBACK;
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(connection, NET_SIDE_SERVER));
    bool whole = !(connection->flags & CONNECTION_FAILED);
    connection->flags = (connection->flags & ~kept) | (flags & kept);
    // The carrier belongs to the caller or to blank. Left in connection->response it would be
    // freed twice or used after it is gone.
    connection->response = response;
    if (!whole) body.reset();
    return body;
}

// The head's framing for the body it now goes with.
void length_set(HEADER* head, int size)
{
    head->chunked = 0;
    head->flags |= HEADER_LENGTH;
    head->content_length = static_cast<uint64_t>(size);
}

// Takes the reply body into target, or empties target when none came.
void body_take(Filebuf* target, Filebuf* reply_body)
{
    // Swapping copies no data. The target's old content moves to the other buffer and goes when
    // that one does.
    Filebuf empty;
    target->Swap(reply_body != nullptr ? reply_body : &empty);
}

// Takes ownership of the head. For RESPMOD a missing reply body means that only the head changed,
// so the held body stays. For REQMOD body still holds the request's content, which must not go out
// as the answer, so a missing reply body empties it.
void response_apply(CONNECTION_T* connection, Filebuf* body, int mode, HeadPtr response,
                    Filebuf* reply_body)
{
    http_header_free(connection->response);
    connection->response = response.release();
    if (mode & ICAP_MODE_RESPMOD) {
        if (reply_body != nullptr) body->Swap(reply_body);
        length_set(connection->response, body->size);
        putlog(LOGLEVEL_ICAP, "response modified");
    } else {
        body_take(body, reply_body);
        length_set(connection->response, body->size);
        putlog(LOGLEVEL_ICAP, "request satisfied");
    }
}

void request_apply(CONNECTION_T* connection, Filebuf* body, int mode, HeadPtr request,
                   Filebuf* reply_body)
{
    if (mode & ICAP_MODE_RESPMOD) {
        putlog(LOGLEVEL_ICAP, "got request modification when expecting response modification");
        return;
    }
    // The service never saw the client's credentials; a parent still must.
    HEADER* old = connection->request;
    // Credentials the service put in itself are kept. The old ones are duplicated because the old
    // head is freed below.
    if (request->proxy_authorization == nullptr && old->proxy_authorization != nullptr)
        request->proxy_authorization = xstrdup(old->proxy_authorization);
    // The head the service saw always asked for keep-alive; whether the
    // client's connection stays open is still the client's choice.
    request->keepalive = old->keepalive;
    request->proxy_keepalive = old->proxy_keepalive;
    http_header_free(old);
    connection->request = request.release();
    body_take(body, reply_body);
    // The body read above was chunked; what goes on is the body as it is now.
    connection->request->chunked = 0;
    // A GET without a body or a length stays without a length. A head that came with a length of
    // 120 but no body gets 0, so the next server does not wait for bytes that never come.
    if (body->size > 0 || (connection->request->flags & HEADER_LENGTH))
        length_set(connection->request, body->size);
    putlog(LOGLEVEL_ICAP, "request modified");
}

// The HTTP head after the ICAP head: a request when req-hdr is 0, else a
// response. NULL when it did not come or does not parse.
HeadPtr encapsulated_head_get(CONNECTION_T* connection, bool request)
{
    // The HTTP head follows the ICAP head directly on the same socket and ends at its own blank
    // line, so its length need not be worked out from the offsets.
    char* text = reply_head_get(connection, general_section->timeout_get(connection));
    HeadPtr head = head_own(text == nullptr ? nullptr
                            : request       ? http_header_parse_request(text)
                                            : http_header_parse_response(text));
    free(text);
    return head;
}

// Matches the name without regard to case and returns a pointer into piece just past it:
// "res-hdr=300" with "res-hdr=" gives "300".
const char* piece_value(const char* piece, const char* name)
{
    size_t length = strlen(name);
    return strncasecmp(piece, name, length) == 0 ? piece + length : nullptr;
}

} // namespace

ICAP::ICAP(const Item& item)
    : enabled(item.field(ICAP_ENABLED, Field::BOOL).value),
      comment(item.field(ICAP_COMMENT, Field::STRING).raw),
      profiles(item.field(ICAP_PROFILES, Field::STRING_LIST).strings),
      host(item.field(ICAP_HOST, Field::STRING).raw),
      path(item.field(ICAP_PATH, Field::STRING).raw), port(item.field(ICAP_PORT, Field::INT).value),
      modes(item.field(ICAP_MODES, Field::INT).value)
{
    processors.Add(icap_reqmod, PROCESSOR_REQMOD);
    processors.Add(icap_respmod, PROCESSOR_RESPMOD);
    processors.Add(icap_buffcheck, PROCESSOR_BUFFCHECK);
}

// enabled points into the section's globals instead of holding a copy, so a changed setting counts
// without a call to update.
ICAPSection::ICAPSection()
    : Section("icap", SECTION_RWLOCK), enabled(&globals.at(ICAP_GLOBAL_ENABLED, Field::BOOL).value)
{
    ASSERT(subsections.size() > ICAP_SERVICES);
}

// The clear invalidates every pointer find has returned, which is why no caller keeps one past its
// read lock.
void ICAPSection::update()
{
    services.clear();
    for (const Item& item : subsections[ICAP_SERVICES].items)
        services.emplace_back(item);
}

// The first match in list order wins. A service with modes 3 serves both directions, since 3 & 2
// and 3 & 1 are both nonzero; one without a host or a path is passed over.
const ICAP* ICAPSection::find(const CONNECTION_T* connection, int modes) const
{
    if (*enabled == 0 || (connection->bypass & BYPASS_ICAP)) return nullptr;
    for (const ICAP& service : services)
        if (service.enabled && profile_find(connection->profiles, service.profiles) &&
            (service.modes & modes) && !service.host.empty() && !service.path.empty())
            return &service;
    return nullptr;
}

int ICAPSection::check_match(CONNECTION_T* connection, int modes)
{
    ReadLock lock(*this);
    return find(connection, modes) != nullptr ? 1 : 0;
}

int ICAPSection::process(CONNECTION_T* connection, Filebuf* body, int mode)
{
    // The lock covers only the copying. The exchange can last as long as the network timeouts, and
    // holding the lock through it would keep a configuration update waiting.
    std::string host, path;
    int port;
    {
        ReadLock lock(*this);
        const ICAP* service = find(connection, mode);
        if (service == nullptr) return 0;
        host = service->host;
        path = service->path;
        port = service->port;
    }
    return protocol_icap(connection, body, mode, host, path, port);
}

int ICAPSection::protocol_icap(CONNECTION_T* connection, Filebuf* body, int mode,
                               const std::string& host, const std::string& path, int port)
{
    HeadPtr head = icap_head_build(connection, mode, host, path, port);
    Filebuf message;
    message_build(&message, connection, body, mode, head.get());

    // The same route goes to the pool's Find and later to its Add, so a connection is reused only
    // with the bind address it was made with.
    SERVERPOOL_ROUTE route;
    route.bind_address = network_section->interface_select(connection);
    // From here each early return deletes the service's socket and restores the server socket
    // through this object's destructor, a 204 reply included.
    ServiceSocket service(connection);
    char* text = exchange(connection, &service, &message, body, host, port, route);
    if (text == nullptr) return 0;
    HeadPtr reply = head_own(http_header_parse_response(text));
    free(text);
    if (!reply) {
        putlog(LOGLEVEL_ICAP, "error parsing header from ICAP server");
        return 0;
    }
    if (!status_accept(reply->code)) return 0;
    if (reply->encapsulated == nullptr) {
        putlog(LOGLEVEL_ICAP, "ICAP response without encapsulatd header");
        return 0;
    }
    ENCAPSULATION offsets = encapsulation_parse(reply->encapsulated);
    if (offsets.req_body >= 0 && offsets.res_body >= 0) {
        putlog(LOGLEVEL_ICAP, "unable to handle response with both bodies");
        return 0;
    }
    // Offset 0 marks the part that comes first. A REQMOD reply of "res-hdr=0, res-body=137" is
    // therefore read as a response, which answers the request in the service's name.
    bool is_request = offsets.req_hdr == 0;
    HeadPtr http = head_own(nullptr);
    if (is_request || offsets.res_hdr == 0) {
        http = encapsulated_head_get(connection, is_request);
        if (!http) return 0;
    }
    std::unique_ptr<Filebuf> reply_body;
    if (offsets.req_body >= 0 || offsets.res_body >= 0) {
        reply_body = reply_body_read(connection, http.get());
        if (!reply_body) return 0;
    }
    if (is_request)
        request_apply(connection, body, mode, std::move(http), reply_body.get());
    else if (offsets.res_hdr == 0)
        response_apply(connection, body, mode, std::move(http), reply_body.get());

    // Pooling comes after the reads, since bytes left on the socket would be taken for the start
    // of the next reply. release also puts the connection's own server socket back.
    if (reply->keepalive == 1)
        global->serverpool->Add(service.release(), "icap", host.c_str(), port, nullptr, nullptr,
                                route);
    return 1;
}

ENCAPSULATION ICAPSection::encapsulation_parse(const char* value)
{
    // "req-hdr=0, null-body=170" gives req_hdr 0 and null_body 170 and leaves the other three at
    // -1. When a name comes twice, the later one counts.
    ENCAPSULATION offsets;
    struct {
        const char* name;
        int ENCAPSULATION::*offset;
    } const parts[] = {
        {"req-hdr=", &ENCAPSULATION::req_hdr},     {"res-hdr=", &ENCAPSULATION::res_hdr},
        {"req-body=", &ENCAPSULATION::req_body},   {"res-body=", &ENCAPSULATION::res_body},
        {"null-body=", &ENCAPSULATION::null_body},
    };
    std::string text(value);
    for (const std::string& raw : StringList(text, ',')) {
        // The space that usually follows a comma would otherwise keep the name from matching at
        // the start of the piece.
        const char* piece = raw.c_str() + strspn(raw.c_str(), " \t");
        for (const auto& part : parts) {
            const char* number = piece_value(piece, part.name);
            if (number != nullptr) offsets.*part.offset = atoi(number);
        }
    }
    return offsets;
}

// Only asks whether a RESPMOD service applies. icap_respmod looks the service up again, and if the
// configuration has changed by then and none is found, the response goes on unmodified.
int icap_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return icap_section->check_match(connection, ICAP_MODE_RESPMOD);
}

// The result of process is not used: a modified request also gives 1 there, while here only a
// response set on the connection counts as an answer.
int icap_reqmod(CONNECTION_T* connection, Filebuf* body)
{
    icap_section->process(connection, body, ICAP_MODE_REQMOD);
    return connection->response != nullptr ? 1 : 0;
}

int icap_respmod(CONNECTION_T* connection, Filebuf* body)
{
    // The head must state the held body's length before it is rendered for the service. It also
    // stays right when the exchange fails and the original response goes out.
    length_set(connection->response, body->size);
    icap_section->process(connection, body, ICAP_MODE_RESPMOD);
    return 1;
}
