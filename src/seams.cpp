/*
 * Routes descriptor-opening calls through a replaceable table and clock reads through a freezable
 * time, so a test can swap either one while callers stay the same.
 */
#include "seams.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace
{

std::atomic<bool> frozen{false};
std::atomic<time_t> frozen_sec{0};
std::atomic<long> frozen_usec{0};

// The C function is variadic; this fixed signature fits the table, and the kernel ignores mode
// unless the flags can create a file.
int real_open(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}
int real_open64(const char* path, int flags, mode_t mode)
{
    return ::open64(path, flags, mode);
}
FILE* real_fopen(const char* path, const char* mode)
{
    return ::fopen(path, mode);
}
DIR* real_opendir(const char* path)
{
    return ::opendir(path);
}
int real_socket(int family, int type, int protocol)
{
    return ::socket(family, type, protocol);
}
int real_accept(int fd, struct sockaddr* address, socklen_t* length)
{
    // Linux does not pass these flags on from the listening socket, so each accepted descriptor
    // gets them here, atomically with the accept.
    return ::accept4(fd, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

constexpr SYSCALLS real_syscalls = {real_open,    real_open64, real_fopen,
                                    real_opendir, real_socket, real_accept};

} // namespace

SYSCALLS syscalls = real_syscalls;
SUBSYSTEM_HOOKS subsystem_hooks = {};

void syscalls_reset()
{
    syscalls = real_syscalls;
}

time_t clock_now()
{
    if (frozen.load(std::memory_order_acquire)) return frozen_sec.load();
    return time(nullptr);
}

void clock_timeval(struct timeval* tv)
{
    if (frozen.load(std::memory_order_acquire)) {
        tv->tv_sec = frozen_sec.load();
        tv->tv_usec = frozen_usec.load();
        return;
    }
    gettimeofday(tv, nullptr);
}

void clock_freeze(time_t sec, long usec)
{
    frozen_sec.store(sec);
    frozen_usec.store(usec);
    // Stored last with release: a reader whose acquire load sees true also sees the seconds and
    // microseconds stored above.
    frozen.store(true, std::memory_order_release);
}

void clock_thaw()
{
    frozen.store(false, std::memory_order_release);
}
