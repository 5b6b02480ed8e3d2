/*
 * Exercises the performance log from its counters to the file on disk. Setters feed a
 * PerformanceLog, Build turns its state into one comma-separated line of 31 fields, and Write
 * appends that line to the file named by plogfile, keeping the descriptor in plogfd. These two
 * globals, the clock and the thread report hook are process-wide, so the fixture sets or clears
 * them around each of its tests. The clock has to be frozen before a PerformanceLog is created,
 * because elapsed time counts from its creation. The writer thread is run in a child process on
 * the real clock.
 */
#include "perflog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "seams.h"
#include "test_support.h"

namespace
{

constexpr time_t NOW = 1700000000;

// A separator at the end adds no empty part, so a file of two complete lines gives two parts.
// Empty parts in between are kept: "a,,b" gives three.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// The fields of a built line, checked for shape: one line, 31 fields.
std::vector<std::string> fields_of(const std::string& line)
{
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so the line holds no other.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    std::vector<std::string> fields = split(line.substr(0, line.size() - 1), ',');
    EXPECT_EQ(fields.size(), 31u) << line;
    // A failed count check does not stop the test, so the resize keeps indexes up to 30 within
    // bounds for the callers.
    fields.resize(31);
    return fields;
}

// Column n (counted from 1, as in the legend) of the line built now.
std::string column(PerformanceLog* log, int n)
{
    // Each call builds a new line, so the result follows the clock and counters of that moment.
    return fields_of(log->Build())[n - 1];
}

class PerfLog : public testing::Test
{
protected:
    void SetUp() override
    {
        // Freezing here, before the test body creates its log, makes NOW the creation time unless
        // the test sets another.
        clock_freeze(NOW);
        memcpy(saved_plogfile_, plogfile, sizeof plogfile);
        saved_plogfd_ = plogfd;
        // With no descriptor open, the first Write has to open the test's own file instead of
        // using one left from before.
        plogfd = -1;
        snprintf(plogfile, sizeof plogfile, "%s", dir_.file("performance.log").c_str());
    }

    void TearDown() override
    {
        // The test's descriptor is closed before the saved one overwrites it, as its number would
        // be lost otherwise.
        if (plogfd >= 0) close(plogfd);
        plogfd = saved_plogfd_;
        memcpy(plogfile, saved_plogfile_, sizeof plogfile);
        subsystem_hooks.thread_report = nullptr;
        syscalls_reset();
        clock_thaw();
    }

    // Members are destroyed after TearDown, so the log file is closed before its directory object
    // goes.
    TempDir dir_;
    char saved_plogfile_[sizeof plogfile];
    int saved_plogfd_ = -1;
};

} // namespace

// ---- counters ----

TEST_F(PerfLog, CountersAddExceptThePoolSizesWhichAreAssigned)
{
    PerformanceLog log;
    // Each setter is called with 5 * 2^32 and then 3. A counter that adds ends at 21474836483,
    // which also shows that the upper 32 bits survive, and one that is assigned ends at 3.
    struct Case {
        void (PerformanceLog::*set)(uint64_t);
        uint64_t (PerformanceLog::*get)();
        bool assigned;
    } cases[] = {
        {&PerformanceLog::set_connections_handled, &PerformanceLog::get_connections_handled, false},
        {&PerformanceLog::set_connections_closed, &PerformanceLog::get_connections_closed, false},
        {&PerformanceLog::set_requests_completed, &PerformanceLog::get_requests_completed, false},
        {&PerformanceLog::set_clients_in_pool, &PerformanceLog::get_clients_in_pool, true},
        {&PerformanceLog::set_clients_active, &PerformanceLog::get_clients_active, false},
        {&PerformanceLog::set_threading_error, &PerformanceLog::get_threading_error, false},
        {&PerformanceLog::set_new_connection, &PerformanceLog::get_new_connection, false},
        {&PerformanceLog::set_connection_fail, &PerformanceLog::get_connection_fail, false},
        {&PerformanceLog::set_connection_pool_hit, &PerformanceLog::get_connection_pool_hit, false},
        {&PerformanceLog::set_connection_pool_size, &PerformanceLog::get_connection_pool_size,
         true},
        {&PerformanceLog::set_bytes_in, &PerformanceLog::get_bytes_in, false},
        {&PerformanceLog::set_bytes_out, &PerformanceLog::get_bytes_out, false},
        {&PerformanceLog::set_cache_mmaps_created, &PerformanceLog::get_cache_mmaps_created, false},
        {&PerformanceLog::set_cache_mmaps_deleted, &PerformanceLog::get_cache_mmaps_deleted, false},
        {&PerformanceLog::set_dns_hit, &PerformanceLog::get_dns_hit, false},
        {&PerformanceLog::set_dns_miss, &PerformanceLog::get_dns_miss, false},
        {&PerformanceLog::set_dns_fail, &PerformanceLog::get_dns_fail, false},
        {&PerformanceLog::set_varcounter1, &PerformanceLog::get_varcounter1, false},
    };
    int index = 0;
    // All rows share one log, so the check for zero also catches an earlier setter that changed a
    // later row's counter.
    for (const Case& c : cases) {
        EXPECT_EQ((log.*c.get)(), 0u) << index;
        (log.*c.set)(5ull << 32);
        (log.*c.set)(3);
        EXPECT_EQ((log.*c.get)(), c.assigned ? 3u : (5ull << 32) + 3) << index;
        index++;
    }
}

