/*
 * Exercises the pool of idle server connections: which parked socket a request may reuse, when
 * sockets are evicted or closed, and what is logged and counted. Each pooled socket is one end of
 * a socketpair, and the test watches the other end to learn whether the pool closed it. The
 * fixture freezes the clock, so ages are exact, and sets pool size and timeout through the general
 * section. A socket given to Add belongs to the pool until Find returns it, and from then on the
 * test deletes it.
 */
#include "serverpool.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "general.h"
#include "global.h"
#include "log.h"
#include "perflog.h"
#include "seams.h"
#include "section_types.h"
#include "socket.h"
#include "test_support.h"

namespace
{

// An arbitrary fixed moment; the tests use offsets from it, so only differences count.
constexpr time_t NOW = 1700000000;

// One end of a socketpair wrapped as the pooled "server" socket; the test
// keeps the other end to see the pool close it, or to play a server that
// closed or talks.
struct Upstream {
    // Not owned here: the pool closes it, or the test deletes it after Find. The destructor
    // therefore leaves it alone and closes just the peer.
    Socket* socket = nullptr;
    int peer = -1;

    Upstream()
    {
        int fds[2];
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        socket = new Socket(fds[0]);
        peer = fds[1];
    }
    ~Upstream()
    {
        if (peer != -1) close(peer);
    }
    // A copy would hold the same peer descriptor, and both destructors would close it.
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    // The pool's end was closed: the peer reads end of stream, or a reset
    // when bytes it sent were never read.
    bool closed() const
    {
        char byte;
        // MSG_PEEK leaves a waiting byte in place, so the question can be asked repeatedly.
        // MSG_DONTWAIT makes an open, silent connection return -1 with EAGAIN at once, which
        // counts as not closed. After hang_up() there is no descriptor to ask, and the answer
        // would be false whatever the pool did.
        ssize_t n = recv(peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n == -1 && errno == ECONNRESET);
    }
    void hang_up()
    {
        close(peer);
        // Marks the descriptor as gone so that the destructor does not close a number the process
        // may have reused.
        peer = -1;
    }
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A process record of its own with the pool's statistics, a general section
// from the shipped section file, a frozen clock and the native log captured
// with debug lines. The hooks the sections and the pool install are put back.
class ServerPoolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        global->stats.AddGroup("connection pool", STAT_GROUP_PERCENT);
        global->stats.AddCounter("connection pool", "hit", STAT_NUMBER);
        global->stats.AddCounter("connection pool", "miss", STAT_NUMBER);
        // performance_log keeps counting from test to test, so pool_hits() reports the difference
        // from this starting value.
        pool_hits_ = performance_log->get_connection_pool_hit();
        set_limits(20, 30);
        // The clock stands still before the pool exists, so no entry can get a real time stamp.
        clock_freeze(NOW);
        pool_ = std::make_unique<ServerPool>();
    }

    void TearDown() override
    {
        // The pool goes first, while the clock, the log and the process record it may use when
        // closing its sockets are still in place.
        pool_.reset();
        clock_thaw();
        subsystem_hooks = saved_hooks_;
        // warn_level is static and outlives the pool; left raised, it would suppress the size
        // warning in a later test.
        ServerPool::warn_level = 0;
    }

    void set_limits(int size, int timeout)
    {
        GeneralSection& general = general_.section();
        // Loads both settings through the section's own XML path instead of writing the fields, so
        // they are parsed as a real configuration would be. Both are set on each call, which is
        // why tests that change just the size repeat the 30 second timeout.
        ASSERT_EQ(section_values_load(general,
                                      fields_xml(general.globals,
                                                 {{GENERAL_POOLSIZE, std::to_string(size)},
                                                  {GENERAL_POOLTIMEOUT, std::to_string(timeout)}})),
                  1);
    }

