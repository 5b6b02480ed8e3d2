// The parsed message head (HTTP, and ICAP for the ICAP client), reading it
// from a socket, its parsers and its writer.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Deadline;
class Filebuf;
struct CONNECTION_T;

// HEADER::type
enum {
    HEADER_CONNECT = 0,
    HEADER_RESPONSE = 1,
    HEADER_PROXY = 2,       // absolute URL
    HEADER_TRANSPARENT = 3, // origin-form path
    HEADER_ICAPREQUEST = 4,
    HEADER_ICAPRESPONSE = 5,
};

// HEADER::flags
constexpr int HEADER_FILTERED = 0x1;    // write `filtered` instead of `headers`
constexpr int HEADER_LENGTH = 0x2;      // `content_length` is valid
constexpr int HEADER_DEFAULTPORT = 0x4; // the URL gave no port
// The head cannot be read safely: a CR that does not end a line; a
// Content-Length that is not a number up to BODY_SIZE_MAX or is repeated with
// another value; in a request also a version other than HTTP/1.0 or 1.1, a
// method that is no token, two Host lines, Content-Length together with
// Transfer-Encoding, a Transfer-Encoding other than chunked, a folded line or
// a line whose name is no token. A request so marked is refused (400), a
// response is a bad response.
constexpr int HEADER_MALFORMED = 0x8;
// A list field kept in a member came on several lines (joined with ", ").
constexpr int HEADER_JOINED = 0x10;

// The longest head read from a peer, its blank line included.
constexpr int HEADER_SIZE_MAX = 16382;

// One header line as received.
struct HTTP_HEADER {
    int passthrough = 1; // 1: written back as it came; 0: from a typed member, or never
    std::string name;    // as received
    std::string value;   // after the colon, one blank skipped
};

using HTTP_HEADER_LIST = std::vector<HTTP_HEADER>;

// Strings are heap copies owned by the record (free), NULL when absent.
struct HEADER {
    char* raw = nullptr; // the head as received, through its blank line
    char* url = nullptr; // "%s://%s:%d%s" built by header_complete
    int type = HEADER_PROXY;
    int version = 1; // 0 HTTP/0.9, 1 HTTP/1.0 or other, 2 HTTP/1.1
    int port = 0;
    int code = -1;               // status code; -1 for requests
    uint64_t content_length = 0; // valid only with HEADER_LENGTH
    int chunked = 0;
    int keepalive = -1;       // Connection: -1 absent, 0 close, 1 keep-alive
    int proxy_keepalive = -1; // Proxy-Connection, same values
    char* user = nullptr;     // credentials of an absolute URL, decoded
    char* password = nullptr;
    char* method = nullptr;
    char* proto = nullptr; // scheme in lower case; "connect" for CONNECT
    char* host = nullptr;  // decoded, lower case
    char* file = nullptr;  // path with query
    char* referer = nullptr;
    char* user_agent = nullptr;
    char* location = nullptr;
    char* content_type = nullptr;
    char* content_encoding = nullptr;
    char* accept_encoding = nullptr;
    char* www_authenticate = nullptr;
    char* authorization = nullptr;
    char* range = nullptr;
    char* proxy_authenticate = nullptr;
    char* proxy_authorization = nullptr;
    char* host_header = nullptr;
    char* mime = nullptr; // Content-Type up to its first ';'
    char* cache_control = nullptr;
    char* expires = nullptr;
    char* if_modified_since = nullptr;
    char* last_modified = nullptr;
    char* warning = nullptr; // set on answers the proxy builds, never parsed
    char* age = nullptr;     // likewise
    char* x_cache = nullptr; // the first X-Cache received
    char* x_forwarded_for = nullptr;
    char* via = nullptr;
    char* encapsulated = nullptr; // ICAP
    HTTP_HEADER_LIST headers;     // every line received, in order
    HTTP_HEADER_LIST filtered;    // the lines header filtering kept
    int flags = 0;
};

// Record and copies
HEADER* header_new();
void http_header_free(HEADER* header);
// A head owned, freed with http_header_free.
using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;
HEADER* http_header_dup(const HEADER* header);

// How header_get ended.
enum HEAD_READ {
    HEAD_READ_WHOLE,   // the head through its blank line
    HEAD_READ_NOTHING, // nothing came before the time-out or the end
    HEAD_READ_CUT,     // a head cut short by the time-out or the end of the
                       // stream: never to be served, the connection closes
    HEAD_READ_REFUSED, // too long for HEADER_SIZE_MAX, or a NUL byte
};

