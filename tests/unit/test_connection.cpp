/*
 * Exercises a connection record from creation to closing, then two jobs done on its behalf: coding
 * a response body and counting statistics. Sockets are halves of a local socket pair, so what a
 * peer receives can be read back without a network. The fixtures hold a runtime scope because
 * sockets, closes and counters write into process-wide records. Closes are therefore compared with
 * a total read just before the call, while the counting tests start from a global set filled in
 * SetUp. Reference counts on statistics sets are changed under atomlock, and a connection that
 * carries a set gives up one reference when it is freed.
 */
#include "connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "atom.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "seams.h"
#include "section_types.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"

namespace
{

// The total runs for the whole process, so a test reads it before and after a close and compares
// the difference.
uint64_t connections_closed()
{
    return performance_log->get_connections_closed();
}

// Sockets and closes count in the records that start-up creates.
class ConnectionTest : public ::testing::Test
{
protected:
    // As a fixture member it is built before the test body starts and outlives the locals there,
    // including the sockets and records that count through it.
    RuntimeScope runtime;
};

// One end for a Socket, the other kept by the test as the peer.
struct SocketPair {
    // The fatal ASSERT macros cannot be used in a constructor, so a failing socketpair is reported
    // and the test body still runs.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        // Closes only the peer's end. The other descriptor belongs to the Socket, and closing it
        // here as well would hit a number that may already be in use again.
        if (fds[1] != -1) close(fds[1]);
    }
    // The Socket owns our end from here on.
    Socket* socket() { return new Socket(fds[0]); }
    // What the peer can read now, without waiting; "EOF" at end of stream.
    std::string peer_read()
    {
        char bytes[256];
        // Zero from recv is an orderly end of stream, while a negative result includes the case of
        // nothing waiting. An open but silent peer thus gives an empty string and a closed one
        // gives "EOF". One call returns at most 256 bytes.
        ssize_t n = recv(fds[1], bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0) return "EOF";
        return n < 0 ? "" : std::string(bytes, size_t(n));
    }
    int fds[2] = {-1, -1};
};

std::string content(const Filebuf& buffer)
{
    // Copies by length, so zero bytes inside compressed data survive. A buffer without storage
    // becomes an empty string, since a std::string must not be built from a null pointer.
    return buffer.data == nullptr ? std::string() : std::string(buffer.data, buffer.size);
}

void set_content(Filebuf* buffer, const std::string& bytes)
{
    // Cut to nothing first, so that the added bytes are the whole content. The explicit length
    // keeps zero bytes in coded data.
    buffer->Resize(0);
    buffer->Add(bytes.data(), static_cast<int>(bytes.size()));
}

// Builds the expected coded form with a separate Compress run on a fresh buffer: gzip 1 gives the
// gzip coding, 0 the deflate coding.
std::string coded(const std::string& plain, int gzip)
{
    Filebuf buffer;
    set_content(&buffer, plain);
    EXPECT_EQ(buffer.Compress(gzip), 1);
    return content(buffer);
}

std::string page_text(Stats* stats)
{
    Filebuf page;
    stats->Display(&page);
    return std::string(page.data, page.size);
}

// A rule's set that drops its one reference and is freed at the end of the
// test.
struct StatsRelease {
    void operator()(Stats* stats) const
    {
        {
            // The count is changed under atomlock. The inner block ends the lock before the set
            // itself is freed.
            std::lock_guard<std::mutex> lock(atomlock);
            stats->Delete();
        }
        delete stats;
    }
};
using RuleStats = std::unique_ptr<Stats, StatsRelease>;

// A connection whose general entry asks for compression or not, with a
// download buffer of the given size.
class ConnectionCoding : public ::testing::Test
{
protected:
    // A new record has neither head, so both are made here for the tests to put their coding
    // fields into.
    void SetUp() override
    {
        connection = connection_new();
        connection->request = header_new();
        connection->response = header_new();
    }
    void TearDown() override
    {
        // The heads are freed and their pointers cleared before connection_free runs, so that it
        // meets no pointer to freed memory.
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = connection->response = nullptr;
        connection_free(connection);
    }
    // The one entry of the general section.
    void entry(int compressout, unsigned maxdbuffer)
    {
        // On failure ASSERT_EQ leaves only this helper. The calling test goes on and reports its
        // own mismatches too.
        ASSERT_EQ(item_load(general_.section(), GENERAL_ENTRIES,
                            {{GENERAL_ENABLED, "true"},
                             {GENERAL_MAXDBUFFER, std::to_string(maxdbuffer)},
                             {GENERAL_COMPRESSOUT, compressout ? "true" : "false"}},
                            {}, 1),
                  1);
    }

