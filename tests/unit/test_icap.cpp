// The ICAP client: the Encapsulated value, the REQMOD and RESPMOD requests as
// sent, and the replies applied, against a scripted ICAP server.
#include "icap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "fake_peer.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "registry.h"
#include "request.h"
#include "section_types.h"
#include "serverpool.h"
#include "test_support.h"
#include "worker_scope.h"

namespace
{

TEST(ICAPEncapsulation, PiecesAreSplitAtCommasAndReadWithoutCase)
{
    struct Case {
        const char* value;
        ENCAPSULATION expected;
    } cases[] = {
        {"req-hdr=0, res-hdr=137, res-body=296", {0, 137, -1, 296, -1}},
        {"req-hdr=0,,res-hdr=137,res-body=296", {0, 137, -1, 296, -1}},
        {"RES-HDR=5,  Null-Body=9", {-1, 5, -1, -1, 9}},
        {"req-hdr=0, req-body=40, opt-body=3, junk", {0, -1, 40, -1, -1}},
        {"", {-1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        ENCAPSULATION got = ICAPSection::encapsulation_parse(c.value);
        EXPECT_EQ(got.req_hdr, c.expected.req_hdr) << c.value;
        EXPECT_EQ(got.res_hdr, c.expected.res_hdr) << c.value;
        EXPECT_EQ(got.req_body, c.expected.req_body) << c.value;
        EXPECT_EQ(got.res_body, c.expected.res_body) << c.value;
        EXPECT_EQ(got.null_body, c.expected.null_body) << c.value;
    }
}

// The number after name= in an Encapsulated value, -1 when absent.
int offset_of(const std::string& value, const std::string& name)
{
    size_t at = value.find(name + "=");
    return at == std::string::npos ? -1 : atoi(value.c_str() + at + name.size() + 1);
}

// A server that reads whole ICAP requests and answers each with the next
// reply of its script, on one connection while replies remain; "" gives
// no answer and holds the connection a while.
struct FakeICAP {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> replies;
    size_t next = 0;

    std::string request(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return i < requests.size() ? requests[i] : "";
    }

    FakePeer::Handler handler()
    {
        return [this](int fd) {
            for (;;) {
                std::string got = FakePeer::read_until(fd, "\r\n\r\n");
                size_t head_end = got.find("\r\n\r\n");
                if (head_end == std::string::npos) return;
                size_t at = got.find("Encapsulated: ");
                std::string value = got.substr(at + 14, got.find("\r\n", at) - at - 14);
                int heads =
                    std::max(offset_of(value, "null-body"),
                             std::max(offset_of(value, "req-body"), offset_of(value, "res-body")));
                size_t need = head_end + 4 + static_cast<size_t>(heads);
                if (got.size() < need) got += FakePeer::read_count(fd, need - got.size());
                if (value.find("null-body") == std::string::npos &&
                    got.find("0\r\n\r\n", need) == std::string::npos)
                    got += FakePeer::read_until(fd, "0\r\n\r\n");
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(got);
                    if (next >= replies.size()) return;
                    reply = replies[next++];
                }
                if (reply.empty()) {
                    FakePeer::read_until(fd, "never", 1300);
                    return;
                }
                FakePeer::write_all(fd, reply);
                std::lock_guard<std::mutex> lock(mutex);
                if (next >= replies.size()) return;
            }
        };
    }
};

const char ECHOED_RESPONSE[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// A RESPMOD reply carrying a new response and body.
std::string respmod_reply(const std::string& body, const std::string& connection = "keep-alive")
{
    std::string head = ECHOED_RESPONSE;
    char size[16];
    snprintf(size, sizeof size, "%zx", body.size());
    return "ICAP/1.0 200 OK\r\nConnection: " + connection +
           "\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) + "\r\n\r\n" +
           head + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

class ICAPTest : public ::testing::Test
{
protected:
    ICAPTest()
    {
        saved_section_ = icap_section;
        icap_section = &section_;
        saved_network_ = network_section;
        network_section = &network_;
        global->serverpool = new ServerPool();
        general_.entry_add({{GENERAL_CTIMEOUT, "2"}, {GENERAL_TIMEOUT, "1"}});
        general_.rebuild();
        connection = socketpair_connection(&client, 1);
        connection->request = http_header_parse_request(
            "GET http://origin.test/a.txt HTTP/1.1\r\nHost: origin.test\r\n"
            "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n\r\n");
        connection->response = http_header_parse_response(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    }
    ~ICAPTest() override
    {
        processors.Remove(icap_reqmod);
        processors.Remove(icap_respmod);
        processors.Remove(icap_buffcheck);
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = connection->response = nullptr;
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        delete global->serverpool;
        global->serverpool = nullptr;
        network_section = saved_network_;
        icap_section = saved_section_;
    }

    void configure(int port, int modes, const std::string& host = "127.0.0.1",
                   const std::string& path = "/echo")
    {
        std::string inner = fields_xml(section_.globals, {{ICAP_GLOBAL_ENABLED, "true"}});
        inner +=
            item_xml(section_.subsections[ICAP_SERVICES], {{ICAP_ENABLED, "true"},
                                                           {ICAP_HOST, host},
                                                           {ICAP_PATH, path},
                                                           {ICAP_PORT, std::to_string(port)},
                                                           {ICAP_MODES, std::to_string(modes)}});
        ASSERT_EQ(section_values_load(section_, inner), 1);
    }

    CapturedLog log_{LOGLEVEL_ICAP};
    RuntimeScope runtime_;
    GeneralScope general_;
    NetworkSection network_;
    NetworkSection* saved_network_ = nullptr;
    ICAPSection section_;
    ICAPSection* saved_section_ = nullptr;
    TestClient client;
    CONNECTION_T* connection = nullptr;
    FakeICAP server;
};

std::string text(const Filebuf& body)
{
    return std::string(body.data != nullptr ? body.data : "", static_cast<size_t>(body.size));
}

} // namespace

TEST_F(ICAPTest, ARespmodRequestCarriesBothHeadsAndTheChunkedBodyButNoCredentials)
{
    server.replies = {respmod_reply("CHANGED")};
    FakePeer peer(server.handler());
    configure(peer.port(), ICAP_MODE_RESPMOD);
    connection->username = xstrdup("alice");
    Filebuf body;
    body.Add("hello", 5);
    EXPECT_EQ(icap_respmod(connection, &body), 1);

    std::string sent = server.request(0);
    std::string first = "RESPMOD icap://127.0.0.1:" + std::to_string(peer.port()) +
                        "/echo ICAP/1.0\r\n"
                        "X-Client-IP: 127.0.0.1\r\n"
                        "X-Authenticated-User: TG9jYWw6Ly9hbGljZQ==\r\n"
                        "Host: 127.0.0.1:" +
                        std::to_string(peer.port()) +
                        "\r\n"
                        "Connection: keep-alive\r\n"
                        "Encapsulated: ";
    ASSERT_EQ(sent.substr(0, first.size()), first) << sent;
    size_t heads = sent.find("\r\n\r\n") + 4;
    std::string value = sent.substr(first.size(), sent.find("\r\n", first.size()) - first.size());
    int res_hdr = offset_of(value, "res-hdr");
    int res_body = offset_of(value, "res-body");
    EXPECT_EQ(offset_of(value, "req-hdr"), 0);
    EXPECT_EQ(sent.substr(heads, 4), "GET ");
    EXPECT_EQ(sent.substr(heads + res_hdr, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(sent.substr(heads + res_body), "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(sent.find("Preview"), std::string::npos);

    EXPECT_EQ(text(body), "CHANGED");
    EXPECT_EQ(connection->response->content_length, 7u);
    EXPECT_TRUE(log_.has("ICAP: response modified"));
    EXPECT_EQ(connection->server, nullptr) << "the server socket is put back";
}

TEST_F(ICAPTest, EmptyBodiesAreNamedNullBodyAndSendNoChunk)
{
    server.replies = {"ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n",
                      "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"};
    FakePeer peer(server.handler());
    configure(peer.port(), ICAP_MODE_REQMOD | ICAP_MODE_RESPMOD);
    Filebuf empty;
    HEADER* response = std::exchange(connection->response, nullptr);
    EXPECT_EQ(icap_reqmod(connection, &empty), 0);
    connection->response = response;
    EXPECT_EQ(icap_respmod(connection, &empty), 1);
    for (size_t i : {0, 1}) {
        std::string sent = server.request(i);
        size_t heads = sent.find("\r\n\r\n") + 4;
        size_t at = sent.find("Encapsulated: ");
        std::string value = sent.substr(at, sent.find("\r\n", at) - at);
        EXPECT_EQ(value.find("body="), value.find("null-body=") + 5) << value;
        EXPECT_EQ(heads + static_cast<size_t>(offset_of(value, "null-body")), sent.size())
            << "nothing after the heads: " << sent;
    }
    EXPECT_EQ(server.request(0).substr(0, 7), "REQMOD ");
    EXPECT_TRUE(log_.has("ICAP: no modification needed"));
}

TEST_F(ICAPTest, RepliesThatChangeNothingLeaveTheResponseAsItWas)
{
    const std::string request_only =
        "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=40\r\n\r\n"
        "GET http://origin.test/b HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    struct Case {
        std::string reply;
        const char* line;
    } cases[] = {
        {"ICAP/1.0 204 No Content\r\n\r\n", "ICAP: no modification needed"},
        {"ICAP/1.0 503 Busy\r\n\r\n", "ICAP: ICAP response indicates server error"},
        {"ICAP/1.0 404 Not Found\r\n\r\n", "ICAP: ICAP response indicates client error"},
        {"ICAP/1.0 200 OK\r\n\r\n", "ICAP: ICAP response without encapsulatd header"},
        {"ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n",
         "ICAP: unable to handle response with both bodies"},
        {request_only, "ICAP: got request modification when expecting response modification"},
        {"", "ICAP: error reading response from ICAP server"},
    };
    for (const Case& c : cases) {
        FakeICAP script;
        script.replies = {c.reply};
        FakePeer peer(script.handler());
        configure(peer.port(), ICAP_MODE_RESPMOD);
        HEADER* before = connection->response;
        Filebuf body;
        body.Add("hello", 5);
        time_t start = time(nullptr);
        EXPECT_EQ(icap_respmod(connection, &body), 1);
        EXPECT_LE(time(nullptr) - start, 2) << "a silent server is cut at the time-out";
        EXPECT_EQ(text(body), "hello") << c.reply;
        EXPECT_EQ(connection->response, before) << c.reply;
        EXPECT_EQ(connection->server, nullptr);
        EXPECT_TRUE(log_.has(c.line)) << c.line;
    }
}

TEST_F(ICAPTest, AReqmodAnswerBecomesThePreparedResponse)
{
    std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
    server.replies = {
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) +
        "\r\n\r\n" + head + "b\r\nVIRUS FOUND\r\n0\r\n\r\n"};
    FakePeer peer(server.handler());
    configure(peer.port(), ICAP_MODE_REQMOD);
    http_header_free(connection->response);
    connection->response = nullptr;
    Filebuf body;
    EXPECT_EQ(icap_reqmod(connection, &body), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->code, 403);
    EXPECT_EQ(text(body), "VIRUS FOUND");
    EXPECT_TRUE(log_.has("ICAP: request satisfied"));
}

TEST_F(ICAPTest, AReqmodRequestReplacesTheRequestButKeepsTheCredentialsAndTheClientsClose)
{
    std::string head = "POST http://other.test/new HTTP/1.1\r\nHost: other.test\r\n\r\n";
    server.replies = {"ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=" +
                      std::to_string(head.size()) + "\r\n\r\n" + head + "3\r\nnew\r\n0\r\n\r\n"};
    FakePeer peer(server.handler());
    configure(peer.port(), ICAP_MODE_REQMOD);
    http_header_free(connection->response);
    connection->response = nullptr;
    connection->request->keepalive = 0;
    Filebuf body;
    body.Add("old body", 8);
    EXPECT_EQ(icap_reqmod(connection, &body), 0);
    EXPECT_EQ(connection->request->keepalive, 0) << "the client asked for a close";
    EXPECT_STREQ(connection->request->host, "other.test");
    EXPECT_STREQ(connection->request->proxy_authorization, "Basic c2VjcmV0OnNlY3JldA==");
    EXPECT_EQ(text(body), "new");
    EXPECT_EQ(connection->request->content_length, 3u);
    EXPECT_EQ(connection->request->chunked, 0) << "it goes on with its length";
    EXPECT_TRUE(log_.has("ICAP: request modified"));
}

TEST_F(ICAPTest, TheModesAndTheBypassDecideWhichMessagesAreHandedOver)
{
    configure(1344, ICAP_MODE_RESPMOD);
    EXPECT_EQ(icap_buffcheck(connection, nullptr), 1);
    EXPECT_EQ(section_.check_match(connection, ICAP_MODE_REQMOD), 0);
    Filebuf body;
    EXPECT_EQ(section_.process(connection, &body, ICAP_MODE_REQMOD), 0);
    connection->bypass = BYPASS_ICAP;
    EXPECT_EQ(icap_buffcheck(connection, nullptr), 0);
    connection->bypass = 0;
    configure(1344, ICAP_MODE_RESPMOD, "127.0.0.1", "");
    EXPECT_EQ(icap_buffcheck(connection, nullptr), 0) << "no path: never used";
}

TEST_F(ICAPTest, KeptAliveConnectionsAreReusedAndAStaleOneIsRetriedOnANewOne)
{
    server.replies = {respmod_reply("one"), respmod_reply("two", "close")};
    FakePeer peer(server.handler());
    configure(peer.port(), ICAP_MODE_RESPMOD);
    for (const char* expected : {"one", "two"}) {
        Filebuf body;
        body.Add("hello", 5);
        icap_respmod(connection, &body);
        EXPECT_EQ(text(body), expected);
    }
    EXPECT_EQ(peer.accepted(), 1);

    // A pooled connection the server has stopped answering: the request goes
    // again on a new one, and only that one's silence would be an error.
    FakeICAP silent;
    silent.replies = {respmod_reply("first"), "", respmod_reply("again")};
    FakePeer second(silent.handler());
    configure(second.port(), ICAP_MODE_RESPMOD);
    Filebuf body;
    body.Add("hello", 5);
    icap_respmod(connection, &body);
    icap_respmod(connection, &body);
    EXPECT_EQ(text(body), "again");
    EXPECT_EQ(second.accepted(), 2);
    EXPECT_FALSE(log_.has("error reading response"));
}
