#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"

namespace
{

constexpr int SLICE_MS = 100;
constexpr int PUTSOCK_AREA = 8192;

// Sessions kept for resumption, one per destination.
constexpr size_t TLS_SESSIONS_MAX = 1024;

// The internal result of a wait that ran out of time; callers see -1 and
// errno ETIMEDOUT.
constexpr int TIMED_OUT = -2;

unsigned round_to_step(unsigned n)
{
    return (n + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP;
}

class GroupLock
{
public:
    explicit GroupLock(LimitGroup* group) : group_(group) { group_->Lock(); }
    ~GroupLock() { group_->Unlock(); }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    LimitGroup* group_;
};

// Starts a new slice and hands out (charges) all of it.
unsigned slice_begin(LimitGroup* group, const struct timeval& now)
{
    group->slice_start = now;
    group->used = group->slice;
    return static_cast<unsigned>(group->slice);
}

// The allowance of the group's current slice, charged to it at once so that
// sockets asking together never share out more than the slice. *yield is set
// when the caller should give up the processor after the lock is released.
unsigned slice_allowance(LimitGroup* group, bool* yield)
{
    GroupLock lock(group);
    struct timeval now;
    clock_timeval(&now);
    *yield = true;
    if (group->used == 0) {
        *yield = false;
        return slice_begin(group, now);
    }
    long long elapsed = timeval_diff_ms(&group->slice_start, &now);
    // A clock set back counts as a slice that has ended.
    if (elapsed >= SLICE_MS || elapsed < 0) return slice_begin(group, now);
    if (group->used < group->slice) {
        unsigned left = static_cast<unsigned>(group->slice - group->used);
        group->used = group->slice;
        return left;
    }
    // Waited out under the lock, so every socket of the group is paced together.
    usleep(static_cast<useconds_t>((SLICE_MS - elapsed) * 1000));
    clock_timeval(&now);
    return slice_begin(group, now);
}

// Charges what moved against what Throttle handed out for it.
void group_settle(LimitGroup* group, unsigned allowance, int moved)
{
    if (group != nullptr) group->Incr(std::max(moved, 0) - static_cast<int>(allowance));
}

// Takes one reference on group (null allowed); the caller holds atomlock.
LimitGroup* group_hold(LimitGroup* group)
{
    if (group != nullptr) group->New();
    return group;
}

// Drops one reference; the group to delete once atomlock is released, or null.
LimitGroup* group_drop(LimitGroup* group)
{
    return group != nullptr && group->Delete() == 1 ? group : nullptr;
}

bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

int timed_out()
{
    errno = ETIMEDOUT;
    return TIMED_OUT;
}

// Waits until the descriptor is ready for events (POLLIN or POLLOUT) or the
// deadline passes; false on time-out, error or a descriptor that can no
// longer deliver them. A hang-up that still reports input is readable: the
// read tells the bytes or the end of stream.
bool wait_ready(int fd, short events, const Deadline& deadline)
{
    struct pollfd watch = {fd, events, 0};
    for (;;) {
        int ready = poll(&watch, 1, deadline.left_ms());
        if (ready == -1 && errno == EINTR) continue;
        if (ready == 0) errno = ETIMEDOUT;
        if (ready != 1) return false;
        bool lost = (watch.revents & (POLLERR | POLLNVAL)) ||
                    (events == POLLOUT && (watch.revents & POLLHUP)) ||
                    (watch.revents & events) == 0;
        if (lost) errno = ECONNRESET;
        return !lost;
    }
}

// A wait after a call has made progress: none once the deadline has passed,
// so a peer that keeps taking or sending a little cannot stretch the call.
bool wait_more(int fd, short events, const Deadline& deadline)
{
    if (deadline.left_ms() == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    return wait_ready(fd, events, deadline);
}

// Whether a read would return at once (bytes, end of stream or an error).
bool descriptor_ready(int fd)
{
    struct pollfd watch = {fd, POLLIN, 0};
    return poll(&watch, 1, 0) == 1;
}

// The result of a failed TLS call as a system call would give it; *wants is
// what the session waits for before the call can go on.
int tls_failure(SSL* ssl, int result, short* wants)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
        *wants = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *wants = POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (errno == 0) errno = EIO;
        return -1;
    default:
        errno = EPROTO;
        return -1;
    }
}

// One system read that never blocks (flags 0 on a plain blocking descriptor:
// one that waits in the call); -1 with EAGAIN when nothing is there yet,
// *wants telling what to wait for.
int system_read(Socket* socket, char* buf, int n, short* wants, int flags = MSG_DONTWAIT)
{
    *wants = POLLIN;
    for (;;) {
        if (socket->encrypted) {
            ERR_clear_error();
            errno = 0;
            int got = SSL_read(socket->ssl, buf, n);
            if (got > 0) return got;
            int failure = tls_failure(socket->ssl, got, wants);
            if (failure == -1 && errno == EINTR) continue;
            return failure;
        }
        ssize_t got = recv(socket->fd, buf, n, flags);
        if (got == -1 && errno == ENOTSOCK) got = read(socket->fd, buf, n);
        if (got == -1 && errno == EINTR) continue;
        return static_cast<int>(got);
    }
}

// One system write that never blocks; -1 with EAGAIN when the peer takes
// nothing now.
int system_write(Socket* socket, const char* buf, int n, short* wants)
{
    *wants = POLLOUT;
    for (;;) {
        if (socket->encrypted) {
            ERR_clear_error();
            errno = 0;
            int sent = SSL_write(socket->ssl, buf, n);
            if (sent > 0) return sent;
            int failure = tls_failure(socket->ssl, sent, wants);
            if (failure == -1 && errno == EINTR) continue;
            return failure == 0 ? -1 : failure;
        }
        // A peer that has gone is an error result, not a signal.
        ssize_t sent = send(socket->fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == -1 && errno == ENOTSOCK) sent = write(socket->fd, buf, n);
        if (sent == -1 && errno == EINTR) continue;
        return static_cast<int>(sent);
    }
}

// One read of at most n bytes, as much as the read group allows, waiting
// for the bytes until the deadline; what came is charged and counted. An
// allowance is held only across the system call, never across a wait.
int read_within(Socket* socket, char* buf, unsigned n, const Deadline& deadline)
{
    for (;;) {
        unsigned allowance = socket->Throttle(SOCKET_READ_BUFFER);
        unsigned most = allowance != 0 && allowance < n ? allowance : n;
        short wants;
        int got = system_read(socket, buf, static_cast<int>(most), &wants);
        group_settle(socket->read_limit, allowance, got);
        if (got > 0) socket->bytes_read += got;
        if (got != -1 || !would_block()) return got;
        if (!wait_ready(socket->fd, wants, deadline)) return errno == ETIMEDOUT ? timed_out() : -1;
    }
}

// One block appended to the read buffer by read(at, n): its result.
template <typename READ> int block_fill(Socket* socket, READ read)
{
    unsigned before = socket->read_pending;
    unsigned block = static_cast<unsigned>(BLOCKSIZE);
    socket->Resize(before + block, SOCKET_READ_BUFFER);
    int got = read(socket->read_buffer + before, block);
    socket->Resize(before + std::max(got, 0), SOCKET_READ_BUFFER);
    return got;
}

// One system write of at most n bytes, as much as the write group allows
// now; what went out is charged and counted. -1 with EAGAIN when the peer
// takes nothing now.
int send_throttled(Socket* socket, const char* bytes, unsigned n, short* wants)
{
    unsigned allowance = socket->Throttle(SOCKET_WRITE_BUFFER);
    if (allowance != 0 && allowance < n) n = allowance;
    int sent = system_write(socket, bytes, static_cast<int>(std::min<unsigned>(n, INT_MAX)), wants);
    group_settle(socket->write_limit, allowance, sent);
    if (sent > 0) socket->bytes_written += sent;
    return sent;
}

void buffer_drop_front(Socket* socket, unsigned n, int which)
{
    char* buffer = which == SOCKET_READ_BUFFER ? socket->read_buffer : socket->write_buffer;
    unsigned pending = which == SOCKET_READ_BUFFER ? socket->read_pending : socket->write_pending;
    memmove(buffer, buffer + n, pending - n);
    socket->Resize(pending - n, which);
}

void buffer_append(Socket* socket, const char* bytes, unsigned n, int which)
{
    unsigned before = which == SOCKET_READ_BUFFER ? socket->read_pending : socket->write_pending;
    socket->Resize(before + n, which);
    char* buffer = which == SOCKET_READ_BUFFER ? socket->read_buffer : socket->write_buffer;
    memcpy(buffer + before, bytes, n);
}

// One pass over the write buffer that never waits: the bytes sent, 0 when
// nothing was pending or the peer takes nothing now, -1 on failure. *wants
// is what to wait for before the next pass.
int drain(Socket* socket, short* wants)
{
    *wants = POLLOUT;
    if (socket->write_pending == 0) return 0;
    int sent = send_throttled(socket, socket->write_buffer, socket->write_pending, wants);
    if (sent > 0) buffer_drop_front(socket, sent, SOCKET_WRITE_BUFFER);
    return sent == -1 && would_block() ? 0 : sent;
}

// One system call for the held bytes and len new ones behind them, on a
// plain socket without a write group (others drain the held bytes alone):
// how many of the new bytes went out, or -1 on failure.
int drain_joined(Socket* socket, const char* buf, int len, short* wants)
{
    *wants = POLLOUT;
    if (socket->write_pending == 0) return 0;
    if (socket->encrypted || socket->write_limit != nullptr || len <= 0)
        return drain(socket, wants) == -1 ? -1 : 0;
    iovec parts[2] = {{socket->write_buffer, socket->write_pending},
                      {const_cast<char*>(buf), size_t(len)}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
        sent = sendmsg(socket->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent == -1 && errno == EINTR);
    if (sent == -1 && errno == ENOTSOCK) return drain(socket, wants) == -1 ? -1 : 0;
    if (sent == -1) return would_block() ? 0 : -1;
    socket->bytes_written += sent;
    uint64_t held = socket->write_pending;
    if (uint64_t(sent) < held) {
        buffer_drop_front(socket, unsigned(sent), SOCKET_WRITE_BUFFER);
        return 0;
    }
    socket->Clear(SOCKET_WRITE_BUFFER);
    return int(uint64_t(sent) - held);
}

// Writes the held bytes out until len more fit under the bound.
bool make_room(Socket* socket, int len, const Deadline& deadline)
{
    short wants = POLLOUT;
    while (socket->write_pending > 0 &&
           socket->write_pending + uint64_t(len) > SOCKET_WRITE_HELD_MAX) {
        if (!wait_more(socket->fd, wants, deadline)) return false;
        if (drain(socket, &wants) == -1) return false;
    }
    return true;
}

// Writes new bytes straight to the descriptor (nothing is held before them):
// the count sent, leaving at most the bound unsent, or -1 on failure or when
// the deadline passes first.
int write_through(Socket* socket, const char* buf, int len, const Deadline& deadline)
{
    int sent = 0;
    for (;;) {
        short wants;
        int moved = send_throttled(socket, buf + sent, len - sent, &wants);
        if (moved == -1) {
            if (!would_block()) return -1;
            moved = 0;
        }
        sent += moved;
        if (uint64_t(len - sent) <= SOCKET_WRITE_HELD_MAX) return sent;
        if (!wait_more(socket->fd, wants, deadline)) return -1;
    }
}

// Delivery of bytes already held (the read buffer or the TLS session) needs
// no wait on the descriptor.
bool readable_without_wait(const Socket* socket, bool fill)
{
    if (socket->encrypted && SSL_pending(socket->ssl) > 0) return true;
    return !fill && socket->read_pending > 0;
}

void nonblocking_set(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_ip_literal(const char* host)
{
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// ---- the client TLS context and the sessions kept for resumption ----

// What the trusted authorities are read from: the default file and directory
// (or those the environment names), with their change times and sizes.
std::string authorities_stamp()
{
    const char* file = getenv(X509_get_default_cert_file_env());
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (file == nullptr) file = X509_get_default_cert_file();
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    std::string stamp;
    for (const char* path : {file, dir}) {
        struct stat status = {};
        stat(path, &status);
        char part[64];
        snprintf(part, sizeof part, "|%lld.%ld|%lld|",
                 static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                 static_cast<long long>(status.st_size));
        stamp.append(path).append(part);
    }
    return stamp;
}

// One client context for every session, built again when the authorities
// change (its sessions go with it); the sessions to resume by destination.
class TlsClient
{
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // A reference on the current context, or null when none can be built.
    SSL_CTX* Context();
    // Offers ssl the session kept for destination.
    void Resume(SSL* ssl, const std::string& destination);
    // Keeps session (owned from now on) for destination.
    void Keep(SSL_CTX* context, const std::string& destination, SSL_SESSION* session);

private:
    void Forget();

    std::mutex mutex_;
    SSL_CTX* context_ = nullptr;
    std::string stamp_;
    std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

TlsClient tls_client;

// The ex-data slot of a session that holds its destination text.
int destination_slot();

int tls_new_session(SSL* ssl, SSL_SESSION* session)
{
    const char* destination = static_cast<const char*>(SSL_get_ex_data(ssl, destination_slot()));
    if (destination == nullptr) return 0;
    tls_client.Keep(SSL_get_SSL_CTX(ssl), destination, session);
    return 1;
}

void destination_free(void*, void* text, CRYPTO_EX_DATA*, int, long, void*)
{
    free(text);
}

int destination_slot()
{
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, destination_free);
    return slot;
}

SSL_CTX* tls_context_new()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return nullptr;
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Servers that close without close_notify end the stream like any other:
    // the body's framing tells whether it was complete.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The write buffer moves as it grows; a blocked write is retried from it.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, tls_new_session);
    return context;
}

TlsClient::~TlsClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Forget();
    if (context_ != nullptr) SSL_CTX_free(context_);
}

SSL_CTX* TlsClient::Context()
{
    std::string stamp = authorities_stamp();
    std::lock_guard<std::mutex> lock(mutex_);
    if (context_ == nullptr || stamp != stamp_) {
        SSL_CTX* fresh = tls_context_new();
        if (fresh == nullptr) return nullptr;
        Forget();
        if (context_ != nullptr) SSL_CTX_free(context_);
        context_ = fresh;
        stamp_ = stamp;
    }
    SSL_CTX_up_ref(context_);
    return context_;
}

void TlsClient::Resume(SSL* ssl, const std::string& destination)
{
    // Kept for the next connection too: a server that resumes it may send
    // no new one.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(destination);
    if (found != sessions_.end()) SSL_set_session(ssl, found->second);
}

void TlsClient::Keep(SSL_CTX* context, const std::string& destination, SSL_SESSION* session)
{
    SSL_SESSION* replaced = session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A session of a context since replaced was verified under other
        // authorities.
        if (context == context_ &&
            (sessions_.size() < TLS_SESSIONS_MAX || sessions_.count(destination) != 0)) {
            SSL_SESSION*& kept = sessions_[destination];
            replaced = kept;
            kept = session;
        }
    }
    if (replaced != nullptr) SSL_SESSION_free(replaced);
}

// The caller holds the mutex.
void TlsClient::Forget()
{
    for (auto& entry : sessions_)
        SSL_SESSION_free(entry.second);
    sessions_.clear();
}

// The destination a session is kept under: the host checked and the peer's
// port.
std::string tls_destination(int fd, const char* host)
{
    struct sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    int port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// A session that checks the server's chain against the system's authorities
// and its certificate against host, resuming the destination's last session.
SSL* tls_session(SSL_CTX* context, int fd, const char* host)
{
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    bool named = is_ip_literal(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1
                     : SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    if (!named || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    std::string destination = tls_destination(fd, host);
    SSL_set_ex_data(ssl, destination_slot(), xstrdup(destination.c_str()));
    tls_client.Resume(ssl, destination);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(ssl);
    return ssl;
}

// The handshake, waiting for the peer until the deadline; false on failure
// or time-out (errno ETIMEDOUT).
bool tls_handshake(SSL* ssl, int fd, const Deadline& deadline)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_connect(ssl);
        if (result == 1) return true;
        short wants = POLLIN;
        if (tls_failure(ssl, result, &wants) == -1 && errno == EINTR) continue;
        if (!would_block()) return false;
        if (!wait_ready(fd, wants, deadline)) return false;
    }
}

// An id that is not in the list is a fault of the caller.
std::vector<SocketCallBack>::iterator callback_find(std::vector<SocketCallBack>& callbacks, int id)
{
    auto found = std::find_if(callbacks.begin(), callbacks.end(),
                              [id](const SocketCallBack& callback) { return callback.id == id; });
    ASSERT(found != callbacks.end());
    return found;
}

void tls_log_failure(SSL* ssl, const char* host, bool out_of_time)
{
    long verdict = SSL_get_verify_result(ssl);
    const char* reason = out_of_time            ? "timed out"
                         : verdict != X509_V_OK ? X509_verify_cert_error_string(verdict)
                                                : ERR_reason_error_string(ERR_peek_last_error());
    putlog(LOGLEVEL_NETWORK, "network: TLS handshake with %s failed: %s", host,
           reason != nullptr ? reason : "connection closed");
}

} // namespace

// LimitGroup

LimitGroup::LimitGroup(unsigned rate) : rate(rate), slice(static_cast<int>(rate / 10))
{
    pthread_mutex_init(&mutex, nullptr);
}

LimitGroup::~LimitGroup()
{
    pthread_mutex_destroy(&mutex);
}

void LimitGroup::Lock()
{
    pthread_mutex_lock(&mutex);
}

void LimitGroup::Unlock()
{
    pthread_mutex_unlock(&mutex);
}

int LimitGroup::Incr(int n)
{
    GroupLock lock(this);
    used += n;
    return used;
}

// Deadline

Deadline::Deadline(int timeout_seconds)
{
    int seconds = timeout_seconds < 0 ? SOCKET_TIMEOUT_DEFAULT : timeout_seconds;
    at_ms_ = monotonic_ms() + static_cast<long long>(seconds) * 1000;
}

Deadline Deadline::after_ms(long long ms)
{
    Deadline deadline;
    deadline.at_ms_ = monotonic_ms() + std::max(ms, 0LL);
    return deadline;
}

int Deadline::left_ms() const
{
    return static_cast<int>(std::clamp<long long>(at_ms_ - monotonic_ms(), 0, INT_MAX));
}

// Socket

Socket::Socket() = default;

Socket::Socket(int fd) : fd(fd)
{
    if (fd != -1) nonblocking_set(fd);
}

Socket::~Socket()
{
    // Neither step waits: a peer that reads nothing or never answers must
    // not stall whoever deletes the socket (the server pool holds its lock).
    if (fd != -1) nonblocking_set(fd);
    Flush(Deadline(0));
    if (encrypted) {
        // close_notify is sent but not awaited.
        ERR_clear_error();
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ssl_ctx);
    }
    if (fd != -1) close(fd);
    free(read_buffer);
    free(write_buffer);
    LimitGroup* dead_write;
    LimitGroup* dead_read;
    {
        std::lock_guard<std::mutex> lock(atomlock);
        dead_write = group_drop(write_limit);
        dead_read = group_drop(read_limit);
    }
    delete dead_write;
    delete dead_read;
    performance_log->set_bytes_in(static_cast<uint64_t>(bytes_read));
    performance_log->set_bytes_out(static_cast<uint64_t>(bytes_written));
    if (bytes_written != 0)
        global->stats.Increment(STAT_BYTES_OUT, static_cast<uint64_t>(bytes_written));
    if (bytes_read != 0) global->stats.Increment(STAT_BYTES_IN, static_cast<uint64_t>(bytes_read));
}

