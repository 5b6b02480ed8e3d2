/*
 * Exercises body relaying, tunnelling, listening, accepting and connecting from network.h against
 * real local sockets. For relays, a fixture joins a connection to two socketpairs; the test writes
 * and reads at the far ends, often from helper threads, and then checks the returned count, the
 * bytes that arrived, the failure flag and the log. For listeners and outgoing connects, a second
 * fixture uses loopback TCP sockets and the shared listener table, and a third adds a network
 * section loaded from XML. Both base fixtures change process-wide state such as BLOCKSIZE, hooks
 * and counters, so what SetUp saves or creates must be put back or freed by TearDown, in the order
 * written there.
 */
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "dnscache.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"
#include "section_types.h"
#include "socket.h"
#include "test_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A cap no body of these tests reaches.
constexpr uint64_t BODY_CAP = 1u << 30;

// Built on a steady clock, so a change of the system time during a test cannot upset the time
// bounds checked with it.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A general section whose one entry gives every connection a short idle
// limit, in force while it lives.
class IdleLimit
{
public:
    explicit IdleLimit(int seconds)
    {
        general_.entry_add({{GENERAL_CTIMEOUT, std::to_string(seconds)}});
    }

private:
    GeneralScope general_;
};

// Loops because write may take only part of the bytes. The descriptor is blocking, so a body
// larger than the kernel buffers needs a reader running at the same time. A failed ASSERT_GT
// returns from this helper alone; the calling test goes on.
void write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

// Up to limit bytes, reading until the end of stream or half a second of silence.
std::string read_all(int fd, size_t limit = SIZE_MAX)
{
    std::string got;
    char bytes[16384];
    while (got.size() < limit) {
        pollfd watch = {fd, POLLIN, 0};
        // A time-out (0) and an error (-1) both end the loop, so a short result does not tell
        // silence from an end of stream. A test that needs the difference has to read once more
        // itself.
        if (poll(&watch, 1, 500) != 1) break;
        // The read is cut to what is still wanted, so bytes beyond limit stay in the socket for
        // the next read. With limit 20000 and 16384 bytes already held, at most 3616 more are
        // asked for.
        ssize_t n = read(fd, bytes, std::min(sizeof bytes, limit - got.size()));
        if (n <= 0) break;
        got.append(bytes, size_t(n));
    }
    return got;
}

// What can be read at once, without waiting.
std::string read_now(int fd)
{
    // Nothing waiting, an end of stream and an error all give the empty string. It can show that
    // no bytes arrived, but not that a peer has closed.
    char bytes[16384];
    ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    return n > 0 ? std::string(bytes, size_t(n)) : "";
}

// Steps through the alphabet by 7, which shares no factor with 26, so all 26 letters come before
// the cycle repeats: pattern(5) is "ahovc". The seed shifts the start, so seed 1 begins with 'b'
// and two bodies of different seeds are told apart when they reach the wrong side.
std::string pattern(size_t n, int seed = 0)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
        bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    return bytes;
}

// Copies what the socket has read ahead without consuming it, so a test can check that early bytes
// were kept for the next reader.
std::string buffered(Socket* socket)
{
    return socket->read_pending ? std::string(socket->read_buffer, socket->read_pending) : "";
}

// Gives the socket bytes as though they had been read ahead of need, without sending them through
// the descriptor.
void put_back(Socket* socket, const std::string& bytes)
{
    socket->PushFront(bytes.data(), int(bytes.size()));
}

// Runs a peer's part of a test beside the relay; joined at the end of scope.
class Peer
{
public:
    // The thread starts at once and the test lambdas capture by reference, so a Peer has to be
    // declared after the variables it uses. Destruction in reverse order then joins the thread
    // while those variables still exist, also when a failed ASSERT leaves the test early.
    template <typename Fn> explicit Peer(Fn fn) : thread_(fn) {}
    ~Peer() { thread_.join(); }

private:
    std::thread thread_;
};

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits, up to seconds, until thread tid of this process sleeps in poll: a
// loaded machine may start a call that is to be woken later than a fixed
// pause ends.
void until_in_poll(pid_t tid, int seconds)
{
    // For a blocked thread Linux puts the number of the system call first on the line of this
    // file. When the time runs out the function just returns without a failure, so the caller goes
    // on either way.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int waited = 0; waited < seconds * 1000; waited += 10) {
        std::string call = read_file(path);
        // The space after the number keeps one call from passing for another that begins with the
        // same digits, as 7 would match 72.
        if (call.rfind(std::to_string(SYS_poll) + " ", 0) == 0 ||
            call.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0)
            return;
        pause_ms(10);
    }
}

// The reader count the fake hook reports; a test sets it before starting a transfer. Its address
// also stands in for a CACHEMAP pointer, which works because fake_refcount ignores its argument.
int cache_readers = 0;
int fake_refcount(CACHEMAP*)
{
    return cache_readers;
}

// A connection whose client and server sockets are socketpairs; the test
// plays both peers. A watchdog hangs up the peers after a few seconds so
// that a relay that never ends fails instead of hanging.
class RelayTest : public ::testing::Test
{
protected:
    // SIGPIPE is ignored because a write to a peer that has closed would otherwise kill the test
    // process instead of failing with an error. BLOCKSIZE is fixed at 8192 since the chunked tests
    // spell out the block sizes they expect. The idle limit is in place before the connection is
    // made.
    void SetUp() override
    {
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        saved_blocksize_ = BLOCKSIZE;
        BLOCKSIZE = 8192;
        idle_ = std::make_unique<IdleLimit>(idle_seconds);
        connection = connection_new();
        connection->ip = xstrdup("192.0.2.7");
        connection->client = new Socket(pair(&client_peer));
        connection->server = new Socket(pair(&server_peer));
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(watchdog_mutex_);
            // The predicate covers both a spurious wake-up and a test that is done before this
            // thread begins to wait. If time runs out, shutting down both peers gives the relay an
            // end of stream on each side, which lets a stuck call return and the test report its
            // failure.
            if (!watchdog_cv_.wait_for(lock, std::chrono::seconds(8), [this] { return done_; })) {
                ADD_FAILURE() << "relay still running after 8 seconds";
                shutdown(client_peer, SHUT_RDWR);
                shutdown(server_peer, SHUT_RDWR);
            }
        });
    }

    // The watchdog is stopped and joined before a descriptor is closed; otherwise it could shut
    // down a number that had since been given to something else. The sockets are deleted and their
    // pointers cleared before connection_free sees the connection. A test may have removed the
    // client already, as deleting a null pointer does nothing.
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(watchdog_mutex_);
            // Set under the mutex so that the watchdog cannot miss it between testing the
            // predicate and going to sleep.
            done_ = true;
        }
        watchdog_cv_.notify_one();
        watchdog_.join();
        delete connection->client;
        delete connection->server;
        connection->client = connection->server = nullptr;
        connection_free(connection);
        close_peer(&client_peer);
        close_peer(&server_peer);
        idle_.reset();
        BLOCKSIZE = saved_blocksize_;
        signal(SIGPIPE, saved_pipe_);
        subsystem_hooks.cache_refcount = nullptr;
    }

    // Returns the end meant for the connection and stores the other, the test's end, through peer.
    // Both are blocking stream sockets, so closing or shutting one down shows as an end of stream
    // on the other.
    static int pair(int* peer)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        *peer = fds[1];
        return fds[0];
    }

    // Resets the number to -1, so a test may close a peer half-way and TearDown will not close
    // that number again, which might by then belong to another descriptor.
    static void close_peer(int* peer)
    {
        if (*peer != -1) close(*peer);
        *peer = -1;
    }

    // Relay calls report a failure through this flag as well as their result. It stays set on the
    // connection, so a test that loops over cases clears flags before each run.
    bool failed() const { return connection->flags & CONNECTION_FAILED; }

    CONNECTION_T* connection = nullptr;
    int client_peer = -1;
    int server_peer = -1;
    CapturedLog log{LOGLEVEL_DEBUG};
    // The connections' idle limit in seconds.
    int idle_seconds = 1;

private:
    RuntimeScope runtime_;
    std::unique_ptr<IdleLimit> idle_;
    sighandler_t saved_pipe_;
    int saved_blocksize_ = 0;
    std::thread watchdog_;
    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    bool done_ = false;
};

// The idle limit long enough that an early end is seen to come from an
// event, not from the limit.
class RelayLongIdleTest : public RelayTest
{
protected:
    // Assigning in the constructor is early enough, because gtest calls SetUp after construction
    // and SetUp is where the value is read.
    RelayLongIdleTest() { idle_seconds = 3; }
};

} // namespace

TEST_F(RelayTest, SendWritesTheWholeBodyToTheSideAsked)
{
    struct Case {
        int side;
        bool to_server;
    } cases[] = {{NET_SIDE_CLIENT, false},
                 {NET_SIDE_SERVER, true},
                 {2, false}}; // 2: any other side, the client
    for (const Case& c : cases) {
        Filebuf body;
        // The side serves as the seed, so the three bodies differ and bytes left over from one
        // case cannot satisfy the next.
        std::string bytes = pattern(3000, c.side);
        body.Add(bytes.data(), int(bytes.size()));
        EXPECT_EQ(net_filebuf_send(&body, connection, c.side), 3000) << "side " << c.side;
        EXPECT_EQ(read_all(c.to_server ? server_peer : client_peer, 3000), bytes);
        EXPECT_EQ(read_now(c.to_server ? client_peer : server_peer), "");
    }
}

