// The ClamAV scanner: the INSTREAM request, the verdict line, and whole scans
// against a scripted daemon over TCP and a Unix socket, with the scanner
// family's entry choice, virus page and fail-open errors.
#include "clamav.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "fake_peer.h"
#include "filebuf.h"
#include "scanner_scope.h"

namespace
{

// Gives the whole request as a string with its size, because the length fields hold zero bytes
// that would end a C string comparison early.
std::string framed(const std::string& data, int chunk_max)
{
    Filebuf out;
    clamav_instream_build(&out, data.data(), static_cast<int>(data.size()), chunk_max);
    return std::string(out.data, static_cast<size_t>(out.size));
}

// Encodes n as four bytes, highest first: 65536 is 0x00010000 and gives 0, 1, 0, 0.
std::string length_bytes(uint32_t n)
{
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(ClamAVFraming, TheBodyGoesInLengthPrefixedChunksEndedByAnEmptyOne)
{
    const std::string end = length_bytes(0);
    // With chunks of at most 4 bytes, nine bytes split into 4, 4 and 1, while exactly four make
    // one chunk and go straight to the zero length that ends the request.
    struct Case {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", "nINSTREAM\n" + end},
        {"abc", "nINSTREAM\n" + length_bytes(3) + "abc" + end},
        {"abcd", "nINSTREAM\n" + length_bytes(4) + "abcd" + end},
        {"abcdefghi", "nINSTREAM\n" + length_bytes(4) + "abcd" + length_bytes(4) + "efgh" +
                          length_bytes(1) + "i" + end},
    };
    for (const Case& c : cases)
        EXPECT_EQ(framed(c.data, 4), c.expected) << c.data;
    // Lengths are big-endian over all four bytes.
    std::string big(70000, 'x');
    // The command takes 10 bytes, so the first length field starts at offset 10. A body of 70000
    // bytes is larger than one chunk, and so the first length is the full 65536.
    EXPECT_EQ(framed(big, CLAMAV_CHUNK_MAX).substr(10, 4), length_bytes(65536));
}

TEST(ClamAVVerdict, TheWordCountDecides)
{
    // Two words mean clean and three mean a virus named by the middle one; none, one, four or five
    // are errors, even when the last word is FOUND. A run of spaces and tabs separates words once,
    // and the line ending is not part of a word.
    struct Case {
        const char* line;
        ScanVerdict verdict;
        const char* virus;
    } cases[] = {
        {"stream: OK\n", SCAN_CLEAN, ""},
        {"stream: Zelv.Test.UNOFFICIAL FOUND\n", SCAN_VIRUS, "Zelv.Test.UNOFFICIAL"},
        {"stream:\t  Eicar  FOUND\r\n", SCAN_VIRUS, "Eicar"},
        {"INSTREAM size limit exceeded. ERROR\n", SCAN_ERROR, ""},
        {"stream: a b FOUND\n", SCAN_ERROR, ""},
        {"OK\n", SCAN_ERROR, ""},
        {"\r\n", SCAN_ERROR, ""},
    };
    for (const Case& c : cases) {
        std::string virus;
        EXPECT_EQ(clamav_verdict_parse(c.line, &virus), c.verdict) << c.line;
        EXPECT_EQ(virus, c.virus) << c.line;
    }
}

// A daemon that takes one INSTREAM request and answers reply ("" answers
// nothing and holds the connection a while, "close" closes it unanswered).
struct FakeClamd {
    // Guards command and data, which the handler fills in and the tests read.
    std::mutex mutex;
    std::string command;
    std::string data;

    // The returned handler keeps a pointer to this object, so the FakeClamd must outlive the peer
    // that runs it. The fixture holds it as a member while each peer is local to a test, which
    // gives that order.
    FakePeer::Handler handler(const std::string& reply)
    {
        return [this, reply](int fd) {
            // Ten bytes is the length of the command with its newline; the chunks follow directly.
            std::string got = FakePeer::read_count(fd, 10);
            std::string body;
            for (;;) {
                std::string length = FakePeer::read_count(fd, 4);
                // Fewer than four bytes cannot be a length, so reading stops here and what has
                // arrived is still recorded.
                if (length.size() != 4) break;
                // Each byte becomes uint8_t first, because a plain char may be signed and a value
                // from 0x80 up would then spread ones over the higher bits.
                uint32_t n = (uint32_t(uint8_t(length[0])) << 24) |
                             (uint32_t(uint8_t(length[1])) << 16) |
                             (uint32_t(uint8_t(length[2])) << 8) | uint8_t(length[3]);
                if (n == 0) break;
                body += FakePeer::read_count(fd, n);
            }
            {
                // Recorded before the reply is sent, so a test that has seen the verdict finds
                // both fields filled. The block releases the lock before the reply or the long
                // wait.
                std::lock_guard<std::mutex> lock(mutex);
                command = got;
                data = body;
            }
            if (reply.empty())
                FakePeer::read_until(fd, "never", 1300);
            else if (reply != "close")
                FakePeer::write_all(fd, reply);
        };
    }
};

class ClamAVTest : public ScannerTest<ClamAVSection, clamav_section>
{
protected:
    ClamAVTest() { processors_are(clamav_respcheck, clamav_buffcheck); }

    // One entry (with its template) and the daemon's address.
    void configure(const std::string& address, int port, const std::string& entry_template = "",
                   const std::string& profiles = "")
    {
        // For a Unix socket the address is its path and the callers pass port 0.
        ScannerTest::configure({{CLAMAV_ADDRESS, address}, {CLAMAV_PORT, std::to_string(port)}},
                               {{SCANNER_PROFILES, profiles}, {SCANNER_TEMPLATE, entry_template}});
    }

    std::string received() { return page(); }

    FakeClamd clamd;
};

} // namespace

TEST_F(ClamAVTest, AVirusGetsTheVirusPageAndTheLogFields)
{
    FakePeer peer(clamd.handler("stream: Zelv.<b>Marker FOUND\n"));
    configure("127.0.0.1", peer.port());
    EXPECT_EQ(section_.check_match(connection), 1);
    EXPECT_EQ(clamav_respcheck(connection, &body), 1);
    std::string page = received();
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("ClamAV"), std::string::npos);
    EXPECT_NE(page.find("Zelv.&lt;b&gt;Marker"), std::string::npos) << "the name is escaped";
    EXPECT_EQ(page.find("Zelv.<b>Marker"), std::string::npos);
    EXPECT_EQ(connection->logentry.filter_name, "ClamAV");
    // The log keeps the name as the daemon sent it; only the HTML page escapes it.
    EXPECT_EQ(connection->logentry.filter_reason, "Zelv.<b>Marker");
    EXPECT_TRUE(log_.has("ClamAV: detected Zelv.<b>Marker virus"));
    std::lock_guard<std::mutex> lock(clamd.mutex);
    EXPECT_EQ(clamd.command, "nINSTREAM\n");
    EXPECT_EQ(clamd.data, "test body\n");
}

