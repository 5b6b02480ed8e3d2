#include "upstream.h"

#include <ntlm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "blowfish.h"
#include "connection.h"
#include "dnscache.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_connect.h"
#include "proto_http.h"
#include "serverpool.h"
#include "socket.h"
#include "socks.h"
#include "templates.h"

std::mutex ntlm_lock;

namespace
{

// The longest credential value sent to a parent.
constexpr size_t CREDENTIALS_MAX = 4094;
// The wait for a parent's NTLM challenge, in seconds.
constexpr int NTLM_CHALLENGE_TIMEOUT = 1;

int connect_timeout(CONNECTION_T* connection)
{
    return general_section ? general_section->ctimeout_get(connection) : SOCKET_TIMEOUT_DEFAULT;
}

bool via_parent(const CONNECTION_T* connection)
{
    return connection->forward_mode == FORWARD_HTTP;
}

void peer_log(CONNECTION_T* connection)
{
    LogEntry& entry = connection->logentry;
    switch (connection->forward_mode) {
    case FORWARD_HTTP:
    case FORWARD_SOCKS4:
    case FORWARD_CONNECT:
        entry.peer = text_or_empty(connection->forward_host);
        break;
    default:
        entry.peer = text_or_empty(connection->request->host);
        entry.set_peercode(DIRECT);
        break;
    }
}

// The host a pooled or new connection of this route reaches first.
const char* first_host(const CONNECTION_T* connection)
{
    if (via_parent(connection) && connection->forward_host != nullptr)
        return connection->forward_host;
    return connection->request->host;
}

int first_port(const CONNECTION_T* connection)
{
    return via_parent(connection) ? connection->forward_port : connection->request->port;
}

// An HTTP request that header_get_reconnect sends again when its pooled
// connection turns out closed.
bool resendable(const CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    return method_repeatable(request->method) &&
           (via_parent(connection) || strcasecmp(text_or_empty(request->proto), "http") == 0);
}

// probe: every match is probed before it is taken, as after a pooled
// connection turned out closed (a server that went away took those parked
// beside it too).
Socket* pool_find(CONNECTION_T* connection, bool probe)
{
    if (global == nullptr || global->serverpool == nullptr) return nullptr;
    const HEADER* request = connection->request;
    return global->serverpool->Find(request->proto, first_host(connection), first_port(connection),
                                    request->user, request->password, serverpool_route(connection),
                                    !probe && resendable(connection));
}

// The SOCKS server or the CONNECT parent on the server socket opens the path
// to the request's host: 1, or why not (the page to send).
int intermediate_reach(CONNECTION_T* connection)
{
    switch (connection->forward_mode) {
    case FORWARD_SOCKS4:
        return proxy_socks4(connection);
    case FORWARD_SOCKS5:
        return proxy_socks5(connection);
    default:
        return proxy_connect(connection) == 1 ? 1 : ERR_NOCONNECT;
    }
}

// A peer that does not take the connection is down for a while, so the
// next choices pass it by.
int peer_connect(CONNECTION_T* connection, in_addr from, int timeout)
{
    int fd = net_connect(connection->forward_host, connection->forward_port, from, timeout);
    if (fd < 0 && forward_section != nullptr) forward_section->peer_failed(connection);
    return fd;
}

int route_connect(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    int timeout = connect_timeout(connection);
    in_addr from = connection->bind_address;
    switch (connection->forward_mode) {
    case FORWARD_HTTP: {
        int fd = peer_connect(connection, from, timeout);
        if (fd < 0) putlog(LOGLEVEL_ERROR, "network: connection to proxy server failed");
        return fd;
    }
    case FORWARD_SOCKS4:
    case FORWARD_SOCKS5:
    case FORWARD_CONNECT: {
        int fd = peer_connect(connection, from, timeout);
        if (fd < 0) return fd;
        connection->server = new Socket(fd);
        int reached = intermediate_reach(connection);
        // A parent's challenge may have brought a new connection to it.
        if (reached == 1 && connection->server != nullptr) return connection->server->fd;
        putlog(LOGLEVEL_ERROR, "%s",
               connection->forward_mode == FORWARD_SOCKS4
                   ? "network: connection to socks4 server failed"
               : connection->forward_mode == FORWARD_SOCKS5
                   ? "network: connection to socks5 server failed"
                   : "network: connection to proxy failed");
        delete connection->server;
        connection->server = nullptr;
        return reached == 1 ? ERR_NOCONNECT : reached;
    }
    default:
        return net_connect(request->host, request->port, from, timeout);
    }
}

// An error page for a request given up; a body still unread makes the
// client connection unusable.
void upstream_error(CONNECTION_T* connection, const char* page, int status)
{
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;
    if (template_section != nullptr) template_section->send(page, connection, status);
}

void dns_purge(CONNECTION_T* connection)
{
    net_dns_purge(connection->request->host);
    putlog(LOGLEVEL_ADVICE, "purge dns");
}

void credentials_set(CONNECTION_T* connection, const char* scheme, const void* bytes, size_t n)
{
    std::string value(scheme);
    std::string coded(4 * ((n + 2) / 3) + 1, '\0');
    to64frombits(coded.data(), bytes, n);
    value += coded.c_str();
    if (value.size() > CREDENTIALS_MAX) value.resize(CREDENTIALS_MAX);
    free(connection->proxy_authorization);
    connection->proxy_authorization = xstrdup(value.c_str());
}

void credentials_clear(CONNECTION_T* connection)
{
    free(connection->proxy_authorization);
    connection->proxy_authorization = nullptr;
}

std::string user_colon_password(const char* user, const char* password)
{
    return std::string(text_or_empty(user)) + ":" + text_or_empty(password);
}

// The client closed or failed while its request was out; a connection
// without one (a prefetch) has none to lose.
bool client_left(const CONNECTION_T* connection)
{
    return connection->client != nullptr && !(connection->flags & CONNECTION_NOCLIENT) &&
           connection->client->Gone();
}

// A head cut short or refused was an answer, however broken: the request
// is never sent again.
char* head_read(CONNECTION_T* connection, int timeout, bool* broken)
{
    HEAD_READ how = HEAD_READ_NOTHING;
    char* head = header_get(connection, NET_SIDE_SERVER, timeout, &how);
    // An HTTP/0.9 answer has no head: what came is its body, ended by the
    // server's close.
    bool simple = how == HEAD_READ_CUT && head != nullptr && strncasecmp(head, "HTTP/", 5) != 0;
    *broken = !simple && (how == HEAD_READ_CUT || how == HEAD_READ_REFUSED);
    if ((how == HEAD_READ_WHOLE || simple) && head != nullptr) return head;
    free(head);
    return nullptr;
}

char* broken_head(CONNECTION_T* connection)
{
    putlog(LOGLEVEL_ERROR, "Bad response from server");
    connection->keepalive_server = 0;
    connection->keepalive_client = 0;
    upstream_error(connection, "badresponse", 400);
    return nullptr;
}

struct SAVED_REQUEST {
    int keepalive_server;
    char* method;
    int flags;
    uint64_t content_length;
};

SAVED_REQUEST ntlm_request_save(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    SAVED_REQUEST saved = {connection->keepalive_server, request->method, request->flags,
                           request->content_length};
    connection->keepalive_server = 1;
    request->method = xstrdup("GET");
    request->flags &= ~HEADER_LENGTH;
    request->content_length = 0;
    return saved;
}

void ntlm_request_restore(CONNECTION_T* connection, const SAVED_REQUEST& saved)
{
    HEADER* request = connection->request;
    connection->keepalive_server = saved.keepalive_server;
    free(request->method);
    request->method = saved.method;
    request->flags = saved.flags;
    request->content_length = saved.content_length;
}

// A challenge whose body was read and dropped goes on without one.
void challenge_body_gone(HEADER* response)
{
    response->flags |= HEADER_LENGTH;
    response->content_length = 0;
    response->chunked = 0;
}

// The connection that answers a parent's challenge, its body read: the one
// it came on, or a new one when the parent closed after it or when that one
// still waits for the rest of a body the parent answered early. False when
// no new one opens: the challenge then goes to the client.
bool challenge_connection_ready(CONNECTION_T* connection)
{
    http_transfer_discard(connection, NET_SIDE_SERVER);
    if (connection->keepalive_server != 0 || protocol_reconnect(connection) >= 0) return true;
    challenge_body_gone(connection->response);
    return false;
}

// The parent's NTLM challenge after the negotiate message, or an empty text.
std::string ntlm_challenge_read(CONNECTION_T* connection, bool* replaced)
{
    bool broken = false;
    char* text = head_read(connection, NTLM_CHALLENGE_TIMEOUT, &broken);
    if (text == nullptr) return "";
    HEADER* head = http_header_parse_response(text);
    free(text);
    if (head == nullptr || (head->flags & HEADER_MALFORMED)) {
        http_header_free(head);
        return "";
    }
    http_header_free(connection->response);
    connection->response = head;
    *replaced = true;
    const char* offer = head->proxy_authenticate;
    if (offer == nullptr || strncasecmp(offer, "NTLM ", 5) != 0) return "";
    std::string challenge(offer + 5);
    http_transfer_discard(connection, NET_SIDE_SERVER);
    return challenge;
}

} // namespace

