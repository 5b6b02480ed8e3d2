// The decisions around a transfer: keep-alive on both sides, holding a
// response whole, the download quota, encoded content, the processing stages.
#include "stages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "mem.h"
#include "registry.h"
#include "section_types.h"
#include "templates.h"
#include "test_support.h"
#include "worker_scope.h"

namespace
{

// Gives each test a connection whose client side is joined to `client`, so that a test can read
// what a stage sends. The request and response begin as bare headers, and tests set only the
// fields that the decision under test looks at.
class StagesTest : public ::testing::Test
{
protected:
    StagesTest()
    {
        // template_section is a global pointer, so the section in place before the test is kept
        // and put back by the destructor.
        saved_templates_ = template_section;
        template_section = &templates_;
        connection = socketpair_connection(&client, 3);
        connection->request = header_new();
        connection->request->type = HEADER_PROXY;
        // Version 2 stands for HTTP/1.1 and 1 for HTTP/1.0.
        connection->request->version = 2;
        connection->response = header_new();
        connection->response->type = HEADER_RESPONSE;
        connection->response->version = 2;
    }
    // Frees whatever the request and response members hold at the end, so a test that frees one
    // itself must leave null or a header from header_new in its place. The client may already be
    // null, which delete accepts. A server socket that a test put in must be deleted and cleared
    // by that test.
    ~StagesTest() override
    {
        http_header_free(connection->request);
        http_header_free(connection->response);
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        template_section = saved_templates_;
    }

    // Loads a single entry into the general section and checks that exactly one was taken.
    // `download_buffer` is in bytes and `types` is a pattern for the content types worth encoding.
    void general_entry(uint64_t download_buffer, int compress_out, const std::string& types)
    {
        EXPECT_EQ(item_load(general_.section(), GENERAL_ENTRIES,
                            {{GENERAL_ENABLED, "true"},
                             {GENERAL_MAXDBUFFER, std::to_string(download_buffer)},
                             {GENERAL_COMPRESSOUT, compress_out ? "true" : "false"},
                             {GENERAL_ENCODEMIME, types}},
                            {}, 1),
                  1);
    }

    // Flushes first, as what a stage wrote may still sit in the socket's buffer, and then takes
    // what the other end has received.
    std::string received()
    {
        connection->client->Flush(2);
        return client.Rest();
    }

    // Header texts are owned by the header and released with free, so the old one is freed and the
    // new one duplicated; a literal stored directly would later reach free. Null clears the
    // member.
    void text_set(char** member, const char* text)
    {
        free(*member);
        *member = text != nullptr ? xstrdup(text) : nullptr;
    }

    CapturedLog log_{LOGLEVEL_DEBUG};
    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    TemplateSection* saved_templates_ = nullptr;
    TestClient client;
    CONNECTION_T* connection = nullptr;
};

} // namespace

TEST_F(StagesTest, ClientKeepAliveFollowsTheRequest)
{
    // In the two keep-alive columns -1 means that the header is absent, 0 that it says "close" and
    // 1 that it says "keep-alive".
    struct Case {
        int type, version, keepalive, proxy_keepalive, expected;
    } cases[] = {
        {HEADER_PROXY, 2, -1, -1, 1},       // HTTP/1.1 keeps by default
        {HEADER_PROXY, 1, -1, -1, 0},       // HTTP/1.0 does not
        {HEADER_PROXY, 1, 1, -1, 1},        // unless it asks
        {HEADER_PROXY, 1, -1, 1, 1},        // through either header
        {HEADER_PROXY, 2, 0, -1, 0},        // "close" ends it
        {HEADER_PROXY, 2, 0, 1, 0},         // and wins over "keep-alive"
        {HEADER_PROXY, 2, 1, 0, 0},         // whichever header says it
        {HEADER_CONNECT, 2, 1, 1, 0},       // a tunnel never keeps
        {HEADER_TRANSPARENT, 2, -1, -1, 1}, // origin-form as any other
    };
    for (const Case& c : cases) {
        HEADER* request = connection->request;
        request->type = c.type;
        request->version = c.version;
        request->keepalive = c.keepalive;
        request->proxy_keepalive = c.proxy_keepalive;
        // Set back to -1 so that the result of the row before cannot pass for this one.
        connection->keepalive_client = -1;
        keepalive_check_client(connection);
        EXPECT_EQ(connection->keepalive_client, c.expected)
            << c.type << " " << c.version << " " << c.keepalive << " " << c.proxy_keepalive;
    }
}

