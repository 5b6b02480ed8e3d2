// The request pipeline: one request of a client connection read, checked,
// routed to its handler and logged.
#pragma once

#include <string>

struct CONNECTION_T;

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

// The largest chunked request body read, whatever the upload buffer size:
// a chunked body has no announced size to stream under, so it is held whole.
constexpr unsigned long long CHUNKED_UPLOAD_MIN_CAP = 1ull << 20;

// Serves one request; what counts is what it leaves in the connection
// (keepalive_client, flags, the server socket). The result is not used.
int handle_request(CONNECTION_T* connection);

// Once the limits have set the request's upload allowance: a Content-Length
// above it gets "uploadlimit" (status 200) and the connection closes; else
// the length becomes the request's upload count. 1: go on; 0: answered.
int upload_quota_check(CONNECTION_T* connection);

// Applies the "bypass" URL command's letters to the connection's bypass word,
// when the permission word allows it.
void bypass_check(CONNECTION_T* connection);
// The letters of one "bypass" option text applied to a bypass word.
unsigned bypass_apply(unsigned bypass, const char* options);

// Whether ip may speak for its clients through X-Forwarded-For: only an
// address in the access section's trusted forwarders, never with none set.
bool forwarder_trusted(const char* ip);
// The client address an X-Forwarded-For value names: its last address,
// without blanks; empty when there is none.
std::string forwarded_client(const char* value);
