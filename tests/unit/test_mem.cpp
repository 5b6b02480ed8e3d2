/*
 * Runs the allocation wrappers and the paths that end the process. Cases that end it run in a
 * child through run_exit_path, run_logged or run_in_child; the parent then judges the reported
 * exit status, signal and output, together with the log that native_log reads from the directory.
 * Each child gets its own TempDir, so the log, the steps record and the pid file of one run cannot
 * satisfy the checks of another.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

TEST(Mem, XmallocReturnsZeroFilledBlocks)
{
    const size_t size = 1 << 20;
    auto* block = static_cast<unsigned char*>(xmalloc(size));
    ASSERT_NE(block, nullptr);
    // The stride is just under 4096, so the samples touch each 4 KiB stretch at a shifting offset.
    // The last sample falls at 4093 * 256 = 1047808, which is why the final byte is tested apart.
    for (size_t i = 0; i < size; i += 4093)
        EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[size - 1], 0);
    free(block);
}

TEST(Mem, StringCopies)
{
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    EXPECT_EQ(xstrndup(nullptr, 3), nullptr);

    // n is an upper bound on the characters copied, and the copy is terminated in any case:
    // "abcdef" with 3 gives "abc", and n = 0 gives an empty string, not null.
    struct Case {
        const char* input;
        size_t n;
        const char* expected;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 5, ""}, {"abc", 0, ""}};
    for (const auto& c : cases) {
        char* copy = xstrndup(c.input, c.n);
        EXPECT_STREQ(copy, c.expected) << c.input << " " << c.n;
        free(copy);
    }
    char* copy = xstrdup("hello");
    EXPECT_STREQ(copy, "hello");
    free(copy);
}

TEST(Mem, ZeroSizedRequestsAreFatalAndRunTheOrderlyExit)
{
    // The name serves twice: as the label of a failure and as the function the assertion line in
    // the log has to mention.
    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"xmalloc", [] { xmalloc(0); }},
        {"xrealloc", [] { xrealloc(malloc(4), 0); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        CHILD_RESULT result = run_exit_path(dir, c.call);
        EXPECT_TRUE(result.exited) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "\nSystem Unstable: Please Restart\n") << c.name;

        std::string log = native_log(dir);
        size_t unstable = log.find("advice: System Unstable: Please Restart\n");
        size_t where = log.find("advice: ASSERTION: src/mem.cpp:");
        size_t termination = log.find("advice: Recieved Signal for Termination\n");
        ASSERT_NE(unstable, std::string::npos) << log;
        ASSERT_NE(where, std::string::npos) << log;
        ASSERT_NE(termination, std::string::npos) << log;
        // The find results are offsets into the log, so comparing them tests the order: the
        // message, then the source position, then the termination line.
        EXPECT_LT(unstable, where);
        EXPECT_LT(where, termination);
        EXPECT_NE(log.find(std::string(" in function ") + c.name + "\n"), std::string::npos) << log;
        // A zero size is stopped by the assertion, so the line about a failed allocation must not
        // appear.
        EXPECT_EQ(log.find("Failed to allocate"), std::string::npos);

        // An exact match shows the order of the steps and also that none of them ran twice.
        EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
        EXPECT_NE(access(dir.file("z.pid").c_str(), F_OK), 0) << "pid file left behind";
    }
}

TEST(Mem, FailedAllocationThatCannotBeSurvivedLogsTheSize)
{
    TempDir dir;
    CHILD_RESULT result = run_exit_path(dir, [] {
        // The null pointer stands in for a failed allocation, so no memory has to run out; 4096
        // only has to come back in the log line.
        void* block = nullptr;
        ASSERT_ALLOC(block, 4096);
    });
    EXPECT_EQ(result.status, 1);
    std::string log = native_log(dir);
    size_t where = log.find("advice: ASSERTION: ");
    size_t size = log.find("advice: Failed to allocate 4096 bytes of memory\n");
    ASSERT_NE(size, std::string::npos) << log;
    // Were the ASSERTION line absent, where would be npos, the largest size_t, and this comparison
    // would fail too.
    EXPECT_LT(where, size);
}

TEST(Mem, RefusedAllocationIsLoggedAndReturnsNull)
{
#ifdef ZV_SANITIZED
    GTEST_SKIP() << "the sanitizer allocator refuses huge requests by aborting";
#else
    TempDir dir;
    // Half the address range is more than malloc can grant. The child tells its result by exit
    // code: 0 when both calls returned null, 2 otherwise.
    CHILD_RESULT result = run_logged(dir, [&] {
        void* block = xmalloc(SIZE_MAX / 2);
        void* old = malloc(16);
        void* grown = xrealloc(old, SIZE_MAX / 2);
        _exit(block == nullptr && grown == nullptr ? 0 : 2);
    });
    EXPECT_EQ(result.status, 0);
    std::string log = native_log(dir);
    EXPECT_NE(log.find("error: [system: malloc:12:Cannot allocate memory], in xmalloc, unable to "
                       "allocate memory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("error: [system: realloc:12:Cannot allocate memory], in xrealloc, unable "
                       "to reallocate " +
                       std::to_string(SIZE_MAX / 2) + " memory\n"),
              std::string::npos)
        << log;
#endif
}

TEST(Mem, OutOfMemoryLogsAndAborts)
{
    TempDir dir;
    CHILD_RESULT result = run_logged(dir, [&] { out_of_memory(); });
    EXPECT_FALSE(result.exited);
    // This path ends by a signal, unlike the failed assertions above, which exit with status 1.
    EXPECT_EQ(result.signal, SIGABRT);
    std::string log = native_log(dir);
    EXPECT_NE(log.find("error: Out of memory: src/mem.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(" in function out_of_memory\n"), std::string::npos) << log;
}

TEST(Mem, ConcurrentExitsRunTheShutdownStepsOnce)
{
    TempDir dir;
    CHILD_RESULT result = run_exit_path(dir, [] {
        // The thread is never joined, which works only because sigterm does not return: destroying
        // a joinable std::thread would call std::terminate.
        std::thread other([] { shutdown_exit(1); });
        sigterm();
    });
    EXPECT_TRUE(result.exited);
    // Either caller may win the race, so the status is 0 from sigterm or 1 from the thread, but
    // the steps must be recorded once.
    EXPECT_TRUE(result.status == 0 || result.status == 1);
    EXPECT_EQ(read_file(dir.file("steps")), "listen cache taxora ");
}

TEST(Mem, SigtermExitsWithZero)
{
    TempDir dir;
    CHILD_RESULT result = run_exit_path(dir, [] { sigterm(); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(access(dir.file("z.pid").c_str(), F_OK), 0);
}

TEST(Mem, AssertionInsideTheLoggerStillEndsTheProcess)
{
    TempDir dir;
    CHILD_RESULT result = run_exit_path(dir, [] {
        putlog_ring.store(logbuffer_new(10));
        // The hook fails its assertion while putlog is at work, so the assertion's own line has to
        // be logged from inside the logger without getting stuck there.
        subsystem_hooks.client_id = []() -> unsigned {
            ASSERT(false);
            return 0;
        };
        putlog(LOGLEVEL_ADVICE, "first line");
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(native_log(dir).find("[0] advice: ASSERTION: "), std::string::npos);
}

TEST(Mem, ShutdownStepsSkipMissingSubsystems)
{
    TempDir dir;
    CHILD_RESULT result = run_in_child([] {
        // With the hooks emptied there is nothing to call for any step, and the exit must still
        // end with status 0.
        subsystem_hooks = {};
        sigterm();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}