TEST_F(RelayTest, ChunkedBodyIsSentInBlocksWithHexSizeLines)
{
    Filebuf body;
    std::string bytes = pattern(20000);
    body.Add(bytes.data(), int(bytes.size()));
    EXPECT_EQ(net_filebuf_send_chunked(&body, connection, NET_SIDE_SERVER), 20000);
    // 20000 bytes at a BLOCKSIZE of 8192 make two full blocks and a rest of 3616. In hexadecimal
    // these sizes are 2000, 2000 and e20. The returned count covers the body alone, without size
    // lines and line ends.
    std::string expected = "2000\r\n" + bytes.substr(0, 8192) + "\r\n2000\r\n" +
                           bytes.substr(8192, 8192) + "\r\ne20\r\n" + bytes.substr(16384) +
                           "\r\n0\r\n\r\n";
    // Asking for one byte more than expected makes surplus output show up in the comparison. When
    // all is well that costs the half second of silence read_all waits for.
    EXPECT_EQ(read_all(server_peer, expected.size() + 1), expected);

    // An empty body still needs the last chunk, or the receiver would wait for more. The text has
    // 5 bytes and 6 are asked for, again to catch a surplus.
    Filebuf empty;
    EXPECT_EQ(net_filebuf_send_chunked(&empty, connection, NET_SIDE_CLIENT), 0);
    EXPECT_EQ(read_all(client_peer, 6), "0\r\n\r\n");
}

namespace
{

// Lets short writes such as the six-byte size line pass and refuses a whole block, so the failure
// falls inside a chunk.
int veto_blocks(void*, int length, char*)
{
    return length > 100 ? -1 : 0;
}

} // namespace

TEST_F(RelayTest, ChunkedBodyCutShortGetsNoLastChunk)
{
    // The first block's write is refused (its bytes still go out).
    connection->server->CallBackAdd(veto_blocks, nullptr, SOCKET_EVENT_WRITE);
    Filebuf body;
    std::string bytes = pattern(20000);
    body.Add(bytes.data(), int(bytes.size()));
    EXPECT_EQ(net_filebuf_send_chunked(&body, connection, NET_SIDE_SERVER), 0);
    // After the refused block there is neither a line end nor a zero-size chunk. A receiver can
    // thus tell that the body was cut short instead of taking it for complete.
    EXPECT_EQ(read_all(server_peer), "2000\r\n" + bytes.substr(0, 8192));
}

TEST_F(RelayTest, NothingIsWrittenToAClientThatIsGone)
{
    // With this flag set, both send functions report the full 10 bytes for the client side
    // although nothing goes out, so a caller does not see a missing client as a failed send.
    connection->flags |= CONNECTION_NOCLIENT;
    Filebuf body;
    body.Add("0123456789", 10);
    EXPECT_EQ(net_filebuf_send(&body, connection, NET_SIDE_CLIENT), 10);
    EXPECT_EQ(net_filebuf_send_chunked(&body, connection, NET_SIDE_CLIENT), 10);
    EXPECT_EQ(read_now(client_peer), "");

    // The server side is still written.
    EXPECT_EQ(net_filebuf_send(&body, connection, NET_SIDE_SERVER), 10);
    EXPECT_EQ(read_all(server_peer, 10), "0123456789");
}

TEST_F(RelayTest, ReadOfZeroBytesSucceedsAtOnce)
{
    Clock::time_point start = Clock::now();
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, 0, BODY_CAP), 1);
    // The bound lies below the one-second idle limit, which shows that the call returned without
    // waiting for the silent server.
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(body.size, 0);
    EXPECT_FALSE(failed());
}

TEST_F(RelayTest, ReadTakesExactlyTheCountAndLeavesWhatFollows)
{
    std::string bytes = pattern(20000);
    write_all(server_peer, bytes + "NEXT");
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, 20000, BODY_CAP), 1);
    EXPECT_EQ(std::string(body.data, size_t(body.size)), bytes);
    EXPECT_FALSE(failed());
    // Zero-filled and longer than the four bytes read, so the text is terminated for EXPECT_STREQ.
    char rest[8] = {};
    EXPECT_EQ(connection->server->Read(rest, 4), 4);
    EXPECT_STREQ(rest, "NEXT");
}

TEST_F(RelayTest, ReadStartsWithTheBytesTheSocketAlreadyHolds)
{
    // The first bytes came in with the head; the rest follows later.
    put_back(connection->server, "0123456789");
    // The pause makes the reader use up the ten bytes it holds and then wait for the rest. Both
    // parts have to count towards the 20, or the call would go on waiting for bytes that do not
    // come.
    Peer server([&] {
        pause_ms(200);
        write_all(server_peer, "abcdefghij");
    });
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, 20, BODY_CAP), 1);
    EXPECT_EQ(std::string(body.data, size_t(body.size)), "0123456789abcdefghij");
}

TEST_F(RelayTest, ReadIntoNullDropsTheBytes)
{
    write_all(server_peer, pattern(5000));
    EXPECT_EQ(net_filebuf_read(nullptr, connection, NET_SIDE_SERVER, 5000, BODY_CAP), 1);
    // The body must have been consumed, not merely skipped: nothing is left in the socket's own
    // buffer, and the next line finds nothing in the kernel's either.
    EXPECT_EQ(connection->server->read_pending, 0u);
    EXPECT_EQ(read_now(connection->server->fd), "");
}

TEST_F(RelayTest, ReadUntilCloseSucceedsAtTheSendersClose)
{
    std::string bytes = pattern(30000);
    // Written in full before the reader starts, so the body has to fit the kernel buffer of the
    // socketpair. A much larger one would block here and needs a Peer.
    write_all(server_peer, bytes);
    close_peer(&server_peer);
    Filebuf body;
    // A count of -1 means the body ends where the sender closes, so here the end of stream is
    // success. With a positive count the same close is a failure, as the next test shows.
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, -1, BODY_CAP), 1);
    EXPECT_EQ(std::string(body.data, size_t(body.size)), bytes);
    EXPECT_FALSE(failed());
}

TEST_F(RelayTest, ReadCutShortByTheSendersCloseFails)
{
    write_all(server_peer, pattern(100));
    close_peer(&server_peer);
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, 1000, BODY_CAP), 0);
    // The 100 bytes that did arrive stay in the body although the call returns 0. A caller has to
    // go by the result or the failure flag, not by the body holding something.
    EXPECT_EQ(body.size, 100);
    EXPECT_TRUE(failed());
}

// A body that would pass the caller's cap fails cleanly once it does (a
// close-delimited one while it streams, a counted one before any read),
// and its sender is not read to the end.
TEST_F(RelayTest, ReadPastTheCapFailsAndIsLogged)
{
    const uint64_t cap = 100000;
    std::atomic<bool> stop{false};
    // Keeps the socket full for all cases. Once the kernel buffer is full, send blocks until the
    // reader takes something; MSG_NOSIGNAL makes it fail quietly when the reading end is shut.
    Peer endless([&] {
        const std::string block = pattern(16384);
        while (!stop && send(server_peer, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    struct Case {
        int64_t count;
        Filebuf* body;
    };
    Filebuf body;
    // The first two run past the cap while streaming, with and without a body to fill. The third
    // asks for 100001 bytes against a cap of 100000, so the count alone is enough to refuse it.
    const Case cases[] = {{-1, &body}, {-1, nullptr}, {int64_t(cap) + 1, &body}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The flag and the body are reset for each case, because a leftover failure flag would
        // make the last check pass by itself.
        connection->flags = 0;
        body.Resize(0);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(net_filebuf_read(c.body, connection, NET_SIDE_SERVER, c.count, cap), 0);
        EXPECT_LT(seconds_since(start), 0.5);
        EXPECT_LE(uint64_t(body.size), cap);
        EXPECT_TRUE(failed());
    }
    EXPECT_TRUE(log.has("network: [IP:192.0.2.7] body from server larger than 100000 bytes, "
                        "not read"))
        << log.text();
    // The sender may be blocked in send, where it does not look at stop. Shutting the reading end
    // makes that send fail, so the Peer can be joined at the end of the test without waiting for
    // the watchdog.
    stop = true;
    shutdown(connection->server->fd, SHUT_RD);
}

TEST_F(RelayTest, ReadOfExactlyTheCapIsWhole)
{
    std::string bytes = pattern(30000);
    write_all(server_peer, bytes);
    close_peer(&server_peer);
    Filebuf body;
    // The cap equals the body's length of 30000, so the limit is inclusive: a body of just that
    // size passes, and going beyond it is what fails.
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, -1, bytes.size()), 1);
    EXPECT_EQ(body.size, 30000);
    EXPECT_FALSE(failed());
}

TEST_F(RelayTest, ReadOfASilentSenderFailsAfterTheIdleLimit)
{
    // Runs once for a counted body and once for one that ends at the close. In both cases silence
    // must count as a failure; for -1 it would otherwise pass off a stalled body as a complete
    // one.
    for (int64_t count : {int64_t(100), int64_t(-1)}) {
        connection->flags = 0;
        write_all(server_peer, pattern(10));
        Clock::time_point start = Clock::now();
        Filebuf body;
        EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, count, BODY_CAP), 0)
            << "count " << count;
        double waited = seconds_since(start);
        // The limit is one second. The lower bound shows that the call really waited, with some
        // room for timer rounding, and the upper one leaves room for a loaded machine.
        EXPECT_GT(waited, 0.8);
        EXPECT_LT(waited, 2.5);
        EXPECT_EQ(body.size, 10);
        EXPECT_TRUE(failed());
    }
}

