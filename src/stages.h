// The small decisions taken around one transfer: the authentication and
// request-modification stages, the response-check and modification stages,
// keep-alive on both sides, whether a response is held whole, the download
// quota and whether the client takes encoded content.
#pragma once

struct CONNECTION_T;
class Filebuf;

// 1: go on with the request; 0: a processor prepared an answer, now sent.
int process_request(CONNECTION_T* connection, Filebuf* body);
// 1: send the (possibly rewritten) body; 0: a check blocked it and answered.
int process_response(CONNECTION_T* connection, Filebuf* body);
// keepalive_client from the request.
void keepalive_check_client(CONNECTION_T* connection);
// keepalive_server from the response; a response that ends with the
// connection also ends the client's keep-alive.
void keepalive_check_server(CONNECTION_T* connection);
// A HEAD request, by its method or the connection's flag.
bool is_head_request(const CONNECTION_T* connection);
// A response that never has a body, whatever its head says: the answer to a
// HEAD request, 1xx, 204 and 304.
bool response_bodiless(const CONNECTION_T* connection);
// 1 when the response body must be held whole before the client gets it.
int buffer_check(CONNECTION_T* connection);
// 1: the transfer may go on; 0: the "downloadlimit" page was sent.
int transfer_limit_check(CONNECTION_T* connection);
// 1 when the client takes gzip or deflate content.
int accepts_encoded_content(CONNECTION_T* connection);
// Starts the wait after which a buffered download finishes without its client.
void buffertimeout_set(CONNECTION_T* connection);
// Once that wait has passed, the client gets the download's status page and
// is let go; the download goes on into the cache.
void buffertimeout_check(CONNECTION_T* connection);
// The "proxytest" probe: the request is sent through the parent to a
// listener of ours, and the request as the parent forwarded it is kept in
// response (nothing when it does not come within the general time-out).
void proxy_test(CONNECTION_T* connection);
// The "proxytest" page: the request head as the parent forwarded it back to
// us, or why there is none; sent as the answer.
void show_proxytest(CONNECTION_T* connection);
