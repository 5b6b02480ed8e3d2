// The request pipeline over socketpairs: refusals with their pages, status
// lines, log lines and records; malformed heads; request bodies; keep-alive
// and pipelined requests through the worker threads.
#include "request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "registry.h"
#include "section_types.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "threads.h"
#include "worker_scope.h"

namespace
{

// A file that does not exist reads as empty text, so a log that has not been written yet counts as
// having no records.
std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// The records of a record log: its lines but the legend and blank lines.
size_t records_in(const std::string& text)
{
    size_t count = 0;
    // For example, a legend line "#Fields", a blank line and one line of data count as 1.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') count++;
    return count;
}

// What the test's processors saw and grant.
unsigned granted_permissions = 0;
std::string seen_body;
// Reset by the fixture's constructor and not by serve, so a test that loops over requests and
// expects 0 is checking all requests so far.
int reqmod_runs = 0;
// Holds all one bits after a request without a length, which keeps "no length" apart from a length
// of 0.
uint64_t seen_length = 0;
int seen_chunked = -1;

// Assigns the whole permission set rather than adding to it, so a test decides exactly what a
// request may do. Returning 0 lets the authentication stage run on, as only a 1 stops it.
int grant(CONNECTION_T* connection, Filebuf*)
{
    connection->permissions = granted_permissions;
    return 0;
}

// Copies by size, because the buffer may hold zero bytes. A missing body and an empty one both end
// up as "", so tests use reqmod_runs to see whether the stage ran at all.
int observe(CONNECTION_T*, Filebuf* body)
{
    reqmod_runs++;
    seen_body = body != nullptr && body->size > 0 ? std::string(body->data, body->size) : "";
    return 0;
}

int observe_check(CONNECTION_T* connection, Filebuf*)
{
    const HEADER* request = connection->request;
    // The length field is read only when its flag is set, since a request without Content-Length
    // has no meaningful value there.
    seen_length = (request->flags & HEADER_LENGTH) ? request->content_length : ~0ull;
    seen_chunked = request->chunked;
    return 0;
}

// What one request got: the bytes sent back and whether the connection is
// kept.
struct SERVED {
    std::string bytes;
    int keepalive = -1;
    unsigned flags = 0;
};

// Gives each test a configured proxy with its own log files, pages and permissions, plus serve,
// which pushes one request through handle_request on the test's own thread. Three functions in the
// global registry grant access and note what the pipeline passed on.
class RequestTest : public ::testing::Test
{
protected:
    RequestTest()
    {
        general_entry(64 * 1024);
        threads_init();
        saved_templates_ = template_section;
        // Points the global at the fixture's own pages; the previous pointer is kept for the
        // destructor.
        template_section = &templates_;
        record_logs_to(dir_.file("access.log"), dir_.file("extended.log"));
        // The globals below outlive a test, so they are set afresh here. The default grant allows
        // proxy and CONNECT requests, and tests of refusals narrow it before they call serve.
        granted_permissions = ACCESS_PROXY | ACCESS_CONNECT;
        seen_body.clear();
        reqmod_runs = 0;
        seen_length = 0;
        seen_chunked = -1;
        processors.Add(grant, PROCESSOR_AUTH);
        processors.Add(observe, PROCESSOR_REQMOD);
        processors.Add(observe_check, PROCESSOR_REQCHECK);
    }
    // The body runs before the members are destroyed, so template_section is set back while
    // templates_ still exists. The three functions must leave the global registry too, or they
    // would run in later tests of the process.
    ~RequestTest() override
    {
        processors.Remove(grant);
        processors.Remove(observe);
        processors.Remove(observe_check);
        record_logs_to("", "");
        template_section = saved_templates_;
    }

    // Tests call this again to change the limits before they serve a request. The buffer size is
    // in bytes: with 4, a body of 5 is too large. The timeouts are kept short so that a waiting
    // request does not hold up the run.
    void general_entry(uint64_t upload_buffer, const std::string& connect_ports = "")
    {
        EXPECT_EQ(item_load(general_.section(), GENERAL_ENTRIES,
                            {{GENERAL_ENABLED, "true"},
                             {GENERAL_TIMEOUT, "2"},
                             {GENERAL_KEEPTIMEOUT, "2"},
                             {GENERAL_MAXUBUFFER, std::to_string(upload_buffer)},
                             {GENERAL_CPORTRANGE, connect_ports}},
                            {}, 1),
                  1);
    }

