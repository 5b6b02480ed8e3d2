// The interface's live status pages: requests in progress, the DNS cache,
// the caller's own headers, the log ring and the idle upstream connections.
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