void Socket::Resize(unsigned n, int which)
{
    bool reading = which == SOCKET_READ_BUFFER;
    char*& buffer = reading ? read_buffer : write_buffer;
    unsigned& capacity = reading ? read_capacity : write_capacity;
    unsigned& pending = reading ? read_pending : write_pending;
    if (buffer != nullptr && n <= capacity &&
        uint64_t(capacity) < uint64_t(n) + SOCKET_BUFFER_STEP) {
        pending = n;
        return;
    }
    if (n == 0) {
        Clear(which);
        return;
    }
    unsigned size = round_to_step(n);
    char* grown = static_cast<char*>(xrealloc(buffer, size));
    ASSERT_ALLOC(grown, size);
    buffer = grown;
    capacity = size;
    pending = n;
}

void Socket::Clear(int which)
{
    bool reading = which == SOCKET_READ_BUFFER;
    char*& buffer = reading ? read_buffer : write_buffer;
    unsigned& capacity = reading ? read_capacity : write_capacity;
    (reading ? read_pending : write_pending) = 0;
    if (capacity > SOCKET_BUFFER_STEP) {
        free(buffer);
        buffer = nullptr;
        capacity = 0;
    }
}

size_t Socket::Pending() const
{
    size_t held = encrypted ? static_cast<size_t>(SSL_pending(ssl)) : 0;
    return read_pending + held;
}

