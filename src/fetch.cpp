/*
 * Performs the proxy's own GET by building a connection that has no client and driving it through
 * the ordinary server-side calls. The connection carries the request, the server socket and the
 * parsed response from step to step: start the protocol, send the head, take the response head,
 * then read the body. A failed step leaves the body unset, which turns the result into NULL.
 * Success and failure both end in the one release routine, so whatever the caller is to keep must
 * be detached from the connection first.
 */
#include "fetch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "proto_http.h"
#include "serverpool.h"
#include "socket.h"
#include "stages.h"
#include "upstream.h"
#include "url.h"

int fetch_head_timeout = FETCH_HEAD_TIMEOUT;

namespace
{

constexpr char USER_AGENT[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
constexpr char LOCAL_ADDRESS[] = "127.0.0.1";
constexpr int HTTPS_PORT = 443;

bool is_https(const URL* url)
{
    return url->protocol != nullptr && strcmp(url->protocol, "https") == 0;
}

char* copy_or_null(const char* text)
{
    return text != nullptr ? xstrdup(text) : nullptr;
}

} // namespace

// The strings are copied because the request is freed with its connection while the caller keeps
// the URL. An https URL with port 0 gets 443, one with 8443 keeps it. An empty header list is not
// the same as NULL: it sends no User-Agent line at all.
HEADER* fetch_request_make(const URL* url, const HTTP_HEADER_LIST* headers)
{
    HEADER* request = header_new();
    request->type = HEADER_PROXY;
    request->version = 2;
    request->method = xstrdup("GET");
    request->proto = xstrdup(url->protocol);
    request->host = xstrdup(url->host);
    request->file = xstrdup(url->path);
    request->port = is_https(url) && url->port == 0 ? HTTPS_PORT : url->port;
    header_complete(request);
    request->user = copy_or_null(url->user);
    request->password = copy_or_null(url->password);
    if (headers != nullptr)
        request->headers = *headers;
    else
        request->headers.push_back({1, "User-Agent", USER_AGENT});
    return request;
}

namespace
{

CONNECTION_T* connection_make(const URL* url, const HTTP_HEADER_LIST* headers)
{
    CONNECTION_T* connection = connection_new();
    connection->flags = CONNECTION_NOCLIENT | CONNECTION_NOCALLBACK;
    if (is_https(url)) connection->flags |= CONNECTION_SSL | CONNECTION_HTTPS;
    // There is no client whose address could be used, so loopback fills both fields;
    // peer_select_icp reads them when it builds a query.
    connection->ip = xstrdup(LOCAL_ADDRESS);
    connection->interface = xstrdup(LOCAL_ADDRESS);
    connection->forward_mode = FORWARD_DIRECT;
    connection->request = fetch_request_make(url, headers);
    return connection;
}

void request_send(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    // Either half of the credentials is enough to take the basic authentication path.
    if (request->user != nullptr || request->password != nullptr)
        authenicate_basic_response(connection);
    else
        header_send(request, connection, NET_SIDE_SERVER, HEADER_MODE_SERVER);
}

// The parsed response head kept as the connection's response; false when
// none came or it does not parse.
bool response_take(CONNECTION_T* connection)
{
    char* text = header_get_reconnect(connection, fetch_head_timeout);
    if (text == nullptr) return false;
    HEADER* response = http_header_parse_response(text);
    if (response != nullptr && response->version == 0) {
        // No status line: what came is the start of an HTTP/0.9 body.
        connection->server->PushFront(text, static_cast<int>(strlen(text)));
    }
    free(text);
    // A rejected head is freed here and never reaches the connection, so connection->response is
    // set only when this returns true.
    if (response == nullptr || (response->flags & HEADER_MALFORMED)) {
        http_header_free(response);
        return false;
    }
    connection->response = response;
    return true;
}

// A server connection kept alive goes to the pool without the URL's
// credentials in its key; any other is closed.
void server_release(CONNECTION_T* connection)
{
    Socket* server = connection->server;
    // Detached first, so that connection_free no longer finds a socket that was pooled or deleted.
    connection->server = nullptr;
    if (server == nullptr) return;
    const HEADER* request = connection->request;
    if (connection->keepalive_server == 1 && global != nullptr && global->serverpool != nullptr)
        global->serverpool->Add(server, request->proto, request->host, request->port, nullptr,
                                nullptr, serverpool_route(connection));
    else
        delete server;
}

void connection_release(CONNECTION_T* connection)
{
    // Must come first: pooling the socket reads the protocol, host and port of the request freed
    // next.
    server_release(connection);
    http_header_free(connection->request);
    connection->request = nullptr;
    http_header_free(connection->response);
    connection->response = nullptr;
    connection_free(connection);
}

} // namespace

HTTPRESPONSE* http_fetch(const URL* url, const HTTP_HEADER_LIST* headers)
{
    if (url == nullptr || url->protocol == nullptr || url->host == nullptr) return nullptr;
    CONNECTION_T* connection = connection_make(url, headers);
    std::unique_ptr<Filebuf> body;
    if (protocol_start(connection) >= 0) {
        request_send(connection);
        if (response_take(connection)) {
            body.reset(http_transfer_filebuf(connection, NET_SIDE_SERVER));
            keepalive_check_server(connection);
        }
    }
    if (body && (connection->flags & CONNECTION_FAILED)) {
        putlog(LOGLEVEL_WARNING, "fetch: body from %s:%d cut short, not used", url->host,
               connection->request->port);
        // Unread body bytes may still arrive on this socket, so server_release must close it
        // instead of pooling it for another request.
        connection->keepalive_server = 0;
        body.reset();
    }
    HTTPRESPONSE* result = nullptr;
    if (body) {
        result = static_cast<HTTPRESPONSE*>(xmalloc(sizeof(HTTPRESPONSE)));
        result->header = connection->response;
        result->body = body.release();
        // The result owns the head from here on; left in place, connection_release would free it
        // under the caller.
        connection->response = nullptr;
    }
    connection_release(connection);
    return result;
}

void httpresponse_free(HTTPRESPONSE* response)
{
    // The struct comes from xmalloc and the body from new, hence free for one and delete for the
    // other.
    if (response == nullptr) return;
    http_header_free(response->header);
    delete response->body;
    free(response);
}
