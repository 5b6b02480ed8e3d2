/*
 * Tests putlog, which builds a line from time, client id, prefix and message and hands it to an
 * in-memory ring, the native log file and, in the foreground, standard output. The fixture fixes
 * the clock, time zone and client id, so whole lines can be compared byte for byte. A test logs
 * something, then reads the file through native() or the ring through ring_lines(). Cases that may
 * crash, change process state or need their output captured run in a child and report through its
 * exit status. Later tests cover rotation, resizing, concurrent threads, a held lock and a slow
 * file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// 2026-12-14 10:20:30 UTC
constexpr time_t FIXED_TIME = 1797243630;

// Copies the text out under the read lock, so the caller can compare lines after the entries have
// changed or gone. The walk starts at the newest entry: index 0 is the last line logged and back()
// the oldest one still kept.
std::vector<std::string> ring_lines(LOGBUFFER* ring)
{
    std::vector<std::string> lines;
    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY* entry = ring->newest; entry != nullptr; entry = entry->older)
        lines.emplace_back(entry->line);
    pthread_rwlock_unlock(&ring->lock);
    return lines;
}

// Every test runs at a fixed time in UTC with client id 5 and a fresh ring,
// and leaves the process-wide log state as it found it.
class Log : public ::testing::Test
{
protected:
    // Clock, zone and client id must be in place before the first putlog, since the expected lines
    // contain all three.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        clock_freeze(FIXED_TIME);
        subsystem_hooks.client_id = [] { return 5u; };
        ring = logbuffer_new(1000);
        putlog_ring.store(ring);
        loglevel = LOGLEVEL_DEFAULT;
        log_to(dir.file("native.log"));
    }

    // The ring is taken out of putlog_ring before its entries, lock and memory go, so a later
    // putlog cannot reach freed memory. The entries are cleared before free(), which releases just
    // the ring's own block.
    void TearDown() override
    {
        log_to("");
        putlog_ring.store(nullptr);
        logbuffer_clear(ring);
        pthread_rwlock_destroy(&ring->lock);
        free(ring);
        loglevel = LOGLEVEL_DEFAULT;
        daemonize = 1;
        subsystem_hooks.client_id = nullptr;
        clock_thaw();
    }

    std::string native() { return read_file(dir.file("native.log")); }

    TempDir dir;
    LOGBUFFER* ring = nullptr;
};

} // namespace

TEST_F(Log, LineHasTimeClientIdAndPrefix)
{
    putlog(LOGLEVEL_CACHE, "x");
    EXPECT_EQ(native(), "2026 12 14 10:20:30 [5] cache: x\n");
    // The ring's copy carries no newline; the one in the file is added on the way out.
    EXPECT_EQ(ring_lines(ring), std::vector<std::string>{"2026 12 14 10:20:30 [5] cache: x"});
}

// The whole category value selects the prefix: 0x2000001 equals none of the named categories here,
// so its line has an empty prefix.
TEST_F(Log, PrefixesAreChosenByExactValue)
{
    struct Case {
        int category;
        const char* prefix;
    } cases[] = {
        {LOGLEVEL_ADVICE, "advice: "},
        {LOGLEVEL_ICP, "ICP: "},
        {LOGLEVEL_URLBLACKLIST, "URL blacklist: "},
        {LOGLEVEL_PROFILES, "profiles: "},
        {LOGLEVEL_ERROR, "error: "},
        {0x2000001, ""},
    };
    for (const auto& c : cases) {
        // With the ring emptied first, at(0) throws if putlog added nothing, instead of returning
        // the previous case's line.
        logbuffer_clear(ring);
        putlog(c.category, "m");
        EXPECT_EQ(ring_lines(ring).at(0), std::string("2026 12 14 10:20:30 [5] ") + c.prefix + "m")
            << c.category;
    }
}

TEST_F(Log, MaskDecidesFileAndStandardOutputButNotTheRing)
{
    // The table pins three rules. ADVICE is written even with mask 0. DEBUG stays out of the ring
    // even when its mask bit lets it into the file. The value 0x2000001 is written under the ERROR
    // mask and under the REQUEST mask but not under CACHE, while the ring takes it each time.
    struct Case {
        int mask;
        int category;
        bool in_ring;
        bool written; // to the file and, in the foreground, to standard output
    } cases[] = {
        {LOGLEVEL_DEFAULT, LOGLEVEL_CACHE, true, true},
        {0, LOGLEVEL_CACHE, true, false},
        {0, LOGLEVEL_ADVICE, true, true},
        {LOGLEVEL_DEFAULT, LOGLEVEL_DEBUG, false, false},
        {LOGLEVEL_DEFAULT | LOGLEVEL_DEBUG, LOGLEVEL_DEBUG, false, true},
        {LOGLEVEL_ERROR, 0x2000001, true, true},
        {LOGLEVEL_REQUEST, 0x2000001, true, true},
        {LOGLEVEL_CACHE, 0x2000001, true, false},
    };
    for (const auto& c : cases) {
        TempDir child_dir;
        // The child keeps the changed mask and daemonize setting away from the parent, and its
        // standard output comes back in result.out. Its log file is its own, so the file holds at
        // most this case's line.
        CHILD_RESULT result = run_in_child([&] {
            log_to(child_dir.file("native.log"));
            logbuffer_clear(ring);
            loglevel = c.mask;
            daemonize = 0;
            putlog(c.category, "line");
            // The ring was cleared just before, so the exit status is 1 if it took the line and 0
            // if not.
            _exit(ring->count);
        });
        std::string expected = c.written ? "line\n" : "";
        std::string file = read_file(child_dir.file("native.log"));
        EXPECT_EQ(result.status, c.in_ring ? 1 : 0) << c.mask << " " << c.category;
        EXPECT_EQ(file.empty(), !c.written) << c.mask << " " << c.category << " " << file;
        // Standard output must match the file exactly, prefix and newline included, and be empty
        // when the file is.
        EXPECT_EQ(result.out, file) << c.mask << " " << c.category;
        if (c.category == LOGLEVEL_DEBUG) {
            // Callers that skip their debug lines ask this: it must agree.
            int kept = loglevel;
            loglevel = c.mask;
            EXPECT_EQ(putlog_debugging(), c.written) << c.mask;
            loglevel = kept;
        }
    }
}

// An empty path turns the file off but not the ring: logfd stays -1 and the line is still counted
// there.
TEST_F(Log, WithoutLogFileNothingIsOpened)
{
    log_to("");
    putlog(LOGLEVEL_ADVICE, "nowhere");
    EXPECT_EQ(logfd, -1);
    EXPECT_EQ(ring->count, 1);
}

// The first message is longer than a line may be, so file and ring both keep 8191 characters, the
// lead included. The second brings its own newline, which must end up once in the file and not at
// all in the ring.
TEST_F(Log, LongMessagesAreCutAndNewlinesNotDoubled)
{
    std::string message(10000, 'm');
    putlog(LOGLEVEL_ADVICE, "%s", message.c_str());
    putlog(LOGLEVEL_ADVICE, "y\n");
    std::string file = native();
    size_t first_end = file.find('\n');
    EXPECT_EQ(first_end, 8191u);
    EXPECT_EQ(file.substr(first_end + 1), "2026 12 14 10:20:30 [5] advice: y\n");
    EXPECT_EQ(ring_lines(ring).at(0), "2026 12 14 10:20:30 [5] advice: y\n");
    EXPECT_EQ(ring_lines(ring).at(1).size(), 8191u);
}

namespace
{

// The line of a request-level message as printf formats it, cut where
// putlog cuts.
std::string printf_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Builds the expected text independently of putlog. The lead takes 33 characters, and vsnprintf
// gets what remains of the buffer, so a long message is cut at LOGLINE_MAX - 1 characters with
// room left for the terminating NUL.
std::string printf_line(const char* format, ...)
{
    char line[LOGLINE_MAX];
    int lead = snprintf(line, sizeof line, "2026 12 14 10:20:30 [5] request: ");
    va_list args;
    va_start(args, format);
    vsnprintf(line + lead, sizeof line - lead, format, args);
    va_end(args);
    return line;
}

} // namespace

TEST_F(Log, LinesAreThoseThatPrintfGives)
{
    // The formats of every request's lines are written without printf;
    // the others go to it.
    std::string long_url = "http://h/" + std::string(9000, 'u');
    // Leaves 6 characters for what follows: the 33 of the lead and LOGLINE_MAX - 40 here reach
    // LOGLINE_MAX - 7, and a line ends at LOGLINE_MAX - 1. The smallest int, 11 characters long,
    // is therefore cut to "-21474".
    std::string near_end(LOGLINE_MAX - 40, 'n');
    // A null argument for %s is printed as "(null)" by glibc's printf, and putlog has to give the
    // same.
    const char* none = nullptr;
    struct Case {
        const char* name;
        std::function<void()> log;
        std::string expected;
    };
// Uses one argument list three times: as the case's name, in a putlog call that runs later, and in
// printf_line at once. The lambda captures by reference, so the strings it names must outlive the
// table.
#define PRINTF_CASE(...)                                                                           \
    {#__VA_ARGS__, [&] { putlog(LOGLEVEL_REQUEST, __VA_ARGS__); }, printf_line(__VA_ARGS__)}
    Case cases[] = {
        PRINTF_CASE("%s %s", "GET", "http://h/a%20b?q=100%&r=%s%d%"),
        PRINTF_CASE("%s %s", "", ""),
        PRINTF_CASE("hit: %s", long_url.c_str()),
        PRINTF_CASE("%s%d", near_end.c_str(), -2147483647 - 1),
        PRINTF_CASE("fd: %d allowed connect from %s on port %d ", 7, "::1", 65535),
        PRINTF_CASE("%s disconnected after making %d requests", "10.0.0.5", 0),
        PRINTF_CASE("%u%% %%s %s", 4294967295u, none),
        PRINTF_CASE("no conversion"),
        PRINTF_CASE("%s|%5s|%llu|%" PRIu64 "|%x", "x", "ab", 5368709120ull, UINT64_MAX, 255u),
        PRINTF_CASE("%s%s", near_end.c_str(), long_url.c_str()),
    };
#undef PRINTF_CASE
    std::string file;
    for (const auto& c : cases) {
        logbuffer_clear(ring);
        c.log();
        EXPECT_EQ(ring_lines(ring).at(0), c.expected) << c.name;
        file += c.expected + "\n";
    }
    // Compared with EXPECT_TRUE, a mismatch prints the short message rather than two texts that
    // hold three lines of full length.
    EXPECT_TRUE(native() == file) << "the file's lines are not the ring's";
}

// In each case no destination wants the line: debug is masked off, the level is off with no ring
// to take it, or neither ring nor file exists. putlog must find that out before it touches the
// arguments.
TEST_F(Log, ALineThatGoesNowhereIsNotFormatted)
{
    // Formatting would read this argument, and the child would crash.
    const char* unreadable = reinterpret_cast<const char*>(uintptr_t{8});
    struct Case {
        const char* name;
        int mask;
        int category;
        bool ring;
        bool file;
    } cases[] = {
        {"debug off", LOGLEVEL_DEFAULT, LOGLEVEL_DEBUG, true, true},
        {"level off, no ring", 0, LOGLEVEL_CACHE, false, true},
        {"no ring, no file", LOGLEVEL_DEFAULT, LOGLEVEL_CACHE, false, false},
    };
    for (const auto& c : cases) {
        CHILD_RESULT result = run_in_child([&] {
            loglevel = c.mask;
            if (!c.ring) putlog_ring.store(nullptr);
            if (!c.file) log_to("");
            putlog(c.category, "%s", unreadable);
            putlog(c.category, "%d %s", 1, unreadable);
            _exit(0);
        });
        // If the pointer were read, the child would die of a signal, so exited would be false and
        // signal would name the cause.
        EXPECT_TRUE(result.exited && result.status == 0) << c.name << " " << result.signal;
    }
}

// logrotate() leaves the file in place, and the following putlog does the rename. The rotation
// notice still belongs to the old file, while "after" starts the new one. The frozen time gives
// the stamp 20261214102030 in the new name.
TEST_F(Log, RotationRenamesAtTheNextWrite)
{
    std::filesystem::create_directory(dir.file("p"));
    std::string path = dir.file("p/native.log");
    log_to(path);
    putlog(LOGLEVEL_ADVICE, "before");
    logrotate();
    EXPECT_TRUE(std::filesystem::exists(path)) << "renamed before the next write";
    putlog(LOGLEVEL_ADVICE, "after");

    std::string rotated = dir.file("p/20261214102030-native.log");
    EXPECT_EQ(read_file(rotated),
              "2026 12 14 10:20:30 [5] advice: before\n"
              "2026 12 14 10:20:30 [5] advice: Recieved Signal for Log Rotation\n");
    EXPECT_EQ(read_file(path), "2026 12 14 10:20:30 [5] advice: after\n");
}

TEST_F(Log, RotationRequestFindingTheLogClosedStaysPending)
{
    log_to(dir.file("native.log"));
    // Setting the flag directly makes a request without the notice that logrotate() brings. The
    // first putlog opens the file and leaves the request standing; the second renames the file,
    // then writes to a fresh one.
    logflg = -1;
    putlog(LOGLEVEL_ADVICE, "opens");
    EXPECT_TRUE(std::filesystem::exists(dir.file("native.log")));
    putlog(LOGLEVEL_ADVICE, "rotates");
    EXPECT_EQ(read_file(dir.file("20261214102030-native.log")),
              "2026 12 14 10:20:30 [5] advice: opens\n");
    EXPECT_EQ(native(), "2026 12 14 10:20:30 [5] advice: rotates\n");
}

TEST_F(Log, PathWithoutDirectoryIsNotRenamed)
{
    // chdir changes the whole process, so it happens in a child. Exit status 2 means the directory
    // could not be entered, 3 that the request was still pending after the second line.
    CHILD_RESULT result = run_in_child([&] {
        if (chdir(dir.path().c_str()) != 0) _exit(2);
        log_to("native.log");
        putlog(LOGLEVEL_ADVICE, "one");
        logrotate();
        putlog(LOGLEVEL_ADVICE, "two");
        _exit(logflg == 0 ? 0 : 3);
    });
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"native.log"});
    EXPECT_NE(native().find("advice: two\n"), std::string::npos);
}

// A negative size changes nothing. Shrinking from five lines to 3 drops "1" and "2", and logging
// "6" then pushes out "3", so "4" is the oldest left. Clearing keeps the capacity; with capacity 0
// the ring takes nothing, yet the file still gets the line.
TEST_F(Log, RingKeepsNewestFirstAndResizes)
{
    for (int i = 1; i <= 5; i++)
        putlog(LOGLEVEL_ADVICE, "%d", i);
    logbuffer_resize(ring, -1);
    EXPECT_EQ(ring->count, 5);
    logbuffer_resize(ring, 3);
    std::vector<std::string> lines = ring_lines(ring);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2026 12 14 10:20:30 [5] advice: 5");
    EXPECT_EQ(lines[2], "2026 12 14 10:20:30 [5] advice: 3");
    // The cut end must be terminated, or a walk towards older entries would run into removed ones.
    EXPECT_EQ(ring->oldest->older, nullptr);

    putlog(LOGLEVEL_ADVICE, "6");
    EXPECT_EQ(ring_lines(ring).back(), "2026 12 14 10:20:30 [5] advice: 4");

    logbuffer_clear(ring);
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(ring->capacity, 3);
    EXPECT_EQ(ring->newest, nullptr);

    logbuffer_resize(ring, 0);
    putlog(LOGLEVEL_ADVICE, "dropped");
    EXPECT_EQ(ring->count, 0);
    EXPECT_NE(native().find("advice: dropped"), std::string::npos);
}

namespace
{

constexpr int LOGGING_THREADS = 8;
constexpr int LINES_EACH = 1000;

// Lines from many threads at once: every line whole and once in the file,
// each thread's in the order it logged them, the ring full and linked both
// ways.
void concurrent_lines_check(const std::string& file_text, LOGBUFFER* ring)
{
    // Holds the number expected next from each thread. If a thread's lines read 0, 1, 3, the check
    // stops at 3 because 2 was due; a repeated line fails the same way.
    std::vector<int> next(LOGGING_THREADS, 0);
    std::istringstream file(file_text);
    std::string line;
    int count = 0;
    const std::string lead = "2026 12 14 10:20:30 [5] request: thread ";
    while (std::getline(file, line)) {
        count++;
        ASSERT_EQ(line.rfind(lead, 0), 0u) << line;
        // The lead was checked first, so the line is longer than 8 characters and the subtraction
        // cannot wrap.
        ASSERT_EQ(line.substr(line.size() - 8), " payload") << line;
        int thread = -1;
        int number = -1;
        ASSERT_EQ(sscanf(line.c_str() + lead.size(), "%d line %d", &thread, &number), 2) << line;
        // The range must hold before the thread number is used as an index into next.
        ASSERT_TRUE(thread >= 0 && thread < LOGGING_THREADS) << line;
        ASSERT_EQ(number, next[thread]++) << "out of order: " << line;
    }
    // The order check cannot notice that a thread's last lines are missing; the total of 8 * 1000
    // = 8000 does.
    EXPECT_EQ(count, LOGGING_THREADS * LINES_EACH);
    // Counts along the newer links, while ring_lines() follows the older ones. Both must find 100
    // entries, or one direction is broken.
    int forward = 0;
    for (LOGBUFFER_ENTRY* entry = ring->oldest; entry != nullptr; entry = entry->newer)
        forward++;
    EXPECT_EQ(ring->count, 100);
    EXPECT_EQ(forward, 100);
    EXPECT_EQ(ring_lines(ring).size(), 100u);
}

// Returns after the threads are joined, so each putlog call has come back by then, though a writer
// thread may still hold lines to write. The thread number is captured by value because t changes
// while the workers start.
void log_from_threads()
{
    std::vector<std::thread> workers;
    for (int t = 0; t < LOGGING_THREADS; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < LINES_EACH; i++)
                putlog(LOGLEVEL_REQUEST, "thread %d line %d %s", t, i, "payload");
        });
    for (auto& worker : workers)
        worker.join();
}

} // namespace

// This test starts no writer thread, so the file must be complete as soon as the logging threads
// are joined.
TEST_F(Log, ConcurrentLinesStayWholeAndInOrder)
{
    logbuffer_resize(ring, 100);
    log_from_threads();
    concurrent_lines_check(native(), ring);
}

TEST_F(Log, TheLogWriterThreadTakesWhatTheWritersLeaveAndLosesNothing)
{
    CHILD_RESULT result = run_in_child([&] {
        logbuffer_resize(ring, 100);
        std::thread(log_writer_thread).detach();
        log_from_threads();
        // The writer thread may still have lines to write, so the file is read after the flush.
        log_flush_all();
        concurrent_lines_check(native(), ring);
        // A failed check is recorded in the child alone; the exit status carries it to the parent,
        // and the child's output says which one it was.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(Log, ExitIsNotHeldUpByALogLockThatACrashedThreadHolds)
{
    // A crash inside an append leaves the file's lock taken; the exit's
    // flush must not wait for it longer than its second.
    for (pthread_mutex_t* lock : {&logfile_lock, &slogfile_lock}) {
        auto started = std::chrono::steady_clock::now();
        CHILD_RESULT result = run_in_child([&] {
            putlog(LOGLEVEL_ADVICE, "before");
            // The lock is never released, so the exit below meets it held. Each of the two log
            // locks gets its own child and its own time measurement.
            pthread_mutex_lock(lock);
            shutdown_exit(1);
        });
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        EXPECT_TRUE(result.exited && result.status == 1) << result.signal;
        EXPECT_LT(seconds.count(), 5.0);
    }
}

TEST_F(Log, ASlowFileDoesNotKeepOneThreadWritingTheOthersLines)
{
    // The native log is a pipe read slowly: whoever writes first must not
    // go on writing every line that comes meanwhile.
    std::string path = dir.file("slow.log");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    CHILD_RESULT result = run_in_child([&] {
        // Opening a pipe for reading normally waits for a writer; O_NONBLOCK avoids that, and the
        // open read end lets the log be opened for writing.
        int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        log_to(path);
        std::thread(log_writer_thread).detach();
        std::thread([reader] {
            char block[512];
            for (;;) {
                if (read(reader, block, sizeof block) <= 0) usleep(1000);
                usleep(10000); // about 50 KB a second
            }
        }).detach();
        std::atomic<long long> slowest_ms{0};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; t++)
            loggers.emplace_back([&slowest_ms] {
                for (int i = 0; i < 500; i++) {
                    auto start = std::chrono::steady_clock::now();
                    // Each line has 134 bytes: 33 of lead, 100 digits and a newline. The 2000
                    // lines make 268000 bytes, about five seconds of reading at this pace, so a
                    // thread left to write them all would go far beyond the one-second limit.
                    putlog(LOGLEVEL_REQUEST, "%0100d", i);
                    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                    long long seen = slowest_ms.load();
                    // Keeps the maximum without a lock. A failed exchange reloads seen: with ms 40
                    // and seen 25, if another thread has stored 60 meanwhile, seen becomes 60 and
                    // the loop ends.
                    while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                    }
                    usleep(1000);
                }
            });
        for (auto& logger : loggers)
            logger.join();
        _exit(slowest_ms.load() < 1000 ? 0 : 3);
    });
    EXPECT_EQ(result.status, 0) << "one putlog waited a second or more";
}