    RuntimeScope runtime_;
    GeneralScope general_;
    // Owned by the fixture: made in SetUp, freed in TearDown, and shared by the cases of a test,
    // which must reset the fields they change.
    CONNECTION_T* connection = nullptr;
};

// A process record of its own with the global set filled, a frozen clock.
class ConnectionCounting : public testing::Test
{
protected:
    void SetUp() override
    {
        globalstats_init();
        clock_freeze(1700000000);
    }

    // The freeze is not tied to the fixture's lifetime, so it is lifted by hand before the next
    // test.
    void TearDown() override { clock_thaw(); }

    // Looks the group up afresh on each call and returns a reference into the global set, so a
    // test sees the counters as they are at that moment.
    StatGroup& group(const char* name) { return stat_group(&global->stats, name); }

    RuntimeScope runtime_;
};

} // namespace

TEST_F(ConnectionTest, NewRecordHoldsTheValuesBeforeTheFirstRequest)
{
    CONNECTION_T* connection = connection_new();
    EXPECT_EQ(connection->flags, 0u);
    EXPECT_EQ(connection->authflags, 0u);
    EXPECT_EQ(connection->client, nullptr);
    EXPECT_EQ(connection->server, nullptr);
    EXPECT_EQ(connection->depth, 0);
    EXPECT_EQ(connection->ip, nullptr);
    EXPECT_EQ(connection->port, 0);
    EXPECT_EQ(connection->requests, 0);
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_EQ(connection->keepalive_server, 0);
    EXPECT_EQ(connection->downloaded, 0u);
    // The largest value means no limit in practice: no 64-bit byte count can exceed it, whereas a
    // zero here would be passed by the first byte.
    EXPECT_EQ(connection->download_limit, UINT64_MAX);
    EXPECT_EQ(connection->uploaded, 0u);
    EXPECT_EQ(connection->upload_limit, UINT64_MAX);
    EXPECT_EQ(connection->proxy_authorization, nullptr);
    EXPECT_EQ(connection->forward_host, nullptr);
    EXPECT_EQ(connection->forward_mode, FORWARD_DIRECT);
    // Pins the number as well as the name, so renumbering the constant fails here even if new
    // records still start with it.
    EXPECT_EQ(FORWARD_DIRECT, 4);
    EXPECT_EQ(connection->username, nullptr);
    EXPECT_EQ(connection->forward_user, nullptr);
    EXPECT_EQ(connection->forward_password, nullptr);
    EXPECT_EQ(connection->forward_domain, nullptr);
    EXPECT_TRUE(connection->login_user.empty());
    EXPECT_TRUE(connection->login_password.empty());
    EXPECT_EQ(connection->permissions, 0u);
    EXPECT_EQ(connection->bypass, 0u);
    EXPECT_EQ(connection->commands, nullptr);
    EXPECT_TRUE(connection->profiles.empty());
    EXPECT_EQ(connection->cachemap, nullptr);
    EXPECT_EQ(connection->request, nullptr);
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection->request_body, nullptr);
    EXPECT_EQ(connection->htmlstream, nullptr);
    EXPECT_TRUE(connection->variables.empty());
    EXPECT_EQ(connection->stats, nullptr);
    // Scores start at -1, which differs from a score of 0. A record that was merely zeroed would
    // fail here.
    for (int i = 0; i < TAXORA_SCORES; i++)
        EXPECT_EQ(connection->taxoras[i], -1) << "score " << i;
    // Also covers freeing a record whose pointers are still null.
    connection_free(connection);
}

