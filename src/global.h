// The process-wide record and the settings taken from the command line.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include "hash.h"
#include "log.h"
#include "stats.h"
#include "timers.h"

class ServerPool;
class ClientPool;
struct PASSWORD_CACHE_TABLE;

struct GLOBAL_T {
    pthread_mutex_t mutex; // guards rusage
    struct rusage rusage;
    LOGBUFFER* logbuffer;
    HASH_TABLE* dnscache;
    HASH_TABLE* dnsfailed; // names that did not resolve, by failure time; NULL: none kept
    ServerPool* serverpool;
    ClientPool* clientpool;
    TIMERS* timers;
    Stats stats;
    pthread_mutex_t dnscache_lock;
    PASSWORD_CACHE_TABLE* password_cache;
    pthread_rwlock_t password_cache_lock;
};

// Built once by start-up and never freed; null before.
extern GLOBAL_T* global;

// A record with empty pools and statistics, all zero; the caller fills it.
GLOBAL_T* global_new();
// Frees a record of global_new whose statistics nothing references any more;
// what the caller filled in (cache, pools, timers) it frees first.
void global_free(GLOBAL_T* record);

// Defaults of settings that the help text names whatever the command line set.
constexpr char PAMFILE_DEFAULT[] = "zelvantor";
constexpr int PASSWORD_CACHESIZE_DEFAULT = 100;
constexpr int PASSWORD_CACHEXPIRE_DEFAULT = 600;
constexpr int MAXTHREADS_LIMIT = 16384;
constexpr int OPT_STACK_DEFAULT = 1048576;
constexpr int OVERLOAD_FACTOR_DEFAULT = 1;

// Command-line settings, written by main before any other thread exists.
// (logfile, loglevel, daemonize: log.h; pidfile: mem.h; slogfile, elogfile:
// logentry.h; plogfile: perflog.h; BLOCKSIZE, gmtoffset: misc.h.)
extern char configfile[256];
extern char sectionfile[256];
extern char txfeed[256];
extern char username[256];
extern char group[256];
extern char proxyhost[256];
extern char listenip[16];
extern int listenport;
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;
extern char moduledir[256];
extern char pamfile[256];
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern int opt_stack;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF;
extern int RCV_BUF;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern unsigned clientid;
