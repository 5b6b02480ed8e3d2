/*
 * Runs Socket::Encrypt, and the reads and writes that follow it, against live TLS peers on the
 * loopback. One nginx, started once for the suite with certificates made on the spot by the
 * openssl command, serves the tests that need a complete server; a silent peer, a plain-text peer
 * and one that stops inside a record are built from bare sockets. The fixture sets the trusted
 * authority through SSL_CERT_FILE before a test encrypts and puts the old value back afterwards,
 * because the environment is shared by the whole process. Results are judged by the socket's
 * fields, the captured log and elapsed time.
 */
#include "ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "socket.h"
#include "test_support.h"

namespace
{

const char* const NGINX = "/usr/sbin/nginx";
// One MiB. A TLS record carries at most 16384 bytes of plain text, so the body needs at least 64
// records and cannot arrive in one read.
constexpr size_t BODY_SIZE = 1u << 20;

// Waits at most `seconds` for the child; true when it ended with status 0.
bool reap(pid_t pid, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status;
    // With WNOHANG the call returns 0 while the child still runs, so the loop polls every 10 ms
    // until the state changes or the deadline passes.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows comes back soon and
            // leaves no zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal fails WIFEXITED and counts as a failure, whatever its status bits
    // hold.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a command to its end, with ten seconds at most. The test for -1 comes first because waitpid
// would take -1 as "any child" and could reap the wrong one.
bool run(const std::vector<std::string>& args, const std::string& log_path)
{
    pid_t pid = child_spawn(args, log_path);
    return pid != -1 && reap(pid, 10);
}

std::string body_pattern()
{
    std::string body(BODY_SIZE, '\0');
    // i * 7 alone repeats every 256 bytes, so i / 4096 shifts the pattern by one for each
    // 4096-byte block: byte 0 is 0, byte 1 is 7, byte 4096 is 1. The 256 blocks of the body get
    // 256 different shifts, so a block that is lost, doubled or swapped shows up in the
    // comparison.
    for (size_t i = 0; i < BODY_SIZE; i++)
        body[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return body;
}

// A test CA, a server certificate for localhost and 127.0.0.1 signed by it, a
// second CA that signed nothing, and nginx serving TLS with that certificate.
// Everything lives in one temporary directory and ends with the suite.
class TlsPeer
{
public:
    // Reports trouble through `failure` instead of throwing, so that SetUp can show the cause in
    // the test output. The certificates come before nginx, whose configuration names their files.
    TlsPeer()
    {
        if (access(NGINX, X_OK) != 0) {
            failure = std::string(NGINX) + " is missing: the project's setup installs nginx";
            return;
        }
        if (!make_certificates()) {
            failure = "openssl could not make the test certificates: " +
                      read_file(dir.file("openssl.log"));
            return;
        }
        start_nginx();
    }

    // The body of a destructor runs before the members are destroyed, so nginx has ended before
    // `dir` goes away beneath it. A pid of -1 must not reach kill, which would take it as every
    // process it may signal.
    ~TlsPeer()
    {
        if (pid != -1) {
            kill(pid, SIGTERM);
            reap(pid, 3);
        }
    }

    TempDir dir;
    // Stays -1 until start_nginx picks a port.
    int port = -1;
    pid_t pid = -1;
    // Empty means the peer is usable; otherwise it holds the reason, which SetUp asserts on before
    // a test runs.
    std::string failure;
    // Written to www/big.bin for nginx and kept here for comparison with what a client receives.
    std::string body = body_pattern();

private:
    // Passes the same log path each time; the constructor reads that log back when a step fails.
    bool openssl(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {"/usr/bin/openssl"};
        command.insert(command.end(), args.begin(), args.end());
        return run(command, dir.file("openssl.log"));
    }

    // Makes a self-signed authority as name.key and name.pem. The key stays unencrypted (-nodes)
    // so that openssl asks for no passphrase. Chain verification accepts the certificate as an
    // issuer because of CA:TRUE and keyCertSign.
    bool make_ca(const std::string& name)
    {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", dir.file(name + ".key"), "-out",
                        dir.file(name + ".pem"), "-days", "2", "-subj", "/CN=" + name, "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"});
    }

    bool make_certificates()
    {
        // The extensions are given to the signing step through a file, since the request carries
        // none. A host that is an IP address is matched against the IP entries and a name against
        // the DNS entries, so the certificate needs both.
        write_file(dir.file("server.ext"),
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        // The order matters: signing reads ca.pem, ca.key and server.csr, which the earlier
        // commands write. The chain stops at the first command that fails, and "other" is made
        // with the same options as "ca" so that only the missing signature sets it apart.
        return make_ca("ca") && make_ca("other") &&
               openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", dir.file("server.key"), "-out", dir.file("server.csr"),
                        "-subj", "/CN=localhost"}) &&
               openssl({"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"),
                        "-CAkey", dir.file("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                        dir.file("server.ext"), "-out", dir.file("server.pem")});
    }

    // Writes the document root and the configuration, spawns nginx and waits until it accepts
    // connections. The log, pid and temporary paths are all set inside the test directory, so an
    // unprivileged user can run it.
    void start_nginx()
    {
        const std::string& d = dir.path();
        mkdir(dir.file("www").c_str(), 0755);
        write_file(dir.file("www/big.bin"), body);
        port = free_loopback_port();
        // One process and no workers: nothing switches user, nothing outlives the pid.
        write_file(dir.file("nginx.conf"), "daemon off;\nmaster_process off;\npid " + d +
                                               "/nginx.pid;\n"
                                               "error_log " +
                                               d +
                                               "/error.log;\nevents { worker_connections 64; }\n"
                                               "http {\n access_log " +
                                               d +
                                               "/access.log;\n"
                                               " client_body_temp_path " +
                                               d + "/body;\n proxy_temp_path " + d +
                                               "/proxy;\n"
                                               " fastcgi_temp_path " +
                                               d + "/fastcgi;\n uwsgi_temp_path " + d +
                                               "/uwsgi;\n"
                                               " scgi_temp_path " +
                                               d +
                                               "/scgi;\n"
                                               " server {\n  listen 127.0.0.1:" +
                                               std::to_string(port) +
                                               " ssl;\n"
                                               "  ssl_certificate " +
                                               d +
                                               "/server.pem;\n"
                                               "  ssl_certificate_key " +
                                               d +
                                               "/server.key;\n"
                                               "  root " +
                                               d + "/www;\n }\n}\n");
        // -e names the error log for the time before the configuration is read; nginx would
        // otherwise open its built-in path, which an ordinary user may not write.
        pid = child_spawn({NGINX, "-p", d, "-e", d + "/error.log", "-c", dir.file("nginx.conf")},
                          dir.file("nginx.out"));
        if (pid == -1) {
            failure = "nginx did not start";
            return;
        }
        // 150 tries with 20 ms between them give nginx about three seconds. A plain TCP connect is
        // enough to know that it listens, so the probe is closed without a handshake.
        for (int tries = 0; tries < 150; tries++) {
            int fd = connect_local(port);
            if (fd != -1) {
                close(fd);
                return;
            }
            int status;
            // nginx has already ended, for instance over a bad configuration, so more tries are
            // pointless.
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached when nginx ended early and also when the tries ran out; its own output tells the
        // two apart.
        failure = "nginx did not listen: " + read_file(dir.file("error.log")) +
                  read_file(dir.file("nginx.out"));
    }
};

// Shares one TlsPeer across the suite, because making keys and starting nginx for each test would
// be slow. The trusted authority, by contrast, is set afresh for each test.
class Tls : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Writing to a peer that has closed its end would otherwise kill the test process; with
        // the signal ignored the write fails with EPIPE instead.
        saved_sigpipe_ = signal(SIGPIPE, SIG_IGN);
        peer_ = new TlsPeer();
    }

    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
        signal(SIGPIPE, saved_sigpipe_);
    }

