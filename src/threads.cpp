#include "threads.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "cache.h"
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "hstream.h"
#include "limitrules.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"
#include "serverpool.h"
#include "socket.h"
#include "urlcommand.h"

THREAD_T threads[THREADS_SIZE];
// Every request updates its slot: held briefly by many threads, it spins
// before it sleeps.
pthread_mutex_t threadlistlock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> timeout_unit_ms{1000};

namespace
{

constexpr size_t SERVICE_STACK_SIZE = 10485760;

// The calling thread's slot: the same as a scan for the first slot in use
// whose thread is the caller, since a thread holds one slot at a time.
thread_local int thread_slot = -1;
// The calling thread's own slot clientid: only the thread itself changes it
// once it runs, so every log line reads it without threadlistlock.
thread_local unsigned thread_clientid = 0;

std::once_flag conditions_made;

// Slots in THREAD_IDLE, under threadlistlock: a hand-off while every worker
// is busy starts a thread without a scan of the table.
int idle_slots = 0;

// ---- worker stacks ----

// A worker's stack serves the next worker once its thread has ended: a new
// mapping, and the faults of its first pages, cost far more than the rest of
// a thread's start, and a burst of new clients starts hundreds of workers one
// after the other on the client-pool thread.
struct WORKER_STACK {
    char* base = nullptr; // the mapping: a guard page, then size bytes
    size_t size = 0;
    pid_t user = 0; // the thread that ran on it last, 0 for none
};

// Spares past this many are unmapped once their threads have ended, so a
// burst leaves no more memory behind than this many stacks (the pages its
// workers touched, some 24 KiB each). A later burst as large then starts its
// workers on stacks whose pages are there: their first faults cost three
// times the rest of a thread's start.
constexpr size_t SPARE_STACKS_MAX = 1024;

pthread_mutex_t stacks_lock = PTHREAD_MUTEX_INITIALIZER;
// Oldest first, under stacks_lock; never destroyed, as threads may still
// give their stacks back while the process exits.
std::deque<WORKER_STACK>& spare_stacks = *new std::deque<WORKER_STACK>;
thread_local WORKER_STACK own_stack; // the calling worker's, when it is a spare

size_t guard_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The kernel is done with a thread's memory (it clears the thread's id in
// it on the way out) before the thread can no longer be signalled.
bool stack_free(const WORKER_STACK& stack)
{
    return stack.user == 0 || (tgkill(getpid(), stack.user, 0) == -1 && errno == ESRCH);
}

void stack_unmap(const WORKER_STACK& stack)
{
    munmap(stack.base, guard_size() + stack.size);
}

void stack_give_back(WORKER_STACK stack)
{
    MutexGuard lock(&stacks_lock);
    spare_stacks.push_back(stack);
}

// The oldest spare, taken off the list when there is one, and when minimum
// is 0 or the list holds more than minimum.
bool spare_pop(size_t minimum, WORKER_STACK* stack)
{
    MutexGuard lock(&stacks_lock);
    if (spare_stacks.empty() || spare_stacks.size() <= minimum) return false;
    *stack = spare_stacks.front();
    spare_stacks.pop_front();
    return true;
}

// Past the cap, the oldest spare goes when its thread has ended; the system
// call is made without the lock.
void spares_trim()
{
    WORKER_STACK oldest;
    if (!spare_pop(SPARE_STACKS_MAX, &oldest)) return;
    if (stack_free(oldest))
        stack_unmap(oldest);
    else
        stack_give_back(oldest);
}

// The oldest spare of size bytes whose last user has ended (one still on its
// way out is not waited for); otherwise a new mapping. False when none can
// be had.
bool stack_take(size_t size, WORKER_STACK* stack)
{
    spares_trim();
    WORKER_STACK oldest;
    if (spare_pop(0, &oldest)) {
        bool free = stack_free(oldest);
        if (free && oldest.size == size) {
            *stack = oldest;
            stack->user = 0;
            return true;
        }
        // One of another size is of no more use; a busy one waits its turn.
        if (free)
            stack_unmap(oldest);
        else
            stack_give_back(oldest);
    }
    void* base = mmap(nullptr, guard_size() + size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, guard_size(), PROT_NONE) != 0) {
        munmap(base, guard_size() + size);
        return false;
    }
    stack->base = static_cast<char*>(base);
    stack->size = size;
    return true;
}