    // Parks a new upstream for host:80 over plain http without credentials.
    Upstream& park(const char* host)
    {
        // Held by pointer so that the references handed out stay valid when the vector grows;
        // tests often keep several at once.
        upstreams_.push_back(std::make_unique<Upstream>());
        pool_->Add(upstreams_.back()->socket, "http", host, 80, nullptr, nullptr);
        return *upstreams_.back();
    }

    Socket* find(const char* host) { return pool_->Find("http", host, 80, nullptr, nullptr); }

    std::string log() const { return log_.text(); }
    uint64_t pool_hits() const { return performance_log->get_connection_pool_hit() - pool_hits_; }

    std::unique_ptr<ServerPool> pool_;
    std::vector<std::unique_ptr<Upstream>> upstreams_;

private:
    // Declared ahead of the scopes below, so the copy is taken before they are constructed and
    // before SetUp creates the pool, which installs a hook of its own.
    SUBSYSTEM_HOOKS saved_hooks_ = subsystem_hooks;
    RuntimeScope runtime_;
    GeneralScope general_;
    CapturedLog log_{LOGLEVEL_DEBUG};
    uint64_t pool_hits_ = 0;
};

TEST_F(ServerPoolTest, FindTakesTheParkedSocketOutCountingHitsAndMisses)
{
    Upstream& upstream = park("www.example.com");
    EXPECT_TRUE(log().find("debug: Connection Pool: added: http://:*@www.example.com:80 \n") !=
                std::string::npos);

    // Scheme and host are asked for in another case on purpose. The hit line still shows the
    // lower-case spelling the socket was parked with.
    Socket* found = pool_->Find("HTTP", "WWW.Example.com", 80, nullptr, nullptr);
    EXPECT_EQ(found, upstream.socket);
    EXPECT_TRUE(pool_->list.empty());
    EXPECT_EQ(pool_hits(), 1u);
    EXPECT_EQ(stat_value(&global->stats, "connection pool", "hit"), 1u);
    EXPECT_NE(log().find("debug: Connection Pool: hit: http://:*@www.example.com:80 \n"),
              std::string::npos);

    // A hit removes the entry, so the same question now misses. Two requests can therefore never
    // share one socket.
    EXPECT_EQ(find("www.example.com"), nullptr);
    EXPECT_EQ(stat_value(&global->stats, "connection pool", "miss"), 1u);
    EXPECT_NE(log().find("debug: Connection Pool: miss: http://:*@www.example.com:80 \n"),
              std::string::npos);
    // Leaving the pool does not close the socket; that happens when the caller deletes it.
    EXPECT_FALSE(upstream.closed());
    delete found;
    EXPECT_TRUE(upstream.closed());
}

