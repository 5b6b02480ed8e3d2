/*
 * Drives CONNECT tunnels over real sockets and compares the bytes that each end received. A client
 * thread, the proxy code and a far end take part, with an optional parent between them: a scripted
 * one, squid or a SOCKS server. protocol_start opens the route, and protocol_connect answers the
 * client and relays until the streams end. The far end speaks first and the client replies only
 * after seeing those bytes, so both directions are exercised in a fixed order. Peers run in
 * threads of their own, and what they collect in plain variables may be read only after they are
 * joined.
 */
#include "proto_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blowfish.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section_types.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "upstream.h"

namespace
{

// Used both as the configured timeouts and for the direct socket calls, which keeps the rows where
// nobody answers short.
constexpr int WAIT_SECONDS = 2;
const std::string ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
// What the far end of every tunnel sends first.
const std::string FROM_ORIGIN = "from-origin";
const std::string TO_ORIGIN = "to-origin";

void send_all(int fd, const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal. The result is
    // not looked at, as missing bytes show up in the later comparisons.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The far end of a tunnel: sends FROM_ORIGIN, then keeps what comes until
// the end of the stream.
std::string tunnel_far_end(int fd)
{
    send_all(fd, FROM_ORIGIN);
    std::string got;
    char buffer[4096];
    ssize_t n;
    // Ends at the end of the stream, on a read error or after five seconds of silence, so a
    // stalled tunnel cannot hold the thread forever.
    while (readable(fd, 5000) && (n = read(fd, buffer, sizeof buffer)) > 0)
        got.append(buffer, size_t(n));
    return got;
}

// Serves connections one at a time on a loopback port with body(fd).
class Peer
{
public:
    // The listener is opened before the thread starts, so the port is known and accepts
    // connections as soon as the constructor returns.
    explicit Peer(std::function<void(int)> body, int connections = 1) : body_(std::move(body))
    {
        listener_ = listener_open(&port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; i++) {
                // Without this limit a test whose proxy never connects would hang in the
                // destructor, which waits for the thread.
                if (!readable(listener_, 5000)) return;
                // Close-on-exec keeps the connection out of child processes such as squid; an
                // inherited copy would hold it open and the other side would never see its end.
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                body_(fd);
                close(fd);
            }
        });
    }
    ~Peer()
    {
        // The join comes before the close because the thread still uses the listener. Once the
        // destructor is done, everything the body wrote can be read without a lock.
        thread_.join();
        close(listener_);
    }
    int port = 0;

private:
    std::function<void(int)> body_;
    int listener_ = -1;
    std::thread thread_;
};

// A parent that answers each head on its connection with the next answer
// of its script ("" closes); after a 200 it is the tunnel's far end.
class ScriptedParent
{
public:
    explicit ScriptedParent(std::vector<std::string> answers)
        : answers_(std::move(answers)), peer_([this](int fd) { serve(fd); })
    {
        port = peer_.port;
    }
    int port;
    // Returns a copy made under the lock, since the serving thread may still be adding heads.
    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::string tunnelled()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tunnelled_;
    }

private:
    void serve(int fd)
    {
        // Carries bytes over from one head to the next. Whatever arrived behind the head that got
        // a 200 already belongs to the tunnel and is put in front of what follows.
        std::string pending;
        for (const std::string& answer : answers_) {
            size_t end;
            char buffer[4096];
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = readable(fd, 5000) ? read(fd, buffer, sizeof buffer) : 0;
                if (n <= 0) return;
                pending.append(buffer, size_t(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(pending.substr(0, end + 4));
            }
            pending.erase(0, end + 4);
            // The head has been recorded by now, so an empty answer still counts as a CONNECT
            // received before the connection closes.
            if (answer.empty()) return;
            send_all(fd, answer);
            if (answer.rfind("HTTP/1.1 200", 0) == 0) {
                // Runs without the lock, because it lasts as long as the tunnel does; only storing
                // the result needs the mutex.
                std::string got = tunnel_far_end(fd);
                std::lock_guard<std::mutex> lock(mutex_);
                tunnelled_ = pending + got;
                return;
            }
        }
    }

    std::vector<std::string> answers_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::string tunnelled_;
    // Declared last on purpose: its thread calls serve(), which uses the members above. They are
    // therefore built before the thread starts, and the thread is joined before they are
    // destroyed.
    Peer peer_;
};

