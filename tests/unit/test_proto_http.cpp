/*
 * Runs the HTTP handler through exchanges between a scripted origin on loopback and a client on a
 * socket pair, then checks what each end received. Most tests build an Origin from raw answers,
 * pass a request text to exchange and read the OUTCOME, the origin's recorded requests and the
 * captured log. exchange opens the server side, runs protocol_http and lets worker_cleanup pool or
 * delete the server socket, so a later exchange in the same test can meet a connection an earlier
 * one left. Settings go in through general_set before the exchange they are for. Two tests use a
 * real nginx as the origin.
 */
#include "proto_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ntlm.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blowfish.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "registry.h"
#include "section_types.h"
#include "serverpool.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "upstream.h"

namespace
{

// Waits of these tests; a hang fails at this bound instead of blocking.
constexpr int WAIT_SECONDS = 2;

// A closed or broken peer counts as readable too, because poll reports it as an event; the read
// that follows then tells the end. A time-out and an interrupted poll both give false.
bool wait_readable(int fd, int ms)
{
    pollfd watch = {fd, POLLIN, 0};
    return poll(&watch, 1, ms) == 1;
}

// send may take fewer bytes than offered, so the loop goes on from what was taken. MSG_NOSIGNAL
// turns a write to a closed peer into a plain false instead of a signal. An empty string sends
// nothing and gives true.
bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// In an answer: recognised only at its very start, where serve strips it before sending. Anywhere
// else it would go out as text.
const std::string CLOSE = "<close>";
// In an answer: the origin sends what came before, then the rest a moment
// later, in segments of their own.
const std::string PAUSE = "<pause>";

// "he<pause>llo" goes out as "he", a wait of 20 ms, then "llo". The pieces stay apart on the wire
// because accept_loop sets TCP_NODELAY. Without a mark the loop body does not run and the whole
// text goes out at once.
bool write_pieces(int fd, const std::string& bytes)
{
    size_t from = 0;
    for (size_t at; (at = bytes.find(PAUSE, from)) != std::string::npos; from = at + PAUSE.size()) {
        if (!write_all(fd, bytes.substr(from, at - from))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return write_all(fd, bytes.substr(from));
}

// One request as the origin received it: the head through its blank line
// and a Content-Length body; empty at the peer's close or after the wait.
std::string request_read(int fd)
{
    std::string got;
    char bytes[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    // want stays 0 until the blank line is found, so the first condition keeps the loop going
    // through the head. After that it is the head, its 4 closing bytes and the announced body: a
    // head end at 100 with a length of 7 makes 111.
    while (head_end == std::string::npos || got.size() < want) {
        if (!wait_readable(fd, WAIT_SECONDS * 1000)) return "";
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) return "";
        got.append(bytes, size_t(n));
        if (head_end == std::string::npos &&
            (head_end = got.find("\r\n\r\n")) != std::string::npos) {
            want = head_end + 4;
            // The search ignores case and covers the body bytes already read as well, so a match
            // counts only when it lies before the head's end. The searched text is 17 characters
            // long, which is the offset of the number; atoll skips the space before it.
            const char* length = strcasestr(got.c_str(), "\r\nContent-Length:");
            if (length != nullptr && size_t(length - got.c_str()) < head_end)
                want += size_t(atoll(length + 17));
        }
    }
    return got;
}

// A scripted origin on a free loopback port. Connection i answers each
// request with scripts[i][k] in turn; an answer "" closes without one, an
// answer that starts with CLOSE closes right after it.
// After its last answer a connection stays open until the peer closes it
// or the origin stops, so it can be pooled.
class Origin
{
public:
    // Port 0 in the address lets the kernel pick a free one, and getsockname reads it back. The
    // socket already listens and port is set before the thread starts, so a client may connect as
    // soon as the constructor returns.
    explicit Origin(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The acceptor is joined first because it appends to served_; only then can the list be
    // walked. The serving threads see stop_ within 50 ms when idle, or after the wait in
    // request_read when a request is still awaited. After refuse the listener is -1 and already
    // closed.
    ~Origin()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread& served : served_)
            served.join();
        if (listener_ != -1) close(listener_);
    }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    // Gives a copy, taken under the lock, because serving threads may still append. serve records
    // a request before it answers it, so a client that has its answer finds the request here.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int accepted() const { return accepted_; }
    // Connections past their last answer close, as a server's idle time-out
    // closes them; back once they all have.
    void hang_up()
    {
        // Idle connections look at the flag about every 50 ms, so 200 waits of 5 ms, one second in
        // all, leave room for several looks. The flag stays set: connections that run out of
        // answers later close at once too.
        hanging_up_ = true;
        for (int waits = 0; idle_ > 0 && waits < 200; waits++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(idle_, 0);
    }
    // New connections are refused from now on; open ones go on.
    void refuse()
    {
        // The accept thread polls listener_ without a lock, so the socket may be closed only after
        // that thread has left its loop. Closing earlier could leave it polling a descriptor
        // number that something else has since been given. The -1 keeps the destructor from
        // closing it again.
        refusing_ = true;
        while (!stopped_accepting_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(listener_);
        listener_ = -1;
    }

    int port = 0;

private:
    // Polls in steps of 50 ms so that stop_ and refusing_ are noticed without a connection coming
    // in. stopped_accepting_ is set last, after the final use of the listener, which is what
    // refuse waits for.
    void accept_loop()
    {
        while (!stop_ && !refusing_) {
            if (!wait_readable(listener_, 50)) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Without this, small writes could be held back and joined with later ones, and the
            // pieces of write_pieces might arrive as one.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The counter's old value is the index, so the first connection takes scripts_[0]. A
            // connection past the last script gets {""}: its request is read and recorded, then it
            // is closed without an answer. An unexpected extra connection thus shows up as a
            // missing answer and in accepted().
            size_t index = size_t(accepted_++);
            std::vector<std::string> script =
                index < scripts_.size() ? scripts_[index] : std::vector<std::string>{""};
            // The thread gets its own copy of the script, since the local one ends with this turn
            // of the loop.
            served_.emplace_back([this, fd, script] { serve(fd, script); });
        }
        stopped_accepting_ = true;
    }

    // Answers requests in order on one connection. An empty request means the peer closed or
    // stayed silent for the whole wait; the loop then ends early and the connection goes to the
    // idle part below, where a closed peer is noticed.
    void serve(int fd, const std::vector<std::string>& script)
    {
        for (const std::string& answer : script) {
            std::string request = request_read(fd);
            if (request.empty()) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            // rfind with position 0 looks at the start alone, so this is a "starts with" check;
            // the tests below use the same form on what the client received.
            bool closes = answer.rfind(CLOSE, 0) == 0;
            std::string bytes = closes ? answer.substr(CLOSE.size()) : answer;
            // An empty answer closes before anything is written. With CLOSE the bytes are written
            // first and the close follows them, so the client's side reads the data and then the
            // end.
            if (answer.empty() || !write_pieces(fd, bytes) || closes) {
                close(fd);
                return;
            }
        }
        // All answers are given. The byte is only peeked at, so a further request stays unread and
        // unanswered while the connection remains open; a result of 0 or less means the peer has
        // gone.
        char byte;
        idle_++;
        while (!stop_ && !hanging_up_)
            if (wait_readable(fd, 50) && recv(fd, &byte, 1, MSG_PEEK) <= 0) break;
        // Closed before idle_ goes down, so that hang_up, which waits for 0, returns with the
        // descriptors really closed.
        close(fd);
        idle_--;
    }

    std::vector<std::vector<std::string>> scripts_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<bool> stopped_accepting_{false};
    std::atomic<bool> hanging_up_{false};
    // Connections past their last answer and not yet closed; raised and lowered by serve, watched
    // by hang_up.
    std::atomic<int> idle_{0};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    // Appended to by the accept thread alone and read by the destructor after that thread has
    // ended, so it needs no lock.
    std::vector<std::thread> served_;
    // Guards requests_, which several serving threads write and the test's thread reads.
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// What one exchange left behind.
struct OUTCOME {
    // The negative value of protocol_start when no server side could be opened; otherwise what
    // protocol_http returned.
    int result = 0;
    std::string client; // every byte the client received
    unsigned flags = 0;
    int keepalive_client = 0;
    int keepalive_server = 0;
    uint64_t downloaded = 0;
    bool has(const std::string& part) const { return client.find(part) != std::string::npos; }
    bool failed() const { return flags & CONNECTION_FAILED; }
};

// The text after the head the client received.
std::string body_of(const std::string& client)
{
    // Cuts at the first blank line, so later ones stay part of the body, such as the end of a
    // chunked one. Text without a blank line gives "", the same as an empty body. The origin's
    // recorded requests go through it as well.
    size_t end = client.find("\r\n\r\n");
    return end == std::string::npos ? "" : client.substr(end + 4);
}

// A worker's part around the handler: a connection with a socketpair
// client, the request parsed from text, the server side opened by
// protocol_start, and the server socket pooled afterwards when it may be.
class ProtoHttpTest : public ::testing::Test
{
protected:
    // The pool and the template list are reached through globals, which are pointed at this
    // fixture's own objects so that each test starts with an empty pool. SIGPIPE is ignored
    // because a write to a peer that has closed would otherwise end the whole test program.
    void SetUp() override
    {
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        saved_templates_ = template_section;
        template_section = &templates_;
        global->serverpool = &pool_;
        general_set({});
    }
    // Also runs when an ASSERT has left the test early, so a frozen clock does not leak into the
    // next test. The globals are reset here, before the members they point at are destroyed.
    void TearDown() override
    {
        clock_thaw();
        global->serverpool = nullptr;
        template_section = saved_templates_;
        signal(SIGPIPE, saved_pipe_);
    }

    // The one general entry, for every connection: short waits and the
    // given fields, loaded as a configuration file gives them.
    void general_set(FIELD_TEXTS texts)
    {
        // These three are added after the caller's fields. The time-outs equal the origin's own
        // wait, so a server that stays silent is given up after about 2 seconds.
        texts.emplace_back(GENERAL_ENABLED, "true");
        texts.emplace_back(GENERAL_CTIMEOUT, std::to_string(WAIT_SECONDS));
        texts.emplace_back(GENERAL_TIMEOUT, std::to_string(WAIT_SECONDS));
        EXPECT_EQ(item_load(general_.section(), GENERAL_ENTRIES, texts, {}, 1), 1);
    }

    // Builds the request as a client sends it to a proxy, with the full URL in the first line.
    // Each line in lines has to bring its own line end, since the blank line is appended right
    // behind it. Tests for other methods replace the first three characters, "GET".
    static std::string get(int port, const std::string& path = "/x", const char* version = "1.1",
                           const std::string& lines = "")
    {
        return "GET http://127.0.0.1:" + std::to_string(port) + path + " HTTP/" + version +
               "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + lines + "\r\n";
    }

    // Plays one request through the handler: make the client pair, parse the text, let prepare
    // adjust the connection, open the server side, run protocol_http, copy the results, clean up.
    // Text that does not parse fails the test but still goes through the clean-up, so the reader
    // thread is joined in either case.
    OUTCOME exchange(const std::string& request_text,
                     const std::function<void(CONNECTION_T*)>& prepare = {})
    {
        OUTCOME outcome;
        CONNECTION_T* connection = connection_new();
        // An address that appears nowhere else in a request, so the forwarded-for test can look
        // for it in what the origin received.
        connection->ip = xstrdup("192.0.2.9");
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection->client = new Socket(fds[0]);
        // Set before prepare runs, which may hand this end to a thread of its own.
        client_end = fds[1];
        // The client's end is drained while the handler works. An answer larger than the socket
        // buffer, like nginx's 300000 bytes, would otherwise block the handler's write with nobody
        // reading.
        std::thread reader([&] {
            char bytes[16384];
            ssize_t n;
            while (wait_readable(fds[1], 10 * 1000) && (n = read(fds[1], bytes, sizeof bytes)) > 0)
                outcome.client.append(bytes, size_t(n));
        });
        connection->request = http_header_parse_request(request_text.c_str());
        EXPECT_NE(connection->request, nullptr) << request_text;
        if (connection->request != nullptr) {
            connection->flags |= CONNECTION_PROCESS;
            // Only a request version of 2 starts out with a kept client connection. The "1.1"
            // cases below end with 1 where nothing forbids it, and the "1.0" cases with 0.
            connection->keepalive_client = connection->request->version == 2 ? 1 : 0;
            if (prepare) prepare(connection);
            // prepare may have opened the server side itself.
            int fd = connection->server ? connection->server->fd : protocol_start(connection);
            // A negative descriptor skips the handler and becomes the result itself.
            outcome.result = fd < 0 ? fd : protocol_http(connection);
        }
        // Copied now because worker_cleanup frees the connection.
        outcome.flags = connection->flags;
        outcome.keepalive_client = connection->keepalive_client;
        outcome.keepalive_server = connection->keepalive_server;
        outcome.downloaded = connection->downloaded;
        worker_cleanup(connection);
        // Joined after the clean-up, since the reader stops only when the handler's end of the
        // pair is closed or 10 seconds pass without a byte. outcome.client may be used once it has
        // ended.
        reader.join();
        close(fds[1]);
        return outcome;
    }

    // Ends an exchange as a worker would. The server socket goes to the pool only when the handler
    // left keepalive_server at 1, nothing failed and there is a socket; otherwise it is deleted.
    // The pool entry is filed under protocol, host, port, credentials and route, so a later
    // request has to agree in these to find it.
    void worker_cleanup(CONNECTION_T* connection)
    {
        HEADER* request = connection->request;
        bool reusable = connection->keepalive_server == 1 &&
                        !(connection->flags & CONNECTION_FAILED) && connection->server != nullptr;
        // This has to come before the request is freed, because the pool's key is read from it.
        if (reusable)
            pool_.Add(connection->server, request->proto, request->host, request->port,
                      request->user, request->password, serverpool_route(connection));
        else
            delete connection->server;
        // From here the socket belongs to the pool or is gone; the connection must not point to it
        // when connection_free runs. The other members are cleared for the same reason.
        connection->server = nullptr;
        delete connection->client;
        connection->client = nullptr;
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = connection->response = nullptr;
        delete connection->request_body;
        connection->request_body = nullptr;
        connection_free(connection);
    }

    // A template item for every profile: name served from file with code.
    void template_add(const std::string& name, const std::string& file, int code)
    {
        // The kind is left at its default, a file.
        EXPECT_EQ(item_load(templates_, 0,
                            {{TEMPLATE_ENABLED, "true"},
                             {TEMPLATE_NAME, name},
                             {TEMPLATE_FILE, file},
                             {TEMPLATE_MIME, "text/plain"},
                             {TEMPLATE_CODE, std::to_string(code)}}),
                  1);
    }

    // Gathers lines over the whole test, so a search also finds those of earlier exchanges. A test
    // that is after one exchange notes the text's length first and searches from there.
    CapturedLog log{LOGLEVEL_DEBUG | LOGLEVEL_REQUEST | LOGLEVEL_WARNING};
    // The client's end of the exchange under way, for prepare to act on.
    int client_end = -1;

private:
    // Declared first of these, so it is set up before the settings, templates and pool and
    // outlives them.
    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    ServerPool pool_;
    TemplateSection* saved_templates_ = nullptr;
    sighandler_t saved_pipe_ = SIG_DFL;
};

// The length matches the 5 bytes of the body, so the handler can tell the end without a close and
// the connection can serve again.
const std::string OK_HELLO =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
// Chunks of 5 and 6 bytes make 11 bytes of data. The chunk extension and the trailer are there to
// check that neither reaches the client.
const std::string CHUNKED_HELLO_WORLD =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";

} // namespace

// Checks how the server's framing is turned into the client's. A chunked body goes to a 1.1 client
// as chunks and to a 1.0 client with a length, here 5 + 6 = 11, which is known only once the body
// has been held whole. A body that ends with the close ends the client connection too. Bytes
// without a status line are taken as a body and get a 200 head. An answer with both a length and
// chunks is relayed as chunks, but its server connection is not kept.
TEST_F(ProtoHttpTest, ResponsesReachTheClientWithTheirFraming)
{
    // client_has and client_lacks are searched in everything the client received, body included;
    // body must match exactly, chunk lines and all.
    struct Case {
        const char* name;
        std::string answer;
        const char* version;
        std::vector<std::string> client_has;
        std::vector<std::string> client_lacks;
        std::string body;
        int keepalive_server;
        int keepalive_client;
    } cases[] = {
        {"length streamed",
         OK_HELLO,
         "1.1",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"},
         {},
         "hello",
         1,
         1},
        {"chunked re-framed for 1.1",
         CHUNKED_HELLO_WORLD,
         "1.1",
         {"Transfer-Encoding: chunked\r\n"},
         {"Content-Length", "X-Trailer", "ext"},
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         1,
         1},
        {"chunked held for 1.0",
         CHUNKED_HELLO_WORLD,
         "1.0",
         {"Content-Length: 11\r\n", "Connection: close\r\n"},
         {"chunked"},
         "hello world",
         1,
         0},
        {"empty chunked body held for 1.0",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "1.0",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"},
         {"chunked"},
         "",
         1,
         0},
        {"close-delimited",
         CLOSE + "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
         "1.1",
         {"Connection: close\r\n"},
         {"Content-Length"},
         "until the end",
         0,
         0},
        {"length and chunked: chunked wins",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "1.1",
         {"Transfer-Encoding: chunked\r\n"},
         {"Content-Length"},
         "5\r\nhello\r\n0\r\n\r\n",
         0,
         1},
        {"HTTP/0.9 answer",
         CLOSE + "no head at all\n",
         "1.1",
         {"HTTP/1.1 200 OK\r\n"},
         {},
         "no head at all\n",
         0,
         0},
        {"HTTP/1.0 server",
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "1.1",
         {"Content-Length: 5"},
         {},
         "hello",
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new origin for each case, so its script starts again at connection 0.
        Origin origin({{c.answer}});
        OUTCOME outcome = exchange(get(origin.port, "/x", c.version));
        EXPECT_EQ(outcome.result, 1);
        for (const std::string& part : c.client_has)
            EXPECT_TRUE(outcome.has(part)) << part << " in\n" << outcome.client;
        for (const std::string& part : c.client_lacks)
            EXPECT_FALSE(outcome.has(part)) << part << " in\n" << outcome.client;
        EXPECT_EQ(body_of(outcome.client), c.body);
        EXPECT_EQ(outcome.keepalive_server, c.keepalive_server);
        EXPECT_EQ(outcome.keepalive_client, c.keepalive_client);
        EXPECT_FALSE(outcome.failed());
    }
}

// The same 5-byte answer is cut at different places: inside a header name, before the blank line,
// between head and body, inside the body and inside a chunk. The client must get the same head and
// body each time, and the server connection must stay reusable, which shows that the end was found
// exactly.
TEST_F(ProtoHttpTest, AnswersInPiecesReachTheClientWhole)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    struct Case {
        const char* name;
        std::string answer;
        const char* version;
    } cases[] = {
        {"head cut inside a line", head + "Content-Le" + PAUSE + "ngth: 5\r\n\r\nhello", "1.1"},
        {"blank line alone", head + "Content-Length: 5\r\n" + PAUSE + "\r\nhello", "1.1"},
        {"body after the head", head + "Content-Length: 5\r\n\r\n" + PAUSE + "hello", "1.1"},
        {"body in the segment of the head's end", head + PAUSE + "Content-Length: 5\r\n\r\nhello",
         "1.1"},
        {"body cut", head + "Content-Length: 5\r\n\r\nhe" + PAUSE + "llo", "1.1"},
        {"chunked held for 1.0, cut in a chunk",
         head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhe" + PAUSE + "llo\r\n0\r\n\r\n", "1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin({{c.answer}});
        OUTCOME outcome = exchange(get(origin.port, "/x", c.version));
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.client.rfind(head, 0), 0u) << outcome.client;
        EXPECT_TRUE(outcome.has("Content-Length: 5\r\n")) << outcome.client;
        EXPECT_EQ(body_of(outcome.client), "hello");
        EXPECT_EQ(outcome.keepalive_server, 1);
        EXPECT_FALSE(outcome.failed());
    }
}

// The HEAD and 304 answers announce 5 bytes that do not follow. A handler that waited for them
// would run into its time-out, so the method and the status have to decide before the length does.
TEST_F(ProtoHttpTest, AnswersWithoutBodyGoOutAsHeadsOnly)
{
    struct Case {
        const char* name;
        const char* method;
        std::string answer;
        std::string expect_head;
    } cases[] = {
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 "},
        {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 304 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin({{c.answer}});
        std::string request = get(origin.port);
        request.replace(0, 3, c.method);
        OUTCOME outcome = exchange(request);
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.client.rfind(c.expect_head, 0), 0u) << outcome.client;
        EXPECT_EQ(body_of(outcome.client), "");
        EXPECT_FALSE(outcome.failed());
        // The client connection stays usable: nothing was left unread.
        EXPECT_EQ(outcome.keepalive_client, 1);
    }
}

// Both heads are sent in one write, so the final one may already lie in the bytes read along with
// the interim one and must not be lost with it. Nothing of the interim answer may show in the
// client's text.
TEST_F(ProtoHttpTest, InterimAnswersAreSkippedForTheFinalOne)
{
    for (const char* interim : {"100 Continue", "103 Early Hints"}) {
        SCOPED_TRACE(interim);
        std::string answers =
            std::string("HTTP/1.1 ") + interim + "\r\nLink: </s.css>\r\n\r\n" + OK_HELLO;
        Origin origin({{answers}});
        OUTCOME outcome = exchange(get(origin.port));
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.client.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << outcome.client;
        EXPECT_EQ(body_of(outcome.client), "hello");
        EXPECT_EQ(outcome.client.find(interim), std::string::npos);
    }
}

// A body that ends too early still gives result 1; the failure shows in the CONNECTION_FAILED flag
// and in both keep-alive values being 0. What was already relayed stays with the client, for
// example 5 of 9 announced bytes, but no last chunk follows it. A chunk with "XX" where its line
// end belongs is relayed with a proper line end, and nothing after it goes out.
TEST_F(ProtoHttpTest, BodyCutShortIsNeverPresentedAsComplete)
{
    struct Case {
        const char* name;
        std::string answer;
        const char* version;
        std::string body; // what the client may have
    } cases[] = {
        {"length streamed", CLOSE + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "1.1",
         "hello"},
        {"chunked streamed: no last chunk",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "1.1",
         "5\r\nhello\r\n"},
        {"chunk cut inside its data",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", "1.1",
         "9\r\nhello"},
        {"chunk size past the largest body",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000000000000001\r\nhello",
         "1.1", ""},
        {"chunk without its line end",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         "1.1", "5\r\nhello\r\n"},
        {"trailers cut",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: y\r\n",
         "1.1", "5\r\nhello\r\n"},
        {"held for 1.0: nothing sent",
         CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "1.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin({{c.answer}});
        OUTCOME outcome = exchange(get(origin.port, "/x", c.version));
        EXPECT_EQ(outcome.result, 1);
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.keepalive_client, 0);
        EXPECT_EQ(outcome.keepalive_server, 0);
        // For 1.0 the body is held, so not even a head may have gone out. body_of would also give
        // "" for a head without a body, so the whole text is compared.
        if (c.version == std::string("1.0"))
            EXPECT_EQ(outcome.client, "");
        else
            EXPECT_EQ(body_of(outcome.client), c.body);
    }
}

// When the head itself cannot be used, nothing of the server's answer is passed on: the client
// gets a 400 page, the result is -1 and neither connection is kept. The heads fail by a status of
// 999, by a length with a letter behind the digit, and by a close before the blank line.
TEST_F(ProtoHttpTest, UnusableResponseHeadsGiveTheBadResponsePage)
{
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"status out of range", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n"},
        {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
        {"head cut by the close", CLOSE + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin({{c.answer}});
        OUTCOME outcome = exchange(get(origin.port));
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.client.rfind("HTTP/1.1 400 ", 0), 0u) << outcome.client;
        EXPECT_EQ(outcome.keepalive_server, 0);
        EXPECT_EQ(outcome.keepalive_client, 0);
        EXPECT_TRUE(log.has("Bad response from server"));
    }
}

// The origin takes the request and closes. On a new connection that is final: one accepted
// connection shows that no second try was made, unlike with a pooled one.
TEST_F(ProtoHttpTest, FreshConnectionWithoutAnswerGivesNoConnect)
{
    // A capture of its own, because the fixture's log is not set to the advice level.
    CapturedLog advice(LOGLEVEL_ADVICE);
    Origin origin({{""}});
    OUTCOME outcome = exchange(get(origin.port));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.client.rfind("HTTP/1.1 503 ", 0), 0u) << outcome.client;
    EXPECT_EQ(origin.accepted(), 1);
    EXPECT_TRUE(advice.has("purge dns"));
}

TEST_F(ProtoHttpTest, ConnectionRefusedIsAConnectFailure)
{
    Origin origin({});
    int port = origin.port;
    {
        // A port nobody listens on any more.
        Origin gone({});
        port = gone.port;
    }
    OUTCOME outcome = exchange(get(port));
    EXPECT_EQ(outcome.result, ERR_NOCONNECT);
}

// Both answers belong to connection 0. Had the second request opened a new connection, it would
// have met the default script and got no answer.
TEST_F(ProtoHttpTest, KeptServerConnectionServesTheNextRequest)
{
    Origin origin({{OK_HELLO, OK_HELLO}});
    OUTCOME first = exchange(get(origin.port, "/one"));
    OUTCOME second = exchange(get(origin.port, "/two"));
    EXPECT_EQ(body_of(first.client), "hello");
    EXPECT_EQ(body_of(second.client), "hello");
    EXPECT_FALSE(first.flags & CONNECTION_POOLED);
    EXPECT_TRUE(second.flags & CONNECTION_POOLED);
    EXPECT_EQ(origin.accepted(), 1);
}

// A pooled connection may die just as it is used again. For GET and HEAD the request is sent once
// more on a new connection, so the origin records /one, /two and /two, three in all. DELETE might
// have taken effect already, so it is not repeated: two requests and a 503 page.
TEST_F(ProtoHttpTest, DeadPooledConnectionIsRetriedOnlyForRepeatableMethods)
{
    struct Case {
        const char* method;
        bool resent;
    } cases[] = {{"GET", true}, {"HEAD", true}, {"DELETE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // The first connection answers once, then closes on the next request.
        Origin origin({{OK_HELLO, ""}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
        exchange(get(origin.port, "/one"));
        std::string request = get(origin.port, "/two");
        request.replace(0, 3, c.method);
        OUTCOME outcome = exchange(request);
        EXPECT_TRUE(outcome.flags & CONNECTION_POOLED || origin.accepted() == 2);
        if (c.resent) {
            EXPECT_EQ(outcome.client.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << outcome.client;
            EXPECT_EQ(origin.requests().size(), 3u);
        } else {
            EXPECT_EQ(outcome.client.rfind("HTTP/1.1 503 ", 0), 0u) << outcome.client;
            EXPECT_EQ(origin.requests().size(), 2u);
        }
    }
}

// The handler waits for an answer that does not come, and the client shuts its sending side after
// 200 ms, well within the 2-second time-out. Losing the client must not be taken for a dead pooled
// connection, which would send the GET again on a new one.
TEST_F(ProtoHttpTest, ClientThatLeavesWhileTheServerThinksIsNotServedAgain)
{
    // The pooled connection takes the second request and never answers it.
    Origin origin({{OK_HELLO}});
    exchange(get(origin.port, "/one"));
    std::thread leaving;
    OUTCOME outcome = exchange(get(origin.port, "/two"), [&](CONNECTION_T*) {
        // The descriptor is copied into the thread, because client_end is a member that another
        // exchange would overwrite. Only the sending side is shut, so the reader in exchange can
        // go on to the end.
        leaving = std::thread([end = client_end] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            shutdown(end, SHUT_WR);
        });
    });
    leaving.join();
    EXPECT_TRUE(outcome.flags & CONNECTION_POOLED);
    EXPECT_EQ(origin.accepted(), 1) << "no new connection for a client that is gone";
    EXPECT_FALSE(log.has("purge dns"));
}

// Here the server has closed the connection while it lay in the pool, before the second request is
// sent. GET may take it, notice that it is dead and be sent again. DELETE and POST have to go
// straight to a new connection, since a failed attempt on a pooled one could not be repeated.
TEST_F(ProtoHttpTest, PooledConnectionTheServerClosedCarriesOnlyARequestSafeToRepeat)
{
    struct Case {
        const char* method;
        bool taken; // the closed connection is taken, the request sent again
    } cases[] = {{"GET", true}, {"DELETE", false}, {"POST", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Parked and found in the same second, whatever the test's pace.
        clock_freeze(time(nullptr));
        Origin origin({{OK_HELLO}, {OK_HELLO}});
        exchange(get(origin.port, "/one"));
        origin.hang_up();
        // Marks where the second exchange's lines begin, so that pool hits of earlier cases are
        // left out.
        size_t seen = log.text().size();
        std::string request = get(origin.port, "/two");
        request.replace(0, 3, c.method);
        OUTCOME outcome = exchange(request);
        EXPECT_EQ(body_of(outcome.client), "hello") << outcome.client;
        EXPECT_EQ(origin.accepted(), 2);
        std::vector<std::string> requests = origin.requests();
        // Two for GET as well: what was sent on the closed connection is never read by the origin,
        // so it is not recorded.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].rfind(std::string(c.method) + " /two ", 0), 0u) << requests[1];
        std::string lines = log.text().substr(seen);
        EXPECT_EQ(lines.find("Connection Pool: hit: ") != std::string::npos, c.taken) << lines;
    }
}

// The first exchange leaves a connection in the pool, so there is one to pass over; two accepted
// connections and the missing POOLED flag show that it was. Keeping the body off it avoids losing
// the request to a connection the server may have closed.
TEST_F(ProtoHttpTest, BufferedRequestBodyGoesUpAndNeverOnAPooledConnection)
{
    Origin origin({{OK_HELLO}, {OK_HELLO}});
    exchange(get(origin.port, "/warm"));
    std::string post = "POST http://127.0.0.1:" + std::to_string(origin.port) +
                       "/form HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n";
    OUTCOME outcome = exchange(post, [](CONNECTION_T* connection) {
        // Stands for a body the worker has already read in full. worker_cleanup deletes the
        // buffer.
        connection->request_body = new Filebuf;
        connection->request_body->Add("a=1&b=2", 7);
    });
    EXPECT_EQ(body_of(outcome.client), "hello");
    EXPECT_FALSE(outcome.flags & CONNECTION_POOLED);
    EXPECT_EQ(origin.accepted(), 2);
    std::vector<std::string> requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("POST /form HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(body_of(requests[1]), "a=1&b=2");
}

TEST_F(ProtoHttpTest, ForwardedForCarriesTheClientAddressOnlyWhenAsked)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        general_set({{GENERAL_XFORWARDEDFOR, on ? "true" : "false"}});
        Origin origin({{OK_HELLO}});
        exchange(get(origin.port, "/x", "1.1", "X-Forwarded-For: 10.9.9.9\r\n"));
        std::vector<std::string> requests = origin.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Off, the client's address is named nowhere; its own value passes.
        EXPECT_EQ(requests[0].find("192.0.2.9") != std::string::npos, on) << requests[0];
        EXPECT_EQ(requests[0].find("X-Forwarded-For: 10.9.9.9\r\n") != std::string::npos, !on);
    }
}

// An allowance of 11 is used up exactly by 5 + 6 and the download passes, unlike the FTP callback,
// where reaching the quota already stops it. With 10, the first block leaves 5, the next needs 6,
// and " world" does not go out.
TEST_F(ProtoHttpTest, ADownloadOfExactlyTheAllowancePassesAndOneByteMoreIsCut)
{
    // Chunked, so no length tells beforehand: the blocks are counted as
    // they come (5 bytes, then 6).
    struct Case {
        uint64_t allowance;
        bool cut;
    } cases[] = {{11, false}, {10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowance);
        Origin origin({{CHUNKED_HELLO_WORLD}});
        OUTCOME outcome = exchange(get(origin.port), [&](CONNECTION_T* connection) {
            connection->download_limit = c.allowance;
        });
        EXPECT_EQ(outcome.failed(), c.cut);
        EXPECT_EQ(outcome.keepalive_client, c.cut ? 0 : 1);
        EXPECT_EQ(outcome.has(" world"), !c.cut) << outcome.client;
    }
}

// The same 4000-byte text goes to a client that accepts gzip and to one that says nothing. The
// first gets it coded, with a length to match; the second gets it unchanged.
TEST_F(ProtoHttpTest, CompressOutGzipsHeldBodiesForClientsThatAcceptIt)
{
    // Only a held body is coded, and a download buffer of 0 holds none.
    general_set({{GENERAL_MAXDBUFFER, "1M"},
                 {GENERAL_COMPRESSOUT, "true"},
                 {GENERAL_ENCODEMIME, "^text/"}});
    std::string text(4000, 'z');
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text;
    struct Case {
        const char* accept;
        bool gzipped;
    } cases[] = {{"Accept-Encoding: gzip\r\n", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept);
        Origin origin({{answer}});
        OUTCOME outcome = exchange(get(origin.port, "/x", "1.1", c.accept));
        std::string body = body_of(outcome.client);
        EXPECT_EQ(outcome.has("Content-Encoding: gzip\r\n"), c.gzipped) << outcome.client;
        if (!c.gzipped) {
            EXPECT_EQ(body, text);
            continue;
        }
        // The length must be that of the coded body, not the 4000 bytes that came in. Decoding
        // then shows that the coding lost nothing.
        EXPECT_TRUE(outcome.has("Content-Length: " + std::to_string(body.size()) + "\r\n"));
        Filebuf decoded;
        decoded.Add(body.data(), int(body.size()));
        ASSERT_EQ(decoded.Uncompress(1), 1);
        EXPECT_EQ(std::string(decoded.data, size_t(decoded.size)), text);
    }
}

TEST_F(ProtoHttpTest, CodedResponseIsDecodedForAClientThatCannotTakeIt)
{
    general_set({{GENERAL_MAXDBUFFER, "1M"}});
    Filebuf coded;
    coded.Add("plain words", 11);
    ASSERT_EQ(coded.Compress(1), 1);
    // The coded bytes may contain zeros, so they are put into the string with their size and not
    // as a C string.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                         "Content-Length: " +
                         std::to_string(coded.size) + "\r\n\r\n" +
                         std::string(coded.data, size_t(coded.size));
    // Both answers are on connection 0, so the second exchange relies on the first having left its
    // connection reusable after decoding.
    Origin origin({{answer, answer}});
    OUTCOME plain = exchange(get(origin.port));
    EXPECT_EQ(body_of(plain.client), "plain words");
    EXPECT_FALSE(plain.has("Content-Encoding"));
    EXPECT_TRUE(plain.has("Content-Length: 11\r\n"));
    // A client that takes gzip gets the server's bytes as they came.
    OUTCOME passed = exchange(get(origin.port, "/x", "1.1", "Accept-Encoding: gzip\r\n"));
    EXPECT_TRUE(passed.has("Content-Encoding: gzip\r\n"));
    EXPECT_EQ(body_of(passed.client), std::string(coded.data, size_t(coded.size)));
}

namespace
{

// The data of a chunked body; "<bad>" when its framing is broken.
std::string dechunked(const std::string& body)
{
    std::string data;
    size_t at = 0;
    for (;;) {
        size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) return "<bad>";
        // strtoul stops at the first character that is not a hex digit, so a chunk extension would
        // be passed over. For "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, its line end is
        // checked at 8, and the next size line is at 10.
        size_t size = strtoul(body.c_str() + at, nullptr, 16);
        at = line_end + 2;
        // After the last chunk exactly one line end may remain. Trailers or stray bytes make the
        // body "<bad>".
        if (size == 0) return body.compare(at, std::string::npos, "\r\n") == 0 ? data : "<bad>";
        if (body.compare(at + size, 2, "\r\n") != 0) return "<bad>";
        data += body.substr(at, size);
        at += size + 2;
    }
}

// Writes a whole answer with one chunk for each string given. Header lines in lines must end in
// their own line end, and an empty string among the chunks would be written as size 0 and end the
// body there.
std::string chunked_answer(const std::string& lines, const std::vector<std::string>& chunks)
{
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + lines + "\r\n";
    for (const std::string& chunk : chunks) {
        char size[16];
        // Chunk sizes are hexadecimal: the 10 bytes of "0123456789" are announced as "a".
        snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        answer += size + chunk + "\r\n";
    }
    return answer + "0\r\n\r\n";
}

} // namespace

// Covers a body around the hold limit. With a limit of 8, "hello" and " wo" make exactly 8 and are
// still held, so the answer gets a length. "hello" and " world" make 11, so the held part goes out
// and the rest is streamed without a length, to a 1.0 client up to the close. A coded body that
// outgrows the limit can no longer be decoded as a whole and stays coded.
TEST_F(ProtoHttpTest, BodyPastTheHoldLimitIsHeldUpToItThenStreamed)
{
    // The bodies sent under this header are not real gzip data. Getting them back byte for byte
    // shows that no decoding or coding touched them.
    const std::string GZIP = "Content-Encoding: gzip\r\n";
    struct Case {
        const char* name;
        const char* limit;
        std::string answer;
        const char* version;
        std::vector<std::string> client_has;
        std::vector<std::string> client_lacks;
        std::string body; // de-chunked when the client got chunks
        int keepalive_client;
    } cases[] = {
        {"chunked for 1.0: de-chunked up to the close",
         "8",
         chunked_answer("", {"hello", " world", "!"}),
         "1.0",
         {"Connection: close\r\n"},
         {"Content-Length", "chunked"},
         "hello world!",
         0},
        {"chunked for 1.0 exactly at the limit: held with its length",
         "8",
         chunked_answer("", {"hello", " wo"}),
         "1.0",
         {"Content-Length: 8\r\n"},
         {"chunked"},
         "hello wo",
         0},
        {"coded chunks for 1.1: re-framed, left coded",
         "8",
         chunked_answer(GZIP, {"0123456789", "abc"}),
         "1.1",
         {"Transfer-Encoding: chunked\r\n", GZIP},
         {"Content-Length"},
         "0123456789abc",
         1},
        {"coded up to the close: left coded",
         "4",
         CLOSE + "HTTP/1.1 200 OK\r\n" + GZIP + "\r\n0123456789",
         "1.1",
         {GZIP},
         {"Content-Length", "chunked"},
         "0123456789",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        general_set({{GENERAL_MAXDBUFFER, c.limit}});
        Origin origin({{c.answer}});
        OUTCOME outcome = exchange(get(origin.port, "/x", c.version));
        EXPECT_EQ(outcome.result, 1);
        EXPECT_FALSE(outcome.failed());
        for (const std::string& part : c.client_has)
            EXPECT_TRUE(outcome.has(part)) << part << " in\n" << outcome.client;
        for (const std::string& part : c.client_lacks)
            EXPECT_FALSE(outcome.has(part)) << part << " in\n" << outcome.client;
        std::string body = body_of(outcome.client);
        // Only chunked answers are unpacked, so one expected body serves for every framing.
        if (outcome.has("Transfer-Encoding: chunked")) body = dechunked(body);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(outcome.keepalive_client, c.keepalive_client);
        // The count covers the data alone, without chunk lines: 12 for "hello world!".
        EXPECT_EQ(outcome.downloaded, c.body.size());
    }
}

// The first chunk, "a" for 10 bytes, passes the limit of 4 and starts the streaming; the second
// announces 5 bytes and brings 2 before the close. The head is out by then, so no error page can
// replace it, and ending the connection is the way left to show that the body is incomplete.
TEST_F(ProtoHttpTest, BodyCutAfterTheHoldLimitEndsTheClientConnection)
{
    general_set({{GENERAL_MAXDBUFFER, "4"}});
    // Coded, so that both clients' answers are held.
    std::string cut = CLOSE + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                              "Content-Encoding: gzip\r\n\r\na\r\n0123456789\r\n5\r\nab";
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        Origin origin({{cut}});
        OUTCOME outcome = exchange(get(origin.port, "/x", version));
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.keepalive_client, 0);
        EXPECT_EQ(outcome.keepalive_server, 0);
        // No last chunk: the relayed part never looks complete.
        EXPECT_EQ(body_of(outcome.client).find("0\r\n\r\n"), std::string::npos) << outcome.client;
    }
}

namespace
{

// Finds a header by its exact name, case included, and returns its value up to the line end. The
// offset adds 4 to the name's length for the line end before it and the ": " behind it. A missing
// header gives "", which the tests use to show that none was sent.
std::string header_value(const std::string& head, const std::string& name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string base64(const std::string& bytes)
{
    // Four characters for every begun group of three bytes, plus one for the terminator: the 15
    // bytes of "rule user:pa:ss" need 4 * 5 + 1 = 21. Returning through c_str drops the terminator
    // and any unused rest.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    to64frombits(out.data(), bytes.data(), bytes.size());
    return out.c_str();
}

// Sends the exchange through a parent proxy on loopback. It has to run in prepare, before
// protocol_start picks the route. The strings are on the heap because the connection's owner frees
// them; one test frees the password itself. The colon in the password checks that just the first
// colon parts it from the user name.
void parent_route(CONNECTION_T* connection, int port)
{
    connection->forward_mode = FORWARD_HTTP;
    connection->forward_host = xstrdup("127.0.0.1");
    connection->forward_port = port;
    connection->forward_user = xstrdup("rule user");
    connection->forward_password = xstrdup("pa:ss");
}

// Offers NTLM and Basic together; the tests that have credentials expect the handler to answer
// with Basic. The 4-byte body has to be passed over before the connection can carry the second
// request.
const std::string CHALLENGE_BASIC =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 4\r\n\r\ndeny";

} // namespace

// The origin's port 9 is not contacted; it only appears in the request line, which goes to the
// parent with the full URL. The first request carries no credentials, and the second follows the
// challenge on the same connection.
TEST_F(ProtoHttpTest, ParentBasicChallengeIsAnsweredOnce)
{
    Origin parent({{CHALLENGE_BASIC, OK_HELLO}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) { parent_route(c, parent.port); });
    EXPECT_EQ(body_of(outcome.client), "hello");
    std::vector<std::string> requests = parent.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET http://127.0.0.1:9/x HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(header_value(requests[0], "Proxy-Authorization"), "");
    EXPECT_EQ(header_value(requests[1], "Proxy-Authorization"),
              "Basic " + base64("rule user:pa:ss"));
    EXPECT_TRUE(outcome.flags & CONNECTION_PROXYAUTH);
}

// A parent that refuses the credentials once must not be asked again and again: exactly two
// requests, after which the second 407 goes to the client. Its Proxy-Authenticate lines are taken
// out, but the body passes.
TEST_F(ProtoHttpTest, SecondParentChallengeReachesTheClientWithoutTheParentsOffer)
{
    Origin parent({{CHALLENGE_BASIC, CHALLENGE_BASIC}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) { parent_route(c, parent.port); });
    EXPECT_EQ(outcome.client.rfind("HTTP/1.1 407 ", 0), 0u) << outcome.client;
    EXPECT_FALSE(outcome.has("Proxy-Authenticate"));
    EXPECT_EQ(body_of(outcome.client), "deny");
    EXPECT_EQ(parent.requests().size(), 2u);
}

// The parent's NTLM challenge to a negotiate message.
std::string ntlm_challenge_answer()
{
    tSmbNtlmAuthChallenge challenge;
    memset(&challenge, 0, sizeof challenge);
    // Eight bytes: the seven letters and the zero that ends the string, which is part of the
    // signature.
    memcpy(challenge.ident, "NTLMSSP", 8);
    challenge.msgType = 2;
    memset(challenge.challengeData, 7, sizeof challenge.challengeData);
    // SmbLength gives the length of the message actually in use; the struct itself has room for
    // more and would send unused bytes.
    std::string offer(reinterpret_cast<const char*>(&challenge), size_t(SmbLength(&challenge)));
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
           base64(offer) + "\r\nContent-Length: 0\r\n\r\n";
}

// It has no body, so the next message can follow at once on the same connection.
const std::string NTLM_ONLY = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";

// Type 1 then type 3 messages: "NTLMSSP\0" and the message number.
void expect_ntlm_handshake(const std::string& negotiate, const std::string& answer)
{
    // Twelve base64 characters stand for nine bytes, the eight of the signature and the first of
    // the message number, so the two prefixes differ in their last character alone.
    EXPECT_EQ(header_value(negotiate, "Proxy-Authorization").rfind("NTLM TlRMTVNTUAAB", 0), 0u)
        << negotiate;
    EXPECT_EQ(header_value(answer, "Proxy-Authorization").rfind("NTLM TlRMTVNTUAAD", 0), 0u)
        << answer;
}

// NTLM authenticates a connection and not a single request, so all three requests must arrive on
// the one accepted connection: the plain one, the negotiate message and the answer to the
// challenge.
TEST_F(ProtoHttpTest, ParentNtlmHandshakeRunsOnOneConnection)
{
    Origin parent({{NTLM_ONLY, ntlm_challenge_answer(), OK_HELLO}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) { parent_route(c, parent.port); });
    EXPECT_EQ(body_of(outcome.client), "hello");
    EXPECT_EQ(parent.accepted(), 1);
    std::vector<std::string> requests = parent.requests();
    ASSERT_EQ(requests.size(), 3u);
    expect_ntlm_handshake(requests[1], requests[2]);
}

// The parent closes after its first 407, so the handshake has to start on a second connection and
// stay there. The negotiate message and the answer to the challenge are both in the second script.
TEST_F(ProtoHttpTest, ParentThatClosesAfterItsNtlmChallengeTakesTheHandshakeOnANewConnection)
{
    std::string closing = NTLM_ONLY;
    // The header goes in as a line of its own in front of Content-Length, which keeps the head
    // well formed.
    closing.insert(closing.find("Content-Length"), "Connection: close\r\n");
    Origin parent({{CLOSE + closing}, {ntlm_challenge_answer(), OK_HELLO}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) { parent_route(c, parent.port); });
    EXPECT_EQ(body_of(outcome.client), "hello") << outcome.client;
    EXPECT_EQ(parent.accepted(), 2);
    std::vector<std::string> requests = parent.requests();
    ASSERT_EQ(requests.size(), 3u);
    expect_ntlm_handshake(requests[1], requests[2]);
}

// With the script at its end, the parent keeps the connection open but silent, so the handler has
// to give up on the handshake. The client then gets a 407 without the NTLM offer, and the
// connection with the half-done handshake must not go to the pool.
TEST_F(ProtoHttpTest, ParentWithoutNtlmChallengeLeavesTheChallengeToTheClient)
{
    std::string ntlm_only =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Content-Length: 4\r\n\r\ndeny";
    // The parent never answers the negotiate message.
    Origin parent({{ntlm_only}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) { parent_route(c, parent.port); });
    EXPECT_EQ(outcome.client.rfind("HTTP/1.1 407 ", 0), 0u) << outcome.client;
    EXPECT_FALSE(outcome.has("Proxy-Authenticate"));
    EXPECT_EQ(outcome.keepalive_server, 0);
}

namespace
{

const char* const NGINX = "/usr/sbin/nginx";

// The probe's listener closes on return, which frees the port but does not reserve it. Another
// program may take it first, which is why NginxOrigin tries more than once.
int unused_port()
{
    Origin probe({});
    return probe.port;
}

// nginx serving a static folder on loopback, one process that dies with the
// test; its access log names the connection and its request count.
class NginxOrigin
{
public:
    // Does not throw when nginx is missing or does not start; the reason goes into failure, and
    // the tests assert that it is empty. Up to five starts are made, each on a newly picked port,
    // in case the last one was taken meanwhile.
    NginxOrigin()
    {
        if (access(NGINX, X_OK) != 0) {
            failure = std::string(NGINX) + " is missing: the project's setup installs nginx";
            return;
        }
        mkdir(dir.file("www").c_str(), 0755);
        write_file(dir.file("www/small.txt"), "hello from nginx\n");
        write_file(dir.file("www/big.txt"), std::string(300000, 'n'));
        for (int tries = 0; tries < 5 && (pid <= 0 || !failure.empty()); tries++)
            start();
    }
    // Waits for the process to end after the signal. The temporary folder is a member and is
    // destroyed after this body, so nginx is gone before its files are.
    ~NginxOrigin()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;

    std::string access_log() const { return read_file(dir.file("access.log")); }

    TempDir dir;
    int port = 0;
    pid_t pid = -1;
    std::string failure;

private:
    // Writes a configuration for a new port, starts nginx and returns once it accepts a
    // connection. On failure it sets failure and leaves pid at 0 or below, which makes the
    // constructor try again.
    void start()
    {
        failure.clear();
        port = unused_port();
        const std::string& d = dir.path();
        // In the foreground with no master process, the started child is the server itself, so a
        // signal to pid is enough to end it. The log format puts the connection's request count
        // right before the quoted request, and the pool test searches for that pair.
        std::string conf = "daemon off;\nmaster_process off;\npid " + d +
                           "/nginx.pid;\nerror_log " + d +
                           "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                           " log_format t '$connection $connection_requests \"$request\"';\n"
                           " access_log " +
                           d + "/access.log t;\n";
        // The temporary paths are moved into the test's folder, because the built-in places may
        // not be writable for the user running the tests.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string(" ") + temp + "_temp_path " + d + "/" + temp + ";\n";
        // gzip is on for text of any length, so a client that accepts it gets coded answers, whose
        // length nginx does not know beforehand and which it sends as chunks to 1.1.
        conf += " gzip on;\n gzip_types text/plain;\n gzip_min_length 1;\n"
                " server {\n  listen 127.0.0.1:" +
                std::to_string(port) + ";\n  root " + d + "/www;\n }\n}\n";
        write_file(dir.file("nginx.conf"), conf);
        pid = child_spawn({NGINX, "-p", d, "-e", d + "/error.log", "-c", dir.file("nginx.conf")},
                          dir.file("nginx.out"));
        if (pid <= 0) {
            failure = "nginx did not start";
            return;
        }
        // Tries to connect up to 150 times, 20 ms apart, about 3 seconds in all. The probe
        // connection is closed without a request.
        for (int tries = 0; tries < 150; tries++) {
            int fd = connect_local(port);
            if (fd != -1) {
                close(fd);
                return;
            }
            // The child has already ended, for instance because its port was taken, so waiting
            // longer is pointless.
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The error log is read into the message, so that a failed assertion shows nginx's own
        // reason.
        failure = "nginx did not listen: " + read_file(dir.file("error.log"));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Marks that no process is running, so the destructor sends no signal to a number that may
        // belong to another process by then.
        pid = -1;
    }
};

// Steps on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(ProtoHttpTest, NginxOriginServesFilesOverOnePooledConnection)
{
    NginxOrigin nginx;
    ASSERT_TRUE(nginx.failure.empty()) << nginx.failure;
    OUTCOME small = exchange(get(nginx.port, "/small.txt"));
    // The request built by get without its "GET" and with "HEAD" put in front.
    OUTCOME head = exchange("HEAD" + get(nginx.port, "/big.txt").substr(3));
    OUTCOME big = exchange(get(nginx.port, "/big.txt"));
    EXPECT_EQ(body_of(small.client), "hello from nginx\n");
    EXPECT_TRUE(head.has("Content-Length: 300000\r\n")) << head.client;
    EXPECT_EQ(body_of(head.client), "");
    EXPECT_EQ(body_of(big.client), std::string(300000, 'n'));
    EXPECT_FALSE(big.failed());
    // A head-only answer gives its connection up; the next request opens a
    // second one, nothing more.
    std::string log_text = nginx.access_log();
    // The number before the quote is the request's place on its connection. GET small as 1 and
    // HEAD as 2 show that the first connection was used again; GET big as 1 shows a new one.
    EXPECT_EQ(count_of(log_text, " 1 \"GET /small.txt"), 1) << log_text;
    EXPECT_EQ(count_of(log_text, " 2 \"HEAD /big.txt"), 1) << log_text;
    EXPECT_EQ(count_of(log_text, " 1 \"GET /big.txt"), 1) << log_text;
}

// Uses nginx's own coded and chunked output instead of a scripted one. The 1.1 client gets both
// the coding and the chunks, the 1.0 client the plain 300000 bytes with their length, although it
// asked for gzip too.
TEST_F(ProtoHttpTest, NginxGzipChunkedAnswerIsRelayedOrHeldAndDecoded)
{
    NginxOrigin nginx;
    ASSERT_TRUE(nginx.failure.empty()) << nginx.failure;
    std::string accept = "Accept-Encoding: gzip\r\n";
    OUTCOME relayed = exchange(get(nginx.port, "/big.txt", "1.1", accept));
    EXPECT_TRUE(relayed.has("Transfer-Encoding: chunked\r\n")) << relayed.client;
    EXPECT_TRUE(relayed.has("Content-Encoding: gzip\r\n"));
    // The last five bytes are the closing chunk, so the relayed body was brought to its proper
    // end.
    EXPECT_EQ(relayed.client.substr(relayed.client.size() - 5), "0\r\n\r\n");
    // An HTTP/1.0 client cannot take chunks: held whole; what is held is
    // decoded, and without compress-out it goes out plain.
    OUTCOME held = exchange(get(nginx.port, "/big.txt", "1.0", accept));
    EXPECT_FALSE(held.has("chunked")) << held.client.substr(0, 400);
    EXPECT_FALSE(held.has("Content-Encoding"));
    EXPECT_TRUE(held.has("Content-Length: 300000\r\n"));
    EXPECT_EQ(body_of(held.client), std::string(300000, 'n'));
}

// The first exchange, without a template, shows that a 404 normally passes with the server's own
// body. Once an item named "404" exists, the same answer keeps its status but carries the
// template's text.
TEST_F(ProtoHttpTest, TemplateNamedAfterAStatusReplacesThatResponse)
{
    TempDir dir;
    write_file(dir.file("gone.txt"), "our own page");
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\nserver";
    {
        Origin origin({{not_found}});
        OUTCOME passed = exchange(get(origin.port));
        EXPECT_EQ(body_of(passed.client), "server");
    }
    template_add("404", dir.file("gone.txt"), 404);
    Origin origin({{not_found}});
    OUTCOME replaced = exchange(get(origin.port));
    EXPECT_EQ(replaced.client.rfind("HTTP/1.1 404 ", 0), 0u) << replaced.client;
    EXPECT_EQ(body_of(replaced.client), "our own page");
    // The server's body was never read: its connection is not kept.
    EXPECT_EQ(replaced.keepalive_server, 0);
}

namespace
{

// A client that sends a streamed body after the head.
std::string post_head(int port, size_t length)
{
    // Only the head: the length is announced here, and stream_from_client supplies the body, which
    // has to be of the same length.
    return "POST http://127.0.0.1:" + std::to_string(port) +
           "/up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Prepares a body that is relayed as it is read instead of being held first. The buffer starts
// empty, and PushFront puts the bytes ahead of anything still to come from the client, so the
// handler's next read from the client finds them.
void stream_from_client(CONNECTION_T* connection, const std::string& body)
{
    connection->flags |= CONNECTION_POSTSTREAM;
    connection->request_body = new Filebuf;
    // The body waits in the client socket as the pipeline left it.
    connection->client->PushFront(body.data(), int(body.size()));
}

} // namespace

// 20000 bytes are more than request_read takes in one read, so the origin collects the body piece
// by piece and returns once the announced length is there.
TEST_F(ProtoHttpTest, StreamedRequestBodyIsRelayedToTheServer)
{
    Origin origin({{OK_HELLO}});
    std::string body(20000, 'u');
    OUTCOME outcome = exchange(post_head(origin.port, body.size()),
                               [&](CONNECTION_T* c) { stream_from_client(c, body); });
    EXPECT_EQ(body_of(outcome.client), "hello");
    std::vector<std::string> requests = origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(body_of(requests[0]), body);
}

TEST_F(ProtoHttpTest, StreamedPostWhoseServerDropsItEndsWithoutAnswer)
{
    // A pooled connection that the server closes on the request.
    Origin origin({{OK_HELLO, ""}});
    exchange(get(origin.port));
    OUTCOME outcome = exchange(post_head(origin.port, 4), [&](CONNECTION_T* c) {
        stream_from_client(c, "data");
        // A streamed body does not stop the pooled look-up: only a buffered
        // one has HEADER_LENGTH before the route is chosen.
        c->request->flags &= ~HEADER_LENGTH;
        // Opened here and not by exchange, so that HEADER_LENGTH is missing during the pool
        // look-up only. exchange then finds connection->server set and opens nothing more, and the
        // flag is back before the handler has to know the body's length.
        protocol_start(c);
        c->request->flags |= HEADER_LENGTH;
    });
    // The body has been read from the client and is not kept, so the request cannot be repeated as
    // a buffered GET could. The client gets no answer at all, just the end of its connection.
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.client, "");
    EXPECT_EQ(outcome.keepalive_client, 0);
    EXPECT_TRUE(log.has("request: server dropped connection during direct POST"));
}

// refuse closes the listener but leaves the pooled connection open, so the second request is still
// sent on it and dropped there. The repeat on a new connection is then refused, and that failure
// has to become an error page.
TEST_F(ProtoHttpTest, DeadPooledConnectionWithTheServerGoneGivesTheConnectErrorPage)
{
    Origin origin({{OK_HELLO, ""}});
    exchange(get(origin.port, "/one"));
    origin.refuse();
    OUTCOME outcome = exchange(get(origin.port, "/two"));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.client.rfind("HTTP/1.1 503 ", 0), 0u) << outcome.client;
    EXPECT_TRUE(outcome.has("Connection failed")) << outcome.client;
}

TEST_F(ProtoHttpTest, FailedTlsHandshakeLeavesNoServerSocket)
{
    // A plain server where TLS was asked for.
    Origin origin({{CLOSE + "HTTP/1.1 400 Bad Request\r\n\r\n"}});
    // The clean-up after a failed handshake deletes connection->server if it is set, so the
    // pointer must not be left on a socket that is already deleted; that would free it twice.
    OUTCOME outcome =
        exchange(get(origin.port), [](CONNECTION_T* c) { c->flags |= CONNECTION_SSL; });
    EXPECT_EQ(outcome.result, ERR_UNKNOWN);
}

// With a user but no password there is nothing to answer the challenge with. So one request is
// made and the 407 passes with the parent's offers in place, unlike in the tests where the route
// has both, and the client can answer it itself.
TEST_F(ProtoHttpTest, ParentChallengeWithoutCredentialsReachesTheClientWhole)
{
    Origin parent({{CHALLENGE_BASIC}});
    OUTCOME outcome = exchange(get(9), [&](CONNECTION_T* c) {
        parent_route(c, parent.port);
        // Frees what parent_route allocated; the null keeps connection_free from meeting the old
        // pointer.
        free(c->forward_password);
        c->forward_password = nullptr;
    });
    EXPECT_EQ(outcome.client.rfind("HTTP/1.1 407 ", 0), 0u) << outcome.client;
    EXPECT_TRUE(outcome.has("Proxy-Authenticate: Basic realm=\"p\"\r\n")) << outcome.client;
    EXPECT_EQ(parent.requests().size(), 1u);
}

// Calls the authentication step directly, without exchange and without a client socket. The user
// name arrives as "us er", so "%20" was decoded before the credentials were coded in base64.
TEST_F(ProtoHttpTest, OriginCredentialsFromTheUrlGoAsBasicAuthorization)
{
    Origin origin({{OK_HELLO}});
    std::string text = "GET http://us%20er:pw@127.0.0.1:" + std::to_string(origin.port) +
                       "/x HTTP/1.1\r\nHost: x\r\n\r\n";
    CONNECTION_T* connection = connection_new();
    connection->request = http_header_parse_request(text.c_str());
    ASSERT_NE(connection->request, nullptr);
    ASSERT_GE(protocol_start(connection), 0);
    EXPECT_EQ(authenicate_basic_response(connection), 1);
    // The header is made for the request just sent and must not stay behind in the parsed request.
    EXPECT_EQ(connection->request->authorization, nullptr);
    std::string answer(OK_HELLO.size(), '\0');
    // Waits for the answer before cleaning up. The origin records a request before it answers, so
    // the entry is certain to be there when the list is read below.
    EXPECT_GT(connection->server->Read(answer.data(), int(answer.size()), WAIT_SECONDS), 0);
    worker_cleanup(connection);
    std::vector<std::string> requests = origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_value(requests[0], "Authorization"), "Basic " + base64("us er:pw"));
}
