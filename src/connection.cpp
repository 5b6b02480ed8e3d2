#include "connection.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "atom.h"
#include "log.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"

CONNECTION_T::CONNECTION_T()
{
    std::fill(std::begin(taxoras), std::end(taxoras), -1);
}

namespace
{

// The holder that drops the last reference frees the rule's statistics.
void stats_release(Stats* stats)
{
    if (!stats) return;
    int last;
    {
        std::lock_guard<std::mutex> lock(atomlock);
        last = stats->Delete();
    }
    if (!last) return;
    stats->groups.clear();
    delete stats;
}

} // namespace

CONNECTION_T* connection_new()
{
    return new CONNECTION_T;
}

void connection_free(CONNECTION_T* connection)
{
    if (!connection) return;
    for (char* s :
         {connection->ip, connection->interface, connection->username, connection->forward_host,
          connection->forward_user, connection->forward_password, connection->forward_domain,
          connection->proxy_authorization})
        free(s);
    stats_release(connection->stats);
    delete connection;
}

void net_close(CONNECTION_T* connection)
{
    performance_log->set_connections_closed(1);
    if (!connection) return;
    putlog(LOGLEVEL_NETWORK, "%s disconnected after making %d requests",
           connection->ip ? connection->ip : "", connection->requests);
    delete connection->client;
    connection->client = nullptr;
    connection_free(connection);
}
