// The parsed URL, percent-coding, path clean-up and the FTP PORT/PASV
// argument. Every text returned is a heap copy owned by the caller (free).
#pragma once

#include <cstddef>
#include <string_view>

struct sockaddr_in;

struct URL {
    char* user;     // NULL when the URL carries no user information
    char* password; // NULL when the URL carries no user information
    char* protocol; // lower case
    char* host;     // lower case, only bytes 0x21-0x7F
    char* path;     // with the query, without a fragment; "/" when absent
    int port;       // the written port, else the scheme's default
};

URL* url_parse(const char* text);
// The authority of rest, the text after "scheme://" (or a CONNECT target),
// ends at its first '/', '?' or '#': its length.
size_t url_authority_length(std::string_view rest);
// A written port: one to five digits, 1 to 65535; *port is set only then.
bool url_port_parse(std::string_view digits, int* port);
void url_free(URL* url);
char* url_create(const URL* url);
int urlcmp(const URL* a, const URL* b);

char* url_strip(char* text);
char* url_path_fix(const char* path);
char* url_encode(const char* text, size_t n);
char* url_decode(const char* text, size_t n);
// The same with '+' kept: outside a query a '+' is itself, never a blank
// (hosts, paths, the labels of URL commands).
char* url_decode_plus_kept(const char* text, size_t n);

char* path_to_url(const char* path);
char* resolve_path(const char* path);

char* ftpport_create(const struct sockaddr_in* addr);
struct sockaddr_in* ftpport_parse(const char* text);
