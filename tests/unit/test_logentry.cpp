/*
 * Tests LogEntry, the record of one request, and the two log files it is written to. Build() and
 * apache_Build() take the end time from the clock and return the access and the extended line;
 * Write() and apache_Write() append such lines to the files named by record_logs_to(). The tests
 * freeze the clock, fill a record, move the clock on and compare whole lines, either with literal
 * text or with the same line made by printf. The rest covers Reset() between requests, the legend
 * of a new file, failed opens, rotation and concurrent writers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "logentry.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// 2023-11-14 22:13:20 UTC
constexpr time_t START = 1700000000;
// 2026-12-14 10:20:30 UTC
constexpr time_t ROTATION_TIME = 1797243630;

// A typical request: a direct cache miss from 10.0.0.5.
void fill_request(LogEntry& entry)
{
    // User name, user agent, referer, client id and interface are left untouched, so a test can
    // see their defaults or set them itself.
    entry.client = "10.0.0.5";
    entry.set_cachecode(TCP_MISS);
    entry.status = 200;
    entry.size = 5120;
    entry.method = "GET";
    entry.url = "http://h/";
    entry.set_peercode(DIRECT);
    entry.peer = "h";
    entry.mime = "text/html";
}

// Every test runs in UTC with the clock frozen at the start of a request and
// the record logs closed, and leaves them closed with empty paths.
class LogEntryTest : public ::testing::Test
{
protected:
    // The clock is frozen before a test constructs its LogEntry, because construction takes the
    // start time from it. The 42000 microseconds show up as .042 in the lines.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        clock_freeze(START, 42000);
        record_logs_to("", "");
    }

    void TearDown() override
    {
        record_logs_to("", "");
        clock_thaw();
    }

    // Adds the same 42000 microseconds as the start, so the elapsed time is exactly what is passed
    // in. Keep usec below 958000, or the microseconds reach a full second.
    void end_after(time_t sec, long usec) { clock_freeze(START + sec, 42000 + usec); }

    std::string access_path() const { return dir.file("access.log"); }
    std::string extended_path() const { return dir.file("extended.log"); }

    TempDir dir;
};

} // namespace

// The line begins with its newline and has none at the end. From .042 to 1.542 seconds is 1500 ms,
// and the lone dash after the URL is the unset user name. Build() also stores the end time in the
// record, which the last two checks read.
TEST_F(LogEntryTest, BuildGivesTheAccessLine)
{
    LogEntry entry;
    fill_request(entry);
    end_after(1, 500000);
    const char* expected =
        "\n1700000000.042 1500 10.0.0.5 TCP_MISS/200 5120 GET http://h/ - DIRECT/h text/html";
    EXPECT_EQ(entry.Build(), expected);
    EXPECT_EQ(entry.end.tv_sec, START + 1);
    EXPECT_EQ(entry.end.tv_usec, 542000);
}

// The bracketed date is the end of the request, 22:13:21, while the id at the front uses the
// start, one second and a half earlier. The client id appears twice, within that id and in quotes
// of its own.
TEST_F(LogEntryTest, ApacheBuildGivesTheExtendedLineWithTheBuildTime)
{
    LogEntry entry;
    fill_request(entry);
    entry.client_id = 7;
    entry.interface_ip = "10.0.0.1";
    entry.interface_port = "8080";
    end_after(1, 500000);
    EXPECT_EQ(entry.apache_Build(),
              "\n\"1700000000.042-7-10.0.0.1-8080\" 1500 10.0.0.5 \"-\" \"7\" "
              "[14/Nov/2023:22:13:21] \"GET http://h/\" 200 5120 \"-\" \"-\" text/html \"- -\" "
              "\"-\" \"10.0.0.1:8080\"");
}

// Microseconds are cut, not rounded: 7999 gives 007. The end at 8999 is 1000 microseconds later,
// hence the elapsed 1. The record is not filled, so the empty method leaves two spaces in a row.
TEST_F(LogEntryTest, MillisecondsArePaddedToThreeDigits)
{
    clock_freeze(START, 7999);
    LogEntry entry;
    clock_freeze(START, 8999);
    EXPECT_EQ(entry.Build(), "\n1700000000.007 1 - UNSPECIFIED/0 0  - - NONE/- -");
}

TEST_F(LogEntryTest, CodesPrintTheirNames)
{
    // The position in each table is the code. The last entry lies one past the named codes, 15
    // here and 20 for the peers, and must fall back to the same name as code 0, as -1 does below.
    const char* cache[] = {"UNSPECIFIED",        "TCP_HIT",          "TCP_MISS",
                           "TCP_REFRESH_HIT",    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS",
                           "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",      "TCP_IMS_MISS",
                           "TCP_DENIED",         "UDP_HIT",          "UDP_MISS",
                           "UDP_HIT_OBJ",        "UDP_DENIED",       "UDP_INVALID",
                           "UNSPECIFIED"};
    const char* peer[] = {"NONE",
                          "DIRECT",
                          "FIREWALL_IP_DIRECT",
                          "FIRST_PARENT_MISS",
                          "FIRST_UP_PARENT",
                          "LOCAL_IP_DIRECT",
                          "SIBLING_HIT",
                          "NO_DIRECT_FAIL",
                          "NO_PARENT_DIRECT",
                          "PARENT_HIT",
                          "SINGLE_PARENT",
                          "SOURCE_FASTEST",
                          "PARENT_UDP_HIT_OBJ",
                          "SIBLING_UDP_HIT_OBJ",
                          "PASSTHROUGH_PARENT",
                          "SSL_PARENT_MISS",
                          "DEFAULT_PARENT",
                          "ROUNDROBIN_PARENT",
                          "CLOSEST_PARENT_MISS",
                          "CLOEST_DIRECT",
                          "NONE"};
    LogEntry entry;
    for (int code = 0; code < static_cast<int>(std::size(cache)); code++) {
        entry.set_cachecode(code);
        EXPECT_STREQ(entry.cachecode(), cache[code]) << code;
    }
    for (int code = 0; code < static_cast<int>(std::size(peer)); code++) {
        entry.set_peercode(code);
        EXPECT_STREQ(entry.peercode(), peer[code]) << code;
    }
    entry.set_cachecode(-1);
    entry.set_peercode(-1);
    EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(entry.peercode(), "NONE");
    // These pin a few constants to their positions, so inserting a code in the middle of an
    // enumeration is noticed even if the names move along with it.
    EXPECT_EQ(TCP_DENIED, 9);
    EXPECT_EQ(DEFAULT_PARENT, 16);
    EXPECT_EQ(CLOEST_DIRECT, 19);
}

// One record serves several requests on a connection. Reset() takes a new start time from the
// clock, zeroes codes, status and size, and puts "-" in the texts that describe the request.
TEST_F(LogEntryTest, ResetStartsANewRequestOnTheConnection)
{
    LogEntry entry;
    fill_request(entry);
    entry.username = "bob";
    entry.useragent = "curl/8";
    entry.referer = "http://r/";
    entry.filter_name = "url-filter";
    entry.filter_reason = "blocked";
    entry.profiles = "kids";
    entry.interface_ip = "10.0.0.1";
    entry.interface_port = "8080";
    entry.client_id = 7;

    clock_freeze(START + 60, 5000);
    entry.Reset();

    EXPECT_EQ(entry.cache_code, 0);
    EXPECT_EQ(entry.peer_code, 0);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(entry.start.tv_sec, START + 60);
    EXPECT_EQ(entry.start.tv_usec, 5000);
    for (const std::string* text :
         {&entry.url, &entry.peer, &entry.mime, &entry.useragent, &entry.referer,
          &entry.filter_name, &entry.filter_reason, &entry.profiles})
        EXPECT_EQ(*text, "-");
    // What belongs to the connection stays until the pipeline sets it again.
    EXPECT_EQ(entry.client, "10.0.0.5");
    EXPECT_EQ(entry.username, "bob");
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.interface_ip, "10.0.0.1");
    EXPECT_EQ(entry.interface_port, "8080");
    EXPECT_EQ(entry.client_id, 7u);
}

// The second request sets neither header, so its line must show dashes and not the values of the
// first.
TEST_F(LogEntryTest, KeepAliveRequestWithoutHeadersLogsNoReferer)
{
    LogEntry entry;
    fill_request(entry);
    entry.referer = "http://r/";
    entry.useragent = "curl/8";
    EXPECT_NE(entry.apache_Build().find("\"http://r/\" \"curl/8\""), std::string::npos);
    entry.Reset();
    fill_request(entry);
    EXPECT_NE(entry.apache_Build().find(" 200 5120 \"-\" \"-\" text/html "), std::string::npos);
}

// The defaults differ: client, user name and URL start as "-", but method and interface start
// empty and so print as nothing.
TEST_F(LogEntryTest, ConstructionSetsTheConnectionDefaults)
{
    LogEntry entry;
    EXPECT_EQ(entry.client, "-");
    EXPECT_EQ(entry.username, "-");
    EXPECT_EQ(entry.method, "");
    EXPECT_EQ(entry.interface_ip, "");
    EXPECT_EQ(entry.interface_port, "");
    EXPECT_EQ(entry.url, "-");
    EXPECT_EQ(entry.start.tv_sec, START);
    EXPECT_EQ(entry.start.tv_usec, 42000);
}

TEST_F(LogEntryTest, SizesAbove4GiBPrintWhole)
{
    LogEntry entry;
    fill_request(entry);
    // 5368709120 is 5 GiB and needs more than 32 bits. The 3000000000 further down fits an
    // unsigned 32-bit number but not a signed one, where it would print as negative.
    entry.size = 5368709120ull;
    EXPECT_NE(entry.Build().find(" TCP_MISS/200 5368709120 GET "), std::string::npos);
    EXPECT_NE(entry.apache_Build().find(" 200 5368709120 \"-\""), std::string::npos);
    entry.size = 3000000000ull;
    EXPECT_NE(entry.Build().find(" 3000000000 "), std::string::npos);
}

namespace
{

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass writes nothing and returns the length, the second fills a string
// of that size, so no text is cut whatever its length. The first pass uses up args, which is why
// the second needs its own copy. The extra character holds the NUL and is removed at the end.
std::string printf_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    return text;
}

// The two lines as printf formats them, for a record whose end is set.
std::string access_by_printf(const LogEntry& e)
{
    // The precision in %.3d pads the milliseconds with zeros, so 7 prints as 007. The elapsed time
    // comes from e.end, so Build() must have run on the record before.
    return printf_text("\n%u.%.3d %lld %s %s/%d %" PRIu64 " %s %s %s %s/%s %s",
                       static_cast<unsigned>(e.start.tv_sec),
                       static_cast<int>(e.start.tv_usec / 1000), timeval_diff_ms(&e.start, &e.end),
                       e.client.c_str(), e.cachecode(), e.status, e.size, e.method.c_str(),
                       e.url.c_str(), e.username.c_str(), e.peercode(), e.peer.c_str(),
                       e.mime.c_str());
}

// The date is taken from the end time and converted with localtime_r, which follows the zone that
// SetUp() sets.
std::string extended_by_printf(const LogEntry& e)
{
    struct tm local;
    time_t end = e.end.tv_sec;
    localtime_r(&end, &local);
    char date[64];
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &local);
    return printf_text(
        "\n\"%u.%.3d-%u-%s-%s\" %lld %s \"%s\" \"%u\" %s \"%s %s\" %d %" PRIu64
        " \"%s\" \"%s\" %s \"%s %s\" \"%s\" \"%s:%s\"",
        static_cast<unsigned>(e.start.tv_sec), static_cast<int>(e.start.tv_usec / 1000),
        e.client_id, e.interface_ip.c_str(), e.interface_port.c_str(),
        timeval_diff_ms(&e.start, &e.end), e.client.c_str(), e.username.c_str(), e.client_id, date,
        e.method.c_str(), e.url.c_str(), e.status, e.size, e.referer.c_str(), e.useragent.c_str(),
        e.mime.c_str(), e.filter_name.c_str(), e.filter_reason.c_str(), e.profiles.c_str(),
        e.interface_ip.c_str(), e.interface_port.c_str());
}

} // namespace

TEST_F(LogEntryTest, LinesAreThoseThatPrintfGives)
{
    // Each case changes a typical record where formatting without printf could go wrong: length,
    // percent signs, empty fields, extreme numbers and negative elapsed times. With the start
    // moved to START + 3 and the clock still at START, for instance, the elapsed time is -3000.
    struct Case {
        const char* name;
        std::function<void(LogEntry&)> fill;
    } cases[] = {
        {"typical", [](LogEntry&) {}},
        {"long texts",
         [](LogEntry& e) {
             e.url = "http://h/" + std::string(70000, 'u');
             e.useragent = std::string(5000, 'a');
             e.filter_reason = std::string(2000, 'r');
         }},
        {"percent signs",
         [](LogEntry& e) {
             // Text from a request may look like a format; it has to come out unchanged.
             e.url = "http://h/a%20b?q=100%&f=%s%d%lld%";
             e.referer = "%n%%";
             e.username = "%u";
         }},
        {"empty texts",
         [](LogEntry& e) {
             e.client = e.method = e.url = e.username = e.peer = e.mime = "";
             e.useragent = e.referer = e.filter_name = e.filter_reason = e.profiles = "";
             e.interface_ip = e.interface_port = "";
             e.set_cachecode(0);
             e.set_peercode(0);
         }},
        {"text with a NUL", [](LogEntry& e) { e.url = std::string("http://h/a\0hidden", 18); }},
        {"largest numbers",
         [](LogEntry& e) {
             // The start is far later than the frozen end, so besides the widest size, status and
             // client id this case gives a negative elapsed time that does not fit 32 bits.
             e.size = UINT64_MAX;
             e.status = -2147483647 - 1;
             e.client_id = 4294967295u;
             e.start.tv_sec = 4294967295;
             e.start.tv_usec = 999999;
         }},
        {"64-bit size", [](LogEntry& e) { e.size = 5368709120ull; }},
        {"ended before it started", [](LogEntry& e) { e.start.tv_sec = START + 3; }},
        {"first millisecond", [](LogEntry& e) { e.start.tv_usec = 0; }},
    };
    for (const auto& c : cases) {
        LogEntry entry;
        fill_request(entry);
        entry.client_id = 7;
        entry.interface_ip = "10.0.0.1";
        entry.interface_port = "8080";
        c.fill(entry);
        // Build() runs before access_by_printf() because it sets the end time that the comparison
        // reads.
        std::string access = entry.Build();
        EXPECT_EQ(access, access_by_printf(entry)) << c.name;
        std::string extended = entry.apache_Build();
        EXPECT_EQ(extended, extended_by_printf(entry)) << c.name;
    }
}

// Unlike lines of the process log, records have no length limit. The text after each long field is
// checked too, since a cut could lose the tail instead of the field.
TEST_F(LogEntryTest, LongTextsAreNeverCut)
{
    LogEntry entry;
    fill_request(entry);
    entry.url = "http://h/" + std::string(20000, 'u');
    entry.useragent = std::string(5000, 'a');
    entry.interface_ip = std::string(3000, 'i');
    std::string access = entry.Build();
    EXPECT_NE(access.find(entry.url + " - DIRECT/h text/html"), std::string::npos);
    EXPECT_EQ(access.back(), 'l');
    std::string extended = entry.apache_Build();
    EXPECT_NE(extended.find("\"" + entry.useragent + "\""), std::string::npos);
    EXPECT_TRUE(extended.ends_with("\"" + entry.interface_ip + ":\""));
}

TEST_F(LogEntryTest, NewLogsStartWithTheLegendThenAnEmptyLine)
{
    record_logs_to(access_path(), extended_path());
    LogEntry entry;
    fill_request(entry);
    entry.Write();
    entry.apache_Write();
    // The clock stands still, so building again after the write gives the same text that went into
    // the file.
    std::string first_access = entry.Build();
    entry.Reset();
    fill_request(entry);
    entry.url = "http://h/2";
    entry.Write();
    entry.apache_Write();

    std::string access = read_file(access_path());
    EXPECT_EQ(access, std::string(access_legend) + first_access + entry.Build());
    EXPECT_TRUE(access.starts_with(
        "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method "
        "url username peercode/peer mime\n\n1700000000.042 0 10.0.0.5 TCP_MISS/200"));
    EXPECT_EQ(access.back(), 'l');

    std::string extended = read_file(extended_path());
    EXPECT_TRUE(extended.starts_with(apache_legend));
    EXPECT_TRUE(std::string(apache_legend)
                    .ends_with("\"comma_separated_list_of_applied_profiles\" "
                               "\"interface_ip:interface_port\n"));
    // The legend ends with a newline and each record begins with one, which together make the
    // empty line.
    EXPECT_EQ(extended.substr(strlen(apache_legend), 2), "\n\"");
    EXPECT_TRUE(
        extended.ends_with("http://h/2\" 200 5120 \"-\" \"-\" text/html \"- -\" \"-\" \":\""));
    std::istringstream lines(extended);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        count++;
    // The last record has no newline after it, but getline still returns it as a line.
    EXPECT_EQ(count, 4) << "legend, empty line, two records";
}

// A file that already holds something is continued without a legend. The newline at the front of
// the new record ends the older, unfinished line.
TEST_F(LogEntryTest, LogWithContentGetsNoLegend)
{
    write_file(access_path(), "\nolder record");
    record_logs_to(access_path(), "");
    LogEntry entry;
    fill_request(entry);
    entry.Write();
    EXPECT_EQ(read_file(access_path()), "\nolder record" + entry.Build());
}

// Each log is switched off on its own: the access log's descriptor stays -1 and the directory
// holds one file, the extended log.
TEST_F(LogEntryTest, EmptyPathWritesNothing)
{
    record_logs_to("", extended_path());
    LogEntry entry;
    entry.Write();
    entry.apache_Write();
    EXPECT_EQ(slogfd, -1);
    EXPECT_TRUE(std::filesystem::exists(extended_path()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// The directory does not exist at the first Write(), so the open fails and that line is gone. The
// next Write() tries again, and since it creates the file, the legend comes first and the lost
// line does not reappear.
TEST_F(LogEntryTest, LogThatCannotBeOpenedLosesOnlyThatLine)
{
    std::string path = dir.file("later/access.log");
    record_logs_to(path, "");
    LogEntry entry;
    entry.url = "http://lost/";
    entry.Write();
    EXPECT_EQ(slogfd, -1);
    std::filesystem::create_directory(dir.file("later"));
    entry.url = "http://kept/";
    entry.Write();
    EXPECT_EQ(read_file(path), std::string(access_legend) + entry.Build());
}

TEST_F(LogEntryTest, RotationRenamesBothLogsAtTheNextWrite)
{
    record_logs_to(access_path(), extended_path());
    LogEntry entry;
    fill_request(entry);
    entry.Write();
    entry.apache_Write();
    std::string old_access = read_file(access_path());
    std::string old_extended = read_file(extended_path());

    // The request renames nothing by itself; each log is renamed by its own next write, so both
    // must write before the checks. The stamp in the new names comes from the clock at that
    // moment.
    logentry_request_rotation();
    EXPECT_TRUE(std::filesystem::exists(access_path())) << "renamed before the next write";
    clock_freeze(ROTATION_TIME);
    // Gives the record the rotation time as its start, which the extended log's first id then
    // shows as 1797243630.000, followed by client id 0 and an empty address and port.
    entry.Reset();
    fill_request(entry);
    entry.Write();
    entry.apache_Write();

    EXPECT_EQ(read_file(dir.file("20261214102030-access.log")), old_access);
    EXPECT_EQ(read_file(dir.file("20261214102030-extended.log")), old_extended);
    EXPECT_EQ(read_file(access_path()), std::string(access_legend) + entry.Build());
    std::string extended = read_file(extended_path());
    EXPECT_TRUE(extended.starts_with(std::string(apache_legend) + "\n\"1797243630.000-0--\""));
    EXPECT_EQ(slogflg, 0);
    EXPECT_EQ(elogflg, 0);
}

TEST_F(LogEntryTest, RotationRequestFindingTheLogClosedWaitsForItToBeOpen)
{
    record_logs_to(access_path(), "");
    // The request is set while the log is still closed. The first Write() opens the file and
    // leaves the flag at -1; the second finds it open, renames it and starts a new file with its
    // own legend.
    slogflg = -1;
    LogEntry entry;
    entry.Write();
    EXPECT_EQ(slogflg, -1);
    std::string first = read_file(access_path());
    clock_freeze(ROTATION_TIME);
    entry.Write();
    EXPECT_EQ(read_file(dir.file("20261214102030-access.log")), first);
    EXPECT_EQ(read_file(access_path()), std::string(access_legend) + entry.Build());
}

TEST_F(LogEntryTest, RotationOfAPathWithoutDirectoryKeepsTheFile)
{
    CHILD_RESULT result = run_in_child([&] {
        if (chdir(dir.path().c_str()) != 0) _exit(2);
        record_logs_to("access.log", "");
        LogEntry entry;
        entry.Write();
        logentry_request_rotation();
        entry.Write();
        // Status 0 needs both the request dealt with and the log still open; 3 means one of them
        // failed, and 2 that the directory could not be entered.
        _exit(slogflg == 0 && slogfd != -1 ? 0 : 3);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    std::string access = read_file(access_path());
    EXPECT_EQ(access.find(access_legend), 0u);
    // A second legend would mean that the file was taken for a new one after the rotation request.
    EXPECT_EQ(access.find(access_legend, 1), std::string::npos);
}

TEST_F(LogEntryTest, ConcurrentWritersNeverInterleaveLines)
{
    // With the clock running, elapsed times may differ from line to line, so the checks below look
    // at the URL and what follows it.
    clock_thaw();
    record_logs_to(access_path(), "");
    constexpr int writers = 4;
    constexpr int lines_each = 200;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; writer++)
        threads.emplace_back([writer] {
            // Each thread has its own record, so the file is what they share. A URL of 3000 equal
            // letters marks the writer and makes any mixing visible.
            LogEntry entry;
            entry.url = "http://h/" + std::string(3000, static_cast<char>('a' + writer));
            for (int i = 0; i < lines_each; i++)
                entry.Write();
        });
    for (auto& thread : threads)
        thread.join();

    std::istringstream lines(read_file(access_path()));
    std::string line;
    // Skips the legend; the next line read is the empty one before the first record.
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    int count = 0;
    while (std::getline(lines, line)) {
        size_t url = line.find("http://h/");
        ASSERT_NE(url, std::string::npos);
        char letter = line[url + 9];
        EXPECT_NE(line.find("http://h/" + std::string(3000, letter) + " - NONE/- -"),
                  std::string::npos);
        count++;
    }
    // 4 writers with 200 lines each make 800; fewer would mean that records were lost or ran
    // together.
    EXPECT_EQ(count, writers * lines_each);
}