// squid as the parent of the tests that need one: Basic authentication for user
// "puser" with password "ppass", and CONNECT to port 9 forbidden.
class Squid
{
public:
    Squid()
    {
        port = free_loopback_port();
        std::string d = dir.path();
        pid_t pid = child_spawn({"/usr/bin/htpasswd", "-bc", dir.file("passwd"), "puser", "ppass"},
                                dir.file("htpasswd.out"));
        // Waits for htpasswd to finish, so the password file is complete before squid starts.
        if (pid > 0) waitpid(pid, nullptr, 0);
        // squid takes the first http_access line that matches. The refusal of port 9 therefore has
        // to stand before the line that allows users who logged in, or a correct password would
        // open that port too.
        write_file(dir.file("squid.conf"),
                   "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + d +
                       "/squid.pid\ncache_log " + d + "/cache.log\naccess_log " + d +
                       "/access.log\ncache_effective_user proxy\nvisible_hostname localhost\n"
                       "dns_nameservers 127.0.0.1\nshutdown_lifetime 1 seconds\n"
                       "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                       d +
                       "/passwd\nacl authed proxy_auth REQUIRED\nacl p9 port 9\n"
                       "acl CONNECT method CONNECT\nhttp_access deny CONNECT p9\n"
                       "http_access allow localhost authed\nhttp_access deny all\n"
                       "cache deny all\n");
        // squid writes its logs as the user proxy.
        chmod(d.c_str(), 0777);
        process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", dir.file("squid.conf")}, dir,
            port);
        // Checked after the process object exists, because the reason is stored in it;
        // squid_ready() then reports the missing tool and not some later login failure.
        if (access("/usr/bin/htpasswd", X_OK) != 0)
            process->failure = "htpasswd is missing: the project's setup installs it";
    }
    std::string access_log() { return read_file(dir.file("access.log")); }

    // Declared before the process, so the directory outlives squid, which keeps its configuration
    // and logs there.
    TempDir dir;
    int port = -1;
    std::unique_ptr<PeerProcess> process;
};

// The values are copied out of the connection before it is freed. The -1 shows a flag that was
// never filled in, as distinct from the 0 that a tunnel leaves.
struct OUTCOME {
    int result = 0;
    std::string client; // every byte the client received
    int keepalive_client = -1;
    int status = 0;
    uint64_t size = 0;
};

class ProtoConnect : public testing::Test
{
protected:
    // squid is shared by the tests of this suite and stopped once at the end. When no test needed
    // it the pointer is null and the delete does nothing.
    static void TearDownTestSuite()
    {
        delete squid_;
        squid_ = nullptr;
    }

    void SetUp() override
    {
        // A tunnel may write to a side that has already closed. With SIGPIPE ignored this gives an
        // error to handle instead of ending the whole test program.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        saved_templates_ = template_section;
        template_section = &templates_;
        general_.entry_add({{GENERAL_CTIMEOUT, std::to_string(WAIT_SECONDS)},
                            {GENERAL_TIMEOUT, std::to_string(WAIT_SECONDS)}});
    }
    void TearDown() override
    {
        template_section = saved_templates_;
        signal(SIGPIPE, saved_pipe_);
    }

    static CONNECTION_T* connection_for(const std::string& request_text)
    {
        CONNECTION_T* connection = connection_new();
        connection->ip = xstrdup("192.0.2.9");
        connection->request = http_header_parse_request(request_text.c_str());
        EXPECT_NE(connection->request, nullptr) << request_text;
        // Set to 1 so that a test can see the tunnel clear it.
        connection->keepalive_client = 1;
        return connection;
    }

