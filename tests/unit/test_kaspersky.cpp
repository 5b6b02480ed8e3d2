// The Kaspersky scanner against a scripted daemon on a Unix socket: the SCAN
// and QUIT lines, the reply sequences, and the failures that let the body
// pass without counting as clean.
#include "kaspersky.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "fake_peer.h"
#include "scanner_scope.h"

namespace
{

// Reads the SCAN line, keeps it and the named file's bytes, answers reply
// ("close" answers nothing), then keeps what follows.
struct FakeKaspersky {
    // Guards the three strings below, which the handler fills and the tests read.
    std::mutex mutex;
    std::string scan;
    std::string file;
    std::string after;

    FakePeer::Handler handler(const std::string& reply)
    {
        // The closure keeps a pointer to this object but its own copy of reply, so the
        // FakeKaspersky must outlive a FakePeer that runs it.
        return [this, reply](int fd) {
            std::string line = FakePeer::read_until(fd, "\r\n");
            // The path is what follows the last blank, cut at the carriage return, so a SCAN line
            // ending in /tmp/zvx gives exactly that name.
            std::string path = line.substr(line.rfind(' ') + 1);
            path = path.substr(0, path.find('\r'));
            Filebuf bytes;
            // The file is read before the reply goes out, because the scanner may remove it as
            // soon as it has its verdict.
            bytes.Read(path.c_str());
            std::string got_after;
            if (reply != "close") {
                FakePeer::write_all(fd, reply);
                got_after = FakePeer::read_until(fd, "\r\n", 1500);
            }
            std::lock_guard<std::mutex> lock(mutex);
            scan = line;
            file.assign(bytes.data != nullptr ? bytes.data : "", size_t(bytes.size));
            after = got_after;
        };
    }
};

class KasperskyTest : public ScannerTest<KasperskySection, kaspersky_section>
{
protected:
    KasperskyTest()
    {
        processors_are(kaspersky_respcheck, kaspersky_buffcheck);
        socket_path = sockets_.file("kav.sock");
    }
    TempDir sockets_;
    std::string socket_path;
    FakeKaspersky daemon;
};

} // namespace

TEST_F(KasperskyTest, ReplySequencesGiveTheVerdict)
{
    // Blocked and clean are separate answers: a virus gives 1 and false, a finished scan 0 and
    // true, a failed one 0 and false. The name comes from a 322 line and the verdict from a later
    // 230 or 220, so 230 alone logs an empty name between two blanks. An unknown reply lets the
    // body pass and still counts as clean.
    struct Case {
        const char* reply;
        int blocked;
        const char* log;
        bool clean;
    } cases[] = {
        {"201 ok\r\n322 EICAR-Test-File /tmp/zvx\r\n230 infected\r\n", 1,
         "detected EICAR-Test-File virus with Kaspersky", false},
        {"201 ok\r\n220 clean\r\n", 0, "no viruses detected by Kaspersky", true},
        {"321 a\r\n325 b\r\n220 clean\r\n", 0, "no viruses detected by Kaspersky", true},
        {"230 infected\r\n", 1, "detected  virus with Kaspersky", false},
        {"322 Bare\r\n230\r\n", 1, "detected Bare virus with Kaspersky", false},
        {"299 what\r\n", 0, "warning: unknown response from Kaspersky daemon: 299 what", true},
        {"garbage\r\n", 0, "unknown response from Kaspersky daemon: garbage", true},
        {"201 ok\r\n", 0, "error checking file for viruses", false},
        {"close", 0, "error checking file for viruses", false},
    };
    for (const Case& c : cases) {
        {
            // Its end waits for the daemon's end of the conversation.
            FakePeer scripted(socket_path, daemon.handler(c.reply));
            configure({{KASPERSKY_SOCKET, socket_path}});
            time_t start = time(nullptr);
            EXPECT_EQ(kaspersky_respcheck(connection, &body), c.blocked) << c.reply;
            EXPECT_LE(time(nullptr) - start, 2) << "the wait is bounded: " << c.reply;
        }
        EXPECT_TRUE(log_.has(c.log)) << c.reply << "\n" << log_.text();
        EXPECT_EQ(scan_found_clean(connection), c.clean ? 1 : 0) << c.reply;
        std::lock_guard<std::mutex> lock(daemon.mutex);
        // With position 0 rfind can match only at the start, which makes this a prefix test; the
        // rest of the temporary name may vary.
        EXPECT_EQ(daemon.scan.rfind("SCAN xmQPRSTUWabcdefghi " + scratch_.path() + "/zv", 0), 0u)
            << daemon.scan;
        EXPECT_EQ(daemon.file, "test body\n") << "the file is there while the daemon scans";
        // For close the handler stops after the SCAN line and reads nothing more, so there is no
        // QUIT to compare.
        if (strcmp(c.reply, "close") != 0) {
            EXPECT_EQ(daemon.after, "QUIT\r\n") << c.reply;
        }
        EXPECT_EQ(leftovers().size(), 0u) << c.reply;
        // The socket file has to go before the next case, since binding a new socket to an
        // existing path fails.
        unlink(socket_path.c_str());
    }
}

TEST(KasperskyReply, TheNameIsCutAtItsFirstBlankAnd127Characters)
{
    std::string long_name(200, 'N');
    struct Case {
        std::string line;
        std::string name;
    } cases[] = {
        {"322 Name /path\r\n", "Name"},
        {"322 Name\r\n", "Name"},
        {"322 " + long_name + "\r\n", long_name.substr(0, 127)},
        {"322", ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        // A 322 line only announces a name; the result is MORE because the verdict is still to
        // come in a later line.
        EXPECT_EQ(kaspersky_reply_read(c.line.c_str(), &virus), KASPERSKY_MORE) << c.line;
        EXPECT_EQ(virus, c.name) << c.line;
    }
}

TEST_F(KasperskyTest, NoDaemonOrNoTemporaryFileIsAnError)
{
    configure({{KASPERSKY_SOCKET, scratch_.file("absent.sock")}});
    EXPECT_EQ(kaspersky_respcheck(connection, &body), 0);
    EXPECT_TRUE(log_.has("connection to Kaspersky daemon failed"));
    EXPECT_TRUE(log_.has("error checking file for viruses"));
    EXPECT_EQ(scan_found_clean(connection), 0);

    // A directory of 55 characters leaves no room for the file's unique part.
    std::string long_dir = scratch_.path() + "/" + std::string(54 - scratch_.path().size(), 'd');
    // For a scratch path of 20 characters the sum is 20 + 1 + 34 = 55. The scratch path must be
    // shorter than 54 characters, or nothing is left for the new directory's name.
    ASSERT_EQ(long_dir.size(), 55u);
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
    tempdir_set(long_dir);
    // This daemon would answer clean, so the missing clean verdict below comes from the temporary
    // file and not from the connection.
    FakePeer peer(socket_path, daemon.handler("220 clean\r\n"));
    configure({{KASPERSKY_SOCKET, socket_path}});
    EXPECT_EQ(kaspersky_respcheck(connection, &body), 0);
    EXPECT_EQ(scan_found_clean(connection), 0);
    EXPECT_FALSE(log_.has("no viruses detected"));
    rmdir(long_dir.c_str());
}
