// The proxy's own GET of a URL (a configuration named by a URL, a master's
// configuration, a scanner daemon's answers), through the same upstream
// code that serves clients, on a connection that has no client. "https"
// URLs go over TLS with the server's certificate verified.
#pragma once

#include "header.h"

class Filebuf;
struct URL;

// Owned by the caller, freed with httpresponse_free.
struct HTTPRESPONSE {
    HEADER* header; // the response head, whatever its status
    Filebuf* body;  // the whole body without chunk framing; empty when none
};

// The wait for the response head, in seconds.
constexpr int FETCH_HEAD_TIMEOUT = 60;
// What http_fetch waits; only tests shorten it.
extern int fetch_head_timeout;

// The response to a GET of url, its body read whole; NULL when no head came,
// the head did not parse, or the body was cut short (never a short body
// passed as whole). headers, when given, replace the default User-Agent
// line. The caller keeps url and headers. Blocks the calling thread.
HTTPRESPONSE* http_fetch(const URL* url, const HTTP_HEADER_LIST* headers);
void httpresponse_free(HTTPRESPONSE* response);

// The head of such a GET: an absolute-URL HTTP/1.1 request with the URL's
// credentials, and headers as its lines (when NULL, the one default
// User-Agent line). The caller frees it.
HEADER* fetch_request_make(const URL* url, const HTTP_HEADER_LIST* headers);
