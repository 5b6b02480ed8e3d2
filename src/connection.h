// The record of one client connection and of the request it is making now.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "logentry.h"
#include "misc.h"
#include "values.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct HEADER;
struct CACHEMAP;
struct URL_COMMAND;

constexpr unsigned CONNECTION_BUFFERED = 0x1;
constexpr unsigned CONNECTION_REVALIDATE = 0x2;
constexpr unsigned CONNECTION_VALIDATED = 0x4;
constexpr unsigned CONNECTION_STORING = 0x8;
constexpr unsigned CONNECTION_PROXYAUTH = 0x10;
constexpr unsigned CONNECTION_OFFLINE = 0x20;
constexpr unsigned CONNECTION_PROCESS = 0x40;
constexpr unsigned CONNECTION_POOLED = 0x80;
constexpr unsigned CONNECTION_COUNTCACHED = 0x100;
constexpr unsigned CONNECTION_PREFETCH = 0x200;
constexpr unsigned CONNECTION_ENCODING = 0x400;
constexpr unsigned CONNECTION_FAILED = 0x800;
constexpr unsigned CONNECTION_HTTPS = 0x1000;
constexpr unsigned CONNECTION_SSL = 0x2000;
constexpr unsigned CONNECTION_NOCLIENT = 0x4000;
constexpr unsigned CONNECTION_NOCALLBACK = 0x8000;
constexpr unsigned CONNECTION_HEAD = 0x10000;
constexpr unsigned CONNECTION_CARP = 0x20000;
constexpr unsigned CONNECTION_POSTSTREAM = 0x40000;

// CONNECTION_T::scan_verdicts: what the virus scans of the present
// response found.
constexpr unsigned SCAN_VERDICT_CLEAN = 0x1;
constexpr unsigned SCAN_VERDICT_ERROR = 0x2;

constexpr unsigned AUTH_EXTERNAL_FAILED = 0x1;
constexpr unsigned AUTH_REQUIRED = 0x2;
// This proxy verified the client's own Proxy-Authorization for the current
// request, so the writer never passes it on to a parent.
constexpr unsigned AUTH_PROXY_CREDENTIALS_USED = 0x4;

enum {
    FORWARD_HTTP = 0,
    FORWARD_SOCKS4 = 1,
    FORWARD_SOCKS5 = 2,
    FORWARD_CONNECT = 3,
    FORWARD_DIRECT = 4
};

constexpr int TAXORA_SCORES = 32;

// The two sockets of a connection, as the readers and writers of heads and
// bodies name them.
constexpr int NET_SIDE_CLIENT = 0;
constexpr int NET_SIDE_SERVER = 1;

// The connection's permission word (set by the access rule that decided the
// request).
constexpr unsigned ACCESS_INTERFACE = 0x1;
constexpr unsigned ACCESS_PROXY = 0x2;
constexpr unsigned ACCESS_TRANSPARENT = 0x4;
constexpr unsigned ACCESS_HOSTHEADER = 0x8;
constexpr unsigned ACCESS_CONNECT = 0x10;
constexpr unsigned ACCESS_BYPASS = 0x20;
constexpr unsigned ACCESS_URLCOMMANDS = 0x40;

// The connection's bypass word: each bit skips one section for the
// connection's requests.
constexpr unsigned BYPASS_FILTER = 0x1;
constexpr unsigned BYPASS_HEADER = 0x2;
constexpr unsigned BYPASS_MIME = 0x4;
constexpr unsigned BYPASS_REDIRECT = 0x8;
constexpr unsigned BYPASS_COOKIES = 0x10;
constexpr unsigned BYPASS_REWRITE = 0x20;
constexpr unsigned BYPASS_EXTERNAL = 0x40;
constexpr unsigned BYPASS_FORWARD = 0x80;
constexpr unsigned BYPASS_KEYWORD = 0x100;
constexpr unsigned BYPASS_DNSBL = 0x200;
constexpr unsigned BYPASS_LIMITS = 0x400;
constexpr unsigned BYPASS_ANTIVIRUS = 0x800;
constexpr unsigned BYPASS_ICAP = 0x1000;
constexpr unsigned BYPASS_URLBL = 0x2000;

