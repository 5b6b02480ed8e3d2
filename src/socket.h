// The one TCP stream type: a connected descriptor with read and write
// buffers, shared bandwidth groups, an optional TLS client session and event
// callbacks that see the bytes that pass.
#pragma once

#include <openssl/types.h>
#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "atom.h"

class Filebuf;

// Events a callback can ask for (its mask) and receives (the event).
constexpr int SOCKET_EVENT_READ = 1;  // bytes read and taken
constexpr int SOCKET_EVENT_WRITE = 2; // bytes written
constexpr int SOCKET_EVENT_ERROR = 4; // a failed system read or write

// The buffer a Resize or Clear acts on.
constexpr int SOCKET_READ_BUFFER = 0;
constexpr int SOCKET_WRITE_BUFFER = 1;

// Buffers grow and shrink in steps of this size.
constexpr unsigned SOCKET_BUFFER_STEP = 65536;

// Bytes held in the write buffer behind a slow peer before Write waits for
// the peer instead of holding more: a Write of at most this much onto an
// empty write buffer never waits.
constexpr uint64_t SOCKET_WRITE_HELD_MAX = 256 * 1024;

// The wait of a socket call whose caller passes no time-out (-1), in seconds.
constexpr int SOCKET_TIMEOUT_DEFAULT = 60;

// The moment, on the monotonic clock, at which every wait of one call ends.
// A call that may wait polls its descriptor until then; a peer that stops
// reading or sending, or trickles bytes, cannot hold it longer.
class Deadline
{
public:
    // timeout seconds from now; -1 gives SOCKET_TIMEOUT_DEFAULT.
    explicit Deadline(int timeout_seconds);
    static Deadline after_ms(long long ms);
    // 0 once passed, never more than INT_MAX.
    int left_ms() const;

private:
    Deadline() = default;
    long long at_ms_ = 0;
};

// A result of -1 vetoes the I/O call that fired the event.
using SOCKET_CALLBACK = int (*)(void* data, int length, char* bytes);

struct SocketCallBack {
    SOCKET_CALLBACK fn;
    void* data;
    int id;
    int mask;
};

// One bandwidth allowance shared by the sockets of many connections, spent in
// 100 ms slices. An allowance is charged to `used` when it is handed out, so
// sockets asking together share the slice; the part not moved is given back.
// The reference count changes under atomlock; the holder that drops it to 0
// deletes the group.
class LimitGroup : public Atom
{
public:
    explicit LimitGroup(unsigned rate);
    ~LimitGroup();
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    void Lock();
    void Unlock();
    // The new `used`; n below 0 gives back an unspent allowance.
    int Incr(int n);

    unsigned rate;
    int used = 0;
    int slice;
    struct timeval slice_start = {0, 0};
    pthread_mutex_t mutex;
};