bool Socket::Gone() const
{
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

int Socket::Read(char* buf, int len, int timeout)
{
    return Read(buf, len, Deadline(timeout));
}

int Socket::Read(char* buf, int len, const Deadline& deadline)
{
    bool fill = len == -1;
    if (len == 0 || len < -1) return len == 0 ? 0 : -1;
    // Bytes already held are delivered without waiting for more; the
    // descriptor is read before it is waited for, since bytes are usually
    // there already.
    int delivered = 0;
    if (!fill && read_pending > 0) {
        unsigned taken = std::min(unsigned(len), read_pending);
        memcpy(buf, read_buffer, taken);
        if (taken < read_pending) {
            buffer_drop_front(this, taken, SOCKET_READ_BUFFER);
            return CallBackEvent(SOCKET_EVENT_READ, len, buf) == -1 ? -1 : len;
        }
        Clear(SOCKET_READ_BUFFER);
        if (taken == unsigned(len))
            return CallBackEvent(SOCKET_EVENT_READ, len, buf) == -1 ? -1 : len;
        delivered = static_cast<int>(taken);
        // A peer may be waiting for our answer to what it sent: read more only
        // when that costs no wait.
        if (!readable_without_wait(this, true) && !descriptor_ready(fd))
            return CallBackEvent(SOCKET_EVENT_READ, delivered, buf) == -1 ? -1 : delivered;
    }

    // Bytes delivered already are never held back waiting for more.
    const Deadline& wait = delivered > 0 ? Deadline(0) : deadline;
    unsigned block = static_cast<unsigned>(BLOCKSIZE);
    unsigned room = fill ? UINT_MAX : unsigned(len - delivered);
    int got;
    int copied = 0;
    if (fill) {
        got =
            block_fill(this, [&](char* at, unsigned n) { return read_within(this, at, n, wait); });
    } else if (room >= block) {
        got = read_within(this, buf + delivered, block, wait);
        copied = std::max(got, 0);
    } else {
        // Fewer bytes wanted than one block may bring: the rest waits in the
        // (empty) read buffer.
        Resize(block, SOCKET_READ_BUFFER);
        got = read_within(this, read_buffer, block, wait);
        Resize(std::max(got, 0), SOCKET_READ_BUFFER);
        copied = std::min(std::max(got, 0), int(room));
        memcpy(buf + delivered, read_buffer, copied);
        buffer_drop_front(this, copied, SOCKET_READ_BUFFER);
    }
    // Running out of time is no failure of the descriptor.
    bool failed = got == -1;
    if (got == TIMED_OUT) got = delivered > 0 ? 0 : -1;
    if (fill) return got;

    delivered += copied;
    if (delivered > 0) {
        int vetoed = CallBackEvent(SOCKET_EVENT_READ, delivered, buf);
        if (failed) CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        return vetoed == -1 ? -1 : delivered;
    }
    if (failed) CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    return got;
}

int Socket::GetLine(char* dst, int dst_len, int timeout)
{
    return GetLine(dst, dst_len, Deadline(timeout));
}

int Socket::GetLine(char* dst, int dst_len, const Deadline& deadline)
{
    bool discard = dst_len < 0;
    // Only the bytes of a line that can be returned are kept: the rest up to
    // its '\n' is dropped as it arrives, so no line can fill memory.
    unsigned kept = discard ? 0 : unsigned(dst_len);
    unsigned searched = 0;
    int last_fill = 0;
    bool filled = false;
    const char* newline;
    while ((newline = read_pending > searched
                          ? static_cast<const char*>(
                                memchr(read_buffer + searched, '\n', read_pending - searched))
                          : nullptr) == nullptr) {
        if (read_pending > kept) Resize(kept, SOCKET_READ_BUFFER);
        // A line that keeps coming without its end cannot stretch the call.
        if (filled && deadline.left_ms() == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        filled = true;
        searched = read_pending;
        last_fill = Read(nullptr, -1, deadline);
        if (last_fill < 1) return last_fill;
    }
    unsigned line = static_cast<unsigned>(newline - read_buffer) + 1;
    int result = last_fill;
    if (!discard) {
        unsigned copied = std::min(line, kept);
        memcpy(dst, read_buffer, copied);
        if (copied < kept)
            dst[copied] = '\0';
        else if (copied > 0)
            dst[copied - 1] = '\0';
        result = static_cast<int>(copied);
    }
    buffer_drop_front(this, line, SOCKET_READ_BUFFER);
    return result;
}

void Socket::Drop(unsigned n)
{
    ASSERT(n <= read_pending);
    buffer_drop_front(this, n, SOCKET_READ_BUFFER);
}

int Socket::Write(const char* buf, int len, int timeout)
{
    return Write(buf, len, Deadline(timeout));
}

int Socket::Write(const char* buf, int len, const Deadline& deadline)
{
    short wants;
    // A caller that lets the write wait and still sees it fail has lost
    // the peer; one that asked for no wait has not.
    bool waits = deadline.left_ms() > 0;
    if (write_lost) {
        errno = EPIPE;
        return -1;
    }
    if (len < 0) {
        if (drain(this, &wants) == -1) {
            write_lost = true;
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
            return -1;
        }
        CallBackEvent(SOCKET_EVENT_WRITE, -1, nullptr);
        return 0;
    }
    int sent = drain_joined(this, buf, len, &wants);
    if (sent != -1 && sent < len && !make_room(this, len - sent, deadline)) {
        sent = -1;
    } else if (sent != -1 && write_pending == 0 && sent < len) {
        int more = write_through(this, buf + sent, len - sent, deadline);
        sent = more == -1 ? -1 : sent + more;
    }
    if (sent == -1) {
        write_lost = waits || errno != ETIMEDOUT;
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        return -1;
    }
    if (sent < len) buffer_append(this, buf + sent, unsigned(len - sent), SOCKET_WRITE_BUFFER);
    // Callbacks see the caller's bytes; none of them writes through the pointer.
    if (CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf)) == -1) return -1;
    return sent;
}