TEST_F(RelayLongIdleTest, ReadKeepsTheOtherSidesEarlyBytes)
{
    // A pipelined request arrives while the response body is read.
    write_all(client_peer, "GET /next HTTP/1.1\r\n");
    Peer server([&] {
        pause_ms(200);
        write_all(server_peer, pattern(500));
    });
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, connection, NET_SIDE_SERVER, 500, BODY_CAP), 1);
    // The request line must be in the client socket's own buffer, where the code that handles the
    // next request will find it.
    EXPECT_EQ(buffered(connection->client), "GET /next HTTP/1.1\r\n");
}

TEST_F(RelayLongIdleTest, ReadEndsWhenTheOtherSideCloses)
{
    write_all(server_peer, pattern(10));
    close_peer(&client_peer);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(net_filebuf_read(nullptr, connection, NET_SIDE_SERVER, 100, BODY_CAP), 0);
    // The idle limit here is three seconds, so an end within one second can only come from the
    // client's close.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(failed());
}

TEST_F(RelayLongIdleTest, ReadAheadStopsAtItsLimitAndAHangUpIsLogged)
{
    // The client's buffer is full: only its hang-up is watched now.
    std::string early = pattern(1 << 20);
    put_back(connection->client, early);
    close_peer(&client_peer);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(net_filebuf_read(nullptr, connection, NET_SIDE_SERVER, 100, BODY_CAP), 0);
    EXPECT_LT(seconds_since(start), 1.0);
    // The count of held bytes is unchanged, so the relay neither added to the full buffer nor
    // dropped any of it while it waited.
    EXPECT_EQ(connection->client->read_pending, unsigned(early.size()));
    EXPECT_TRUE(log.has("network: [IP:192.0.2.7] client lost while reading data, system "
                        "overloaded or network disrupted"));
}

TEST_F(RelayTest, LostSocketsAreLoggedByEachHelper)
{
    // A descriptor number that is not open reports an invalid descriptor.
    struct Case {
        std::function<int64_t()> run;
        bool lose_client;
        const char* line;
    } cases[] = {
        {[this] { return net_filebuf_read(nullptr, connection, NET_SIDE_SERVER, 10, BODY_CAP); },
         false,
         "network: [IP:192.0.2.7] server lost while reading data, system overloaded or network "
         "disrupted"},
        {[this] { return net_transfer(connection, NET_SIDE_SERVER, 10); }, false,
         "network: [IP:192.0.2.7] server socket lost while transferring data between sockets"},
        {[this] { return net_proxy(connection, -1); }, true,
         "network: [IP:192.0.2.7] active client socket lost while trying to make a connection"},
        {[this] { return net_proxy(connection, -1); }, false,
         "network: [IP:192.0.2.7] active outgoing socket lost while trying to make a "
         "connection"},
    };
    // The cases rely on this number being closed, so that poll reports it as invalid. Were it
    // open, they would act on some unrelated descriptor.
    ASSERT_EQ(fcntl(1000, F_GETFD), -1);
    for (const Case& c : cases) {
        // A log of its own for each case, so a line written by an earlier one cannot satisfy the
        // check.
        CapturedLog own_log{LOGLEVEL_DEBUG};
        Socket* lost = c.lose_client ? connection->client : connection->server;
        int real_fd = lost->fd;
        lost->fd = 1000;
        EXPECT_EQ(c.run(), 0) << c.line;
        // The real descriptor goes back at once, because later cases and TearDown use the same
        // Socket objects.
        lost->fd = real_fd;
        EXPECT_TRUE(own_log.has(c.line)) << c.line;
    }
}

TEST_F(RelayTest, TransferRelaysTheCountEitherWay)
{
    struct Case {
        int side;
        int* from;
        int* to;
    } cases[] = {{NET_SIDE_SERVER, &server_peer, &client_peer},
                 {NET_SIDE_CLIENT, &client_peer, &server_peer}};
    for (const Case& c : cases) {
        std::string bytes = pattern(50000, c.side);
        // Sends from a thread, as body and trailer together may be more than the kernel buffer
        // takes before the relay starts reading. The trailer follows directly, so a transfer that
        // reads too far would be noticed.
        Peer sender([&] { write_all(*c.from, bytes + "AFTER"); });
        EXPECT_EQ(net_transfer(connection, c.side, 50000), 50000) << "side " << c.side;
        EXPECT_EQ(read_all(*c.to, 50000), bytes);
        // Nothing behind the 50000 bytes may have been passed on. The trailer has to be found on
        // the source socket instead, which the read below checks.
        EXPECT_EQ(read_now(*c.to), "");
        EXPECT_FALSE(failed());
        // What follows the count stays for the next reader.
        char rest[8] = {};
        Socket* source = c.side == NET_SIDE_SERVER ? connection->server : connection->client;
        EXPECT_EQ(source->Read(rest, 5), 5);
        EXPECT_STREQ(rest, "AFTER");
    }
}

TEST_F(RelayTest, TransferCutShortRelaysWhatCameAndFails)
{
    write_all(server_peer, pattern(100));
    close_peer(&server_peer);
    // Returns the 100 bytes relayed rather than 0, so a cut transfer shows as a count below the
    // one asked for, along with the failure flag and the log line.
    EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, 1000), 100);
    EXPECT_EQ(read_all(client_peer, 100), pattern(100));
    EXPECT_TRUE(failed());
    EXPECT_TRUE(log.has("network: transfer failed"));
}

TEST_F(RelayTest, TransferUntilCloseSucceedsAtTheSendersClose)
{
    std::string bytes = pattern(40000);
    Peer server([&] {
        write_all(server_peer, bytes);
        // Closing is what ends the body for a count of -1. The Peer is joined at the end of the
        // test body, so TearDown sees the descriptor already set to -1.
        close_peer(&server_peer);
    });
    EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, -1), 40000);
    EXPECT_EQ(read_all(client_peer, 40000), bytes);
    EXPECT_FALSE(failed());
    EXPECT_FALSE(log.has("network: transfer failed"));
}

TEST_F(RelayTest, TransferOfASilentSenderFailsAfterTheIdleLimit)
{
    for (int64_t count : {int64_t(100), int64_t(-1)}) {
        connection->flags = 0;
        write_all(server_peer, pattern(10));
        Clock::time_point start = Clock::now();
        // The ten bytes are relayed at once and are counted in the result; the wait that follows
        // is for the rest. Only the flag tells this apart from success when the count is -1.
        EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, count), 10) << "count " << count;
        double waited = seconds_since(start);
        EXPECT_GT(waited, 0.8);
        EXPECT_LT(waited, 2.5);
        EXPECT_EQ(read_all(client_peer, 10), pattern(10));
        EXPECT_TRUE(failed());
    }
}

TEST_F(RelayLongIdleTest, TransferKeepsTheReceiversEarlyBytes)
{
    write_all(client_peer, "GET /next HTTP/1.1\r\n");
    Peer server([&] {
        pause_ms(200);
        write_all(server_peer, pattern(500));
    });
    EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, 500), 500);
    // Bytes from the receiving side are not part of the transfer in this direction, so they are
    // kept for the next request instead of being sent to the server or thrown away.
    EXPECT_EQ(buffered(connection->client), "GET /next HTTP/1.1\r\n");
    EXPECT_EQ(read_all(client_peer, 500), pattern(500));
}

TEST_F(RelayLongIdleTest, TransferEndsWhenTheClientGoesAway)
{
    // Also when reading until the close: the body did not reach anyone.
    for (int64_t count : {int64_t(1000), int64_t(-1)}) {
        connection->flags = CONNECTION_STORING;
        connection->cachemap = reinterpret_cast<CACHEMAP*>(&cache_readers);
        subsystem_hooks.cache_refcount = fake_refcount;
        // One reader means that nobody but this connection follows the stored object. When the
        // client leaves there is no reason to fetch the rest, and the transfer fails; the next
        // test uses 2 and goes on.
        cache_readers = 1;
        int real_client = connection->client->fd;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Gives the client socket a descriptor whose far end is already closed. Each round thereby
        // gets a client that has hung up, while the fixture's own pair stays open for TearDown.
        connection->client->fd = fds[0];
        close(fds[1]);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, count), 0) << "count " << count;
        EXPECT_LT(seconds_since(start), 1.0);
        EXPECT_TRUE(failed());
        // A failed transfer leaves the client socket in place and does not set the flag for a
        // missing client, in contrast to a transfer that goes on alone.
        EXPECT_NE(connection->client, nullptr);
        EXPECT_FALSE(connection->flags & CONNECTION_NOCLIENT);
        close(fds[0]);
        connection->client->fd = real_client;
        // The pointer is the address of a plain int, so it must be gone before TearDown hands the
        // connection to connection_free.
        connection->cachemap = nullptr;
    }
}