TEST_F(PerfLog, ConcurrentAddsLoseNothing)
{
    PerformanceLog log;
    constexpr int THREADS = 8, ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                log.set_bytes_in(3);
                // Reading while other threads add must not disturb the sum, which ends at 3 * 8 *
                // 20000 = 480000.
                log.get_bytes_in();
            }
        });
    // The threads hold references to log, so they must finish before it is read for the total and
    // destroyed.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(log.get_bytes_in(), 3ull * THREADS * ROUNDS);
}

// ---- the line ----

TEST_F(PerfLog, LineHoldsEachCounterInItsColumn)
{
    PerformanceLog log;
    // Each counter is given the number of its own column, so two swapped columns show up as wrong
    // values.
    log.set_connections_handled(3);
    log.set_connections_closed(4);
    log.set_requests_completed(5);
    log.set_clients_in_pool(6);
    log.set_threading_error(12);
    log.set_new_connection(13);
    log.set_connection_fail(14);
    log.set_connection_pool_hit(15);
    log.set_connection_pool_size(16);
    log.set_bytes_in(17 * 1024);
    // The extra 1023 bytes must be dropped: 19455 bytes are shown as 18 KBytes.
    log.set_bytes_out(18 * 1024 + 1023);
    log.set_cache_mmaps_created(19);
    log.set_cache_mmaps_deleted(20);
    log.set_dns_hit(21);
    log.set_dns_miss(22);
    log.set_dns_fail(23);
    // Shown in no column.
    log.set_clients_active(99);
    log.set_varcounter1(99);
    // The five thread counts fill columns 7 to 11, so the hook hands out 7 to 11.
    subsystem_hooks.thread_report = [](unsigned long counts[5]) {
        for (int i = 0; i < 5; i++)
            counts[i] = 7 + i;
    };
    // The log was created at NOW, so 9.999999 seconds have passed and column 2 must show 9, not
    // 10.
    clock_freeze(NOW + 9, 999999);
    std::vector<std::string> fields = fields_of(log.Build());

    struct tm local;
    time_t later = NOW + 9;
    // The stamp is in local time, so the expected text is computed in the zone of the machine
    // running the test.
    localtime_r(&later, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    EXPECT_EQ(fields[0], stamp);
    EXPECT_EQ(fields[1], "9");
    for (int n = 3; n <= 23; n++)
        EXPECT_EQ(fields[n - 1], std::to_string(n)) << "column " << n;
}

TEST_F(PerfLog, BytesAreShownInWholeKBytes)
{
    struct Case {
        uint64_t bytes;
        const char* kbytes;
    } cases[] = {{0, "0"}, {1023, "0"}, {1024, "1"}, {2047, "1"}, {5ull << 40, "5368709120"}};
    for (const Case& c : cases) {
        // The byte counters add, so each row needs a fresh log. The last row, 5 * 2^40 bytes, is 5
        // * 2^30 = 5368709120 KBytes, more than 32 bits can hold.
        PerformanceLog log;
        log.set_bytes_in(c.bytes);
        log.set_bytes_out(c.bytes);
        EXPECT_EQ(column(&log, 17), c.kbytes) << c.bytes;
        EXPECT_EQ(column(&log, 18), c.kbytes) << c.bytes;
    }
}

TEST_F(PerfLog, ThreadColumnsAreZeroWithoutAThreadTable)
{
    PerformanceLog log;
    std::vector<std::string> fields = fields_of(log.Build());
    for (int n = 7; n <= 11; n++)
        EXPECT_EQ(fields[n - 1], "0") << "column " << n;
    EXPECT_EQ(fields[1], "0");
}

TEST_F(PerfLog, ElapsedTimeCountsWholeSecondsSinceCreation)
{
    // Starting at .6 of a second separates elapsed time from a difference of the seconds fields:
    // at NOW + 1.5 only 0.9 s have passed, which gives 0, and at NOW + 4.0 it is 3.4 s, which
    // gives 3. A clock set back before the start gives 0, not a negative or wrapped number.
    clock_freeze(NOW, 600000);
    PerformanceLog log;
    struct Case {
        time_t sec;
        long usec;
        const char* elapsed;
    } cases[] = {
        {NOW + 1, 500000, "0"}, {NOW + 1, 600000, "1"}, {NOW + 4, 0, "3"}, {NOW - 5, 0, "0"}};
    for (const Case& c : cases) {
        clock_freeze(c.sec, c.usec);
        EXPECT_EQ(column(&log, 2), c.elapsed) << c.sec - NOW << "." << c.usec;
    }
}

TEST(PerfLogMemory, KBytesAreComputedIn64Bits)
{
    // 3 GiB free in 4 KiB pages.
    EXPECT_EQ(memory_kbytes(786432, 4096), 3145728u);
    // 2^32 pages of 2^16 bytes are 2^48 bytes, or 2^38 KBytes; the page count alone does not fit
    // in 32 bits.
    EXPECT_EQ(memory_kbytes(1ull << 32, 65536), 1ull << 38);
    EXPECT_EQ(memory_kbytes(0, 4096), 0u);
}

TEST_F(PerfLog, SystemMemoryColumnsShowThisMachine)
{
    PerformanceLog log;
    std::vector<std::string> fields = fields_of(log.Build());
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t total = memory_kbytes(static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)), page);
    EXPECT_EQ(fields[23], std::to_string(total));
    // Free memory changes between two readings, so it is only held between zero and the total,
    // while the total is compared exactly.
    uint64_t free_kbytes = std::stoull(fields[24]);
    EXPECT_GT(free_kbytes, 0u);
    EXPECT_LE(free_kbytes, total);
}