TEST_F(StagesTest, ServerKeepAliveFollowsTheResponseAndItsFraming)
{
    // The last two columns are the expected results. An HTTP/1.0 response with a length and no
    // keep-alive header gives 0 and 1: the server connection ends while the client's goes on,
    // because the length tells the client where the body stops. Unlike on the client side, a
    // proxy_keepalive of 0 does not override a keepalive of 1.
    struct Case {
        bool length, chunked;
        int version, keepalive, proxy_keepalive;
        int server, client;
    } cases[] = {
        {true, false, 2, -1, -1, 1, 1}, {true, false, 1, -1, -1, 0, 1},
        {true, false, 1, 1, -1, 1, 1},  {false, true, 2, 0, -1, 0, 1},
        {false, true, 2, -1, 1, 1, 1},  {true, false, 2, 1, 0, 1, 1},
        {false, false, 2, 1, 1, 0, 0}, // ends with the connection: both end
    };
    for (const Case& c : cases) {
        HEADER* response = connection->response;
        response->flags = c.length ? HEADER_LENGTH : 0;
        response->chunked = c.chunked;
        response->version = c.version;
        response->keepalive = c.keepalive;
        response->proxy_keepalive = c.proxy_keepalive;
        // Starts at 1, so a 0 afterwards can only come from the check.
        connection->keepalive_client = 1;
        keepalive_check_server(connection);
        // The loop variable is a reference into the array, so the difference is the index of the
        // failing row.
        EXPECT_EQ(connection->keepalive_server, c.server) << &c - cases;
        EXPECT_EQ(connection->keepalive_client, c.client) << &c - cases;
    }
    EXPECT_TRUE(log_.has("protocol: keepalive_server = 0"));
}

TEST_F(StagesTest, EncodedContentIsAcceptedByNameUnlessTheProxyAskedForIt)
{
    // gzip comes second, in mixed case and with a parameter, so neither an exact nor a
    // case-sensitive comparison would find it.
    text_set(&connection->request->accept_encoding, "br, GZip;q=1");
    EXPECT_EQ(accepts_encoded_content(connection), 1);
    text_set(&connection->request->accept_encoding, "deflate");
    EXPECT_EQ(accepts_encoded_content(connection), 1);
    // With the flag set the header counts as the proxy's own wish, so its "deflate" says nothing
    // about the client.
    connection->flags |= CONNECTION_ENCODING;
    EXPECT_EQ(accepts_encoded_content(connection), 0);
    // Cleared so that the missing header alone decides the next result.
    connection->flags = 0;
    text_set(&connection->request->accept_encoding, nullptr);
    EXPECT_EQ(accepts_encoded_content(connection), 0);
    EXPECT_TRUE(log_.has("request: client doesn't support encoded content"));
}

TEST_F(StagesTest, AResponseAboveTheDownloadBufferStreams)
{
    general_entry(1 << 20, 0, "");
    HEADER* response = connection->response;
    response->flags = HEADER_LENGTH;
    // Ten MiB against a limit of one. The limit is tested first, so the body streams even though
    // this client, which sent no Accept-Encoding, would need it decoded.
    response->content_length = 10u << 20;
    text_set(&response->content_encoding, "gzip"); // would want decoding
    EXPECT_EQ(buffer_check(connection), 0);
    EXPECT_TRUE(log_.has("request: warn: response exceeds maximum download buffer size"));
    // Equal to the limit is not above it, so the gzip body that must be decoded is held after all.
    response->content_length = 1 << 20; // at the size: the other rules decide
    EXPECT_EQ(buffer_check(connection), 1);
}