// A worker's last step: its stack becomes a spare, for the first taker after
// this thread has ended.
void own_stack_give_back()
{
    if (own_stack.base == nullptr) return;
    own_stack.user = gettid();
    stack_give_back(own_stack);
    own_stack = WORKER_STACK();
    spares_trim();
}

// What a new thread needs before it runs its body.
struct THREAD_START {
    void (*service)(void*);
    void (*worker)(CONNECTION_T*);
    void* arg;
    int slot;
    WORKER_STACK stack; // none: the thread library's own
};

void slot_copies_free(THREAD_T& slot)
{
    for (char** copy : {&slot.method, &slot.url, &slot.ip}) {
        free(*copy);
        *copy = nullptr;
    }
}

void slot_reserve(THREAD_T& slot, void* arg)
{
    slot.state = THREAD_STARTING;
    slot.ip = slot.url = slot.method = nullptr;
    slot.connection = static_cast<CONNECTION_T*>(arg);
    slot.requests = 0;
    slot.clientid = 0;
}

// The first free slot, reserved; -1 when the table is full.
int slot_take(void* arg)
{
    MutexGuard lock(&threadlistlock);
    for (int i = 0; i < MAXTHREADS && i < THREADS_SIZE; i++) {
        if (threads[i].state != THREAD_FREE) continue;
        slot_reserve(threads[i], arg);
        return i;
    }
    return -1;
}

// The end of a thread's use of its slot; the caller holds threadlistlock.
void slot_release_locked(THREAD_T& slot)
{
    slot_copies_free(slot);
    rusage_update();
    slot.state = THREAD_FREE;
    slot.connection = nullptr;
    slot.requests = 0;
}

void* thread_run(void* record)
{
    THREAD_START start = *static_cast<THREAD_START*>(record);
    delete static_cast<THREAD_START*>(record);
    thread_slot = start.slot;
    own_stack = start.stack;
    {
        MutexGuard lock(&threadlistlock);
        threads[start.slot].thread = pthread_self();
    }
    if (start.worker != nullptr)
        start.worker(static_cast<CONNECTION_T*>(start.arg));
    else
        start.service(start.arg);
    // A body that returns gives its slot back.
    {
        MutexGuard lock(&threadlistlock);
        slot_release_locked(threads[start.slot]);
    }
    own_stack_give_back();
    return nullptr;
}

struct THREAD_KIND {
    const char* function; // named in the log lines
    size_t stack_size;
    bool spare_stack; // runs on a spare stack when one can be had
};

// A spare stack for a thread of a kind that takes one, when one can be had;
// otherwise the thread library's own.
void stack_choose(pthread_attr_t* attributes, const THREAD_KIND& kind, THREAD_START* start)
{
    if (!kind.spare_stack || !stack_take(kind.stack_size, &start->stack)) return;
    if (pthread_attr_setstack(attributes, start->stack.base + guard_size(), kind.stack_size) == 0)
        return;
    stack_give_back(start->stack);
    start->stack = WORKER_STACK();
}

// Starts a thread on a reserved slot; false after logging a failure, with
// the slot free again. The lock is not held across the thread's creation,
// which maps its stack: the slot is reserved, and the new thread stores its
// own id before its body runs.
bool thread_start(int slot, const THREAD_KIND& kind, THREAD_START* start)
{
    const char* call = "pthread_attr_init";
    const char* failure = "failed to start thread";
    pthread_attr_t attributes;
    int err = pthread_attr_init(&attributes);
    pthread_t thread;
    if (err == 0) {
        if ((err = pthread_attr_setstacksize(&attributes, kind.stack_size)) != 0) {
            call = "pthread_attr_setstacksize";
            failure = nullptr; // its own message, with the size
        } else if ((err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
            call = "pthread_attr_setdetachstate";
        } else {
            stack_choose(&attributes, kind, start);
            if ((err = pthread_create(&thread, &attributes, thread_run, start)) != 0) {
                call = "pthread_create";
                failure = "failed to create thread";
            }
        }
        pthread_attr_destroy(&attributes);
    }
    if (err == 0) return true;
    if (start->stack.base != nullptr) stack_give_back(start->stack);
    {
        MutexGuard lock(&threadlistlock);
        threads[slot].state = THREAD_FREE;
    }
    delete start;
    if (failure == nullptr)
        putlog_system(LOGLEVEL_ERROR, "", call, err, kind.function,
                      "failed to set thread stack_size: %zu", kind.stack_size);
    else
        putlog_system(LOGLEVEL_ERROR, "", call, err, kind.function, "%s", failure);
    return false;
}

// A thread on a worker's stack in a new slot: the slot index, or -1 (a full
// table is not logged).
int worker_stack_start(THREAD_START start)
{
    if (MAXTHREADS <= 0) return -1;
    start.slot = slot_take(start.arg);
    if (start.slot < 0) return -1;
    return thread_start(start.slot, {"thread_create", static_cast<size_t>(max_opt_stack), true},
                        new THREAD_START(start))
               ? start.slot
               : -1;
}

// ---- the per-request reset ----

void transfer_account(CONNECTION_T* connection)
{
    // A download of exactly the allowance also ends at 0, whole.
    if ((connection->flags & CONNECTION_FAILED) && connection->downloaded != 0 &&
        connection->download_limit == 0)
        putlog_ip(LOGLEVEL_LIMITS, "", connection->ip,
                  "process: transfer prematurely terminated due to transfer limit restrictions");
    limits_update(connection);
    // The counts are this request's: the next one starts from none, however
    // early it ends.
    connection->downloaded = 0;
    connection->uploaded = 0;
}

} // namespace