    // Sends text (then closes the sending side when close_after), serves one
    // request on the test's thread and collects what came back.
    SERVED serve(const std::string& text, bool close_after = false, int requests = 0)
    {
        TestClient client;
        CONNECTION_T* connection = socketpair_connection(&client, 7);
        connection->port = 3128;
        connection->interface = xstrdup("127.0.0.1");
        // A value above 0 presents this as a later request on a kept connection, where silence
        // from the client is normal.
        connection->requests = requests;
        // Client and handler share one thread, so the whole request is sent before the handler
        // starts.
        client.Send(text);
        // Closes only the sending direction: the handler sees the end of the input but could still
        // answer.
        if (close_after) shutdown(client.fd(), SHUT_WR);
        handle_request(connection);
        // Flushed before the client side is deleted, so that an answer still held in its buffer
        // reaches the socket.
        connection->client->Flush(2);
        SERVED served;
        // Copied out now, because the connection is freed before serve returns.
        served.keepalive = connection->keepalive_client;
        served.flags = connection->flags;
        request_free(connection);
        // The worker gives the server connection back after each request.
        delete connection->server;
        // Cleared after the delete, here and for the client, so that connection_free is not handed
        // a dangling pointer.
        connection->server = nullptr;
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        // Read last, when the proxy side is finished, so the bytes are the complete answer.
        served.bytes = drain(client.fd());
        return served;
    }

    // Reads the file anew at each call. Records pile up during a test, so tests compare the text
    // or the count before and after a request.
    std::string access_log() const { return file_text(dir_.file("access.log")); }
    std::string extended_log() const { return file_text(dir_.file("extended.log")); }

    // Clears the pointers after freeing them, because the connection itself is still to be freed
    // by the caller.
    static void request_free(CONNECTION_T* connection)
    {
        http_header_free(connection->request);
        http_header_free(connection->response);
        delete connection->request_body;
        connection->request = connection->response = nullptr;
        connection->request_body = nullptr;
    }
    // Everything the proxy wrote, up to its end of the socket.
    static std::string drain(int fd)
    {
        std::string bytes;
        char buffer[4096];
        struct pollfd watch = {fd, POLLIN, 0};
        // Ends at the end of the stream, at a read error, or after 200 ms without data, so a
        // socket left open cannot hang the test.
        while (poll(&watch, 1, 200) == 1) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }

    // Declared first and so destroyed last: the directory outlives the other members.
    TempDir dir_;
    // Captured at debug level because one test looks for the dump of the request head.
    CapturedLog log_{LOGLEVEL_DEBUG};
    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    TemplateSection* saved_templates_ = nullptr;
};

// With no line end in bytes the whole text comes back, so an empty answer gives an empty status
// line.
std::string status_line(const std::string& bytes)
{
    return bytes.substr(0, bytes.find("\r\n"));
}

// Expects a complete head. The blank line is kept, so even the last header is followed by a line
// end and a search for "\r\nName: value\r\n" can match it.
std::string head_of(const std::string& bytes)
{
    return bytes.substr(0, bytes.find("\r\n\r\n") + 4);
}

} // namespace

