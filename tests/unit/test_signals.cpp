/*
 * Checks what the process does on each signal: log a line, clean up, rotate the log, or shut down
 * and exit. Each test runs its body in a child process that has called signal_setup, because most
 * of the signals end the process. Assertions stay in the parent, which judges the child by its
 * exit status, its output, the native log, the "steps" file written by the recording hooks, and
 * whether the pid file is still there. The log lines are matched by their endings, as each starts
 * with a time stamp.
 */
#include "signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// Runs body in a child with the native log, the pid file and the recording
// hooks in dir, after signal_setup. The child starts from the default
// actions: a shell that runs the tests in the background hands them SIGINT
// and SIGQUIT ignored.
CHILD_RESULT run_with_signals(const TempDir& dir, const std::function<void()>& body)
{
    return run_exit_path(
        dir,
        [&] {
            // Several bodies crash on purpose; a limit of zero keeps the kernel from writing core
            // files for them.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            for (int signo : {SIGINT, SIGQUIT})
                signal(signo, SIG_DFL);
            // Comes after the default actions are restored and before the body, so the body starts
            // with the handlers in place.
            signal_setup();
            body();
        },
        15);
}

// Continues behind each match, so matches do not overlap. The needle must not be empty, or the
// position would never advance.
int count_of(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

// Waits up to 5 s until the file holds needle count times.
bool wait_for(const std::string& path, const std::string& needle, int count = 1)
{
    for (int i = 0; i < 500; i++) {
        // Reads the whole file again each round and accepts more than count matches, so a line
        // that arrives early or twice cannot be missed. A timeout returns false, and the callers
        // then skip the rest of their body.
        if (count_of(read_file(path), needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The child waits here for the service thread to end the process.
[[noreturn]] void wait_for_exit()
{
    // pause() returns after any handled signal, so it has to be called again until the process is
    // gone.
    for (;;)
        pause();
}

// Returns the lines that end in a newline, without it. Text after the last newline is dropped:
// "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Expects a date with spaces, a time with colons and a number in brackets, followed by a space. It
// tells ordinary log lines from backtrace lines, which have no stamp.
bool has_time_stamp(const std::string& line)
{
    static const std::regex stamp(
        "^[0-9]{4} [0-9]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] ");
    return std::regex_search(line, stamp);
}

// A real memory fault, which the sanitizers leave to the kernel.
volatile int* inaccessible_page()
{
    // A page mapped without any access rights, so a write to it raises SIGSEGV. The pointer is
    // volatile so that the compiler keeps the write.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(page);
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Far deeper than any thread stack.
volatile int overflow_limit = 1 << 30;

// Recursion with frames the optimiser cannot fold away.
__attribute__((noinline)) int overflow_stack(int depth)
{
    // The limit is volatile, so the compiler has to read it and cannot conclude that the recursion
    // never returns. At 1 KiB or more a frame, 1 << 30 levels would need over 1 TiB of stack.
    if (depth >= overflow_limit) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Passes the array's address to an empty asm statement that claims to touch memory, so the
    // array must really exist in each frame.
    asm volatile("" : : "r"(frame) : "memory");
    // Reading the frame after the call keeps it alive across the call, which rules out turning the
    // recursion into a loop.
    return overflow_stack(depth + 1) + frame[0];
}

} // namespace

TEST(Signals, SetupInstallsTheHandlersAndLeavesOtherSignalsAlone)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [] {
        // The child prints only what is wrong, so empty output is the pass condition. A failed
        // assertion inside a child process would not reach the parent's test result.
        struct Expected {
            int signo;
            void (*handler)(int);
        } installed[] = {{SIGHUP, sighup},   {SIGTERM, sigterm_handler}, {SIGUSR1, sigusr1},
                         {SIGUSR2, sigusr2}, {SIGABRT, sigiot},          {SIGSEGV, sigsegv},
                         {SIGPIPE, sigpipe}};
        for (const auto& expected : installed) {
            struct sigaction action;
            sigaction(expected.signo, nullptr, &action);
            if (action.sa_handler != expected.handler) printf("handler %d\n", expected.signo);
            // Without SA_RESTART, a blocking system call interrupted by one of these signals could
            // fail with EINTR.
            if ((action.sa_flags & SA_RESTART) == 0) printf("restart %d\n", expected.signo);
        }
        for (int signo : {SIGINT, SIGQUIT, SIGCHLD, SIGALRM}) {
            struct sigaction action;
            sigaction(signo, nullptr, &action);
            if (action.sa_handler != SIG_DFL) printf("default %d\n", signo);
        }
        // A second call changes nothing and starts no second service thread.
        signal_setup();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(Signals, TermLogsBothLinesRunsTheStepsAndExitsWithZero)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [] {
        // Sent to the process as a whole, so any thread that does not block the signal may receive
        // it.
        kill(getpid(), SIGTERM);
        wait_for_exit();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("] advice: Recieved TERM Signal to EXIT")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] advice: Recieved Signal for Termination")) << lines[1];
    // The order of the steps is part of the check: listen first, then cache, then taxora.
    EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
    EXPECT_FALSE(exists(dir.file("z.pid")));
}

TEST(Signals, HupCleansUpAndKeepsRunningIdle)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [&] {
        kill(getpid(), SIGHUP);
        // "server-pool " is the last step of the HUP clean-up, so the measurement starts after
        // that work is done.
        if (!wait_for(dir.file("steps"), "server-pool ")) return;
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        // Adds user and system time in microseconds. A loop spinning for the half second of sleep
        // would use about 500 ms; anything below 100 ms counts as idle.
        auto cpu_us = [](const struct rusage& usage) {
            return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L +
                   usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        };
        long busy_ms = (cpu_us(after) - cpu_us(before)) / 1000;
        printf("alive busy=%s pidfile=%s\n", busy_ms < 100 ? "no" : "yes",
               exists(pidfile) ? "kept" : "gone");
        // Flushed by hand because the process is about to be ended from outside this function, and
        // the parent needs the line.
        fflush(stdout);
        kill(getpid(), SIGTERM);
        wait_for_exit();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "alive busy=no pidfile=kept\n");
    // Five steps belong to HUP and the last three to the TERM that follows, so the steps shared by
    // both appear twice.
    EXPECT_EQ(read_file(dir.file("steps")),
              "listen cache taxora client-pool server-pool listen cache taxora ");
    std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(
        lines[0].ends_with("] advice: Recieved HUP Signal for cleaning cache and closing all FDs"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        "] error: failure opening file descriptor, attempting to free resources"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] advice: Recieved TERM Signal to EXIT")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] advice: Recieved Signal for Termination")) << lines[3];
}

TEST(Signals, Usr1LogsTheRotationTwiceAndRotatesAtTheNextLine)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [&] {
        putlog(LOGLEVEL_ADVICE, "before");
        kill(getpid(), SIGUSR1);
        // The rotation line is expected twice, so waiting for the first would be too early.
        if (!wait_for(dir.file("native.log"), "Recieved Signal for Log Rotation", 2)) return;
        // logrotate sets the flag after its own line; give it the moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // This write triggers the rotation: the three earlier lines move to the renamed file and
        // "after" is the first line of the new one.
        putlog(LOGLEVEL_ADVICE, "after");
    });
    EXPECT_TRUE(result.exited);
    std::vector<std::string> rotated;
    DIR* listing = opendir(dir.path().c_str());
    ASSERT_NE(listing, nullptr);
    // A rotated log has 14 digits and a dash in front of its old name. The directory has to be
    // searched because the digits are not known in advance.
    static const std::regex rotated_name("^[0-9]{14}-native\\.log$");
    while (struct dirent* entry = readdir(listing))
        if (std::regex_match(entry->d_name, rotated_name)) rotated.push_back(entry->d_name);
    closedir(listing);
    ASSERT_EQ(rotated.size(), 1u);
    std::vector<std::string> old_lines = lines_of(read_file(dir.file(rotated[0])));
    ASSERT_EQ(old_lines.size(), 3u);
    EXPECT_TRUE(old_lines[0].ends_with("] advice: before"));
    EXPECT_TRUE(old_lines[1].ends_with("] advice: Recieved Signal for Log Rotation"));
    EXPECT_TRUE(old_lines[2].ends_with("] advice: Recieved Signal for Log Rotation"));
    std::vector<std::string> new_lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(new_lines.size(), 1u);
    EXPECT_TRUE(new_lines[0].ends_with("] advice: after"));
}

TEST(Signals, Usr2LogsOneLineAndNothingElse)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [&] {
        kill(getpid(), SIGUSR2);
        if (wait_for(dir.file("native.log"), "USR2"))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] advice: Recieved Test Signal for USR2"));
    EXPECT_EQ(read_file(dir.file("steps")), "");
    EXPECT_TRUE(exists(dir.file("z.pid")));
}