void Socket::Hold(const char* buf, int len)
{
    if (len <= 0 || write_lost) return;
    buffer_append(this, buf, unsigned(len), SOCKET_WRITE_BUFFER);
    CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf));
}

int Socket::PutSock(const char* format, ...)
{
    char area[PUTSOCK_AREA];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(area, sizeof(area), format, arguments);
    va_end(arguments);
    if (length < 0) length = 0;
    return Write(area, std::min(length, PUTSOCK_AREA - 1));
}

int Socket::Flush(int timeout)
{
    return Flush(Deadline(timeout));
}

int Socket::Flush(const Deadline& deadline)
{
    bool waits = deadline.left_ms() > 0;
    while (write_pending > 0 && Write(nullptr, -1) != -1) {
        if (write_pending > 0 && !wait_more(fd, POLLOUT, deadline)) {
            write_lost = waits;
            break;
        }
    }
    return 0;
}

int Socket::WriteFilebuf(const Filebuf* body, int timeout)
{
    Deadline deadline(timeout);
    int result = Write(body->data, body->size, deadline);
    Flush(deadline);
    return result;
}

int Socket::PushFront(const char* bytes, int len)
{
    unsigned before = read_pending;
    if (len <= 0) return static_cast<int>(before);
    Resize(before + unsigned(len), SOCKET_READ_BUFFER);
    memmove(read_buffer + len, read_buffer, before);
    memcpy(read_buffer, bytes, len);
    return static_cast<int>(before);
}