int method_repeatable(const char* method)
{
    static const char* const REPEATABLE[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    if (method == nullptr) return 0;
    for (const char* name : REPEATABLE)
        if (strcmp(method, name) == 0) return 1;
    return 0;
}

namespace
{

// protocol_start, probing as pool_find does.
int server_start(CONNECTION_T* connection, bool probe)
{
    connection->keepalive_server = 0;
    connection->flags &= ~CONNECTION_POOLED;
    peer_log(connection);
    if (network_section != nullptr)
        connection->bind_address = network_section->interface_select(connection);

    const HEADER* request = connection->request;
    if (request->type != HEADER_CONNECT && !(request->flags & HEADER_LENGTH)) {
        Socket* pooled = pool_find(connection, probe);
        if (pooled != nullptr) {
            connection->flags |= CONNECTION_POOLED;
            connection->keepalive_server = 1;
            connection->server = pooled;
            return pooled->fd;
        }
    }

    int fd = route_connect(connection);
    if (fd < 0) {
        connection->server = nullptr;
        return fd;
    }
    if (connection->server == nullptr) connection->server = new Socket(fd);
    if ((connection->flags & CONNECTION_SSL) &&
        !connection->server->Encrypt(1, first_host(connection), connect_timeout(connection))) {
        putlog(LOGLEVEL_ERROR, "network: TLS with %s failed",
               text_or_empty(first_host(connection)));
        delete connection->server;
        connection->server = nullptr;
        return ERR_UNKNOWN;
    }
    return fd;
}

} // namespace

int protocol_start(CONNECTION_T* connection)
{
    return server_start(connection, false);
}

int protocol_reconnect(CONNECTION_T* connection)
{
    delete connection->server;
    connection->server = nullptr;
    if (connection->client != nullptr) connection->client->Flush(connect_timeout(connection));
    return server_start(connection, true);
}

int upstream_head_mode(const CONNECTION_T* connection)
{
    return via_parent(connection) ? HEADER_MODE_PARENT : HEADER_MODE_SERVER;
}

void upstream_request_resend(CONNECTION_T* connection)
{
    header_send(connection->request, connection, NET_SIDE_SERVER, upstream_head_mode(connection));
    if ((connection->request->flags & HEADER_LENGTH) && connection->request_body != nullptr)
        net_filebuf_send(connection->request_body, connection, NET_SIDE_SERVER);
}

char* header_get_reconnect(CONNECTION_T* connection, int timeout)
{
    bool broken = false;
    char* head = head_read(connection, timeout, &broken);
    if (head != nullptr) return head;
    if (broken) return broken_head(connection);

    // The wait also ends when the client goes away: that says nothing of
    // the server, which is neither forgotten by name nor asked again.
    bool gone = client_left(connection);
    bool authenticating = connection->flags & CONNECTION_PROXYAUTH;
    if ((connection->keepalive_server == 0 && !authenticating) || gone) {
        upstream_error(connection, "noconnect", 503);
        if (!gone) dns_purge(connection);
        return nullptr;
    }
    if (connection->flags & CONNECTION_POSTSTREAM) {
        putlog(LOGLEVEL_WARNING, "request: server dropped connection during direct POST");
        connection->keepalive_client = 0;
        return nullptr;
    }
    // The server may have acted on the request before it closed: only a
    // request that is safe to repeat goes again.
    if (!authenticating && !method_repeatable(connection->request->method)) {
        upstream_error(connection, "noconnect", 503);
        return nullptr;
    }

    int code;
    while ((code = protocol_reconnect(connection)) >= 0) {
        upstream_request_resend(connection);
        head = head_read(connection, timeout, &broken);
        if (head != nullptr) return head;
        if (broken) return broken_head(connection);
        if (connection->keepalive_server != 1) {
            upstream_error(connection, "noconnect", 503);
            return nullptr;
        }
    }
    upstream_error(connection, error_to_template(code), 503);
    return nullptr;
}

int proxy_authenticate(CONNECTION_T* connection)
{
    const char* offer = connection->response->proxy_authenticate;
    if (offer == nullptr) return 0;
    if (strcasecmp(offer, "NTLM") == 0) return send_ntlm_response(connection);
    if (strncasecmp(offer, "Basic", 5) == 0) return send_basic_response(connection);
    return 0;
}

int send_basic_response(CONNECTION_T* connection)
{
    if (!challenge_connection_ready(connection)) return 0;
    std::string pair = user_colon_password(connection->forward_user, connection->forward_password);
    credentials_set(connection, "Basic ", pair.data(), pair.size());
    header_send(connection->request, connection, NET_SIDE_SERVER, HEADER_MODE_PARENT);
    credentials_clear(connection);
    return 1;
}

int send_ntlm_response(CONNECTION_T* connection)
{
    // The whole handshake then runs on that one connection.
    if (!challenge_connection_ready(connection)) return 0;
    SAVED_REQUEST saved = ntlm_request_save(connection);

    tSmbNtlmAuthRequest negotiate;
    {
        std::lock_guard<std::mutex> lock(ntlm_lock);
        buildSmbNtlmAuthRequest(&negotiate, text_or_empty(connection->forward_user),
                                text_or_empty(connection->forward_domain));
    }
    credentials_set(connection, "NTLM ", &negotiate, SmbLength(&negotiate));
    header_send(connection->request, connection, NET_SIDE_SERVER, HEADER_MODE_PARENT);
    credentials_clear(connection);

    bool replaced = false;
    std::string coded = ntlm_challenge_read(connection, &replaced);
    tSmbNtlmAuthChallenge challenge;
    memset(&challenge, 0, sizeof challenge);
    if (coded.empty() ||
        from64tobits(reinterpret_cast<char*>(&challenge), coded.c_str(), sizeof challenge) <= 0) {
        ntlm_request_restore(connection, saved);
        // The handshake left the connection in an unknown state; the 407
        // whose body is gone goes to the client without one.
        connection->keepalive_server = 0;
        if (!replaced) challenge_body_gone(connection->response);
        return 0;
    }
    tSmbNtlmAuthResponse answer;
    {
        std::lock_guard<std::mutex> lock(ntlm_lock);
        buildSmbNtlmAuthResponse(&challenge, &answer, text_or_empty(connection->forward_user),
                                 text_or_empty(connection->forward_password));
    }
    credentials_set(connection, "NTLM ", &answer, SmbLength(&answer));
    ntlm_request_restore(connection, saved);
    header_send(connection->request, connection, NET_SIDE_SERVER, HEADER_MODE_PARENT);
    credentials_clear(connection);
    return 1;
}

int authenicate_basic_response(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    std::string pair = user_colon_password(request->user, request->password);
    std::string coded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    to64frombits(coded.data(), pair.data(), pair.size());
    free(request->authorization);
    request->authorization = xstrdup((std::string("Basic ") + coded.c_str()).c_str());
    header_send(request, connection, NET_SIDE_SERVER, HEADER_MODE_SERVER);
    free(request->authorization);
    request->authorization = nullptr;
    return 1;
}
