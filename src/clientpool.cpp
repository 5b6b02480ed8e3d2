/*
 * Holds open client connections that wait for their next request, and lets one thread watch them
 * all. Add appends a record to list and writes a byte to the wake pipe, which ends a poll under
 * way so that the next cycle includes the newcomer. Cycle builds the poll set under the mutex,
 * polls without it, takes it again to sort the records, and hands on or closes connections after
 * releasing it. A connection whose record has left list belongs to the code that took it out.
 * Clean and load_shedding follow the same rule: take under the mutex, close after it.
 */
#include "clientpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "socket.h"
#include "threads.h"
#include "wrappers.h"

unsigned wakepipe_calls = 0;
unsigned new_client = 0;

namespace
{

constexpr short POLL_EVENTS = POLLIN | POLLERR | POLLHUP | POLLNVAL;
// poll reports these three whether or not they are asked for; they are tested after POLLIN.
constexpr short POLL_FAILED = POLLERR | POLLHUP | POLLNVAL;

// Log lines about a connection carry its client id while it is closed or
// handed on. The descriptor recovery may run on the signal thread, which has
// no slot to hold the id.
class ClientIdScope
{
public:
    // Whether the thread has a slot is asked once and kept, so the constructor and the destructor
    // act alike.
    explicit ClientIdScope(const CONNECTION_T* connection) : slotted_(thread_has_slot())
    {
        if (slotted_) thread_set_clientid(connection->clientid);
    }
    ~ClientIdScope()
    {
        // The id goes back to 0, not to an earlier value, so these scopes must not be nested. The
        // connection is not touched here because it may be freed or running on another thread by
        // now.
        if (slotted_) thread_set_clientid(0);
    }
    ClientIdScope(const ClientIdScope&) = delete;
    ClientIdScope& operator=(const ClientIdScope&) = delete;

private:
    bool slotted_;
};

void close_as_client(CONNECTION_T* connection)
{
    ClientIdScope id(connection);
    net_close(connection);
}

void hand_to_worker(CONNECTION_T* connection, int* threading_errors)
{
    ClientIdScope id(connection);
    // On -1 the connection was not taken over and is still ours to close. On any other result it
    // belongs to a worker and must not be used here again.
    if (process_new(connection) == -1) {
        net_close(connection);
        ++*threading_errors;
    }
}

// A connection that made no request yet has the general time-out before its
// first one, a keep-alive connection the keep-alive time-out.
bool idle_too_long(CONNECTION_T* connection, long long idle_ms, int unit_ms)
{
    int limit = connection->requests == 0 ? general_section->timeout_get(connection)
                                          : general_section->keeptimeout_get(connection);
    // The product is formed in long long so a large limit cannot overflow int. With a limit of 30
    // and a unit of 1000 ms, a connection is too old from exactly 30000 ms on.
    return idle_ms >= static_cast<long long>(limit) * unit_ms;
}

} // namespace

ClientPool::ClientPool()
{
    pthread_mutex_init(&mutex, nullptr);
    // Writers never block on a full pipe: it is readable already.
    int made = pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC);
    ASSERT(made == 0);
}

ClientPool::~ClientPool()
{
    // The mutex is not taken here, so no other thread may still be using the pool.
    for (clientpool_t* record : list)
        delete record;
    list.clear();
    close(wakepipe[0]);
    close(wakepipe[1]);
    pthread_mutex_destroy(&mutex);
}

int ClientPool::Add(CONNECTION_T* connection)
{
    auto* record = new clientpool_t{connection, monotonic_ms(), -1};
    {
        MutexGuard lock(&mutex);
        list.push_back(record);
        wakepipe_calls++;
        // requests is read while the mutex is held: once it is released, the pool's thread may
        // take the connection and free it.
        if (connection->requests == 0) new_client++;
    }
    // The byte is written after the record is in list, so whoever reads it finds the record there.
    // Writing outside the mutex also spares the woken thread a wait for it.
    return Wakeup();
}

int ClientPool::Wakeup()
{
    const char byte = '\0';
    return static_cast<int>(write(wakepipe[1], &byte, 1));
}

void ClientPool::Poll()
{
    for (;;)
        Cycle();
}