// Reading from side NET_SIDE_CLIENT or NET_SIDE_SERVER; timeout in
// seconds bounds the whole head, however its bytes are spread out. A new
// string: the head through its blank line, or what came before a time-out
// or the end of the stream (without a final blank line, reported as cut);
// NULL when nothing came, or when the head would not fit in HEADER_SIZE_MAX
// (found as soon as a line outgrows the room left) or held a NUL byte.
// *result, when given, says which.
char* header_get(CONNECTION_T* connection, int side, int timeout, HEAD_READ* result = nullptr);
// The same until a deadline, which one wait may share among several heads.
char* header_get(CONNECTION_T* connection, int side, const Deadline& deadline,
                 HEAD_READ* result = nullptr);
// The same into *text, the caller's (its room is kept between heads):
// empty when nothing came or the head was refused.
HEAD_READ header_text_get(CONNECTION_T* connection, int side, const Deadline& deadline,
                          std::string* text);
// The same, timeout seconds from now.
HEAD_READ header_text_get(CONNECTION_T* connection, int side, int timeout, std::string* text);

// Parsing; NULL for a text that is no head (or names an invalid host,
// credentials or port, in its URL or its Host line, or a status outside
// 100-599). Lines named in a Connection value are dropped as if they had
// not come, except the framing, Host and proxy credential lines.
HEADER* http_header_parse_request(const char* text);
HEADER* http_header_parse_response(const char* text);
// The lines after the first; the head's length, as header_length measures it.
int http_header_list_parse(HEADER* header, const char* text);
// Length of the head at the start of text through its blank line, looking
// at no more than len characters (-1: no limit).
int header_length(const char* text, unsigned len);
// HEADER_RESPONSE for a text that starts like a status line, else
// HEADER_TRANSPARENT.
int header_type(const char* text, unsigned len);

// The value of a field over all its lines received, joined with ", " in
// order, each without the blanks around it; false when no line has it.
bool header_field_value(const HEADER* head, std::string_view name, std::string* value);
// Whether a field that must be single came on lines of different values.
bool header_field_conflicts(const HEADER* head, std::string_view name);
// The elements of a comma-separated value, blanks around them removed and
// empty ones skipped.
std::vector<std::string_view> header_list_elements(std::string_view value);
// The full URL (as header_complete builds it) of a URL reference that came
// in the answer to request, resolved against the request's URL, and its
// host; empty when it cannot be read.
std::string header_reference_url(const HEADER* request, std::string_view reference,
                                 std::string* host);

// Changes the handlers make
void header_complete(HEADER* header);
// If-Modified-Since for a cached copy fetched or validated at mtime (the
// program clock of utc_time).
void conditional_header(HEADER* request, time_t mtime);
void via_header_update(CONNECTION_T* connection);
void xcache_header_update(CONNECTION_T* connection, int miss);

// Writing, in one of these modes; any other value writes only the common
// headers.
enum {
    // A request to an origin server, or an ICAP request.
    HEADER_MODE_SERVER = 0,
    // A request to a parent proxy, or the HTTP request inside an ICAP request.
    HEADER_MODE_PARENT = 1,
    // A response to a client, or the HTTP response inside an ICAP request.
    HEADER_MODE_CLIENT = 2,
    HEADER_MODE_CLIENT_ALIAS = 5, // written as HEADER_MODE_CLIENT
};
void header_send_filebuf(Filebuf* out, HEADER* head, CONNECTION_T* connection, int mode);
// To NET_SIDE_CLIENT (nothing with CONNECTION_NOCLIENT), NET_SIDE_SERVER, or
// HEADER_SIDE_CLIENT_ALWAYS: the client whatever the flags say.
constexpr int HEADER_SIDE_CLIENT_ALWAYS = 2;
void header_send(HEADER* head, CONNECTION_T* connection, int side, int mode);
// The client's head, held to leave with the first bytes of its body.
void header_hold(HEADER* head, CONNECTION_T* connection);
// prefix[name in lower case] = value for every line, a later line winning;
// the lines of a list field (Cache-Control, Vary, ...) are joined with ", ".
void header_variables(CONNECTION_T* connection, const std::string& prefix,
                      const HTTP_HEADER_LIST& lines);

// Credentials for logs and debug pages: the value of an Authorization or
// Proxy-Authorization line keeps only its scheme word ("Basic *****"), a
// cookie line's value becomes "*****"; other values come back unchanged.
std::string header_value_masked(const std::string& name, const std::string& value);
// A whole head with every such line masked.
std::string header_masked(const char* text);