TEST_F(ServerPoolTest, LogLinesShowTheUserButNeverThePassword)
{
    Upstream upstream;
    pool_->Add(upstream.socket, "ftp", "files.example", 21, "alice", "s3cret");
    Socket* found = pool_->Find("ftp", "files.example", 21, "alice", "s3cret");
    EXPECT_EQ(found, upstream.socket);
    delete found;
    // Asks again only to produce the miss line, so that all three kinds of line are checked for
    // the password.
    EXPECT_EQ(pool_->Find("ftp", "files.example", 21, "alice", "s3cret"), nullptr);

    std::string text = log();
    EXPECT_NE(text.find("Connection Pool: added: ftp://alice:*@files.example:21 \n"),
              std::string::npos);
    EXPECT_NE(text.find("Connection Pool: hit: ftp://alice:*@files.example:21 \n"),
              std::string::npos);
    EXPECT_NE(text.find("Connection Pool: miss: ftp://alice:*@files.example:21 \n"),
              std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// Everything that decides whether a parked socket fits a request. The defaults describe a direct,
// plain http connection without credentials, so a table row has to name only what differs.
struct POOL_KEY {
    const char* protocol = "http";
    const char* host = "www.example.com";
    int port = 80;
    const char* user = nullptr;
    const char* password = nullptr;
    SERVERPOOL_ROUTE route; // route.encrypted: the socket's own TLS state when parked
};

POOL_KEY with_user(const char* user, const char* password)
{
    POOL_KEY key;
    key.user = user;
    key.password = password;
    return key;
}

POOL_KEY with_target(const char* protocol, const char* host, int port)
{
    POOL_KEY key;
    key.protocol = protocol;
    key.host = host;
    key.port = port;
    return key;
}

POOL_KEY with_tls(int encrypted)
{
    POOL_KEY key;
    key.route.encrypted = encrypted;
    return key;
}

// The leading 0 is the TLS flag. The bind address is not listed and keeps its default, meaning no
// particular local address.
POOL_KEY through(int mode, const char* host, int port, const char* user = nullptr,
                 const char* password = nullptr, const char* domain = nullptr)
{
    POOL_KEY key;
    key.route = {0, mode, host, port, user, password, domain};
    return key;
}

// The mode can be set as well, to show that the local address counts for forwarded connections and
// not just for direct ones.
POOL_KEY bound(const char* address, int mode = FORWARD_DIRECT)
{
    POOL_KEY key;
    key.route.forward_mode = mode;
    inet_pton(AF_INET, address, &key.route.bind_address);
    return key;
}

TEST_F(ServerPoolTest, OnlyTheSameDestinationCredentialsAndRouteMatch)
{
    struct Case {
        const char* what;
        POOL_KEY parked;
        POOL_KEY asked;
        bool found;
    };
    // Each row parks with one key and asks with another, mostly differing in a single part. Host
    // names ignore case, but users and passwords do not. A user without a password matches
    // nothing, not even an identical key, while without a user the password plays no part: "x" and
    // "y" match. In direct mode leftover forward fields are ignored, so old.lan:1 fits
    // other.lan:2.
    const Case cases[] = {
        {"same key", {}, {}, true},
        {"scheme and host ignore case", {}, with_target("HTTP", "WWW.EXAMPLE.COM", 80), true},
        {"other port", {}, with_target("http", "www.example.com", 8080), false},
        {"other host", {}, with_target("http", "example.com", 80), false},
        {"other scheme", {}, with_target("ftp", "www.example.com", 80), false},
        {"same credentials", with_user("alice", "pw"), with_user("alice", "pw"), true},
        {"credentials against none", with_user("alice", "pw"), {}, false},
        {"none against credentials", {}, with_user("alice", "pw"), false},
        {"user compared exactly", with_user("alice", "pw"), with_user("Alice", "pw"), false},
        {"password compared exactly", with_user("alice", "pw"), with_user("alice", "PW"), false},
        {"user without password asks", with_user("alice", "pw"), with_user("alice", nullptr),
         false},
        {"user without password parked", with_user("alice", nullptr), with_user("alice", nullptr),
         false},
        {"without a user passwords are ignored", with_user(nullptr, "x"), with_user(nullptr, "y"),
         true},
        {"plain socket for a TLS request", {}, with_tls(1), false},
        {"TLS socket for a plain request", with_tls(1), {}, false},
        {"TLS socket for a TLS request", with_tls(1), with_tls(1), true},
        {"direct socket for a SOCKS route", {}, through(FORWARD_SOCKS5, "socks.lan", 1080), false},
        {"SOCKS socket for a direct request",
         through(FORWARD_SOCKS5, "socks.lan", 1080),
         {},
         false},
        {"same parent and credentials", through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1", "D"),
         through(FORWARD_HTTP, "PARENT.lan", 3128, "u1", "p1", "D"), true},
        {"other parent user", through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1"),
         through(FORWARD_HTTP, "parent.lan", 3128, "u2", "p1"), false},
        {"other parent password", through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1"),
         through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p2"), false},
        {"other parent domain", through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1", "D"),
         through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1", "E"), false},
        {"parent credentials against none", through(FORWARD_HTTP, "parent.lan", 3128, "u1", "p1"),
         through(FORWARD_HTTP, "parent.lan", 3128), false},
        {"other parent port", through(FORWARD_CONNECT, "parent.lan", 3128),
         through(FORWARD_CONNECT, "parent.lan", 8080), false},
        {"direct ignores stale forward fields", through(FORWARD_DIRECT, "old.lan", 1),
         through(FORWARD_DIRECT, "other.lan", 2), true},
        {"same bind address", bound("10.1.0.1"), bound("10.1.0.1"), true},
        {"other bind address", bound("10.1.0.1"), bound("10.2.0.1"), false},
        {"bound socket for a request from any address", bound("10.1.0.1"), {}, false},
        {"unbound socket for a bound request", {}, bound("10.1.0.1"), false},
        {"bind address counts through a parent too", bound("10.1.0.1", FORWARD_SOCKS4),
         bound("10.2.0.1", FORWARD_SOCKS4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upstream upstream;
        const POOL_KEY& p = c.parked;
        pool_->Add(upstream.socket, p.protocol, p.host, p.port, p.user, p.password, p.route);
        // What the entry takes from a TLS socket when it is parked (a socket
        // pair has no TLS session to ask).
        ASSERT_EQ(pool_->list.size(), 1u);
        pool_->list.back().encrypted = p.route.encrypted;

        const POOL_KEY& a = c.asked;
        Socket* found = pool_->Find(a.protocol, a.host, a.port, a.user, a.password, a.route);
        EXPECT_EQ(found, c.found ? upstream.socket : nullptr);
        // Deleting a null pointer does nothing, so hits and misses share this line.
        delete found;
        // In the rows that expect a miss the socket is still parked. The forced clean closes it,
        // so that the next row starts with an empty pool and its size check holds.
        pool_->Clean(1);
    }
}

TEST_F(ServerPoolTest, EntryTakesTlsFromTheSocketAndTheRestFromTheRoute)
{
    Upstream upstream;
    // The socket says encrypted and the route says plain, so the result shows which of the two the
    // entry believes: the socket. The bind address has no such rival and comes from the route.
    upstream.socket->encrypted = 1;
    SERVERPOOL_ROUTE route = bound("10.1.0.1").route;
    route.encrypted = 0;
    serverpool_t entry(upstream.socket, NOW, "http", "h.test", 80, nullptr, nullptr, route);
    EXPECT_EQ(entry.encrypted, 1);
    EXPECT_EQ(entry.bind_address.s_addr, route.bind_address.s_addr);
    // The flag was set by hand with no TLS session behind it, so it is taken back before the
    // objects here are destroyed.
    upstream.socket->encrypted = 0;
}

TEST_F(ServerPoolTest, RouteOfAConnectionFollowsItsTlsFlagAndForwardFields)
{
    CONNECTION_T connection;
    // A fresh connection gives a plain, direct route, the same as the default argument used by
    // most tests.
    EXPECT_EQ(serverpool_route(&connection).encrypted, 0);
    EXPECT_EQ(serverpool_route(&connection).forward_mode, FORWARD_DIRECT);

    // Writable arrays, since the connection's fields are not pointers to const.
    char host[] = "parent.lan", user[] = "u", password[] = "p", domain[] = "d";
    connection.flags = CONNECTION_SSL | CONNECTION_HTTPS;
    connection.forward_mode = FORWARD_HTTP;
    connection.forward_host = host;
    connection.forward_port = 3128;
    connection.forward_user = user;
    connection.forward_password = password;
    connection.forward_domain = domain;
    inet_pton(AF_INET, "10.1.0.1", &connection.bind_address);
    SERVERPOOL_ROUTE route = serverpool_route(&connection);
    EXPECT_EQ(route.bind_address.s_addr, connection.bind_address.s_addr);
    EXPECT_EQ(route.encrypted, 1);
    EXPECT_EQ(route.forward_mode, FORWARD_HTTP);
    // Compares addresses, not text: the route borrows the connection's strings, so it must not be
    // used once they are released or replaced.
    EXPECT_EQ(route.forward_host, host);
    EXPECT_EQ(route.forward_port, 3128);
    EXPECT_EQ(route.forward_user, user);
    EXPECT_EQ(route.forward_password, password);
    EXPECT_EQ(route.forward_domain, domain);
    // These fields point to arrays on this stack, so they are detached before the connection is
    // destroyed.
    connection.forward_host = connection.forward_user = nullptr;
    connection.forward_password = connection.forward_domain = nullptr;
}

TEST_F(ServerPoolTest, FindReturnsTheOlderOfTwoConnectionsToOneServer)
{
    Upstream& older = park("www.example.com");
    // One second apart, so the two entries differ in age as well as in position.
    clock_freeze(NOW + 1);
    Upstream& newer = park("www.example.com");
    Socket* first = find("www.example.com");
    Socket* second = find("www.example.com");
    EXPECT_EQ(first, older.socket);
    EXPECT_EQ(second, newer.socket);
    delete first;
    delete second;
}

TEST_F(ServerPoolTest, FullPoolEvictsTheOldestAndWarnsOnceUntilTheNextClean)
{
    const std::string warning =
        "advice: Connection Pool: size:2 is inadequate, consider increasing this, else reduce "
        "Connection Pool Timeout\n";
    // With room for two, parking c pushes out a and warns. Parking d pushes out b but stays
    // silent, since the warning was already given. Clean(0) removes nothing here, all entries
    // being new, but it rearms the warning, so parking e logs it a second time.
    set_limits(2, 30);
    Upstream& a = park("a.example");
    Upstream& b = park("b.example");
    EXPECT_EQ(occurrences(log(), warning), 0u);
    park("c.example");
    EXPECT_TRUE(a.closed());
    EXPECT_FALSE(b.closed());
    EXPECT_EQ(find("a.example"), nullptr);
    EXPECT_EQ(occurrences(log(), warning), 1u);

    park("d.example");
    EXPECT_TRUE(b.closed());
    EXPECT_EQ(pool_->list.size(), 2u);
    EXPECT_EQ(occurrences(log(), warning), 1u);

    pool_->Clean(0);
    park("e.example");
    EXPECT_EQ(occurrences(log(), warning), 2u);
}

TEST_F(ServerPoolTest, CleanClosesConnectionsAsOldAsTheTimeOut)
{
    struct Case {
        time_t age;
        bool kept;
    };
    // The timeout set in SetUp is 30 seconds. The limit itself counts as too old: 29 is kept and
    // 30 is closed.
    const Case cases[] = {{0, true}, {29, true}, {30, false}, {31, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        clock_freeze(NOW);
        Upstream& upstream = park("www.example.com");
        clock_freeze(NOW + c.age);
        pool_->Clean(0);
        EXPECT_EQ(upstream.closed(), !c.kept);
        EXPECT_EQ(pool_->list.size(), c.kept ? 1u : 0u);
        // The reported size is the one after the clean, not before it.
        EXPECT_EQ(performance_log->get_connection_pool_size(), c.kept ? 1u : 0u);
        // Forces out the entry that survived, so that each age is tested with a single connection
        // in the pool.
        pool_->Clean(1);
    }
}

TEST_F(ServerPoolTest, CleanKeepsThePositionsUpToThePoolSizeAndLogsWhatItDeleted)
{
    // Five are let in, then the size shrinks before the clean.
    std::vector<Upstream*> parked;
    set_limits(10, 30);
    for (const char* host : {"h0", "h1", "h2", "h3", "h4"})
        parked.push_back(&park(host));
    // Shrinking the setting closes nothing by itself; the surplus stays until the next clean.
    set_limits(2, 30);
    pool_->Clean(0);

    // Positions 0, 1 and 2 are not greater than the size.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(parked[i]->closed(), i > 2) << i;
    EXPECT_EQ(pool_->list.size(), 3u);
    EXPECT_NE(log().find("debug: connection pool: deleted: 2 of 5 connections\n"),
              std::string::npos);
    // Three remain although the size is 2, since a clean compares the position, counted from 0,
    // with the size.
    EXPECT_EQ(performance_log->get_connection_pool_size(), 3u);
}

TEST_F(ServerPoolTest, CleanOfAnEmptyPoolLogsNothingAndReportsSizeZero)
{
    park("www.example.com");
    pool_->Clean(0);
    EXPECT_EQ(performance_log->get_connection_pool_size(), 1u);
    delete find("www.example.com");
    pool_->Clean(0);
    EXPECT_EQ(performance_log->get_connection_pool_size(), 0u);
    // The one line comes from the first clean, which deleted nothing but had a connection to look
    // at. The second found the pool empty and stayed silent.
    EXPECT_EQ(occurrences(log(), "connection pool: deleted:"), 1u);
}

TEST_F(ServerPoolTest, PoolSizeZeroHoldsOneConnectionThatOnlyAgeRemoves)
{
    // Adding makes room by evicting what is there and then parks the new socket anyway, so size 0
    // behaves like a pool of one. A clean keeps it too, because position 0 is not greater than 0.
    // That leaves the timeout: kept at 29 seconds, closed at 30.
    set_limits(0, 30);
    Upstream& first = park("a.example");
    Upstream& second = park("b.example");
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(pool_->list.size(), 1u);

    clock_freeze(NOW + 29);
    pool_->Clean(0);
    EXPECT_FALSE(second.closed());
    clock_freeze(NOW + 30);
    pool_->Clean(0);
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(pool_->list.empty());
}

TEST_F(ServerPoolTest, FindClosesAndSkipsConnectionsThatAreNotIdle)
{
    // The three unusable connections are parked before the idle one. Find takes the oldest match
    // first, so it has to pass all of them before it reaches the one it can return.
    Upstream& hung_up = park("www.example.com");
    hung_up.hang_up();
    Upstream& talked = park("www.example.com");
    ASSERT_EQ(write(talked.peer, "x", 1), 1);
    Upstream& buffered = park("www.example.com");
    // Pushed in after parking, because Add refuses a socket that already holds bytes.
    buffered.socket->PushFront("y", 1);
    Upstream& other = park("other.example");
    Upstream& idle = park("www.example.com");

    Socket* found = find("www.example.com");
    EXPECT_EQ(found, idle.socket);
    EXPECT_TRUE(talked.closed());
    EXPECT_TRUE(buffered.closed());
    EXPECT_FALSE(other.closed());
    // The one left is other.example, which did not match and so was neither checked nor closed.
    EXPECT_EQ(pool_->list.size(), 1u);
    delete found;

    // With nothing usable behind it, the dead connection is closed and the search ends in a miss.
    park("www.example.com").hang_up();
    EXPECT_EQ(find("www.example.com"), nullptr);
    EXPECT_EQ(pool_->list.size(), 1u);
}

// For a request that can be sent again, Find skips the check of the connection if it was parked
// within the current second. The price is that a socket the server has just closed may be handed
// out, which the first two rows show. Bytes already in the socket's own buffer still rule it out,
// and one second later the full check is back.
TEST_F(ServerPoolTest, ResendableFindTakesAConnectionParkedThisSecondUnprobed)
{
    struct Case {
        const char* what;
        bool resendable;
        time_t found_at;
        void (*spoil)(Upstream&);
        bool taken;
    };
    // These lambdas capture nothing, so they convert to the plain function pointer in the table.
    auto hang_up = [](Upstream& u) { u.hang_up(); };
    auto talk = [](Upstream& u) { ASSERT_EQ(write(u.peer, "x", 1), 1); };
    auto buffer = [](Upstream& u) { u.socket->PushFront("y", 1); };
    const Case cases[] = {
        {"resendable, closed this second", true, NOW, hang_up, true},
        {"resendable, talked this second", true, NOW, talk, true},
        {"resendable, bytes held", true, NOW, buffer, false},
        {"resendable, closed a second later", true, NOW + 1, hang_up, false},
        {"not resendable, closed this second", false, NOW, hang_up, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock_freeze(NOW);
        Upstream& parked = park("www.example.com");
        c.spoil(parked);
        clock_freeze(c.found_at);
        Socket* found =
            pool_->Find("http", "www.example.com", 80, nullptr, nullptr, {}, c.resendable);
        EXPECT_EQ(found, c.taken ? parked.socket : nullptr);
        // Empty in each row: the socket was either taken out or closed during the search.
        EXPECT_TRUE(pool_->list.empty());
        delete found;
    }
}

TEST_F(ServerPoolTest, AddClosesASocketThatStillHoldsUnreadBytes)
{
    struct Case {
        const char* what;
        void (*spoil)(Upstream&);
    };
    const Case cases[] = {
        {"bytes in its read buffer", [](Upstream& u) { u.socket->PushFront("y", 1); }},
        {"bytes the server sent", [](Upstream& u) { ASSERT_EQ(write(u.peer, "x", 1), 1); }},
        {"server closed it", [](Upstream& u) { shutdown(u.peer, SHUT_WR); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upstream upstream;
        c.spoil(upstream);
        // Add takes ownership even when it refuses, and closes the socket itself; the caller must
        // not touch it afterwards.
        pool_->Add(upstream.socket, "http", "www.example.com", 80, nullptr, nullptr);
        EXPECT_TRUE(pool_->list.empty());
        EXPECT_TRUE(upstream.closed());
        EXPECT_EQ(find("www.example.com"), nullptr);
    }
    EXPECT_NE(log().find("Connection Pool: refused: http://:*@www.example.com:80 "),
              std::string::npos);
}

TEST_F(ServerPoolTest, ForcedCleanDescriptorRecoveryAndDestructionCloseEverything)
{
    Upstream& young = park("a.example");
    park("b.example");
    // Both connections are brand new and within the size, so nothing but the forced mode can
    // remove them.
    pool_->Clean(1);
    EXPECT_TRUE(young.closed());
    EXPECT_TRUE(pool_->list.empty());
    EXPECT_NE(log().find("connection pool: deleted: 2 of 2 connections\n"), std::string::npos);

    // The constructor installs the recovery the wrappers run when
    // descriptors run out; it flushes the process's pool.
    ASSERT_NE(subsystem_hooks.server_pool_clean, nullptr);
    Upstream& recovered = park("c.example");
    // The hook takes no pool argument and works on global->serverpool. That is not set yet, so
    // this pool keeps its connection.
    subsystem_hooks.server_pool_clean();
    EXPECT_FALSE(recovered.closed());
    global->serverpool = pool_.get();
    subsystem_hooks.server_pool_clean();
    EXPECT_TRUE(recovered.closed());
    // Cleared before the pool is destroyed, so that the record does not point to a dead object.
    global->serverpool = nullptr;

    Upstream& left = park("d.example");
    // Destroying the pool closes whatever is still parked.
    pool_.reset();
    EXPECT_TRUE(left.closed());
}

TEST_F(ServerPoolTest, CleanerPassTrimsTheProcessPoolByAge)
{
    serverpool_clean_once(); // no pool yet: nothing to do
    global->serverpool = pool_.get();
    Upstream& old = park("a.example");
    clock_freeze(NOW + 20);
    Upstream& young = park("b.example");
    clock_freeze(NOW + 30);
    // At NOW + 30 the first connection is 30 seconds old and the second 10, so the ordinary
    // timeout separates them.
    serverpool_clean_once();
    EXPECT_TRUE(old.closed());
    EXPECT_FALSE(young.closed());
    global->serverpool = nullptr;
}

} // namespace