TEST_F(RequestTest, EachRefusalSendsItsPageStatusAndLogLineAndCloses)
{
    // The server of an unknown scheme is reached before the scheme is refused.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Nothing ever accepts. The system completes a connection from the listen queue, which is all
    // the unknown scheme case needs.
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The table below keeps a pointer into this string, so it has to live as long as the table.
    const std::string foo_request =
        "GET foo://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    // The status does not follow from being refused: the unknown scheme gets its page with a 200,
    // the others with a 404.
    struct Case {
        const char* request;
        unsigned permissions;
        const char* status;
        const char* page; // a text of the page
        const char* line; // the native log line
    } cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", ACCESS_CONNECT,
         "HTTP/1.1 404 Not Found", "Access denied",
         "Blocked Security Breach: 127.0.0.1 attempted an unacceptable protocol"},
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", ACCESS_PROXY, "HTTP/1.1 404 Not Found",
         "Access denied", "Blocked Security Breach: 127.0.0.1 attempted an unacceptable protocol"},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", ACCESS_PROXY,
         "HTTP/1.1 404 Not Found", "Access denied",
         "Blocked Security Breach: 127.0.0.1 attempted a CONNECT request"},
        {"GET / HTTP/1.1\r\n\r\n", ACCESS_TRANSPARENT | ACCESS_HOSTHEADER, "HTTP/1.1 404 Not Found",
         "File not found", "[IP:127.0.0.1] Breach: malformatted request header"},
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", ACCESS_TRANSPARENT, "HTTP/1.1 404 Not Found",
         "File not found", "[IP:127.0.0.1] Breach: malformatted request header"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:3128\r\n\r\n", ACCESS_TRANSPARENT | ACCESS_HOSTHEADER,
         "HTTP/1.1 404 Not Found", "File not found",
         "[IP:127.0.0.1] Breach: denied: transparent:3128"},
        {foo_request.c_str(), ACCESS_PROXY, "HTTP/1.1 200 OK", "Protocol not implemented",
         "[IP:127.0.0.1] Breach: protocol: foo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Has to be set before serve, because grant copies it to the connection while the request
        // is handled.
        granted_permissions = c.permissions;
        // Both logs grow from case to case, so each case is judged by what it adds to these
        // snapshots.
        std::string access_before = access_log(), extended_before = extended_log();
        SERVED served = serve(c.request);
        EXPECT_EQ(status_line(served.bytes), c.status);
        EXPECT_NE(served.bytes.find(c.page), std::string::npos) << served.bytes;
        std::string head = head_of(served.bytes);
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nProxy-Connection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(served.keepalive, 0);
        EXPECT_TRUE(log_.has(c.line)) << log_.text();
        EXPECT_EQ(records_in(access_log()) - records_in(access_before), 1u);
        EXPECT_EQ(records_in(extended_log()) - records_in(extended_before), 1u);
        // The record names the refused request.
        std::string method = std::string(c.request).substr(0, std::string(c.request).find(' '));
        // The log is only appended to, so cutting off the earlier length leaves the record of this
        // request.
        std::string record = access_log().substr(access_before.size());
        EXPECT_NE(record.find(" " + method + " "), std::string::npos) << record;
    }
    close(listener);
}

TEST_F(RequestTest, ConnectToAPortOutsideTheAllowedRangesIsRefused)
{
    // The default grant includes CONNECT, so it is the port range that refuses 8081 here and not
    // the permission.
    general_entry(0, "443");
    SERVED served = serve("CONNECT 127.0.0.1:8081 HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n");
    EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 404 Not Found");
    EXPECT_NE(served.bytes.find("Access denied"), std::string::npos);
    EXPECT_TRUE(log_.has("[IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8081"));
}

TEST_F(RequestTest, AnOriginFormRequestTakesItsDestinationFromTheHostHeader)
{
    granted_permissions = ACCESS_TRANSPARENT | ACCESS_HOSTHEADER;
    // Counts on nothing listening on port 1 of the loopback address: the failed connection gives a
    // quick 503 and shows that the request got as far as being routed. Many tests below use the
    // same address.
    SERVED served = serve("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    // Routed on as an absolute request: no Host refusal on the way.
    EXPECT_FALSE(log_.has("Breach")) << log_.text();
    EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 503 Connection Failed");
    std::string record = access_log();
    EXPECT_NE(record.find(" GET http://127.0.0.1:1/a?b=1 "), std::string::npos) << record;
}

TEST_F(RequestTest, AnUnreachableServerGetsA503AndOneRecordOfEachKind)
{
    SERVED served = serve("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 503 Connection Failed");
    // Not a refusal: the HTTP/1.1 client keeps its connection.
    EXPECT_EQ(served.keepalive, 1);
    EXPECT_NE(head_of(served.bytes).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(count_of(access_log(), " GET http://127.0.0.1:1/ "), 1u);
    // The extended log has the request in quotes followed by the status, so this text ties the 503
    // to this very request.
    EXPECT_EQ(count_of(extended_log(), "\"GET http://127.0.0.1:1/\" 503"), 1u);
}

namespace
{

// An origin on a free loopback port that reads one head and sends answer.
class OneAnswerOrigin
{
public:
    // Listens before the thread starts, so port is valid and a client can connect as soon as the
    // constructor returns. The answer is captured by value, as the parameter is gone by the time
    // the thread uses it.
    explicit OneAnswerOrigin(std::string answer)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // An EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        server_ = std::thread([this, answer] {
            struct pollfd watch = {listener_, POLLIN, 0};
            // Gives up after two seconds without a client; otherwise the join in the destructor
            // would wait forever when a request never gets here.
            if (poll(&watch, 1, 2000) != 1) return;
            int fd = accept(listener_, nullptr, nullptr);
            std::string head;
            char byte;
            // Reads byte by byte so as to stop right at the blank line, or earlier when the other
            // side closes.
            while (head.find("\r\n\r\n") == std::string::npos && read(fd, &byte, 1) == 1)
                head += byte;
            if (write(fd, answer.data(), answer.size()) < 0) head.clear();
            close(fd);
        });
    }
    ~OneAnswerOrigin()
    {
        // The thread uses the listener, so it has to end before the descriptor is closed.
        server_.join();
        close(listener_);
    }
    int port = 0;

private:
    int listener_ = -1;
    std::thread server_;
};

} // namespace