TEST_F(RelayLongIdleTest, TransferFollowedByOtherReadersGoesOnWithoutTheClient)
{
    connection->flags = CONNECTION_STORING;
    connection->cachemap = reinterpret_cast<CACHEMAP*>(&cache_readers);
    subsystem_hooks.cache_refcount = fake_refcount;
    cache_readers = 2;
    close_peer(&client_peer);
    std::string bytes = pattern(30000);
    Peer server([&] {
        pause_ms(200);
        write_all(server_peer, bytes);
    });
    // The count is of bytes taken from the server, so it reaches 30000 although no client received
    // them.
    EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, 30000), 30000);
    // The transfer itself drops the client and clears the pointer. Code that runs after a transfer
    // has to allow for a null client whenever the object is being stored.
    EXPECT_EQ(connection->client, nullptr);
    EXPECT_TRUE(connection->flags & CONNECTION_NOCLIENT);
    EXPECT_FALSE(failed());
    EXPECT_TRUE(log.has("network: [IP:192.0.2.7] allowing transfer with no client to continue"));
    connection->cachemap = nullptr;
}

TEST_F(RelayTest, TransferWithoutAClientStillReadsTheWholeBody)
{
    // Sets up the state that a transfer going on alone leaves behind: no client socket and the
    // flag that says so. The relay then must not touch the null pointer while it drains the body.
    delete connection->client;
    connection->client = nullptr;
    connection->flags = CONNECTION_NOCLIENT;
    write_all(server_peer, pattern(5000));
    EXPECT_EQ(net_transfer(connection, NET_SIDE_SERVER, 5000), 5000);
    EXPECT_FALSE(failed());
}

TEST_F(RelayTest, TunnelRelaysBothWaysUntilBothSidesHaveEnded)
{
    Peer server([&] {
        // The server's read ends when the client's shutdown has been passed on by the tunnel, or
        // after half a second of silence. The server then answers over the direction that is still
        // open.
        EXPECT_EQ(read_all(server_peer), "hello");
        write_all(server_peer, "world!!");
        close_peer(&server_peer);
    });
    write_all(client_peer, "hello");
    shutdown(client_peer, SHUT_WR);
    // The result adds up both directions: 5 bytes of "hello" and 7 of "world!!" make 12.
    EXPECT_EQ(net_proxy(connection, -1), 12);
    EXPECT_EQ(read_all(client_peer), "world!!");
}

TEST_F(RelayTest, TunnelHasNoIdleLimit)
{
    Clock::time_point start = Clock::now();
    // Ends the server's direction at the start, so the client's is the one left. The client then
    // stays silent for 1.5 seconds, longer than the one-second idle limit that would end a body
    // read.
    shutdown(server_peer, SHUT_WR);
    Peer client([&] {
        pause_ms(1500);
        write_all(client_peer, "late");
        shutdown(client_peer, SHUT_WR);
    });
    EXPECT_EQ(net_proxy(connection, -1), 4);
    EXPECT_GT(seconds_since(start), 1.4);
    EXPECT_EQ(read_all(server_peer, 4), "late");
}

TEST_F(RelayTest, TunnelPassesBytesAlreadyHeldWithoutWaitingForMore)
{
    // A client that sent its first bytes right behind the request head and
    // now waits for the server's answer.
    put_back(connection->client, "ClientHello");
    Peer server([&] {
        // If the tunnel waited for the descriptor to become readable before sending what the
        // socket already holds, both ends would sit still. This read would then give up after half
        // a second and the comparison fail. The 22 below are the two 11-byte greetings.
        EXPECT_EQ(read_all(server_peer, 11), "ClientHello");
        write_all(server_peer, "ServerHello");
        close_peer(&server_peer);
    });
    Peer client([&] {
        EXPECT_EQ(read_all(client_peer, 11), "ServerHello");
        shutdown(client_peer, SHUT_WR);
    });
    EXPECT_EQ(net_proxy(connection, -1), 22);
}

// Each side's end of stream reaches the other as an end of stream, while
// the other direction still carries its answer.
TEST_F(RelayTest, TunnelPassesAHalfCloseAndGoesOnTheOtherWay)
{
    Peer server([&] {
        // The whole request, then its end: read_all stops at the shutdown.
        EXPECT_EQ(read_all(server_peer), "request");
        write_all(server_peer, "response");
        shutdown(server_peer, SHUT_WR);
    });
    write_all(client_peer, "request");
    shutdown(client_peer, SHUT_WR);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(net_proxy(connection, -1), 15);
    EXPECT_LT(seconds_since(start), 2.0);
    char byte;
    EXPECT_EQ(read_all(client_peer), "response");
    // read_all also stops after half a second of silence, so this extra read is what shows a real
    // end of stream: it returns 0 instead of blocking.
    EXPECT_EQ(read(client_peer, &byte, 1), 0);
}

// Both ends send far more than the socket buffers hold while they read.
TEST_F(RelayTest, TunnelCarriesBothWaysAtOnce)
{
    const size_t size = 4u << 20;
    const std::string up = pattern(size, 1);
    const std::string down = pattern(size, 2);
    std::string at_server;
    std::string at_client;
    // The lambda takes the bytes by reference to spare a copy of 4 MiB. That needs up and down to
    // outlive the threads, which holds because they are declared outside the block of Peers.
    auto sender = [](int fd, const std::string& bytes) {
        return [fd, &bytes] {
            write_all(fd, bytes);
            shutdown(fd, SHUT_WR);
        };
    };
    auto receiver = [size](int fd, std::string* received) {
        return [fd, received, size] { *received = read_all(fd, size); };
    };
    Clock::time_point start = Clock::now();
    {
        // The inner block joins all four threads before the received strings are looked at;
        // without that, the comparisons below would race with the receivers' assignments. Sending
        // and reading have their own threads at each end, so neither end stops reading while its
        // own send is blocked.
        Peer server_out(sender(server_peer, down));
        Peer server_in(receiver(server_peer, &at_server));
        Peer client_out(sender(client_peer, up));
        Peer client_in(receiver(client_peer, &at_client));
        EXPECT_EQ(net_proxy(connection, -1), int64_t(2 * size));
    }
    EXPECT_LT(seconds_since(start), 5.0);
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the length received and not
    // two strings of 4 MiB.
    EXPECT_TRUE(at_server == up) << at_server.size();
    EXPECT_TRUE(at_client == down) << at_client.size();
}

