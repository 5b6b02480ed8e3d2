/*
 * Drives a Socket over one end of a local stream pair while the test plays the peer on the other
 * end, then checks results, buffer counters and elapsed time. The fixture registers the statistics
 * counters before it opens the pair, and deletes the socket before it closes the peer. Read tests
 * either preload the read buffer with PushFront or send from the peer; bulk transfers run the
 * other side in a thread, because the kernel holds only part of the data. An upper time bound
 * shows that a call did not wait, a lower one that it did. Rate tests attach a reference-counted
 * LimitGroup and drop their own reference under atomlock.
 */
#include "socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "global.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"
#include "stats.h"
#include "test_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Based on the steady clock, so a change of the system time during a test cannot distort a
// measured wait.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes whose position can be told from their value, so order and loss show.
std::string pattern(size_t n, size_t offset = 0)
{
    std::string bytes(n, '\0');
    // The period of 23 does not divide the 65536-byte chunks used below: 65536 % 23 is 9, so the
    // second chunk starts with 'j', not 'a'. A lost, repeated or swapped chunk therefore breaks
    // the sequence. Passing the count of bytes already produced as offset continues it without a
    // seam.
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<char>('a' + (offset + i) % 23);
    return bytes;
}

// No read or write of a test may block for long, whatever the code does.
void bound_waits(int fd)
{
    // Three seconds is far above the 0.5 s bounds of the tests, so a call that blocks by mistake
    // fails its time check instead of hanging the run.
    struct timeval limit = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Loops because a stream send may take only part of the bytes. An error or a send time-out ends it
// silently; the test notices through what the other side receives.
void send_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, a send to an end that is already closed would raise SIGPIPE and
        // kill the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads until n bytes, end of stream or the descriptor's time limit.
std::string receive(int fd, size_t n)
{
    std::string got;
    char block[65536];
    while (got.size() < n) {
        // Asks for no more than is still missing, so later bytes stay in the kernel for the next
        // call. The pacing test relies on this when it takes 100 bytes first and the other 900
        // afterwards.
        ssize_t r = recv(fd, block, std::min(sizeof(block), n - got.size()), 0);
        // End of stream and a time-out both end the loop, so the result can be shorter than n and
        // callers compare it with what they expect.
        if (r <= 0) break;
        got.append(block, static_cast<size_t>(r));
    }
    return got;
}

// Keeps only whether a byte pointer was passed, not the bytes, so a test can tell a data event
// from one that carries nothing.
struct EVENT {
    int mask;
    int length;
    bool with_bytes;
};

// Records every event; vetoes while `veto` is set.
struct RECORDER {
    std::vector<EVENT> events;
    bool veto = false;

    // Static, so it can be registered as a plain function; the recorder itself travels through the
    // data pointer and has to be alive whenever an event fires.
    static int record(void* data, int length, char* bytes)
    {
        auto* recorder = static_cast<RECORDER*>(data);
        // The callback is not told which kind of event fired, so the mask is stored as 0. Tests
        // tell events apart by the recorder that got them and by their length.
        recorder->events.push_back({0, length, bytes != nullptr});
        return recorder->veto ? -1 : 0;
    }
};

// A socket over one end of a socketpair, the test holding the other end, in a
// process record of its own that counts the "network" group.
class SocketTest : public testing::Test
{
protected:
    // If the pair cannot be opened, the fatal assertion leaves socket_ null and peer_ at -1, which
    // TearDown accepts.
    void SetUp() override
    {
        global->stats.AddGroup("network", STAT_GROUP_PLAIN);
        global->stats.AddCounter("network", "bytes in", STAT_FILESIZE);
        global->stats.AddCounter("network", "bytes out", STAT_FILESIZE);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        bound_waits(fds[0]);
        bound_waits(fds[1]);
        socket_ = new Socket(fds[0]);
        peer_ = fds[1];
    }

    // Runs before the fixture's members are destroyed, so the socket is deleted while runtime_
    // still exists; deletion adds the byte counts to the global statistics. A test that has
    // already deleted the socket sets the pointer to null, and deleting null does nothing.
    void TearDown() override
    {
        delete socket_;
        close_peer();
    }

    // May be called more than once: resetting peer_ to -1 keeps TearDown from closing a number
    // that was closed before and may since belong to another descriptor.
    void close_peer()
    {
        if (peer_ != -1) close(peer_);
        peer_ = -1;
    }

    // Writes without blocking until the descriptor takes no more and bytes
    // wait in the write buffer; the bytes written, in order.
    std::string fill_until_held()
    {
        // The mode stays non-blocking on return, so tests that want Flush to wait for the peer
        // switch it back first.
        socket_->Blocking(false);
        std::string written;
        // Nobody reads the peer here, so the kernel buffer fills up and some write leaves a
        // remainder in the socket's own buffer.
        while (socket_->write_pending == 0) {
            std::string chunk = pattern(65536, written.size());
            // The result counts bytes sent, not bytes accepted, and can be smaller than the chunk.
            // The whole chunk is still added to the expected data, since the unsent part waits in
            // the write buffer.
            EXPECT_GE(socket_->Write(chunk.data(), static_cast<int>(chunk.size())), 0);
            written += chunk;
        }
        return written;
    }

    RuntimeScope runtime_;
    Socket* socket_ = nullptr;
    int peer_ = -1;
};

// ---- reading ----

TEST_F(SocketTest, ReadTakesFromTheBufferWithoutWaiting)
{
    // PushFront fills the read buffer without the peer, so nothing can come from the descriptor.
    // Read's third argument is a limit in seconds: had either call waited, the total would reach
    // about 1 s and miss the 0.5 s bound.
    socket_->PushFront("12345678", 8);
    char buf[16];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket_->Read(buf, 5, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "12345");
    EXPECT_EQ(socket_->read_pending, 3u);
    EXPECT_EQ(socket_->Read(buf, 3, 1), 3);
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(socket_->read_pending, 0u);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(SocketTest, ReadDeliversHeldBytesWithoutBlockingForMore)
{
    // The peer waits for an answer to what it sent: a read must not block on it.
    socket_->PushFront("abc", 3);
    char buf[16];
    Clock::time_point start = Clock::now();
    // Asks for 10 bytes with 3 held and no time limit given. A read that tried to fill the request
    // would sit in the receive call until the descriptor's 3 s limit.
    EXPECT_EQ(socket_->Read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(SocketTest, ReadJoinsHeldBytesAndOneSystemRead)
{
    socket_->PushFront("ab", 2);
    send_all(peer_, "cdef");
    char buf[16];
    // Two bytes come from the buffer and the system read brings in all four of "cdef"; "cd"
    // completes the request and "ef" stays pending for the next call.
    EXPECT_EQ(socket_->Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(socket_->read_pending, 2u);
    EXPECT_EQ(socket_->Read(buf, 16), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST_F(SocketTest, ReadKeepsWhatDoesNotFitForTheNextReader)
{
    send_all(peer_, pattern(100));
    char buf[200];
    EXPECT_EQ(socket_->Read(buf, 10), 10);
    EXPECT_EQ(socket_->read_pending, 90u);
    EXPECT_EQ(socket_->Read(buf + 10, 190), 90);
    EXPECT_EQ(std::string(buf, 100), pattern(100));
    // Counts bytes as they leave the descriptor, so the 90 that passed through the read buffer are
    // counted once: 100, not 190.
    EXPECT_EQ(socket_->bytes_read, 100);
}

TEST_F(SocketTest, ReadTimeOutReturnsMinusOneAndLosesNothing)
{
    char buf[16];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket_->Read(buf, 10, 1), -1);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.0);

    socket_->PushFront("xyz", 3);
    // A null destination with length -1 selects fill mode, which wants new bytes from the
    // descriptor. It therefore times out although three bytes are held, and leaves those
    // untouched.
    EXPECT_EQ(socket_->Read(nullptr, -1, 1), -1);
    EXPECT_EQ(socket_->read_pending, 3u);
    EXPECT_EQ(std::string(socket_->read_buffer, 3), "xyz");
}

TEST_F(SocketTest, EndOfStreamReadsZeroAfterTheLastBytes)
{
    send_all(peer_, "last");
    close_peer();
    char buf[16];
    // The four bytes are delivered as 2 and 2 although the peer is already closed. End of stream
    // shows as 0 only once the buffer is empty, and it repeats on later calls, in fill mode too.
    EXPECT_EQ(socket_->Read(buf, 2, 1), 2);
    EXPECT_EQ(socket_->Read(buf, 16, 1), 2);
    EXPECT_EQ(socket_->Read(buf, 16, 1), 0);
    EXPECT_EQ(socket_->Read(buf, 16), 0);
    EXPECT_EQ(socket_->Read(nullptr, -1), 0);
}

TEST_F(SocketTest, FillModeAppendsOneBlockAndFiresNothing)
{
    RECORDER recorder;
    socket_->CallBackAdd(RECORDER::record, &recorder, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    socket_->PushFront("ab", 2);
    send_all(peer_, "cd");
    // The result counts the newly arrived bytes only, 2, while the buffer then holds 4. No read
    // event fires because no bytes were handed to a caller.
    EXPECT_EQ(socket_->Read(nullptr, -1, 1), 2);
    EXPECT_EQ(std::string(socket_->read_buffer, socket_->read_pending), "abcd");
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(SocketTest, OneSystemReadMovesAtMostOneBlock)
{
    int saved = BLOCKSIZE;
    // The limit is a global, so it is put back at the end for later tests. Of the 3000 bytes sent,
    // the first call delivers 1000, the second buffers 1000 and the rest stays in the kernel.
    BLOCKSIZE = 1000;
    send_all(peer_, pattern(3000));
    std::vector<char> buf(3000);
    EXPECT_EQ(socket_->Read(buf.data(), 3000), 1000);
    EXPECT_EQ(socket_->Read(nullptr, -1), 1000);
    EXPECT_EQ(socket_->read_pending, 1000u);
    BLOCKSIZE = saved;
}

// The wait for the next bytes, in the receive call on a plain socket and in
// poll behind a read group: the same results either way, and a read given
// no time still waits for none once the descriptor blocks.
TEST_F(SocketTest, FillWithinWaitsForBytesTheTimeOrTheEndOfStream)
{
    // Takes the peer by pointer so that the closed descriptor can be marked -1 in its owner;
    // otherwise TearDown would close peer_ a second time.
    auto check = [](Socket* socket, int* peer) {
        Clock::time_point start = Clock::now();
        // Cleared first, so that an ETIMEDOUT left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(socket->FillWithin(100), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(seconds_since(start), 0.09);
        EXPECT_LT(seconds_since(start), 0.5);

        // Sends after 50 ms, well inside the 2000 ms allowed, so a result of 3 in under a second
        // shows that the wait ended with the bytes and not with the time.
        std::thread late([peer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            send_all(*peer, "abc");
        });
        start = Clock::now();
        EXPECT_EQ(socket->FillWithin(2000), 3);
        EXPECT_LT(seconds_since(start), 1.0);
        late.join();
        EXPECT_EQ(socket->read_pending, 3u);
        EXPECT_EQ(socket->bytes_read, 3);

        start = Clock::now();
        EXPECT_EQ(socket->Read(nullptr, -1, 0), -1);
        EXPECT_LT(seconds_since(start), 0.5) << "a read given no time waits for none";

        close(*peer);
        *peer = -1;
        EXPECT_EQ(socket->FillWithin(2000), 0);
    };
    {
        SCOPED_TRACE("plain");
        check(socket_, &peer_);
    }
    SCOPED_TRACE("behind a read group");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* socket = new Socket(fds[0]);
    // A tenth of this rate is a slice of 100000 bytes, so the three bytes moved here never exhaust
    // it and pacing cannot disturb the measured times.
    auto* group = new LimitGroup(1000000);
    socket->SetRate(group, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        // Drops the creator's reference. SetRate took one for the socket, so the group lives on
        // until the socket is deleted.
        group->Delete();
    }
    check(socket, &fds[1]);
    delete socket;
}

// ---- lines ----

TEST_F(SocketTest, GetLineCopiesAndTerminatesAsMuchAsFits)
{
    // dst_len includes the terminator. The result is the line's length with its newline, but at
    // most dst_len: "abcdefgh\n" gives 9 and fits, while "abcdefghi\n" gives 10 and loses its
    // newline. A result equal to dst_len thus marks a cut line, whose remainder is dropped up to
    // and including the newline.
    struct Case {
        const char* wire;
        int dst_len;
        int result;
        const char* line;
        const char* rest;
    };
    const Case cases[] = {
        {"abcdefghijkl\nnext", 10, 10, "abcdefghi", "next"},
        {"ab\nnext", 10, 3, "ab\n", "next"},
        {"abcdefghi\n", 10, 10, "abcdefghi", ""},
        {"abcdefgh\n", 10, 9, "abcdefgh\n", ""},
        {"\n", 10, 1, "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        send_all(peer_, c.wire);
        char dst[32];
        // Filled with a non-zero byte, so a matching string depends on the terminator that GetLine
        // writes itself.
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(socket_->GetLine(dst, c.dst_len, 1), c.result);
        EXPECT_STREQ(dst, c.line);
        EXPECT_EQ(std::string(socket_->read_buffer, socket_->read_pending), c.rest);
        // Removes the leftover "next", which would otherwise become the start of the following
        // case's line.
        socket_->Clear(SOCKET_READ_BUFFER);
    }
}

TEST_F(SocketTest, GetLineWaitsForALineThatArrivesInPieces)
{
    std::thread sender([this] {
        // The pieces split the first line inside a word and between '\r' and '\n'. The last piece
        // also carries the whole second line, which the second GetLine can take from the buffer.
        for (const char* piece : {"GET / HT", "TP/1.1\r", "\nHost: x\r\n"}) {
            send_all(peer_, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char dst[64];
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 1), 16);
    EXPECT_STREQ(dst, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 1), 9);
    EXPECT_STREQ(dst, "Host: x\r\n");
    sender.join();
}

TEST_F(SocketTest, GetLineDiscardModeDropsTheLineAndGivesTheLastFill)
{
    send_all(peer_, "drop me\nkeep\n");
    // The result is the size of the last fill, here all 13 bytes sent, and not the 8 bytes of the
    // dropped line.
    EXPECT_EQ(socket_->GetLine(nullptr, -1, 1), 13);
    EXPECT_EQ(std::string(socket_->read_buffer, socket_->read_pending), "keep\n");
    // Nothing needed reading: 0.
    EXPECT_EQ(socket_->GetLine(nullptr, -1, 1), 0);
    EXPECT_EQ(socket_->read_pending, 0u);
}

TEST_F(SocketTest, GetLineEndsWithZeroOrMinusOneWithoutANewline)
{
    char dst[16];
    // Running out of time gives -1 and end of stream gives 0. The ten bytes of unfinished text
    // sent next are not passed off as a line.
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 1), -1);
    send_all(peer_, "no newline");
    close_peer();
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 1), 0);
}

TEST_F(SocketTest, GetLineOfOverlongLineHoldsOnlyWhatItReturns)
{
    const size_t long_line = 4u << 20;
    // Needs its own thread: the two lines of 4 MiB exceed what the kernel buffers, so the sender
    // blocks until GetLine drains them.
    std::thread sender([this, long_line] {
        send_all(peer_, std::string(long_line, 'x') + "\nafter\n" + std::string(long_line, 'y') +
                            "\nend\n");
    });
    char dst[100];
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 10), 100);
    EXPECT_EQ(std::string(dst), std::string(99, 'x'));
    // The line was cut to 99 characters, and the buffer must not have grown towards the 4 MiB
    // still to be skipped. The next call steps over that remainder and returns "after\n".
    EXPECT_LE(socket_->read_capacity, 2 * SOCKET_BUFFER_STEP);
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 10), 6);
    EXPECT_STREQ(dst, "after\n");
    EXPECT_GT(socket_->GetLine(nullptr, -1, 10), 0);
    EXPECT_LE(socket_->read_capacity, 3 * SOCKET_BUFFER_STEP);
    EXPECT_EQ(socket_->GetLine(dst, sizeof(dst), 10), 4);
    EXPECT_STREQ(dst, "end\n");
    sender.join();
}

// A client line without a newline is held only as far as it can be
// returned, however long it grows; its deadline bounds the wait for it.
TEST_F(SocketTest, EndlessLineHoldsNoMoreThanItsRoom)
{
    const size_t endless = 4u << 20;
    // The value -1 stands for discard mode and goes with a null destination, so both ways of
    // reading a line are held to the same memory bound.
    for (int dst_len : {100, -1}) {
        SCOPED_TRACE(dst_len);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Socket socket(fds[0]);
        std::thread sender([&] {
            send_all(fds[1], std::string(endless, 'x'));
            close(fds[1]);
        });
        char dst[100];
        unsigned most = 0;
        int got;
        // Short deadlines cut the line while it grows, to look at the buffer.
        Clock::time_point start = Clock::now();
        // A call cut by its 5 ms deadline returns -1 and the next one carries on with the same
        // line. The loop ends with 0 once the sender has closed its end, or after 10 s at the
        // latest.
        while ((got = socket.GetLine(dst_len < 0 ? nullptr : dst, dst_len,
                                     Deadline::after_ms(5))) == -1 &&
               seconds_since(start) < 10)
            most = std::max(most, socket.read_capacity);
        sender.join();
        // Sampled once more because the loop body does not run after the final call.
        most = std::max(most, socket.read_capacity);
        EXPECT_EQ(got, 0);
        EXPECT_LE(most, 2 * SOCKET_BUFFER_STEP);
        // All 4194304 bytes were taken from the descriptor, so the small buffer comes from
        // dropping bytes and not from leaving them unread.
        EXPECT_EQ(socket.bytes_read, int64_t(endless));
    }
}

// A peer that takes nothing holds no call past its deadline, and never
// the socket's deletion.
TEST_F(SocketTest, PeerThatStopsReadingCutsWritesAtTheirDeadline)
{
    // Sixteen blocks of 1 MiB make a body larger than the pair can absorb, so a write of it cannot
    // finish while nobody reads.
    Filebuf body;
    const std::string block = pattern(1u << 20);
    for (int i = 0; i < 16; i++)
        body.Add(block.data(), int(block.size()));
    struct Case {
        const char* name;
        std::function<int(Socket*)> call;
        int result;
    };
    // The two writes report a missed deadline as -1, whereas Flush returns 0 even when bytes
    // remain; its caller has to look at write_pending.
    const Case cases[] = {
        {"WriteFilebuf", [&body](Socket* s) { return s->WriteFilebuf(&body, 1); }, -1},
        {"Write", [&body](Socket* s) { return s->Write(body.data, body.size, 1); }, -1},
        {"Flush", [](Socket* s) { return s->Flush(1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto* socket = new Socket(fds[0]);
        // Something held for Flush to push.
        socket->Write(body.data, int(SOCKET_WRITE_HELD_MAX), 0);
        socket->Write(block.data(), int(SOCKET_WRITE_HELD_MAX), 0);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(c.call(socket), c.result);
        // The call was given one second and must use it: returning early would mean giving up on a
        // peer that is merely slow.
        EXPECT_GE(seconds_since(start), 0.9);
        EXPECT_LT(seconds_since(start), 1.5);
        // Once a deadline has passed, nothing more waits for that peer.
        start = Clock::now();
        // Five seconds are allowed, yet the call fails at once. The socket remembers the missed
        // deadline, so a series of writes to a stuck peer does not pay the wait again for each
        // one.
        EXPECT_EQ(socket->Write(block.data(), int(block.size()), 5), -1);
        EXPECT_EQ(socket->Flush(5), 0);
        EXPECT_LT(seconds_since(start), 0.2);
        // Set blocking by some caller: deleting it still waits for nothing.
        socket->Blocking(true);
        start = Clock::now();
        delete socket;
        EXPECT_LT(seconds_since(start), 0.2);
        // Closed only after the deletion, so the deletion is timed against a peer that is
        // connected but not reading; a closed peer would end the writes by an error instead.
        close(fds[1]);
    }
}

// ---- writing ----

TEST_F(SocketTest, WriteGoesStraightOutWhenNothingIsHeld)
{
    EXPECT_EQ(socket_->Write("hello", 5), 5);
    EXPECT_EQ(socket_->write_pending, 0u);
    EXPECT_EQ(receive(peer_, 5), "hello");
    EXPECT_EQ(socket_->bytes_written, 5);
}

TEST_F(SocketTest, WriteBehindHeldBytesIsBufferedAndFlushKeepsTheOrder)
{
    std::string written = fill_until_held();
    unsigned held = socket_->write_pending;
    std::string more = pattern(100, 7);
    // Returns 0 because nothing was sent: the new bytes have to queue behind those already held,
    // or the peer would see them out of order.
    EXPECT_EQ(socket_->Write(more.data(), 100), 0);
    EXPECT_EQ(socket_->write_pending, held + 100);
    written += more;

    std::string received;
    // The reader has to run alongside Flush, which in blocking mode waits for the peer to make
    // room.
    std::thread reader([&] { received = receive(peer_, written.size()); });
    socket_->Blocking(true);
    EXPECT_EQ(socket_->Flush(), 0);
    reader.join();
    EXPECT_EQ(socket_->write_pending, 0u);
    // Compared as a plain condition, so a failure prints the two sizes and not the full contents.
    EXPECT_TRUE(received == written) << received.size() << " of " << written.size();
}

TEST_F(SocketTest, HeldBytesLeaveWithTheNextWriteOrFlush)
{
    socket_->Hold("HEAD ", 5);
    EXPECT_EQ(socket_->write_pending, 5u);
    char probe[16];
    // MSG_DONTWAIT makes an empty descriptor answer -1 at once, which shows that Hold sent
    // nothing.
    EXPECT_EQ(recv(peer_, probe, sizeof probe, MSG_DONTWAIT), -1) << "held bytes were sent";

    // The new bytes go out behind the held ones.
    EXPECT_EQ(socket_->Write("body", 4), 4);
    EXPECT_EQ(socket_->write_pending, 0u);
    EXPECT_EQ(recv(peer_, probe, sizeof probe, MSG_DONTWAIT), 9);
    EXPECT_EQ(std::string(probe, 9), "HEAD body");
    EXPECT_EQ(socket_->bytes_written, 9);

    socket_->Hold("alone", 5);
    EXPECT_EQ(socket_->Flush(), 0);
    EXPECT_EQ(receive(peer_, 5), "alone");
}

TEST_F(SocketTest, WritesBehindASlowPeerHoldABoundedAmount)
{
    const size_t total = 8u << 20;
    std::string received;
    std::thread reader([&] {
        char block[65536];
        while (received.size() < total) {
            // Slows the peer so that the writer gets ahead of it and the bound on held bytes is
            // put to the test.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            ssize_t r = recv(peer_, block, sizeof(block), 0);
            if (r <= 0) break;
            received.append(block, static_cast<size_t>(r));
        }
    });
    socket_->Blocking(false);
    unsigned most_held = 0;
    for (size_t offset = 0; offset < total; offset += 65536) {
        std::string chunk = pattern(65536, offset);
        // Although the descriptor is non-blocking, a write may have to wait for the peer once much
        // is held: neither growing the buffer without limit nor dropping bytes would pass the
        // checks below.
        EXPECT_GE(socket_->Write(chunk.data(), 65536), 0);
        most_held = std::max(most_held, socket_->write_pending);
    }
    socket_->Blocking(true);
    socket_->Flush();
    reader.join();
    EXPECT_LE(most_held, 512u * 1024);
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == pattern(total));
}

TEST_F(SocketTest, FailedWriteBuffersNothingAndReportsAnError)
{
    RECORDER recorder;
    socket_->CallBackAdd(RECORDER::record, &recorder, SOCKET_EVENT_WRITE | SOCKET_EVENT_ERROR);
    close_peer();
    EXPECT_EQ(socket_->Write("abc", 3), -1);
    EXPECT_EQ(socket_->write_pending, 0u);
    // Fatal on a mismatch because the next lines index the first event. Exactly one event means
    // that the failure is not reported a second time as a write.
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].length, -1);
    EXPECT_FALSE(recorder.events[0].with_bytes);
}

TEST_F(SocketTest, FlushEndsWhenThePeerIsGoneAndDeleteStillCloses)
{
    fill_until_held();
    socket_->Blocking(true);
    close_peer();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket_->Flush(), 0);
    EXPECT_LT(seconds_since(start), 1.0);
    // Flush returned 0 with bytes still pending, so that result alone does not mean that
    // everything was delivered.
    EXPECT_GT(socket_->write_pending, 0u);
    // Saved before the deletion so that the descriptor can be probed afterwards; EBADF then proves
    // that it was closed even with unsent bytes left.
    int fd = socket_->fd;
    delete socket_;
    socket_ = nullptr;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SocketTest, PutSockCutsTheTextTo8191Characters)
{
    std::string big(9000, 'p');
    std::string received;
    std::thread reader([&] { received = receive(peer_, 8191); });
    // Of the 9000 characters, 809 are dropped, and the result is the length after the cut, not the
    // length the format would have produced.
    EXPECT_EQ(socket_->PutSock("%s", big.c_str()), 8191);
    EXPECT_EQ(socket_->PutSock("%d-%s\n", 42, "x"), 5);
    reader.join();
    EXPECT_EQ(received, std::string(8191, 'p'));
    EXPECT_EQ(receive(peer_, 5), "42-x\n");
}

