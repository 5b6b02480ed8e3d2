// Idle upstream connections kept for reuse by later requests to the same
// destination with the same credentials and route. The one instance is
// global->serverpool; its limits are the general section's pool size and
// time-out, read at every use (general_section must exist).
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <list>

#include "connection.h"

class Socket;

// How a pooled connection reaches its server beyond host and port. A socket
// serves only a request that would go the same way: a plain socket never
// carries a TLS request, a direct one never a forwarded one, a parent
// connection never one with other parent credentials, and a socket bound to
// one local address never a request meant to leave from another.
struct SERVERPOOL_ROUTE {
    // Find: whether the request needs TLS. A pooled socket counts by its own
    // state, so Add ignores this.
    int encrypted = 0;
    int forward_mode = FORWARD_DIRECT; // the rest is ignored then
    const char* forward_host = nullptr;
    int forward_port = 0;
    const char* forward_user = nullptr;
    const char* forward_password = nullptr;
    const char* forward_domain = nullptr;
    in_addr bind_address{}; // the outgoing local address; 0 for any
};

// The route of a connection's present request (its CONNECTION_SSL flag,
// forward fields and bind address); the texts stay the connection's.
SERVERPOOL_ROUTE serverpool_route(const CONNECTION_T* connection);

// One pooled connection; the texts are heap copies it owns, a NULL user or
// password stays NULL.
struct serverpool_t {
    Socket* socket;
    time_t added;
    char* protocol;
    char* host;
    char* user;
    char* password;
    int port;
    int encrypted;
    int forward_mode;
    char* forward_host; // NULL for direct connections, like the rest
    int forward_port;
    char* forward_user;
    char* forward_password;
    char* forward_domain;
    in_addr bind_address;

    serverpool_t(Socket* socket, time_t added, const char* protocol, const char* host, int port,
                 const char* user, const char* password, const SERVERPOOL_ROUTE& route);
    // Deletes the socket unless it was taken out (set to NULL).
    ~serverpool_t();
    serverpool_t(const serverpool_t&) = delete;
    serverpool_t& operator=(const serverpool_t&) = delete;
};

class ServerPool
{
public:
    ServerPool();
    // Closes every pooled connection.
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Parks a socket, which the pool owns from now on; a full pool closes its
    // oldest connection first. A socket that is not idle (bytes left unread,
    // or the server closed it) is closed instead of parked.
    void Add(Socket* socket, const char* protocol, const char* host, int port, const char* user,
             const char* password, const SERVERPOOL_ROUTE& route = {});
    // Takes the oldest matching live connection out of the pool (the caller
    // owns it again), or NULL. Matching connections the server has closed,
    // or that hold bytes nobody asked for, are closed on the way. resendable:
    // the caller sends its request again on a new connection when the one
    // found turns out closed, so one parked this second is not probed.
    Socket* Find(const char* protocol, const char* host, int port, const char* user,
                 const char* password, const SERVERPOOL_ROUTE& route = {}, bool resendable = false);
    // Trims by age and size; force closes everything.
    void Clean(int force);
    // The same; the caller holds mutex.
    void CleanUnlocked(int force);

    // Guards list. Add and Find build, probe and close entries outside it;
    // the rare cleaning passes close sockets with it held.
    pthread_mutex_t mutex;
    // Oldest first.
    std::list<serverpool_t> list;

    // The pool length of the last "inadequate" warning, so an overflow warns
    // once until the next clean.
    static std::atomic<int> warn_level;
};

// Seconds between two runs of the cleaner thread.
constexpr int SERVERPOOL_CLEAN_INTERVAL = 10;

// One cleaner pass over global->serverpool (nothing while there is none).
void serverpool_clean_once();
// Body of the cleaner thread: a pass every SERVERPOOL_CLEAN_INTERVAL
// seconds, forever.
[[noreturn]] void serverpool_clean();