TEST(Signals, BrokenPipeFailsTheWriteAndLogsOneError)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [&] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        // With the other end closed, the write below raises SIGPIPE. The handler returns, so the
        // write fails with EPIPE instead of ending the process.
        close(pair[1]);
        ssize_t written = write(pair[0], "x", 1);
        printf("write=%zd %s\n", written, errno == EPIPE ? "EPIPE" : strerror(errno));
        if (wait_for(dir.file("native.log"), "Broken pipe"))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        printf("still running\n");
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "write=-1 EPIPE\nstill running\n");
    std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] error: Recieved Signal for Broken pipe"));
}

TEST(Signals, CrashesLogABacktraceThenTheLineAndExitWithOne)
{
    struct Case {
        const char* name;
        void (*crash)();
        const char* line;
    } cases[] = {
        {"segv", [] { raise(SIGSEGV); }, "] advice: Recieved Signal for Segmentation violation"},
        {"abort", [] { abort(); }, "] error: Recieved Signal for IOT trap "},
        {"fault", [] { *inaccessible_page() = 1; },
         "] advice: Recieved Signal for Segmentation violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CHILD_RESULT result = run_with_signals(dir, [&] {
            putlog(LOGLEVEL_ADVICE, "before");
            c.crash();
        });
        EXPECT_TRUE(result.exited);
        // A normal exit with status 1, not death by the signal, shows that the handler completed
        // the shutdown.
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
        // The least that can be there is "before", one backtrace line and the closing line.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines.front().ends_with("] advice: before"));
        EXPECT_TRUE(lines.back().ends_with(c.line)) << "[" << lines.back() << "]";
        EXPECT_TRUE(has_time_stamp(lines.back()));
        // Everything between the first and last line is backtrace, at most 20 lines, so the log
        // holds no more than 22.
        EXPECT_LE(lines.size() - 2, 20u);
        for (size_t i = 1; i + 1 < lines.size(); i++)
            EXPECT_FALSE(has_time_stamp(lines[i])) << lines[i];
        EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
        EXPECT_FALSE(exists(dir.file("z.pid")));
    }
}

