// The proxy's TCP edge: the relays between the two sockets of a connection,
// the listening sockets, accepting clients, connecting out, and the section
// "network" that names extra listeners and, per profile, the local address of
// outgoing connections.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

#include "section.h"
#include "values.h"

class Filebuf;
struct CACHEMAP;
struct CONNECTION_T;

// Moving message bodies between the two sockets of a connection. While one
// socket is read the other is watched too: its going away ends the wait, and
// its early bytes are kept in its read buffer for whoever reads it next.
// Every write waits for a slow peer at most the connection's idle limit.

// side: NET_SIDE_CLIENT or NET_SIDE_SERVER (connection.h).
// Writes the body whole to the side's socket and flushes; the result of the
// write. Towards a connection that has no client, the body's size.
int net_filebuf_send(Filebuf* body, CONNECTION_T* connection, int side);
// The bytes wait in the side's socket to leave with what it is written next.
void net_filebuf_hold(const Filebuf* body, CONNECTION_T* connection, int side);
// The same in HTTP chunked coding, ended by the last chunk; the body bytes
// sent. A failed write ends it without the last chunk.
int net_filebuf_send_chunked(Filebuf* body, CONNECTION_T* connection, int side);
// Reads count bytes, or with count -1 until the sender closes, into body
// (NULL drops them), never more than cap bytes in all (the caller's limit;
// a Filebuf never grows past INT_MAX whatever it is). 1 when all arrived;
// else CONNECTION_FAILED and 0, also for a body that would pass the cap.
int net_filebuf_read(Filebuf* body, CONNECTION_T* connection, int side, int64_t count,
                     uint64_t cap);
// Relays count bytes (-1: until the sender closes) from the side's socket to
// the other one; the bytes relayed. A transfer cut short sets
// CONNECTION_FAILED.
int64_t net_transfer(CONNECTION_T* connection, int side, int64_t count);
// How sending a request body to the server ended.
enum UPLOAD_END {
    UPLOAD_WHOLE,          // all of it went out
    UPLOAD_ANSWERED,       // the server spoke, closed or was lost first; what it
                           // sent waits in its read buffer
    UPLOAD_SERVER_STALLED, // the server took nothing for the idle limit
    UPLOAD_CLIENT_CUT,     // the client's body ended early, failed or paused past
                           // the idle limit
};
// Sends a request body to the server: the last *left bytes of body, or with
// body NULL the next *left bytes from the client. The server is watched
// throughout, so an answer that comes before the body is all sent ends the
// upload at once; *left is what was not sent.
UPLOAD_END net_upload(CONNECTION_T* connection, const Filebuf* body, int64_t* left);
// The two-way relay of a tunnel, without idle limit: each direction waits
// in its own buffer for its receiver, so neither blocks the other. A side's
// end of stream becomes a shutdown of the other side's write direction; the
// relay ends when both directions have ended, a side is lost, or count
// bytes (-1: no limit) have passed both ways together. The bytes relayed.
int64_t net_proxy(CONNECTION_T* connection, int64_t count);

// Early bytes of the side not being read are kept up to this much; past it
// that side is watched for errors and hang-ups only.
constexpr unsigned READAHEAD_LIMIT = 1u << 20;

// No more listeners than this can exist.
constexpr int LISTENERS_MAX = 20;

struct LISTENER {
    int inuse; // 1: the slot holds a listening socket
    int fd;
    int port;
    char* ip; // the address text bound to, owned; NULL: every address
};

// The in-use slots always form a prefix: they are freed only all together.
// Guarded inside this module; others only read it in tests.
extern LISTENER socklist[LISTENERS_MAX];

// Frees every slot; installs net_listen_closeall as the shutdown step that
// closes the listeners.
void net_init();
// A listener on ip (NULL or empty: every address) and port in the first free
// slot: its index, or -1 when no slot is free, ip is not an address, the port
// is outside 1-65535, or the socket, bind or listen fails. Every listener
// opened sets BLOCKSIZE anew.
int net_listen(int port, const char* ip);
// Closes every listener for good; callable from any thread.
void net_listen_closeall();
// The number of listeners open.
int net_listening();
// The last listener that could not be opened, with the reason ("" for none).
std::string net_listen_failure();
// Waits up to timeout seconds (-1: without limit) for a client on any
// listener and accepts one, lower slot first; NULL when none was accepted.
// Out of descriptors, it backs off for ACCEPT_BACKOFF_MS (within the
// time-out) with one log line, instead of failing again at once. The client
// socket is non-blocking.
CONNECTION_T* net_accept(int timeout);

// The pause of net_accept when descriptors run out.
constexpr int ACCEPT_BACKOFF_MS = 100;

// A connected non-blocking descriptor, from bind_address (0: any) within
// timeout seconds (-1: without limit); ERR_UNKNOWN for no host or a port
// outside 1-65535, ERR_NOCONNECT when the socket or the connection fails,
// ERR_NODNS when host does not resolve (misc.h). Every call is counted as a
// successful or failed connection.
int net_connect(const char* host, int port, in_addr bind_address, int timeout);
int net_connect(const char* host, int port, int timeout = -1);

// Field positions of a listen item.
enum { LISTEN_ENABLED, LISTEN_COMMENT, LISTEN_PORT, LISTEN_ADDRESS };

struct Listen {
    int enabled;
    std::string comment;
    int port; // -1: none
    std::string ip;

    explicit Listen(const Item& item);
};

// Field positions of an interface item.
enum { INTERFACE_ENABLED, INTERFACE_COMMENT, INTERFACE_PROFILES, INTERFACE_ADDRESS };

struct Interface {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string ip;

    explicit Interface(const Item& item);
};

// Positions of the item lists.
enum { NETWORK_LISTENS, NETWORK_INTERFACES };

class NetworkSection : public Section
{
public:
    NetworkSection();
    // Rebuilds both lists, one object per item, disabled ones included.
    void update() override;

    // Opens the enabled Listen items; run once at start-up, so later changes
    // take effect at the next start.
    void check();
    // The local address for the connection's outgoing connections: that of
    // the first enabled Interface item whose profiles fit, 0 (any) when none
    // does or its address does not parse.
    in_addr interface_select(CONNECTION_T* connection);

    // Read under the read lock.
    std::list<Listen> listens;
    std::list<Interface> interfaces;
};

// Built by start-up; null before.
extern NetworkSection* network_section;
