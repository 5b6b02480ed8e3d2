#include "url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "mem.h"
#include "misc.h"

namespace
{

constexpr size_t USER_MAX = 128;
constexpr size_t PASSWORD_MAX = 128;
// URLs are kept whole up to the longest head the proxy reads; a longer one
// is refused rather than cut, so two long URLs never share a prefix's entry.
constexpr size_t URL_MAX_LENGTH = 16382;
constexpr size_t LINK_MAX = 511;
constexpr size_t PORT_DIGITS_MAX = 5;
constexpr int PORT_MAX = 65535;
constexpr int FTPPORT_FIELDS = 6;

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alnum(unsigned char c)
{
    return is_digit(static_cast<char>(c)) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Hosts and paths keep only the printable ASCII range (and DEL).
bool is_url_byte(unsigned char c)
{
    return c >= 0x21 && c <= 0x7f;
}

bool is_encode_kept(unsigned char c)
{
    return c >= 0x80 || is_alnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/';
}

int hex_digit(char c)
{
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the leading hexadecimal digits among the first count bytes.
int hex_prefix_value(const char* digits, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        int digit = hex_digit(digits[i]);
        if (digit < 0) break;
        value = value * 16 + digit;
    }
    return value;
}

// A heap copy that keeps embedded zero bytes, with a NUL after them.
char* heap_bytes(const std::string& bytes)
{
    size_t size = bytes.size() + 1;
    char* copy = static_cast<char*>(xmalloc_filled(size));
    ASSERT_ALLOC(copy, size);
    memcpy(copy, bytes.data(), size);
    return copy;
}

std::string take_heap(char* text)
{
    std::string copy(text);
    free(text);
    return copy;
}

// "user:password" before the '@' at at; the colon must come before it.
bool parse_userinfo(URL* url, const char* userinfo, const char* at)
{
    size_t length = static_cast<size_t>(at - userinfo);
    const char* colon = static_cast<const char*>(memchr(userinfo, ':', length));
    if (colon == nullptr) return false;
    size_t user_length = static_cast<size_t>(colon - userinfo);
    if (user_length > USER_MAX) return false;
    url->user = xstrndup(userinfo, user_length);
    url->password = xstrndup(colon + 1, std::min(length - user_length - 1, PASSWORD_MAX));
    return true;
}

// The path from the end of the authority: "/" when there is none, and a
// query alone is a query of "/".
char* path_after_authority(const char* end)
{
    if (*end == '/') return url_path_fix(end);
    if (*end != '?') return xstrdup("/");
    return url_path_fix(("/" + std::string(end)).c_str());
}

// One PASV/PORT field, read as atoi does but without overflow; -1 unless 0-255.
int ftpport_field(const char* field)
{
    long value = strtol(field, nullptr, 10);
    return value < 0 || value > 255 ? -1 : static_cast<int>(value);
}

} // namespace

size_t url_authority_length(std::string_view rest)
{
    return std::min(rest.find_first_of("/?#"), rest.size());
}

bool url_port_parse(std::string_view digits, int* port)
{
    if (digits.empty() || digits.size() > PORT_DIGITS_MAX) return false;
    int value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > PORT_MAX) return false;
    *port = value;
    return true;
}

URL* url_parse(const char* text)
{
    const char* colon = strchr(text, ':');
    // The colon and the two bytes after it stand for "://" and are not
    // looked at; a text that ends that soon holds no host.
    if (colon == nullptr || strnlen(colon + 1, 3) < 3) return nullptr;
    if (strnlen(text, URL_MAX_LENGTH + 1) > URL_MAX_LENGTH) return nullptr;

    URL* record = static_cast<URL*>(xmalloc(sizeof(URL)));
    ASSERT_ALLOC(record, sizeof(URL));
    UrlPtr url(record, url_free);
    url->protocol = xstrndup(text, static_cast<size_t>(colon - text));
    string_tolower(url->protocol);

    // The authority ends where a path, a query or a fragment begins, so that
    // "http://a.test?@b.test/" names a.test as every other reader sees it.
    const char* rest = colon + 3;
    std::string_view authority(rest, url_authority_length(rest));
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!parse_userinfo(url.get(), rest, rest + at)) return nullptr;
        authority.remove_prefix(at + 1);
    }

    size_t host_length = std::min(authority.find(':'), authority.size());
    std::string_view port = authority.substr(host_length);
    url->port = protocol_port(url->protocol);
    // A ':' without digits leaves port 0; a written port must be a real one,
    // since access rules judge the port that is then connected.
    if (port.size() == 1)
        url->port = 0;
    else if (!port.empty() && !url_port_parse(port.substr(1), &url->port))
        return nullptr;
    url->path = path_after_authority(authority.data() + authority.size());
    url->host = url_strip(xstrndup(authority.data(), host_length));
    string_tolower(url->host);
    if (isip_alias(url->host)) return nullptr;
    return url.release();
}

void url_free(URL* url)
{
    if (url == nullptr) return;
    free(url->user);
    free(url->password);
    free(url->protocol);
    free(url->host);
    free(url->path);
    free(url);
}

