#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "dnscache.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "profiles.h"
#include "seams.h"
#include "socket.h"
#include "wrappers.h"

namespace
{

constexpr short LOST_EVENTS = POLLERR | POLLHUP | POLLNVAL;

int other_side(int side)
{
    return side == NET_SIDE_SERVER ? NET_SIDE_CLIENT : NET_SIDE_SERVER;
}

Socket* side_socket(CONNECTION_T* connection, int side)
{
    return side == NET_SIDE_SERVER ? connection->server : connection->client;
}

const char* ip_text(const CONNECTION_T* connection)
{
    return connection->ip ? connection->ip : "";
}

const char* side_name(int side)
{
    return side == NET_SIDE_SERVER ? "server" : "client";
}

// Nothing is written to a client that is gone.
bool client_gone(CONNECTION_T* connection, int side)
{
    return side != NET_SIDE_SERVER && (connection->flags & CONNECTION_NOCLIENT);
}

// Bytes the socket holds that poll on its descriptor does not report.
bool held(Socket* socket)
{
    return socket->Pending() > 0;
}

int block_size(int64_t count)
{
    return count < 0 || count > BLOCKSIZE ? BLOCKSIZE : int(count);
}

// poll, repeated while interrupted; -1 on any other failure.
int poll_sockets(pollfd* fds, nfds_t count, int timeout_ms)
{
    for (;;) {
        int ready = poll(fds, count, timeout_ms);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// The connection's ctimeout; the sockets' own default before start-up has
// built the general section.
int idle_limit_seconds(CONNECTION_T* connection)
{
    if (general_section == nullptr) return SOCKET_TIMEOUT_DEFAULT;
    long long seconds = general_section->ctimeout_get(connection);
    return int(std::clamp<long long>(seconds, 0, INT_MAX / 1000));
}

pollfd watch(Socket* socket, short events)
{
    return {socket ? socket->fd : -1, events, 0};
}

// The other side is read ahead only while its buffer has room.
pollfd watch_peer(Socket* peer)
{
    return watch(peer, peer && peer->read_pending < READAHEAD_LIMIT ? POLLIN : 0);
}

enum class PeerEvent { none, read_ahead, closed, lost };

// Early bytes of the other side go to its read buffer (part of a TLS record
// waits in the session for the rest).
PeerEvent peer_event(Socket* peer, short revents)
{
    if (revents & POLLIN) {
        int got = peer->Read(nullptr, -1, 0);
        if (got == -1 && errno == ETIMEDOUT) return PeerEvent::none;
        return got > 0 ? PeerEvent::read_ahead : PeerEvent::closed;
    }
    if (revents & LOST_EVENTS) return PeerEvent::lost;
    return PeerEvent::none;
}

void log_lost_reading(CONNECTION_T* connection, const char* name)
{
    putlog_ip(LOGLEVEL_ERROR, "network: ", ip_text(connection),
              "%s lost while reading data, system overloaded or network disrupted", name);
}

// A client that leaves a response others follow from the cache does not
// stop its download.
bool transfer_may_go_on(CONNECTION_T* connection, int side)
{
    return side == NET_SIDE_SERVER && (connection->flags & CONNECTION_STORING) &&
           connection->cachemap && subsystem_hooks.cache_refcount &&
           subsystem_hooks.cache_refcount(connection->cachemap) > 1;
}

void client_detach(CONNECTION_T* connection)
{
    putlog_ip(LOGLEVEL_NETWORK, "network: ", ip_text(connection),
              "allowing transfer with no client to continue");
    delete connection->client;
    connection->client = nullptr;
    connection->flags |= CONNECTION_NOCLIENT;
}

// The loop the two body helpers share: reads the side's socket until count
// bytes (-1: until its close) have come, watching the other side meanwhile.
class BodyPump
{
public:
    BodyPump(CONNECTION_T* connection, int side, int64_t count)
        : connection_(connection), side_(side), idle_seconds_(idle_limit_seconds(connection)),
          source_(side_socket(connection, side)), peer_(side_socket(connection, other_side(side))),
          count_(count)
    {
    }
    virtual ~BodyPump() = default;

    // True when the body came whole: the count, or with -1 the sender's
    // close. Anything else (time-out, a lost socket, a failed read, write or
    // poll, a refused block) cuts it short.
    bool Run();

protected:
    // False refuses the bytes and cuts the body short.
    virtual bool Take(const char* bytes, int n) = 0;
    virtual void SourceLost() = 0;
    // The other side closed or was lost; true goes on without it.
    virtual bool PeerGone(PeerEvent event) = 0;

    CONNECTION_T* connection_;
    int side_;
    int idle_seconds_;
    Socket* source_;
    Socket* peer_;
    int64_t count_;
};

bool BodyPump::Run()
{
    // Every body passes through here: one block per thread, grown when the
    // block size grows.
    static thread_local std::vector<char> block;
    if (block.size() < static_cast<size_t>(BLOCKSIZE)) block.resize(static_cast<size_t>(BLOCKSIZE));
    while (source_ && (count_ == -1 || count_ > 0)) {
        // A read may have let the client go (the buffer wait deletes its
        // socket): the body goes on into the cache without it.
        if (client_gone(connection_, other_side(side_))) peer_ = nullptr;
        pollfd fds[2] = {watch(source_, POLLIN), watch_peer(peer_)};
        // Bytes already held are taken without asking the kernel; the peer
        // is watched again at the next wait.
        bool source_held = held(source_);
        int ready = source_held ? 0 : poll_sockets(fds, 2, idle_seconds_ * 1000);
        if (ready < 0 || (ready == 0 && !source_held)) break;

        if (source_held || (fds[0].revents & POLLIN)) {
            int got = source_->Read(block.data(), block_size(count_), idle_seconds_);
            if (got <= 0) return got == 0 && count_ == -1;
            if (!Take(block.data(), got)) return false;
            if (count_ != -1) count_ -= got;
            continue;
        }
        if (fds[0].revents & LOST_EVENTS) {
            SourceLost();
            break;
        }
        PeerEvent event = peer_event(peer_, fds[1].revents);
        if (event == PeerEvent::none || event == PeerEvent::read_ahead) continue;
        if (!PeerGone(event)) break;
        peer_ = nullptr;
    }
    return count_ == 0;
}

class FilebufReader : public BodyPump
{
public:
    FilebufReader(Filebuf* body, CONNECTION_T* connection, int side, int64_t count, uint64_t cap)
        : BodyPump(connection, side, count), body_(body), cap_(std::min(cap, FILEBUF_SIZE_MAX))
    {
    }

    // A count past the cap is refused before anything is read.
    bool Fits() const { return count_ == -1 || uint64_t(count_) <= cap_ || Refused(); }

private:
    bool Take(const char* bytes, int n) override
    {
        if (uint64_t(n) > cap_ - taken_) return Refused();
        taken_ += uint64_t(n);
        if (body_) body_->Add(bytes, n);
        return true;
    }
    void SourceLost() override { log_lost_reading(connection_, side_name(side_)); }
    bool PeerGone(PeerEvent event) override
    {
        if (event == PeerEvent::lost) log_lost_reading(connection_, side_name(other_side(side_)));
        return false;
    }
    bool Refused() const
    {
        putlog_ip(LOGLEVEL_ERROR, "network: ", ip_text(connection_),
                  "body from %s larger than %llu bytes, not read", side_name(side_),
                  static_cast<unsigned long long>(cap_));
        return false;
    }

    Filebuf* body_;
    uint64_t cap_;
    uint64_t taken_ = 0;
};

class Transfer : public BodyPump
{
public:
    Transfer(CONNECTION_T* connection, int side, int64_t count) : BodyPump(connection, side, count)
    {
        if (client_gone(connection, other_side(side))) peer_ = nullptr;
    }

    int64_t total = 0;

    void Finish()
    {
        if (peer_) peer_->Flush(idle_seconds_);
    }

private:
    bool Take(const char* bytes, int n) override
    {
        total += n;
        // A receiver that takes nothing for the idle limit is lost.
        if (!peer_ || peer_->Write(bytes, n, idle_seconds_) != -1) return true;
        if (!PeerGone(PeerEvent::lost)) return false;
        peer_ = nullptr;
        return true;
    }
    void SourceLost() override
    {
        putlog_ip(LOGLEVEL_ERROR, "network: ", ip_text(connection_),
                  "%s socket lost while transferring data between sockets", side_name(side_));
    }
    bool PeerGone(PeerEvent) override
    {
        if (!transfer_may_go_on(connection_, side_)) return false;
        client_detach(connection_);
        return true;
    }
};

// ---- the upload ----

// A request body on its way to the server. A block is taken from the body
// only once the server has taken the last one, so no wait for the server
// keeps its answer unseen.
class Upload
{
public:
    Upload(CONNECTION_T* connection, const Filebuf* body, int64_t* left)
        : connection_(connection), body_(body), left_(left), server_(connection->server),
          client_(body ? nullptr : connection->client)
    {
    }
    UPLOAD_END Run();

private:
    // The next n bytes of the body into block; -1 with ETIMEDOUT when the
    // client has none yet, 0 or less when its body ended or failed.
    int Take(char* block, int n);
    bool TakeReady(const pollfd& client_watch) const;

    CONNECTION_T* connection_;
    const Filebuf* body_;
    int64_t* left_;
    Socket* server_;
    Socket* client_;
};

int Upload::Take(char* block, int n)
{
    if (!body_) return client_->Read(block, n, 0);
    memcpy(block, body_->data + (int64_t(body_->size) - *left_), size_t(n));
    return n;
}

bool Upload::TakeReady(const pollfd& client_watch) const
{
    return body_ || held(client_) || (client_watch.revents & (POLLIN | LOST_EVENTS));
}

UPLOAD_END Upload::Run()
{
    if (!server_) return UPLOAD_ANSWERED;
    if (!body_ && !client_) return UPLOAD_CLIENT_CUT;
    static thread_local std::vector<char> block;
    // A block fits behind an empty write buffer without a wait.
    size_t block_max = std::min<size_t>(size_t(BLOCKSIZE), SOCKET_WRITE_HELD_MAX);
    if (block.size() < block_max) block.resize(block_max);
    int idle_ms = idle_limit_seconds(connection_) * 1000;
    for (;;) {
        // An answer already read ends the upload before another byte goes.
        if (held(server_)) return UPLOAD_ANSWERED;
        bool may_take = *left_ > 0 && server_->write_pending == 0;
        if (*left_ <= 0 && server_->write_pending == 0) return UPLOAD_WHOLE;
        bool ready_now = may_take && (body_ || held(client_));
        short server_events = short(POLLIN | (server_->write_pending ? POLLOUT : 0));
        pollfd fds[2] = {watch(server_, server_events),
                         watch(may_take && client_ ? client_ : nullptr, POLLIN)};
        int ready = poll_sockets(fds, 2, ready_now ? 0 : idle_ms);
        if (ready < 0) return UPLOAD_CLIENT_CUT;
        if (ready == 0 && !ready_now)
            return server_->write_pending ? UPLOAD_SERVER_STALLED : UPLOAD_CLIENT_CUT;
        if ((fds[0].revents & ~POLLOUT) && peer_event(server_, fds[0].revents) != PeerEvent::none)
            return UPLOAD_ANSWERED;
        if (fds[0].revents & POLLOUT) {
            if (server_->Write(nullptr, -1) == -1) return UPLOAD_ANSWERED;
            continue;
        }
        if (!may_take || !TakeReady(fds[1])) continue;
        int got = Take(block.data(), int(std::min<int64_t>(*left_, int64_t(block_max))));
        if (got == -1 && errno == ETIMEDOUT) continue;
        if (got <= 0) return UPLOAD_CLIENT_CUT;
        *left_ -= got;
        if (server_->Write(block.data(), got, 0) == -1) return UPLOAD_ANSWERED;
    }
}

// ---- the tunnel ----

// One direction of a tunnel. Its bytes wait in the receiver's write buffer;
// the sender is read again only once they have all gone, so a receiver that
// is slow holds back its own direction only.
struct TUNNEL_WAY {
    Socket* from;
    Socket* to;
    bool ended;     // the sender's end of stream was read
    bool shut_down; // and passed on as a shutdown of the receiver's writing
};

// The two directions of a tunnel.
enum TunnelDirection { TUNNEL_UPSTREAM = 0, TUNNEL_DOWNSTREAM = 1, TUNNEL_DIRECTIONS = 2 };

class Tunnel
{
public:
    Tunnel(CONNECTION_T* connection, int64_t count);
    int64_t Run();

private:
    bool MayRead(const TUNNEL_WAY& way) const;
    bool Done() const;
    // One pass over the poll result; false when a side is lost.
    bool Step(TUNNEL_WAY& way, short from_events, short to_events);
    void ShutDownWhenDrained(TUNNEL_WAY& way);
    void LogLost(const Socket* socket) const;

    CONNECTION_T* connection_;
    int64_t count_;
    int64_t relayed_ = 0;
    std::vector<char> block_;
    TUNNEL_WAY ways_[TUNNEL_DIRECTIONS];
};

Tunnel::Tunnel(CONNECTION_T* connection, int64_t count)
    : connection_(connection), count_(count),
      block_(std::min<size_t>(size_t(BLOCKSIZE), SOCKET_WRITE_HELD_MAX)),
      ways_{{connection->client, connection->server, false, false},
            {connection->server, connection->client, false, false}}
{
}

bool Tunnel::MayRead(const TUNNEL_WAY& way) const
{
    return !way.ended && way.to->write_pending == 0 && (count_ == -1 || relayed_ < count_);
}

bool Tunnel::Done() const
{
    bool drained = true;
    bool shut = true;
    for (const TUNNEL_WAY& way : ways_) {
        drained = drained && way.to->write_pending == 0;
        shut = shut && way.shut_down;
    }
    return shut || (drained && count_ != -1 && relayed_ >= count_);
}

// The way's sender side lost, or the receiver's writing failed.
void Tunnel::LogLost(const Socket* socket) const
{
    const char* ip = ip_text(connection_);
    if (socket == connection_->client)
        putlog_ip(LOGLEVEL_ERROR, "network: ", ip,
                  "active client socket lost while trying to make a connection");
    else
        putlog_ip(LOGLEVEL_ERROR, "network: ", ip,
                  "active outgoing socket lost while trying to make a connection");
}

void Tunnel::ShutDownWhenDrained(TUNNEL_WAY& way)
{
    if (!way.ended || way.shut_down || way.to->write_pending > 0) return;
    shutdown(way.to->fd, SHUT_WR);
    way.shut_down = true;
}

bool Tunnel::Step(TUNNEL_WAY& way, short from_events, short to_events)
{
    if (to_events & (POLLOUT | LOST_EVENTS)) {
        if (way.to->Write(nullptr, -1) == -1) {
            LogLost(way.to);
            return false;
        }
    }
    bool readable = held(way.from) || (from_events & (POLLIN | POLLHUP));
    if (MayRead(way) && readable) {
        int64_t left = count_ == -1 ? int64_t(block_.size()) : count_ - relayed_;
        int n = int(std::min<int64_t>(left, int64_t(block_.size())));
        int got = way.from->Read(block_.data(), n, 0);
        if (got > 0) {
            relayed_ += got;
            if (way.to->Write(block_.data(), got, 0) == -1) {
                LogLost(way.to);
                return false;
            }
        } else if (got == 0) {
            way.ended = true;
        } else if (errno != ETIMEDOUT) {
            LogLost(way.from);
            return false;
        }
    } else if (from_events & (POLLERR | POLLNVAL)) {
        LogLost(way.from);
        return false;
    }
    ShutDownWhenDrained(way);
    return true;
}

int64_t Tunnel::Run()
{
    Socket* client = connection_->client;
    Socket* server = connection_->server;
    if (!client || !server) return 0;
    TUNNEL_WAY& up = ways_[TUNNEL_UPSTREAM];
    TUNNEL_WAY& down = ways_[TUNNEL_DOWNSTREAM];
    while (!Done()) {
        // Each side: input while its direction may read, room for output
        // while the other direction waits for it. A side with nothing to
        // wait for is left out, so its hang-up cannot spin the loop.
        short client_events =
            short((MayRead(up) ? POLLIN : 0) | (client->write_pending ? POLLOUT : 0));
        short server_events =
            short((MayRead(down) ? POLLIN : 0) | (server->write_pending ? POLLOUT : 0));
        pollfd fds[2] = {{client_events ? client->fd : -1, client_events, 0},
                         {server_events ? server->fd : -1, server_events, 0}};
        bool ready_now = (MayRead(up) && held(client)) || (MayRead(down) && held(server));
        // A tunnel has no idle limit.
        if (poll_sockets(fds, 2, ready_now ? 0 : -1) < 0) break;
        if (!Step(up, fds[0].revents, fds[1].revents)) break;
        if (!Step(down, fds[1].revents, fds[0].revents)) break;
    }
    return relayed_;
}

} // namespace

int net_filebuf_send(Filebuf* body, CONNECTION_T* connection, int side)
{
    if (client_gone(connection, side)) return body->size;
    Socket* socket = side_socket(connection, side);
    return socket ? socket->WriteFilebuf(body, idle_limit_seconds(connection)) : -1;
}

void net_filebuf_hold(const Filebuf* body, CONNECTION_T* connection, int side)
{
    if (client_gone(connection, side)) return;
    Socket* socket = side_socket(connection, side);
    if (socket) socket->Hold(body->data, body->size);
}

int net_filebuf_send_chunked(Filebuf* body, CONNECTION_T* connection, int side)
{
    if (client_gone(connection, side)) return body->size;
    Socket* socket = side_socket(connection, side);
    if (!socket) return 0;
    // One deadline for the whole body: a receiver that stops reading ends it.
    Deadline deadline(idle_limit_seconds(connection));
    int sent = 0;
    char size_line[16];
    while (sent < body->size) {
        int n = std::min(BLOCKSIZE, body->size - sent);
        int length = snprintf(size_line, sizeof size_line, "%x\r\n", unsigned(n));
        if (socket->Write(size_line, length, deadline) == -1) break;
        if (socket->Write(body->data + sent, n, deadline) == -1) break;
        if (socket->Write("\r\n", 2, deadline) == -1) break;
        sent += n;
    }
    // A body cut short gets no last chunk: the receiver must not take it
    // for complete.
    if (sent == body->size) socket->Write("0\r\n\r\n", 5, deadline);
    socket->Flush(deadline);
    return sent;
}

int net_filebuf_read(Filebuf* body, CONNECTION_T* connection, int side, int64_t count, uint64_t cap)
{
    FilebufReader reader(body, connection, side, count, cap);
    if (reader.Fits() && reader.Run()) return 1;
    connection->flags |= CONNECTION_FAILED;
    return 0;
}

int64_t net_transfer(CONNECTION_T* connection, int side, int64_t count)
{
    Transfer transfer(connection, side, count);
    bool whole = transfer.Run();
    transfer.Finish();
    if (!whole) {
        putlog(LOGLEVEL_DEBUG, "network: transfer failed");
        connection->flags |= CONNECTION_FAILED;
    }
    return transfer.total;
}

UPLOAD_END net_upload(CONNECTION_T* connection, const Filebuf* body, int64_t* left)
{
    return Upload(connection, body, left).Run();
}

int64_t net_proxy(CONNECTION_T* connection, int64_t count)
{
    return Tunnel(connection, count).Run();
}

// ---------------------------------------------------------------------------
// Listening, accepting and connecting

LISTENER socklist[LISTENERS_MAX];
NetworkSection* network_section = nullptr;

namespace
{

// Start-up fills the table and the main thread accepts from it, while the
// shutdown closes it from whichever thread ends the process.
std::timed_mutex socklist_lock;

// How long a dying process waits for the table: the thread that crashed may
// hold it.
constexpr auto DYING_LOCK_WAIT = std::chrono::seconds(1);

constexpr char SOMAXCONN_PATH[] = "/proc/sys/net/core/somaxconn";
constexpr int SOMAXCONN_FALLBACK = 25;
constexpr int DEFER_ACCEPT_FALLBACK = 600;
constexpr char ANY_ADDRESS[] = "0.0.0.0";

constexpr LISTENER FREE_SLOT = {0, -1, 0, nullptr};

// The table's lock for a scope; once the process is dying the wait is
// bounded and the holder goes on without it.
class TableLock
{
public:
    TableLock() : guard_(socklist_lock, std::defer_lock)
    {
        if (process_dying.load())
            (void)guard_.try_lock_for(DYING_LOCK_WAIT);
        else
            guard_.lock();
    }

private:
    std::unique_lock<std::timed_mutex> guard_;
};

const char* address_text(in_addr address, char text[INET_ADDRSTRLEN])
{
    if (inet_ntop(AF_INET, &address, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
    return text;
}

int option_get(int fd, int level, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, option, &value, &length) != 0) return 0;
    return value;
}

void option_set(int fd, int level, int option, int value)
{
    setsockopt(fd, level, option, &value, sizeof value);
}

void nonblocking_set(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return;
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

struct KEEPALIVE_SETTING {
    int option;
    const char* name;
    const char* unit;
    const int* value;
};

const KEEPALIVE_SETTING KEEPALIVE_SETTINGS[] = {
    {TCP_KEEPIDLE, "TCP_KEEPIDLE", "seconds", &TCP_KEEPIDLE_TIME},
    {TCP_KEEPINTVL, "TCP_KEEPINTVL", "seconds", &TCP_KEEPINTVL_TIME},
    {TCP_KEEPCNT, "TCP_KEEPCNT", "probes", &TCP_KEEPCNT_COUNTS},
};

// The settings above 0 replace the system's.
void keepalive_set(int fd)
{
    for (const KEEPALIVE_SETTING& setting : KEEPALIVE_SETTINGS)
        if (*setting.value > 0) option_set(fd, IPPROTO_TCP, setting.option, *setting.value);
}

// ---- listening ----

int somaxconn_read()
{
    int value = SOMAXCONN_FALLBACK;
    FILE* file = s_fopen(SOMAXCONN_PATH, "r");
    if (file == nullptr) return value;
    if (fscanf(file, "%d", &value) != 1) value = SOMAXCONN_FALLBACK;
    fclose(file);
    return value;
}

int backlog_get()
{
    int somaxconn = somaxconn_read();
    putlog(LOGLEVEL_NETWORK, "default system somaxconn: %d", somaxconn);
    int backlog = std::min(somaxconn, MAXTHREADS);
    putlog(LOGLEVEL_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

// The address to bind: any for no text. A text that is no address fails, so
// a typo never opens the proxy on every interface.
bool listen_address(const char* ip, in_addr* address)
{
    if (ip == nullptr || ip[0] == '\0') {
        address->s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, ip, address) == 1;
}

// The first free slot, or -1; the caller holds the table.
int slot_free()
{
    for (int slot = 0; slot < LISTENERS_MAX; slot++)
        if (!socklist[slot].inuse) return slot;
    return -1;
}

bool slot_available()
{
    TableLock lock;
    return slot_free() != -1;
}

// The slot now holding the listener, or -1 when none is left.
int slot_claim(int fd, int port, char* ip)
{
    TableLock lock;
    int slot = slot_free();
    if (slot != -1) socklist[slot] = {1, fd, port, ip};
    return slot;
}

// Sets the buffer size asked for; what the system granted (Linux doubles it).
int buffer_request(int fd, int option, int requested, const char* direction)
{
    option_set(fd, SOL_SOCKET, option, requested);
    int granted = option_get(fd, SOL_SOCKET, option);
    putlog(LOGLEVEL_NETWORK, "TCP Buffer size for %s in bytes Requested[%lld], Allowed[%d]",
           direction, 2LL * requested, granted);
    return granted;
}

// BLOCKSIZE follows the buffers of the listener: -b's first value sizes the
// direction from client to website (the receive buffer), its second the way
// back (the send buffer).
void buffers_size(int fd)
{
    constexpr char TO_WEBSITE[] = "client->zelvantor->website";
    constexpr char TO_CLIENT[] = "client<-zelvantor<-website";
    int received = option_get(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOGLEVEL_NETWORK, "System Default TCP Buffer size for %s %d bytes", TO_WEBSITE,
           received);
    BLOCKSIZE = received;
    int sent = option_get(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOGLEVEL_NETWORK, "System Default TCP Buffer size for %s %d bytes ", TO_CLIENT, sent);
    BLOCKSIZE = std::max(BLOCKSIZE, sent);
    if (RCV_BUF > 0) BLOCKSIZE = buffer_request(fd, SO_SNDBUF, RCV_BUF, TO_CLIENT);
    if (SND_BUF > 0)
        BLOCKSIZE = std::max(BLOCKSIZE, buffer_request(fd, SO_RCVBUF, SND_BUF, TO_WEBSITE));
    putlog(LOGLEVEL_ADVICE, "network: Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);
}

void keepalive_configure(int fd)
{
    for (const KEEPALIVE_SETTING& setting : KEEPALIVE_SETTINGS)
        putlog(LOGLEVEL_NETWORK, "System Default %s %d %s", setting.name,
               option_get(fd, IPPROTO_TCP, setting.option), setting.unit);
    keepalive_set(fd);
    for (const KEEPALIVE_SETTING& setting : KEEPALIVE_SETTINGS)
        if (*setting.value > 0)
            putlog(LOGLEVEL_NETWORK, "Changed %s to %d %s", setting.name,
                   option_get(fd, IPPROTO_TCP, setting.option), setting.unit);
}

// A buffer that holds less than two segments stalls the stream on the
// peer's delayed acknowledgements (40 ms each on Linux): a peer acknowledges
// at once only every second full segment. So on loopback, whose segments
// are 64 KiB, the default buffers would move 100 KiB in 80 ms. Segments of
// at most half the smaller buffer keep the acknowledgements coming;
// Ethernet's are smaller than that anyway.
void segment_limit(int fd)
{
    if (SND_BUF <= 0 && RCV_BUF <= 0) return;
    int smaller =
        std::min(option_get(fd, SOL_SOCKET, SO_SNDBUF), option_get(fd, SOL_SOCKET, SO_RCVBUF));
    option_set(fd, IPPROTO_TCP, TCP_MAXSEG, smaller / 2);
}

void listener_configure(int fd)
{
    option_set(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    option_set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    option_set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    option_set(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT,
               TCP_KEEPIDLE_TIME > 0 ? TCP_KEEPIDLE_TIME : DEFER_ACCEPT_FALLBACK);
    buffers_size(fd);
    segment_limit(fd);
    keepalive_configure(fd);
    // accept then never waits while the table is held.
    nonblocking_set(fd, true);
}

bool listener_bind(int fd, in_addr address, int port, int backlog)
{
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr = address;
    return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           listen(fd, backlog) == 0;
}

// The descriptor listening on address and port, or -1 with errno set.
int listener_open(in_addr address, int port, int backlog)
{
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    listener_configure(fd);
    if (listener_bind(fd, address, port, backlog)) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Start-up names the last failure when no listener could be opened.
std::mutex listen_failure_lock;
std::string listen_failure_last;

// err 0: the values themselves are refused, no call failed.
int listen_failed(int port, const char* ip, const char* why, int err = 0)
{
    const char* shown = ip != nullptr && ip[0] != '\0' ? ip : ANY_ADDRESS;
    if (err != 0)
        putlog_system(LOGLEVEL_NETWORK, "", why, err, "net_listen",
                      "error: failed to bind to %s:%d", shown, port);
    else
        putlog(LOGLEVEL_NETWORK, "[%s], in net_listen, error: failed to bind to %s:%d", why, shown,
               port);
    std::lock_guard<std::mutex> lock(listen_failure_lock);
    listen_failure_last = "failed to bind to " + std::string(shown) + ":" + std::to_string(port) +
                          ": " + (err != 0 ? errno_text(err) : why);
    return -1;
}

// ---- accepting ----

// The listeners to wait on, in slot order.
nfds_t listeners_watch(pollfd fds[LISTENERS_MAX])
{
    TableLock lock;
    nfds_t count = 0;
    for (const LISTENER& slot : socklist)
        if (slot.inuse) fds[count++] = {slot.fd, POLLIN, 0};
    return count;
}

struct ACCEPTED {
    int fd;
    int err;
    int port;
    sockaddr_in peer;
};

// The errno net_accept last backed off for, 0 once an accept has ended
// otherwise: while it lasts, only the back-off itself is logged.
std::atomic<int> accept_backoff_err{0};

// Accepts on the listener polled as fd in slot, unless it was closed since.
ACCEPTED listener_accept(int slot, int fd)
{
    ACCEPTED accepted = {-1, 0, 0, {}};
    TableLock lock;
    const LISTENER& listener = socklist[slot];
    if (!listener.inuse || listener.fd != fd) return accepted;
    socklen_t length = sizeof accepted.peer;
    accepted.fd = s_accept_repeated(fd, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                                    accept_backoff_err.load(std::memory_order_relaxed));
    accepted.err = errno;
    accepted.port = listener.port;
    return accepted;
}

CONNECTION_T* connection_accepted(const ACCEPTED& accepted)
{
    char text[INET_ADDRSTRLEN];
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(accepted.fd);
    connection->port = accepted.port;
    connection->ip = xstrdup(address_text(accepted.peer.sin_addr, text));
    connection->logentry.client = connection->ip;

    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        connection->interface = xstrdup(address_text(local.sin_addr, text));
        return connection;
    }
    int err = errno;
    putlog_system(LOGLEVEL_ADVICE, "error: network: ", "getsockname", err, "net_accept",
                  "problem in accepting a new connection");
    return connection;
}

// ---- connecting ----

int poll_ms(int seconds)
{
    return seconds < 0 ? -1 : int(std::min<long long>(seconds, INT_MAX / 1000) * 1000);
}

// The client stays queued while the process has no descriptor for it.
bool descriptors_exhausted(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepting again at once would fail again at once: a pause, with one line.
void accept_back_off(int err, int timeout)
{
    accept_backoff_err.store(err, std::memory_order_relaxed);
    int pause_ms = timeout < 0 ? ACCEPT_BACKOFF_MS : std::min(ACCEPT_BACKOFF_MS, poll_ms(timeout));
    putlog_system(LOGLEVEL_ADVICE, "error: network: ", "accept", err, "net_accept",
                  "out of descriptors, not accepting for %d ms", pause_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

// poll on one descriptor for at most timeout seconds in all (-1: without
// limit), repeated while interrupted.
int poll_deadline(pollfd* fd, int timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(poll_ms(timeout));
    for (;;) {
        int left = -1;
        if (timeout >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = int(std::max<long long>(ms.count(), 0));
        }
        int ready = poll(fd, 1, left);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

int pending_error(int fd)
{
    return option_get(fd, SOL_SOCKET, SO_ERROR);
}

// Waits for a connect in progress to end.
bool connect_finish(int fd, int timeout)
{
    constexpr short FAILED = POLLERR | POLLHUP | POLLNVAL;
    pollfd watch = {fd, POLLOUT, 0};
    int ready = poll_deadline(&watch, timeout);
    if (ready <= 0 || (watch.revents & FAILED)) {
        // The error of the attempt says more than the poll's.
        int err = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : pending_error(fd);
        putlog(LOGLEVEL_ERROR, "network: outbound connection: poll[%d]: %d:%s", ready, err,
               errno_text(err).c_str());
        return false;
    }
    int err = pending_error(fd);
    if (err == 0) return true;
    putlog(LOGLEVEL_ERROR, "network: outbound connection: getsockopt: %d:%s", err,
           errno_text(err).c_str());
    return false;
}

bool connect_within(int fd, const sockaddr_in& server, int timeout)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return true;
    if (errno == EINPROGRESS) return connect_finish(fd, timeout);
    int err = errno;
    putlog(LOGLEVEL_ERROR, "network: outbound connection: connect: %d:%s", err,
           errno_text(err).c_str());
    return false;
}

void outgoing_configure(int fd)
{
    option_set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    option_set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (RCV_BUF > 0) option_set(fd, SOL_SOCKET, SO_RCVBUF, BLOCKSIZE);
    if (SND_BUF > 0) option_set(fd, SOL_SOCKET, SO_SNDBUF, BLOCKSIZE);
    segment_limit(fd);
    keepalive_set(fd);
    nonblocking_set(fd, true);
}

// Binding to any address would only take a local port before the connect
// needs one, so that is left to the connect.
void outgoing_bind(int fd, in_addr address)
{
    if (address.s_addr == htonl(INADDR_ANY)) return;
    // The local port is still chosen by the connect, per destination.
    option_set(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
    char text[INET_ADDRSTRLEN];
    putlog(LOGLEVEL_NETWORK, "error: failed to bind on %s for outgoing connection",
           address_text(address, text));
}

bool server_resolve(const char* host, int port, sockaddr_in* server)
{
    HOSTENT* resolved = net_dns(host);
    if (resolved == nullptr) return false;
    *server = {};
    server->sin_family = AF_INET;
    server->sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&server->sin_addr, resolved->addr, sizeof server->sin_addr);
    hostent_free(resolved);
    return true;
}

int connect_attempt(const char* host, int port, in_addr bind_address, int timeout)
{
    if (host == nullptr || port <= 0 || port > 65535) return ERR_UNKNOWN;
    sockaddr_in server;
    if (!server_resolve(host, port, &server)) {
        global->stats.Increment("network", "DNS failures");
        return ERR_NODNS;
    }
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return ERR_NOCONNECT;
    outgoing_configure(fd);
    outgoing_bind(fd, bind_address);
    if (!connect_within(fd, server, timeout)) {
        close(fd);
        return ERR_NOCONNECT;
    }
    return fd;
}

} // namespace

void net_init()
{
    {
        TableLock lock;
        std::fill(std::begin(socklist), std::end(socklist), FREE_SLOT);
    }
    subsystem_hooks.listen_closeall = net_listen_closeall;
}

int net_listen(int port, const char* ip)
{
    int backlog = backlog_get();
    in_addr address;
    if (!slot_available()) return listen_failed(port, ip, "every listener slot is taken");
    if (port < 1 || port > 65535) return listen_failed(port, ip, "the port is not within 1-65535");
    if (!listen_address(ip, &address)) return listen_failed(port, ip, "not an IPv4 address");
    int fd = listener_open(address, port, backlog);
    if (fd < 0) return listen_failed(port, ip, "bind", errno);

    bool any = ip == nullptr || ip[0] == '\0';
    char* kept = any ? nullptr : xstrdup(ip);
    int slot = slot_claim(fd, port, kept);
    if (slot == -1) {
        close(fd);
        free(kept);
        return listen_failed(port, ip, "every listener slot is taken");
    }
    putlog(LOGLEVEL_NETWORK, "listening on %s:%d", any ? ANY_ADDRESS : ip, port);
    return slot;
}

int net_listening()
{
    TableLock lock;
    return static_cast<int>(std::count_if(std::begin(socklist), std::end(socklist),
                                          [](const LISTENER& slot) { return slot.inuse; }));
}

std::string net_listen_failure()
{
    std::lock_guard<std::mutex> lock(listen_failure_lock);
    return listen_failure_last;
}

void net_listen_closeall()
{
    TableLock lock;
    for (LISTENER& slot : socklist) {
        if (!slot.inuse) continue;
        // Wakes a net_accept waiting on it; close alone would not.
        shutdown(slot.fd, SHUT_RDWR);
        close(slot.fd);
        free(slot.ip);
        slot = FREE_SLOT;
    }
}

CONNECTION_T* net_accept(int timeout)
{
    pollfd fds[LISTENERS_MAX];
    nfds_t count = listeners_watch(fds);
    if (poll(fds, count, poll_ms(timeout)) <= 0) return nullptr;
    for (nfds_t slot = 0; slot < count; slot++) {
        if (!(fds[slot].revents & POLLIN)) continue;
        ACCEPTED accepted = listener_accept(int(slot), fds[slot].fd);
        if (descriptors_exhausted(accepted.fd >= 0 ? 0 : accepted.err)) {
            accept_back_off(accepted.err, timeout);
            return nullptr;
        }
        accept_backoff_err.store(0, std::memory_order_relaxed);
        if (accepted.fd >= 0) return connection_accepted(accepted);
        if (accepted.err != 0 && accepted.err != ENOTSOCK)
            putlog_system(LOGLEVEL_ADVICE, "error: network: ", "accept", accepted.err, "net_accept",
                          "failed to accept a new connection");
    }
    return nullptr;
}

int net_connect(const char* host, int port, in_addr bind_address, int timeout)
{
    int fd = connect_attempt(host, port, bind_address, timeout);
    if (fd < 0) {
        global->stats.Increment("network", "failed connections");
        performance_log->set_connection_fail(1);
    } else {
        global->stats.Increment("network", "successful connections");
        performance_log->set_new_connection(1);
    }
    return fd;
}

int net_connect(const char* host, int port, int timeout)
{
    return net_connect(host, port, in_addr{htonl(INADDR_ANY)}, timeout);
}

// ---------------------------------------------------------------------------
// The section "network"

Listen::Listen(const Item& item)
    : enabled(item.field(LISTEN_ENABLED, Field::BOOL).value),
      comment(item.field(LISTEN_COMMENT, Field::STRING).raw),
      port(item.field(LISTEN_PORT, Field::INT).value),
      ip(item.field(LISTEN_ADDRESS, Field::STRING).raw)
{
}

Interface::Interface(const Item& item)
    : enabled(item.field(INTERFACE_ENABLED, Field::BOOL).value),
      comment(item.field(INTERFACE_COMMENT, Field::STRING).raw),
      profiles(item.field(INTERFACE_PROFILES, Field::STRING_LIST).strings),
      ip(item.field(INTERFACE_ADDRESS, Field::STRING).raw)
{
}

NetworkSection::NetworkSection() : Section("network", SECTION_RWLOCK)
{
    ASSERT(subsections.size() > NETWORK_INTERFACES);
    // A port or an address that cannot be bound would leave the proxy
    // without the listener the administrator asked for.
    field_check_set(NETWORK_LISTENS, LISTEN_PORT, Field::CHECK_PORT_OR_NONE, true);
    field_check_set(NETWORK_LISTENS, LISTEN_ADDRESS, Field::CHECK_ADDRESS, false);
    field_check_set(NETWORK_INTERFACES, INTERFACE_ADDRESS, Field::CHECK_ADDRESS, true);
}

void NetworkSection::update()
{
    listens.clear();
    interfaces.clear();
    for (const Item& item : subsections[NETWORK_LISTENS].items)
        listens.emplace_back(item);
    for (const Item& item : subsections[NETWORK_INTERFACES].items)
        interfaces.emplace_back(item);
}

void NetworkSection::check()
{
    ReadLock lock(*this);
    for (const Listen& listen : listens)
        if (listen.enabled == 1 && listen.port != -1)
            net_listen(listen.port, listen.ip.empty() ? nullptr : listen.ip.c_str());
}

in_addr NetworkSection::interface_select(CONNECTION_T* connection)
{
    in_addr address = {htonl(INADDR_ANY)};
    ReadLock lock(*this);
    for (const Interface& item : interfaces) {
        if (!item.enabled || !profile_find(connection->profiles, item.profiles)) continue;
        putlog_ip(LOGLEVEL_NETWORK, "", ip_text(connection), "binding outgoing connection to %s",
                  item.ip.c_str());
        if (inet_pton(AF_INET, item.ip.c_str(), &address) != 1) address.s_addr = htonl(INADDR_ANY);
        break;
    }
    return address;
}