// Used by one thread at a time; it has no lock of its own. Its descriptor is
// non-blocking from construction on.
class Socket
{
public:
    Socket();
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Every call that may wait ends by its deadline (timeout in seconds, -1:
    // SOCKET_TIMEOUT_DEFAULT); a call that ran out of time returns -1 with
    // errno ETIMEDOUT.

    // Bytes delivered (never more than len), 0 at end of stream, -1 on error,
    // time-out or a callback's veto. len -1 reads one block into the read
    // buffer and delivers nothing.
    int Read(char* buf, int len, int timeout = -1);
    int Read(char* buf, int len, const Deadline& deadline);
    // One line through its '\n' into dst, NUL-terminated; a line of dst_len
    // bytes or more is cut (its last kept byte becomes the NUL), and only
    // what can be returned is held meanwhile. The copied count, 0 at end of
    // stream, -1 on error or time-out (which bounds the whole line). dst_len
    // -1 discards the line.
    int GetLine(char* dst, int dst_len, int timeout = -1);
    int GetLine(char* dst, int dst_len, const Deadline& deadline);
    // Drops the first n bytes of the read buffer, taken by the caller where
    // they lay: lines read so move what follows them once, not once a line.
    void Drop(unsigned n);
    // Bytes written now, 0 when (part of) them wait in the write buffer, -1
    // on error or when the bytes held behind a slow peer could not be
    // written in time. len -1 (buf NULL) is one flush pass, which never
    // waits. After a write that failed, or ran out of a time it was given
    // (write_lost), every write fails at once and nothing held is sent any
    // more.
    int Write(const char* buf, int len, int timeout = -1);
    int Write(const char* buf, int len, const Deadline& deadline);
    int PutSock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Puts bytes behind those held for writing, with no system call: they
    // leave with the next Write, in the same system call where the socket
    // allows, or with Flush. For a head whose body follows at once.
    void Hold(const char* buf, int len);
    // Flush passes until nothing is pending, one fails or the deadline
    // passes (a time given and run out makes the socket write_lost);
    // always 0.
    int Flush(int timeout = -1);
    int Flush(const Deadline& deadline);
    // The first Write's result; flushed afterwards, both within timeout.
    int WriteFilebuf(const Filebuf* body, int timeout = -1);
    // Puts bytes back to be read before what is buffered; the previous
    // read_pending.
    int PushFront(const char* bytes, int len);
    // One block into the read buffer, arriving within wait_ms: its length, 0
    // at end of stream, -1 on error or with ETIMEDOUT when nothing came. On
    // a plain socket without a read group the wait is made in the receive
    // call itself (the descriptor turns blocking, with a receive time-out
    // set once per value), which spares a poll per request.
    int FillWithin(int wait_ms);
    // The fcntl result. Plain reads and writes never block either way; a
    // TLS session waits only in poll while the descriptor stays non-blocking
    // (as it is from construction).
    int Blocking(bool on);
    // Either may be null; each group passed gets one reference of this socket.
    void SetRate(LimitGroup* read, LimitGroup* write);
    // direction 0 reads, 1 writes: the bytes the next system call may move,
    // 0 for no limit, already charged to the group (the caller gives back
    // what it did not move). May sleep until the group's slice ends.
    unsigned Throttle(int direction);
    // mode 1: a verified TLS client session for host (a name or an IPv4
    // literal), the handshake done within timeout. Anything else, or a
    // failed handshake, is false.
    bool Encrypt(int mode, const char* host, int timeout = -1);

    int CallBackAdd(SOCKET_CALLBACK fn, void* data, int mask);
    int CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    int CallBackRemove(int id);
    // -1 when a callback vetoed, else 0.
    int CallBackEvent(int event, int length, char* bytes);

    // which: SOCKET_READ_BUFFER or SOCKET_WRITE_BUFFER.
    void Resize(unsigned n, int which);
    void Clear(int which);

    // Bytes that can be read without waiting on the descriptor: the read
    // buffer and what the TLS session has decrypted but not yet handed out.
    // poll() on the descriptor does not see the latter.
    size_t Pending() const;
    // Whether the peer has closed or failed: the end of its stream is seen
    // without taking a byte.
    bool Gone() const;

    int encrypted = 0;
    int next_id = 0;
    unsigned read_capacity = 0;
    unsigned write_capacity = 0;
    char* read_buffer = nullptr;
    char* write_buffer = nullptr;
    // A vector keeps its room when a scope's callback leaves: a pooled
    // socket takes one per request without an allocation.
    std::vector<SocketCallBack> callbacks;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    LimitGroup* read_limit = nullptr;
    LimitGroup* write_limit = nullptr;
    int fd = -1;
    unsigned read_pending = 0;
    unsigned write_pending = 0;
    // A write failed or ran out of its time: the peer takes no more, so
    // nothing more waits for it.
    bool write_lost = false;
    // The receive time-out set on the descriptor, which FillWithin made
    // blocking; -1 while it is non-blocking as made.
    int receive_wait_ms = -1;
    int64_t bytes_read = 0;
    int64_t bytes_written = 0;
};
