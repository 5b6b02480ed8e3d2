// The access-log and extended-log record of one request, and the two files
// its lines go to.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>

// Cache codes (the squid names); only the first few are ever set.
enum {
    TCP_HIT = 1,
    TCP_MISS = 2,
    TCP_REFRESH_HIT = 3,
    TCP_REF_FAIL_HIT = 4,
    TCP_REFRESH_MISS = 5,
    TCP_CLIENT_REFRESH = 6,
    TCP_IMS_HIT = 7,
    TCP_IMS_MISS = 8,
    TCP_DENIED = 9,
    UDP_HIT = 10,
    UDP_MISS = 11,
    UDP_HIT_OBJ = 12,
    UDP_DENIED = 13,
    UDP_INVALID = 14,
};

// Peer codes (the squid hierarchy names, misspelling of the last included).
enum {
    DIRECT = 1,
    FIREWALL_IP_DIRECT = 2,
    FIRST_PARENT_MISS = 3,
    FIRST_UP_PARENT = 4,
    LOCAL_IP_DIRECT = 5,
    SIBLING_HIT = 6,
    NO_DIRECT_FAIL = 7,
    NO_PARENT_DIRECT = 8,
    PARENT_HIT = 9,
    SINGLE_PARENT = 10,
    SOURCE_FASTEST = 11,
    PARENT_UDP_HIT_OBJ = 12,
    SIBLING_UDP_HIT_OBJ = 13,
    PASSTHROUGH_PARENT = 14,
    SSL_PARENT_MISS = 15,
    DEFAULT_PARENT = 16,
    ROUNDROBIN_PARENT = 17,
    CLOSEST_PARENT_MISS = 18,
    CLOEST_DIRECT = 19,
};

class LogEntry
{
public:
    LogEntry();

    // Starts the record of a new request; the connection's values (client,
    // user, method, interface, client id) stay until the pipeline sets them.
    void Reset();

    void set_cachecode(int code) { cache_code = code; }
    void set_peercode(int code) { peer_code = code; }
    const char* cachecode() const;
    const char* peercode() const;

    // Both set end to now and return the line, which begins with a newline
    // and does not end with one.
    std::string Build();
    std::string apache_Build();

    // Append the line to the access log / the extended log.
    void Write();
    void apache_Write();

    int cache_code = 0;
    int peer_code = 0;
    std::string client;
    struct timeval start = {};
    struct timeval end = {};
    int status = 0;
    uint64_t size = 0;
    std::string method;
    std::string url;
    std::string username;
    std::string peer;
    std::string mime;
    std::string useragent;
    std::string referer;
    std::string filter_name;
    std::string filter_reason;
    std::string profiles;
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id = 0;

private:
    // Build and apache_Build into the calling thread's buffer of each kind,
    // which the line stays in until the thread's next record of that kind.
    std::string_view access_line();
    std::string_view extended_line();
};

// Set by start-up from -a and -e; an empty path means that log is not written.
extern char slogfile[256];
extern char elogfile[256];
// Descriptors, -1 while closed.
extern int slogfd;
extern int elogfd;
// -1 = rotate at the next write.
extern int slogflg;
extern int elogflg;
// Each guards its file's descriptor, request flag, rotation and writes.
extern pthread_mutex_t slogfile_lock;
extern pthread_mutex_t elogfile_lock;
// Written first into a file that is empty when it is opened.
extern const char access_legend[];
extern const char apache_legend[];

// Requests rotation of the access and then the extended log at their next write.
void logentry_request_rotation();