// A receiver that takes nothing holds back its own direction only.
TEST_F(RelayTest, TunnelDirectionStalledByItsReceiverLeavesTheOtherFlowing)
{
    std::string answer;
    Peer client([&] {
        const std::string block = pattern(65536);
        // MSG_DONTWAIT ends the loop as soon as the kernel buffer is full, so this thread is free
        // to read the answer while its own direction stays blocked by the server.
        while (send(client_peer, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
        answer = read_all(client_peer, 5);
        // The server that never read goes away; that ends the relay.
        shutdown(server_peer, SHUT_RDWR);
    });
    // Gives the client time to fill its buffer before the relay starts. The five bytes for the
    // other direction are then written ahead as well, so the relay has work both ways from the
    // beginning.
    pause_ms(100);
    write_all(server_peer, "hello");
    Clock::time_point start = Clock::now();
    // The result is not checked, because how much of the client's data passes depends on the size
    // of the kernel buffers.
    net_proxy(connection, -1);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(answer, "hello");
}

TEST_F(RelayTest, TunnelEndsWhenAPeerIsGone)
{
    // The client sends until the relay closes it; the server takes nothing
    // and goes away with the bytes unread, so the relay's writes to it fail.
    Peer client([&] {
        const std::string block = pattern(65536);
        while (send(client_peer, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    Peer server([&] {
        pause_ms(200);
        close_peer(&server_peer);
    });
    Clock::time_point start = Clock::now();
    net_proxy(connection, -1);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_TRUE(log.has("active outgoing socket lost while trying to make a connection"))
        << log.text();
    // The client thread may still be blocked in send. Deleting the socket ends that send, and it
    // has to happen before the Peers are joined at the end of the scope. The null pointer keeps
    // TearDown from deleting it a second time.
    delete connection->client;
    connection->client = nullptr;
}

TEST_F(RelayTest, TunnelWithACountEndsWhenItHasPassed)
{
    Peer server([&] {
        EXPECT_EQ(read_all(server_peer, 6), "abcdef");
        write_all(server_peer, "wxyz");
    });
    write_all(client_peer, "abcdef");
    // The count covers both directions together: 6 bytes up and 4 down reach 10. Neither peer
    // closes, so it is the count that ends the tunnel.
    EXPECT_EQ(net_proxy(connection, 10), 10);
    EXPECT_EQ(read_all(client_peer, 4), "wxyz");
}

// ---------------------------------------------------------------------------
// Listening, accepting, connecting and the section "network"

namespace
{

in_addr address_of(const char* ip)
{
    // inet_pton takes four decimal parts and nothing shorter, so a mistyped address in a test
    // fails here. The result is then 0.0.0.0.
    in_addr address = {};
    EXPECT_EQ(inet_pton(AF_INET, ip, &address), 1) << ip;
    return address;
}

std::string text_of(in_addr address)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

sockaddr_in endpoint(const char* ip, int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr = address_of(ip);
    return address;
}

// With port 0 the kernel picks a free one, which port_of then reads back. A failed bind is
// reported but the descriptor is still returned.
int bound_socket(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = endpoint(ip, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    return fd;
}

int port_of(int fd)
{
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// A port no socket on any address holds now, taken below the ephemeral
// range: tests running beside this one take their outgoing connections'
// local ports from that range, and one of them could take a port freed
// there before this test binds it.
int free_port(const char* ip = "0.0.0.0")
{
    // Seeded once for each process, so tests running side by side are unlikely to try the same
    // ports in the same order.
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    for (int tries = 0; tries < 1000; tries++) {
        int port = below_ephemeral(pick);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = endpoint(ip, port);
        // Binding without listening is enough to find out whether the port is taken. The socket is
        // closed again, so the port is free but not reserved when it is returned. By default Linux
        // starts its ephemeral range at 32768, just above the highest number tried.
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        close(fd);
        if (free) return port;
    }
    ADD_FAILURE() << "no free port below the ephemeral range";
    return -1;
}

// A plain listener of the test's own, on an ephemeral port.
int test_listener(const char* ip = "127.0.0.1", int backlog = 16)
{
    int fd = bound_socket(ip, 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

// A connected client from the given local address; -1 when refused. It
// sends one byte, so that a listener that defers accepting until data comes
// reports it.
int client_to(const char* ip, int port, const char* from = "127.0.0.1")
{
    int fd = bound_socket(from, 0);
    sockaddr_in server = endpoint(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    EXPECT_EQ(write(fd, "x", 1), 1);
    return fd;
}

int int_option(int fd, int level, int option)
{
    // Starts at -1 so that a failed getsockopt is not mistaken for an option that is off.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

bool nonblocking(int fd)
{
    return fcntl(fd, F_GETFL) & O_NONBLOCK;
}

bool cloexec(int fd)
{
    return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

int listeners_in_use()
{
    int count = 0;
    for (const LISTENER& slot : socklist)
        count += slot.inuse;
    return count;
}

uint64_t network_stat(const char* counter_name)
{
    return stat_value(&global->stats, "network", counter_name);
}

// A resolver that finds no name, so the failure case for an unknown host depends on no real DNS
// server.
HOSTENT* unresolvable(const char*)
{
    return nullptr;
}

// Accepts null, so a test can call it after a non-fatal check for a connection. The client goes
// first and its pointer is cleared before connection_free, in the same order as the relay
// fixture's TearDown.
void connection_release(CONNECTION_T* connection)
{
    if (!connection) return;
    delete connection->client;
    connection->client = nullptr;
    connection_free(connection);
}

// A process record of its own with the "network" counters and an empty DNS
// cache, the settings the listeners read put back afterwards, an empty
// listener table, and the native log captured.
class NetworkTest : public ::testing::Test
{
protected:
    // The performance counters are not reset between tests, so their values are noted here and the
    // tests look at the difference. The hook is saved before net_init runs, so TearDown puts back
    // the one from before it.
    void SetUp() override
    {
        global->dnscache = hash_create(DNSCACHE_BUCKETS);
        for (const char* group : {"network", "DNS cache"})
            global->stats.AddGroup(group, STAT_GROUP_PLAIN);
        for (const char* counter : {"successful connections", "failed connections", "DNS failures"})
            global->stats.AddCounter("network", counter, STAT_NUMBER);
        for (const char* counter : {"hit", "miss"})
            global->stats.AddCounter("DNS cache", counter, STAT_NUMBER);
        new_connections_ = performance_log->get_new_connection();
        failed_connections_ = performance_log->get_connection_fail();
        saved_hook_ = subsystem_hooks.listen_closeall;
        net_init();
    }

    void TearDown() override
    {
        // Closes the listeners while the hooks, settings and process record of the test are still
        // in place. It also empties the table, so the next test starts again from slot 0.
        net_listen_closeall();
        subsystem_hooks.listen_closeall = saved_hook_;
        dnscache_resolver = p_gethostbyname;
        BLOCKSIZE = saved_.blocksize;
        SND_BUF = saved_.snd_buf;
        RCV_BUF = saved_.rcv_buf;
        TCP_KEEPIDLE_TIME = saved_.keepidle;
        TCP_KEEPINTVL_TIME = saved_.keepintvl;
        TCP_KEEPCNT_COUNTS = saved_.keepcnt;
        MAXTHREADS = saved_.maxthreads;
        hash_destroy(global->dnscache);
    }

    // A listener of the table on a free port; its slot.
    int listen_on(const char* ip, int* port = nullptr)
    {
        int chosen = free_port(ip && ip[0] ? ip : "127.0.0.1");
        if (port) *port = chosen;
        return net_listen(chosen, ip);
    }

    uint64_t new_connections() const
    {
        return performance_log->get_new_connection() - new_connections_;
    }
    uint64_t failed_connections() const
    {
        return performance_log->get_connection_fail() - failed_connections_;
    }

    CapturedLog log{LOGLEVEL_DEBUG};

private:
    RuntimeScope runtime_;
    // The initialisers copy the globals when the fixture is constructed, before a test can change
    // them. Listening itself sets BLOCKSIZE, so that one needs restoring even after a test that
    // assigns none of these.
    struct Settings {
        int blocksize = BLOCKSIZE;
        int snd_buf = SND_BUF;
        int rcv_buf = RCV_BUF;
        int keepidle = TCP_KEEPIDLE_TIME;
        int keepintvl = TCP_KEEPINTVL_TIME;
        int keepcnt = TCP_KEEPCNT_COUNTS;
        int maxthreads = MAXTHREADS;
    } saved_;
    void (*saved_hook_)() = nullptr;
    uint64_t new_connections_ = 0;
    uint64_t failed_connections_ = 0;
};

// The line with its one "%d" replaced by value.
std::string formatted(std::string line, int value)
{
    size_t at = line.find("%d");
    // Reports a line without the placeholder. The replace that follows then throws, as the
    // position lies outside the string.
    EXPECT_NE(at, std::string::npos);
    return line.replace(at, 2, std::to_string(value));
}

} // namespace

TEST_F(NetworkTest, ListenerTakesTheFirstFreeSlotAndLogsItsAddress)
{
    // Small enough to be below a usual somaxconn, so the logged queue length shows the smaller of
    // the two values: 7 with a system limit of 4096, for example.
    MAXTHREADS = 7;
    int first_port = 0, any_port = 0, empty_port = 0;
    EXPECT_EQ(listen_on("127.0.0.1", &first_port), 0);
    EXPECT_EQ(listen_on(nullptr, &any_port), 1);
    EXPECT_EQ(listen_on("", &empty_port), 2);

    EXPECT_EQ(socklist[0].inuse, 1);
    EXPECT_EQ(socklist[0].port, first_port);
    EXPECT_STREQ(socklist[0].ip, "127.0.0.1");
    // A null and an empty address are stored alike as null and both mean every address, which the
    // log shows as 0.0.0.0.
    EXPECT_EQ(socklist[1].ip, nullptr);
    EXPECT_EQ(socklist[2].ip, nullptr);
    EXPECT_TRUE(log.has(formatted("listening on 127.0.0.1:%d\n", first_port)));
    EXPECT_TRUE(log.has(formatted("listening on 0.0.0.0:%d\n", any_port)));
    EXPECT_TRUE(log.has(formatted("listening on 0.0.0.0:%d\n", empty_port)));

    int somaxconn = std::stoi(read_file("/proc/sys/net/core/somaxconn"));
    EXPECT_TRUE(log.has(formatted("default system somaxconn: %d\n", somaxconn)));
    EXPECT_TRUE(log.has(formatted("listen queue: %d\n", std::min(somaxconn, 7))));

    for (int slot = 0; slot < 3; slot++) {
        EXPECT_TRUE(cloexec(socklist[slot].fd));
        EXPECT_EQ(int_option(socklist[slot].fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_option(socklist[slot].fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(int_option(socklist[slot].fd, IPPROTO_TCP, TCP_NODELAY), 1);
    }
    int client = client_to("127.0.0.1", first_port);
    EXPECT_NE(client, -1);
    close(client);
}

TEST_F(NetworkTest, ListenerFailsForBadAddressesPortsAndBusyPorts)
{
    // Holds its port for the whole test, so the last case meets a real "in use" error from bind
    // and not one from the checks on its arguments.
    int busy = test_listener();
    struct Case {
        const char* ip;
        int port;
        const char* reason;
    } cases[] = {
        {"127.0.0.300", free_port(), "not an IPv4 address"},
        {"localhost", free_port(), "not an IPv4 address"},
        {"127.1", free_port(), "not an IPv4 address"},
        {"127.0.0.1 ", free_port(), "not an IPv4 address"},
        {"127.0.0.1", 0, "the port is not within 1-65535"},
        {"127.0.0.1", 65536, "the port is not within 1-65535"},
        {nullptr, -1, "the port is not within 1-65535"},
        {"127.0.0.1", port_of(busy), "Address already in use"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net_listen(c.port, c.ip), -1) << (c.ip ? c.ip : "NULL") << ":" << c.port;
        std::string shown = c.ip ? c.ip : "0.0.0.0";
        std::string failure = "failed to bind to " + shown + ":" + std::to_string(c.port);
        EXPECT_TRUE(log.has("error: " + failure)) << shown;
        // The line says why, and start-up can name the last failure.
        EXPECT_TRUE(log.has(c.reason)) << shown;
        // The stored reason has to match this very case, which shows that each new failure
        // replaces the one before.
        EXPECT_EQ(net_listen_failure(), failure + ": " + c.reason);
    }
    EXPECT_EQ(net_listening(), 0);
    EXPECT_EQ(listeners_in_use(), 0);
    // A typo must not open the port on every address instead.
    EXPECT_EQ(client_to("127.0.0.2", cases[0].port, "127.0.0.2"), -1);
    close(busy);
}

TEST_F(NetworkTest, TwentyListenersAtMost)
{
    // ASSERT on the slot number checks that the table fills in order, and stops the test if it
    // does not, as the next step needs a full table.
    for (int slot = 0; slot < LISTENERS_MAX; slot++)
        ASSERT_EQ(listen_on("127.0.0.1"), slot);
    int port = 0;
    EXPECT_EQ(listen_on("127.0.0.1", &port), -1);
    EXPECT_TRUE(log.has(formatted("error: failed to bind to 127.0.0.1:%d\n", port)));
    // The attempt over the limit must leave no socket listening behind it, so a client is turned
    // away.
    EXPECT_EQ(client_to("127.0.0.1", port), -1);
}

TEST_F(NetworkTest, BufferOptionsSizeTheListenerAndBlocksize)
{
    // A fresh socket shows the system's defaults.
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int default_rcv = int_option(fresh, SOL_SOCKET, SO_RCVBUF);
    int default_snd = int_option(fresh, SOL_SOCKET, SO_SNDBUF);
    close(fresh);

    struct Case {
        int snd_buf; // -b's first value: the listener's receive buffer
        int rcv_buf; // -b's second value: its send buffer
    } cases[] = {{8192, 8192}, {65536, 4096}, {0, 0}, {0, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.snd_buf) + ":" + std::to_string(c.rcv_buf));
        CapturedLog capture{LOGLEVEL_DEBUG};
        // Linux doubles a requested buffer size and reports the doubled value, cut to its own
        // maximum. That is why the log lines below speak of twice the configured number as
        // requested, and take the allowed one from the socket.
        SND_BUF = c.snd_buf;
        RCV_BUF = c.rcv_buf;
        int slot = listen_on("127.0.0.1");
        ASSERT_GE(slot, 0);
        int fd = socklist[slot].fd;
        int rcvbuf = int_option(fd, SOL_SOCKET, SO_RCVBUF);
        int sndbuf = int_option(fd, SOL_SOCKET, SO_SNDBUF);

        EXPECT_TRUE(capture.has(
            formatted("System Default TCP Buffer size for client->zelvantor->website %d bytes\n",
                      default_rcv)));
        EXPECT_TRUE(capture.has(
            formatted("System Default TCP Buffer size for client<-zelvantor<-website %d bytes \n",
                      default_snd)));
        std::string to_client =
            "TCP Buffer size for client<-zelvantor<-website in bytes Requested[" +
            std::to_string(2 * c.rcv_buf) + "], Allowed[" + std::to_string(sndbuf) + "]\n";
        std::string to_website =
            "TCP Buffer size for client->zelvantor->website in bytes Requested[" +
            std::to_string(2 * c.snd_buf) + "], Allowed[" + std::to_string(rcvbuf) + "]\n";
        // A size of 0 leaves the system's default alone, and then the line for that direction must
        // be absent.
        EXPECT_EQ(capture.has(to_client), c.rcv_buf > 0);
        EXPECT_EQ(capture.has(to_website), c.snd_buf > 0);

        // With 65536 and 4096 the send buffer becomes 8192 and the receive buffer 131072 if the
        // system allows it, so BLOCKSIZE is 131072. With 0 and 16384 the receive side does not
        // count and the send buffer of 32768 decides. With neither set, the larger of the two
        // defaults is taken.
        int expected = c.rcv_buf > 0 ? sndbuf : std::max(default_rcv, default_snd);
        if (c.snd_buf > 0) expected = std::max(expected, rcvbuf);
        EXPECT_EQ(BLOCKSIZE, expected);
        EXPECT_TRUE(capture.has(
            formatted("network: Memory allocation: per socket R/W: %d bytes\n", expected)));
        // Empties the table so the next case opens a new socket, to which its own sizes apply.
        net_listen_closeall();
    }
}

TEST_F(NetworkTest, KeepAliveOptionsAndDeferredAccept)
{
    // The system's values are read from an untouched socket rather than written down, as they may
    // be configured differently on each machine.
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int system_idle = int_option(fresh, IPPROTO_TCP, TCP_KEEPIDLE);
    int system_interval = int_option(fresh, IPPROTO_TCP, TCP_KEEPINTVL);
    int system_count = int_option(fresh, IPPROTO_TCP, TCP_KEEPCNT);
    close(fresh);

    struct Case {
        int idle, interval, count;
    } cases[] = {{0, 0, 0}, {30, 5, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idle) + ":" + std::to_string(c.interval) + ":" +
                     std::to_string(c.count));
        CapturedLog capture{LOGLEVEL_DEBUG};
        TCP_KEEPIDLE_TIME = c.idle;
        TCP_KEEPINTVL_TIME = c.interval;
        TCP_KEEPCNT_COUNTS = c.count;
        int slot = listen_on("127.0.0.1");
        ASSERT_GE(slot, 0);
        int fd = socklist[slot].fd;

        EXPECT_TRUE(
            capture.has(formatted("System Default TCP_KEEPIDLE %d seconds\n", system_idle)));
        EXPECT_TRUE(
            capture.has(formatted("System Default TCP_KEEPINTVL %d seconds\n", system_interval)));
        EXPECT_TRUE(capture.has(formatted("System Default TCP_KEEPCNT %d probes\n", system_count)));
        bool changed = c.idle > 0;
        EXPECT_EQ(capture.has(formatted("Changed TCP_KEEPIDLE to %d seconds\n", c.idle)), changed);
        EXPECT_EQ(capture.has(formatted("Changed TCP_KEEPINTVL to %d seconds\n", c.interval)),
                  changed);
        EXPECT_EQ(capture.has(formatted("Changed TCP_KEEPCNT to %d probes\n", c.count)), changed);
        // Looks for the common start of the three lines, so a case that sets nothing would also
        // fail if a line appeared with some other number.
        EXPECT_EQ(capture.has("Changed TCP_"), changed);
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), changed ? c.idle : system_idle);
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                  changed ? c.interval : system_interval);
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), changed ? c.count : system_count);

        // The kernel rounds the wait up to its retransmission steps: 600 s
        // reads back as at least that, the keep-alive idle time as less.
        int deferred = int_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT);
        if (changed)
            EXPECT_TRUE(deferred > 0 && deferred < 600) << deferred;
        else
            EXPECT_GE(deferred, 600);
        net_listen_closeall();
    }
}

TEST_F(NetworkTest, AcceptTakesOneClientPerCallLowerSlotFirst)
{
    int low_port = 0, high_port = 0;
    ASSERT_EQ(listen_on("127.0.0.2", &low_port), 0);
    ASSERT_EQ(listen_on("127.0.0.1", &high_port), 1);
    // The higher slot's client comes first.
    int high_client = client_to("127.0.0.1", high_port, "127.0.0.3");
    int low_client = client_to("127.0.0.2", low_port, "127.0.0.3");
    // Both listeners must report a client before the first accept. Otherwise slot 0 might not be
    // ready yet and slot 1 would rightly be served first.
    ASSERT_TRUE(readable(socklist[1].fd, 2000));
    ASSERT_TRUE(readable(socklist[0].fd, 2000));

    struct Expected {
        int port;
        const char* interface;
    } expected[] = {{low_port, "127.0.0.2"}, {high_port, "127.0.0.1"}};
    for (const Expected& e : expected) {
        CONNECTION_T* connection = net_accept(1);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->port, e.port);
        EXPECT_STREQ(connection->ip, "127.0.0.3");
        EXPECT_EQ(connection->logentry.client, "127.0.0.3");
        EXPECT_STREQ(connection->interface, e.interface);
        ASSERT_NE(connection->client, nullptr);
        int fd = connection->client->fd;
        EXPECT_TRUE(cloexec(fd));
        EXPECT_TRUE(nonblocking(fd));
        char byte = 0;
        EXPECT_EQ(connection->client->Read(&byte, 1, 1), 1);
        EXPECT_EQ(byte, 'x');
        connection_release(connection);
    }
    auto start = Clock::now();
    // With a time-out of 0 the call must return at once, and both waiting clients have been taken,
    // so there is nothing to give back.
    EXPECT_EQ(net_accept(0), nullptr);
    EXPECT_LT(seconds_since(start), 0.5);
    close(high_client);
    close(low_client);
}

TEST_F(NetworkTest, AcceptWaitsForTheTimeOutWhenNoClientComes)
{
    ASSERT_EQ(listen_on("127.0.0.1"), 0);
    auto start = Clock::now();
    EXPECT_EQ(net_accept(1), nullptr);
    EXPECT_GT(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 3.0);
}

int accept_calls = 0;
// Fails as accept does when the process has no descriptors left, without using them up. The real
// client stays in the listen queue because the kernel is not asked.
int accept_out_of_descriptors(int, sockaddr*, socklen_t*)
{
    accept_calls++;
    errno = EMFILE;
    return -1;
}

// A waiting client that cannot be accepted for want of descriptors makes
// every poll return at once: the accept loop pauses instead of spinning, and
// each pause is one line (the accept failure and the freeing of descriptors
// are logged once, when the pauses start).
TEST_F(NetworkTest, AcceptBacksOffWhenDescriptorsRunOut)
{
    int port = 0;
    ASSERT_EQ(listen_on("127.0.0.1", &port), 0);
    int client = client_to("127.0.0.1", port);
    ASSERT_TRUE(readable(socklist[0].fd, 2000));
    // Marks the end of the log so far, so the line count below leaves out what listening has
    // written.
    const size_t before = log.text().size();
    accept_calls = 0;
    syscalls.accept = accept_out_of_descriptors;
    int calls = 0;
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < 1.0) {
        EXPECT_EQ(net_accept(1), nullptr);
        calls++;
    }
    // The real accept has to be back before the last step, which takes the client that has been
    // waiting all along.
    syscalls_reset();
    // One pause of ACCEPT_BACKOFF_MS per call, each with one line of its own.
    int most = 1000 / ACCEPT_BACKOFF_MS + 2;
    EXPECT_LE(calls, most);
    EXPECT_GE(calls, 2);
    EXPECT_LE(accept_calls, 2 * most);
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("out of descriptors"); at != std::string::npos;
         at = text.find("out of descriptors", at + 1))
        lines++;
    EXPECT_EQ(lines, size_t(calls));
    // The first pause: the failure, the freeing, the retry's failure, the pause.
    std::string since = text.substr(before);
    // Each call adds one line and the first call three more, so 10 calls make 13 lines. More than
    // that would mean the failure is logged again at every pause.
    EXPECT_EQ(std::count(since.begin(), since.end(), '\n'), calls + 3) << since;
    CONNECTION_T* connection = net_accept(1);
    EXPECT_NE(connection, nullptr);
    connection_release(connection);
    close(client);
}

TEST_F(NetworkTest, ClosedListenersAreNeverPolledAgain)
{
    int port = 0;
    ASSERT_EQ(listen_on("127.0.0.1", &port), 0);
    int old_fd = socklist[0].fd;
    // The shutdown step start-up's table gets is this module's.
    ASSERT_EQ(subsystem_hooks.listen_closeall, &net_listen_closeall);
    subsystem_hooks.listen_closeall();

    EXPECT_EQ(listeners_in_use(), 0);
    EXPECT_EQ(socklist[0].ip, nullptr);
    EXPECT_EQ(client_to("127.0.0.1", port), -1);

    // A listener of someone else's that now holds the old descriptor number,
    // with a client waiting: net_accept must not take it.
    int other = test_listener();
    // The kernel gives out the lowest free number, so the new listener may already have the old
    // one. If not, dup2 puts it there; the copy under the other number is then closed.
    if (other != old_fd) {
        ASSERT_EQ(dup2(other, old_fd), old_fd);
        close(other);
    }
    int client = client_to("127.0.0.1", port_of(old_fd));
    ASSERT_NE(client, -1);
    ASSERT_TRUE(readable(old_fd, 2000));
    EXPECT_EQ(net_accept(0), nullptr);
    // Taking the client by hand proves that it was really waiting when net_accept returned null,
    // and that it had not been accepted and dropped.
    int taken = accept(old_fd, nullptr, nullptr);
    EXPECT_GE(taken, 0);
    close(taken);
    close(client);
    close(old_fd);
}

TEST_F(NetworkTest, CloseallWakesAnAcceptWaitingWithoutLimit)
{
    ASSERT_EQ(listen_on("127.0.0.1"), 0);
    // Runs in a child with a limit of 5 seconds, because a call that is not woken would wait for
    // ever and could not be ended from within this process.
    CHILD_RESULT result = run_in_child(
        [] {
            // Taken in the thread that will call net_accept, before the closer starts, since the
            // closer has to watch this thread and not itself.
            pid_t accepting = gettid();
            std::thread closer([accepting] {
                until_in_poll(accepting, 3);
                net_listen_closeall();
            });
            CONNECTION_T* connection = net_accept(-1);
            closer.join();
            // The exit status carries the result to the parent: 0 for the expected null, 2 if a
            // connection came back.
            _exit(connection == nullptr ? 0 : 2);
        },
        5);
    EXPECT_TRUE(result.exited) << "net_accept(-1) still waiting after the listeners closed";
    EXPECT_EQ(result.status, 0);
}

TEST_F(NetworkTest, ConnectGivesANonBlockingDescriptorAndCountsIt)
{
    // Nobody calls accept here. The kernel completes the handshake for connections in the listen
    // queue, which is enough for a connect to succeed.
    int server = test_listener();
    int fd = net_connect("127.0.0.1", port_of(server), 2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(nonblocking(fd));
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(network_stat("successful connections"), 1u);
    EXPECT_EQ(network_stat("failed connections"), 0u);
    EXPECT_EQ(new_connections(), 1u);
    close(fd);

    // The two-argument form waits without limit.
    fd = net_connect("127.0.0.1", port_of(server));
    EXPECT_GE(fd, 0);
    close(fd);
    close(server);
}

TEST_F(NetworkTest, ConnectBindsToTheLocalAddressAndGoesOnUnboundWhenItCannot)
{
    struct Case {
        const char* bind_address;
        const char* seen_from;
        bool bind_fails;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", false},
        {"0.0.0.0", "127.0.0.1", false},
        {"192.0.2.1", "127.0.0.1", true},
    };
    int server = test_listener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind_address);
        CapturedLog capture{LOGLEVEL_DEBUG};
        int fd = net_connect("127.0.0.1", port_of(server), address_of(c.bind_address), 2);
        ASSERT_GE(fd, 0);
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        int taken = accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
        ASSERT_GE(taken, 0);
        EXPECT_EQ(text_of(peer.sin_addr), c.seen_from);
        EXPECT_EQ(capture.has(std::string("error: failed to bind on ") + c.bind_address +
                              " for outgoing connection\n"),
                  c.bind_fails);
        close(taken);
        close(fd);
    }
    close(server);
}

TEST_F(NetworkTest, ConnectFailuresGiveTheirCodeAndCount)
{
    // Only the case with a host name needs the resolver. It is put back in TearDown.
    dnscache_resolver = unresolvable;
    struct Case {
        const char* host;
        int port;
        int expected;
        uint64_t dns_failures;
        const char* logged;
    } cases[] = {
        {nullptr, 80, ERR_UNKNOWN, 0, nullptr},
        {"127.0.0.1", 0, ERR_UNKNOWN, 0, nullptr},
        {"127.0.0.1", -5, ERR_UNKNOWN, 0, nullptr},
        {"nosuch.test", 80, ERR_NODNS, 1, "DNS: failed: nosuch.test"},
        {"127.0.0.1", free_port(), ERR_NOCONNECT, 0, "network: outbound connection: poll[1]: 111:"},
    };
    uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "NULL") + ":" + std::to_string(c.port));
        CapturedLog capture{LOGLEVEL_DEBUG};
        uint64_t dns_before = network_stat("DNS failures");
        auto start = Clock::now();
        EXPECT_EQ(net_connect(c.host, c.port, 5), c.expected);
        // The limit given is 5 seconds, so a return within one shows that these failures are
        // reported when they happen and not when time runs out.
        EXPECT_LT(seconds_since(start), 1.0);
        EXPECT_EQ(network_stat("DNS failures") - dns_before, c.dns_failures);
        // Arguments that are refused before a socket is tried count as failed connections too, so
        // the total rises by one for every case.
        EXPECT_EQ(network_stat("failed connections"), ++failures);
        EXPECT_EQ(failed_connections(), failures);
        if (c.logged) {
            EXPECT_TRUE(capture.has(c.logged));
        }
    }
    EXPECT_EQ(network_stat("successful connections"), 0u);
    EXPECT_EQ(new_connections(), 0u);
}

TEST_F(NetworkTest, ConnectTimesOutWhenTheServerDropsTheHandshake)
{
    // Linux drops the SYNs to a listener whose accept queue is full.
    int server = test_listener("127.0.0.1", 0);
    int port = port_of(server);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = endpoint("127.0.0.1", port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    pause_ms(100);

    auto start = Clock::now();
    EXPECT_EQ(net_connect("127.0.0.1", port, 2), ERR_NOCONNECT);
    double waited = seconds_since(start);
    // The limit is 2 seconds. The expected log line has 110, which is ETIMEDOUT on Linux, where a
    // refused connection gives 111.
    EXPECT_GT(waited, 1.9);
    EXPECT_LT(waited, 4.0);
    EXPECT_TRUE(log.has("network: outbound connection: poll[0]: 110:"));
    EXPECT_EQ(network_stat("failed connections"), 1u);
    for (int fd : fillers)
        close(fd);
    close(server);
}

namespace
{

struct ListenRow {
    int enabled;
    int port;
    const char* ip;
};

struct InterfaceRow {
    int enabled;
    std::vector<std::string> profiles;
    const char* ip;
};

// A network section of the shipped declaration holding the given items.
class NetworkSectionTest : public NetworkTest
{
protected:
    // The scope is a member and so is set up before SetUp creates the section, which takes its
    // fields from that declaration.
    NetworkSectionTest() : scope_(ZV_SOURCE_DIR "/data/section.xml") {}

    void SetUp() override
    {
        NetworkTest::SetUp();
        section = std::make_unique<NetworkSection>();
    }
    void TearDown() override
    {
        // The section goes before the base fixture takes down the process record, the reverse of
        // the order in SetUp.
        section.reset();
        NetworkTest::TearDown();
    }

    // Writes the rows as XML items and loads them as a whole, so each call replaces both lists.
    // Profiles are joined by commas: "a" and "b" become "a,b", and none gives an empty value. The
    // final ASSERT returns from this helper alone, so a test that depends on the load has to check
    // the lists itself.
    void configure(const std::vector<ListenRow>& listens,
                   const std::vector<InterfaceRow>& interfaces)
    {
        std::string items;
        for (const ListenRow& row : listens)
            items += item_xml(section->subsections[NETWORK_LISTENS],
                              {{LISTEN_ENABLED, row.enabled ? "true" : "false"},
                               {LISTEN_PORT, std::to_string(row.port)},
                               {LISTEN_ADDRESS, row.ip}});
        for (const InterfaceRow& row : interfaces) {
            std::string profiles;
            for (const std::string& profile : row.profiles)
                profiles += (profiles.empty() ? "" : ",") + profile;
            items += item_xml(section->subsections[NETWORK_INTERFACES],
                              {{INTERFACE_ENABLED, row.enabled ? "true" : "false"},
                               {INTERFACE_PROFILES, profiles},
                               {INTERFACE_ADDRESS, row.ip}});
        }
        ASSERT_EQ(section_values_load(*section, items), 1);
    }

    std::unique_ptr<NetworkSection> section;

private:
    SectionFileScope scope_;
};

} // namespace

TEST_F(NetworkSectionTest, CheckOpensOnlyEnabledListenItemsWithAPort)
{
    int disabled_port = free_port(), open_port = free_port(), any_port = free_port();
    configure({{1, -1, "127.0.0.1"},
               {0, disabled_port, "127.0.0.1"},
               {1, open_port, "127.0.0.1"},
               {1, any_port, ""}},
              {});
    // Loading keeps all four items, including the disabled one and the one without a port. It is
    // check that passes over them, as the two slots in use show.
    EXPECT_EQ(section->listens.size(), 4u);
    section->check();

    EXPECT_EQ(listeners_in_use(), 2);
    EXPECT_EQ(socklist[0].port, open_port);
    EXPECT_EQ(socklist[1].port, any_port);
    EXPECT_EQ(socklist[1].ip, nullptr);
    EXPECT_TRUE(log.has(formatted("listening on 127.0.0.1:%d\n", open_port)));
    EXPECT_TRUE(log.has(formatted("listening on 0.0.0.0:%d\n", any_port)));
    EXPECT_FALSE(log.has(formatted(":%d\n", disabled_port)));
    EXPECT_FALSE(log.has(":-1\n"));
    EXPECT_EQ(client_to("127.0.0.1", disabled_port), -1);
}

TEST_F(NetworkSectionTest, UpdateRebuildsBothListsFromTheItems)
{
    // The port is only loaded here and not opened, because this test does not call check; a fixed
    // number therefore cannot collide with another process.
    configure({{1, 8080, "127.0.0.1"}}, {{1, {}, "127.0.0.2"}, {0, {"a"}, "127.0.0.3"}});
    ASSERT_EQ(section->interfaces.size(), 2u);
    EXPECT_EQ(section->interfaces.back().ip, "127.0.0.3");
    EXPECT_EQ(section->interfaces.back().profiles.size(), 1u);
    EXPECT_EQ(section->interfaces.back().enabled, 0);
    configure({}, {{1, {}, "127.0.0.4"}});
    EXPECT_TRUE(section->listens.empty());
    ASSERT_EQ(section->interfaces.size(), 1u);
    EXPECT_EQ(section->interfaces.front().ip, "127.0.0.4");
}

// What could not be bound never reaches the section: the load is refused
// with the field and the reason, and the items in force stay.
TEST_F(NetworkSectionTest, PortsAndAddressesThatCannotBeBoundAreRefusedOnLoad)
{
    // These items are the ones in force. After each refused load the single listen item must still
    // have port 3128, which shows that nothing of the new items was taken over.
    configure({{1, 3128, "127.0.0.1"}}, {{1, {}, "127.0.0.2"}});
    struct Case {
        int port;
        const char* listen_ip;
        const char* interface_ip;
        const char* line;
    } cases[] = {
        {99999, "", "127.0.0.2",
         "port must be a port from 1 to 65535, or -1 for none, but it is "
         "given value 99999 (line "},
        {0, "", "127.0.0.2", ": 0 is outside 1-65535)"},
        {3128, "1.2.3", "127.0.0.2",
         "ip must be an IPv4 address such as 192.0.2.1, but it is "
         "given value 1.2.3 (line "},
        {3128, "", "127.0.0.999", ": \"127.0.0.999\" does not parse)"},
        {3128, "", "", ": it is empty)"},
    };
    // Each case has one bad value among good ones, so the logged line can be traced to it. An
    // empty address is refused for an interface but allowed for a listen item.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CapturedLog capture;
        std::string items =
            item_xml(section->subsections[NETWORK_LISTENS], {{LISTEN_ENABLED, "true"},
                                                             {LISTEN_PORT, std::to_string(c.port)},
                                                             {LISTEN_ADDRESS, c.listen_ip}}) +
            item_xml(section->subsections[NETWORK_INTERFACES],
                     {{INTERFACE_ENABLED, "true"}, {INTERFACE_ADDRESS, c.interface_ip}});
        EXPECT_EQ(section_values_load(*section, items), 0);
        EXPECT_TRUE(capture.has(c.line)) << capture.text();
        ASSERT_EQ(section->listens.size(), 1u);
        EXPECT_EQ(section->listens.front().port, 3128);
    }
    // -1 is the declared "none", and an empty listen address every one.
    std::string none = item_xml(section->subsections[NETWORK_LISTENS],
                                {{LISTEN_ENABLED, "true"}, {LISTEN_PORT, "-1"}});
    EXPECT_EQ(section_values_load(*section, none), 1);
}

TEST_F(NetworkSectionTest, InterfaceSelectTakesTheFirstEnabledItemThatFits)
{
    struct Case {
        const char* name;
        std::vector<InterfaceRow> interfaces;
        std::vector<std::string> connection_profiles;
        const char* expected;
        const char* logged; // the item address logged, or null
    } cases[] = {
        {"no item", {}, {}, "0.0.0.0", nullptr},
        {"empty profile list fits every connection",
         {{1, {}, "127.0.0.2"}},
         {"staff"},
         "127.0.0.2",
         "127.0.0.2"},
        {"disabled item skipped",
         {{0, {}, "127.0.0.2"}, {1, {"staff"}, "127.0.0.3"}, {1, {}, "127.0.0.4"}},
         {"staff"},
         "127.0.0.3",
         "127.0.0.3"},
        {"profile that does not fit skipped",
         {{1, {"staff"}, "127.0.0.3"}, {1, {}, "127.0.0.4"}},
         {"guest"},
         "127.0.0.4",
         "127.0.0.4"},
        {"no item fits", {{1, {"staff"}, "127.0.0.3"}}, {}, "0.0.0.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({}, c.interfaces);
        CapturedLog capture{LOGLEVEL_DEBUG};
        CONNECTION_T* connection = connection_new();
        connection->ip = xstrdup("127.0.0.1");
        for (const std::string& profile : c.connection_profiles)
            connection->profiles.push_back(profile);
        EXPECT_EQ(text_of(section->interface_select(connection)), c.expected);
        if (c.logged)
            EXPECT_TRUE(capture.has(std::string("[IP:127.0.0.1] binding outgoing connection to ") +
                                    c.logged + "\n"));
        else
            EXPECT_FALSE(capture.has("binding outgoing connection"));
        connection_free(connection);
    }
}