size_t ClientPool::size()
{
    MutexGuard lock(&mutex);
    return list.size();
}

// The caller holds the mutex. The pipe takes place 0, so three parked connections get places 1, 2
// and 3. The places hold for this cycle only, as the set is rebuilt from nothing each time.
size_t ClientPool::poll_set_build()
{
    fds_.clear();
    fds_.push_back({wakepipe[0], POLLIN, 0});
    for (clientpool_t* record : list) {
        record->polled = static_cast<int>(fds_.size());
        fds_.push_back({record->connection->client->fd, POLL_EVENTS, 0});
    }
    return list.size();
}

void ClientPool::wakepipe_drain(size_t parked)
{
    char bytes[512];
    int drained = 0;
    // The pipe is read until it is empty, or the next poll would return at once for old bytes.
    // With 600 bytes waiting, the reads give 512, then 88, then EAGAIN, which ends the loop.
    for (;;) {
        ssize_t got = read(wakepipe[0], bytes, sizeof bytes);
        if (got > 0) {
            drained += static_cast<int>(got);
            continue;
        }
        if (got == -1 && errno == EINTR) continue;
        if (got == -1 && errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            putlog_system(LOGLEVEL_ERROR, "", "read", err, "Poll",
                          "client pool failed to read from wakepipe");
            putlog(LOGLEVEL_ADVICE, "system unstable, please restart the service");
            return;
        }
        break;
    }
    putlog(LOGLEVEL_DEBUG, "client pool: size:%d poll received wakeup %d signals",
           static_cast<int>(parked), drained);
}

// Only connections that were in this cycle's poll set are judged; those
// parked since wait for the next cycle, and those cleaned away meanwhile are
// no longer in the list.
void ClientPool::sort_out(long long cycle_start, SORTED* sorted)
{
    const int unit_ms = timeout_unit_ms.load(std::memory_order_relaxed);
    MutexGuard lock(&mutex);
    for (auto it = list.begin(); it != list.end();) {
        clientpool_t* record = *it;
        std::vector<CONNECTION_T*>* destination = nullptr;
        if (record->polled >= 0) {
            short events = fds_[record->polled].revents;
            // POLLIN comes first, so a request that arrives just as the time runs out is still
            // served, and data sent before a hang-up still reaches a worker.
            if (events & POLLIN)
                destination = &sorted->readable;
            else if ((events & POLL_FAILED) ||
                     idle_too_long(record->connection, cycle_start - record->since, unit_ms))
                destination = &sorted->closing;
        }
        // Neither readable, failed nor too old: the record stays in its place, which keeps list
        // ordered from the oldest.
        if (destination == nullptr) {
            ++it;
            continue;
        }
        destination->push_back(record->connection);
        delete record;
        it = list.erase(it);
    }
}

void ClientPool::Cycle()
{
    // Idle time is measured up to this moment, not to the end of the poll. A connection parked
    // between here and the lock below gives a slightly negative idle time, which counts as not
    // idle.
    const long long cycle_start = monotonic_ms();
    const int pool_timeout = CLIENT_POOL_TIMEOUT;
    const int unit_ms = timeout_unit_ms.load(std::memory_order_relaxed);
    size_t parked;
    unsigned arrivals;
    {
        MutexGuard lock(&mutex);
        parked = poll_set_build();
        // The counters are read and reset under the same lock that builds the set, so an arrival
        // is counted in exactly one cycle.
        arrivals = new_client;
        new_client = 0;
        wakepipe_calls = 0;
    }
    performance_log->set_clients_in_pool(parked);
    if (arrivals > 0) performance_log->set_connections_handled(arrivals);
    // New clients usually send at once; the others are looked at less often.
    int timeout_ms = (arrivals > 0 ? 1 : pool_timeout) * unit_ms;

    // Runs without the mutex, so Add is not held up while this thread waits. fds_ needs no lock
    // because no other thread uses it.
    int ready = poll(fds_.data(), fds_.size(), timeout_ms);
    if (ready == -1) {
        int err = errno;
        if (err != EINTR) {
            putlog_system(LOGLEVEL_ERROR, "", "poll", err, "Poll",
                          "client pool poll failed, socket unavailable");
            // There are no poll results to judge, so the cycle ends here and the connections still
            // in list wait for the next one.
            fd_failure();
            return;
        }
        // After a signal the results are not to be relied on. Clearing them lets the rest of the
        // cycle run, so idle connections are still closed.
        for (struct pollfd& watched : fds_)
            watched.revents = 0;
    }
    if (fds_[0].revents & POLLIN) wakepipe_drain(parked);

    SORTED sorted;
    sort_out(cycle_start, &sorted);
    // The hand-off takes threadlistlock and may start a thread: never under
    // the pool's mutex, which every Add waits for.
    int threading_errors = 0;
    for (CONNECTION_T* connection : sorted.readable)
        hand_to_worker(connection, &threading_errors);
    for (CONNECTION_T* connection : sorted.closing)
        close_as_client(connection);
    if (threading_errors > 0) performance_log->set_threading_error(threading_errors);
    // Failed hand-offs are among the readable ones: 5 readable with 2 errors count as 3 handed on.
    size_t handed = sorted.readable.size() - size_t(threading_errors);
    if (handed > 0) performance_log->set_pool_handoffs(handed);
}

