/*
 * Tests how FTP replies are read off the control connection and how received bytes are counted
 * against a download quota. The reply tests script the server's side as plain text in a Control,
 * call ftp_code_wait on its connection and compare the code that comes back. The quota test needs
 * no socket: it calls protocol_ftp_read_callback on a bare connection and checks the fields it
 * changed.
 */
#include "proto_ftp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connection.h"
#include "socket.h"
#include "test_support.h"

namespace
{

// The control connection's replies come from a socket pair whose far end
// the test writes and then closes, so every read ends at once.
class Control
{
public:
    explicit Control(const std::string& replies)
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        connection_.server = new Socket(fds[0]);
        EXPECT_EQ(write(fds[1], replies.data(), replies.size()), ssize_t(replies.size()));
        close(fds[1]);
    }
    ~Control() { delete connection_.server; }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    CONNECTION_T* connection() { return &connection_; }

private:
    RuntimeScope runtime_;
    CONNECTION_T connection_;
};

TEST(FtpCodeWait, ReadsWholeRepliesUntilAWantedCode)
{
    // The text before "550" is 4 + 123 = 127 characters long, so a reader that took the line in
    // pieces of 127 would find 550 at the start of a piece. The case waits for 550 or 226, and
    // only 226 is right.
    const std::string long_line = "150 " + std::string(123, 'x') + "550 not a reply\r\n";
    struct Case {
        const char* what;
        std::string replies;
        int code1;
        int code2;
        int expected;
    } cases[] = {
        {"the greeting is passed over", "220 ready\r\n331 password\r\n", 331, 530, 331},
        {"lines inside a multi-line reply are not replies",
         "220-welcome\r\n530 only text\r\n220 ready\r\n331 password\r\n", 331, 530, 331},
        {"the rest of a long line is no line of its own", long_line + "226 done\r\n", 550, 226,
         226},
        {"code2 0 takes any reply", "500 unknown\r\n200 ok\r\n", 200, 0, 500},
        {"when the replies stop, the last code", "500 what\r\n", 250, 550, 500},
        {"no reply at all", "", 250, 550, -1},
        {"a reply cut by the close still counts", "250-first line\r\n", 250, 550, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Control control(c.replies);
        EXPECT_EQ(ftp_code_wait(control.connection(), c.code1, c.code2), c.expected);
    }
}

TEST(FtpCodeWait, LeavesNothingOfAReplyForTheNext)
{
    // The first call has to use up all three 230 lines. Were one left, the second call, which
    // takes any reply, would give 230 instead of 250. The third finds the closed end and gives -1.
    Control control("230-line one\r\n230-line two\r\n230 done\r\n250 next\r\n");
    EXPECT_EQ(ftp_code_wait(control.connection(), 230, 0), 230);
    EXPECT_EQ(ftp_code_wait(control.connection(), 0, 0), 250);
    EXPECT_EQ(ftp_code_wait(control.connection(), 0, 0), -1);
}

TEST(FtpReadCallback, CountsBytesAgainstTheQuota)
{
    // Reaching the quota already stops the transfer: 10 bytes against 10 give -1, while 4 against
    // 10 leave 6. When 11 bytes pass a quota of 10, the remainder is 0 and does not wrap, and
    // downloaded still counts all 11.
    struct Case {
        const char* what;
        uint64_t limit;
        int n;
        int result;
        uint64_t limit_after;
        bool failed;
    } cases[] = {
        {"no quota is never spent", TRANSFER_UNLIMITED, 1 << 20, 0, TRANSFER_UNLIMITED, false},
        {"a quota is lowered", 10, 4, 0, 6, false},
        {"reaching the quota stops the transfer", 10, 10, -1, 0, true},
        {"passing it too", 10, 11, -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CONNECTION_T connection;
        connection.download_limit = c.limit;
        std::string bytes(size_t(c.n), 'b');
        EXPECT_EQ(protocol_ftp_read_callback(&connection, c.n, bytes.data()), c.result);
        EXPECT_EQ(connection.download_limit, c.limit_after);
        EXPECT_EQ(connection.downloaded, uint64_t(c.n));
        EXPECT_EQ((connection.flags & CONNECTION_FAILED) != 0, c.failed);
    }
}

} // namespace