TEST_F(ClamAVTest, ACleanVerdictOverAUnixSocketPassesAndCountsAsClean)
{
    TempDir dir;
    std::string path = dir.file("clamd.sock");
    FakePeer peer(path, clamd.handler("stream: OK\n"));
    configure(path, 0);
    EXPECT_EQ(clamav_respcheck(connection, &body), 0);
    EXPECT_EQ(received(), "");
    EXPECT_TRUE(log_.has("ClamAV: no viruses found"));
    // clamav_respcheck returns 0 both for a clean body and for a failed scan, so this is the check
    // that tells the two apart.
    EXPECT_EQ(scan_found_clean(connection), 1);
    std::lock_guard<std::mutex> lock(clamd.mutex);
    EXPECT_EQ(clamd.data, "test body\n");
}

TEST_F(ClamAVTest, DaemonFailuresLetTheBodyPassWithoutMarkingItClean)
{
    struct Case {
        const char* reply;
        const char* advice;
    } cases[] = {
        {"stream: a b FOUND\n", nullptr},
        {"", "ClamAV: Please Verify the Socket Read Permissions"},
        {"close", "ClamAV: Please Verify the Socket Read Permissions"},
    };
    for (const Case& c : cases) {
        FakePeer peer(clamd.handler(c.reply));
        configure("127.0.0.1", peer.port());
        // Cleared so that a verdict from an earlier round cannot count in this one.
        connection->scan_verdicts = 0;
        time_t start = time(nullptr);
        EXPECT_EQ(clamav_respcheck(connection, &body), 0) << c.reply;
        // time() counts whole seconds, so a difference of 2 stands for a real wait of anything
        // between one and three seconds.
        EXPECT_LE(time(nullptr) - start, 2) << "the wait is bounded";
        EXPECT_EQ(scan_found_clean(connection), 0) << c.reply;
        if (c.advice != nullptr) {
            EXPECT_TRUE(log_.has(c.advice));
        }
    }
    EXPECT_EQ(received(), "");
    EXPECT_TRUE(log_.has("error: ClamAV: failed to check file for viruses"));
}

TEST_F(ClamAVTest, ADaemonNotListeningIsAdvisedWithItsAddress)
{
    TempDir dir;
    configure(dir.file("absent.sock"), 0);
    EXPECT_EQ(clamav_respcheck(connection, &body), 0);
    EXPECT_TRUE(
        log_.has("ClamAV: Please Verify that ClamAV is listening on " + dir.file("absent.sock")));
    // The peer lives just long enough to obtain a port number; once the block ends, it no longer
    // listens there.
    int port;
    {
        FakePeer closed([](int) {});
        port = closed.port();
    }
    configure("127.0.0.1", port);
    EXPECT_EQ(clamav_respcheck(connection, &body), 0);
    EXPECT_TRUE(log_.has("ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" +
                         std::to_string(port)));
    EXPECT_EQ(scan_found_clean(connection), 0);
}

TEST_F(ClamAVTest, NothingIsHeldOrScannedForABypassOrAnotherProfile)
{
    FakePeer peer(clamd.handler("stream: X FOUND\n"));
    configure("127.0.0.1", peer.port());
    connection->bypass = BYPASS_ANTIVIRUS;
    EXPECT_EQ(section_.check_match(connection), 0);
    EXPECT_EQ(clamav_respcheck(connection, &body), 0);
    // With the bypass lifted, the entry's profile is the one thing left that can keep it from
    // matching.
    connection->bypass = 0;
    configure("127.0.0.1", peer.port(), "", "staff");
    EXPECT_EQ(section_.check_match(connection), 0);
    // The return values of 0 above would also fit a clean or failed scan; no accepted connection
    // shows that the daemon was not contacted.
    EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(ClamAVTest, AMissingTemplateStillAnswersWithTheVirusPage)
{
    FakePeer peer(clamd.handler("stream: X FOUND\n"));
    // The entry names a template that does not exist, yet the verdict must still block the body
    // and produce a complete response.
    configure("127.0.0.1", peer.port(), "no-such-page");
    EXPECT_EQ(clamav_respcheck(connection, &body), 1);
    std::string page = received();
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("<title>Virus"), std::string::npos) << page;
}
