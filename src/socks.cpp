/*
 * Carries out the client side of a SOCKS 4 or SOCKS 5 handshake over a connection's server socket.
 * Both entry points build each message as a byte string, send it with bytes_send, take the reply
 * with bytes_read and turn its status into 1 or an ERR_ code. One Deadline is made per handshake
 * and handed to each step, so slow steps share a single allowance. SOCKS 5 goes in a fixed order:
 * choice of method, login if the server picks it, then the connect request. Replies are taken to
 * the exact byte, because what follows them on the socket belongs to the request's own stream.
 */
#include "socks.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "connection.h"
#include "dnscache.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "socket.h"

namespace
{

constexpr unsigned char SOCKS4_VERSION = 4;
constexpr unsigned char SOCKS5_VERSION = 5;
constexpr unsigned char SOCKS_CMD_CONNECT = 1;
// A SOCKS 4 request stays within this many bytes before its closing NUL.
constexpr size_t SOCKS4_REQUEST_MAX = 63;
// Version, command, two port bytes and four address bytes: 1 + 1 + 2 + 4, all that precedes the
// user id.
constexpr size_t SOCKS4_HEAD_SIZE = 8;
constexpr size_t SOCKS4_REPLY_SIZE = 8;

// Values of the second byte of a SOCKS 4 reply, mapped to this program's results by
// socks4_status_result.
enum : unsigned char {
    SOCKS4_GRANTED = 90,
    SOCKS4_REJECTED = 91,
    SOCKS4_NO_IDENTD = 92,
    SOCKS4_IDENTD_MISMATCH = 93,
};

enum : unsigned char {
    SOCKS5_METHOD_NONE = 0,
    SOCKS5_METHOD_PASSWORD = 2,
};
// The login message carries its own version number, so SOCKS5_VERSION must not be used in its
// first byte.
constexpr unsigned char SOCKS5_PASSWORD_VERSION = 1;
// One length byte in front of a name, a user or a password.
constexpr size_t SOCKS5_TEXT_MAX = 255;

enum : unsigned char {
    SOCKS5_ADDRESS_IPV4 = 1,
    SOCKS5_ADDRESS_NAME = 3,
    SOCKS5_ADDRESS_IPV6 = 4,
};
// The head ends with the address type, which must be known before the length of the rest can be
// worked out.
constexpr size_t SOCKS5_REPLY_HEAD_SIZE = 4;
constexpr size_t SOCKS_PORT_SIZE = 2;

// Seconds for a whole handshake; without a general section it falls back to the socket default of
// 60.
int exchange_timeout(const CONNECTION_T* connection)
{
    return general_section != nullptr ? general_section->timeout_get(connection)
                                      : SOCKET_TIMEOUT_DEFAULT;
}

// High byte first, as the protocol wants it whatever the machine's byte order: port 443 becomes 1,
// 187.
void port_append(std::string& bytes, int port)
{
    bytes += static_cast<char>((port >> 8) & 0xff);
    bytes += static_cast<char>(port & 0xff);
}

// The server gets all of it before the deadline.
bool bytes_send(Socket* server, const std::string& bytes, const Deadline& deadline)
{
    // Write gives 0 when bytes still wait in the buffer, so only a negative result is a failure
    // here.
    if (server->Write(bytes.data(), static_cast<int>(bytes.size()), deadline) < 0) return false;
    server->Flush(deadline);
    // Flush returns 0 in every case, so the count of bytes left over is what tells whether the
    // message went out in time.
    return server->write_pending == 0;
}

// Exactly count bytes, however the server's segments split them.
bool bytes_read(Socket* server, unsigned char* into, size_t count, const Deadline& deadline)
{
    size_t got = 0;
    while (got < count) {
        int n = server->Read(reinterpret_cast<char*>(into) + got, static_cast<int>(count - got),
                             deadline);
        // End of stream in the middle of a reply counts as failure, just like an error or a
        // time-out.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int socks4_status_result(unsigned char status)
{
    switch (status) {
    case SOCKS4_GRANTED:
        return 1;
    case SOCKS4_REJECTED:
        return ERR_NOCONNECT;
    case SOCKS4_NO_IDENTD:
    case SOCKS4_IDENTD_MISMATCH:
        return ERR_BADAUTH;
    default:
        return ERR_UNKNOWN;
    }
}

// The user and password sub-negotiation; 1 when the server accepted them.
int socks5_login(CONNECTION_T* connection, const Deadline& deadline)
{
    const char* user = connection->forward_user;
    const char* password = connection->forward_password;
    // Only null is refused; an empty user or password is sent with a length byte of 0.
    if (user == nullptr || password == nullptr) {
        putlog(LOGLEVEL_ERROR, "network: socks5 server asks for a user and password; none given");
        return ERR_NOCONNECT;
    }
    size_t user_length = strlen(user);
    size_t password_length = strlen(password);
    // Each length must fit its single byte: 256 would be sent as 0 and the server would misread
    // all that follows.
    if (user_length > SOCKS5_TEXT_MAX || password_length > SOCKS5_TEXT_MAX) {
        putlog(LOGLEVEL_ERROR, "network: socks5 user or password longer than %zu bytes",
               SOCKS5_TEXT_MAX);
        return ERR_NOCONNECT;
    }
    // User "joe" with password "pw" gives eight bytes: 1, 3, 'j', 'o', 'e', 2, 'p', 'w'.
    std::string login;
    login += static_cast<char>(SOCKS5_PASSWORD_VERSION);
    login += static_cast<char>(user_length);
    login.append(user, user_length);
    login += static_cast<char>(password_length);
    login.append(password, password_length);
    unsigned char reply[2];
    Socket* server = connection->server;
    if (!bytes_send(server, login, deadline) || !bytes_read(server, reply, sizeof reply, deadline))
        return ERR_NOCONNECT;
    if (reply[1] != 0) {
        putlog(LOGLEVEL_ERROR, "network: socks5 server refused the login: status %d", reply[1]);
        return ERR_NOCONNECT;
    }
    return 1;
}

// The bound address after the reply head, by its type; its bytes are only
// taken off the stream.
bool socks5_address_skip(Socket* server, unsigned char type, const Deadline& deadline)
{
    // Sized for the longest case, a name of 255 bytes and the port, so a length byte from the
    // server cannot overrun it.
    unsigned char rest[SOCKS5_TEXT_MAX + SOCKS_PORT_SIZE];
    size_t count = SOCKS_PORT_SIZE;
    switch (type) {
    case SOCKS5_ADDRESS_IPV4:
        count += 4;
        break;
    case SOCKS5_ADDRESS_IPV6:
        count += 16;
        break;
    // A name brings its own length byte first: a length of 10 leaves 12 bytes to take, the name
    // and the port.
    case SOCKS5_ADDRESS_NAME: {
        unsigned char length = 0;
        if (!bytes_read(server, &length, 1, deadline)) return false;
        count += length;
        break;
    }
    default:
        break;
    }
    return bytes_read(server, rest, count, deadline);
}

} // namespace

int proxy_socks4(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    // Resolved before anything is sent, so a host without an address gives ERR_NODNS with the
    // server socket untouched.
    HOSTENT* address = net_dns(request->host);
    if (address == nullptr) return ERR_NODNS;
    std::string bytes;
    bytes += static_cast<char>(SOCKS4_VERSION);
    bytes += static_cast<char>(SOCKS_CMD_CONNECT);
    port_append(bytes, request->port);
    bytes.append(address->addr, 4);
    hostent_free(address);
    // At most 63 - 8 = 55 bytes of the name are sent; a longer one is cut, not refused. The NUL
    // added next marks its end for the server.
    bytes.append(username, strnlen(username, SOCKS4_REQUEST_MAX - SOCKS4_HEAD_SIZE));
    bytes += '\0';

    // Started after the lookup, so the time spent resolving the host is not taken from the
    // exchange.
    Deadline deadline(exchange_timeout(connection));
    unsigned char reply[SOCKS4_REPLY_SIZE];
    if (!bytes_send(connection->server, bytes, deadline) ||
        !bytes_read(connection->server, reply, sizeof reply, deadline))
        return ERR_NOCONNECT;
    int result = socks4_status_result(reply[1]);
    if (result != 1)
        putlog(LOGLEVEL_ERROR, "network: socks4 server refused %s:%d: status %d",
               text_or_empty(request->host), request->port, reply[1]);
    return result;
}

int proxy_socks5(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    const char* host = text_or_empty(request->host);
    size_t host_length = strlen(host);
    // Checked before the greeting because the length later travels in one byte.
    if (host_length > SOCKS5_TEXT_MAX) {
        putlog(LOGLEVEL_ERROR, "network: host name too long for a socks5 server: %zu bytes",
               host_length);
        return ERR_UNKNOWN;
    }
    Socket* server = connection->server;
    Deadline deadline(exchange_timeout(connection));
    // The 2 counts the methods listed after it and must change with them. Both are offered
    // whatever the route holds; socks5_login fails if the server picks the password and none is
    // set.
    const char greeting[] = {SOCKS5_VERSION, 2, SOCKS5_METHOD_NONE, SOCKS5_METHOD_PASSWORD};
    unsigned char chosen[2];
    if (!bytes_send(server, std::string(greeting, sizeof greeting), deadline) ||
        !bytes_read(server, chosen, sizeof chosen, deadline))
        return ERR_NOCONNECT;
    if (chosen[1] == SOCKS5_METHOD_PASSWORD) {
        // The connect request may follow only after an accepted login, on the same deadline.
        int login = socks5_login(connection, deadline);
        if (login != 1) return login;
    } else if (chosen[1] != SOCKS5_METHOD_NONE) {
        putlog(LOGLEVEL_ERROR, "network: socks5 server accepts none of our methods: %d", chosen[1]);
        return ERR_NOCONNECT;
    }

    // Five fixed bytes, the name without a NUL, then the port: "example.com" takes 5 + 11 + 2 = 18
    // bytes. The third byte is a zero the protocol reserves.
    std::string bytes = {static_cast<char>(SOCKS5_VERSION), static_cast<char>(SOCKS_CMD_CONNECT), 0,
                         static_cast<char>(SOCKS5_ADDRESS_NAME), static_cast<char>(host_length)};
    bytes.append(host, host_length);
    port_append(bytes, request->port);
    unsigned char head[SOCKS5_REPLY_HEAD_SIZE];
    if (!bytes_send(server, bytes, deadline) || !bytes_read(server, head, sizeof head, deadline))
        return ERR_NOCONNECT;
    if (head[1] != 0) {
        putlog(LOGLEVEL_ERROR, "network: socks5 server refused %s:%d: reply %d", host,
               request->port, head[1]);
        return ERR_NOCONNECT;
    }
    // The bound address is of no use here, but if left unread it would appear in front of the
    // target's first bytes. The path therefore counts as open only once it has been taken.
    return socks5_address_skip(server, head[3], deadline) ? 1 : ERR_NOCONNECT;
}