    // The variable is saved before the assertion, because TearDown also runs after a SetUp that
    // failed and restores from the saved fields.
    void SetUp() override
    {
        const char* previous = getenv("SSL_CERT_FILE");
        // Kept apart from the text so that a variable set to an empty string is not confused with
        // one that was not set.
        had_cert_file_ = previous != nullptr;
        // Copied, because the pointer from getenv may no longer hold once setenv has run.
        if (had_cert_file_) saved_cert_file_ = previous;
        ASSERT_TRUE(peer_->failure.empty()) << peer_->failure;
        trust("ca.pem");
    }

    // Adds the failure itself, with the whole log, so that a miss shows what was logged instead.
    bool logged(const std::string& text) const
    {
        std::string log = log_.text();
        bool found = log.find(text) != std::string::npos;
        if (!found) ADD_FAILURE() << "not in the log: " << text << "\n" << log;
        return found;
    }

    void TearDown() override
    {
        if (had_cert_file_)
            setenv("SSL_CERT_FILE", saved_cert_file_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }

    // Read by the library each time a context is made.
    static void trust(const char* ca) { setenv("SSL_CERT_FILE", peer_->dir.file(ca).c_str(), 1); }

    static std::unique_ptr<Socket> connected()
    {
        int fd = connect_local(peer_->port);
        EXPECT_NE(fd, -1);
        auto socket = std::make_unique<Socket>(fd);
        // A blocking read on this descriptor gives up after three seconds, so a broken deadline
        // fails the test instead of hanging the suite.
        struct timeval limit = {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return socket;
    }

    static TlsPeer* peer_;
    static void (*saved_sigpipe_)(int);
    RuntimeScope runtime_;
    CapturedLog log_{LOGLEVEL_NETWORK};
    bool had_cert_file_ = false;
    std::string saved_cert_file_;
};

TlsPeer* Tls::peer_ = nullptr;
void (*Tls::saved_sigpipe_)(int) = SIG_DFL;

TEST_F(Tls, HandshakeVerifiesTheServerByNameAndByAddress)
{
    // The two hosts take different paths in verification: the name is matched against the DNS
    // entry of the certificate and the address against the IP entry.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        std::unique_ptr<Socket> socket = connected();
        EXPECT_TRUE(socket->Encrypt(1, host));
        EXPECT_EQ(socket->encrypted, 1);
        EXPECT_NE(socket->ssl, nullptr);
    }
}

TEST_F(Tls, CertificateForAnotherHostIsRefused)
{
    struct Case {
        const char* host;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong.test", "hostname mismatch"},
        {"localhost.evil", "hostname mismatch"},
        {"127.0.0.2", "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::unique_ptr<Socket> socket = connected();
        EXPECT_FALSE(socket->Encrypt(1, c.host));
        EXPECT_EQ(socket->encrypted, 0);
        // A refused handshake must leave neither pointer set, or later code could take the socket
        // for an encrypted one.
        EXPECT_EQ(socket->ssl, nullptr);
        EXPECT_EQ(socket->ssl_ctx, nullptr);
        EXPECT_TRUE(
            logged(std::string("network: TLS handshake with ") + c.host + " failed: " + c.reason));
    }
}

TEST_F(Tls, CertificateFromAnUntrustedAuthorityIsRefused)
{
    // The host matches the certificate, so the unknown issuer is the only ground for refusal.
    trust("other.pem");
    std::unique_ptr<Socket> socket = connected();
    EXPECT_FALSE(socket->Encrypt(1, "localhost"));
    EXPECT_EQ(socket->encrypted, 0);
    EXPECT_TRUE(logged("network: TLS handshake with localhost failed: unable to get local issuer "
                       "certificate"));
}

TEST_F(Tls, OnlyModeOneStartsASession)
{
    for (int mode : {0, 2, -1}) {
        std::unique_ptr<Socket> socket = connected();
        EXPECT_FALSE(socket->Encrypt(mode, "localhost"));
        EXPECT_EQ(socket->ssl_ctx, nullptr);
    }
    std::unique_ptr<Socket> socket = connected();
    // Without a host there is nothing to check the certificate against, so even mode 1 refuses.
    EXPECT_FALSE(socket->Encrypt(1, nullptr));
    EXPECT_FALSE(socket->Encrypt(1, ""));
}

TEST_F(Tls, PeerThatSpeaksNoTlsFailsTheHandshake)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    // The reply waits in the socket buffer before the handshake starts, so no second thread is
    // needed. sizeof counts the terminating NUL, which is left out.
    ASSERT_EQ(write(fds[1], reply, sizeof(reply) - 1), ssize_t(sizeof(reply) - 1));
    // The client's first handshake message then goes to a closed end, one of the cases for which
    // the suite ignores SIGPIPE.
    close(fds[1]);
    Socket socket(fds[0]);
    EXPECT_FALSE(socket.Encrypt(1, "localhost"));
    EXPECT_EQ(socket.ssl, nullptr);
}

// The connection stays open after the body, so bytes the session holds
// decrypted must be handed out without waiting on the descriptor. Small
// system reads make sure the last TLS record is not taken in one.
TEST_F(Tls, LargeBodyArrivesByteExact)
{
    // BLOCKSIZE is global, so the destructor puts it back even when an ASSERT leaves the test
    // early.
    struct SmallReads {
        int saved = BLOCKSIZE;
        SmallReads() { BLOCKSIZE = 64; }
        ~SmallReads() { BLOCKSIZE = saved; }
    } small_reads;
    std::unique_ptr<Socket> socket = connected();
    ASSERT_TRUE(socket->Encrypt(1, "localhost"));
    ASSERT_GT(socket->PutSock("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"), 0);
    socket->Flush();
    char line[1024];
    ASSERT_GT(socket->GetLine(line, sizeof(line), 2), 0);
    EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
    long length = -1;
    // GetLine keeps the line ending, so the blank line after the headers has length 2 and ends the
    // loop, as does an error or a timeout.
    while (socket->GetLine(line, sizeof(line), 2) > 2)
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtol(line + 15, nullptr, 10);
    ASSERT_EQ(length, long(BODY_SIZE));

    std::string body;
    std::vector<char> block(65536);
    bool held_by_session = false;
    auto start = std::chrono::steady_clock::now();
    while (body.size() < BODY_SIZE) {
        // Asks for no more than what is left: after 1,000,000 of the 1,048,576 bytes it asks for
        // 48,576, not 65,536. A larger request could wait for bytes that the open connection does
        // not bring.
        int got =
            socket->Read(block.data(), int(std::min(block.size(), BODY_SIZE - body.size())), 1);
        // An early end or a timeout falls through to the size assertion below.
        if (got <= 0) break;
        body.append(block.data(), size_t(got));
        // What Pending counts beyond read_pending is held decrypted by the session. This must be
        // seen at least once, or the test has not reached the case it is for.
        held_by_session |= socket->Pending() > socket->read_pending;
    }
    // A read that waits on the descriptor while the session holds its bytes uses up its one-second
    // limit; a few of those pass three seconds.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
    EXPECT_TRUE(held_by_session);
    ASSERT_EQ(body.size(), BODY_SIZE);
    // Compared as a bool so that a mismatch does not print two bodies of a MiB each.
    EXPECT_TRUE(body == peer_->body);
    EXPECT_EQ(socket->Pending(), 0u);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A peer that accepts and never says a word: the handshake ends at its
// deadline.
TEST_F(Tls, SilentServerEndsTheHandshakeAtItsDeadline)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections into the backlog, so the connect below succeeds although
    // accept is not called.
    ASSERT_EQ(listen(listener, 4), 0);
    // The port was left 0 for the kernel to choose; this reads the choice back.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Socket socket(connect_local(ntohs(address.sin_port)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.Encrypt(1, "localhost", 1));
    // The deadline is one second. The lower bound shows that it was waited for, with some slack
    // for timers; the upper bound shows that it was not started a second time.
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(socket.encrypted, 0);
    EXPECT_TRUE(logged("network: TLS handshake with localhost failed: timed out"));
    close(listener);
}

// A TLS server of the test's own on one end of a socket pair, with the test
// certificate: after the handshake it sends only the first bytes of one
// record and then nothing until it is let go.
class PartialRecordServer
{
public:
    // The thread starts here and keeps `dir` by reference, so the directory must outlive this
    // object. The thread also closes `fd` when it ends.
    PartialRecordServer(const TempDir& dir, int fd, size_t sent)
        : thread_([this, &dir, fd, sent] { Serve(dir, fd, sent); })
    {
    }
    // The flag is set before the join, since the thread sleeps until it sees it.
    ~PartialRecordServer()
    {
        done_ = true;
        thread_.join();
    }

private:
    void Serve(const TempDir& dir, int fd, size_t sent)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, dir.file("server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context, dir.file("server.key").c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // The record is made in memory; only its first bytes go out.
            BIO* memory = BIO_new(BIO_s_mem());
            // Only the writing side is replaced; the handshake has already gone out through the
            // descriptor. The session takes ownership of the BIO, and SSL_free releases it.
            SSL_set0_wbio(ssl, memory);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            SSL_write(ssl, answer, sizeof(answer) - 1);
            char* record = nullptr;
            long length = BIO_get_mem_data(memory, &record);
            // The record must be longer than the part sent, or the client would get it whole and
            // have nothing to wait for.
            EXPECT_GT(length, long(sent));
            EXPECT_EQ(write(fd, record, sent), ssize_t(sent));
        }
        // The descriptor stays open meanwhile; closing it would give the client an end of stream
        // instead of a stalled record.
        while (!done_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SSL_free(ssl);
        SSL_CTX_free(context);
        close(fd);
    }