void request_cache_finish(CONNECTION_T* connection)
{
    if (connection->flags & CONNECTION_FAILED) {
        putlog_ip(LOGLEVEL_WARNING, "", connection->ip, "process: transfer failed");
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    }
    if (connection->cachemap == nullptr) return;
    bool storing = (connection->flags & CONNECTION_STORING) != 0;
    // A reader's failure says nothing about the object it read.
    if ((connection->flags & CONNECTION_FAILED) && storing) {
        cache_section->invalidate(connection->cachemap);
    } else {
        // A download finished for a client that was let go: the status
        // page gives way to the object.
        if (storing) cache_section->flag_unset(connection->cachemap, CACHE_BUFFERWAIT);
        cache_section->cache_close(connection->cachemap, storing);
    }
    connection->cachemap = nullptr;
}

namespace
{

void request_objects_free(CONNECTION_T* connection)
{
    url_command_free(connection->commands);
    connection->commands = nullptr;
    delete connection->htmlstream;
    connection->htmlstream = nullptr;
    delete connection->request_body;
    connection->request_body = nullptr;
}

} // namespace

void request_server_release(CONNECTION_T* connection)
{
    Socket* server = connection->server;
    if (server == nullptr) return;
    connection->server = nullptr;
    const HEADER* request = connection->request;
    if (connection->keepalive_server != 1 || request == nullptr || global->serverpool == nullptr) {
        delete server;
        return;
    }
    const char* host = request->host;
    int port = request->port;
    if (connection->forward_mode == FORWARD_HTTP) {
        if (connection->forward_host != nullptr) host = connection->forward_host;
        port = connection->forward_port;
    }
    global->serverpool->Add(server, request->proto, host, port, request->user, request->password,
                            serverpool_route(connection));
}

