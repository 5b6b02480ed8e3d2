/*
 * Creates and ends the records of client connections, settles the coding of response bodies and
 * counts requests. net_close logs the end, deletes the client socket and leaves the rest to
 * connection_free, which also gives up the reference on the rule's statistics set. That set can be
 * shared by several connections, so stats_release finds its last holder under atomlock. The
 * per-connection counters go through count_both, which makes the same change in the global set and
 * in the rule's set if there is one.
 */
#include "connection.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "atom.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"

CONNECTION_T::CONNECTION_T()
{
    // The array has no initializer in the class, so without this its scores would be
    // indeterminate; they start at -1, not 0.
    std::fill(std::begin(taxoras), std::end(taxoras), -1);
}

void stats_release(Stats* stats)
{
    if (!stats) return;
    int last;
    {
        // Dropping the reference and learning whether it was the last happen under one lock, so a
        // single caller goes on to free the set. The freeing itself needs no lock, as nobody else
        // holds the set by then.
        std::lock_guard<std::mutex> lock(atomlock);
        last = stats->Delete();
    }
    if (!last) return;
    stats->groups.clear();
    delete stats;
}

CONNECTION_T* connection_new()
{
    return new CONNECTION_T;
}

void connection_free(CONNECTION_T* connection)
{
    if (!connection) return;
    // These strings are released with free, so they must come from malloc or be null, which free
    // ignores. The std::string members go with the delete below.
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
    // Logged before anything is released, because the line uses the record's ip and requests.
    putlog(LOGLEVEL_NETWORK, "%s disconnected after making %d requests",
           connection->ip ? connection->ip : "", connection->requests);
    delete connection->client;
    connection->client = nullptr;
    connection_free(connection);
}

// ---- the response body's coding ----

int Filebuf::Encode(CONNECTION_T* connection)
{
    // Returns 1 only when a coding was chosen, and then replaces the response's content_encoding
    // with its name. Every return of 0 leaves that name as it was. The response must be set once
    // the tests on the request have passed.
    if (connection->flags & CONNECTION_ENCODING) return 0;
    if (connection->request == nullptr || connection->request->accept_encoding == nullptr) return 0;
    if (general_section->compressout_get(connection) != 1) return 0;
    const char* coding = EncodeFor(connection->request->accept_encoding);
    if (coding == nullptr) return 0;
    free(connection->response->content_encoding);
    connection->response->content_encoding = xstrdup(coding);
    return 1;
}

int Filebuf::Decode(CONNECTION_T* connection)
{
    return DecodeAs(connection->response->content_encoding, connection_download_cap(connection));
}

uint64_t connection_download_cap(const CONNECTION_T* connection)
{
    // Without a connection or a general section there is no setting to ask for, so the default
    // applies, as it does for a configured size of 0.
    if (connection == nullptr || general_section == nullptr) return DECODE_LIMIT_DEFAULT;
    uint64_t limit = general_section->maxdbuffer_get(connection);
    return limit > 0 ? limit : DECODE_LIMIT_DEFAULT;
}

// ---- counting ----

namespace
{

// The global set, and the rule set when the connection holds one.
template <typename Count> void count_both(CONNECTION_T* connection, Count count)
{
    // count may be called twice, so it must not use up what it captured.
    count(&global->stats);
    if (connection->stats != nullptr) count(connection->stats);
}

void increment_both(CONNECTION_T* connection, StatKnown counter)
{
    count_both(connection, [&](Stats* stats) { stats->Increment(counter); });
}

bool has_text(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

void add_increment_both(CONNECTION_T* connection, StatKnownGroup group, const char* counter)
{
    count_both(connection, [&](Stats* stats) { stats->AddIncrement(group, counter); });
}

} // namespace

void statincr_httprequests(CONNECTION_T* connection)
{
    increment_both(connection, STAT_HTTP_REQUESTS);
}

void statincr_ftprequests(CONNECTION_T* connection)
{
    increment_both(connection, STAT_FTP_REQUESTS);
}

void statincr_connectrequests(CONNECTION_T* connection)
{
    increment_both(connection, STAT_CONNECT_REQUESTS);
}

void statincr_cachehit(CONNECTION_T* connection)
{
    increment_both(connection, STAT_CACHE_HIT);
}

void statincr_cachemiss(CONNECTION_T* connection)
{
    increment_both(connection, STAT_CACHE_MISS);
}

void statdecr_cachehit(CONNECTION_T* connection)
{
    // Takes back one statincr_cachehit. The two balance only if connection->stats is the same set
    // at both calls.
    count_both(connection, [](Stats* stats) { stats->Decrement(STAT_CACHE_HIT); });
}

void statincr_cacherefreshhit(CONNECTION_T* connection)
{
    increment_both(connection, STAT_CACHE_REFRESH_HIT);
}

void statincr_cacherefreshmiss(CONNECTION_T* connection)
{
    increment_both(connection, STAT_CACHE_REFRESH_MISS);
}

void statincr_hosts(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    // A missing or empty host is skipped, so no counter with an empty name is created.
    if (request != nullptr && has_text(request->host))
        add_increment_both(connection, STAT_HOSTS, request->host);
}

void statincr_mimes(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    if (response != nullptr && has_text(response->mime))
        add_increment_both(connection, STAT_MIMES, response->mime);
}

void statincr_ipaddresses(CONNECTION_T* connection)
{
    if (has_text(connection->ip)) global->stats.AddIncrement(STAT_IP_ADDRESSES, connection->ip);
}
