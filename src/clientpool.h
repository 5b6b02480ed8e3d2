// The client pool: client connections that are open but have no request in
// progress (new ones from the accept loop, keep-alive ones between requests).
// One thread watches them all with one poll, hands a connection whose next
// request arrives to a worker, and closes those that fail, hang up or stay
// idle too long, so slow clients hold no thread. The one pool is
// global->clientpool.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <list>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// One parked connection.
struct clientpool_t {
    CONNECTION_T* connection;
    long long since; // when it was parked, monotonic_ms
    int polled;      // its place in the running cycle's poll set; -1 parked since
};

// Hand-ins since the last poll cycle, and those of them that made no request
// yet; changed under the pool's mutex.
extern unsigned wakepipe_calls;
extern unsigned new_client;

class ClientPool
{
public:
    ClientPool();
    // Empties the list; the connections are not closed.
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks a connection, which the pool owns from now on; Wakeup's result.
    int Add(CONNECTION_T* connection);
    // One byte to the pipe, so the poll takes in what changed: the write's
    // result. A full pipe is already readable, so that write's failure does
    // not matter.
    int Wakeup();
    // The pool thread's loop of cycles; never returns.
    [[noreturn]] void Poll();
    // One cycle: poll the parked connections, hand on the readable ones,
    // close the failed and the idle ones.
    void Cycle();
    // Closes every parked connection.
    void Clean();
    // Closes parked connections from the oldest while MAXTHREADS / (parked +
    // 1) is below the overload factor.
    void load_shedding();
    // Appends the HTML table of parked connections.
    void show_connections(Filebuf* out);
    // The number of parked connections.
    size_t size();

    int wakepipe[2];               // read end, write end; both non-blocking
    pthread_mutex_t mutex;         // guards list and the two counters
    std::list<clientpool_t*> list; // oldest first

private:
    // The connections with their poll results of one cycle, sorted out
    // under the mutex, acted on after it.
    struct SORTED {
        std::vector<CONNECTION_T*> readable;
        std::vector<CONNECTION_T*> closing;
    };

    // Poll set of the running cycle: the pipe, then the parked descriptors.
    size_t poll_set_build();
    void wakepipe_drain(size_t parked);
    void sort_out(long long cycle_start, SORTED* sorted);
    // Takes every record out of the list for closing outside the mutex.
    std::vector<CONNECTION_T*> take_while(bool (*keep_taking)(size_t parked));

    std::vector<struct pollfd> fds_; // the pool thread's alone
};

// The pool thread's body: Poll on global's pool.
void clientpool_thread();
// Clean on global's pool, when there is one: the descriptor recovery's step.
void clientpool_clean();