    // A null user or password leaves that field unset, which makes a route without credentials.
    static void route(CONNECTION_T* connection, int mode, int parent_port, const char* user,
                      const char* password)
    {
        connection->forward_mode = mode;
        connection->forward_host = xstrdup("127.0.0.1");
        connection->forward_port = parent_port;
        if (user != nullptr) connection->forward_user = xstrdup(user);
        if (password != nullptr) connection->forward_password = xstrdup(password);
    }

    // Deletes the sockets and headers and clears the pointers before connection_free gets the
    // connection, so it cannot meet an object that is already gone. Deleting the sockets also
    // closes them, which is what the peers wait for.
    static void connection_end(CONNECTION_T* connection)
    {
        delete connection->server;
        delete connection->client;
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->server = connection->client = nullptr;
        connection->request = connection->response = nullptr;
        connection_free(connection);
    }

    // A client's CONNECT to target_port on a socketpair, served through the
    // HTTP parent on parent_port (0: directly). The client sends TO_ORIGIN
    // and ends its side once FROM_ORIGIN came.
    OUTCOME tunnel(int target_port, int parent_port, const char* user = nullptr,
                   const char* password = nullptr)
    {
        return tunnel_routed(target_port, parent_port ? FORWARD_HTTP : FORWARD_DIRECT, parent_port,
                             user, password);
    }
    // The same through the route of mode.
    OUTCOME tunnel_routed(int target_port, int mode, int via_port, const char* user = nullptr,
                          const char* password = nullptr)
    {
        std::string target = "127.0.0.1:" + std::to_string(target_port);
        CONNECTION_T* connection =
            connection_for("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        if (mode != FORWARD_DIRECT) route(connection, mode, via_port, user, password);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection->client = new Socket(fds[0]);
        OUTCOME outcome;
        // The client reads first and writes only when the opening reply and the far end's first
        // bytes stand at the start of its input. On a refusal that never matches, so it sends
        // nothing and just collects the answer until the stream ends.
        std::thread client([&] {
            bool ended = false;
            char buffer[16384];
            ssize_t n;
            while (readable(fds[1], 10 * 1000) && (n = read(fds[1], buffer, sizeof buffer)) > 0) {
                outcome.client.append(buffer, size_t(n));
                if (!ended && outcome.client.find(ESTABLISHED + FROM_ORIGIN) == 0) {
                    send_all(fds[1], TO_ORIGIN);
                    // Closes only the sending half: the far end sees the end of the client's bytes
                    // while the client can still read what is on its way.
                    shutdown(fds[1], SHUT_WR);
                    ended = true;
                }
            }
        });
        int fd = protocol_start(connection);
        EXPECT_GE(fd, 0);
        // A route that failed to open is not relayed; its negative result becomes the outcome.
        outcome.result = fd < 0 ? fd : protocol_connect(connection);
        outcome.keepalive_client = connection->keepalive_client;
        outcome.status = connection->logentry.status;
        outcome.size = connection->logentry.size;
        // Has to come before the join. It closes the proxy's end of the socketpair, which ends the
        // client's read loop; joining first would wait out the client's ten seconds. The client
        // text is complete only after the join.
        connection_end(connection);
        client.join();
        close(fds[1]);
        return outcome;
    }

    // Base64 turns each started group of three bytes into four characters, plus one for the
    // terminating null. For "puser:ppass" that is 11 bytes, 4 groups and 16 + 1 = 17 characters.
    // Going through c_str() drops the null again.
    std::string basic(const std::string& pair)
    {
        std::string coded(4 * ((pair.size() + 2) / 3) + 1, '\0');
        to64frombits(coded.data(), pair.data(), pair.size());
        return "Proxy-Authorization: Basic " + std::string(coded.c_str()) + "\r\n";
    }

    // squid starts with the first test that needs it and serves the rest.
    void squid_ready()
    {
        // A failed start is kept as well, so each later test that needs squid reports the same
        // reason without starting it again.
        if (squid_ == nullptr) squid_ = new Squid();
        ASSERT_TRUE(squid_->process->failure.empty()) << squid_->process->failure;
    }

    static Squid* squid_;
    CapturedLog log{LOGLEVEL_DEBUG | LOGLEVEL_REQUEST | LOGLEVEL_ERROR};

private:
    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    TemplateSection* saved_templates_ = nullptr;
    sighandler_t saved_pipe_ = SIG_DFL;
};

Squid* ProtoConnect::squid_ = nullptr;

// The four body bytes "auth" matter: the next answer comes on the same connection, so the proxy
// has to read past them before it can parse the second head.
const std::string CHALLENGE =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 4\r\n\r\nauth";
// Spelled with a small "established", unlike the proxy's own reply to the client. A parent's head
// passed on unchanged would therefore fail the comparison with ESTABLISHED.
const std::string OPENED = "HTTP/1.1 200 Connection established\r\n\r\n";

// Polls text() until it holds part, for a few seconds.
bool eventually_has(const std::function<std::string()>& text, const std::string& part)
{
    // 150 tries with 20 ms between them give about three seconds.
    for (int tries = 0; tries < 150; tries++) {
        if (text().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool starts(const std::string& text, const std::string& lead)
{
    return text.rfind(lead, 0) == 0;
}

} // namespace

TEST_F(ProtoConnect, DirectTunnelRelaysBothWaysAndLogsStatus200WithTheBytes)
{
    std::string far_got;
    {
        // The inner block ends the peer, and its destructor joins the thread, before far_got is
        // compared below.
        Peer origin([&](int fd) { far_got = tunnel_far_end(fd); });
        OUTCOME outcome = tunnel(origin.port, 0);
        EXPECT_EQ(outcome.client, ESTABLISHED + FROM_ORIGIN);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.keepalive_client, 0) << "the client connection ends with the tunnel";
        EXPECT_EQ(outcome.status, 200);
        // Counts the relayed bytes of both directions, 11 + 9 = 20, and leaves out the reply that
        // opened the tunnel.
        EXPECT_EQ(outcome.size, FROM_ORIGIN.size() + TO_ORIGIN.size());
    }
    EXPECT_EQ(far_got, TO_ORIGIN);
    EXPECT_TRUE(log.has("CONNECT 127.0.0.1:")) << log.text();
    EXPECT_TRUE(log.has("request: established CONNECT to 127.0.0.1:")) << log.text();
}

// Each row scripts the parent's answers on one connection and checks what the client got, what the
// parent saw and what was logged. Credentials answer one challenge: a second 407 ends the attempt
// after two heads, and a route without a user stops after the first. A refusal that could be
// parsed is logged at the request level, while no answer or an unreadable one is logged as an
// error.
TEST_F(ProtoConnect, ParentAnswersDecideBetweenTunnelAndNoconnect)
{
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* user;
        bool opened;
        size_t heads;     // CONNECT heads the parent received
        bool credentials; // the last of them carried the route's Basic credentials
        const char* logged;
    } cases[] = {
        {"200", {OPENED}, nullptr, true, 1, false, "request: established CONNECT"},
        {"403",
         {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
         nullptr,
         false,
         1,
         false,
         "request: failed CONNECT to 127.0.0.1:"},
        {"407 answered, then 200",
         {CHALLENGE, OPENED},
         "puser",
         true,
         2,
         true,
         "request: authentication required by server for CONNECT to 127.0.0.1:"},
        {"407 twice",
         {CHALLENGE, CHALLENGE},
         "puser",
         false,
         2,
         true,
         "request: failed CONNECT to 127.0.0.1:"},
        {"407 without credentials",
         {CHALLENGE},
         nullptr,
         false,
         1,
         false,
         "request: failed CONNECT to 127.0.0.1:"},
        {"no answer", {""}, nullptr, false, 1, false, "error: failed CONNECT to 127.0.0.1:"},
        {"not a head",
         {"garbage\r\n\r\n"},
         nullptr,
         false,
         1,
         false,
         "error: failed CONNECT to 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog case_log(LOGLEVEL_DEBUG | LOGLEVEL_REQUEST | LOGLEVEL_ERROR);
        ScriptedParent parent(c.answers);
        // The scripted parent plays the far end itself, so port 4443 only appears in the CONNECT
        // line and nothing has to listen there.
        OUTCOME outcome = tunnel(4443, parent.port, c.user, c.user ? "ppass" : nullptr);
        if (c.opened) {
            EXPECT_EQ(outcome.client, ESTABLISHED + FROM_ORIGIN);
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(parent.tunnelled(), TO_ORIGIN);
        } else {
            EXPECT_TRUE(starts(outcome.client, "HTTP/1.1 503 ")) << outcome.client;
            EXPECT_NE(outcome.client.find("Connection: close\r\n"), std::string::npos);
            EXPECT_EQ(outcome.status, 503);
        }
        std::vector<std::string> heads = parent.heads();
        // An assertion and not an expectation, because the first and last heads are used right
        // below and must exist.
        ASSERT_EQ(heads.size(), c.heads);
        EXPECT_TRUE(starts(heads[0], "CONNECT 127.0.0.1:4443 HTTP/1.1\r\n")) << heads[0];
        EXPECT_EQ(heads.back().find(basic("puser:ppass")) != std::string::npos, c.credentials)
            << heads.back();
        EXPECT_TRUE(case_log.has(c.logged)) << case_log.text();
    }
}

TEST_F(ProtoConnect, ThroughSquidWithBasicCredentials)
{
    squid_ready();
    std::string far_got;
    {
        Peer origin([&](int fd) { far_got = tunnel_far_end(fd); });
        OUTCOME outcome = tunnel(origin.port, squid_->port, "puser", "ppass");
        EXPECT_EQ(outcome.client, ESTABLISHED + FROM_ORIGIN);
        EXPECT_EQ(outcome.status, 200);
    }
    EXPECT_EQ(far_got, TO_ORIGIN);
    // The log shows that squid's challenge was met on the way, so the login was really exercised.
    EXPECT_TRUE(log.has("authentication required by server for CONNECT")) << log.text();
}

TEST_F(ProtoConnect, SquidRefusalsGiveNoconnect)
{
    squid_ready();
    // One row logs in correctly but asks for the port the configuration forbids, the other fails
    // the login itself. The client cannot tell them apart, as both end in a 503.
    struct Case {
        const char* name;
        int port;
        const char* password;
    } cases[] = {
        {"forbidden port", 9, "ppass"},
        {"wrong password", 4443, "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OUTCOME outcome = tunnel(c.port, squid_->port, "puser", c.password);
        EXPECT_TRUE(starts(outcome.client, "HTTP/1.1 503 ")) << outcome.client;
        EXPECT_EQ(outcome.status, 503);
    }
}

TEST_F(ProtoConnect, RequestThroughAConnectParentTravelsInTheTunnel)
{
    squid_ready();
    Peer origin([](int fd) {
        char buffer[4096];
        if (readable(fd, 5000) && read(fd, buffer, sizeof buffer) > 0)
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/a";
    CONNECTION_T* connection = connection_for("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Kept to compare pointers: protocol_start sends a CONNECT of its own for this route and must
    // leave the client's request, not a copy, in place.
    HEADER* request = connection->request;
    route(connection, FORWARD_CONNECT, squid_->port, "puser", "ppass");
    ASSERT_GE(protocol_start(connection), 0);
    EXPECT_EQ(connection->request, request) << "the request is put back";
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection->forward_mode, FORWARD_CONNECT);
    // The login with the parent concerns the CONNECT alone, so its flag must not stay behind for
    // the request that travels inside the tunnel.
    EXPECT_FALSE(connection->flags & CONNECTION_PROXYAUTH);
    const char get[] = "GET /a HTTP/1.0\r\n\r\n";
    // The length leaves out the string's terminating null, and the flush below makes sure the
    // request has left before the answer is awaited.
    connection->server->Write(get, sizeof get - 1, WAIT_SECONDS);
    connection->server->Flush(WAIT_SECONDS);
    std::string answer;
    char buffer[512];
    int n;
    // The origin closes after its reply, so the loop ends at the end of the stream and not by
    // counting the body.
    while ((n = connection->server->Read(buffer, sizeof buffer, WAIT_SECONDS)) > 0)
        answer.append(buffer, size_t(n));
    EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
    connection_end(connection);
    EXPECT_TRUE(log.has("authentication required by proxy server for CONNECT")) << log.text();
    // squid writes its log in its own time, so the file is polled, and only after connection_end
    // has closed the tunnel.
    EXPECT_TRUE(eventually_has([] { return squid_->access_log(); },
                               "CONNECT 127.0.0.1:" + std::to_string(origin.port)));
}

TEST_F(ProtoConnect, ConnectParentRefusalFailsTheRoute)
{
    for (const std::string& answer :
         {std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), CHALLENGE,
          std::string("")}) {
        SCOPED_TRACE(answer);
        // The script holds a second answer so that a repeated CONNECT on the connection would be
        // read and counted, and not just lost.
        ScriptedParent parent({answer, answer});
        CONNECTION_T* connection = connection_for("GET http://127.0.0.1:8081/ HTTP/1.1\r\n\r\n");
        HEADER* request = connection->request;
        route(connection, FORWARD_CONNECT, parent.port, nullptr, nullptr);
        // The route fails as a whole for a 403, a challenge without credentials and a closed
        // connection alike. No server socket is left that a later step could use, and the client's
        // request is back in its place.
        EXPECT_EQ(protocol_start(connection), ERR_NOCONNECT);
        EXPECT_EQ(connection->server, nullptr);
        EXPECT_EQ(connection->request, request);
        EXPECT_EQ(parent.heads().size(), 1u) << "no second CONNECT without credentials";
        connection_end(connection);
    }
    EXPECT_TRUE(log.has("network: connection to proxy failed"));
}

TEST_F(ProtoConnect, ClientTunnelThroughASocksServer)
{
    TempDir dir;
    int open_port = free_loopback_port();
    PeerProcess open_socks(
        {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, dir,
        open_port);
    ASSERT_TRUE(open_socks.failure.empty()) << open_socks.failure;
    std::string far_got;
    {
        // Apart from the route, this is the same exchange as in the direct test, so the client and
        // the far end must see the same bytes.
        Peer origin([&](int fd) { far_got = tunnel_far_end(fd); });
        OUTCOME outcome = tunnel_routed(origin.port, FORWARD_SOCKS5, open_port);
        EXPECT_EQ(outcome.client, ESTABLISHED + FROM_ORIGIN);
        EXPECT_EQ(outcome.status, 200);
    }
    EXPECT_EQ(far_got, TO_ORIGIN);

    // A server that wants a login the route has not: the route fails with
    // the server's refusal, never as an open path.
    TempDir login_dir;
    int login_port = free_loopback_port();
    PeerProcess login_socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                             std::to_string(login_port), "-u", "suser", "-P", "spass"},
                            login_dir, login_port);
    ASSERT_TRUE(login_socks.failure.empty()) << login_socks.failure;
    CONNECTION_T* connection = connection_for("CONNECT 127.0.0.1:4443 HTTP/1.1\r\n\r\n");
    // The null user and password leave the route without a login, although this server was started
    // with one.
    route(connection, FORWARD_SOCKS5, login_port, nullptr, nullptr);
    EXPECT_EQ(protocol_start(connection), ERR_NOCONNECT);
    EXPECT_EQ(connection->server, nullptr);
    connection_end(connection);
    EXPECT_TRUE(log.has("network: connection to socks5 server failed")) << log.text();
}
