// Seams: the clock, the system calls that open descriptors, and the calls
// into subsystems that are linked in later. Tests replace entries here; a
// null subsystem entry means that step is skipped.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>

// The one clock of the process: log lines, timers and caches read it.
time_t clock_now();
void clock_timeval(struct timeval* tv);
// Freeze the clock at a given moment (tests); clock_thaw returns to real time.
void clock_freeze(time_t sec, long usec = 0);
void clock_thaw();

struct SYSCALLS {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*open64)(const char* path, int flags, mode_t mode);
    FILE* (*fopen)(const char* path, const char* mode);
    DIR* (*opendir)(const char* path);
    int (*socket)(int family, int type, int protocol);
    int (*accept)(int fd, struct sockaddr* address, socklen_t* length);
};
extern SYSCALLS syscalls;
// Restores the real system calls.
void syscalls_reset();

struct SUBSYSTEM_HOOKS {
    // shutdown steps
    void (*listen_closeall)();
    void (*cache_graceful_exit)();
    void (*taxora_write)();
    // descriptor recovery
    void (*client_pool_clean)();
    void (*server_pool_clean)();
    // client id of the calling thread's slot; null means 0
    unsigned (*client_id)();
    // general section: the line length of text made safe for HTML
    int (*linelength_get)();
    // thread table: slots free, serving, idle, starting, prefetching into the
    // first five values; null means all 0
    void (*thread_report)(unsigned long counts[5]);
    // cache: how many readers follow an entry; null means none but the caller
    int (*cache_refcount)(struct CACHEMAP* entry);
};
extern SUBSYSTEM_HOOKS subsystem_hooks;