    // Declared before thread_ so that it is initialised before the thread can read it; atomic
    // because two threads use it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// poll sees the first bytes of the record; the rest never comes. Neither a
// read nor a head read may wait for it past its deadline.
TEST_F(Tls, PartialRecordEndsReadsAtTheirDeadline)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Ten bytes are the five-byte record header and five bytes of its content, so nothing can be
    // decrypted. The server runs in its thread before Encrypt is called, as a handshake needs both
    // sides active.
    PartialRecordServer server(peer_->dir, fds[1], 10);
    CONNECTION_T connection;
    connection.server = new Socket(fds[0]);
    ASSERT_TRUE(connection.server->Encrypt(1, "localhost", 2));

    auto start = std::chrono::steady_clock::now();
    // Starts with a value the call must change, so an untouched result cannot pass.
    HEAD_READ result = HEAD_READ_WHOLE;
    EXPECT_EQ(header_get(&connection, NET_SIDE_SERVER, 1, &result), nullptr);
    EXPECT_EQ(result, HEAD_READ_NOTHING);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);

    char buf[64];
    start = std::chrono::steady_clock::now();
    // A second wait on the same unfinished record: the time-out before it must leave the session
    // able to time out again, with -1 and ETIMEDOUT.
    EXPECT_EQ(connection.server->Read(buf, sizeof(buf), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
    delete connection.server;
    connection.server = nullptr;
}

// The body read to its end, so the session the server sent after the
// handshake has been taken in.
void fetch_small(Socket* socket)
{
    // "Connection: close" makes nginx end the stream, so the loop below stops at its end instead
    // of waiting for a time-out. The status of the answer does not matter here.
    ASSERT_GT(socket->PutSock("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"), 0);
    socket->Flush(2);
    char block[4096];
    while (socket->Read(block, sizeof(block), 2) > 0) {
    }
}

// One context serves every session; the next connection to the same
// destination resumes the session of the last, until the trusted
// authorities change.
TEST_F(Tls, SessionsAreResumedPerDestinationWithOneContext)
{
    // The same authority under another name: a context of its own, with no
    // session kept from the tests before.
    write_file(peer_->dir.file("ca-again.pem"), read_file(peer_->dir.file("ca.pem")));
    trust("ca-again.pem");
    std::unique_ptr<Socket> first = connected();
    ASSERT_TRUE(first->Encrypt(1, "localhost"));
    EXPECT_EQ(SSL_session_reused(first->ssl), 0);
    fetch_small(first.get());

    std::unique_ptr<Socket> second = connected();
    ASSERT_TRUE(second->Encrypt(1, "localhost"));
    // The pointers are equal because the context is shared, not made again for each socket.
    EXPECT_EQ(second->ssl_ctx, first->ssl_ctx);
    EXPECT_EQ(SSL_session_reused(second->ssl), 1);
    fetch_small(second.get());

    // Another name is another destination.
    std::unique_ptr<Socket> by_address = connected();
    ASSERT_TRUE(by_address->Encrypt(1, "127.0.0.1"));
    // The server and port are the same as before, so the host name must be part of what a session
    // is kept under.
    EXPECT_EQ(SSL_session_reused(by_address->ssl), 0);

    // A session kept under the old authorities is never resumed under new
    // ones: the server is verified again and refused.
    trust("other.pem");
    std::unique_ptr<Socket> untrusted = connected();
    // A resumed handshake sends no certificate, so a refusal here proves that a full one took
    // place.
    EXPECT_FALSE(untrusted->Encrypt(1, "localhost"));
    trust("ca.pem");
    std::unique_ptr<Socket> again = connected();
    ASSERT_TRUE(again->Encrypt(1, "localhost"));
    // `first` is still open and its session holds a reference to the old context, so a new context
    // cannot turn up at the same address.
    EXPECT_NE(again->ssl_ctx, first->ssl_ctx);
}

TEST(SslThreads, SetupMakesOneLockPerLibraryLockAndCleanupFreesThem)
{
    SSL_thread_setup();
    ASSERT_NE(lock_cs, nullptr);
    ASSERT_NE(lock_count, nullptr);
    // Mode 1 has the library's lock bit set and mode 0 does not, so the first call takes lock 0
    // and the second gives it back before the table is freed.
    SSL_pthreads_locking_callback(1, 0, __FILE__, __LINE__);
    EXPECT_EQ(lock_count[0], 1);
    SSL_pthreads_locking_callback(0, 0, __FILE__, __LINE__);
    EXPECT_EQ(SSL_pthreads_thread_id(), static_cast<unsigned long>(pthread_self()));
    SSL_thread_cleanup();
    EXPECT_EQ(lock_cs, nullptr);
    EXPECT_EQ(lock_count, nullptr);
}

} // namespace