TEST_F(StagesTest, HoldingTheBodyFollowsEncodingChunkingAndProcessing)
{
    general_entry(1 << 20, 0, "");
    HEADER* request = connection->request;
    HEADER* response = connection->response;
    // The client accepts an encoding other than the response's gzip, yet the body is passed on:
    // naming either supported encoding is enough.
    text_set(&request->accept_encoding, "deflate");
    text_set(&response->content_encoding, "gzip");
    EXPECT_EQ(buffer_check(connection), 0) << "passed on encoded";
    text_set(&request->accept_encoding, nullptr);
    EXPECT_EQ(buffer_check(connection), 1) << "decoded first";

    text_set(&response->content_encoding, nullptr);
    response->chunked = 1;
    request->version = 1;
    EXPECT_EQ(buffer_check(connection), 1) << "an HTTP/1.0 client takes no chunks";
    // An HTTP/1.1 client takes chunks, so from here on only processing could be a reason to hold
    // the body.
    request->version = 2;
    connection->flags |= CONNECTION_PROCESS;
    EXPECT_EQ(buffer_check(connection), 0);
    // buffer_check clears the flag when no processor wants the body, so later stages do not try to
    // process one that was streamed.
    EXPECT_FALSE(connection->flags & CONNECTION_PROCESS) << "nothing needs the body";

    // Static, so the lambda can read it without a capture and stays convertible to a plain
    // function pointer.
    static int wants = 1;
    auto buffcheck = [](CONNECTION_T*, Filebuf*) { return wants; };
    processors.Add(buffcheck, PROCESSOR_BUFFCHECK);
    connection->flags |= CONNECTION_PROCESS;
    EXPECT_EQ(buffer_check(connection), 1);
    EXPECT_TRUE(connection->flags & CONNECTION_PROCESS);
    // The processor list is global; one left behind would also be called in later tests.
    processors.Remove(buffcheck);
}

TEST_F(StagesTest, CompressingOutHoldsOnlyTheEncodableTypes)
{
    // Compression is on and the pattern matches types that begin with "text/". The client accepts
    // gzip as well, so between the two checks only the content type changes.
    general_entry(1 << 20, 1, "^text/");
    text_set(&connection->request->accept_encoding, "gzip");
    text_set(&connection->response->content_type, "text/html");
    EXPECT_EQ(buffer_check(connection), 1);
    text_set(&connection->response->content_type, "image/png");
    EXPECT_EQ(buffer_check(connection), 0);
}

TEST_F(StagesTest, ADownloadAboveTheQuotaGetsTheLimitPageFirst)
{
    HEADER* response = connection->response;
    connection->download_limit = 1000;
    // The limit of 1000 bytes is compared with the announced length, and no length has been
    // announced yet.
    EXPECT_EQ(transfer_limit_check(connection), 1) << "no length: nothing to test";
    response->flags = HEADER_LENGTH;
    // Exactly the limit is still allowed, and the empty answer below shows that no page was sent
    // for it.
    response->content_length = 1000;
    EXPECT_EQ(transfer_limit_check(connection), 1);
    EXPECT_EQ(received(), "");
    response->content_length = 1001;
    // One byte more stops the transfer: 0 tells the caller not to go on, and the limit page has
    // already been written to the client.
    EXPECT_EQ(transfer_limit_check(connection), 0);
    std::string answer = received();
    // The page goes out as an ordinary 200 answer in place of the download.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(log_.has("limits: transfer would exceed transfer limit"));
}

TEST_F(StagesTest, APreparedResponseIsSentWithItsBodysLength)
{
    // Plays a processor that answers the request itself: it puts a header in place and returns 1.
    // It sets no length, so the one in the answer must come from process_request.
    auto prepare = [](CONNECTION_T* c, Filebuf*) {
        c->response = header_new();
        c->response->type = HEADER_RESPONSE;
        c->response->code = 407;
        return 1;
    };
    http_header_free(connection->response);
    // The processor overwrites this pointer, so the fixture's header is freed first and the member
    // cleared.
    connection->response = nullptr;
    processors.Add(prepare, PROCESSOR_AUTH);
    Filebuf body;
    // 0 means that the request has been answered here and must not go on to a server.
    EXPECT_EQ(process_request(connection, &body), 0);
    processors.Remove(prepare);
    EXPECT_EQ(connection->response, nullptr) << "freed once sent";
    std::string answer = received();
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 407 ");
    // An empty body still gets a length, so the client knows where the answer ends on a connection
    // that stays open.
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
}

