// The SOCKS client: on a connection whose server socket reaches a SOCKS
// server, asks that server to open the path to the request's host and port,
// after which the socket carries the request as if connected directly.
#pragma once

struct CONNECTION_T;

// Both give 1 when the path is open, else ERR_UNKNOWN, ERR_NOCONNECT,
// ERR_NODNS or ERR_BADAUTH (misc.h), leaving the server socket to the caller.
// The whole exchange ends within the general section's time-out.

// SOCKS 4: the proxy resolves the host itself and sends its address, with
// the name of the system user it runs as for the user id.
int proxy_socks4(CONNECTION_T* connection);
// SOCKS 5 with no authentication, or with the route's user and password
// when the server asks for them; the host goes as a name for the server to
// resolve, so a name longer than 255 bytes is refused before anything is
// sent.
int proxy_socks5(CONNECTION_T* connection);
