// The proxy's own GET: against nginx (whole bodies whatever the status,
// kept-alive connections pooled and reused, TLS refused for a certificate
// nobody vouches for) and a small Python origin (a body cut short is a
// failure, the request as it goes out, a server that never answers).
#include "fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "section_types.h"
#include "serverpool.h"
#include "socket.h"
#include "test_support.h"
#include "url.h"

namespace
{

const char* const NGINX = "/usr/sbin/nginx";
const char* const OPENSSL = "/usr/bin/openssl";
const char* const PYTHON = "/usr/bin/python3";

// Ends a child within seconds, killing it when it does not go.
void child_end(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool listening(int port, pid_t pid)
{
    for (int tries = 0; tries < 150; tries++) {
        int fd = connect_local(port);
        if (fd != -1) {
            close(fd);
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// nginx on two loopback ports: plain HTTP, and TLS with a self-signed
// certificate for 127.0.0.1.
class Nginx
{
public:
    Nginx()
    {
        if (access(NGINX, X_OK) != 0 || access(OPENSSL, X_OK) != 0) {
            failure = "nginx or openssl is missing: the project's setup installs both";
            return;
        }
        mkdir(dir.file("www").c_str(), 0755);
        write_file(dir.file("www/index.html"), "hello\n");
        pid_t maker = child_spawn(
            {OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", dir.file("self.key"), "-out", dir.file("self.pem"), "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
            dir.file("openssl.log"));
        int status = -1;
        if (maker <= 0 || waitpid(maker, &status, 0) != maker || status != 0) {
            failure = "openssl could not make a certificate: " + read_file(dir.file("openssl.log"));
            return;
        }
        for (int tries = 0; tries < 5 && pid <= 0; tries++)
            start();
        if (pid <= 0) failure = "nginx did not listen: " + read_file(dir.file("error.log"));
    }
    ~Nginx() { child_end(pid); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string url(const std::string& path, bool tls = false) const
    {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(tls ? tls_port : port) + path;
    }

    TempDir dir;
    int port = 0;
    int tls_port = 0;
    pid_t pid = -1;
    std::string failure;

private:
    void start()
    {
        port = unused_port();
        tls_port = unused_port();
        const std::string& d = dir.path();
        std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\n" +
                           "error_log " + d + "/error.log;\nevents { worker_connections 32; }\n" +
                           "http {\n log_format t '$connection $connection_requests';\n" +
                           " access_log " + d + "/access.log t;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string(" ") + temp + "_temp_path " + d + "/" + temp + ";\n";
        conf += " server {\n  listen 127.0.0.1:" + std::to_string(port) +
                ";\n  listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n" +
                "  ssl_certificate " + d + "/self.pem;\n  ssl_certificate_key " + d +
                "/self.key;\n  root " + d + "/www;\n }\n}\n";
        write_file(dir.file("nginx.conf"), conf);
        pid = child_spawn({NGINX, "-p", d, "-e", d + "/error.log", "-c", dir.file("nginx.conf")},
                          dir.file("nginx.out"));
        if (pid > 0 && listening(port, pid) && listening(tls_port, pid)) return;
        child_end(pid);
        pid = -1;
    }
};

// A Python origin with one answer per path: /cut promises 100 bytes and
// sends 10, /echo sends back the head it got, /silent never answers.
const char ORIGIN_SCRIPT[] = R"(
import socket, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
def head_read(peer):
    head = b""
    while b"\r\n\r\n" not in head:
        got = peer.recv(4096)
        if not got:
            return None
        head += got
    return head
def echo(peer, head):
    peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % len(head) + head)
def serve(peer):
    head = head_read(peer)
    path = head.split(b" ")[1].split(b"?")[0] if head else b""
    if path == b"/cut":
        peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    elif path == b"/echo":
        echo(peer, head)
    elif path == b"/silent":
        threading.Event().wait(30)
    peer.close()
while True:
    peer, _ = listener.accept()
    threading.Thread(target=serve, args=(peer,), daemon=True).start()
)";

class PythonOrigin
{
public:
    PythonOrigin()
    {
        pid = child_spawn({PYTHON, "-c", ORIGIN_SCRIPT}, dir.file("origin.out"));
        for (int tries = 0; tries < 250 && port == 0; tries++) {
            std::string out = read_file(dir.file("origin.out"));
            if (out.find('\n') != std::string::npos) port = atoi(out.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PythonOrigin() { child_end(pid); }
    PythonOrigin(const PythonOrigin&) = delete;
    PythonOrigin& operator=(const PythonOrigin&) = delete;

    std::string url(const std::string& authority_prefix, const std::string& path) const
    {
        return "http://" + authority_prefix + "127.0.0.1:" + std::to_string(port) + path;
    }

    TempDir dir;
    pid_t pid = -1;
    int port = 0;
};

struct Fetched {
    bool answered = false;
    int code = 0;
    std::string body;
};

Fetched fetch(const std::string& text)
{
    Fetched fetched;
    URL* url = url_parse(text.c_str());
    EXPECT_NE(url, nullptr) << text;
    if (url == nullptr) return fetched;
    HTTPRESPONSE* response = http_fetch(url, nullptr);
    url_free(url);
    if (response == nullptr) return fetched;
    fetched.answered = true;
    fetched.code = response->header->code;
    fetched.body.assign(response->body->data != nullptr ? response->body->data : "",
                        size_t(response->body->size));
    httpresponse_free(response);
    return fetched;
}

class Fetch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_sigpipe_ = signal(SIGPIPE, SIG_IGN);
        const char* previous = getenv("SSL_CERT_FILE");
        if (previous != nullptr) saved_cert_file_ = previous;
        had_cert_file_ = previous != nullptr;
        global->serverpool = &pool_;
    }
    void TearDown() override
    {
        if (had_cert_file_)
            setenv("SSL_CERT_FILE", saved_cert_file_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        fetch_head_timeout = FETCH_HEAD_TIMEOUT;
        signal(SIGPIPE, saved_sigpipe_);
        global->serverpool = nullptr;
    }

    RuntimeScope runtime_;
    GeneralScope general_;
    ServerPool pool_;
    CapturedLog log_{LOGLEVEL_DEBUG};
    bool had_cert_file_ = false;
    std::string saved_cert_file_;
    sighandler_t saved_sigpipe_ = SIG_DFL;
};

TEST_F(Fetch, BodiesComeWholeWhateverTheStatusOverOnePooledConnection)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.failure.empty()) << nginx.failure;
    Fetched index = fetch(nginx.url("/index.html"));
    EXPECT_TRUE(index.answered);
    EXPECT_EQ(index.code, 200);
    EXPECT_EQ(index.body, "hello\n");
    Fetched missing = fetch(nginx.url("/nosuch"));
    EXPECT_TRUE(missing.answered);
    EXPECT_EQ(missing.code, 404);
    EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos) << missing.body;
    // Both went over one connection, which is back in the pool. nginx logs
    // a request after answering it.
    std::string log;
    eventually([&] {
        log = read_file(nginx.dir.file("access.log"));
        return std::count(log.begin(), log.end(), '\n') >= 2;
    });
    std::string first = log.substr(0, log.find(' '));
    EXPECT_EQ(log, first + " 1\n" + first + " 2\n");
    Socket* pooled = pool_.Find("http", "127.0.0.1", nginx.port, nullptr, nullptr);
    EXPECT_NE(pooled, nullptr);
    delete pooled;
}

TEST_F(Fetch, TlsNeedsACertificateThatIsTrusted)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.failure.empty()) << nginx.failure;
    unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(fetch(nginx.url("/index.html", true)).answered);
    EXPECT_TRUE(log_.has("TLS with 127.0.0.1 failed")) << log_.text();

    setenv("SSL_CERT_FILE", nginx.dir.file("self.pem").c_str(), 1);
    Fetched trusted = fetch(nginx.url("/index.html", true));
    EXPECT_TRUE(trusted.answered);
    EXPECT_EQ(trusted.body, "hello\n");
}

TEST_F(Fetch, ABodyCutShortIsAFailure)
{
    PythonOrigin origin;
    ASSERT_NE(origin.port, 0) << read_file(origin.dir.file("origin.out"));
    EXPECT_FALSE(fetch(origin.url("", "/cut")).answered);
    EXPECT_TRUE(log_.has("fetch: body from 127.0.0.1:" + std::to_string(origin.port) +
                         " cut short, not used"))
        << log_.text();
}

TEST_F(Fetch, TheRequestIsOneGetWithTheUrlsCredentials)
{
    PythonOrigin origin;
    ASSERT_NE(origin.port, 0) << read_file(origin.dir.file("origin.out"));
    struct Case {
        const char* userinfo;
        const char* authorization;
    } cases[] = {
        {"", nullptr},
        {"user:secret@", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
        // An empty password still sends the colon.
        {"user:@", "Authorization: Basic dXNlcjo=\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userinfo);
        Fetched echo = fetch(origin.url(c.userinfo, "/echo?a=1"));
        ASSERT_TRUE(echo.answered);
        EXPECT_EQ(echo.body.rfind("GET /echo?a=1 HTTP/1.1\r\n", 0), 0u) << echo.body;
        EXPECT_NE(echo.body.find("User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; "
                                 "Win 9x 4.90)\r\n"),
                  std::string::npos)
            << echo.body;
        EXPECT_NE(echo.body.find("Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n"),
                  std::string::npos);
        if (c.authorization != nullptr)
            EXPECT_NE(echo.body.find(c.authorization), std::string::npos) << echo.body;
        else
            EXPECT_EQ(echo.body.find("Authorization"), std::string::npos) << echo.body;
    }
}

TEST_F(Fetch, HeaderLinesGivenReplaceTheDefaultOne)
{
    PythonOrigin origin;
    ASSERT_NE(origin.port, 0) << read_file(origin.dir.file("origin.out"));
    URL* url = url_parse(origin.url("", "/echo").c_str());
    ASSERT_NE(url, nullptr);
    HTTP_HEADER_LIST lines = {{1, "X-Probe", "1"}};
    HTTPRESPONSE* response = http_fetch(url, &lines);
    url_free(url);
    ASSERT_NE(response, nullptr);
    std::string echo(response->body->data, size_t(response->body->size));
    httpresponse_free(response);
    EXPECT_NE(echo.find("\r\nX-Probe: 1\r\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("User-Agent"), std::string::npos) << echo;
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Fetch, AServerThatNeverAnswersGivesNothingWithinTheWait)
{
    PythonOrigin origin;
    ASSERT_NE(origin.port, 0) << read_file(origin.dir.file("origin.out"));
    fetch_head_timeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(origin.url("", "/silent")).answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An address nobody listens on.
    EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(unused_port()) + "/").answered);
}

} // namespace