namespace
{

void forward_free(CONNECTION_T* connection)
{
    for (char** text : {&connection->forward_host, &connection->forward_user,
                        &connection->forward_password, &connection->forward_domain}) {
        free(*text);
        *text = nullptr;
    }
}

void request_state_clear(CONNECTION_T* connection)
{
    connection->response = nullptr;
    connection->variables.clear();
    connection->permissions = 0;
    connection->profiles.clear();
    http_header_free(connection->request);
    connection->request = nullptr;
    std::fill(std::begin(connection->taxoras), std::end(connection->taxoras), -1);
}

// The one place where a request's objects are released, however it ended.
void request_reset(CONNECTION_T* connection)
{
    transfer_account(connection);
    request_cache_finish(connection);
    request_objects_free(connection);
    request_server_release(connection);
    forward_free(connection);
    request_state_clear(connection);
}

// ---- the next request ----

enum class NextRequest { here, none, gone };

// Whether the client sends its next request within wait_ms: bytes already
// held (which poll does not see) or bytes that arrive. A client that closes
// or fails instead is gone. The wait comes first: a client rarely has its
// next request out before this one is done.
NextRequest next_request_wait(Socket* client, int wait_ms)
{
    if (client->Pending() > 0) return NextRequest::here;
    int got = client->FillWithin(wait_ms);
    if (got > 0) return NextRequest::here;
    return got == -1 && errno == ETIMEDOUT ? NextRequest::none : NextRequest::gone;
}

// The wait for a client to take what is written to it.
int client_write_timeout(const CONNECTION_T* connection)
{
    return general_section != nullptr ? general_section->ctimeout_get(connection)
                                      : SOCKET_TIMEOUT_DEFAULT;
}

// Steps after the reset: true when the next request is served on this
// thread; otherwise the connection is closed or parked.
bool connection_continue(CONNECTION_T* connection, int pool_timeout)
{
    if (connection->flags & CONNECTION_NOCLIENT) {
        net_close(connection);
        return false;
    }
    connection->requests++;
    // What a cut exchange left unsent is of no use to the client, and a
    // client that stopped reading gets no more waiting.
    bool failed = (connection->flags & CONNECTION_FAILED) != 0;
    connection->flags = 0;
    connection->client->Flush(failed ? Deadline(0) : Deadline(client_write_timeout(connection)));
    if (!connection->keepalive_client) {
        net_close(connection);
        return false;
    }
    connection->keepalive_client = 0;
    int wait_ms = keepalive_wait_ms(MAXTHREADS, thread_slot, pool_timeout, overload_factor,
                                    timeout_unit_ms.load(std::memory_order_relaxed));
    switch (next_request_wait(connection->client, wait_ms)) {
    case NextRequest::here:
        return true;
    case NextRequest::gone:
        net_close(connection);
        return false;
    case NextRequest::none:
        break;
    }
    putlog(LOGLEVEL_DEBUG, "process: adding connection to pool");
    global->clientpool->Add(connection);
    return false;
}

bool request_serve(CONNECTION_T* connection, int pool_timeout)
{
    thread_set_clientid(connection->clientid);
    worker_request_handler(connection);
    performance_log->set_requests_completed(1);
    request_reset(connection);
    putlog(LOGLEVEL_DEBUG, "process: keepalive_client = %d", connection->keepalive_client);
    return connection_continue(connection, pool_timeout);
}

struct timespec deadline_after_ms(long long ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

// Idle: waits THREAD_TIMEOUT for a hand-off. A connection found in the slot
// is served however the wait ended, so a hand-off that races the time-out
// is never lost; NULL when the slot is free again and the thread must end.
CONNECTION_T* handoff_wait()
{
    MutexGuard lock(&threadlistlock);
    THREAD_T& slot = threads[thread_slot];
    slot_copies_free(slot);
    slot.state = THREAD_IDLE;
    idle_slots++;
    slot.connection = nullptr;
    slot.requests = 0;
    struct timespec deadline = deadline_after_ms(static_cast<long long>(THREAD_TIMEOUT) *
                                                 timeout_unit_ms.load(std::memory_order_relaxed));
    int err = 0;
    // A wake-up without a connection is spurious: the wait goes on.
    while (slot.connection == nullptr && err == 0)
        err = pthread_cond_timedwait(&slot.cond, &threadlistlock, &deadline);
    CONNECTION_T* handed = slot.connection;
    if (handed != nullptr) {
        slot.connection = nullptr;
        slot.state = THREAD_SERVING;
        return handed;
    }
    idle_slots--;
    slot_release_locked(slot);
    return nullptr;
}

void client_id_hook_set()
{
    // A log line never ends the process: a thread that holds no slot (the
    // signal service thread) logs as client 0.
    subsystem_hooks.client_id = [] { return thread_has_slot() ? thread_get_clientid() : 0u; };
    subsystem_hooks.thread_report = [](unsigned long counts[5]) {
        statm_t report{};
        thread_report(&report);
        const unsigned long values[5] = {report.size, report.resident, report.share, report.text,
                                         report.lib};
        std::copy(std::begin(values), std::end(values), counts);
    };
}

} // namespace

void (*worker_request_handler)(CONNECTION_T* connection) = nullptr;

int keepalive_wait_ms(int maxthreads, int slot, int pool_timeout, int overload, int unit_ms)
{
    long long factor = std::max(overload, 1);
    long long divisor = maxthreads + slot * factor;
    long long units =
        divisor > 0 ? (maxthreads - slot) * static_cast<long long>(pool_timeout) / divisor : 0;
    return static_cast<int>(std::max<long long>(units * unit_ms, KEEPALIVE_WAIT_FLOOR_MS));
}

void threads_init()
{
    std::call_once(conditions_made, [] {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        for (auto& slot : threads)
            pthread_cond_init(&slot.cond, &attributes);
        pthread_condattr_destroy(&attributes);
    });
    {
        MutexGuard lock(&threadlistlock);
        for (int i = 0; i < MAXTHREADS && i < THREADS_SIZE; i++) {
            THREAD_T& slot = threads[i];
            slot.thread = pthread_t();
            slot.state = THREAD_FREE;
            slot.connection = nullptr;
            slot.clientid = 0;
            slot.requests = 0;
            slot_copies_free(slot);
        }
        idle_slots = 0;
        threads[0].state = THREAD_STARTING;
        threads[0].clientid = 0;
        threads[0].thread = pthread_self();
    }
    thread_slot = 0;
    thread_clientid = 0;
    client_id_hook_set();
}

int thread_find()
{
    int slot = thread_slot;
    ASSERT(slot >= 0);
    return slot;
}

bool thread_has_slot()
{
    return thread_slot >= 0;
}

unsigned thread_get_clientid()
{
    thread_find();
    return thread_clientid;
}

void thread_set_clientid(unsigned id)
{
    int slot = thread_find();
    if (id == thread_clientid) return;
    thread_clientid = id;
    MutexGuard lock(&threadlistlock);
    threads[slot].clientid = id;
}

void thread_report(statm_t* out)
{
    unsigned long counts[5] = {0, 0, 0, 0, 0};
    {
        MutexGuard lock(&threadlistlock);
        for (int i = 0; i < MAXTHREADS && i < THREADS_SIZE; i++) {
            int state = threads[i].state;
            if (state >= THREAD_FREE && state <= THREAD_PREFETCHING) counts[state]++;
        }
    }
    out->size = counts[THREAD_FREE];
    out->resident = counts[THREAD_SERVING];
    out->share = counts[THREAD_IDLE];
    out->text = counts[THREAD_STARTING];
    out->lib = counts[THREAD_PREFETCHING];
}

void rusage_update()
{
    if (global == nullptr) return;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    MutexGuard lock(&global->mutex);
    struct rusage& total = global->rusage;
    total.ru_utime.tv_sec += usage.ru_utime.tv_sec;
    total.ru_utime.tv_usec += usage.ru_utime.tv_usec;
    total.ru_stime.tv_sec += usage.ru_stime.tv_sec;
    total.ru_stime.tv_usec += usage.ru_stime.tv_usec;
    for (struct timeval* time : {&total.ru_utime, &total.ru_stime}) {
        time->tv_sec += time->tv_usec / 1000000;
        time->tv_usec %= 1000000;
    }
    total.ru_minflt += usage.ru_minflt;
    total.ru_majflt += usage.ru_majflt;
}

int thread_create_internal(void (*fn)(void*), void* arg)
{
    int slot = slot_take(arg);
    if (slot < 0) {
        putlog(LOGLEVEL_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    auto* start = new THREAD_START{fn, nullptr, arg, slot, {}};
    return thread_start(slot, {"thread_create_internal", SERVICE_STACK_SIZE, false}, start) ? slot
                                                                                            : -1;
}

int thread_create(void (*fn)(CONNECTION_T*), CONNECTION_T* connection)
{
    return worker_stack_start({nullptr, fn, connection, -1, {}});
}

int thread_create_worker(void (*fn)(void*), void* arg)
{
    return worker_stack_start({fn, nullptr, arg, -1, {}});
}

int process_new(CONNECTION_T* connection)
{
    {
        MutexGuard lock(&threadlistlock);
        for (int i = 0; idle_slots > 0 && i < MAXTHREADS && i < THREADS_SIZE; i++) {
            THREAD_T& slot = threads[i];
            if (slot.state != THREAD_IDLE) continue;
            idle_slots--;
            connection->thread = i;
            slot.connection = connection;
            slot.state = THREAD_STARTING;
            pthread_cond_signal(&slot.cond);
            return i;
        }
    }
    return thread_create(process_entry, connection);
}

void process_entry(CONNECTION_T* connection)
{
    // Read once: this thread's keep-alive waits all use the same value.
    const int pool_timeout = CLIENT_POOL_TIMEOUT;
    connection->thread = thread_find();
    while (connection != nullptr) {
        while (request_serve(connection, pool_timeout)) {
        }
        connection = handoff_wait();
    }
    own_stack_give_back();
    pthread_exit(nullptr);
}