TEST_F(PerfLog, ProcessMemoryColumnsFollowTheLegendOrder)
{
    std::string statm_path = dir_.file("statm");
    statm_fake(statm_path);
    uint64_t page_kbytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    // size resident share text lib data dt
    write_file(statm_path, "1000 200 30 4 5 6 7\n");
    PerformanceLog log;
    std::vector<std::string> fields = fields_of(log.Build());
    // size, resident, shared, text, data, lib
    std::vector<uint64_t> pages = {1000, 200, 30, 4, 6, 5};
    // Data comes before library in the line but after it in statm. With 4 KiB pages column 26
    // shows 4000, column 30 shows 24 and column 31 shows 20.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(fields[25 + i], std::to_string(pages[i] * page_kbytes)) << "column " << 26 + i;

    statm_t statm;
    EXPECT_EQ(log.read_memory_usage(&statm), 1);
    // The seventh value is read and scaled like the others but has no column.
    EXPECT_EQ(statm.dt, 7 * page_kbytes);

    // Six numbers, an empty file and text that is no number all fail. The struct still holds the
    // good reading at first, so the zero size shows that a failed read clears it.
    for (const char* bad : {"1 2 3 4 5 6\n", "", "-"}) {
        write_file(statm_path, bad);
        EXPECT_EQ(log.read_memory_usage(&statm), 0) << bad;
        EXPECT_EQ(statm.size, 0u) << bad;
    }
    statm_fake("");
    EXPECT_EQ(log.read_memory_usage(&statm), 0);
    // A failed read costs the figures, not the line: Build still gives all 31 fields, with zeros
    // in these six.
    fields = fields_of(log.Build());
    for (int n = 26; n <= 31; n++)
        EXPECT_EQ(fields[n - 1], "0") << "column " << n;
}

TEST(PerfLogLegend, LegendNamesTheThirtyOneColumns)
{
    std::string legend = performance_legend;
    ASSERT_EQ(legend.back(), '\n');
    std::vector<std::string> names = split(legend.substr(0, legend.size() - 1), ',');
    ASSERT_EQ(names.size(), 31u);
    EXPECT_EQ(names.front(), "Time Stamp (YYYYMMDDhhmmss)");
    // Indexes count from 0, so this is column 17, and the data and library names below are columns
    // 30 and 31, the order in which Build puts them.
    EXPECT_EQ(names[16], "Bytes in (KBytes)");
    EXPECT_EQ(names[29], "Zelvantor Data Memory (KBytes)");
    EXPECT_EQ(names.back(), "Zelvantor Library Memory (KBytes)");
}