TEST_F(RequestTest, EveryAnswerFromTheHandlerHasOneRecordOfEachKind)
{
    struct Case {
        const char* method;
        std::string answer;
        const char* status;
    } cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "200"},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "204"},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200"},
        {"GET", "HTTP/1.1 2x0 Bad\r\n\r\n", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new origin per case, as each serves a single connection. Its destructor joins the
        // thread at the end of the round.
        OneAnswerOrigin origin(c.answer);
        std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
        std::string access_before = access_log(), extended_before = extended_log();
        SERVED served = serve(std::string(c.method) + " " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // "HTTP/1.1 " is 9 characters long, so the three from position 9 are the status code. For
        // the last case it is 400: the origin's unreadable "2x0" is not passed on.
        EXPECT_EQ(status_line(served.bytes).substr(9, 3), c.status) << served.bytes;
        std::string extended = extended_log().substr(extended_before.size());
        EXPECT_EQ(records_in(access_log()) - records_in(access_before), 1u);
        EXPECT_EQ(records_in(extended), 1u);
        EXPECT_NE(extended.find("\"" + std::string(c.method) + " " + url + "\" " + c.status),
                  std::string::npos)
            << extended;
    }
}

TEST_F(RequestTest, HeadsThatAreNoRequestGetNoAnswerAndClose)
{
    // A method with no target, an empty line, and a URL with an encoded line break in its host.
    // Unlike the malformed heads of the next test, these get no error page at all.
    const char* heads[] = {
        "GET\r\n\r\n",
        "\r\n\r\n",
        "GET http://a%0d%0ax.test/ HTTP/1.1\r\n\r\n",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        SERVED served = serve(head);
        EXPECT_EQ(served.bytes, "");
        EXPECT_EQ(served.keepalive, 0);
    }
    EXPECT_TRUE(log_.has("warning: request: invalid header recieved from 127.0.0.1"))
        << log_.text();
}

