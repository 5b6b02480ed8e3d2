// The request pipeline: one request of a client connection read, checked,
// routed to its handler and logged.
#pragma once

#include <string>

struct CONNECTION_T;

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

// Whether ip may speak for its clients through X-Forwarded-For: only an
// address in the access section's trusted forwarders, never with none set.
bool forwarder_trusted(const char* ip);