TEST_F(SocketTest, WriteFilebufSendsTheWholeBody)
{
    Filebuf body;
    std::string content = pattern(300000);
    body.Add(content.data(), static_cast<int>(content.size()));
    std::string received;
    std::thread reader([&] { received = receive(peer_, content.size()); });
    EXPECT_GT(socket_->WriteFilebuf(&body), 0);
    reader.join();
    EXPECT_EQ(socket_->write_pending, 0u);
    EXPECT_TRUE(received == content);
}

// ---- buffers and descriptor ----

TEST_F(SocketTest, PushFrontPutsBytesBeforeWhatIsHeld)
{
    // The result matches the number of bytes held before the call: 0 for the empty buffer, then 2.
    // The later push lands in front, so "ab" precedes "cd".
    EXPECT_EQ(socket_->PushFront("cd", 2), 0);
    EXPECT_EQ(socket_->PushFront("ab", 2), 2);
    send_all(peer_, "ef");
    char buf[8];
    EXPECT_EQ(socket_->Read(buf, 4), 4);
    EXPECT_EQ(socket_->Read(buf + 4, 4), 2);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(SocketTest, BuffersGrowAndShrinkInSteps)
{
    struct Case {
        unsigned n;
        unsigned capacity;
    };
    // The order matters, since each case starts from the capacity the previous one left. Sizes
    // round up to a multiple of 65536: 196608 would fit three steps, so 196609 takes four, 262144.
    // Going to 0 from four steps frees the buffer, while going to 0 from a single step keeps it.
    const Case steps[] = {
        {10, 65536},      {65536, 65536},   {65537, 131072}, {131072, 131072}, {100, 65536},
        {200000, 262144}, {196609, 262144}, {0, 0},          {5, 65536},       {0, 65536},
    };
    for (const Case& c : steps) {
        SCOPED_TRACE(c.n);
        socket_->Resize(c.n, SOCKET_WRITE_BUFFER);
        EXPECT_EQ(socket_->write_pending, c.n);
        EXPECT_EQ(socket_->write_capacity, c.capacity);
        EXPECT_EQ(socket_->write_buffer != nullptr, c.capacity != 0);
    }
    socket_->Resize(3, SOCKET_READ_BUFFER);
    memcpy(socket_->read_buffer, "abc", 3);
    socket_->Resize(70000, SOCKET_READ_BUFFER);
    EXPECT_EQ(std::string(socket_->read_buffer, 3), "abc");
    // Unlike the resize to 0 from a single step, Clear releases the memory as well.
    socket_->Clear(SOCKET_READ_BUFFER);
    EXPECT_EQ(socket_->read_pending, 0u);
    EXPECT_EQ(socket_->read_buffer, nullptr);
}

TEST_F(SocketTest, BlockingSwitchesNonBlockingMode)
{
    EXPECT_EQ(socket_->Blocking(false), 0);
    EXPECT_TRUE(fcntl(socket_->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(socket_->Blocking(true), 0);
    EXPECT_FALSE(fcntl(socket_->fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketTest, DeleteCountsTheBytesInTheStatistics)
{
    // The performance log may already hold counts from earlier tests, so differences are compared,
    // while the statistics belong to this fixture and can be checked as absolute values.
    uint64_t in_before = performance_log->get_bytes_in();
    uint64_t out_before = performance_log->get_bytes_out();
    send_all(peer_, "12345");
    char buf[8];
    EXPECT_EQ(socket_->Read(buf, 8, 1), 5);
    EXPECT_EQ(socket_->Write("1234567", 7), 7);
    delete socket_;
    // The counts were added on deletion. A new socket without a descriptor takes the old one's
    // place, so TearDown does not delete the same object twice.
    socket_ = new Socket(-1);
    EXPECT_EQ(stat_value(&global->stats, "network", "bytes in"), 5u);
    EXPECT_EQ(stat_value(&global->stats, "network", "bytes out"), 7u);
    EXPECT_EQ(performance_log->get_bytes_in() - in_before, 5u);
    EXPECT_EQ(performance_log->get_bytes_out() - out_before, 7u);
}

// ---- callbacks ----

TEST_F(SocketTest, CallbacksSeeTheEventsTheirMaskSelects)
{
    RECORDER reads, writes;
    // The result is the callback's id, numbered from 0, which the mask and remove calls below
    // take.
    EXPECT_EQ(socket_->CallBackAdd(RECORDER::record, &reads, SOCKET_EVENT_READ), 0);
    EXPECT_EQ(socket_->CallBackAdd(RECORDER::record, &writes, SOCKET_EVENT_WRITE), 1);
    send_all(peer_, "abcdef");
    char buf[8];
    EXPECT_EQ(socket_->Read(buf, 4), 4);
    EXPECT_EQ(socket_->Read(buf, 8), 2);
    EXPECT_EQ(socket_->Write("xyz", 3), 3);
    // A null source with length -1 sends no new data but still fires a write event, with length -1
    // and no bytes.
    EXPECT_EQ(socket_->Write(nullptr, -1), 0);
    ASSERT_EQ(reads.events.size(), 2u);
    EXPECT_EQ(reads.events[0].length, 4);
    EXPECT_EQ(reads.events[1].length, 2);
    ASSERT_EQ(writes.events.size(), 2u);
    EXPECT_EQ(writes.events[0].length, 3);
    EXPECT_EQ(writes.events[1].length, -1);
    EXPECT_FALSE(writes.events[1].with_bytes);

    // Returns the new mask, not the previous one. The first callback now sees writes, so the later
    // one-byte write goes to `reads` and brings it to 3 events.
    EXPECT_EQ(socket_->CallBackMaskSet(0, SOCKET_EVENT_WRITE), SOCKET_EVENT_WRITE);
    EXPECT_EQ(socket_->CallBackMaskGet(0), SOCKET_EVENT_WRITE);
    EXPECT_EQ(socket_->CallBackRemove(1), 1);
    EXPECT_EQ(socket_->Write("q", 1), 1);
    EXPECT_EQ(reads.events.size(), 3u);
    EXPECT_EQ(writes.events.size(), 2u);
    // Id 1 was freed by the removal but is not given out again, so an old id cannot come to mean
    // another callback.
    EXPECT_EQ(socket_->CallBackAdd(RECORDER::record, &writes, 0), 2);
}

TEST_F(SocketTest, VetoTurnsTheResultIntoMinusOneButTheBytesMove)
{
    RECORDER veto;
    veto.veto = true;
    RECORDER later;
    socket_->CallBackAdd(RECORDER::record, &veto, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    socket_->CallBackAdd(RECORDER::record, &later, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    send_all(peer_, "abc");
    char buf[8];
    // The callback runs after the bytes have been copied or sent, so a veto changes only the
    // result. A caller that repeated the write after -1 would send the bytes twice.
    EXPECT_EQ(socket_->Read(buf, 8, 1), -1);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(socket_->Write("xy", 2), -1);
    EXPECT_EQ(receive(peer_, 2), "xy");
    EXPECT_EQ(veto.events.size(), 2u);
    // A veto also ends the round: callbacks registered after the one that refused are not called
    // for that event.
    EXPECT_TRUE(later.events.empty());
    // No callback selected errors, so even the vetoing one is not asked and the result is 0.
    EXPECT_EQ(socket_->CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr), 0);
}

TEST_F(SocketTest, UnknownCallbackIdIsAFatalAssertion)
{
    using Call = void (*)(Socket*);
    const Call calls[] = {
        [](Socket* socket) { socket->CallBackRemove(42); },
        [](Socket* socket) { socket->CallBackMaskSet(42, 1); },
        [](Socket* socket) { socket->CallBackMaskGet(42); },
    };
    for (Call call : calls) {
        TempDir dir;
        CHILD_RESULT result = run_logged(dir, [&] {
            subsystem_hooks = {};
            // Registers one callback so that the lookup of 42 fails in a list that is not empty.
            // With mask 0 it is never called, so its null data pointer does no harm.
            socket_->CallBackAdd(RECORDER::record, nullptr, 0);
            call(socket_);
            // Reached only if the call returned; status 0 would then differ from the 1 expected of
            // a failed assertion.
            _exit(0);
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(native_log(dir).find("ASSERTION: src/socket.cpp:"), std::string::npos)
            << native_log(dir);
    }
}

// ---- rate groups ----

TEST_F(SocketTest, RateGroupsAreCountedReferences)
{
    auto* group = new LimitGroup(1000);
    socket_->SetRate(group, group);
    // The creator holds one reference and each direction of the socket takes another, even when
    // both name the same group: 1 + 2 = 3.
    EXPECT_EQ(group->count, 3);
    socket_->SetRate(group, nullptr);
    EXPECT_EQ(group->count, 2);
    EXPECT_EQ(socket_->write_limit, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        EXPECT_EQ(group->Delete(), 0);
    }
    // The socket holds the last reference now; dropping it frees the group
    // (the leak checker of the sanitizer build sees it otherwise).
    socket_->SetRate(group, nullptr);
    // The socket was the last holder when it was given the same group again. The new reference
    // must be taken before the old one is dropped, or the count would touch 0 and the group would
    // be freed while being assigned.
    EXPECT_EQ(group->count, 1);
    socket_->SetRate(nullptr, nullptr);
    EXPECT_EQ(socket_->read_limit, nullptr);
}

TEST_F(SocketTest, ThrottleHandsOutSlicesOfATenthOfTheRate)
{
    auto* group = new LimitGroup(1000);
    EXPECT_EQ(group->slice, 100);
    socket_->SetRate(nullptr, group);
    // Argument 0 asks for the read direction and 1 for writing. Without a group the answer is 0,
    // which means no limit rather than no bytes.
    EXPECT_EQ(socket_->Throttle(0), 0u);
    // What is handed out is charged at once; the caller gives back what it
    // did not move.
    EXPECT_EQ(socket_->Throttle(1), 100u);
    EXPECT_EQ(group->used, 100);
    group->Incr(-70);
    // Giving back 70 leaves 30 charged, so the same slice still has 100 - 30 = 70 to hand out, and
    // is then full again.
    EXPECT_EQ(socket_->Throttle(1), 70u);
    EXPECT_EQ(group->used, 100);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket_->Throttle(1), 100u);
    // The slice began a little before this wait, so less than the full 0.1 s may remain; half of
    // it is enough to show that the call waited.
    EXPECT_GE(seconds_since(start), 0.05);
    EXPECT_EQ(group->used, 100);
    socket_->SetRate(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        // Delete only counts down; a non-zero result tells the caller that this was the last
        // reference and that freeing the group is now its job.
        if (group->Delete()) delete group;
    }
}

// A clock set back makes the slice look as if it had not begun yet: a new
// one starts at once instead of a sleep for the step.
TEST_F(SocketTest, ClockSetBackStartsANewSliceAtOnce)
{
    auto* group = new LimitGroup(1000);
    socket_->SetRate(nullptr, group);
    EXPECT_EQ(socket_->Throttle(1), 100u);
    EXPECT_EQ(group->used, group->slice);
    // Moving the start 10 s into the future looks the same to Throttle as a clock set back by 10
    // s. The slice is already used up, so only a new one can yield 100 bytes.
    group->slice_start.tv_sec += 10;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket_->Throttle(1), 100u);
    EXPECT_LT(seconds_since(start), 0.05);
    struct timeval now;
    clock_timeval(&now);
    EXPECT_LE(group->slice_start.tv_sec, now.tv_sec);
    socket_->SetRate(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        if (group->Delete()) delete group;
    }
}

TEST_F(SocketTest, RateBelowTenCapsNothingButWaitsOutTheSlice)
{
    auto* group = new LimitGroup(9);
    // Integer division: 9 / 10 is 0. A slice of 0 cannot serve as a cap, because Throttle's 0
    // already means unlimited.
    EXPECT_EQ(group->slice, 0);
    socket_->SetRate(group, nullptr);
    EXPECT_EQ(socket_->Throttle(0), 0u);
    group->Incr(5000);
    Clock::time_point start = Clock::now();
    // With 5000 bytes charged the call waits for the slice to end, then again returns 0, so the
    // next transfer has no size limit.
    EXPECT_EQ(socket_->Throttle(0), 0u);
    EXPECT_GE(seconds_since(start), 0.05);
    socket_->SetRate(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        if (group->Delete()) delete group;
    }
}

TEST_F(SocketTest, ReadGroupCapsOneSystemRead)
{
    auto* group = new LimitGroup(1000);
    socket_->SetRate(group, nullptr);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        // Leaves the socket as the only owner. The pointer stays valid for the check of `used`
        // below, since the socket lives until TearDown.
        group->Delete();
    }
    send_all(peer_, pattern(1000));
    std::vector<char> buf(1000);
    // All 1000 bytes are available, but one slice of the rate is 100, and Read returns after that
    // one system read instead of waiting for further slices.
    EXPECT_EQ(socket_->Read(buf.data(), 1000, 1), 100);
    EXPECT_EQ(group->used, 100);
}

// Paced writes: 100 bytes at once, then 100 per 100 ms.
TEST_F(SocketTest, WriteGroupPacesTheBytes)
{
    auto* group = new LimitGroup(1000);
    socket_->SetRate(nullptr, group);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        group->Delete();
    }
    std::string content = pattern(1000);
    Clock::time_point start = Clock::now();
    // Only the first slice goes out at once; the other 900 bytes are held for Flush.
    EXPECT_EQ(socket_->Write(content.data(), 1000), 100);
    EXPECT_EQ(receive(peer_, 100), content.substr(0, 100));
    EXPECT_LT(seconds_since(start), 0.05);
    socket_->Flush();
    double took = seconds_since(start);
    // The 900 held bytes need nine more slices of 0.1 s, about 0.9 s; the floor leaves one slice
    // of tolerance.
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(receive(peer_, 900), content.substr(100));
}

TEST_F(SocketTest, SocketsOfOneGroupShareItsRate)
{
    auto* group = new LimitGroup(1000);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* second = new Socket(fds[0]);
    socket_->SetRate(nullptr, group);
    second->SetRate(nullptr, group);
    {
        std::lock_guard<std::mutex> lock(atomlock);
        group->Delete();
    }
    std::string content = pattern(1000);
    Clock::time_point start = Clock::now();
    // Each thread uses its own socket, so the group is the only thing they compete for. Together
    // they move 2000 bytes in 20 slices, the first without a wait, which makes about 1.9 s.
    auto send_paced = [&content](Socket* socket) {
        socket->Write(content.data(), 1000);
        socket->Flush();
    };
    std::thread first_writer(send_paced, socket_);
    std::thread second_writer(send_paced, second);
    first_writer.join();
    second_writer.join();
    double took = seconds_since(start);
    // Alone each would need 0.9 s; together they need twice that. Each slice
    // is charged when handed out, so no two writers can share one twice:
    // the floor holds however loaded the machine; the ceiling is generous.
    EXPECT_GE(took, 1.8);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(receive(peer_, 1000), content);
    EXPECT_EQ(receive(fds[1], 1000), content);
    // Drops the second socket's reference to the group; the first socket keeps the last one until
    // TearDown.
    delete second;
    close(fds[1]);
}

} // namespace