char* url_create(const URL* url)
{
    std::string text = std::string(url->protocol) + "://" + url->host + ":" +
                       std::to_string(url->port) + url->path;
    return xstrdup(text.c_str());
}

int urlcmp(const URL* a, const URL* b)
{
    // Credentials only tell two URLs apart when both carry them.
    auto both_differ = [](const char* x, const char* y) {
        return x != nullptr && y != nullptr && strcmp(x, y) != 0;
    };
    if (both_differ(a->user, b->user) || both_differ(a->password, b->password)) return 0;
    return a->port == b->port && strcasecmp(a->protocol, b->protocol) == 0 &&
           strcasecmp(a->host, b->host) == 0 && strcmp(a->path, b->path) == 0;
}

char* url_strip(char* text)
{
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (is_url_byte(static_cast<unsigned char>(*in))) *out++ = *in;
    }
    *out = '\0';
    return text;
}

char* url_path_fix(const char* path)
{
    char* copy = xstrdup(path);
    copy[strcspn(copy, "#")] = '\0';
    return url_strip(copy);
}

char* url_encode(const char* text, size_t n)
{
    std::string encoded;
    for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') {
            encoded += '+';
        } else if (is_encode_kept(c)) {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            snprintf(escape, sizeof(escape), "%%%.2x", c);
            encoded += escape;
        }
    }
    return heap_bytes(encoded);
}

namespace
{

char* decode_bytes(const char* text, size_t n, bool plus_is_blank)
{
    auto readable = [text, n](size_t at) { return at < n && text[at] != '\0'; };
    std::string decoded;
    size_t i = 0;
    while (readable(i)) {
        char c = text[i];
        if (c == '%' && readable(i + 1)) {
            bool two_digits = readable(i + 2);
            decoded += static_cast<char>(hex_prefix_value(text + i + 1, two_digits ? 2 : 1));
            if (!two_digits) break;
            i += 3;
            continue;
        }
        decoded += c == '+' && plus_is_blank ? ' ' : c;
        ++i;
    }
    return heap_bytes(decoded);
}

} // namespace

char* url_decode(const char* text, size_t n)
{
    return decode_bytes(text, n, true);
}

char* url_decode_plus_kept(const char* text, size_t n)
{
    return decode_bytes(text, n, false);
}

char* path_to_url(const char* path)
{
    char** steps = string_break(path, '/');
    std::string html = "<a href=\"/\">/</a>";
    std::string growing = "/";
    for (char** step = steps; *step != nullptr; ++step) {
        if (**step == '\0') continue; // a path without steps
        growing += *step;
        growing += '/';
        std::string link = "<a href=\"" + take_heap(url_encode(growing.c_str(), growing.size())) +
                           "\">" + take_heap(string_to_html(*step, 0)) + "/</a>";
        // A link cut short would leave its markup open; deeper links only
        // grow, so the chain ends at the first one that does not fit.
        if (link.size() > LINK_MAX) break;
        html += link;
    }
    array_free(steps);
    return heap_bytes(html);
}

char* resolve_path(const char* path)
{
    char** steps = string_break(path, '/');
    std::vector<std::string_view> kept;
    for (char** step = steps; *step != nullptr; ++step) {
        std::string_view name = *step;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(name);
    }
    std::string resolved;
    for (std::string_view name : kept) {
        resolved += '/';
        resolved += name;
    }
    if (resolved.empty() || std::string_view(path).ends_with('/')) resolved += '/';
    array_free(steps);
    return heap_bytes(resolved);
}

char* ftpport_create(const struct sockaddr_in* addr)
{
    const unsigned char* address = reinterpret_cast<const unsigned char*>(&addr->sin_addr.s_addr);
    int port = ntohs(addr->sin_port);
    char text[32];
    snprintf(text, sizeof(text), "%d,%d,%d,%d,%d,%d", address[0], address[1], address[2],
             address[3], port >> 8, port & 0xff);
    putlog(LOGLEVEL_DEBUG, "ftp: ftpport_create: %s", text);
    return xstrdup(text);
}

struct sockaddr_in* ftpport_parse(const char* text)
{
    char** fields = string_break(text, ',');
    int values[FTPPORT_FIELDS];
    bool valid = array_length(fields) == FTPPORT_FIELDS;
    for (int i = 0; valid && i < FTPPORT_FIELDS; ++i) {
        values[i] = ftpport_field(fields[i]);
        valid = values[i] >= 0;
    }
    array_free(fields);
    if (!valid) return nullptr;
    int port = values[4] * 256 + values[5];
    if (port == 0) return nullptr;

    auto* addr = static_cast<struct sockaddr_in*>(xmalloc(sizeof(struct sockaddr_in)));
    ASSERT_ALLOC(addr, sizeof(struct sockaddr_in));
    addr->sin_family = AF_INET;
    auto* address = reinterpret_cast<unsigned char*>(&addr->sin_addr.s_addr);
    for (int i = 0; i < 4; ++i)
        address[i] = static_cast<unsigned char>(values[i]);
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}