std::vector<CONNECTION_T*> ClientPool::take_while(bool (*keep_taking)(size_t parked))
{
    std::vector<CONNECTION_T*> taken;
    MutexGuard lock(&mutex);
    // The condition is asked again after each removal with the new size. It runs under the mutex,
    // so it must not call anything that locks the pool.
    while (!list.empty() && keep_taking(list.size())) {
        taken.push_back(list.front()->connection);
        delete list.front();
        list.pop_front();
    }
    return taken;
}

void ClientPool::Clean()
{
    putlog(LOGLEVEL_DEBUG, "client pool: load shedding");
    for (CONNECTION_T* connection : take_while([](size_t) { return true; }))
        close_as_client(connection);
    // A poll under way still watches the descriptors just closed; waking it makes the next cycle
    // build a fresh set.
    Wakeup();
}

void ClientPool::load_shedding()
{
    putlog(LOGLEVEL_DEBUG, "client pool: load shedding");
    // The division drops the fraction. With MAXTHREADS 100 and a factor of 2, 50 parked give 100 /
    // 51 = 1 and one is taken; 49 give 100 / 50 = 2 and the taking stops.
    auto overloaded = [](size_t parked) {
        return static_cast<long long>(MAXTHREADS) / static_cast<long long>(parked + 1) <
               overload_factor;
    };
    for (CONNECTION_T* connection : take_while(overloaded))
        close_as_client(connection);
}

void ClientPool::show_connections(Filebuf* out)
{
    struct Row {
        unsigned clientid;
        char ip[INET6_ADDRSTRLEN];
        int requests;
        long long since;
    };
    // Copied under the mutex, formatted after it: the pool's thread waits
    // on it for every park.
    std::vector<Row> rows;
    {
        MutexGuard lock(&mutex);
        rows.reserve(list.size());
        for (const clientpool_t* record : list) {
            const CONNECTION_T* connection = record->connection;
            Row& row = rows.emplace_back();
            row.clientid = connection->clientid;
            // The text itself is copied, not the pointer, because the connection may be freed as
            // soon as the mutex is released.
            s_strncpy(row.ip, connection->ip ? connection->ip : "", sizeof row.ip);
            row.requests = connection->requests;
            row.since = record->since;
        }
    }
    // Taken after the rows are copied, so no row was parked later than now. The table shows whole
    // seconds: 2500 ms reads as 2.
    const long long now = monotonic_ms();
    out->Addf("<table class=\"list\">\n");
    out->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client "
              "pool</b></td></tr>\n");
    out->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
              "<td>Idle</td></tr>\n");
    bool even = true;
    for (const Row& row : rows) {
        out->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                  even ? "listeven" : "listodd", row.clientid, row.ip, row.requests,
                  static_cast<int>((now - row.since) / 1000));
        even = !even;
    }
    out->Addf("</table>\n");
}

void clientpool_thread()
{
    global->clientpool->Poll();
}

void clientpool_clean()
{
    if (global != nullptr && global->clientpool != nullptr) global->clientpool->Clean();
}
