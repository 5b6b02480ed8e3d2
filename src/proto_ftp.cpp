#include "proto_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "cache.h"
#include "cgimap.h"
#include "connection.h"
#include "dirlist.h"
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
#include "socket.h"
#include "socks.h"
#include "stages.h"
#include "templates.h"
#include "upstream.h"
#include "url.h"
#include "urlcommand.h"
#include "wrappers.h"

namespace
{

// Of each reply line this much less one is looked at.
constexpr int REPLY_LINE_ROOM = 128;

int ftp_timeout()
{
    return ftp_section != nullptr ? ftp_section->timeout_get() : SOCKET_TIMEOUT_DEFAULT;
}

// The three-digit code a reply line starts with; 0 for a line without one.
int line_code(const char* line)
{
    for (int i = 0; i < 3; i++)
        if (line[i] < '0' || line[i] > '9') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// One line, at most REPLY_LINE_ROOM - 1 characters of it kept (the rest is
// read and dropped); false when none came by the deadline.
bool reply_line(Socket* control, const Deadline& deadline, char* line)
{
    return control->GetLine(line, REPLY_LINE_ROOM, deadline) > 0;
}

// One whole reply: the code of its last line ("123-" opens a multi-line
// reply that "123 " ends), with the text of its first line in *text when
// asked; -1 when no line came.
int reply_read(Socket* control, const Deadline& deadline, std::string* text = nullptr)
{
    char line[REPLY_LINE_ROOM];
    if (control == nullptr || !reply_line(control, deadline, line)) return -1;
    if (text != nullptr) *text = line;
    int code = line_code(line);
    if (code == 0 || line[3] != '-') return code;
    while (reply_line(control, deadline, line))
        if (line_code(line) == code && line[3] != '-') return code;
    return code;
}

bool command_send(CONNECTION_T* connection, const std::string& command)
{
    Socket* control = connection->server;
    if (control == nullptr) return false;
    Deadline deadline(ftp_timeout());
    if (control->Write(command.data(), int(command.size()), deadline) == -1) return false;
    control->Flush(deadline);
    return true;
}

std::string formatted(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    std::string text(size_t(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(length));
    return text;
}

bool peer_address(int fd, sockaddr_in* address, bool local)
{
    socklen_t length = sizeof *address;
    auto* raw = reinterpret_cast<sockaddr*>(address);
    int rc = local ? getsockname(fd, raw, &length) : getpeername(fd, raw, &length);
    return rc == 0 && address->sin_family == AF_INET;
}

// A route through a SOCKS server or a CONNECT parent reaches the FTP host
// only through that intermediary; the data connection must take it too.
bool route_intermediate(const CONNECTION_T* connection)
{
    int mode = connection->forward_mode;
    return mode == FORWARD_SOCKS4 || mode == FORWARD_SOCKS5 || mode == FORWARD_CONNECT;
}

// The request's own port stands in for the data port while the
// intermediary opens the path, and the new socket for the control one.
Socket* data_through_route(CONNECTION_T* connection, int port)
{
    int fd = net_connect(connection->forward_host, connection->forward_port,
                         connection->bind_address, ftp_timeout());
    if (fd < 0) return nullptr;
    Socket* control = connection->server;
    HEADER* request = connection->request;
    int request_port = request->port;
    int keepalive = connection->keepalive_server;
    connection->server = new Socket(fd);
    request->port = port;
    int reached = connection->forward_mode == FORWARD_SOCKS4   ? proxy_socks4(connection)
                  : connection->forward_mode == FORWARD_SOCKS5 ? proxy_socks5(connection)
                                                               : proxy_connect(connection);
    request->port = request_port;
    connection->keepalive_server = keepalive;
    Socket* data = connection->server;
    connection->server = control;
    if (reached == 1 && data != nullptr) return data;
    delete data;
    return nullptr;
}

// The text of a 227 reply from its '(' on (or from its first digit after
// the code, for servers that leave the parentheses out).
const char* pasv_numbers(const std::string& reply)
{
    size_t open = reply.find('(');
    if (open != std::string::npos) return reply.c_str() + open + 1;
    size_t digit = reply.find_first_of("0123456789", 4);
    return digit != std::string::npos ? reply.c_str() + digit : nullptr;
}

// The data connection to the port the server announced, always on the host
// the control connection reaches: an announced address is never used, so a
// server cannot point the proxy at a third host.
Socket* passive_open(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    if (!command_send(connection, "PASV\r\n")) return nullptr;
    putlog(LOGLEVEL_DEBUG, "ftp: setting up a PASV connection mode %s %s",
           text_or_empty(request->method), text_or_empty(request->url));
    Deadline deadline(ftp_timeout());
    std::string reply;
    int code;
    do {
        code = reply_read(connection->server, deadline, &reply);
        // A refusal ends the wait: no 227 follows it.
        if (code == -1 || code >= 400) return nullptr;
    } while (code != 227);
    const char* numbers = pasv_numbers(reply);
    sockaddr_in* announced = numbers != nullptr ? ftpport_parse(numbers) : nullptr;
    if (announced == nullptr) {
        putlog(LOGLEVEL_ERROR, "ftp: malformed PASV reply from %s", text_or_empty(request->host));
        return nullptr;
    }
    int port = ntohs(announced->sin_port);
    free(announced);
    if (route_intermediate(connection)) return data_through_route(connection, port);
    sockaddr_in server{};
    char ip[INET_ADDRSTRLEN];
    if (!peer_address(connection->server->fd, &server, false) ||
        inet_ntop(AF_INET, &server.sin_addr, ip, sizeof ip) == nullptr)
        return nullptr;
    int fd = net_connect(ip, port, connection->bind_address, ftp_timeout());
    return fd >= 0 ? new Socket(fd) : nullptr;
}

// A descriptor that closes when the scope ends unless released.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A listener on the control connection's local address, announced to the
// server with PORT; -1 when it could not be set up or the server refused it.
int active_listen(CONNECTION_T* connection)
{
    sockaddr_in local{};
    if (!peer_address(connection->server->fd, &local, true)) return -1;
    local.sin_port = 0;
    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    Descriptor listener(fd);
    socklen_t length = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return -1;
    char* port_text = ftpport_create(&local);
    bool sent = command_send(connection, std::string("PORT ") + port_text + "\r\n");
    free(port_text);
    if (!sent) return -1;
    int code = ftp_code_wait(connection, 200, 0);
    if (code == -1 || code >= 400) return -1;
    return listener.release();
}

// The server's connection to the listener, within the ftp time-out; a
// connection from any other address is turned away.
Socket* active_accept(CONNECTION_T* connection, int listener)
{
    sockaddr_in server{};
    if (!peer_address(connection->server->fd, &server, false)) return nullptr;
    Deadline deadline(ftp_timeout());
    for (;;) {
        pollfd waiting = {listener, POLLIN, 0};
        int ready = poll(&waiting, 1, deadline.left_ms());
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) continue;
            return nullptr;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return nullptr;
        }
        if (from.sin_addr.s_addr == server.sin_addr.s_addr) return new Socket(fd);
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        putlog(LOGLEVEL_SECURITY, "ftp: data connection from %s refused: not the server", ip);
        close(fd);
    }
}

// A 1xx reply lets the transfer begin; anything else refuses it.
bool transfer_begins(CONNECTION_T* connection)
{
    int code = reply_read(connection->server, Deadline(ftp_timeout()));
    return code >= 100 && code < 200;
}

// The reply after a transfer: anything but its completion fails the
// transfer and leaves the control connection out of step, so it is not
// kept.
void transfer_complete(CONNECTION_T* connection)
{
    int code = reply_read(connection->server, Deadline(ftp_timeout()));
    if (code == 226 || code == 250) return;
    putlog(LOGLEVEL_ERROR, "ftp: transfer not completed (reply %d) %s", code,
           text_or_empty(connection->request->url));
    connection->flags |= CONNECTION_FAILED;
    connection->keepalive_server = 0;
}

// The data socket stands in for the server socket while a relay helper
// reads it.
class DataStandIn
{
public:
    DataStandIn(CONNECTION_T* connection, Socket* data)
        : connection_(connection), control_(connection->server)
    {
        connection->server = data;
    }
    ~DataStandIn() { connection_->server = control_; }
    DataStandIn(const DataStandIn&) = delete;
    DataStandIn& operator=(const DataStandIn&) = delete;

private:
    CONNECTION_T* connection_;
    Socket* control_;
};

// ---- one request

// A CR, LF or NUL in a value sent on the control connection would end its
// command and start another.
bool command_safe(const std::string& value)
{
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Percent escapes only: a '+' in a path is a plus.
std::string path_decode(const std::string& path)
{
    std::string decoded;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() && isxdigit((unsigned char)path[i + 1]) &&
            isxdigit((unsigned char)path[i + 2])) {
            decoded += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

struct FTP_REQUEST {
    CONNECTION_T* connection;
    std::string raw_path; // as in the URL, without the query
    std::string path;     // decoded, as sent to the server
    std::string user;
    std::string password;
    CGIMap args;
    HEADER* response = nullptr;
    // An action whose reply did not come leaves the control connection out
    // of step.
    bool in_step = true;

    explicit FTP_REQUEST(CONNECTION_T* c) : connection(c) {}
    ~FTP_REQUEST() { response_drop(); }
    FTP_REQUEST(const FTP_REQUEST&) = delete;
    FTP_REQUEST& operator=(const FTP_REQUEST&) = delete;

    // The response head is the connection's while it exists.
    void response_set(HEADER* head)
    {
        response_drop();
        response = head;
        connection->response = head;
    }
    void response_drop()
    {
        if (connection->response == response) connection->response = nullptr;
        http_header_free(response);
        response = nullptr;
    }
    const char* method() const { return text_or_empty(connection->request->method); }
    const char* url() const { return text_or_empty(connection->request->url); }
};

// The query's arguments, the path cut before it, and the credentials: the
// URL's, else the ftp section's (copied here, never into the request, whose
// empty credentials key the server pool).
void request_settle(FTP_REQUEST& ftp)
{
    HEADER* request = ftp.connection->request;
    if (request->file == nullptr) request->file = xstrdup("/");
    char* query = strchr(request->file, '?');
    if (query != nullptr) {
        ftp.args.parse(query + 1);
        *query = '\0';
    }
    ftp.raw_path = request->file;
    ftp.path = path_decode(ftp.raw_path);
    if (request->user != nullptr) {
        ftp.user = request->user;
        ftp.password = text_or_empty(request->password);
    } else if (ftp_section != nullptr) {
        ReadLock lock(*ftp_section);
        ftp.user = *ftp_section->user;
        ftp.password = *ftp_section->password;
    }
}

// The name of the first value that cannot go on the control connection, or
// NULL.
const char* unsafe_value(FTP_REQUEST& ftp)
{
    const std::pair<const char*, std::string> values[] = {
        {"user", ftp.user},
        {"password", ftp.password},
        {"path", ftp.path},
        {"argument", ftp.args.get("argument")},
        {"filename", ftp.args.get("filename")},
    };
    for (const auto& [name, value] : values)
        if (!command_safe(value)) return name;
    return nullptr;
}

int failed(FTP_REQUEST& ftp)
{
    ftp.response_drop();
    ftp.connection->keepalive_server = 0;
    return -1;
}

int page_failed(FTP_REQUEST& ftp, const char* page)
{
    if (template_section != nullptr) template_section->send(page, ftp.connection, 404);
    return failed(ftp);
}

int finished(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    LogEntry& entry = connection->logentry;
    if (ftp.response != nullptr) {
        entry.status = ftp.response->code;
        entry.size = connection->downloaded;
        entry.mime = ftp.response->mime != nullptr ? ftp.response->mime : "text/plain";
        ftp.response_drop();
    }
    if (!ftp.in_step) connection->keepalive_server = 0;
    entry.Write();
    entry.apache_Write();
    return 1;
}

// 1: logged in; else the failure's result (a page was sent).
int login(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    bool reconnected = false;
    for (;;) {
        if (!(connection->flags & CONNECTION_POOLED)) {
            command_send(connection, "USER " + ftp.user + "\r\n");
            int code = ftp_code_wait(connection, 331, 530);
            if (code == 530) {
                putlog(LOGLEVEL_ERROR, "ftp: authentication failed for user: %s", ftp.user.c_str());
                return page_failed(ftp, "badauth");
            }
            if (code == -1) {
                // A pooled connection the server had closed: once more on a
                // new one.
                if (connection->keepalive_server == 1 && !reconnected) {
                    reconnected = true;
                    if (protocol_reconnect(connection) >= 0) continue;
                }
                putlog(LOGLEVEL_ERROR,
                       reconnected ? "ftp: connection failed again to %s %s"
                                   : "ftp: connection failed to %s %s",
                       ftp.method(), ftp.url());
                return page_failed(ftp, "noconnect");
            }
            command_send(connection, "PASS " + ftp.password + "\r\n");
            code = reply_read(connection->server, Deadline(ftp_timeout()));
            if (code == -1 || code == 530) {
                putlog(LOGLEVEL_ERROR,
                       "ftp: authentication failed for user: %s, reason: invalid password",
                       ftp.user.c_str());
                return page_failed(ftp, "badauth");
            }
        }
        command_send(connection, "TYPE I\r\n");
        if (ftp_code_wait(connection, 200, 0) != -1) return 1;
        if (connection->flags & CONNECTION_POOLED) {
            // A pooled connection that stays silent logs in again.
            connection->flags &= ~CONNECTION_POOLED;
            continue;
        }
        putlog(LOGLEVEL_ERROR, "ftp: connection failed to %s %s", ftp.method(), ftp.url());
        return page_failed(ftp, "noconnect");
    }
}

// An action's command, and its reply read so that none is left for the
// next request on the pooled connection. The reply's code, -1 for none.
int action_send(FTP_REQUEST& ftp, const std::string& command)
{
    if (!command_send(ftp.connection, command + "\r\n")) {
        ftp.in_step = false;
        return -1;
    }
    int code = ftp_code_wait(ftp.connection, 0, 0);
    if (code == -1) ftp.in_step = false;
    putlog(LOGLEVEL_REQUEST, "ftp: %.4s: reply %d", command.c_str(), code);
    return code;
}

void actions_run(FTP_REQUEST& ftp)
{
    const std::string& action = ftp.args.get("action");
    const std::string& argument = ftp.args.get("argument");
    const std::string& filename = ftp.args.get("filename");
    if (action.empty()) return;
    if (!argument.empty() && action == "mkdir") {
        action_send(ftp, "MKD " + argument);
    } else if (!argument.empty() && action == "raw") {
        action_send(ftp, argument);
    } else if (filename.empty()) {
        return;
    } else if (action == "delete") {
        action_send(ftp, "DELE " + filename);
    } else if (action == "rmdir") {
        action_send(ftp, "RMD " + filename);
    } else if (action == "rename" && !argument.empty()) {
        int code = action_send(ftp, "RNFR " + filename);
        if (code >= 300 && code < 400) action_send(ftp, "RNTO " + argument);
    }
}

// The listing of the current directory; NULL when it could not be had.
Filebuf* listing_read(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    std::unique_ptr<Socket> data(ftp_transfer_setup(connection, "LIST\r\n"));
    if (data == nullptr) return nullptr;
    std::unique_ptr<Filebuf> listing(
        ftp_transfer_filebuf(connection, NET_SIDE_SERVER, data.get(), -1));
    data.reset();
    if (connection->flags & CONNECTION_FAILED) return nullptr;
    transfer_complete(connection);
    if (connection->flags & CONNECTION_FAILED) return nullptr;
    return listing.release();
}

int list_failed(FTP_REQUEST& ftp)
{
    putlog(LOGLEVEL_ERROR, "ftp: failed to LIST %s %s", ftp.method(), ftp.url());
    return page_failed(ftp, "noconnect");
}

// The order and field a directory page is sorted by: the query's, when it
// names both, else the section's.
void sort_choice(const CGIMap& args, int* order, int* field)
{
    const std::string& order_text = args.get("order");
    const std::string& field_text = args.get("field");
    int chosen_order = order_text == "ascending"    ? DIR_SORT_ASCENDING
                       : order_text == "descending" ? DIR_SORT_DESCENDING
                                                    : -1;
    int chosen_field = field_text == "name"   ? DIR_FIELD_NAME
                       : field_text == "size" ? DIR_FIELD_SIZE
                       : field_text == "date" ? DIR_FIELD_DATE
                                              : -1;
    if (chosen_order >= 0 && chosen_field >= 0) {
        *order = chosen_order;
        *field = chosen_field;
        return;
    }
    *order = ftp_section != nullptr ? ftp_section->sortorder_get() : DIR_SORT_ASCENDING;
    *field = ftp_section != nullptr ? ftp_section->sortfield_get() : DIR_FIELD_NONE;
}

void cache_drop(CONNECTION_T* connection)
{
    if (connection->cachemap == nullptr) return;
    cache_section->invalidate(connection->cachemap);
    connection->cachemap = nullptr;
    connection->flags &= ~(CONNECTION_STORING | CONNECTION_REVALIDATE);
}

int directory_answer(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    // Directories are never cached.
    cache_drop(connection);
    if (ftp.raw_path.empty() || ftp.raw_path.back() != '/') {
        ftp.response_set(header_new());
        ftp.response->type = HEADER_RESPONSE;
        ftp.response->code = 302;
        ftp.response->flags |= HEADER_LENGTH;
        ftp.response->content_length = 0;
        ftp.response->location = xstrdup((ftp.raw_path + "/").c_str());
        header_send(ftp.response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
        return finished(ftp);
    }
    actions_run(ftp);
    std::unique_ptr<Filebuf> listing(listing_read(ftp));
    if (listing == nullptr) return list_failed(ftp);
    if (url_command(connection, "raw")) {
        show_filebuf(connection, listing.get());
        return finished(ftp);
    }
    dir_t* list = dir_list_parse(listing.get());
    const std::string& argument = ftp.args.get("argument");
    if (ftp.args.get("action") == "rematch" && !argument.empty())
        list = dir_list_filter(list, argument.c_str());
    int order = 0;
    int field = 0;
    sort_choice(ftp.args, &order, &field);
    list = dir_list_sort(list, order, field);
    show_dirlist(connection, list);
    dir_list_free(list);
    return finished(ftp);
}

const dir_t* entry_find(const dir_t* list, const char* name)
{
    for (; list != nullptr; list = list->next)
        if (strcmp(list->name, name) == 0) return list;
    return nullptr;
}

// The response head of a file, with the size and date its listing entry
// gives.
void file_head_build(FTP_REQUEST& ftp, const dir_t* entry)
{
    ftp.response_set(header_new());
    ftp.response->type = HEADER_RESPONSE;
    ftp.response->code = 200;
    if (entry != nullptr) {
        ftp.response->last_modified = xstrdup(http_date(entry->when).c_str());
        ftp.response->flags |= HEADER_LENGTH;
        ftp.response->content_length = entry->size;
    }
}

void storing_drop(CONNECTION_T* connection)
{
    if (connection->flags & CONNECTION_STORING) cache_drop(connection);
}

// A body held whole goes through the response hooks and checks before it
// is sent with its length (or shown as text for the raw command); a hook or
// a check that answered the client itself keeps it.
void held_send(FTP_REQUEST& ftp, Filebuf* body)
{
    CONNECTION_T* connection = ftp.connection;
    if (connection->flags & CONNECTION_NOCLIENT) return;
    bool answered = hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1 ||
                    !process_response(connection, body) ||
                    hooks.Execute(HOOK_POSTRESPMOD, connection, body) == 1;
    if (answered) {
        storing_drop(connection);
        ftp.response_drop();
        return;
    }
    if (url_command(connection, "raw")) {
        ftp.response_drop();
        show_filebuf(connection, body);
        return;
    }
    ftp.response->flags |= HEADER_LENGTH;
    ftp.response->content_length = uint64_t(body->size);
    header_send(ftp.response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    http_send_body(connection, body);
}

// The stored copy with the same listing date answers: true when it was
// served (or the quota refused it).
bool revalidated(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    CACHEMAP* entry = connection->cachemap;
    CACHE_VIEW stored = cache_section->view(entry);
    time_t listed = cache_date_parse(ftp.response->last_modified);
    if (stored.last_modified == 0 || listed != stored.last_modified) {
        statdecr_cachehit(connection);
        statincr_cachemiss(connection);
        statincr_cacherefreshmiss(connection);
        connection->logentry.set_cachecode(TCP_REFRESH_MISS);
        putlog(LOGLEVEL_CACHE, "ftp: validation failed: %s", entry->key);
        cache_drop(connection);
        return false;
    }
    putlog(LOGLEVEL_CACHE, "ftp: validated: %s", entry->key);
    statincr_cacherefreshhit(connection);
    connection->logentry.set_cachecode(TCP_REFRESH_HIT);
    connection->flags = (connection->flags & ~CONNECTION_REVALIDATE) | CONNECTION_VALIDATED;
    cache_section->validated(entry);
    char* head = cache_section->head_copy(entry);
    HEADER* copy = head != nullptr ? http_header_parse_response(head) : nullptr;
    free(head);
    if (copy == nullptr) {
        // The stored head is unusable: fetched again instead.
        cache_drop(connection);
        return false;
    }
    ftp.response_set(copy);
    stored = cache_section->view(entry);
    free(copy->age);
    copy->age = xstrdup(std::to_string(unsigned(utc_time(nullptr) - stored.mtime)).c_str());
    if (!transfer_limit_check(connection)) {
        ftp.response_drop();
        return true;
    }
    xcache_header_update(connection, 0);
    if (connection->flags & CONNECTION_BUFFERED) {
        std::unique_ptr<Filebuf> body(cache_section->read_filebuf(entry));
        if (body == nullptr) {
            connection->flags |= CONNECTION_FAILED;
            return true;
        }
        connection->downloaded += uint64_t(body->size);
        held_send(ftp, body.get());
        return true;
    }
    header_send(copy, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    connection->downloaded += uint64_t(cache_section->send(entry, connection, 0));
    return true;
}

// Only anonymous downloads whose size and date are known are kept.
void store_open(FTP_REQUEST& ftp, const dir_t* entry)
{
    CONNECTION_T* connection = ftp.connection;
    if (entry == nullptr || cache_section == nullptr ||
        strcasecmp(ftp.user.c_str(), "anonymous") != 0 || !cacheable(connection->request))
        return;
    Filebuf rendered;
    header_send_filebuf(&rendered, ftp.response, connection, HEADER_MODE_CLIENT);
    std::string head =
        cache_head_storable(std::string(rendered.data, size_t(rendered.size)).c_str());
    unsigned flags =
        CACHE_WRITING | ((connection->flags & CONNECTION_PREFETCH) ? CACHE_PREFETCHED : 0);
    connection->cachemap =
        cache_section->cache_open(connection, connection->request->url, head.c_str(), flags);
    if (connection->cachemap == nullptr) return;
    putlog(LOGLEVEL_CACHE, "ftp: create: %s", connection->request->url);
    connection->flags |= CONNECTION_STORING;
}

// A body that came whole but not as long as the listing said (the file
// changed meanwhile) must not pass for the file.
void length_check(CONNECTION_T* connection, Socket* data, const dir_t* entry, int64_t moved)
{
    if (entry == nullptr || (connection->flags & CONNECTION_FAILED)) return;
    char extra;
    bool more = data->Read(&extra, 1, Deadline(ftp_timeout())) > 0;
    if (uint64_t(moved) == entry->size && !more) return;
    putlog(LOGLEVEL_ERROR, "ftp: %s is no longer the size listed", connection->request->url);
    connection->flags |= CONNECTION_FAILED;
}

int retrieve_failed(FTP_REQUEST& ftp)
{
    storing_drop(ftp.connection);
    putlog(LOGLEVEL_ERROR, "ftp: failed to retrieve FTP file %s %s", ftp.method(), ftp.url());
    return page_failed(ftp, "nofile");
}

int file_answer(FTP_REQUEST& ftp)
{
    CONNECTION_T* connection = ftp.connection;
    size_t slash = ftp.path.rfind('/');
    std::string parent = slash != std::string::npos ? ftp.path.substr(0, slash + 1) : "/";
    std::string name = slash != std::string::npos ? ftp.path.substr(slash + 1) : ftp.path;
    command_send(connection, "CWD " + parent + "\r\n");
    int code = reply_read(connection->server, Deadline(ftp_timeout()));
    if (code == -1) {
        putlog(LOGLEVEL_ERROR, "ftp: failed to change directory to %s", parent.c_str());
        return page_failed(ftp, "noconnect");
    }
    if (code == 550) {
        putlog(LOGLEVEL_ERROR, "ftp: file not found %s %s", ftp.method(), ftp.url());
        return page_failed(ftp, "nofile");
    }
    if (code != 250) {
        putlog(LOGLEVEL_ERROR, "ftp: Bad response from FTP server for %s %s", ftp.method(),
               ftp.url());
        return page_failed(ftp, "badresponse");
    }
    std::unique_ptr<Filebuf> listing(listing_read(ftp));
    if (listing == nullptr) return list_failed(ftp);
    std::unique_ptr<dir_t, void (*)(dir_t*)> list(dir_list_parse(listing.get()), dir_list_free);
    const dir_t* entry = entry_find(list.get(), name.c_str());
    file_head_build(ftp, entry);
    if (entry == nullptr) {
        connection->keepalive_client = 0;
        if (connection->cachemap != nullptr) {
            cache_section->cache_close(connection->cachemap, false);
            connection->cachemap = nullptr;
            connection->flags &= ~CONNECTION_REVALIDATE;
        }
        putlog(LOGLEVEL_WARNING, "ftp: failed to retrieve FTP file information %s %s", ftp.method(),
               ftp.url());
    }
    if ((connection->flags & CONNECTION_PROCESS) && buffer_check(connection))
        connection->flags |= CONNECTION_BUFFERED;
    putlog(LOGLEVEL_DEBUG, "buffering: %d processing: %d",
           (connection->flags & CONNECTION_BUFFERED) ? 1 : 0,
           (connection->flags & CONNECTION_PROCESS) ? 1 : 0);
    if (connection->cachemap != nullptr && entry != nullptr && revalidated(ftp))
        return finished(ftp);
    store_open(ftp, entry);
    if (!transfer_limit_check(connection)) {
        storing_drop(connection);
        ftp.response_drop();
        return finished(ftp);
    }
    xcache_header_update(connection, 1);
    if (is_head_request(connection)) {
        storing_drop(connection);
        header_send(ftp.response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
        return finished(ftp);
    }
    std::unique_ptr<Socket> data(ftp_transfer_setup(connection, "RETR %s\r\n", ftp.path.c_str()));
    if (data == nullptr) return retrieve_failed(ftp);
    data->CallBackAdd(protocol_ftp_read_callback, connection, SOCKET_EVENT_READ);
    int64_t count = entry != nullptr ? int64_t(entry->size) : -1;
    if (connection->flags & CONNECTION_BUFFERED) {
        buffertimeout_set(connection);
        std::unique_ptr<Filebuf> body(
            ftp_transfer_filebuf(connection, NET_SIDE_SERVER, data.get(), count));
        length_check(connection, data.get(), entry, body->size);
        data.reset();
        transfer_complete(connection);
        // Nothing went out yet: a short body is not sent as the file.
        if (connection->flags & CONNECTION_FAILED) return retrieve_failed(ftp);
        held_send(ftp, body.get());
        return finished(ftp);
    }
    header_send(ftp.response, connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    int64_t moved = ftp_transfer(connection, NET_SIDE_SERVER, data.get(), count);
    length_check(connection, data.get(), entry, moved);
    data.reset();
    transfer_complete(connection);
    // The client connection then closes, so the body never looks whole.
    if (connection->flags & CONNECTION_FAILED) connection->keepalive_client = 0;
    return finished(ftp);
}

} // namespace

int ftp_code_wait(CONNECTION_T* connection, int code1, int code2)
{
    Deadline deadline(ftp_timeout());
    int last = -1;
    for (;;) {
        int code = reply_read(connection->server, deadline);
        if (code == -1) return last;
        last = code;
        if (code == code1 || code == code2 || code2 == 0) return code;
    }
}

Socket* ftp_transfer_setup(CONNECTION_T* connection, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string command = formatted(format, args);
    va_end(args);
    if (command.empty() || connection->server == nullptr) return nullptr;
    if (ftp_section == nullptr || ftp_section->passive_get() == 1) {
        std::unique_ptr<Socket> data(passive_open(connection));
        if (data == nullptr || !command_send(connection, command) || !transfer_begins(connection))
            return nullptr;
        return data.release();
    }
    // No way back to this proxy leads through an intermediary.
    if (route_intermediate(connection)) {
        putlog(LOGLEVEL_ERROR, "ftp: active mode cannot run through a SOCKS or CONNECT route");
        return nullptr;
    }
    int fd = active_listen(connection);
    if (fd < 0) return nullptr;
    Descriptor listener(fd);
    if (!command_send(connection, command) || !transfer_begins(connection)) return nullptr;
    return active_accept(connection, listener.get());
}

Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int64_t count)
{
    auto* body = new Filebuf;
    DataStandIn stand_in(connection, data);
    net_filebuf_read(body, connection, side, count, connection_download_cap(connection));
    return body;
}

int64_t ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int64_t count)
{
    DataStandIn stand_in(connection, data);
    return net_transfer(connection, side, count);
}

int protocol_ftp_read_callback(void* data, int n, char* bytes)
{
    auto* connection = static_cast<CONNECTION_T*>(data);
    if (connection->cachemap != nullptr && (connection->flags & CONNECTION_STORING) &&
        cache_section->add(connection->cachemap, bytes, uint64_t(n)) == -1 &&
        (connection->flags & CONNECTION_PREFETCH))
        return -1;
    connection->downloaded += uint64_t(n);
    // The all-ones quota is no quota and never runs out.
    if (connection->download_limit == TRANSFER_UNLIMITED) return 0;
    if (uint64_t(n) >= connection->download_limit) {
        connection->download_limit = 0;
        connection->flags |= CONNECTION_FAILED;
        return -1;
    }
    connection->download_limit -= uint64_t(n);
    return 0;
}

int protocol_ftp(CONNECTION_T* connection)
{
    FTP_REQUEST ftp(connection);
    int category = (connection->flags & CONNECTION_PREFETCH) ? LOGLEVEL_PREFETCH : LOGLEVEL_REQUEST;
    putlog(category, "%s %s", ftp.method(), ftp.url());
    statincr_ftprequests(connection);
    request_settle(ftp);
    if (const char* field = unsafe_value(ftp)) {
        putlog_ip(LOGLEVEL_SECURITY, "", text_or_empty(connection->ip),
                  "Breach: ftp: CR, LF or NUL in the %s of %s", field, ftp.url());
        if (template_section != nullptr) template_section->send("badrequest", connection, 400);
        return failed(ftp);
    }
    int logged_in = login(ftp);
    if (logged_in != 1) return logged_in;
    connection->flags |= CONNECTION_POOLED;
    connection->keepalive_server = 1;
    command_send(connection, "CWD " + ftp.path + "\r\n");
    int code = ftp_code_wait(connection, 250, 550);
    if (code == 250) return directory_answer(ftp);
    if (code == 550) return file_answer(ftp);
    if (code == -1) {
        putlog(LOGLEVEL_ERROR, "ftp: failed to change directory to %s", ftp.path.c_str());
        return page_failed(ftp, "noconnect");
    }
    // Neither a directory nor a file: the server answered out of turn.
    putlog(LOGLEVEL_ERROR, "ftp: Bad response from FTP server for %s %s", ftp.method(), ftp.url());
    return page_failed(ftp, "badresponse");
}
