#include "proto_connect.h"

#include <cstdint>
#include <cstdlib>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "socket.h"
#include "stages.h"
#include "templates.h"
#include "upstream.h"

namespace
{

constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr int STATUS_TUNNEL_OPEN = 200;
constexpr int STATUS_PROXY_AUTH = 407;

enum class PARENT_ANSWER { open, refused, none };

int head_timeout(const CONNECTION_T* connection)
{
    return general_section != nullptr ? general_section->timeout_get(connection)
                                      : SOCKET_TIMEOUT_DEFAULT;
}

int write_timeout(const CONNECTION_T* connection)
{
    return general_section != nullptr ? general_section->ctimeout_get(connection)
                                      : SOCKET_TIMEOUT_DEFAULT;
}

// The parent's next head, parsed into the connection's response; false when
// none came whole in time or it does not parse. Text without a status line
// parses as an HTTP/0.9 answer, which is no answer to a CONNECT.
bool parent_answer_read(CONNECTION_T* connection)
{
    HEAD_READ how = HEAD_READ_NOTHING;
    char* text = header_get(connection, NET_SIDE_SERVER, head_timeout(connection), &how);
    HEADER* answer =
        how == HEAD_READ_WHOLE && text != nullptr ? http_header_parse_response(text) : nullptr;
    free(text);
    http_header_free(connection->response);
    connection->response = nullptr;
    if (answer == nullptr || (answer->flags & HEADER_MALFORMED) || answer->version == 0) {
        http_header_free(answer);
        return false;
    }
    connection->response = answer;
    return true;
}

// The parent's first 407 answered with the route's credentials: true when
// the CONNECT went again. Whether the parent keeps its connection decides
// where the answer goes; the client's own keep-alive is not its business.
bool parent_challenge_answered(CONNECTION_T* connection)
{
    if (connection->response->code != STATUS_PROXY_AUTH ||
        (connection->flags & CONNECTION_PROXYAUTH) || connection->forward_user == nullptr)
        return false;
    int keepalive_client = connection->keepalive_client;
    keepalive_check_server(connection);
    connection->keepalive_client = keepalive_client;
    if (proxy_authenticate(connection) != 1) return false;
    connection->flags |= CONNECTION_PROXYAUTH;
    return true;
}

// Sends the CONNECT head of the request to the parent and reads its answer,
// through one challenge; who names the parent in the debug line.
PARENT_ANSWER parent_tunnel_ask(CONNECTION_T* connection, const char* who)
{
    const HEADER* request = connection->request;
    header_send(connection->request, connection, NET_SIDE_SERVER, HEADER_MODE_PARENT);
    for (;;) {
        if (!parent_answer_read(connection)) return PARENT_ANSWER::none;
        if (connection->response->code == STATUS_TUNNEL_OPEN) return PARENT_ANSWER::open;
        if (!parent_challenge_answered(connection)) return PARENT_ANSWER::refused;
        putlog(LOGLEVEL_DEBUG, "request: authentication required by %s for CONNECT to %s:%d", who,
               text_or_empty(request->host), request->port);
    }
}

// The client's CONNECT passed on to the HTTP parent; false when the parent
// did not open the tunnel, and the client has its page.
bool parent_tunnel_open(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    const char* host = text_or_empty(request->host);
    switch (parent_tunnel_ask(connection, "server")) {
    case PARENT_ANSWER::open:
        return true;
    case PARENT_ANSWER::none:
        putlog(LOGLEVEL_REQUEST, "error: failed CONNECT to %s:%d", host, request->port);
        break;
    case PARENT_ANSWER::refused:
        putlog(LOGLEVEL_ERROR, "request: failed CONNECT to %s:%d", host, request->port);
        break;
    }
    if (template_section != nullptr) template_section->send("noconnect", connection, 503);
    return false;
}

void tunnel_relay(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    Socket* client = connection->client;
    if (client == nullptr) return;
    int timeout = write_timeout(connection);
    if (client->Write(ESTABLISHED, sizeof ESTABLISHED - 1, timeout) < 0) return;
    client->Flush(timeout);
    putlog(LOGLEVEL_DEBUG, "request: established CONNECT to %s:%d", text_or_empty(request->host),
           request->port);
    LogEntry& entry = connection->logentry;
    entry.status = STATUS_TUNNEL_OPEN;
    entry.size = static_cast<uint64_t>(net_proxy(connection, -1));
}

HEADER* tunnel_head_new(const HEADER* request)
{
    HEADER* tunnel = header_new();
    tunnel->type = HEADER_CONNECT;
    tunnel->version = 2;
    tunnel->method = xstrdup("CONNECT");
    tunnel->proto = xstrdup("connect");
    tunnel->host = xstrdup(text_or_empty(request->host));
    tunnel->port = request->port;
    return tunnel;
}

} // namespace

int protocol_connect(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    putlog(LOGLEVEL_REQUEST, "CONNECT %s:%d", text_or_empty(request->host), request->port);
    statincr_connectrequests(connection);
    // Whatever happens, the connection ends with this request: a page says so.
    connection->keepalive_client = 0;
    if (connection->forward_mode != FORWARD_HTTP || parent_tunnel_open(connection))
        tunnel_relay(connection);
    connection->keepalive_server = 0;
    http_header_free(connection->response);
    connection->response = nullptr;
    connection->logentry.Write();
    connection->logentry.apache_Write();
    return 0;
}

int proxy_connect(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    HEADER* response = connection->response;
    HEADER* tunnel = tunnel_head_new(request);
    connection->request = tunnel;
    connection->response = nullptr;
    // While asked for the tunnel the parent is an HTTP parent: a reconnect
    // for its challenge reaches the parent again, in plain. Its
    // authentication is the tunnel's, not the request's.
    int mode = connection->forward_mode;
    unsigned kept = connection->flags & (CONNECTION_SSL | CONNECTION_PROXYAUTH);
    connection->forward_mode = FORWARD_HTTP;
    connection->flags &= ~(CONNECTION_SSL | CONNECTION_PROXYAUTH);
    PARENT_ANSWER answer = parent_tunnel_ask(connection, "proxy server");
    connection->forward_mode = mode;
    connection->flags = (connection->flags & ~(CONNECTION_SSL | CONNECTION_PROXYAUTH)) | kept;

    if (answer == PARENT_ANSWER::refused)
        putlog(LOGLEVEL_ERROR, "request: parent refused CONNECT to %s:%d: status %d",
               text_or_empty(tunnel->host), tunnel->port, connection->response->code);
    http_header_free(connection->response);
    connection->response = response;
    connection->request = request;
    http_header_free(tunnel);
    connection->keepalive_server = 0;
    return answer == PARENT_ANSWER::open ? 1 : -1;
}
