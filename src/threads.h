// The thread table, where every thread of the process holds a slot, and the
// worker threads that serve a client connection request after request, park
// it in the client pool when the client is slow to send its next request,
// and, once idle, wait a short time for a hand-off before they end.
#pragma once

#include <pthread.h>

#include <atomic>

#include "stats.h"

struct CONNECTION_T;

enum {
    THREAD_FREE = 0,
    THREAD_SERVING = 1,
    THREAD_IDLE = 2,
    THREAD_STARTING = 3,
    THREAD_PREFETCHING = 4,
};

// The size of the table; MAXTHREADS of them are used.
constexpr int THREADS_SIZE = 16384;

// Every member is read and written under threadlistlock.
struct THREAD_T {
    pthread_t thread;
    pthread_cond_t cond;      // an idle worker waits on it for a hand-off
    CONNECTION_T* connection; // handed to the slot; NULL when none is pending
    unsigned clientid;
    int state;
    int requests;
    char* ip; // copies owned by the slot
    char* url;
    char* method;
};

extern THREAD_T threads[THREADS_SIZE];
// Outside the client pool's mutex, inside nothing else of this module; no
// log line is written while it is held.
extern pthread_mutex_t threadlistlock;

// Prepares the first MAXTHREADS slots with the calling thread in slot 0,
// and points the log's client id and the performance log's thread counts at
// the table.
void threads_init();
// The calling thread's slot; a thread without one is a fatal assertion.
int thread_find();
// Whether the calling thread holds a slot; the signal service thread holds
// none.
bool thread_has_slot();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Slots by state into the first five members: free, serving, idle,
// starting, prefetching.
void thread_report(statm_t* out);
// Adds the process's resource usage to global's totals; the caller holds
// threadlistlock.
void rusage_update();

// A service thread running fn(arg) on a 10 MiB stack in a new slot: the slot
// index, or -1 (logged).
int thread_create_internal(void (*fn)(void*), void* arg);
// A worker thread running fn(connection) on a stack of max_opt_stack bytes:
// the slot index, or -1 (a full table is not logged).
int thread_create(void (*fn)(CONNECTION_T*), CONNECTION_T* connection);
// The same for a thread that serves no client connection (a prefetch
// thread): fn(arg) on a worker's stack.
int thread_create_worker(void (*fn)(void*), void* arg);
// Gives a connection with a waiting request to an idle worker, else to a new
// one: the slot index, or -1, when the caller closes the connection.
int process_new(CONNECTION_T* connection);
// The body of every worker; ends its thread instead of returning.
[[noreturn]] void process_entry(CONNECTION_T* connection);

// The end of a request's cache object: dropped when its download failed,
// else closed, as its writer when the request stored it.
void request_cache_finish(CONNECTION_T* connection);
// The server socket goes to the pool when it is kept alive, under the key of
// the way it was reached (the parent's host and port through an HTTP
// parent); otherwise it is closed.
void request_server_release(CONNECTION_T* connection);

// Serves one request on the connection. The request pipeline's
// The request pipeline lives above the workers: start-up and the tests
// set this pointer.
extern void (*worker_request_handler)(CONNECTION_T* connection);

// An idle keep-alive client holds its worker at least this long before it is
// parked: a hand-off through the pool costs far more than the wait.
constexpr int KEEPALIVE_WAIT_FLOOR_MS = 100;

// The keep-alive wait of a worker in slot: (maxthreads - slot) x pool
// timeout / (maxthreads + slot x overload factor) in whole units of unit_ms
// (an overload factor below 1 counts as 1), never below the floor.
int keepalive_wait_ms(int maxthreads, int slot, int pool_timeout, int overload, int unit_ms);

// The length of one second of the thread and client-pool time-outs
// (THREAD_TIMEOUT, CLIENT_POOL_TIMEOUT, the idle limits), in milliseconds.
// Tests shorten it; nothing else changes it.
extern std::atomic<int> timeout_unit_ms;