TEST(Signals, CrashBacktraceGoesToStandardErrorWhenTheLogIsClosed)
{
    TempDir dir;
    // Nothing is logged before the crash, so the log has not been opened when the backtrace is
    // written. It goes to standard error, and the file receives the closing line alone.
    CHILD_RESULT result = run_with_signals(dir, [] { raise(SIGSEGV); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    // Frames of this binary, however deep the test's own helpers nest.
    EXPECT_NE(result.err.find("zv_unit("), std::string::npos) << result.err;
    std::vector<std::string> lines = lines_of(read_file(dir.file("native.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] advice: Recieved Signal for Segmentation violation"));
}

TEST(Signals, DefaultSignalsEndTheProcessWithoutTheSteps)
{
    for (int signo : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signo);
        TempDir dir;
        CHILD_RESULT result = run_with_signals(dir, [signo] {
            // The default action ends the process inside raise(), so the line after it is never
            // printed and neither the steps nor the pid file removal take place.
            raise(signo);
            printf("survived\n");
        });
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, signo);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir.file("steps")), "");
        EXPECT_TRUE(exists(dir.file("z.pid")));
    }
}

TEST(Signals, SecondCrashInsideTheShutdownStillEndsTheProcess)
{
    struct Case {
        const char* name;
        void (*step)();
    } cases[] = {
        {"segv",
         [] {
             // Recorded before the crash, so the steps file proves that the shutdown got this far.
             // "taxora" is missing from the expected text because the second crash ends the
             // process at once.
             record_step("cache ");
             raise(SIGSEGV);
         }},
        {"abort",
         [] {
             record_step("cache ");
             abort();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CHILD_RESULT result = run_with_signals(dir, [&] {
            // Replaces the hook in the child only; the parent's hooks stay as they are.
            subsystem_hooks.cache_graceful_exit = c.step;
            raise(SIGSEGV);
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(dir.file("steps")), "listen cache ");
    }
}

TEST(Signals, CrashOnAnotherThreadDuringTheShutdownDoesNotStopIt)
{
    TempDir dir;
    CHILD_RESULT result = run_with_signals(dir, [] {
        subsystem_hooks.cache_graceful_exit = [] {
            // Detached because the crashing thread may never finish, and a joinable thread that is
            // destroyed ends the program.
            std::thread([] { raise(SIGSEGV); }).detach();
            // Holds the shutdown in this step long enough for the other thread to crash and log
            // its line. The steps must still finish, once, while the log shows both crashes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            record_step("cache ");
        };
        raise(SIGSEGV);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
    EXPECT_EQ(count_of(read_file(dir.file("native.log")), "Segmentation violation"), 2);
}

TEST(Signals, StackOverflowReachesTheCrashHandler)
{
    struct Case {
        const char* name;
        bool on_worker;
    } cases[] = {{"setup thread", false}, {"worker", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CHILD_RESULT result = run_with_signals(dir, [&] {
            putlog(LOGLEVEL_ADVICE, "before");
            // Does not return: the handler ends the process, so the worker below is created only
            // in the other case.
            if (!c.on_worker) overflow_stack(0);
            std::thread worker([] {
                // An alternate signal stack belongs to one thread. A thread that has used up its
                // own stack has no room left to run the handler, so each thread that wants an
                // overflow reported has to make this call itself, before it happens.
                signal_altstack();
                overflow_stack(0);
            });
            worker.join();
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        std::string log = read_file(dir.file("native.log"));
        EXPECT_NE(log.find("] advice: Recieved Signal for Segmentation violation\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
    }
}
