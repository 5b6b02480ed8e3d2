// One HTTP exchange on a connection whose server side is open: the request
// and its body go up, the response head is checked and rewritten, and the
// body is streamed to the client or held whole, decoded, processed and
// coded again. Also the body helpers that read, relay or drop a body with
// its framing (Content-Length, chunked, or until the sender closes).
#pragma once

#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// 1 when the exchange ended, answered or not; -1 when no response head
// could be had (the client got an error page or nothing).
int protocol_http(CONNECTION_T* connection);

// Sends a body to the client; nothing for a HEAD request.
void http_send_body(CONNECTION_T* connection, Filebuf* body);
// The whole body, without chunk framing, of the response (side 1) or the
// request (side 0), in a new buffer. A body cut short, malformed or past the
// download or upload buffer size sets CONNECTION_FAILED; what came is kept.
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side);
// Relays the body of the response (side 1) or of the request (side 0) to
// the other side; chunks go on re-framed. The bytes relayed; a transfer cut
// short sets CONNECTION_FAILED and ends without the last chunk.
int64_t http_transfer(CONNECTION_T* connection, int side);
// Reads and drops a body; 1 when it was read whole, else 0 with
// CONNECTION_FAILED.
int http_transfer_discard(CONNECTION_T* connection, int side);
// The size on the next chunk-size line (at most 64 characters, text after
// the hexadecimal digits ignored); -1 with CONNECTION_FAILED when no line
// came in time or it holds no size up to BODY_SIZE_MAX.
int64_t next_chunksize(CONNECTION_T* connection, int side);
// Sees every block of body read from the server: counts it against the
// download quota; -1 vetoes the read.
int protocol_http_read_callback(void* connection, int length, char* bytes);
