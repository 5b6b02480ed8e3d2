// The forward section: which rules become candidates, the pick among them,
// CARP scores, down peers and what the choice writes into the connection.
#include "forward.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "connection.h"
#include "dnscache.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "request.h"
#include "section_types.h"

namespace
{

// One rule as its fields, by position; enabled unless said otherwise.
FIELD_TEXTS rule(const std::string& host, const std::string& type = "http",
                 const std::string& protocols = "http,ftp,connect", FIELD_TEXTS more = {})
{
    FIELD_TEXTS texts = {{FORWARD_ENABLED, "true"},
                         {FORWARD_HOST, host},
                         {FORWARD_TYPE, type},
                         {FORWARD_PROTOCOLS, protocols}};
    // A field given in more replaces the one above: the loader reads only the
    // first element of a name.
    for (const auto& [position, text] : more) {
        // A position repeated within more also ends up with its last text, because each pass first
        // removes whatever was stored for that position.
        std::erase_if(texts,
                      [position = position](const auto& given) { return given.first == position; });
        texts.emplace_back(position, text);
    }
    return texts;
}

// A UDP socket on a free loopback port, its address in *address; -1 when
// none could be had.
int loopback_udp(sockaddr_in* address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *address = {};
    // The port stays 0 from the reset above, so bind picks a free one; getsockname then writes the
    // real port back, still in network byte order.
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) == 0)
        return fd;
    // A socket that could not be bound is closed here, so a caller that gets -1 has nothing to
    // release.
    if (fd >= 0) close(fd);
    return -1;
}

// Fixture that puts its own section_ in place of the global forward_section and names this proxy
// "proxy.test", so CARP scores and the own-name test do not depend on the machine. Tests load
// rules, build connections with get or request and read the choice through route.
class ForwardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_section_ = forward_section;
        forward_section = &section_;
        strcpy(saved_proxyhost_, proxyhost);
        strcpy(proxyhost, "proxy.test");
    }
    void TearDown() override
    {
        // The request is freed on its own and its pointer cleared before connection_free, so the
        // connection is never released while holding a dangling request.
        for (CONNECTION_T* connection : connections_) {
            http_header_free(connection->request);
            connection->request = nullptr;
            connection_free(connection);
        }
        strcpy(proxyhost, saved_proxyhost_);
        // TearDown runs before the members are destroyed, so the global never points at a dead
        // section_.
        forward_section = saved_section_;
    }

    // The rules in this order, and the globals (enabled unless given).
    void load(const std::vector<FIELD_TEXTS>& rules, FIELD_TEXTS globals = {})
    {
        // A test that gives FORWARD_GLOBAL_ENABLED itself keeps its value; adding "true" as well
        // would put the same field in twice.
        bool enabled_given = false;
        for (const auto& [position, text] : globals)
            enabled_given |= position == FORWARD_GLOBAL_ENABLED;
        if (!enabled_given) globals.emplace_back(FORWARD_GLOBAL_ENABLED, "true");
        std::string inner = fields_xml(section_.globals, globals);
        // The rules follow the globals in the order given, which matters to tests where an earlier
        // rule ends the list or is passed by.
        for (const FIELD_TEXTS& texts : rules)
            inner += item_xml(section_.subsections[FORWARD_RULES], texts);
        // A failed ASSERT leaves only load, not the test that called it, so the expectations after
        // it would still run against the earlier rules.
        ASSERT_EQ(section_values_load(section_, inner), 1);
        // update runs under the write lock, once the new values have been loaded. A later load
        // replaces the rules of an earlier one, which the loops over cases rely on.
        WriteLock lock(section_);
        section_.update();
    }

    // The connection belongs to the fixture, which frees it in TearDown; tests must not free it.
    // The flags are added to those connection_new set, not put in their place.
    CONNECTION_T* request(const std::string& head, unsigned flags = 0)
    {
        CONNECTION_T* connection = connection_new();
        connections_.push_back(connection);
        connection->request = http_header_parse_request(head.c_str());
        EXPECT_NE(connection->request, nullptr) << head;
        connection->flags |= flags;
        return connection;
    }
    CONNECTION_T* get(const std::string& url, unsigned flags = 0)
    {
        return request("GET " + url + " HTTP/1.1\r\n\r\n", flags);
    }

    // The host forward_do chose for the connection, "" for direct.
    std::string route(CONNECTION_T* connection)
    {
        EXPECT_EQ(forward_section->forward_do(connection), 0);
        if (connection->forward_mode == FORWARD_DIRECT) {
            EXPECT_EQ(connection->forward_host, nullptr);
            return "";
        }
        // A forwarding mode without a host is reported as "(null)", since building a std::string
        // from a null pointer is undefined and "" would pass for direct.
        return connection->forward_host ? connection->forward_host : "(null)";
    }

    GeneralScope general_;
    ForwardSection section_;
    ForwardSection* saved_section_ = nullptr;
    RuntimeScope runtime_;
    // ICP peers are looked up by name; none of the test's names resolves.
    ResolverScope resolver_{[](const char*) -> HOSTENT* { return nullptr; }};
    // Sized like proxyhost itself, so the strcpy in SetUp always fits.
    char saved_proxyhost_[sizeof proxyhost];
    std::vector<CONNECTION_T*> connections_;
};

} // namespace