// The quota value that means no limit.
constexpr uint64_t TRANSFER_UNLIMITED = ~0ull;

// Owned by exactly one thread at a time; only stats is shared.
struct CONNECTION_T {
    CONNECTION_T();
    CONNECTION_T(const CONNECTION_T&) = delete;
    CONNECTION_T& operator=(const CONNECTION_T&) = delete;

    int thread = 0;
    unsigned clientid = 0;
    unsigned flags = 0;
    unsigned authflags = 0;
    unsigned scan_verdicts = 0;
    Socket* client = nullptr;
    Socket* server = nullptr;
    int depth = 0;
    char* ip = nullptr;
    int port = 0;
    char* interface = nullptr;
    int requests = 0;
    int keepalive_client = 0;
    int keepalive_server = 0;
    time_t buffer_timeout = 0;
    uint64_t downloaded = 0;
    uint64_t download_limit = TRANSFER_UNLIMITED;
    uint64_t uploaded = 0;
    uint64_t upload_limit = TRANSFER_UNLIMITED;
    char* proxy_authorization = nullptr;
    char* forward_host = nullptr;
    int forward_port = 0;
    int forward_mode = FORWARD_DIRECT;
    char* username = nullptr;
    char* forward_user = nullptr;
    char* forward_password = nullptr;
    char* forward_domain = nullptr;
    // The local address outgoing connections of this request bind to (the
    // network section's interface choice); 0 for any.
    in_addr bind_address{};
    std::string login_user;
    std::string login_password;
    unsigned permissions = 0;
    unsigned bypass = 0;
    URL_COMMAND** commands = nullptr;
    StringList profiles;
    CACHEMAP* cachemap = nullptr;
    HEADER* request = nullptr;
    HEADER* response = nullptr;
    Filebuf* request_body = nullptr;
    HTMLStream* htmlstream = nullptr;
    VARIABLE_MAP variables;
    LogEntry logentry;
    Stats* stats = nullptr;
    int taxoras[TAXORA_SCORES];
};

// A record with every field at its value before the first request.
CONNECTION_T* connection_new();
// Frees what the record keeps across requests, and the record. The sockets
// and the per-request objects are the caller's to have released first.
void connection_free(CONNECTION_T* connection);
// Ends a client connection: counts it, logs it, deletes the client socket
// and frees the record. NULL is counted and nothing else.
void net_close(CONNECTION_T* connection);

// The most body bytes taken into one buffer for the connection: the general
// section's download buffer size when set, else DECODE_LIMIT_DEFAULT.
uint64_t connection_download_cap(const CONNECTION_T* connection);

// Drops one reference on a rule's statistics set (under atomlock); the
// holder of the last frees it. NULL does nothing.
void stats_release(Stats* stats);

// Count the connection's request in the global set and, when an access rule
// decided it, in that rule's set too (statincr_ipaddresses: the global set
// only). Those named after a host or type add its counter when new.
void statincr_httprequests(CONNECTION_T* connection);
void statincr_ftprequests(CONNECTION_T* connection);
void statincr_connectrequests(CONNECTION_T* connection);
void statincr_cachehit(CONNECTION_T* connection);
void statincr_cachemiss(CONNECTION_T* connection);
void statdecr_cachehit(CONNECTION_T* connection);
void statincr_cacherefreshhit(CONNECTION_T* connection);
void statincr_cacherefreshmiss(CONNECTION_T* connection);
void statincr_hosts(CONNECTION_T* connection);
void statincr_mimes(CONNECTION_T* connection);
void statincr_ipaddresses(CONNECTION_T* connection);
