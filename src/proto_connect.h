// CONNECT tunnels: a client's CONNECT answered with a two-way relay to its
// host (passed on first to an HTTP parent when the route has one), and the
// tunnel a parent opens for a request routed through it with CONNECT.
#pragma once

struct CONNECTION_T;

// Serves a client's CONNECT once the server side is open. Always ends the
// request: the client connection closes after the tunnel, and the access
// and extended records are written here. A parent that refuses, asks again
// for credentials or does not answer gets the client "noconnect" (503).
// The record of an established tunnel has status 200 and the bytes relayed
// both ways. 0.
int protocol_connect(CONNECTION_T* connection);
// Has the parent on the server socket open a tunnel to the request's host
// and port, answering one challenge with the route's credentials. 1 when
// the parent answered 200; -1 for any other answer or none.
int proxy_connect(CONNECTION_T* connection);
