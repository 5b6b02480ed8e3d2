/*
 * Drives proxy_socks4 and proxy_socks5 against two kinds of peer: threads that play a byte script,
 * and real microsocks and danted processes on loopback. A test first gets a connection whose
 * server socket already reaches the SOCKS server, then runs the negotiation on it and compares the
 * result code. With a scripted server the bytes sent are compared too, and there the client socket
 * must be closed before the record is fetched, because the server thread keeps reading until that
 * close. The fixture holds one connection at a time, so table-driven tests renew it between cases.
 */
#include "socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section_types.h"
#include "socket.h"
#include "test_support.h"

namespace
{

// The general time-out of these tests, in seconds: a silent server fails by then.
constexpr int WAIT_SECONDS = 1;

// Takes ints because a braced list of char would reject values such as 0xff as narrowing where
// char is signed. Appending one by one keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

// One step of a scripted SOCKS server: read exactly `read` bytes, then
// answer `reply` in two writes split at `split` (0: one write).
struct STEP {
    size_t read;
    std::string reply;
    size_t split = 0;
};

// A SOCKS server that plays a script on its one connection and keeps every
// byte it received, including what comes after the script, until the
// client closes.
class ScriptedServer
{
public:
    explicit ScriptedServer(std::vector<STEP> script) : script_(std::move(script))
    {
        // The listener is open before the thread starts, so port is set when the constructor
        // returns and a client may connect before accept runs. The thread starts in the body, not
        // the initialiser list, because received_ is declared after thread_ and would not exist
        // yet.
        listener_ = listener_open(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() { finish(); }

    // Waits for the client's close; what arrived.
    const std::string& finish()
    {
        // The join makes received_ complete and readable without a lock. A second call, such as
        // the destructor's after a test's own, finds nothing to join and listener_ at -1, and just
        // returns the record.
        if (thread_.joinable()) thread_.join();
        if (listener_ != -1) close(listener_);
        listener_ = -1;
        return received_;
    }

    int port = 0;

private:
    // Reads exactly count bytes into the record, waiting anew for each chunk. Returns false on
    // silence, close or error; what arrived before that stays in received_, so a short request
    // still shows up in the comparison.
    bool take(int fd, size_t count)
    {
        char buffer[4096];
        while (count > 0) {
            if (!readable(fd, 3000)) return false;
            // Capped at count so that bytes of the next step stay in the socket for that step.
            ssize_t n = read(fd, buffer, std::min(count, sizeof buffer));
            if (n <= 0) return false;
            received_.append(buffer, size_t(n));
            count -= size_t(n);
        }
        return true;
    }

    void serve()
    {
        if (!readable(listener_, 3000)) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bool going = true;
        for (const STEP& step : script_) {
            // A request shorter than the script expects ends the script, and going also skips the
            // final read loop, so the socket is closed at once.
            if (!take(fd, step.read)) {
                going = false;
                break;
            }
            // With split 3 an 8-byte reply goes out as 3 bytes and then 5. An empty reply puts
            // nothing on the wire, which is how a test scripts a silent server.
            std::string first = step.split ? step.reply.substr(0, step.split) : step.reply;
            send(fd, first.data(), first.size(), MSG_NOSIGNAL);
            if (step.split) {
                // Without the pause the two writes could reach the client as one segment, and its
                // handling of a partial reply would go untested.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::string rest = step.reply.substr(step.split);
                send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            }
        }
        char buffer[256];
        ssize_t n;
        // Records what the client sends beyond the script, so surplus bytes make the comparison
        // fail instead of going unnoticed.
        while (going && readable(fd, 3000) && (n = read(fd, buffer, sizeof buffer)) > 0)
            received_.append(buffer, size_t(n));
        close(fd);
    }

    std::vector<STEP> script_;
    int listener_ = -1;
    std::thread thread_;
    std::string received_;
};

// An origin answering one request with "hello" and closing.
class HelloOrigin
{
public:
    HelloOrigin()
    {
        listener_ = listener_open(&port);
        thread_ = std::thread([this] {
            // The wait is bounded so that the join in the destructor returns even if no client
            // ever connects.
            if (!readable(listener_, 5000)) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char buffer[4096];
            if (readable(fd, 3000) && read(fd, buffer, sizeof buffer) > 0) {
                const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                // The size less one leaves out the literal's terminating zero, so the body is the
                // 5 bytes that Content-Length announces.
                send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
            close(fd);
        });
    }
    ~HelloOrigin()
    {
        thread_.join();
        close(listener_);
    }
    int port = 0;

private:
    int listener_ = -1;
    std::thread thread_;
};

class Socks : public testing::Test
{
protected:
    void SetUp() override
    {
        // Ignored for the whole process: writing to a peer that has closed then returns an error
        // instead of killing the test program.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        strcpy(saved_username_, username);
        // The global user name is what the SOCKS4 request carries, so the expected bytes below
        // depend on this value.
        strcpy(username, "zvuser");
        general_.entry_add({{GENERAL_CTIMEOUT, std::to_string(WAIT_SECONDS)},
                            {GENERAL_TIMEOUT, std::to_string(WAIT_SECONDS)}});
    }
    void TearDown() override
    {
        strcpy(username, saved_username_);
        signal(SIGPIPE, saved_pipe_);
        // Also the path taken when fresh() was the last step of a test: the framework's own
        // TearDown then finds no connection and frees nothing twice.
        if (connection_ == nullptr) return;
        delete connection_->server;
        http_header_free(connection_->request);
        connection_free(connection_);
        connection_ = nullptr;
    }
    // Another case in the same test.
    void fresh()
    {
        // TearDown has to come first. SetUp alone would save "zvuser" as the original user name
        // and drop the pointer to the old connection at the next connection_to.
        TearDown();
        SetUp();
    }

    // A connection for a GET of host:port whose server socket reaches the
    // SOCKS server on socks_port.
    CONNECTION_T* connection_to(int socks_port, const std::string& host = "127.0.0.1",
                                int port = 8081)
    {
        connection_ = connection_new();
        connection_->ip = xstrdup("192.0.2.9");
        std::string text =
            "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
        connection_->request = http_header_parse_request(text.c_str());
        // The host is swapped after parsing, so names such as "127.1" or 256 letters reach the
        // SOCKS code exactly as the test gave them. The old string is freed because the request
        // owns it.
        free(connection_->request->host);
        connection_->request->host = xstrdup(host.c_str());
        int fd = connect_local(socks_port);
        // An ASSERT cannot be used here, since it returns without a value and this function
        // returns a pointer.
        EXPECT_NE(fd, -1);
        connection_->server = new Socket(fd);
        return connection_;
    }

    // Needs the connection from connection_to, and must run before the negotiation that is to use
    // the login.
    void credentials(const char* user, const char* password)
    {
        connection_->forward_user = xstrdup(user);
        connection_->forward_password = xstrdup(password);
    }

    // Closes the server socket, so that a scripted server's record ends.
    void server_close()
    {
        delete connection_->server;
        // Cleared so that the delete in TearDown does nothing instead of freeing the socket twice.
        connection_->server = nullptr;
    }

    // A GET on the opened path; what the origin answered.
    std::string hello_through()
    {
        Socket* server = connection_->server;
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        server->Write(request, sizeof request - 1, WAIT_SECONDS);
        server->Flush(WAIT_SECONDS);
        std::string answer;
        char buffer[512];
        int n;
        // The origin closes after its answer, so reading until a result of 0 or less collects the
        // whole of it.
        while ((n = server->Read(buffer, sizeof buffer, 3)) > 0)
            answer.append(buffer, size_t(n));
        return answer;
    }

    CapturedLog log{LOGLEVEL_ERROR};

private:
    RuntimeScope runtime_;
    GeneralScope general_;
    CONNECTION_T* connection_ = nullptr;
    char saved_username_[256] = {};
    sighandler_t saved_pipe_ = SIG_DFL;
};

// Version 4, command 1 (connect), the port high byte first (0x1f * 256 + 0x91 = 8081), the
// address, then the user name ended by a zero byte: 8 + 6 + 1 = 15 bytes. The zero is built by
// count because a "\0" literal would add nothing.
const std::string SOCKS4_REQUEST_8081 =
    bytes({4, 1, 0x1f, 0x91, 127, 0, 0, 1}) + "zvuser" + std::string(1, '\0');
// Version 5 and two methods: 0 for no authentication, 2 for user and password. Both are expected
// even when the connection has no credentials.
const std::string SOCKS5_GREETING = bytes({5, 2, 0, 2});
// Address type 3 is a name with a length byte, so even a dotted quad is expected as 9 characters
// of text, left for the server to resolve.
const std::string SOCKS5_REQUEST_8081 = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0x1f, 0x91});
// Status 0 and address type 1, which means 4 address bytes and 2 port bytes follow: 10 bytes in
// all.
const std::string SOCKS5_IPV4_REPLY = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x91});

} // namespace