TEST_F(StagesTest, APreparedResponseToAHeadRequestGoesWithoutItsBody)
{
    auto prepare = [](CONNECTION_T* c, Filebuf* body) {
        c->response = header_new();
        c->response->type = HEADER_RESPONSE;
        c->response->code = 403;
        // Four bytes, which the head must announce although they are not sent.
        body->Add("deny", 4);
        return 1;
    };
    http_header_free(connection->response);
    connection->response = nullptr;
    connection->flags |= CONNECTION_HEAD;
    processors.Add(prepare, PROCESSOR_AUTH);
    Filebuf body;
    EXPECT_EQ(process_request(connection, &body), 0);
    processors.Remove(prepare);
    std::string answer = received();
    EXPECT_NE(answer.find("\r\nContent-Length: 4\r\n"), std::string::npos) << answer;
    // Adding 4 skips the "\r\n\r\n" that closes the head, so what is compared is the body alone.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << "the head only";
}

TEST_F(StagesTest, AnUnansweredRequestIsPassedOnWithItsBodysLength)
{
    http_header_free(connection->response);
    connection->response = nullptr;
    // The request arrived in chunks, but its body is now held whole in `body`. It can go on with a
    // plain length of 5, and the chunked mark has to go because the two framings exclude each
    // other.
    connection->request->chunked = 1;
    Filebuf body;
    body.Add("hello", 5);
    // 1 means that nobody answered, so the request is to be passed on.
    EXPECT_EQ(process_request(connection, &body), 1);
    EXPECT_EQ(connection->request->chunked, 0);
    EXPECT_TRUE(connection->request->flags & HEADER_LENGTH);
    EXPECT_EQ(connection->request->content_length, 5u);
}

TEST_F(StagesTest, AResponseCheckThatBlocksMarksTheRequestDenied)
{
    auto block = [](CONNECTION_T*, Filebuf*) { return 1; };
    Filebuf body;
    // With no check registered the response goes through, so the 0 below is due to the processor.
    EXPECT_EQ(process_response(connection, &body), 1);
    processors.Add(block, PROCESSOR_RESPCHECK);
    EXPECT_EQ(process_response(connection, &body), 0);
    processors.Remove(block);
    EXPECT_STREQ(connection->logentry.cachecode(), "TCP_DENIED");
}

TEST_F(StagesTest, ABufferWaitOfZeroNeverStartsATimeOut)
{
    buffertimeout_set(connection);
    // Zero stands for "no deadline" and not for one already passed; buffertimeout_check reads it
    // that way.
    EXPECT_EQ(connection->buffer_timeout, 0);
    EXPECT_TRUE(log_.has("request: buffer timeout: 0"));
}

TEST_F(StagesTest, TheClientIsLetGoOnceTheBufferWaitHasPassed)
{
    // The flags stay as they are through the next two calls, so only the time decides whether the
    // client is let go.
    connection->flags = CONNECTION_BUFFERED | CONNECTION_STORING;
    connection->keepalive_client = 1;
    connection->buffer_timeout = 0;
    buffertimeout_check(connection);
    EXPECT_NE(connection->client, nullptr) << "no wait: never let go";
    // The value is a point in time in seconds, not a duration: a minute ahead is not yet due, a
    // second ago is.
    connection->buffer_timeout = time(nullptr) + 60;
    buffertimeout_check(connection);
    EXPECT_NE(connection->client, nullptr) << "not yet";
    connection->buffer_timeout = time(nullptr) - 1;
    buffertimeout_check(connection);
    EXPECT_EQ(connection->client, nullptr);
    EXPECT_TRUE(connection->flags & CONNECTION_NOCLIENT);
    EXPECT_EQ(connection->keepalive_client, 0);
    // The other end must see the close, not only the cleared pointer.
    EXPECT_TRUE(client.ClosedWithin(1000));
}

