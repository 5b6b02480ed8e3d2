/*
 * Holds the process-wide record pointer and the command-line settings with their starting values,
 * and builds and tears down the record. global_new readies the three locks and leaves the caches,
 * pools, timers and log buffer null; global_free undoes just that, so anything attached later must
 * be released before it runs.
 */
#include "global.h"

#include <cstring>
#include <mutex>

#include "atom.h"

GLOBAL_T* global = nullptr;

char configfile[256] = "";
char sectionfile[256] = "";
char txfeed[256] = "";
char username[256] = "";
char group[256] = "";
char proxyhost[256] = "";
char listenip[16] = "";
int listenport = 0;
char masterhost[256] = "";
int masterport = 0;
int slave = 0;
char syncsections[256] = "";
char nosyncsections[256] = "";
int syncinterval = 60;
char moduledir[256] = "/opt/zelvantor/modules/";
// A char array cannot be initialised from another array, so the text is repeated here and must
// change together with the constant.
char pamfile[256] = "zelvantor"; // PAMFILE_DEFAULT
int password_cachesize = PASSWORD_CACHESIZE_DEFAULT;
int password_cachexpire = PASSWORD_CACHEXPIRE_DEFAULT;
int authflag = 0;
int MAXTHREADS = MAXTHREADS_LIMIT;
int opt_stack = OPT_STACK_DEFAULT;
int max_opt_stack = OPT_STACK_DEFAULT;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
int SND_BUF = 8192;
int RCV_BUF = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int overload_factor = OVERLOAD_FACTOR_DEFAULT;
unsigned clientid = 1;

GLOBAL_T* global_new()
{
    auto* record = new GLOBAL_T();
    pthread_mutex_init(&record->mutex, nullptr);
    memset(&record->rusage, 0, sizeof record->rusage);
    record->logbuffer = nullptr;
    record->dnscache = nullptr;
    record->dnsfailed = nullptr;
    record->serverpool = nullptr;
    record->clientpool = nullptr;
    record->timers = nullptr;
    pthread_mutex_init(&record->dnscache_lock, nullptr);
    record->password_cache = nullptr;
    pthread_rwlock_init(&record->password_cache_lock, nullptr);
    return record;
}

void global_free(GLOBAL_T* record)
{
    pthread_mutex_destroy(&record->mutex);
    pthread_mutex_destroy(&record->dnscache_lock);
    pthread_rwlock_destroy(&record->password_cache_lock);
    {
        // The inner scope gives up atomlock before the record is deleted.
        std::lock_guard<std::mutex> lock(atomlock);
        record->stats.Delete();
    }
    delete record;
}