// The second reply byte alone varies. 92 and 93 must be told apart from a plain rejection as
// ERR_BADAUTH, and a status outside 90 to 93 must not pass for success. The request is the same
// whatever the answer.
TEST_F(Socks, Socks4SendsTheResolvedAddressAndUserAndReadsTheStatus)
{
    struct Case {
        const char* name;
        int status;
        size_t split;
        int result;
    } cases[] = {
        {"granted", 90, 0, 1},
        {"granted, the reply in two segments", 90, 3, 1},
        {"rejected", 91, 0, ERR_NOCONNECT},
        {"no identd", 92, 0, ERR_BADAUTH},
        {"identd mismatch", 93, 0, ERR_BADAUTH},
        {"unknown status", 0x42, 0, ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            {{SOCKS4_REQUEST_8081.size(), bytes({0, c.status, 0, 0, 0, 0, 0, 0}), c.split}});
        EXPECT_EQ(proxy_socks4(connection_to(server.port)), c.result);
        server_close();
        EXPECT_EQ(server.finish(), SOCKS4_REQUEST_8081);
        fresh();
    }
}

TEST_F(Socks, Socks4UserIdIsCutToKeepTheRequestWithin63Bytes)
{
    // 8 fixed bytes and 55 of the 100 letters make 63, and the ending zero makes 64. A longer
    // request would show as surplus bytes in the record, a shorter one would never get its reply.
    strcpy(username, std::string(100, 'u').c_str());
    std::string request =
        bytes({4, 1, 0x1f, 0x91, 127, 0, 0, 1}) + std::string(55, 'u') + std::string(1, '\0');
    ScriptedServer server({{request.size(), bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
    EXPECT_EQ(proxy_socks4(connection_to(server.port)), 1);
    server_close();
    EXPECT_EQ(server.finish(), request);
}

TEST_F(Socks, Socks4FailsWithoutAddressOrAnswer)
{
    {
        // A number that is no dotted quad never resolves.
        ScriptedServer server({});
        EXPECT_EQ(proxy_socks4(connection_to(server.port, "127.1")), ERR_NODNS);
        server_close();
        EXPECT_EQ(server.finish(), "") << "nothing is sent for a host without address";
    }
    fresh();
    // Takes the full request and answers nothing, so the client's own time-out has to end the
    // call.
    ScriptedServer silent({{SOCKS4_REQUEST_8081.size(), ""}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy_socks4(connection_to(silent.port)), ERR_NOCONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(WAIT_SECONDS + 2));
    server_close();
}

TEST_F(Socks, Socks5ExchangesByTheServersChoices)
{
    // The login message: version 1, then user and password, each behind its length byte, 13 bytes
    // in all.
    const std::string login = bytes({1, 5}) + "suser" + bytes({5}) + "spass";
    struct Case {
        const char* name;
        bool with_credentials;
        std::vector<STEP> script;
        int result;
        std::string sent;
    } cases[] = {
        {"no authentication",
         false,
         {{4, bytes({5, 0})}, {SOCKS5_REQUEST_8081.size(), SOCKS5_IPV4_REPLY}},
         1,
         SOCKS5_GREETING + SOCKS5_REQUEST_8081},
        {"user and password",
         true,
         {{4, bytes({5, 2})},
          {login.size(), bytes({1, 0})},
          {SOCKS5_REQUEST_8081.size(), SOCKS5_IPV4_REPLY}},
         1,
         SOCKS5_GREETING + login + SOCKS5_REQUEST_8081},
        {"login refused",
         true,
         {{4, bytes({5, 2})}, {login.size(), bytes({1, 1})}},
         ERR_NOCONNECT,
         SOCKS5_GREETING + login},
        {"user and password asked, none given: none sent",
         false,
         {{4, bytes({5, 2})}},
         ERR_NOCONNECT,
         SOCKS5_GREETING},
        {"no acceptable method", true, {{4, bytes({5, 0xff})}}, ERR_NOCONNECT, SOCKS5_GREETING},
        {"connection refused by the target",
         false,
         {{4, bytes({5, 0})}, {SOCKS5_REQUEST_8081.size(), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         ERR_NOCONNECT,
         SOCKS5_GREETING + SOCKS5_REQUEST_8081},
        {"reply in pieces",
         false,
         {{4, bytes({5, 0}), 1}, {SOCKS5_REQUEST_8081.size(), SOCKS5_IPV4_REPLY, 5}},
         1,
         SOCKS5_GREETING + SOCKS5_REQUEST_8081},
        {"IPv6 bound address",
         false,
         {{4, bytes({5, 0})},
          {SOCKS5_REQUEST_8081.size(), bytes({5, 0, 0, 4}) + std::string(18, '\1')}},
         1,
         SOCKS5_GREETING + SOCKS5_REQUEST_8081},
        {"bound address cut short",
         false,
         {{4, bytes({5, 0})}, {SOCKS5_REQUEST_8081.size(), bytes({5, 0, 0, 1, 127, 0})}},
         ERR_NOCONNECT,
         SOCKS5_GREETING + SOCKS5_REQUEST_8081},
    };
    // The sent column shows where the client must stop: after a refused login or an unusable
    // method no connect request may follow. For the IPv6 reply, 18 filler bytes stand for 16 of
    // address and 2 of port. The cut reply has 6 of its 10 bytes, and the server then stays open,
    // so the client must give up by time-out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        CONNECTION_T* connection = connection_to(server.port);
        if (c.with_credentials) credentials("suser", "spass");
        EXPECT_EQ(proxy_socks5(connection), c.result);
        server_close();
        EXPECT_EQ(server.finish(), c.sent);
        fresh();
    }
    // The captured log belongs to the fixture object and is not renewed by fresh(), so this one
    // check covers all the cases above.
    EXPECT_FALSE(log.has("spass")) << "a password is never logged";
}

TEST_F(Socks, Socks5NameReplyIsReadExactlyAndLaterBytesStay)
{
    // A name of 10 bytes: its length byte, the name and the port, then the
    // origin's first byte, which belongs to the request that follows.
    std::string reply = bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80}) + "X";
    ScriptedServer server({{4, bytes({5, 0})}, {SOCKS5_REQUEST_8081.size(), reply}});
    CONNECTION_T* connection = connection_to(server.port);
    EXPECT_EQ(proxy_socks5(connection), 1);
    char next = 0;
    // The reply proper is 5 + 10 + 2 = 17 bytes. Had the negotiation consumed one more, 'X' would
    // be lost and this read would find nothing.
    EXPECT_EQ(connection->server->Read(&next, 1, WAIT_SECONDS), 1);
    EXPECT_EQ(next, 'X');
    server_close();
}

TEST_F(Socks, Socks5RefusesAHostNameOver255BytesBeforeSending)
{
    ScriptedServer server({});
    // The length has one byte in the request, so 255 is the largest name that fits; 256 would wrap
    // to 0. The empty record shows that not even the greeting went out.
    std::string host(256, 'a');
    EXPECT_EQ(proxy_socks5(connection_to(server.port, host)), ERR_UNKNOWN);
    server_close();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(Socks, MicrosocksWithUserAndPassword)
{
    TempDir dir;
    int port = free_loopback_port();
    PeerProcess peer({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                      "suser", "-P", "spass"},
                     dir, port);
    ASSERT_TRUE(peer.failure.empty()) << peer.failure;
    HelloOrigin origin;
    CONNECTION_T* connection = connection_to(port, "127.0.0.1", origin.port);
    credentials("suser", "spass");
    // Must hold before going on: hello_through sends its request over the same socket, which is a
    // path to the origin only after success.
    ASSERT_EQ(proxy_socks5(connection), 1);
    EXPECT_NE(hello_through().find("\r\n\r\nhello"), std::string::npos);
}

TEST_F(Socks, MicrosocksRefusesAWrongPasswordAndMissingCredentials)
{
    TempDir dir;
    int port = free_loopback_port();
    PeerProcess peer({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                      "suser", "-P", "spass"},
                     dir, port);
    ASSERT_TRUE(peer.failure.empty()) << peer.failure;
    CONNECTION_T* connection = connection_to(port);
    credentials("suser", "wrong");
    EXPECT_EQ(proxy_socks5(connection), ERR_NOCONNECT);
    fresh();
    // Missing credentials give the same code as a wrong password. No origin is started, since
    // neither attempt may get as far as the target.
    EXPECT_EQ(proxy_socks5(connection_to(port)), ERR_NOCONNECT);
}

TEST_F(Socks, DanteOpensSocks4AndSocks5PathsAndRefusesByRule)
{
    TempDir dir;
    int port = free_loopback_port();
    // Dante applies the first rule that matches, so the block for port 9 has to stand before the
    // general pass.
    write_file(dir.file("sockd.conf"),
               "logoutput: " + dir.file("sockd.log") +
                   "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                   "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                   "user.privileged: root\nuser.unprivileged: nobody\n"
                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = 9 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
    PeerProcess peer(
        {"/usr/sbin/danted", "-f", dir.file("sockd.conf"), "-p", dir.file("sockd.pid")}, dir, port);
    ASSERT_TRUE(peer.failure.empty()) << peer.failure;
    for (auto socks : {proxy_socks4, proxy_socks5}) {
        {
            // An origin serves a single connection, so each protocol gets its own.
            HelloOrigin origin;
            ASSERT_EQ(socks(connection_to(port, "127.0.0.1", origin.port)), 1);
            EXPECT_NE(hello_through().find("\r\n\r\nhello"), std::string::npos);
        }
        fresh();
        EXPECT_EQ(socks(connection_to(port, "127.0.0.1", 9)), ERR_NOCONNECT);
        fresh();
    }
    EXPECT_TRUE(log.has("network: socks4 server refused 127.0.0.1:9: status 91")) << log.text();
}
