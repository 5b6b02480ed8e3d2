/*
 * Runs the processor stages around one HTTP transfer and settles, from the parsed heads and the
 * connection's flags, whether it is kept alive, held whole, refused over quota or detached from
 * its client. State passes between the functions in CONNECTION_T: a response left there by a
 * request processor becomes the immediate answer, and buffertimeout_check acts on the deadline
 * buffertimeout_set stored. The functions that judge a response read connection->response without
 * a null test, so it must be filled first. The proxy test sends the request out through the parent
 * and catches it again on a temporary listener.
 */
#include "stages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "network.h"
#include "proto_http.h"
#include "registry.h"
#include "request.h"
#include "scanner.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"
#include "wrappers.h"

namespace
{

// The client that waited too long gets the download's status page; the
// entry answers later requests with it until the download is complete.
void download_status_send(CONNECTION_T* connection)
{
    if (connection->cachemap == nullptr) return;
    cache_section->flag_set(connection->cachemap, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(connection, connection->cachemap);
}

// The two fields have three states: 0 for close, 1 for keep-alive, anything else for not stated.
// Either field is enough, so says_close and says_keepalive can both be false, and the protocol
// version then decides.
bool says_close(const HEADER* head)
{
    return head->keepalive == 0 || head->proxy_keepalive == 0;
}

bool says_keepalive(const HEADER* head)
{
    return head->keepalive == 1 || head->proxy_keepalive == 1;
}

// Needs a non-null username; process_request tests it first. It runs once per request that has a
// user, so the statistic counts requests by user, not distinct users.
void user_count(CONNECTION_T* connection)
{
    const char* user = connection->username;
    global->stats.AddIncrement(STAT_USERS, user);
    connection->logentry.username = user;
    connection->variables["USERNAME"] = user;
}

// Sends the response a processor prepared, with body as its content.
void prepared_response_send(CONNECTION_T* connection, Filebuf* body)
{
    HEADER* response = connection->response;
    // The head is framed by the body actually in hand: a length is set and chunking cleared, so
    // the two can never contradict each other.
    response->flags |= HEADER_LENGTH;
    response->content_length = static_cast<uint64_t>(body->size);
    response->chunked = 0;
    // A body still unread cannot stay on a connection kept open.
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;
    // The log entry copies the status now, because the response is freed below.
    LogEntry& entry = connection->logentry;
    entry.status = response->code;
    entry.size = static_cast<uint64_t>(body->size);
    header_send(response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    http_send_body(connection, body);
    // The prepared response is used up here; the null pointer keeps later code on this connection
    // from reading freed memory or sending it twice.
    http_header_free(response);
    connection->response = nullptr;
}

// A listener on the local address of the socket facing the parent, any port;
// -1 when none can be opened.
int probe_listen(const Socket* parent, sockaddr_in* address)
{
    socklen_t length = sizeof *address;
    // An IPv6 address would not fit sockaddr_in, but its family can still be read from the cut
    // copy, so such a parent ends here with -1.
    if (getsockname(parent->fd, reinterpret_cast<sockaddr*>(address), &length) != 0 ||
        address->sin_family != AF_INET)
        return -1;
    // Port 0 lets the kernel choose a free port. The second getsockname below reads the choice
    // back, and probe_request_aim needs it to point the request here.
    address->sin_port = 0;
    int listener = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    // getsockname overwrites the length with the size it found, so it is set again before the next
    // use.
    length = sizeof *address;
    if (bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// The parent's connection to the listener within timeout seconds, or -1.
int probe_accept(int listener, int timeout)
{
    Deadline deadline(timeout);
    struct pollfd watch = {listener, POLLIN, 0};
    int ready;
    do {
        // The remaining time is asked for on each turn, so a signal that interrupts the poll does
        // not start the full wait again.
        ready = poll(&watch, 1, deadline.left_ms());
    } while (ready == -1 && errno == EINTR);
    // Both a time-out (0) and a poll error (-1) end as -1; the listener stays open for the caller
    // to close.
    return ready == 1 ? s_accept(listener, nullptr, nullptr) : -1;
}

void probe_request_aim(HEADER* request, const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    // The request owns these strings, so the old ones are freed and the new ones are heap copies;
    // the host buffer is gone when this function returns.
    free(request->host);
    request->host = xstrdup(host);
    free(request->file);
    request->file = xstrdup("/");
    request->port = ntohs(address.sin_port);
    header_complete(request);
}

bool has_command(const CONNECTION_T* connection, const char* name)
{
    return url_command(connection, name);
}

} // namespace

int process_request(CONNECTION_T* connection, Filebuf* body)
{
    // Authentication runs first, so that the user is known to the counters and the log before any
    // modification. If it prepares a response, the modification stage is skipped and that response
    // is sent.
    processors.Execute(PROCESSOR_AUTH, connection, body);
    if (connection->username != nullptr) user_count(connection);
    if (connection->response == nullptr) processors.Execute(PROCESSOR_REQMOD, connection, body);
    if (connection->response == nullptr) {
        HEADER* request = connection->request;
        // A held body goes on with the length the processors left it, none
        // included; a streamed one with the length the client gave.
        bool held = !(connection->flags & CONNECTION_POSTSTREAM) &&
                    (body->size > 0 || request->chunked || (request->flags & HEADER_LENGTH));
        // Cleared only after held was worked out, since held depends on it. A chunked upload that
        // the processors emptied is still held, and goes on with a content length of 0.
        request->chunked = 0;
        if (held) {
            request->flags |= HEADER_LENGTH;
            request->content_length = static_cast<uint64_t>(body->size);
        }
        return 1;
    }
    prepared_response_send(connection, body);
    return 0;
}

int process_response(CONNECTION_T* connection, Filebuf* body)
{
    // Verdicts from an earlier response on this connection must not count towards this one.
    connection->scan_verdicts = 0;
    if (processors.Execute(PROCESSOR_RESPCHECK, connection, body) == 1) {
        connection->logentry.set_cachecode(TCP_DENIED);
        return 0;
    }
    processors.Execute(PROCESSOR_RESPMOD, connection, body);
    // The entry is marked clean only after both stages have run; a response blocked by a check has
    // already returned and never gets the mark.
    if (connection->cachemap != nullptr && scan_found_clean(connection))
        cache_section->flag_set(connection->cachemap, CACHE_CLEAN);
    return 1;
}

void keepalive_check_client(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    // Close is tested before keep-alive, so a request that states both is closed. CONNECT always
    // closes, as its connection becomes a tunnel. With nothing stated, version 2 persists by
    // default, as HTTP/1.1 does, and other versions do not.
    if (request->type == HEADER_CONNECT || says_close(request))
        connection->keepalive_client = 0;
    else if (says_keepalive(request))
        connection->keepalive_client = 1;
    else
        connection->keepalive_client = request->version == 2 ? 1 : 0;
}

bool is_head_request(const CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    // The flag alone is enough, so the answer holds even when the request is null or has no
    // method.
    return (connection->flags & CONNECTION_HEAD) ||
           (request != nullptr && request->method != nullptr &&
            strcasecmp(request->method, "HEAD") == 0);
}

bool response_bodiless(const CONNECTION_T* connection)
{
    int code = connection->response->code;
    return is_head_request(connection) || code == 204 || code == 304 || (code >= 100 && code < 200);
}

void keepalive_check_server(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    // Without framing the body runs to the close, unless there is no body.
    if (!(response->flags & HEADER_LENGTH) && !response->chunked &&
        !response_bodiless(connection)) {
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    } else {
        // A version 2 response stays open unless it says close; any other version must ask for
        // keep-alive explicitly.
        bool keep = says_keepalive(response) || (response->version == 2 && !says_close(response));
        connection->keepalive_server = keep ? 1 : 0;
    }
    putlog(LOGLEVEL_DEBUG, "protocol: keepalive_server = %d", connection->keepalive_server);
}

int accepts_encoded_content(CONNECTION_T* connection)
{
    // With this flag set the answer is no, whatever the client's header offers.
    if (connection->flags & CONNECTION_ENCODING) return 0;
    const char* accepted = connection->request->accept_encoding;
    if (accepted != nullptr && (strcasestr(accepted, "gzip") || strcasestr(accepted, "deflate")))
        return 1;
    putlog(LOGLEVEL_DEBUG, "request: client doesn't support encoded content");
    return 0;
}

// The order of the tests matters: the size limit comes before every reason to hold, so an
// oversized response is passed through even when it is encoded or chunked. Only the "process"
// command lifts that limit, and a response without a stated length is not measured here.
int buffer_check(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if ((response->flags & HEADER_LENGTH) &&
        response->content_length > general_section->maxdbuffer_get(connection) &&
        !has_command(connection, "process")) {
        putlog(LOGLEVEL_DEBUG, "request: warn: response exceeds maximum download buffer size");
        return 0;
    }
    bool encoded = response->content_encoding != nullptr;
    // A prefetch is held only when an HTML stream exists and the content is encoded; the tests
    // below, which weigh what the client can take, are skipped.
    if (connection->flags & CONNECTION_PREFETCH)
        return connection->htmlstream != nullptr && encoded ? 1 : 0;
    if (encoded && !accepts_encoded_content(connection)) return 1;
    // Version 1 has no chunked coding, so the body is collected first and its length is then
    // known.
    if (response->chunked && request->version == 1) return 1;
    if (processors.Execute(PROCESSOR_BUFFCHECK, connection, nullptr) == 1) return 1;
    // Reached when the processors did not ask for the body. The flag is cleared even if one of the
    // reasons below still holds it.
    connection->flags &= ~CONNECTION_PROCESS;
    if (has_command(connection, "raw") || has_command(connection, "htmltree") ||
        (encoded && connection->htmlstream != nullptr))
        return 1;
    // The body is held for compression only if it is not encoded already, has a content type and
    // the client accepts encoding; the configured type list then has the last word.
    if (general_section->compressout_get(connection) == 1 && request->accept_encoding != nullptr &&
        response->content_type != nullptr && !encoded && accepts_encoded_content(connection))
        return general_section->encodemime_check(connection, response->content_type) ? 1 : 0;
    return 0;
}

int transfer_limit_check(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    // Without a stated length there is nothing to compare in advance, so the transfer goes on.
    if (!(response->flags & HEADER_LENGTH)) return 1;
    // A transfer with a cache entry is exempt from the limit unless the connection's flag says
    // cached transfers count too.
    if (connection->cachemap != nullptr && !(connection->flags & CONNECTION_COUNTCACHED)) return 1;
    // A length equal to the limit still passes: with 1000 left, 1000 bytes go through and 1001 are
    // refused.
    if (response->content_length <= connection->download_limit) return 1;
    putlog(LOGLEVEL_WARNING, "limits: transfer would exceed transfer limit");
    template_section->send("downloadlimit", connection, 200);
    return 0;
}

void buffertimeout_set(CONNECTION_T* connection)
{
    int wait = general_section->bufferwait_get(connection);
    putlog(LOGLEVEL_DEBUG, "request: buffer timeout: %d", wait);
    // Stored as an absolute time, with 0 meaning no deadline: a wait of 60 set at second 1000
    // gives 1060, and buffertimeout_check first acts at 1060.
    connection->buffer_timeout = wait != 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T* connection)
{
    const unsigned storing = CONNECTION_BUFFERED | CONNECTION_STORING;
    // Comparing with the whole mask demands both flags; a plain non-zero test would accept either
    // one. The NOCLIENT flag set at the end makes later calls return here, so the client is let go
    // only once.
    if ((connection->flags & storing) != storing || (connection->flags & CONNECTION_NOCLIENT))
        return;
    if (connection->buffer_timeout == 0 || time(nullptr) < connection->buffer_timeout) return;
    // The page must go out before the client socket is deleted below.
    download_status_send(connection);
    connection->keepalive_client = 0;
    delete connection->client;
    connection->client = nullptr;
    connection->flags |= CONNECTION_NOCLIENT;
}

void proxy_test(CONNECTION_T* connection)
{
    Socket* parent = connection->server;
    if (parent == nullptr || connection->request == nullptr) return;
    sockaddr_in address{};
    int listener = probe_listen(parent, &address);
    if (listener < 0) return;
    probe_request_aim(connection->request, address);
    int timeout = general_section->timeout_get(connection);
    // connection->server must still be the parent here, as the request goes out on the server
    // side; the accepted socket takes its place only for the read that follows.
    header_send(connection->request, connection, NET_SIDE_SERVER, HEADER_MODE_PARENT);
    parent->Flush(timeout);
    // The parent's answer to the probe is never read: its connection cannot
    // serve another request, whether the probe arrives or not.
    connection->keepalive_server = 0;
    int probe = probe_accept(listener, timeout);
    close(listener);
    if (probe < 0) return;
    auto* accepted = new Socket(probe);
    // header_get works on the connection, not on a socket, so the accepted socket stands in as the
    // server while the forwarded head is read. The parent is put back before the socket is deleted
    // and before the early return, so the connection never keeps a dangling pointer.
    connection->server = accepted;
    char* text = header_get(connection, 1, timeout);
    connection->server = parent;
    delete accepted;
    if (text == nullptr) return;
    http_header_free(connection->response);
    // What came back is a request head, hence the request parser, though it is stored in the
    // response field for show_proxytest to read and free.
    connection->response = http_header_parse_request(text);
    free(text);
}

void show_proxytest(CONNECTION_T* connection)
{
    // The probe aims the request at our listener: the title names it first.
    std::string title = "Proxy test for " + request_place(connection);
    std::string content;
    if (connection->forward_mode != FORWARD_HTTP) {
        content = "<tr><td>Not forwarding through HTTP proxy</td></tr>\n";
    } else {
        proxy_test(connection);
        std::string parent = html(connection->forward_host, 0);
        const HEADER* probe = connection->response;
        char line[512];
        if (probe != nullptr && probe->raw != nullptr) {
            snprintf(line, sizeof line, "Headers received from %s:%d", parent.c_str(),
                     connection->forward_port);
            // The head is appended as a string instead of going through line, which would cut it
            // at 511 characters.
            content = std::string("<tr><td>") + line + "</td></tr>\n<tr><td><pre>" +
                      html(header_masked(probe->raw), 0) + "</pre></td></tr>\n";
        } else {
            snprintf(line, sizeof line, "%s:%d failed to connect back", parent.c_str(),
                     connection->forward_port);
            content = std::string("<tr><td>") + line + "</td></tr>\n";
        }
    }
    command_page_send(connection, title,
                      "<table class=\"centerdialog\">\n" + content + "</table>\n", 200);
    // The probe's head is the page's: no response came from the parent.
    http_header_free(connection->response);
    connection->response = nullptr;
}
