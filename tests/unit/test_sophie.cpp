// The Sophie scanner: its reply lines in both modes, and whole scans against
// a scripted daemon over a Unix socket (the file's path, its mode) and over
// TCP (the name and size line, then the bytes).
#include "sophie.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "fake_peer.h"
#include "scanner_scope.h"

namespace
{

// What the daemon saw of one scan.
struct FakeSophie {
    // Held by the handlers while they store what they saw, and by tests that read it back.
    std::mutex mutex;
    std::string line;
    std::string bytes;
    mode_t mode = 0;

    // Unix: reads the path line, looks at the file, answers reply.
    FakePeer::Handler unix_handler(const std::string& reply)
    {
        // Captures this, so the FakeSophie must outlive the peer that runs the handler; the reply
        // is copied.
        return [this, reply](int fd) {
            std::string got = FakePeer::read_until(fd, "\n");
            std::string path = got.substr(0, got.find('\n'));
            struct stat status {
            };
            // The status starts zeroed, so a path that cannot be looked up gives mode 0 and fails
            // the mode check.
            stat(path.c_str(), &status);
            Filebuf file;
            file.Read(path.c_str());
            // Answered only after the file has been examined, because the scanner may delete it
            // once it has the reply. The record is stored later still, so sophie_respcheck can
            // return before it is there; tests read it after the peer's scope has ended.
            FakePeer::write_all(fd, reply);
            std::lock_guard<std::mutex> lock(mutex);
            line = got;
            // The mask drops the file type and leaves the permission bits.
            mode = status.st_mode & 07777;
            bytes.assign(file.data != nullptr ? file.data : "", size_t(file.size));
        };
    }
    // TCP: reads "name/size\n", answers ok, reads size bytes, answers reply.
    FakePeer::Handler tcp_handler(const std::string& ok, const std::string& reply)
    {
        return [this, ok, reply](int fd) {
            std::string got = FakePeer::read_until(fd, "\n");
            FakePeer::write_all(fd, ok);
            std::string data;
            if (ok == "OK\n") {
                // Takes the number after the last slash: "zvabcdef/70010\n" gives 70010, as the
                // conversion stops at the newline. With any other answer than OK no bytes are
                // awaited and the record stays empty.
                size_t size = std::stoul(got.substr(got.rfind('/') + 1));
                data = FakePeer::read_count(fd, size);
                FakePeer::write_all(fd, reply);
            }
            std::lock_guard<std::mutex> lock(mutex);
            line = got;
            bytes = data;
        };
    }
};

class SophieTest : public ScannerTest<SophieSection, sophie_section>
{
protected:
    SophieTest()
    {
        processors_are(sophie_respcheck, sophie_buffcheck);
        // The socket has a directory of its own, apart from scratch_, where the scanner puts the
        // files it hands over.
        socket_path = sockets_.file("sophie.sock");
    }
    TempDir sockets_;
    std::string socket_path;
    FakeSophie daemon;
};

} // namespace

// Just the start of the reply counts: a "1" on a second line is ignored, and a lone "1" is a virus
// without a name. The modes differ on "-" without a digit, which is an error over TCP but clean
// over Unix.
TEST(SophieReplies, TheLeadingCharactersDecide)
{
    struct Case {
        const char* reply;
        ScanVerdict unix_verdict;
        ScanVerdict tcp_verdict;
        const char* virus;
    } cases[] = {
        {"1:EICAR\n", SCAN_VIRUS, SCAN_VIRUS, "EICAR"},
        {"1 Name With Blanks\r\n", SCAN_VIRUS, SCAN_VIRUS, "Name With Blanks"},
        {"1", SCAN_VIRUS, SCAN_VIRUS, ""},
        {"0\n", SCAN_CLEAN, SCAN_CLEAN, ""},
        {"-1\n", SCAN_ERROR, SCAN_ERROR, ""},
        {"-\n", SCAN_CLEAN, SCAN_ERROR, ""},
        {"\n1:after the line\n", SCAN_CLEAN, SCAN_CLEAN, ""},
        {"", SCAN_CLEAN, SCAN_CLEAN, ""},
    };
    for (const Case& c : cases) {
        std::string unix_virus, tcp_virus;
        EXPECT_EQ(sophie_unix_reply_read(c.reply, &unix_virus), c.unix_verdict) << c.reply;
        EXPECT_EQ(sophie_tcp_reply_read(c.reply, &tcp_virus), c.tcp_verdict) << c.reply;
        // The Unix name is not compared here because it keeps a carriage return, so the "\r\n" row
        // would differ.
        EXPECT_EQ(tcp_virus, c.virus) << c.reply;
    }
    std::string virus;
    sophie_unix_reply_read("1:Name\r\n", &virus);
    EXPECT_EQ(virus, "Name\r") << "the Unix reply is cut at its newline only";
}

TEST_F(SophieTest, OverAUnixSocketTheDaemonReadsTheFileWithMode0644)
{
    {
        FakePeer peer(socket_path, daemon.unix_handler("1:EICAR\n"));
        // A host and port are configured as well, but unusable ones, so the scan can succeed only
        // if the socket takes precedence.
        configure(
            {{SOPHIE_SOCKET, socket_path}, {SOPHIE_HOST, "unused.invalid"}, {SOPHIE_PORT, "1"}});
        EXPECT_EQ(sophie_respcheck(connection, &body), 1);
    }
    EXPECT_NE(page().find("Sophie"), std::string::npos);
    EXPECT_EQ(connection->logentry.filter_name, "Sophie");
    EXPECT_EQ(connection->logentry.filter_reason, "EICAR");
    EXPECT_TRUE(log_.has("detected EICAR virus with Sophie"));
    {
        std::lock_guard<std::mutex> lock(daemon.mutex);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(daemon.line.rfind(scratch_.path() + "/zv", 0), 0u) << daemon.line;
        EXPECT_EQ(daemon.line.back(), '\n');
        // Readable by all, so a daemon running as another user can open the file.
        EXPECT_EQ(daemon.mode, 0644u);
        EXPECT_EQ(daemon.bytes, "test body\n");
    }
    EXPECT_EQ(leftovers().size(), 0u);
}

