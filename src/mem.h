// Allocation helpers, the fatal assertion, the orderly exit and the guards
// of the pthread locks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

void* xmalloc(size_t size);
// As xmalloc, for a block its caller writes whole: not zeroed first. The
// compiler turns a zeroing malloc into calloc, which skips the allocator's
// per-thread cache; the texts of every request are copied through here.
void* xmalloc_filled(size_t size);
void* xrealloc(void* block, size_t size);
char* xstrdup(const char* s);
char* xstrndup(const char* s, size_t n);

// Keeps socket and body buffers (64 KiB steps, a few of them) on the
// threads' heaps; called once at start-up.
void allocator_tune();

// The new-handler: logs and aborts, so the SIGABRT path ends the process.
void out_of_memory();

[[noreturn]] void assert_fail(const char* file, int line, const char* function);
[[noreturn]] void assert_alloc_fail(const char* file, int line, const char* function, size_t size);

#define ASSERT(cond) ((cond) ? (void)0 : assert_fail(__FILE__, __LINE__, __func__))
// For allocations a caller cannot survive without: adds the size line.
#define ASSERT_ALLOC(block, size)                                                                  \
    ((block) ? (void)0 : assert_alloc_fail(__FILE__, __LINE__, __func__, (size)))

// The pid file named by -p; removed by the orderly exit.
extern char pidfile[256];

// Set once the orderly exit has begun: shutdown steps use bounded lock waits
// from then on, so an exit raised under a lock they need cannot hang.
extern std::atomic<bool> process_dying;

// Arms the last-resort alarm of a dying process, once: if the exit hangs,
// SIGALRM ends it. Later calls keep the first deadline.
void shutdown_alarm();

// Close the listeners, write the cache journals and the site-category cache.
void shutdown_steps();

// The orderly exit with status 0: logs "Recieved Signal for Termination",
// runs the shutdown steps, removes the pid file.
[[noreturn]] void sigterm();
// The orderly exit with a given status, announced by a log line when one is
// given. It runs once: later callers wait for the end of the process.
[[noreturn]] void shutdown_exit(int status, const char* announcement = nullptr);

// Holds a pthread lock for the length of a scope.
template <typename Lock, int (*take)(Lock*), int (*release)(Lock*)> class PthreadGuard
{
public:
    explicit PthreadGuard(Lock* lock) : lock_(lock) { take(lock_); }
    ~PthreadGuard() { release(lock_); }
    PthreadGuard(const PthreadGuard&) = delete;
    PthreadGuard& operator=(const PthreadGuard&) = delete;

private:
    Lock* lock_;
};

using MutexGuard = PthreadGuard<pthread_mutex_t, pthread_mutex_lock, pthread_mutex_unlock>;
// A held mutex given up for a scope (a system call made without it) and
// taken again at its end.
using MutexRelease = PthreadGuard<pthread_mutex_t, pthread_mutex_unlock, pthread_mutex_lock>;
// A read-write lock held for writing.
using WriteGuard = PthreadGuard<pthread_rwlock_t, pthread_rwlock_wrlock, pthread_rwlock_unlock>;
