#include "serverpool.h"

#include <poll.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "general.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"
#include "socket.h"

std::atomic<int> ServerPool::warn_level{0};

namespace
{

char* copy_or_null(const char* text)
{
    return text != nullptr ? xstrdup(text) : nullptr;
}

bool same_text(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

bool same_text_nocase(const char* a, const char* b)
{
    return strcasecmp(text_or_empty(a), text_or_empty(b)) == 0;
}

// With a user given, only an entry with that user and the same password
// (both present) fits; without one, only an entry without a user.
bool credentials_match(const serverpool_t& entry, const char* user, const char* password)
{
    if (user == nullptr) return entry.user == nullptr;
    return entry.user != nullptr && strcmp(entry.user, user) == 0 && password != nullptr &&
           entry.password != nullptr && strcmp(entry.password, password) == 0;
}

bool route_match(const serverpool_t& entry, const SERVERPOOL_ROUTE& route)
{
    if (entry.encrypted != (route.encrypted ? 1 : 0)) return false;
    if (entry.bind_address.s_addr != route.bind_address.s_addr) return false;
    if (entry.forward_mode != route.forward_mode) return false;
    if (route.forward_mode == FORWARD_DIRECT) return true;
    return same_text_nocase(entry.forward_host, route.forward_host) &&
           entry.forward_port == route.forward_port &&
           same_text(entry.forward_user, route.forward_user) &&
           same_text(entry.forward_password, route.forward_password) &&
           same_text(entry.forward_domain, route.forward_domain);
}

bool entry_match(const serverpool_t& entry, const char* protocol, const char* host, int port,
                 const char* user, const char* password, const SERVERPOOL_ROUTE& route)
{
    return credentials_match(entry, user, password) && same_text_nocase(entry.protocol, protocol) &&
           same_text_nocase(entry.host, host) && entry.port == port && route_match(entry, route);
}

// An idle connection must have nothing to read: input means the server
// closed it or sent bytes no request asked for, and either would be taken
// as the next response. Bytes already held are seen without a system call.
bool socket_holds_input(const Socket* socket)
{
    return socket->fd == -1 || socket->Pending() > 0;
}

bool socket_idle(const Socket* socket)
{
    if (socket_holds_input(socket)) return false;
    struct pollfd probe = {socket->fd, POLLIN, 0};
    int ready = poll(&probe, 1, 0);
    return ready == 0;
}

// A connection parked this second was idle then; a request that goes again
// on a new connection when this one turns out closed takes it unprobed. An
// older one may have met a server's idle time-out, which some servers
// announce with an answer nobody asked for.
bool usable(const serverpool_t& entry, bool resendable)
{
    if (resendable && entry.added == clock_now()) return !socket_holds_input(entry.socket);
    return socket_idle(entry.socket);
}

void pool_log(const char* event, const char* protocol, const char* user, const char* host, int port)
{
    putlog(LOGLEVEL_DEBUG, "Connection Pool: %s: %s://%s:*@%s:%d ", event, protocol,
           text_or_empty(user), host, port);
}

// The wrappers' recovery when descriptors run out.
void serverpool_flush()
{
    if (global != nullptr && global->serverpool != nullptr) global->serverpool->Clean(1);
}

} // namespace

SERVERPOOL_ROUTE serverpool_route(const CONNECTION_T* connection)
{
    SERVERPOOL_ROUTE route;
    route.encrypted = (connection->flags & CONNECTION_SSL) ? 1 : 0;
    route.forward_mode = connection->forward_mode;
    route.forward_host = connection->forward_host;
    route.forward_port = connection->forward_port;
    route.forward_user = connection->forward_user;
    route.forward_password = connection->forward_password;
    route.forward_domain = connection->forward_domain;
    route.bind_address = connection->bind_address;
    return route;
}

serverpool_t::serverpool_t(Socket* socket, time_t added, const char* protocol, const char* host,
                           int port, const char* user, const char* password,
                           const SERVERPOOL_ROUTE& route)
    : socket(socket), added(added), protocol(xstrdup(text_or_empty(protocol))),
      host(xstrdup(text_or_empty(host))), user(copy_or_null(user)),
      password(copy_or_null(password)), port(port), encrypted(socket->encrypted ? 1 : 0),
      forward_mode(route.forward_mode), bind_address(route.bind_address)
{
    bool direct = route.forward_mode == FORWARD_DIRECT;
    forward_host = direct ? nullptr : copy_or_null(route.forward_host);
    forward_port = direct ? 0 : route.forward_port;
    forward_user = direct ? nullptr : copy_or_null(route.forward_user);
    forward_password = direct ? nullptr : copy_or_null(route.forward_password);
    forward_domain = direct ? nullptr : copy_or_null(route.forward_domain);
}

serverpool_t::~serverpool_t()
{
    delete socket;
    free(protocol);
    free(host);
    free(user);
    free(password);
    free(forward_host);
    free(forward_user);
    free(forward_password);
    free(forward_domain);
}

ServerPool::ServerPool()
{
    pthread_mutex_init(&mutex, nullptr);
    subsystem_hooks.server_pool_clean = serverpool_flush;
}

ServerPool::~ServerPool()
{
    Clean(1);
    pthread_mutex_destroy(&mutex);
}

void ServerPool::Add(Socket* socket, const char* protocol, const char* host, int port,
                     const char* user, const char* password, const SERVERPOOL_ROUTE& route)
{
    if (socket == nullptr) return;
    // Bytes left over would be read as the answer to the next request.
    if (!socket_idle(socket)) {
        pool_log("refused", text_or_empty(protocol), user, text_or_empty(host), port);
        delete socket;
        return;
    }
    // The entry is built, and an evicted one closed, outside the lock.
    std::list<serverpool_t> added;
    added.emplace_back(socket, clock_now(), protocol, host, port, user, password, route);
    std::list<serverpool_t> evicted;
    int size = general_section->poolsize_get();
    int count;
    bool warn = false;
    {
        MutexGuard lock(&mutex);
        count = static_cast<int>(list.size());
        if (count >= size && !list.empty()) {
            if (count != warn_level) {
                warn_level = count;
                warn = true;
            }
            evicted.splice(evicted.end(), list, list.begin());
        }
        list.splice(list.end(), added);
    }
    if (warn) {
        putlog(LOGLEVEL_ADVICE,
               "Connection Pool: size:%d is inadequate, consider increasing this, else reduce "
               "Connection Pool Timeout",
               count);
    }
    pool_log("added", text_or_empty(protocol), user, text_or_empty(host), port);
}

Socket* ServerPool::Find(const char* protocol, const char* host, int port, const char* user,
                         const char* password, const SERVERPOOL_ROUTE& route, bool resendable)
{
    for (;;) {
        // The oldest match leaves the list under the lock; it is probed, and
        // closed when it is no longer idle, after the lock is released.
        std::list<serverpool_t> taken;
        {
            MutexGuard lock(&mutex);
            for (auto entry = list.begin(); entry != list.end(); ++entry) {
                if (entry_match(*entry, protocol, host, port, user, password, route)) {
                    taken.splice(taken.end(), list, entry);
                    break;
                }
            }
        }
        if (taken.empty()) break;
        serverpool_t& entry = taken.front();
        if (!usable(entry, resendable)) continue;
        Socket* socket = entry.socket;
        entry.socket = nullptr;
        performance_log->set_connection_pool_hit(1);
        global->stats.Increment(STAT_CONNECTION_POOL_HIT);
        pool_log("hit", entry.protocol, entry.user, entry.host, entry.port);
        return socket;
    }
    global->stats.Increment(STAT_CONNECTION_POOL_MISS);
    pool_log("miss", text_or_empty(protocol), user, text_or_empty(host), port);
    return nullptr;
}

void ServerPool::Clean(int force)
{
    MutexGuard lock(&mutex);
    CleanUnlocked(force);
}

void ServerPool::CleanUnlocked(int force)
{
    time_t now = clock_now();
    // A forced clean needs no limits: it also runs at shutdown.
    int size = force ? 0 : general_section->poolsize_get();
    int timeout = force ? 0 : general_section->pooltimeout_get();
    int visited = 0;
    int removed = 0;
    // The position counts every entry visited, removed or kept.
    for (auto entry = list.begin(); entry != list.end(); visited++) {
        if (force || now - entry->added >= timeout || visited > size) {
            entry = list.erase(entry);
            removed++;
        } else {
            ++entry;
        }
    }
    if (visited > 0)
        putlog(LOGLEVEL_DEBUG, "connection pool: deleted: %d of %d connections", removed, visited);
    warn_level = 0;
    performance_log->set_connection_pool_size(list.size());
}

void serverpool_clean_once()
{
    if (global != nullptr && global->serverpool != nullptr) global->serverpool->Clean(0);
}

void serverpool_clean()
{
    for (;;) {
        serverpool_clean_once();
        std::this_thread::sleep_for(std::chrono::seconds(SERVERPOOL_CLEAN_INTERVAL));
    }
}
