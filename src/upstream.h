// The server side of a request: a connection taken from the server pool or
// opened to the origin or the parent proxy (TLS for "https"), reading the
// response head with a silent retry on a pooled connection the server had
// closed, and the answers to a parent proxy's 407 challenge.
#pragma once

#include <mutex>

struct CONNECTION_T;

// libntlm is not re-entrant: every call into it is made under this lock,
// and nothing else is.
extern std::mutex ntlm_lock;

// The descriptor of the server connection, or ERR_UNKNOWN, ERR_NOCONNECT or
// ERR_NODNS (misc.h) with `server` NULL.
int protocol_start(CONNECTION_T* connection);
// Drops the server socket, flushes the client's and starts again.
int protocol_reconnect(CONNECTION_T* connection);
// The response head text (the caller frees it), or NULL when the client has
// been answered with an error page or the request was given up.
char* header_get_reconnect(CONNECTION_T* connection, int timeout);

// 1 when the request went to the parent again with credentials; 0 when its
// challenge cannot be answered.
int proxy_authenticate(CONNECTION_T* connection);
int send_basic_response(CONNECTION_T* connection);
int send_ntlm_response(CONNECTION_T* connection);
// Sends the request head to the origin with Basic credentials taken from
// the request URL; 1.
int authenicate_basic_response(CONNECTION_T* connection);

// The writer mode of heads to the server: to a parent or to the origin.
int upstream_head_mode(const CONNECTION_T* connection);
// Sends the request head again, and a buffered body.
void upstream_request_resend(CONNECTION_T* connection);

// 1 for the methods that may be sent twice without harm (GET, HEAD,
// OPTIONS, TRACE).
int method_repeatable(const char* method);