TEST_F(ConnectionTest, FreeReleasesOwnedValuesButLeavesTheSockets)
{
    SocketPair server;
    Socket* server_socket = server.socket();
    // Follows one count through two holders: userstats_init gives the first reference, New adds a
    // second, the first connection_free brings it back to 1, and the second one ends it.
    Stats* shared = userstats_init();
    {
        std::lock_guard<std::mutex> lock(atomlock);
        shared->New();
    }

    CONNECTION_T* connection = connection_new();
    // The pointers get heap copies because the record frees them. A string literal in their place
    // would be passed to free.
    connection->ip = xstrdup("192.0.2.7");
    connection->interface = xstrdup("192.0.2.1");
    connection->username = xstrdup("anna@192.0.2.7");
    connection->forward_host = xstrdup("parent.example");
    connection->forward_user = xstrdup("user");
    connection->forward_password = xstrdup("secret");
    connection->forward_domain = xstrdup("DOMAIN");
    connection->proxy_authorization = xstrdup("Basic dXNlcjpzZWNyZXQ=");
    connection->profiles.push_back("office");
    connection->variables["HOST"] = "example.org";
    connection->login_user = "admin";
    connection->server = server_socket;
    connection->stats = shared;
    connection_free(connection);

    // The other holder keeps the statistics; the server socket still works.
    EXPECT_EQ(shared->count, 1);
    // A write through the object shows both that it was not deleted and that its descriptor is
    // still open.
    EXPECT_EQ(server_socket->Write("ping", 4), 4);
    EXPECT_EQ(server.peer_read(), "ping");
    // Since connection_free leaves the server socket alone, whoever put it into the record has to
    // delete it.
    delete server_socket;

    // The last holder frees them (the leak checker would see it otherwise).
    CONNECTION_T* last = connection_new();
    // Takes over the remaining reference, so New is not called again. An extra reference would
    // keep the set alive after the last free.
    last->stats = shared;
    connection_free(last);
}

TEST_F(ConnectionTest, CloseOfNullCountsAClosedConnectionAndNothingElse)
{
    CapturedLog log;
    uint64_t before = connections_closed();
    // A null record still counts as a close, but has no address or request count to report, so the
    // log stays empty.
    net_close(nullptr);
    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConnectionTest, CloseCountsLogsAndClosesTheClient)
{
    CapturedLog log;
    SocketPair client;
    CONNECTION_T* connection = connection_new();
    connection->ip = xstrdup("192.0.2.7");
    connection->requests = 3;
    connection->client = client.socket();
    // Bytes the client socket still holds reach the client before the close.
    connection->client->Resize(5, SOCKET_WRITE_BUFFER);
    // Placed straight into the buffer, which Resize has made five bytes long, instead of going
    // through Write. The bytes are therefore still pending when net_close starts.
    memcpy(connection->client->write_buffer, "bye\r\n", 5);
    uint64_t before = connections_closed();

    // Ends the record and its client socket together. Neither may be used or freed by the caller
    // afterwards.
    net_close(connection);

    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_NE(log.text().find("192.0.2.7 disconnected after making 3 requests"), std::string::npos)
        << log.text();
    // The order matters: the first read takes the five pending bytes and the second finds the end
    // of the stream. A close without a flush would give "EOF" at once.
    EXPECT_EQ(client.peer_read(), "bye\r\n");
    EXPECT_EQ(client.peer_read(), "EOF");
}

TEST_F(ConnectionTest, CloseOfAConnectionWhoseClientIsGone)
{
    CapturedLog log;
    CONNECTION_T* connection = connection_new();
    connection->ip = xstrdup("192.0.2.8");
    // The client pointer is still null here, so closing has no socket to flush, yet it counts and
    // logs as usual.
    connection->flags = CONNECTION_NOCLIENT;
    uint64_t before = connections_closed();
    net_close(connection);
    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_NE(log.text().find("192.0.2.8 disconnected after making 0 requests"), std::string::npos);
}

// ---- the response body's coding ----