TEST_F(RequestTest, MalformedHeadsAreAnsweredBadRequestAndClosed)
{
    // In order: a length together with chunked coding, an unsupported coding, a length that is no
    // number, two different lengths, two Host headers, a folded line, a bare carriage return in a
    // name, an unsupported version, and a method with a character that is not allowed.
    const char* heads[] = {
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX\rA: 1\r\n\r\n",
        "GET http://a.test/ HTTP/2.0\r\n\r\n",
        "G(T http://a.test/ HTTP/1.1\r\n\r\n",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        // Even a request that cannot be parsed leaves a record, so the count must go up by exactly
        // one per head.
        std::string records_before = access_log();
        SERVED served = serve(head);
        EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(head_of(served.bytes).find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_EQ(served.keepalive, 0);
        EXPECT_EQ(reqmod_runs, 0) << "never passed on";
        EXPECT_EQ(records_in(access_log()) - records_in(records_before), 1u);
    }
}

TEST_F(RequestTest, ACutOrOverlongHeadIsNeverServed)
{
    // The head lacks its blank line and the client then stops sending. That end of input is logged
    // with the same line as a time-out.
    SERVED cut = serve("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n", true);
    EXPECT_EQ(cut.bytes, "");
    EXPECT_EQ(cut.keepalive, 0);
    EXPECT_TRUE(log_.has("request: timeout waiting for header from 127.0.0.1"));

    std::string huge =
        "GET http://a.test/ HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
    // The configured timeout is 2 seconds, so an answer within 1500 ms shows that the size ended
    // the request and not the wait.
    long long start = monotonic_ms();
    SERVED refused = serve(huge);
    EXPECT_LT(monotonic_ms() - start, 1500) << "refused at once, not at the time-out";
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(refused.keepalive, 0);
    EXPECT_EQ(reqmod_runs, 0);
}

TEST_F(RequestTest, ALaterRequestThatNeverComesEndsWithoutALogLine)
{
    // The last argument marks one request as already served. Compared with the cut head above, the
    // missing request is then an ordinary end of the connection and is not logged.
    SERVED served = serve("", true, 1);
    EXPECT_EQ(served.bytes, "");
    EXPECT_EQ(served.keepalive, 0);
    EXPECT_FALSE(log_.has("timeout waiting for header"));
}

TEST_F(RequestTest, AContentLengthBodyIsReadExactlyAndLeavesTheNextRequest)
{
    // Both requests arrive in one piece, and serve handles one. Reading past the 5 bytes would put
    // the start of the second request into seen_body.
    SERVED served = serve("POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                          "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seen_body, "hello");
    EXPECT_EQ(seen_length, 5u);
    EXPECT_EQ(served.keepalive, 1);
    EXPECT_FALSE(served.flags & CONNECTION_POSTSTREAM);
}

TEST_F(RequestTest, AChunkedBodyIsDechunkedAndPassedOnWithItsLength)
{
    // The chunks hold 5 and 6 bytes, so the body is passed on with length 11 and no longer marked
    // as chunked. The chunk extension and the trailer do not become part of the body.
    SERVED served = serve("POST http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(seen_body, "hello world");
    EXPECT_EQ(seen_length, 11u);
    EXPECT_EQ(seen_chunked, 0);
    EXPECT_EQ(served.keepalive, 1);
    EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 503 Connection Failed");
}

TEST_F(RequestTest, AnEmptyChunkedBodyIsPassedOnWithLengthZero)
{
    serve("POST http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    // An explicit 0: a request passed on without any length would leave all one bits here.
    EXPECT_EQ(seen_length, 0u);
    EXPECT_EQ(seen_chunked, 0);
}

TEST_F(RequestTest, ABadOrOversizedChunkedBodyIsRefusedAndNeverPassedOn)
{
    // A size that is not hexadecimal; data not followed by a line end; a chunk of 0x200000 =
    // 2097152 bytes against an upload buffer of 65536; and a size near the 64-bit range. The last
    // two are refused on the size line alone, as no data follows it.
    const char* bodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "5\r\nhelloXX0\r\n\r\n",
        "200000\r\n",
        "4000000000000001\r\n",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        SERVED served = serve(std::string("POST http://127.0.0.1:1/ HTTP/1.1\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n") +
                              body);
        // The client keeps its sending side open here, so the refusal comes from the content and
        // not from an end of input.
        EXPECT_EQ(status_line(served.bytes), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(served.keepalive, 0);
        EXPECT_EQ(reqmod_runs, 0);
    }
}

TEST_F(RequestTest, ABodyCutShortFailsTheRequestWithoutPassingItOn)
{
    // Cut inside a plain body, inside a chunk, and after a whole chunk but before the final chunk
    // of size 0. The last one shows that complete data is not enough without the end mark.
    const char* requests[] = {
        "POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel",
        "POST http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "POST http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // The client stops sending after the text, so the handler sees the end of the input
        // instead of waiting for the timeout.
        SERVED served = serve(request, true);
        EXPECT_EQ(served.bytes, "");
        EXPECT_EQ(served.keepalive, 0);
        EXPECT_TRUE(served.flags & CONNECTION_FAILED);
        EXPECT_EQ(reqmod_runs, 0);
    }
}

TEST_F(RequestTest, ABodyAboveTheUploadBufferStreamsAndItsAnswerCloses)
{
    // One byte less than the body of 5, so the body is left on the connection to be streamed
    // instead of being read into memory.
    general_entry(4);
    SERVED served = serve("POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(served.flags & CONNECTION_POSTSTREAM);
    EXPECT_EQ(seen_body, "") << "not read here";
    EXPECT_EQ(seen_length, 5u) << "the client's length is kept";
    EXPECT_TRUE(log_.has("request: content (5) exceeds maximum upload buffer size (4)"));
    // The body is still on the connection: it cannot be kept.
    EXPECT_EQ(served.keepalive, 0);
    EXPECT_NE(head_of(served.bytes).find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(RequestTest, ABodyOfExactlyTheUploadBufferIsReadWhole)
{
    // The limit is inclusive: a body of 5 with a buffer of 5 is still read whole, while the test
    // above streams it with a buffer of 4.
    general_entry(5);
    SERVED served = serve("POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(served.flags & CONNECTION_POSTSTREAM);
    EXPECT_EQ(seen_body, "hello");
}

TEST_F(RequestTest, AnUploadAboveTheAllowanceGetsTheUploadLimitPageAndCloses)
{
    struct Case {
        const char* name;
        std::string request;
        uint64_t allowance;
        bool refused;
        uint64_t uploaded;
    } cases[] = {
        {"one byte over", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 999, true,
         0},
        {"exactly the allowance", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 999\r\n\r\n",
         999, false, 999},
        {"no limit", "POST http://a.test/ HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
         TRANSFER_UNLIMITED, false, 1000},
        {"no body", "GET http://a.test/ HTTP/1.1\r\n\r\n", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        CONNECTION_T* connection = socketpair_connection(&client, 7);
        // Calls the check directly with nothing but a parsed head. No body is sent, because the
        // decision rests on the declared length.
        connection->request = http_header_parse_request(c.request.c_str());
        ASSERT_NE(connection->request, nullptr);
        // Starts at 1 so that a refusal, which turns it to 0, can be seen.
        connection->keepalive_client = 1;
        connection->upload_limit = c.allowance;
        size_t records_before = records_in(access_log());
        EXPECT_EQ(upload_quota_check(connection), c.refused ? 0 : 1);
        connection->client->Flush(2);
        EXPECT_EQ(connection->keepalive_client, c.refused ? 0 : 1);
        // An accepted upload is counted with its full declared length, a refused one with nothing:
        // 999 of 999 counts as 999, 1000 of 999 as 0.
        EXPECT_EQ(connection->uploaded, c.uploaded);
        request_free(connection);
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        // Drained for accepted cases too, since the check must not write to the client when it
        // lets the request go on.
        std::string bytes = drain(client.fd());
        EXPECT_EQ(records_in(access_log()) - records_before, c.refused ? 1u : 0u);
        if (!c.refused) {
            EXPECT_EQ(bytes, "");
            continue;
        }
        EXPECT_EQ(status_line(bytes), "HTTP/1.1 200 OK");
        EXPECT_NE(bytes.find("Upload transfer limit exceeded"), std::string::npos) << bytes;
        EXPECT_NE(head_of(bytes).find("\r\nConnection: close\r\n"), std::string::npos) << bytes;
    }
}

TEST_F(RequestTest, TheDebugDumpOfAHeadMasksCredentials)
{
    serve("GET http://127.0.0.1:1/ HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"
          "Cookie: s=secret\r\n\r\n");
    // Makes sure that the dump was written at all; otherwise the missing credentials below would
    // prove nothing.
    EXPECT_TRUE(log_.has("request: [IP:127.0.0.1] headers:\n")) << log_.text();
    // The scheme stays readable and the value after it is replaced.
    EXPECT_TRUE(log_.has("Proxy-Authorization: Basic *****"));
    EXPECT_FALSE(log_.has("dXNlcjpwdw==")) << log_.text();
    EXPECT_FALSE(log_.has("secret"));
}

TEST_F(RequestTest, AHeadRequestIsMarked)
{
    SERVED served = serve("HEAD http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(served.flags & CONNECTION_HEAD);
}

TEST_F(RequestTest, XForwardedForCountsOnlyFromATrustedForwarder)
{
    PlainSection access("access");
    const std::string request =
        "GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Forwarded-For: 10.9.9.9, 10.1.2.3\r\n\r\n";
    // Served before any forwarder is listed, so the header is ignored and the address does not
    // reach the log.
    serve(request);
    EXPECT_EQ(count_of(access_log(), " 10.1.2.3 "), 0u) << "empty list: never believed";

    access.globals.at(1, Field::IP_RANGE_LIST).ips = IpRangeList("127.0.0.1");
    serve(request);
    EXPECT_EQ(count_of(access_log(), " 10.1.2.3 "), 1u) << access_log();
    EXPECT_EQ(count_of(access_log(), " 10.9.9.9 "), 0u) << "only the last address counts";

    access.globals.at(1, Field::IP_RANGE_LIST).ips = IpRangeList("10.0.0.1");
    serve(request);
    // The log still holds the record of the second request, so an unchanged count of 1 means that
    // the third did not use the header.
    EXPECT_EQ(count_of(access_log(), " 10.1.2.3 "), 1u) << "not from this peer";
}

namespace
{

// Unlike serve, it frees nothing: the connection has to stay usable for the client's next request.
void serve_through_pipeline(CONNECTION_T* connection)
{
    handle_request(connection);
}

// The test's grant as the request's authentication for the length of a scope.
class GrantScope
{
public:
    explicit GrantScope(unsigned permissions)
    {
        // Set before grant is registered, so no request can be handled with the permissions of an
        // earlier test.
        granted_permissions = permissions;
        processors.Add(grant, PROCESSOR_AUTH);
    }
    ~GrantScope() { processors.Remove(grant); }
    // A copy would remove grant from the registry a second time, possibly while the original scope
    // is still in use.
    GrantScope(const GrantScope&) = delete;
    GrantScope& operator=(const GrantScope&) = delete;
};

// The built-in pages in force for the length of a scope.
class TemplatesScope
{
public:
    // The old pointer is saved in the initializer, before the body replaces it.
    TemplatesScope() : saved_(template_section) { template_section = &templates_; }
    ~TemplatesScope() { template_section = saved_; }
    TemplatesScope(const TemplatesScope&) = delete;
    TemplatesScope& operator=(const TemplatesScope&) = delete;

private:
    TemplateSection templates_;
    TemplateSection* saved_;
};

} // namespace

// Uses no fixture, so the pages and the grant come from scope objects instead, and the requests
// are served by worker threads rather than the test's own.
TEST(RequestWorkers, KeptAliveAndPipelinedRequestsAreServedInOrderOnOneConnection)
{
    WorkerScope workers;
    TemplatesScope templates;
    GrantScope grant_proxy(ACCESS_PROXY);
    // Set before the pool starts, so a worker finds its handler from the first connection on.
    worker_request_handler = serve_through_pipeline;
    ASSERT_GE(workers.PoolStart(), 0);
    TestClient client = workers.Accept();
    // Both requests go out in one Send, so the second may already be waiting while the first is
    // answered. It asks for the close, which is why the two answers must differ in their
    // Connection header.
    client.Send("GET http://127.0.0.1:1/a HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET http://127.0.0.1:1/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string heads[2];
    for (std::string& head : heads) {
        // Collects the head up to the blank line, which is not added. Each line keeps its own line
        // end, so the header searches below still work.
        for (std::string line = client.Line(); line != "\r\n"; line = client.Line()) {
            ASSERT_NE(line, "timeout");
            ASSERT_NE(line, "") << "closed early";
            head += line;
        }
        size_t at = head.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << head;
        // 16 is the length of "Content-Length: ", so the number starts right there; atoi stops at
        // the line end.
        int length = atoi(head.c_str() + at + 16);
        std::string page;
        // The page has to be read completely, or its remainder would be taken for the head of the
        // second answer.
        while (static_cast<int>(page.size()) < length) {
            std::string line = client.Line();
            ASSERT_NE(line, "timeout");
            page += line;
        }
    }
    EXPECT_EQ(status_line(heads[0]), "HTTP/1.1 503 Connection Failed");
    EXPECT_NE(heads[0].find("\r\nConnection: keep-alive\r\n"), std::string::npos) << heads[0];
    EXPECT_EQ(status_line(heads[1]), "HTTP/1.1 503 Connection Failed");
    EXPECT_NE(heads[1].find("\r\nConnection: close\r\n"), std::string::npos) << heads[1];
    // After the second answer the proxy has to close by itself, as the client never closes its own
    // side.
    EXPECT_TRUE(client.ClosedWithin(5000));
}