namespace
{

// A loopback listener on any port.
int loopback_listener(sockaddr_in* address)
{
    // The port stays 0 so that the kernel picks a free one, and getsockname writes it back into
    // *address for the caller to connect to. The caller closes the descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
    return fd;
}

// A parent that passes the request it gets on to the host and port its URL
// names, with a Via line of its own.
void parent_forward(int listener)
{
    // Takes one connection only, and blocks until the proxy test has connected.
    int from_proxy = accept(listener, nullptr, nullptr);
    std::string head;
    char byte;
    // Reads a byte at a time so that it stops right after the blank line; it also stops if the
    // proxy closes first.
    while (head.find("\r\n\r\n") == std::string::npos && read(from_proxy, &byte, 1) == 1)
        head += byte;
    char host[64] = "";
    int port = 0;
    // The width 63 leaves room for the NUL in host[64]. A request line ending in ":8080/ HTTP/1.1"
    // gives port 8080. If the line does not match, the port stays 0 and the connect below fails.
    sscanf(head.c_str(), "GET http://%63[^:]:%d/ HTTP/1.1", host, &port);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &target.sin_addr);
    int onward = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(onward, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        const char forwarded[] = "GET / HTTP/1.1\r\nHost: probe\r\nVia: 1.1 parent\r\n\r\n";
        (void)!write(onward, forwarded, sizeof forwarded - 1);
    }
    // Neither connection gets an answer: the test is about what arrives at the probe's own
    // listener.
    close(onward);
    close(from_proxy);
}

} // namespace

TEST_F(StagesTest, TheProxyTestKeepsTheRequestAsTheParentForwardedIt)
{
    sockaddr_in address;
    int listener = loopback_listener(&address);
    int to_parent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds before any thread accepts, because the listener's backlog completes the connection.
    ASSERT_EQ(connect(to_parent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto* parent = new Socket(to_parent);
    connection->server = parent;
    text_set(&connection->request->method, "GET");
    text_set(&connection->request->proto, "http");
    // The parent has to run beside proxy_test, which waits for the forwarded request to come back
    // to it.
    std::thread forwarder(parent_forward, listener);
    proxy_test(connection);
    // Joined before the listener is closed, since the thread may still use it in accept.
    forwarder.join();
    close(listener);
    EXPECT_EQ(connection->server, parent) << "the parent socket is put back";
    EXPECT_EQ(connection->keepalive_server, 0);
    ASSERT_NE(connection->response, nullptr);
    // The forwarded request is kept in the response member, where its Via line can be read and the
    // fixture frees it.
    EXPECT_STREQ(connection->response->via, "1.1 parent");
    delete parent;
    connection->server = nullptr;
}

TEST_F(StagesTest, AProxyTestThatTimesOutKeepsNothingAndNeverPoolsTheParent)
{
    // A time-out of one second keeps the wait short, as no thread accepts the connection and
    // nothing is forwarded.
    EXPECT_EQ(item_load(general_.section(), GENERAL_ENTRIES,
                        {{GENERAL_ENABLED, "true"}, {GENERAL_TIMEOUT, "1"}}, {}, 1),
              1);
    sockaddr_in address;
    int listener = loopback_listener(&address);
    int to_parent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(to_parent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto* parent = new Socket(to_parent);
    connection->server = parent;
    // Starts at 1, so the 0 below shows that proxy_test itself cleared it.
    connection->keepalive_server = 1;
    // Remembered so that the check below can tell the very same header from a new one with equal
    // contents.
    HEADER* response = connection->response;
    text_set(&connection->request->method, "GET");
    text_set(&connection->request->proto, "http");
    proxy_test(connection);
    close(listener);
    EXPECT_EQ(connection->server, parent);
    EXPECT_EQ(connection->response, response) << "nothing kept";
    EXPECT_EQ(connection->keepalive_server, 0) << "the probe's answer would be left unread";
    // The test owns the parent socket; the member is cleared so that the fixture's clean-up does
    // not meet a dangling pointer.
    delete parent;
    connection->server = nullptr;
}