TEST_F(ConnectionCoding, EncodeNeedsTheClientsAskTheEntryAndNoCodingOfOurOwn)
{
    std::string plain(4000, 'p');
    // Encode returns 1 only if the entry asks for compression, the client accepts gzip or deflate,
    // and CONNECTION_ENCODING is not set. With "deflate, gzip" the result is gzip, so the client's
    // order does not decide.
    struct Case {
        int compressout;
        const char* accept_encoding;
        unsigned flags;
        const char* coding; // null: left as it was
    } cases[] = {
        {1, "deflate, gzip", 0, "gzip"},
        {1, "deflate", 0, "deflate"},
        {1, nullptr, 0, nullptr},
        {1, "identity", 0, nullptr},
        {1, "gzip", CONNECTION_ENCODING, nullptr},
        {0, "gzip", 0, nullptr},
    };
    for (const auto& c : cases) {
        entry(c.compressout, 0);
        // The cases share one connection, so each frees the string of the one before. In the first
        // round the pointer is null, which free accepts.
        free(connection->request->accept_encoding);
        connection->request->accept_encoding =
            c.accept_encoding ? xstrdup(c.accept_encoding) : nullptr;
        free(connection->response->content_encoding);
        // Encode stores the coding it applied here. A value left from the previous case would make
        // a refusal look like a success.
        connection->response->content_encoding = nullptr;
        connection->flags = c.flags;
        Filebuf body;
        set_content(&body, plain);
        // The null row needs a substitute text, because a std::string cannot be built from a null
        // pointer.
        std::string where = std::string(c.accept_encoding ? c.accept_encoding : "(none)") +
                            " compressout " + std::to_string(c.compressout);
        EXPECT_EQ(body.Encode(connection), c.coding ? 1 : 0) << where;
        if (c.coding) {
            EXPECT_STREQ(connection->response->content_encoding, c.coding) << where;
            EXPECT_EQ(content(body), coded(plain, strcmp(c.coding, "gzip") == 0)) << where;
        } else {
            // A refusal has to leave the field and the body alike untouched, or the client would
            // be told of a coding that the body does not have.
            EXPECT_EQ(connection->response->content_encoding, nullptr) << where;
            EXPECT_EQ(content(body), plain) << where;
        }
    }
}

TEST_F(ConnectionCoding, DecodeStopsAtTheEntrysDownloadBuffer)
{
    std::string plain(100000, 'd');
    connection->response->content_encoding = xstrdup("gzip");
    // The body is 100000 bytes when decoded. A buffer size of 0 sets no limit, 200000 has room for
    // it, and 50000 makes Decode return 0.
    struct Case {
        unsigned maxdbuffer;
        int result;
    } cases[] = {{0, 1}, {200000, 1}, {50000, 0}};
    for (const auto& c : cases) {
        entry(0, c.maxdbuffer);
        CapturedLog quiet;
        Filebuf body;
        set_content(&body, coded(plain, 1));
        // The limit applies to the decoded size: 100000 equal bytes compress to far less than
        // 50000, so the last case can fail only on what comes out.
        EXPECT_EQ(body.Decode(connection), c.result) << c.maxdbuffer;
        if (c.result) {
            EXPECT_EQ(content(body), plain) << c.maxdbuffer;
        }
    }
}

// ---- counting ----

TEST_F(ConnectionCounting, CountingFunctionsCountInBothSets)
{
    RuleStats rule(userstats_init());
    // A plain local record that borrows the rule's set without taking a reference. The set is
    // declared first and so outlives the record.
    CONNECTION_T connection;
    connection.stats = rule.get();
    struct Case {
        void (*count)(CONNECTION_T*);
        const char* group;
        const char* counter;
    } cases[] = {
        {statincr_httprequests, "requests", "HTTP requests"},
        {statincr_ftprequests, "requests", "FTP requests"},
        {statincr_connectrequests, "requests", "CONNECT requests"},
        {statincr_cachehit, "cache", "hit"},
        {statincr_cachemiss, "cache", "miss"},
        {statincr_cacherefreshhit, "cache refresh", "hit"},
        {statincr_cacherefreshmiss, "cache refresh", "miss"},
    };
    for (const Case& c : cases) {
        // Called twice, so that a value of 2 tells adding from merely setting a counter to 1.
        c.count(&connection);
        c.count(&connection);
        // The group is part of the lookup because "hit" and "miss" exist in both cache groups.
        EXPECT_EQ(stat_value(&global->stats, c.group, c.counter), 2u) << c.counter;
        EXPECT_EQ(stat_value(rule.get(), c.group, c.counter), 2u) << c.counter;
    }
    statdecr_cachehit(&connection);
    EXPECT_EQ(stat_value(&global->stats, "cache", "hit"), 1u);
    EXPECT_EQ(stat_value(rule.get(), "cache", "hit"), 1u);

    // Without a rule set only the global set counts.
    connection.stats = nullptr;
    // The third request reaches only the global set, giving 3 there, while the rule's set stays at
    // the 2 from the loop.
    statincr_httprequests(&connection);
    EXPECT_EQ(stat_value(&global->stats, "requests", "HTTP requests"), 3u);
    EXPECT_EQ(stat_value(rule.get(), "requests", "HTTP requests"), 2u);
}