namespace
{

// The descriptor blocks in a receive for at most wait_ms; false when it
// cannot be made to.
bool receive_wait_set(Socket* socket, int wait_ms)
{
    if (socket->receive_wait_ms == wait_ms) return true;
    struct timeval limit = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (setsockopt(socket->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    if (socket->receive_wait_ms == -1 && socket->Blocking(true) == -1) return false;
    socket->receive_wait_ms = wait_ms;
    return true;
}

} // namespace

int Socket::FillWithin(int wait_ms)
{
    if (encrypted || read_limit != nullptr || wait_ms <= 0 || !receive_wait_set(this, wait_ms)) {
        if (Pending() == 0 && !wait_ready(fd, POLLIN, Deadline::after_ms(wait_ms))) return -1;
        return Read(nullptr, -1, 0);
    }
    return block_fill(this, [this](char* at, unsigned n) {
        short wants;
        int got = system_read(this, at, static_cast<int>(n), &wants, 0);
        if (got == -1 && would_block()) errno = ETIMEDOUT;
        if (got > 0) bytes_read += got;
        return got;
    });
}

int Socket::Blocking(bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void Socket::SetRate(LimitGroup* read, LimitGroup* write)
{
    LimitGroup* dead_read;
    LimitGroup* dead_write;
    {
        // The new reference first, so setting the group a socket already
        // holds never frees it in between.
        std::lock_guard<std::mutex> lock(atomlock);
        LimitGroup* old_read = read_limit;
        read_limit = group_hold(read);
        dead_read = group_drop(old_read);
        LimitGroup* old_write = write_limit;
        write_limit = group_hold(write);
        dead_write = group_drop(old_write);
    }
    delete dead_read;
    delete dead_write;
}

unsigned Socket::Throttle(int direction)
{
    LimitGroup* group = direction == SOCKET_READ_BUFFER ? read_limit : write_limit;
    if (group == nullptr) return 0;
    bool yield;
    unsigned allowance = slice_allowance(group, &yield);
    if (yield) sched_yield();
    return allowance;
}

bool Socket::Encrypt(int mode, const char* host, int timeout)
{
    if (mode != 1 || encrypted || fd == -1 || host == nullptr || *host == '\0') return false;
    SSL_CTX* context = tls_client.Context();
    if (context == nullptr) return false;
    SSL* session = tls_session(context, fd, host);
    if (session == nullptr) {
        SSL_CTX_free(context);
        return false;
    }
    if (!tls_handshake(session, fd, Deadline(timeout)) ||
        SSL_get_verify_result(session) != X509_V_OK) {
        tls_log_failure(session, host, errno == ETIMEDOUT);
        SSL_free(session);
        SSL_CTX_free(context);
        return false;
    }
    ssl_ctx = context;
    ssl = session;
    encrypted = 1;
    return true;
}

int Socket::CallBackAdd(SOCKET_CALLBACK fn, void* data, int mask)
{
    callbacks.push_back({fn, data, next_id, mask});
    return next_id++;
}

int Socket::CallBackMaskSet(int id, int mask)
{
    callback_find(callbacks, id)->mask = mask;
    return mask;
}

int Socket::CallBackMaskGet(int id)
{
    return callback_find(callbacks, id)->mask;
}

int Socket::CallBackRemove(int id)
{
    callbacks.erase(callback_find(callbacks, id));
    return 1;
}

int Socket::CallBackEvent(int event, int length, char* bytes)
{
    for (const SocketCallBack& callback : callbacks)
        if ((callback.mask & event) && callback.fn(callback.data, length, bytes) == -1) return -1;
    return 0;
}
