#include "mem.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.h"
#include "misc.h"
#include "seams.h"

char pidfile[256] = "";
std::atomic<bool> process_dying{false};

namespace
{

// Last resort when a shutdown step hangs: SIGALRM ends the process.
constexpr unsigned SHUTDOWN_ALARM_SECONDS = 20;
constexpr int SHUTDOWN_STEP_WAIT_SECONDS = 5;

std::timed_mutex shutdown_steps_lock;

std::atomic<std::thread::id> shutdown_thread{};

constexpr const char* TERMINATION = "Recieved Signal for Termination";

} // namespace

// glibc maps every block from 128 KiB up on its own; a buffer growing past
// that and shrinking back then costs an mremap, whose TLB shootdown stops
// every thread of the process, once per response. Blocks stay on the heaps
// up to 1 MiB, and heaps are not trimmed for every freed buffer.
void allocator_tune()
{
    constexpr int MAPPED_FROM = 1 << 20;
    constexpr int TRIMMED_FROM = 8 << 20;
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM);
    mallopt(M_TRIM_THRESHOLD, TRIMMED_FROM);
}

void* xmalloc_filled(size_t size)
{
    ASSERT(size != 0);
    void* block = malloc(size);
    if (block == nullptr) {
        int err = errno;
        putlog_system(LOGLEVEL_ERROR, "", "malloc", err, "xmalloc", "unable to allocate memory");
    }
    return block;
}

void* xmalloc(size_t size)
{
    ASSERT(size != 0);
    void* block = xmalloc_filled(size);
    if (block != nullptr) memset(block, 0, size);
    return block;
}

void* xrealloc(void* block, size_t size)
{
    ASSERT(size != 0);
    void* grown = realloc(block, size);
    if (grown == nullptr) {
        int err = errno;
        putlog_system(LOGLEVEL_ERROR, "", "realloc", err, "xrealloc",
                      "unable to reallocate %zu memory", size);
    }
    return grown;
}

char* xstrdup(const char* s)
{
    if (s == nullptr) return nullptr;
    size_t size = strlen(s) + 1;
    char* copy = static_cast<char*>(xmalloc_filled(size));
    ASSERT_ALLOC(copy, size);
    memcpy(copy, s, size);
    return copy;
}

char* xstrndup(const char* s, size_t n)
{
    if (s == nullptr) return nullptr;
    size_t length = s_strnlen(s, n);
    char* copy = static_cast<char*>(xmalloc_filled(length + 1));
    ASSERT_ALLOC(copy, length + 1);
    s_strncpy(copy, s, length + 1);
    return copy;
}

void out_of_memory()
{
    putlog(LOGLEVEL_ERROR, "Out of memory: %s:%d in function %s", __FILE__, __LINE__,
           "out_of_memory");
    abort();
}

// The fatal assertion; size is the failed allocation's, when there was one.
[[noreturn]] static void fatal_assertion(const char* file, int line, const char* function,
                                         const size_t* size)
{
    putlog(LOGLEVEL_ADVICE, "System Unstable: Please Restart");
    putlog(LOGLEVEL_ADVICE, "ASSERTION: %s:%d in function %s", file, line, function);
    if (size != nullptr) putlog(LOGLEVEL_ADVICE, "Failed to allocate %zu bytes of memory", *size);
    puts("\nSystem Unstable: Please Restart");
    shutdown_exit(1, TERMINATION);
}

void assert_fail(const char* file, int line, const char* function)
{
    fatal_assertion(file, line, function, nullptr);
}

void assert_alloc_fail(const char* file, int line, const char* function, size_t size)
{
    fatal_assertion(file, line, function, &size);
}

void shutdown_steps()
{
    // SIGHUP's clean-up and an orderly exit must not write the journals at
    // the same time; a dying process waits only so long for the other.
    std::unique_lock<std::timed_mutex> guard(shutdown_steps_lock, std::defer_lock);
    if (process_dying.load())
        (void)guard.try_lock_for(std::chrono::seconds(SHUTDOWN_STEP_WAIT_SECONDS));
    else
        guard.lock();
    if (subsystem_hooks.listen_closeall) subsystem_hooks.listen_closeall();
    if (subsystem_hooks.cache_graceful_exit) subsystem_hooks.cache_graceful_exit();
    if (subsystem_hooks.taxora_write) subsystem_hooks.taxora_write();
}

void shutdown_alarm()
{
    static std::atomic<bool> armed{false};
    if (!armed.exchange(true)) alarm(SHUTDOWN_ALARM_SECONDS);
}

void sigterm()
{
    shutdown_exit(0, TERMINATION);
}

void shutdown_exit(int status, const char* announcement)
{
    std::thread::id none{};
    std::thread::id self = std::this_thread::get_id();
    if (!shutdown_thread.compare_exchange_strong(none, self)) {
        // A fatal path inside the shutdown itself: end at once.
        if (none == self) {
            fflush(nullptr);
            _exit(status != 0 ? status : 1);
        }
        for (;;)
            pause();
    }
    process_dying.store(true);
    shutdown_alarm();
    if (announcement != nullptr) putlog(LOGLEVEL_ADVICE, "%s", announcement);
    shutdown_steps();
    if (pidfile[0] != '\0') unlink(pidfile);
    log_flush_all();
    // _exit, not exit: other threads are still running and static
    // destructors would pull their state away.
    fflush(nullptr);
    _exit(status);
}