TEST_F(ConnectionCounting, ClientAddressesAreCountedGloballyOnly)
{
    RuleStats rule(userstats_init());
    CONNECTION_T connection;
    connection.stats = rule.get();
    statincr_ipaddresses(&connection); // no address yet: nothing
    EXPECT_TRUE(group("ip addresses").counters.empty());

    char ip[] = "10.1.2.3";
    connection.ip = ip;
    statincr_ipaddresses(&connection);
    statincr_ipaddresses(&connection);
    // Cleared straight after use, so that the record does not keep a pointer to a local array.
    connection.ip = nullptr;
    ASSERT_EQ(counter_names(group("ip addresses")), (std::vector<std::string>{"10.1.2.3"}));
    // Two calls with the same address give one counter at 2, not two counters.
    EXPECT_EQ(group("ip addresses").counters.front().value, 2u);
    // A null result means the rule's set has no such group at all, not just an empty one.
    EXPECT_EQ(rule->Find("ip addresses"), nullptr);
}

TEST_F(ConnectionCounting, HostsAndTypesGrowACounterPerName)
{
    RuleStats rule(userstats_init());
    CONNECTION_T connection;
    connection.stats = rule.get();
    HEADER request, response;
    // No head, or a head without the name: nothing.
    statincr_hosts(&connection);
    statincr_mimes(&connection);
    connection.request = &request;
    connection.response = &response;
    statincr_hosts(&connection);
    statincr_mimes(&connection);
    char empty[] = "";
    // An empty host is treated like a missing one; otherwise a counter without a name would
    // appear.
    request.host = empty;
    statincr_hosts(&connection);
    EXPECT_TRUE(group("hosts").counters.empty());
    EXPECT_TRUE(group("mimes").counters.empty());

    char host_a[] = "a.example", host_b[] = "b.example", mime[] = "text/html";
    // The sequence a, b, a gives two counters, a at 2 and b at 1, and a group total of 3.
    for (char* host : {host_a, host_b, host_a}) {
        request.host = host;
        statincr_hosts(&connection);
    }
    response.mime = mime;
    statincr_mimes(&connection);
    for (Stats* stats : {&global->stats, rule.get()}) {
        StatGroup* hosts = stats->Find("hosts");
        ASSERT_EQ(counter_names(*hosts), (std::vector<std::string>{"a.example", "b.example"}));
        EXPECT_EQ(hosts->counters.front().value, 2u);
        EXPECT_EQ(hosts->total, 3u);
        EXPECT_EQ(counter_names(*stats->Find("mimes")), (std::vector<std::string>{"text/html"}));
    }
    std::string page = page_text(rule.get());
    // The share is cut, not rounded: 2 of 3 is 66.67 percent and shows as 66.
    EXPECT_NE(page.find("<td width=\"40%\">a.example</td><td>2 (66%)</td>"), std::string::npos);
    EXPECT_NE(page.find("<td width=\"40%\">text/html</td><td>1 (100%)</td>"), std::string::npos);
    // Locals are destroyed in reverse order, the arrays before the heads and the heads before the
    // connection, so the pointers between them are cleared first.
    request.host = nullptr;
    response.mime = nullptr;
    connection.request = connection.response = nullptr;
}
