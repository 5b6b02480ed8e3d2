#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// Bytes held in the write buffer behind a slow peer before Write waits for
// the peer instead of holding more.
constexpr uint64_t WRITE_HELD_MAX = 256 * 1024;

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

// The allowance of the group's current slice. *yield is set when the caller
// should give up the processor after the lock is released.
unsigned slice_allowance(LimitGroup* group, bool* yield)
{
    GroupLock lock(group);
    struct timeval now;
    clock_timeval(&now);
    *yield = true;
    if (group->used == 0) {
        group->slice_start = now;
        *yield = false;
        return group->slice;
    }
    long long elapsed = timeval_diff_ms(&group->slice_start, &now);
    // A clock set back counts as a slice that has ended.
    if (elapsed >= SLICE_MS || elapsed < 0) {
        group->used = 0;
        group->slice_start = now;
        return group->slice;
    }
    if (group->used < group->slice) return group->slice - group->used;
    // Waited out under the lock, so every socket of the group is paced together.
    usleep(static_cast<useconds_t>((SLICE_MS - elapsed) * 1000));
    group->used = 0;
    clock_timeval(&group->slice_start);
    return group->slice;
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

// Waits for the descriptor to be readable; false on time-out, error or a
// descriptor that can no longer deliver anything. A hang-up that still
// reports input is readable: the read tells the bytes or the end of stream.
bool wait_readable(int fd, int timeout_seconds)
{
    struct pollfd watch = {fd, POLLIN, 0};
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_seconds;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ms =
            (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        int ready = poll(&watch, 1, static_cast<int>(std::max(left_ms, 0LL)));
        if (ready == -1 && errno == EINTR) continue;
        if (ready != 1) return false;
        if (watch.revents & (POLLERR | POLLNVAL)) return false;
        return (watch.revents & POLLIN) != 0;
    }
}

// Whether a read would return at once (bytes, end of stream or an error).
bool descriptor_ready(int fd)
{
    struct pollfd watch = {fd, POLLIN, 0};
    return poll(&watch, 1, 0) == 1;
}

// Waits without limit until the peer takes bytes again; false when it
// never will.
bool wait_writable(int fd)
{
    struct pollfd watch = {fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&watch, 1, -1);
    } while (ready == -1 && errno == EINTR);
    return ready == 1 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// The result of a failed TLS call as a system call would give it.
int tls_failure(SSL* ssl, int result)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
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

int system_read(Socket* socket, char* buf, int n)
{
    for (;;) {
        if (socket->encrypted) {
            ERR_clear_error();
            errno = 0;
            int got = SSL_read(socket->ssl, buf, n);
            if (got > 0) return got;
            int failure = tls_failure(socket->ssl, got);
            if (failure == -1 && errno == EINTR) continue;
            return failure;
        }
        ssize_t got = read(socket->fd, buf, n);
        if (got == -1 && errno == EINTR) continue;
        return static_cast<int>(got);
    }
}

int system_write(Socket* socket, const char* buf, int n)
{
    for (;;) {
        if (socket->encrypted) {
            ERR_clear_error();
            errno = 0;
            int sent = SSL_write(socket->ssl, buf, n);
            if (sent > 0) return sent;
            int failure = tls_failure(socket->ssl, sent);
            if (failure == -1 && errno == EINTR) continue;
            return failure == 0 ? -1 : failure;
        }
        // A peer that has gone is an error result, not a signal.
        ssize_t sent = send(socket->fd, buf, n, MSG_NOSIGNAL);
        if (sent == -1 && errno == ENOTSOCK) sent = write(socket->fd, buf, n);
        if (sent == -1 && errno == EINTR) continue;
        return static_cast<int>(sent);
    }
}

// One system write of at most n bytes, as much as the write group allows now;
// what went out is charged and counted.
int send_throttled(Socket* socket, const char* bytes, unsigned n)
{
    unsigned allowance = socket->Throttle(SOCKET_WRITE_BUFFER);
    if (allowance != 0 && allowance < n) n = allowance;
    int sent = system_write(socket, bytes, static_cast<int>(std::min<unsigned>(n, INT_MAX)));
    if (sent > 0) {
        if (socket->write_limit != nullptr) socket->write_limit->Incr(sent);
        socket->bytes_written += sent;
    }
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

// One pass over the write buffer: the system write's result, 0 when nothing
// was pending.
int drain(Socket* socket)
{
    if (socket->write_pending == 0) return 0;
    int sent = send_throttled(socket, socket->write_buffer, socket->write_pending);
    if (sent > 0) buffer_drop_front(socket, sent, SOCKET_WRITE_BUFFER);
    return sent;
}

// Writes the held bytes out until len more fit under the bound.
bool make_room(Socket* socket, int len)
{
    while (socket->write_pending > 0 && socket->write_pending + uint64_t(len) > WRITE_HELD_MAX) {
        if (!wait_writable(socket->fd)) return false;
        if (drain(socket) == -1 && !would_block()) return false;
    }
    return true;
}

// Writes new bytes straight to the descriptor (nothing is held before them):
// the count sent, leaving at most the bound unsent, or -1 on failure.
int write_through(Socket* socket, const char* buf, int len)
{
    int sent = 0;
    for (;;) {
        int moved = send_throttled(socket, buf + sent, len - sent);
        if (moved == -1) {
            if (!would_block()) return -1;
            moved = 0;
        }
        sent += moved;
        if (uint64_t(len - sent) <= WRITE_HELD_MAX) return sent;
        if (!wait_writable(socket->fd)) return -1;
    }
}

// Delivery of bytes already held (the read buffer or the TLS session) needs
// no wait on the descriptor.
bool readable_without_wait(const Socket* socket, bool fill)
{
    if (socket->encrypted && SSL_pending(socket->ssl) > 0) return true;
    return !fill && socket->read_pending > 0;
}

bool is_ip_literal(const char* host)
{
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// A session that checks the server's chain against the system's authorities
// and its certificate against host.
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
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(ssl);
    return ssl;
}

SSL_CTX* tls_context()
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
    return context;
}

// An id that is not in the list is a fault of the caller.
std::list<SocketCallBack>::iterator callback_find(std::list<SocketCallBack>& callbacks, int id)
{
    auto found = std::find_if(callbacks.begin(), callbacks.end(),
                              [id](const SocketCallBack& callback) { return callback.id == id; });
    ASSERT(found != callbacks.end());
    return found;
}

void tls_log_failure(SSL* ssl, const char* host)
{
    long verdict = SSL_get_verify_result(ssl);
    const char* reason = verdict != X509_V_OK ? X509_verify_cert_error_string(verdict)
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

// Socket

Socket::Socket() = default;

Socket::Socket(int fd) : fd(fd) {}

Socket::~Socket()
{
    Flush();
    if (encrypted) {
        // close_notify is sent but not awaited: a silent peer must not stall
        // whoever deletes the socket.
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
        global->stats.Increment("network", "bytes out", static_cast<uint64_t>(bytes_written));
    if (bytes_read != 0)
        global->stats.Increment("network", "bytes in", static_cast<uint64_t>(bytes_read));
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

unsigned Socket::Pending() const
{
    unsigned held = encrypted ? static_cast<unsigned>(SSL_pending(ssl)) : 0;
    return read_pending + held;
}

int Socket::Read(char* buf, int len, int timeout)
{
    bool fill = len == -1;
    if (len == 0 || len < -1) return len == 0 ? 0 : -1;
    // Bytes already held are delivered without waiting for more.
    if (timeout != -1 && !readable_without_wait(this, fill) && !wait_readable(fd, timeout))
        return -1;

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

    unsigned block = static_cast<unsigned>(BLOCKSIZE);
    unsigned allowance = Throttle(SOCKET_READ_BUFFER);
    if (allowance != 0 && allowance < block) block = allowance;
    unsigned room = fill ? UINT_MAX : unsigned(len - delivered);
    int got;
    int copied = 0;
    if (room >= block) {
        if (fill) {
            unsigned before = read_pending;
            Resize(before + block, SOCKET_READ_BUFFER);
            got = system_read(this, read_buffer + before, static_cast<int>(block));
            Resize(before + std::max(got, 0), SOCKET_READ_BUFFER);
        } else {
            got = system_read(this, buf + delivered, static_cast<int>(block));
            copied = std::max(got, 0);
        }
    } else {
        // Fewer bytes wanted than one block may bring: the rest waits in the
        // (empty) read buffer.
        Resize(block, SOCKET_READ_BUFFER);
        got = system_read(this, read_buffer, static_cast<int>(block));
        Resize(std::max(got, 0), SOCKET_READ_BUFFER);
        copied = std::min(std::max(got, 0), int(room));
        memcpy(buf + delivered, read_buffer, copied);
        buffer_drop_front(this, copied, SOCKET_READ_BUFFER);
    }
    if (got > 0) {
        if (read_limit != nullptr) read_limit->Incr(got);
        bytes_read += got;
    }
    if (fill) return got;

    delivered += copied;
    if (delivered > 0) {
        int vetoed = CallBackEvent(SOCKET_EVENT_READ, delivered, buf);
        if (got == -1) CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        return vetoed == -1 ? -1 : delivered;
    }
    if (got == -1) CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    return got;
}

int Socket::GetLine(char* dst, int dst_len, int timeout)
{
    bool discard = dst_len < 0;
    // Only the bytes of a line that can be returned are kept: the rest up to
    // its '\n' is dropped as it arrives, so no line can fill memory.
    unsigned kept = discard ? 0 : unsigned(dst_len);
    unsigned searched = 0;
    int last_fill = 0;
    const char* newline;
    while ((newline = read_pending > searched
                          ? static_cast<const char*>(
                                memchr(read_buffer + searched, '\n', read_pending - searched))
                          : nullptr) == nullptr) {
        if (read_pending > kept) Resize(kept, SOCKET_READ_BUFFER);
        searched = read_pending;
        last_fill = Read(nullptr, -1, timeout);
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

int Socket::Write(const char* buf, int len)
{
    if (len < 0) {
        if (drain(this) == -1) {
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
            return -1;
        }
        CallBackEvent(SOCKET_EVENT_WRITE, -1, nullptr);
        return 0;
    }
    drain(this);
    int sent = 0;
    if (!make_room(this, len))
        sent = -1;
    else if (write_pending == 0 && len > 0)
        sent = write_through(this, buf, len);
    if (sent == -1) {
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        return -1;
    }
    if (sent < len) buffer_append(this, buf + sent, unsigned(len - sent), SOCKET_WRITE_BUFFER);
    // Callbacks see the caller's bytes; none of them writes through the pointer.
    if (CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf)) == -1) return -1;
    return sent;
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

int Socket::Flush()
{
    while (write_pending > 0 && Write(nullptr, -1) != -1) {
    }
    return 0;
}

int Socket::WriteFilebuf(const Filebuf* body)
{
    int result = Write(body->data, body->size);
    Flush();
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

bool Socket::Encrypt(int mode, const char* host)
{
    if (mode != 1 || encrypted || fd == -1 || host == nullptr || *host == '\0') return false;
    SSL_CTX* context = tls_context();
    if (context == nullptr) return false;
    SSL* session = tls_session(context, fd, host);
    if (session == nullptr) {
        SSL_CTX_free(context);
        return false;
    }
    ERR_clear_error();
    if (SSL_connect(session) != 1 || SSL_get_verify_result(session) != X509_V_OK) {
        tls_log_failure(session, host);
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