TEST(CarpHash, GivesThePublishedScores)
{
    struct CASE {
        const char* url;
        const char* host;
        unsigned expected;
    };
    const CASE cases[] = {
        {"http://www.example.com:80/", "", 3494873313u},
        {"http://www.example.com:80/", "parent-a", 3766781368u},
        // Bytes above 127 count as negative.
        {"http://h:80/\xe9", "parent-a", 1636882198u},
        {"http://127.0.0.1:8081/a.txt", "127.0.0.1", 2128522868u},
        {"http://127.0.0.1:8081/a.txt", "127.0.0.2", 533817150u},
        {"http://127.0.0.1:8081/a.txt", "proxy.test", 794160675u},
        {"http://127.0.0.1:8081/b.txt", "127.0.0.2", 3541258979u},
        {"http://127.0.0.1:8081/d.txt", "proxy.test", 2300475026u},
        {"http://127.0.0.1:8081/e.txt", "127.0.0.2", 1388633018u},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(carp_hash_raw(c.url, c.host), c.expected) << c.url << " at " << c.host;
}

TEST_F(ForwardTest, CarpSendsEachUrlToTheHighestScoreAndKeepsTiesAtHome)
{
    struct CASE {
        const char* modulo;
        const char* file;
        const char* expected; // "" for this proxy itself
    };
    const CASE cases[] = {
        {"0", "a.txt", "127.0.0.1"}, {"0", "b.txt", "127.0.0.2"},  {"0", "d.txt", ""},
        {"0", "e.txt", ""},          {"10", "e.txt", "127.0.0.2"}, {"10", "d.txt", ""},
    };
    for (const CASE& c : cases) {
        load({rule("127.0.0.1"), rule("127.0.0.2")},
             {{FORWARD_GLOBAL_CARP, "true"}, {FORWARD_GLOBAL_CARPMODULO, c.modulo}});
        CONNECTION_T* connection = get(std::string("http://127.0.0.1:8081/") + c.file);
        EXPECT_EQ(route(connection), c.expected) << c.file << " modulo " << c.modulo;
        bool forwarded = c.expected[0] != '\0';
        // The flag marks only requests handed to a peer by CARP; one that this proxy keeps must go
        // without it.
        EXPECT_EQ((connection->flags & CONNECTION_CARP) != 0, forwarded) << c.file;
        if (forwarded) {
            EXPECT_STREQ(connection->logentry.peercode(), "NONE");
        }
    }
}

TEST_F(ForwardTest, CarpModuloBoundsEveryScore)
{
    // No rules and no CARP switch are needed: carp_hash applies the modulo from the globals
    // whenever it is called. It is called here directly, hence the read lock.
    load({}, {{FORWARD_GLOBAL_CARPMODULO, "10"}});
    ReadLock lock(section_);
    for (int i = 0; i < 50; i++) {
        std::string url = "http://h:80/" + std::to_string(i);
        EXPECT_LT(section_.carp_hash(url.c_str(), "peer"), 10u) << url;
    }
}

TEST_F(ForwardTest, ConnectGoesDirectUnderCarpAndToAConnectRuleWithout)
{
    const std::string connect = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n";
    // The second rule accepts CONNECT, so the direct result comes from CARP being on and not from
    // a lack of candidates. The same rules without CARP then pass by the first, http-only rule and
    // reach the second.
    load({rule("127.0.0.1", "http", "http"), rule("127.0.0.2", "http", "connect")},
         {{FORWARD_GLOBAL_CARP, "true"}});
    EXPECT_EQ(route(request(connect)), "");
    load({rule("127.0.0.1", "http", "http"), rule("127.0.0.2", "http", "connect")});
    EXPECT_EQ(route(request(connect)), "127.0.0.2");
}

TEST_F(ForwardTest, CandidatesFollowTheRuleTests)
{
    struct CASE {
        const char* what;
        std::vector<FIELD_TEXTS> rules;
        const char* url;
        unsigned flags;
        const char* expected;
    };
    // Handed to rule as more, this replaces the default "true".
    const FIELD_TEXTS disabled = {{FORWARD_ENABLED, "false"}};
    // Each case leaves at most one usable rule, because a pick among equals may fall on either.
    // Where b.test follows, it shows that the search goes on past the rejected rule. The two
    // empty-host cases fix an order: whether a rule applies is settled before its host is looked
    // at, so an ftp-only rule with no host does not end the list for an http request.
    const CASE cases[] = {
        {"a disabled rule is passed by",
         {rule("a.test", "http", "http", disabled), rule("b.test")},
         "http://o.test/",
         0,
         "b.test"},
        {"the proxy's own name is passed by",
         {rule("proxy.test"), rule("b.test")},
         "http://o.test/",
         0,
         "b.test"},
        {"an empty host ends the list", {rule(""), rule("b.test")}, "http://o.test/", 0, ""},
        {"an empty host of a rule that does not apply does not",
         {rule("", "http", "ftp"), rule("b.test")},
         "http://o.test/",
         0,
         "b.test"},
        {"http needs the http bit",
         {rule("a.test", "http", "ftp,connect"), rule("b.test")},
         "http://o.test/",
         0,
         "b.test"},
        {"ftp needs the ftp bit",
         {rule("a.test", "http", "http,connect"), rule("b.test")},
         "ftp://o.test/f",
         0,
         "b.test"},
        {"other profiles",
         {rule("a.test", "http", "http", {{FORWARD_PROFILES, "staff"}})},
         "http://o.test/",
         0,
         ""},
        {"an https request never goes to an http parent",
         {rule("a.test"), rule("s.test", "socks5")},
         "http://o.test/",
         CONNECTION_HTTPS,
         "s.test"},
        {"a revalidation passes ICP parents by",
         {rule("a.test", "http", "http", {{FORWARD_ICPKIND, "parent"}}), rule("b.test")},
         "http://o.test/",
         CONNECTION_REVALIDATE,
         "b.test"},
        {"a peer with an ICP kind that could not be asked is never picked",
         {rule("a.test", "http", "http", {{FORWARD_ICPKIND, "sibling"}})},
         "http://o.test/",
         0,
         ""},
    };
    for (const CASE& c : cases) {
        load(c.rules);
        EXPECT_EQ(route(get(c.url, c.flags)), c.expected) << c.what;
    }
}

TEST_F(ForwardTest, NoRuleIsConsultedWhenDisabledOrBypassed)
{
    load({rule("a.test")}, {{FORWARD_GLOBAL_ENABLED, "false"}});
    EXPECT_EQ(route(get("http://o.test/")), "");
    load({rule("a.test")});
    CONNECTION_T* bypassing = get("http://o.test/");
    // Forwarding is enabled and a.test would apply, so only the bypass bit can make this request
    // go direct.
    bypassing->bypass = BYPASS_FORWARD;
    EXPECT_EQ(route(bypassing), "");
}

TEST_F(ForwardTest, ThePickFillsTheRouteAndItsCredentials)
{
    // Opened before the loop so that it gathers the messages of all cases for the checks at the
    // end.
    CapturedLog log(LOGLEVEL_FORWARDING);
    const FIELD_TEXTS credentials = {
        {FORWARD_USER, "u"}, {FORWARD_PASSWORD, "secret-pw"}, {FORWARD_DOMAIN, "D"}};
    struct CASE {
        FIELD_TEXTS rule;
        int mode;
        int port;
        bool with_credentials;
    };
    // Without FORWARD_PORT the default depends on the type: 443 for connect, 3128 for http and
    // socks4. The type says how to talk to the parent, the protocols which requests may go there;
    // hence a connect parent serving http requests.
    const CASE cases[] = {
        {rule("a.test", "http", "http", credentials), FORWARD_HTTP, 3128, true},
        {rule("a.test", "connect", "http"), FORWARD_CONNECT, 443, false},
        {rule("a.test", "socks4", "http"), FORWARD_SOCKS4, 3128, false},
        {rule("a.test", "socks5", "http", {{FORWARD_PORT, "1080"}}), FORWARD_SOCKS5, 1080, false},
    };
    for (const CASE& c : cases) {
        load({c.rule});
        CONNECTION_T* connection = get("http://o.test/");
        EXPECT_EQ(route(connection), "a.test");
        EXPECT_EQ(connection->forward_mode, c.mode);
        EXPECT_EQ(connection->forward_port, c.port);
        if (c.with_credentials) {
            EXPECT_STREQ(connection->forward_user, "u");
            EXPECT_STREQ(connection->forward_password, "secret-pw");
            EXPECT_STREQ(connection->forward_domain, "D");
        } else {
            // Empty credentials are none.
            EXPECT_EQ(connection->forward_user, nullptr);
            EXPECT_EQ(connection->forward_password, nullptr);
            EXPECT_EQ(connection->forward_domain, nullptr);
        }
        EXPECT_STREQ(connection->logentry.peercode(), "DEFAULT_PARENT");
    }
    EXPECT_TRUE(log.has("forwarding to a.test:3128"));
    EXPECT_TRUE(log.has("forwarding to a.test:443"));
    // The first case did use this password, so its absence shows that choosing a route does not
    // write it to the log.
    EXPECT_FALSE(log.has("secret-pw"));
}

TEST_F(ForwardTest, ANewChoiceDropsTheRouteBefore)
{
    load({rule("a.test", "http", "http", {{FORWARD_USER, "u"}, {FORWARD_PASSWORD, "p"}})},
         {{FORWARD_GLOBAL_CARP, "true"}, {FORWARD_GLOBAL_CARPMODULO, "1"}});
    // With every score 0 under modulo 1 the proxy keeps the URL itself.
    CONNECTION_T* connection = get("http://o.test/");
    // Set by hand as if an earlier CARP choice had left it; going direct has to clear it.
    connection->flags |= CONNECTION_CARP;
    EXPECT_EQ(route(connection), "");
    EXPECT_FALSE(connection->flags & CONNECTION_CARP);
    load({rule("a.test", "http", "http", {{FORWARD_USER, "u"}, {FORWARD_PASSWORD, "p"}})});
    EXPECT_EQ(route(connection), "a.test");
    load({rule("b.test")});
    EXPECT_EQ(route(connection), "b.test");
    // b.test has no credentials of its own. Those of a.test left on the reused connection would be
    // presented to the wrong parent.
    EXPECT_EQ(connection->forward_user, nullptr);
    EXPECT_EQ(connection->forward_password, nullptr);
}

TEST_F(ForwardTest, EqualScoresShareTheRequests)
{
    load({rule("a.test"), rule("b.test")});
    std::set<std::string> used;
    // If every pick were an even coin toss, one host would take all 40 requests about twice in
    // 2^40 runs, so a chance failure is negligible.
    for (int i = 0; i < 40; i++)
        used.insert(route(get("http://o.test/" + std::to_string(i))));
    EXPECT_EQ(used, (std::set<std::string>{"a.test", "b.test"}));
}

TEST_F(ForwardTest, ADownPeerIsPassedByWhileAnotherIsUp)
{
    load({rule("a.test", "http", "http", {{FORWARD_PORT, "3128"}}), rule("b.test")},
         {{FORWARD_GLOBAL_CARP, "true"}});
    // A URL that a.test owns.
    std::string url;
    // Looks for a URL scored a.test first, b.test second and this proxy last, so that b.test is
    // the fallback rather than a direct route. The loop has no limit, but with evenly spread
    // scores one URL in six fits.
    for (int i = 0; url.empty(); i++) {
        std::string candidate = "http://o.test:80/" + std::to_string(i);
        unsigned a = carp_hash_raw(candidate.c_str(), "a.test");
        if (a > carp_hash_raw(candidate.c_str(), "b.test") &&
            carp_hash_raw(candidate.c_str(), "b.test") >
                carp_hash_raw(candidate.c_str(), proxyhost))
            url = candidate;
    }
    CONNECTION_T* connection = get(url);
    EXPECT_EQ(route(connection), "a.test");
    EXPECT_EQ(section_.route_down(connection), 0);
    section_.peer_failed(connection);
    EXPECT_EQ(section_.route_down(connection), 1);
    EXPECT_EQ(route(get(url)), "b.test");

    // Every candidate down: they are tried all the same.
    CONNECTION_T* other = get(url);
    EXPECT_EQ(route(other), "b.test");
    // Now both peers are down. The next request goes to a.test by score again and not direct,
    // although this proxy is up.
    section_.peer_failed(other);
    EXPECT_EQ(route(get(url)), "a.test");

    // Back after a while.
    const Forward& a = section_.rules.front();
    // Exactly FORWARD_DOWN_SECONDS ago already counts as over. Clearing b.test as well makes the
    // check strict: with another peer up, a.test would be passed by if it still counted as down.
    a.down_since = time(nullptr) - FORWARD_DOWN_SECONDS;
    section_.rules.back().down_since = 0;
    EXPECT_EQ(route(get(url)), "a.test");
    EXPECT_EQ(section_.get_status(&a), 0);
}

TEST_F(ForwardTest, SectionFileDeclaresTheFieldsAsRead)
{
    // The first list holds the globals, the second the twelve fields of a rule, both by position.
    // Inserting or moving a field in the section file shifts every position after it, so this list
    // and the FORWARD_ constants must change with it.
    expect_section_types(
        section_, {Field::BOOL, Field::BOOL, Field::UINT},
        {{Field::BOOL, Field::STRING, Field::STRING_LIST, Field::STRING, Field::STRING,
          Field::STRING, Field::STRING, Field::INT, Field::STRING_SELECT_ONE, Field::INT,
          Field::STRING_SELECT_ONE, Field::STRING_SELECT_MANY}});
}

TEST(Icp, OpcodeNamesAndShortDatagrams)
{
    struct Case {
        int opcode;
        const char* name;
    } names[] = {{0, "ICP_OP_INVALID"},       {1, "ICP_OP_QUERY"},    {3, "ICP_OP_MISS"},
                 {21, "ICP_OP_MISS_NOFETCH"}, {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"},
                 {255, "ICP_OP_UNKNOWN"}};
    for (const Case& c : names)
        EXPECT_STREQ(icp_opcode_name(c.opcode), c.name) << c.opcode;

    sockaddr_in address;
    int receiver = loopback_udp(&address);
    ASSERT_GE(receiver, 0);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto packet = std::make_unique<icp_packet>();
    // Sends the bytes as one datagram and returns what icp_packet_receive makes of them: the
    // length, or -1 when they are rejected. The pause gives the datagram time to be queued at the
    // receiver.
    auto datagram = [&](const std::string& bytes) {
        sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
        usleep(20000);
        sockaddr_in from{};
        return icp_packet_receive(receiver, &from, packet.get());
    };
    std::string head(20, '\0');
    head[0] = ICP_OP_QUERY;
    head[1] = 3;
    // The length is two bytes in network order at offsets 2 and 3, the request number four bytes
    // from offset 4; setting the last byte of each is enough for small values.
    head[3] = 24; // the length field says 24, 4 more than the head
    head[7] = 9;  // request number 9
    EXPECT_EQ(datagram(head.substr(0, 10)), -1) << "under a head";
    EXPECT_EQ(datagram(head), -1) << "shorter than its length field";
    EXPECT_EQ(datagram(head + "abcd"), 24);
    EXPECT_EQ(packet->length, 24);
    EXPECT_EQ(packet->number, 9u);
    // The datagram still has 20 bytes, more than the 19 it claims, so only the check against the
    // size of a head can reject it.
    head[3] = 19;
    EXPECT_EQ(datagram(head), -1) << "a length field under a head";
    // An empty UDP datagram is legal and arrives as zero bytes.
    EXPECT_EQ(datagram(""), -1) << "nothing";
    close(receiver);
    close(sender);
}

TEST_F(ForwardTest, IcpQueryIsNotSentWithALengthItsFieldCannotHold)
{
    sockaddr_in address;
    int peer = loopback_udp(&address);
    ASSERT_GE(peer, 0);
    // A numeric host is used because the fixture's resolver finds no names, and a parent without
    // an address could not be asked.
    load({rule("127.0.0.1", "http", "http",
               {{FORWARD_ICPKIND, "parent"},
                {FORWARD_ICPPORT, std::to_string(ntohs(address.sin_port))}})});
    const Forward* parent = &section_.rules.front();
    const std::string url = "http://o.test/";
    struct Case {
        size_t length; // head, requester, URL and its NUL
        int received;  // the datagram's size; -1 for none
        bool down;     // asked and left without a reply
    } cases[] = {
        {65507, 65507, true},    // the largest a UDP datagram over IPv4 carries
        {65535, -1, false},      // the field holds it; the socket refuses to send it
        {65536, -1, false},      // it would wrap to 0
        {65536 + 24, -1, false}, // to 24: a query cut short in its URL
    };
    auto datagram = std::make_unique<char[]>(ICP_PACKET_AREA);
    for (const Case& c : cases) {
        // The first case leaves the parent marked down, which would carry over into the next.
        section_.set_status(parent, 0);
        // Head 20, requester 4 and the NUL 1 make the 25. For 65507, with a URL of 14 characters
        // to start from, 65468 letters are added.
        CONNECTION_T* connection = get(url + std::string(c.length - 25 - url.size(), 'a'));
        std::vector<proxy_candidate> candidates(1);
        candidates[0].rule = parent;
        {
            ReadLock lock(section_);
            section_.peer_select_icp(connection, candidates);
        }
        pollfd watch = {peer, POLLIN, 0};
        // Waits at most 100 ms, so the cases in which nothing is sent end with -1 instead of
        // blocking.
        ssize_t got = poll(&watch, 1, 100) == 1
                          ? recv(peer, datagram.get(), ICP_PACKET_AREA, MSG_DONTWAIT)
                          : -1;
        EXPECT_EQ(got, c.received) << c.length;
        // The length field takes bytes 2 and 3, so anything shorter has none to read.
        if (got > 4) {
            uint16_t field;
            memcpy(&field, datagram.get() + 2, sizeof field);
            EXPECT_EQ(ntohs(field), c.length);
            EXPECT_EQ(datagram[got - 1], '\0');
        }
        // Nobody answers on the peer socket, so a query that went out leaves the parent down. One
        // that was never sent must not count against it.
        EXPECT_EQ(section_.get_status(parent) != 0, c.down) << c.length;
    }
    close(peer);
}