// ---- the file ----

TEST_F(PerfLog, NewFileStartsWithTheLegend)
{
    // A fixed mask makes the mode check independent of the caller's; a mask of 077, for example,
    // would turn 0640 into 0600.
    mode_t saved_umask = umask(022);
    PerformanceLog log;
    log.Write();
    clock_freeze(NOW + 2);
    log.Write();
    // The mask is put back before the checks, since a failed ASSERT leaves the test at once.
    umask(saved_umask);

    std::vector<std::string> lines = split(read_file(plogfile), '\n');
    // Two writes give three lines, so the legend is written once, when the file is new.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
    EXPECT_EQ(fields_of(lines[1] + "\n")[1], "0");
    EXPECT_EQ(fields_of(lines[2] + "\n")[1], "2");
    struct stat info;
    ASSERT_EQ(stat(plogfile, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // The descriptor stays open between writes and is marked so that programs started by exec do
    // not inherit it.
    EXPECT_TRUE(fcntl(plogfd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PerfLog, ExistingFileIsAppendedWithoutALegend)
{
    write_file(plogfile, "old line\n");
    PerformanceLog log;
    log.Write();
    std::vector<std::string> lines = split(read_file(plogfile), '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    // Called for its shape checks alone; the fields are not needed.
    fields_of(lines[1] + "\n");
}

TEST_F(PerfLog, EmptyPathWritesNothing)
{
    plogfile[0] = '\0';
    PerformanceLog log;
    log.Write();
    EXPECT_EQ(plogfd, -1);
    EXPECT_FALSE(access(dir_.file("performance.log").c_str(), F_OK) == 0);
}

TEST_F(PerfLog, FailedOpenLosesTheLineAndTriesAgain)
{
    std::string directory = dir_.file("later");
    snprintf(plogfile, sizeof plogfile, "%s/performance.log", directory.c_str());
    PerformanceLog log;
    log.Write();
    // The directory does not exist yet, so the open fails, and the -1 left in plogfd makes the
    // next Write try again.
    EXPECT_EQ(plogfd, -1);
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    log.Write();
    EXPECT_GE(plogfd, 0);
    std::vector<std::string> lines = split(read_file(plogfile), '\n');
    // The legend and the second line: the line built during the failed write is not kept for
    // later.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
}

TEST_F(PerfLog, WriterThreadAppendsALineEachInterval)
{
    std::string path = plogfile;
    CHILD_RESULT result = run_in_child(
        [&] {
            // The child starts with the fixture's frozen clock, under which the elapsed column
            // would stand still.
            clock_thaw();
            // The detached thread goes on using this object until the process exits, so it is not
            // deleted.
            performance_log = new PerformanceLog();
            performance_log_write_invl = 1;
            std::thread(performance_check).detach();
            // Legend and two lines, or give up after a few seconds.
            for (int i = 0; i < 50; i++) {
                // _exit skips destructors and TearDown, so the child leaves the shared directory
                // in place for the parent to read the file.
                if (split(read_file(path), '\n').size() >= 3) _exit(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            _exit(2);
        },
        10);
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> lines = split(read_file(path), '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
    unsigned long long first = std::stoull(fields_of(lines[1] + "\n")[1]);
    unsigned long long second = std::stoull(fields_of(lines[2] + "\n")[1]);
    EXPECT_LE(first, 1u);
    // The values are unsigned, so a second one below the first would wrap to a huge difference in
    // the next check.
    EXPECT_GE(second, first);
    EXPECT_LE(second - first, 2u);
}

TEST(PerfLogPoolShare, DebugLineGivesTheShareOnlyWhenRequestsWereServed)
{
    CapturedLog log{LOGLEVEL_DEBUG};
    PerformanceLog counters;
    // The caller keeps this between calls, and it lets the function tell whether requests have
    // been completed since the last report.
    uint64_t last = 0;
    // With no requests there is no share to work out, so nothing may be logged.
    pool_share_log(&counters, &last);
    EXPECT_FALSE(log.has("performance:")) << "no request yet";
    counters.set_requests_completed(4);
    counters.set_pool_handoffs(3);
    pool_share_log(&counters, &last);
    EXPECT_TRUE(log.has("performance: 3 of 4 requests came through the client pool (75.0%)"))
        << log.text();
    std::string before = log.text();
    // The counters have not changed since the last call, so the text must stay the same to the
    // letter.
    pool_share_log(&counters, &last);
    EXPECT_EQ(log.text(), before) << "nothing new";
}