TEST_F(SophieTest, UnixRepliesAndFailures)
{
    struct Case {
        const char* reply;
        const char* log;
        bool clean;
    } cases[] = {
        {"0\n", "no viruses detected by Sophie", true},
        {"-1\n", "error checking file for viruses", false},
        {"", "error checking file for viruses", false},
    };
    // An empty reply counts as an error here, although sophie_unix_reply_read on its own calls it
    // clean. A result of 0 means only that nothing was blocked; scan_found_clean tells a clean
    // scan from a failed one.
    for (const Case& c : cases) {
        FakePeer peer(socket_path, daemon.unix_handler(c.reply));
        configure({{SOPHIE_SOCKET, socket_path}});
        EXPECT_EQ(sophie_respcheck(connection, &body), 0) << c.reply;
        EXPECT_TRUE(log_.has(c.log)) << c.reply;
        EXPECT_EQ(scan_found_clean(connection), c.clean ? 1 : 0) << c.reply;
        // Binding a Unix socket fails on a path that exists, so it is removed for the next peer.
        unlink(socket_path.c_str());
    }
    configure({{SOPHIE_SOCKET, scratch_.file("absent.sock")}});
    EXPECT_EQ(sophie_respcheck(connection, &body), 0);
    EXPECT_TRUE(log_.has("connection to Sophie daemon failed"));

    // A path of 62 characters would not fit the daemon's line with its
    // newline.
    std::string long_dir = scratch_.path() + "/" + std::string(52 - scratch_.path().size(), 'd');
    // 53 characters, a slash and a file name of 8 ("zv" and six more) make 62. This needs a
    // scratch path of at most 52 characters, since the subtraction above would otherwise wrap.
    ASSERT_EQ(long_dir.size(), 53u);
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
    tempdir_set(long_dir);
    // The earlier cases left their path here, which would hide that nothing was sent this time.
    daemon.line.clear();
    {
        FakePeer peer(socket_path, daemon.unix_handler("0\n"));
        configure({{SOPHIE_SOCKET, socket_path}});
        EXPECT_EQ(sophie_respcheck(connection, &body), 0);
    }
    EXPECT_EQ(scan_found_clean(connection), 0);
    std::lock_guard<std::mutex> lock(daemon.mutex);
    EXPECT_EQ(daemon.line, "") << "the daemon is given no cut path";
    rmdir(long_dir.c_str());
}

TEST_F(SophieTest, OverTcpTheDaemonGetsTheNameAndSizeThenTheBytes)
{
    struct Case {
        const char* ok;
        const char* reply;
        int blocked;
        const char* log;
        bool clean;
    } cases[] = {
        {"OK\n", "1 EICAR\n", 1, "detected EICAR virus with Sophie", false},
        {"OK\n", "0\n", 0, "No virus Found", true},
        {"OK\n", "-1\n", 0, "error checking file for viruses", false},
        {"OK\n", "", 0, "error checking file for viruses", false},
        {"NO\n", "", 0, "'OK' not returned from Sophie", false},
    };
    std::string big(70000, 'b');
    // With a large body the announced size matters: the handler waits for exactly that many bytes
    // before it replies.
    body.Add(big.data(), int(big.size()));
    for (const Case& c : cases) {
        {
            FakePeer peer(daemon.tcp_handler(c.ok, c.reply));
            configure({{SOPHIE_HOST, "localhost"}, {SOPHIE_PORT, std::to_string(peer.port())}});
            EXPECT_EQ(sophie_respcheck(connection, &body), c.blocked) << c.reply;
        }
        EXPECT_TRUE(log_.has(c.log)) << c.reply << "\n" << log_.text();
        EXPECT_EQ(scan_found_clean(connection), c.clean ? 1 : 0) << c.reply;
        std::lock_guard<std::mutex> lock(daemon.mutex);
        EXPECT_EQ(daemon.line.substr(0, 2), "zv");
        // The name takes positions 0 to 7, so the rest has to be the slash, the size and the
        // newline.
        EXPECT_EQ(daemon.line.substr(8), "/" + std::to_string(body.size) + "\n");
        // After a "NO" the scanner must not be judged on the content, as the handler reads none.
        if (strcmp(c.ok, "OK\n") == 0) {
            EXPECT_EQ(daemon.bytes, std::string(body.data, size_t(body.size)));
        }
    }
    EXPECT_EQ(leftovers().size(), 0u);
    page();
}

TEST_F(SophieTest, AnUnknownHostOrAClosedPortIsAnError)
{
    // The .invalid domain is reserved and never resolves.
    configure({{SOPHIE_HOST, "no-such-host.invalid"}, {SOPHIE_PORT, "1"}});
    EXPECT_EQ(sophie_respcheck(connection, &body), 0);
    EXPECT_TRUE(log_.has("Unknown host no-such-host.invalid \n"));
    int port;
    {
        FakePeer closed([](int) {});
        // Keeps the number of a port whose listener goes away with the scope, so the connection
        // attempt should be refused.
        port = closed.port();
    }
    configure({{SOPHIE_HOST, "127.0.0.1"}, {SOPHIE_PORT, std::to_string(port)}});
    EXPECT_EQ(sophie_respcheck(connection, &body), 0);
    EXPECT_TRUE(log_.has("connection to Sophie failed"));
    EXPECT_EQ(scan_found_clean(connection), 0);
}
