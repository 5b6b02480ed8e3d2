// The interface's live status pages: requests in progress, the DNS cache,
// the caller's own headers, the log ring, the idle upstream connections and
// the prefetch queue.
// Each takes the lock of what it shows only to copy its rows.
#pragma once

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_connections(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_dnscache(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_headers(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_log(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_pool(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
// Queues the URL of its "queue" argument (one that does not parse, or that
// the queue refuses, is dropped), then lists the queue.
void interface_page_prefetch(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
