#include "header.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "socket.h"
#include "url.h"
#include "version.h"

namespace
{

// Every string member, so that freeing and copying cannot miss one.
constexpr char* HEADER::*HEADER_STRINGS[] = {
    &HEADER::raw,
    &HEADER::url,
    &HEADER::user,
    &HEADER::password,
    &HEADER::method,
    &HEADER::proto,
    &HEADER::host,
    &HEADER::file,
    &HEADER::referer,
    &HEADER::user_agent,
    &HEADER::location,
    &HEADER::content_type,
    &HEADER::content_encoding,
    &HEADER::accept_encoding,
    &HEADER::www_authenticate,
    &HEADER::authorization,
    &HEADER::range,
    &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization,
    &HEADER::host_header,
    &HEADER::mime,
    &HEADER::cache_control,
    &HEADER::expires,
    &HEADER::if_modified_since,
    &HEADER::last_modified,
    &HEADER::warning,
    &HEADER::age,
    &HEADER::x_cache,
    &HEADER::x_forwarded_for,
    &HEADER::via,
    &HEADER::encapsulated,
};

// What a second line of a typed field does: a list field's lines are one
// value joined with ", " in order; of a field that must be single the first
// line counts and a later one goes on as it came; the others replace it.
enum class REPEAT { replaces, joins, first };

// Header lines whose value is kept in a member of the same meaning.
struct TYPED_LINE {
    std::string_view name; // with its length: every line of every head is compared
    char* HEADER::*member;
    REPEAT repeat;
};

constexpr TYPED_LINE TYPED_LINES[] = {
    {"Content-Encoding", &HEADER::content_encoding, REPEAT::joins},
    {"Accept-Encoding", &HEADER::accept_encoding, REPEAT::joins},
    {"Location", &HEADER::location, REPEAT::first},
    {"Host", &HEADER::host_header, REPEAT::replaces},
    {"WWW-Authenticate", &HEADER::www_authenticate, REPEAT::replaces},
    {"Authorization", &HEADER::authorization, REPEAT::replaces},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate, REPEAT::replaces},
    {"Proxy-Authorization", &HEADER::proxy_authorization, REPEAT::replaces},
    {"Referer", &HEADER::referer, REPEAT::replaces},
    {"User-Agent", &HEADER::user_agent, REPEAT::replaces},
    {"Cache-Control", &HEADER::cache_control, REPEAT::joins},
    {"Expires", &HEADER::expires, REPEAT::first},
    {"If-Modified-Since", &HEADER::if_modified_since, REPEAT::replaces},
    {"Last-Modified", &HEADER::last_modified, REPEAT::first},
    {"Range", &HEADER::range, REPEAT::replaces},
    {"Via", &HEADER::via, REPEAT::joins},
    {"Encapsulated", &HEADER::encapsulated, REPEAT::replaces},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, REPEAT::replaces},
};

// Fields whose value is a comma-separated list: lines of one name are one
// value.
constexpr std::string_view LIST_FIELDS[] = {
    "Cache-Control",    "Pragma",          "Connection", "Vary",   "Transfer-Encoding",
    "Content-Encoding", "Accept-Encoding", "Via",        "Warning"};

// Hop-by-hop lines: read, but never passed on to the other side.
constexpr std::string_view HOP_BY_HOP_LINES[] = {"TE", "Trailer", "Trailers", "Upgrade",
                                                 "Keep-Alive"};

// Lines a Connection value cannot make hop-only: the framing, the
// destination and this proxy's own credentials, which the writer handles by
// its own rules.
constexpr std::string_view CONNECTION_KEPT[] = {"Host",
                                                "Content-Length",
                                                "Transfer-Encoding",
                                                "Proxy-Authorization",
                                                "Proxy-Authenticate",
                                                "Connection",
                                                "Proxy-Connection"};

constexpr size_t STATUS_LINE_MAX = 255;
constexpr size_t STATUS_WORD_MAX = 10;
constexpr int STATUS_CODE_MAX = 999;
constexpr int STATUS_VALID_MIN = 100;
constexpr int STATUS_VALID_MAX = 599;
constexpr int CONNECT_DEFAULT_PORT = 443;
constexpr size_t VARIABLE_NAME_MAX = 1023;
constexpr const char* MASK = "*****";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The characters of a method or a field name, as a table: every line of
// every head is checked with it.
constexpr std::array<bool, 256> TCHARS = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; c++)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; c++)
        table[c] = table[c - 'A' + 'a'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[c] = true;
    return table;
}();

bool is_tchar(unsigned char c)
{
    return TCHARS[c];
}

bool is_token(std::string_view text)
{
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

char* heap_copy(std::string_view text)
{
    return xstrndup(text.data(), text.size());
}

// The pieces one after another in one heap string: the texts every
// request builds take one allocation.
template <size_t N> char* heap_joined(const std::string_view (&pieces)[N])
{
    size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    char* joined = static_cast<char*>(xmalloc_filled(size + 1));
    char* at = joined;
    for (std::string_view piece : pieces)
        at = std::copy(piece.begin(), piece.end(), at);
    *at = '\0';
    return joined;
}

void member_set(char*& member, std::string_view value)
{
    free(member);
    member = heap_copy(value);
}

std::string lower(std::string_view text)
{
    std::string copy(text);
    for (char& c : copy)
        c = ascii_lower(c);
    return copy;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_list(std::string_view value)
{
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view element = trim_blanks(value.substr(0, comma));
        if (!element.empty()) elements.push_back(element);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return elements;
}

// A line of a head without its line end. A CR anywhere else is refused:
// readers that take it for a line end would see other lines than this one.
std::string_view line_content(std::string_view line, bool* bare_cr)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) *bare_cr = true;
    return line;
}

// The first line of text, without its line end.
std::string_view first_line(const char* text, bool* bare_cr)
{
    return line_content(std::string_view(text, strcspn(text, "\n")), bare_cr);
}

// The words of a request or status line: the first three are kept, the
// others only counted. Every head has one, so it takes no allocation.
class LineWords
{
public:
    explicit LineWords(std::string_view line)
    {
        size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && is_blank(line[at]))
                ++at;
            size_t end = at;
            while (end < line.size() && !is_blank(line[end]))
                ++end;
            if (end > at && count_++ < KEPT) kept_[count_ - 1] = line.substr(at, end - at);
            at = end;
        }
    }
    size_t size() const { return count_; }
    std::string_view operator[](size_t i) const { return kept_[i]; }

private:
    static constexpr size_t KEPT = 3;
    std::string_view kept_[KEPT];
    size_t count_ = 0;
};

// ---- Request targets

char* path_fix(std::string_view path)
{
    return url_path_fix(std::string(path).c_str());
}

// url_decode keeps a decoded NUL byte, but the C string it returns ends
// there: counting the bytes it produced shows whether one was hidden.
size_t url_decoded_size(std::string_view text)
{
    size_t size = 0;
    for (size_t at = 0; at < text.size(); ++size) {
        if (text[at] == '%' && at + 1 < text.size()) {
            if (at + 2 >= text.size()) return size + 1;
            at += 3;
        } else {
            ++at;
        }
    }
    return size;
}

// The decoded text (malloc'd), or NULL when it would hold a NUL byte. A host
// keeps its '+': the labels of URL commands carry it ("xx--bypass[-f+w].").
char* decoded(std::string_view text, bool plus_kept)
{
    char* bytes = plus_kept ? url_decode_plus_kept(text.data(), text.size())
                            : url_decode(text.data(), text.size());
    if (strlen(bytes) == url_decoded_size(text)) return bytes;
    free(bytes);
    return nullptr;
}

bool decode(std::string_view text, std::string* out)
{
    char* bytes = decoded(text, false);
    if (bytes == nullptr) return false;
    *out = bytes;
    free(bytes);
    return true;
}

// A name to connect to, without bytes that would let it break out of a
// request line, a Host header or a page, and no number that names an
// address in another form than a dotted quad.
bool host_is_valid(const char* host)
{
    if (*host == '\0') return false;
    for (const char* c = host; *c != '\0'; c++) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte <= 0x20 || byte == 0x7f || byte == '/' || byte == '\\' || byte == '?' ||
            byte == '#' || byte == '@')
            return false;
    }
    return !isip_alias(host);
}

bool credential_is_valid(const std::string& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

// "user:password" before the at sign; without a colon nothing is kept.
bool parse_credentials(HEADER* header, std::string_view userinfo)
{
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return true;
    std::string user;
    std::string password;
    if (!decode(userinfo.substr(0, colon), &user) ||
        !decode(userinfo.substr(colon + 1), &password) || !credential_is_valid(user) ||
        !credential_is_valid(password))
        return false;
    header->user = xstrdup(user.c_str());
    header->password = xstrdup(password.c_str());
    return true;
}

// A Host value names a destination as a URL's authority does.
bool host_header_is_valid(std::string_view value)
{
    size_t colon = value.find(':');
    int port = 0;
    if (colon != std::string_view::npos && !url_port_parse(value.substr(colon + 1), &port))
        return false;
    return host_is_valid(std::string(value.substr(0, colon)).c_str());
}

// The scheme, credentials, host, port and path of an absolute URL or of a
// CONNECT authority.
bool parse_target(HEADER* header, std::string_view uri)
{
    std::string_view rest = uri;
    if (header->type == HEADER_CONNECT) {
        header->proto = xstrdup("connect");
    } else {
        size_t colon = uri.find(':');
        // The two bytes after the colon stand for "//" and are not looked at.
        if (colon == std::string_view::npos || uri.size() - colon - 1 < 2) return false;
        header->proto = xstrdup(lower(uri.substr(0, colon)).c_str());
        rest = uri.substr(colon + 3);
    }

    // The authority ends where a path, a query or a fragment begins, so that
    // "http://a.test?@b.test/" names a.test as every other reader sees it.
    size_t end = url_authority_length(rest);
    std::string_view authority = rest.substr(0, end);
    if (end == rest.size())
        header->file = xstrdup("/");
    else if (rest[end] == '/')
        header->file = path_fix(rest.substr(end));
    else
        header->file = path_fix("/" + std::string(rest.substr(end)));

    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!parse_credentials(header, authority.substr(0, at))) return false;
        authority.remove_prefix(at + 1);
    }

    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        if (!url_port_parse(authority.substr(colon + 1), &header->port)) return false;
        authority = authority.substr(0, colon);
    } else {
        header->flags |= HEADER_DEFAULTPORT;
        header->port =
            header->type == HEADER_CONNECT ? CONNECT_DEFAULT_PORT : protocol_port(header->proto);
    }

    // Decoded and put in lower case where url_decode put it: no copy.
    char* host = decoded(authority, true);
    if (host == nullptr || !host_is_valid(host)) {
        free(host);
        return false;
    }
    header->host = string_tolower(host);
    header_complete(header);
    return true;
}

// ---- Header lines

// What the lines of one head said beyond their typed members.
struct FRAMING {
    int codings = 0;           // transfer codings named, over every line
    bool last_chunked = false; // the last of them is chunked
    int host_lines = 0;
    std::vector<std::string> listed; // names in Connection values
};

template <typename Names> bool name_in(std::string_view name, const Names& names)
{
    for (const auto& listed : names) {
        if (iequals(name, listed)) return true;
    }
    return false;
}

void content_length_set(HEADER* header, std::string_view value)
{
    int64_t length = 0;
    // A repeat with another value leaves the body's end open to two readings.
    if (!size_parse(trim_blanks(value), 10, &length) ||
        ((header->flags & HEADER_LENGTH) &&
         header->content_length != static_cast<uint64_t>(length))) {
        header->flags |= HEADER_MALFORMED;
        return;
    }
    header->content_length = static_cast<uint64_t>(length);
    header->flags |= HEADER_LENGTH;
}

// "close" on any line wins over "keep-alive"; the other elements name lines
// meant for this hop alone (listed, when given).
void connection_read(std::string_view value, int* keepalive, std::vector<std::string>* listed)
{
    for (std::string_view element : split_list(value)) {
        if (iequals(element, "close"))
            *keepalive = 0;
        else if (iequals(element, "keep-alive"))
            *keepalive = *keepalive == 0 ? 0 : 1;
        else if (listed != nullptr)
            listed->emplace_back(element);
    }
}

void transfer_codings_read(std::string_view value, FRAMING* framing)
{
    std::vector<std::string_view> codings = split_list(value);
    // A line that names no coding still says the body is coded somehow.
    if (codings.empty()) codings.push_back("");
    for (std::string_view coding : codings) {
        framing->codings++;
        framing->last_chunked = iequals(coding, "chunked");
    }
}

// The member of one typed line; its passthrough flag.
int typed_value_set(HEADER* header, const TYPED_LINE& typed, std::string_view value)
{
    char*& member = header->*typed.member;
    if (member != nullptr && typed.repeat == REPEAT::first) return 1;
    if (member != nullptr && typed.repeat == REPEAT::joins) {
        member_set(member, std::string(member) + ", " + std::string(value));
        header->flags |= HEADER_JOINED;
        return 0;
    }
    member_set(member, value);
    return 0;
}

// Fills the typed member a line stands for; its passthrough flag.
int typed_line_set(HEADER* header, std::string_view name, std::string_view value, FRAMING* framing)
{
    if (iequals(name, "Host")) framing->host_lines++;
    for (const TYPED_LINE& typed : TYPED_LINES) {
        if (iequals(name, typed.name)) return typed_value_set(header, typed, value);
    }
    if (name_in(name, HOP_BY_HOP_LINES)) return 0;
    if (iequals(name, "Content-Length")) {
        content_length_set(header, value);
        return 0;
    }
    if (iequals(name, "Transfer-Encoding")) {
        transfer_codings_read(value, framing);
        return 0;
    }
    if (iequals(name, "Content-Type")) {
        if (header->content_type != nullptr) return 1;
        member_set(header->content_type, value);
        member_set(header->mime, value.substr(0, value.find(';')));
        return 0;
    }
    if (iequals(name, "X-Cache")) {
        if (header->x_cache != nullptr) return 1;
        member_set(header->x_cache, value);
        return 0;
    }
    if (iequals(name, "Connection")) {
        connection_read(value, &header->keepalive, &framing->listed);
        return 0;
    }
    if (iequals(name, "Proxy-Connection")) {
        connection_read(value, &header->proxy_keepalive, nullptr);
        return 0;
    }
    return 1;
}

// One line without its line end. Lines that could be read differently by
// the next hop are refused in a request and dropped from a response.
void header_line_parse(HEADER* header, std::string_view line, FRAMING* framing)
{
    int refused = header->type == HEADER_RESPONSE ? 0 : HEADER_MALFORMED;
    if (!line.empty() && is_blank(line.front())) {
        header->flags |= refused; // folded continuation
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 == line.size()) return;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) {
        header->flags |= refused;
        return;
    }
    std::string_view value = line.substr(colon + 1);
    if (is_blank(value.front())) value.remove_prefix(1);
    int passthrough = typed_line_set(header, name, value, framing);
    header->headers.push_back({passthrough, std::string(name), std::string(value)});
}

// The member a typed line fills, or NULL.
char* HEADER::*typed_member(std::string_view name)
{
    for (const TYPED_LINE& typed : TYPED_LINES) {
        if (iequals(name, typed.name)) return typed.member;
    }
    if (iequals(name, "Content-Type")) return &HEADER::content_type;
    if (iequals(name, "X-Cache")) return &HEADER::x_cache;
    return nullptr;
}

// A line named in Connection was meant for the previous hop alone: it goes
// on as if it had never come.
void connection_listed_drop(HEADER* header, const std::vector<std::string>& listed)
{
    if (listed.empty()) return;
    std::erase_if(header->headers, [&](const HTTP_HEADER& line) {
        if (!name_in(line.name, listed) || name_in(line.name, CONNECTION_KEPT)) return false;
        char* HEADER::*member = typed_member(line.name);
        if (member != nullptr) {
            free(header->*member);
            header->*member = nullptr;
        }
        if (member == &HEADER::content_type) {
            free(header->mime);
            header->mime = nullptr;
        }
        return true;
    });
}

// A request must have one framing and one destination. In a response the
// last transfer coding decides: chunked, or else the body ends with the
// connection; a server that sent a length as well, or that ends its body by
// closing, is not given another request.
void framing_check(HEADER* header, const FRAMING& framing)
{
    bool coded = framing.codings > 0;
    if (header->type != HEADER_RESPONSE) {
        bool chunked_only = framing.codings == 1 && framing.last_chunked;
        if ((coded && (!chunked_only || (header->flags & HEADER_LENGTH))) || framing.host_lines > 1)
            header->flags |= HEADER_MALFORMED;
        if (coded) header->chunked = chunked_only ? 1 : 0;
        return;
    }
    if (!coded) return;
    header->chunked = framing.last_chunked ? 1 : 0;
    if ((header->flags & HEADER_LENGTH) || !framing.last_chunked) {
        header->keepalive = 0;
        header->proxy_keepalive = 0;
    }
    header->flags &= ~HEADER_LENGTH;
    header->content_length = 0;
}

// ---- Status lines

size_t digits_at(std::string_view text, size_t at)
{
    size_t end = at;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    return end - at;
}

// word '/' digits '.' digits blanks digits
bool is_status_line(std::string_view line)
{
    size_t slash = line.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash > STATUS_WORD_MAX) return false;
    for (size_t i = 0; i < slash; ++i) {
        if (is_blank(line[i])) return false;
    }
    size_t at = slash + 1;
    size_t major = digits_at(line, at);
    if (major == 0 || at + major >= line.size() || line[at + major] != '.') return false;
    at += major + 1;
    size_t minor = digits_at(line, at);
    if (minor == 0 || at + minor >= line.size() || !is_blank(line[at + minor])) return false;
    at += minor;
    while (at < line.size() && is_blank(line[at]))
        ++at;
    return digits_at(line, at) > 0;
}

int status_code(std::string_view word)
{
    int code = 0;
    for (char c : word.substr(0, digits_at(word, 0))) {
        code = code * 10 + (c - '0');
        if (code > STATUS_CODE_MAX) return -1;
    }
    return code;
}

// ---- Writer

// Userinfo keeps only the unreserved characters, so that no parent reads a
// ':', '@', '/' or '+' of a credential as part of the URL.
std::string userinfo_encode(const char* text)
{
    std::string encoded;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (isalnum(*c) || strchr("-._~", *c) != nullptr) {
            encoded += static_cast<char>(*c);
        } else {
            char escape[4];
            snprintf(escape, sizeof(escape), "%%%02X", *c);
            encoded += escape;
        }
    }
    return encoded;
}

// The pieces one after another as Addf writes them joined (cut at
// FILEBUF_ADDF_MAX), without formatting and in one growth of the buffer:
// every line of every head written goes through here.
void pieces_add(Filebuf* out, std::initializer_list<std::string_view> pieces)
{
    size_t left = 0;
    for (std::string_view piece : pieces)
        left += piece.size();
    left = std::min<size_t>(left, FILEBUF_ADDF_MAX);
    int at = out->size;
    out->Resize(at + static_cast<int>(left));
    char* to = out->data + at;
    for (std::string_view piece : pieces) {
        size_t taken = std::min(piece.size(), left);
        to = std::copy_n(piece.data(), taken, to);
        left -= taken;
    }
}

// "name: value" and its line end, as pieces_add writes them; the four
// pieces of every field written are put in place without a call for each.
void field_add(Filebuf* out, std::string_view name, std::string_view value)
{
    size_t line_size = name.size() + value.size() + 4;
    if (line_size > FILEBUF_ADDF_MAX) {
        pieces_add(out, {name, ": ", value, "\r\n"});
        return;
    }
    int at = out->size;
    out->Resize(at + static_cast<int>(line_size));
    char* to = out->data + at;
    to = std::copy(name.begin(), name.end(), to);
    *to++ = ':';
    *to++ = ' ';
    to = std::copy(value.begin(), value.end(), to);
    *to++ = '\r';
    *to = '\n';
}

void line_add(Filebuf* out, const char* name, const char* value)
{
    if (value != nullptr) field_add(out, name, value);
}

const HTTP_HEADER_LIST& written_lines(const HEADER* head)
{
    return (head->flags & HEADER_FILTERED) ? head->filtered : head->headers;
}

// A list field that came on several lines goes on as it came, as long as
// nothing here changed its value.
void list_line_add(Filebuf* out, const HEADER* head, const char* name, const char* value)
{
    if (value == nullptr) return;
    if (head->flags & HEADER_JOINED) {
        std::string joined;
        int count = 0;
        for (const HTTP_HEADER& line : written_lines(head)) {
            if (line.passthrough || !iequals(line.name, name)) continue;
            joined += (count++ == 0 ? "" : ", ") + line.value;
        }
        if (count > 1 && joined == value) {
            for (const HTTP_HEADER& line : written_lines(head))
                if (!line.passthrough && iequals(line.name, name))
                    field_add(out, line.name, line.value);
            return;
        }
    }
    line_add(out, name, value);
}

void start_line_write(Filebuf* out, const HEADER* head, int mode)
{
    switch (head->type) {
    case HEADER_RESPONSE:
        pieces_add(
            out, {"HTTP/1.1 ", std::to_string(head->code), " ", code_to_error(head->code), "\r\n"});
        return;
    case HEADER_ICAPREQUEST:
        out->Addf("%s %s ICAP/1.0\r\n", text_or_empty(head->method), text_or_empty(head->url));
        return;
    case HEADER_ICAPRESPONSE:
        out->Addf("ICAP/1.0 %d %s\r\n", head->code, code_to_error(head->code));
        return;
    default:
        break;
    }
    if (mode == HEADER_MODE_SERVER) {
        pieces_add(out,
                   {text_or_empty(head->method), " ", text_or_empty(head->file), " HTTP/1.1\r\n"});
    } else if (head->type == HEADER_CONNECT) {
        out->Addf("CONNECT %s:%d HTTP/1.1\r\n", text_or_empty(head->host), head->port);
    } else if (head->user != nullptr && head->password != nullptr) {
        out->Addf("%s %s://%s:%s@%s:%d%s HTTP/1.1\r\n", text_or_empty(head->method),
                  text_or_empty(head->proto), userinfo_encode(head->user).c_str(),
                  userinfo_encode(head->password).c_str(), text_or_empty(head->host), head->port,
                  text_or_empty(head->file));
    } else {
        pieces_add(out,
                   {text_or_empty(head->method), " ", text_or_empty(head->url), " HTTP/1.1\r\n"});
    }
}

bool is_cookie_line(const std::string& name)
{
    // Asked of every line written: most are told by their first letter.
    char first = name.empty() ? '\0' : ascii_lower(name[0]);
    return (first == 's' && istarts(name, "Set-Cookie")) ||
           (first == 'c' && istarts(name, "Cookie"));
}

const char* request_host(const CONNECTION_T* connection)
{
    return connection != nullptr && connection->request != nullptr
               ? text_or_empty(connection->request->host)
               : "";
}

// A cookie that passes goes out byte for byte: a line rebuilt from its parts
// would lose attributes such as HttpOnly and Secure.
void cookie_line_write(Filebuf* out, const HEADER* head, const HTTP_HEADER& line,
                       CONNECTION_T* connection)
{
    int incoming = head->type == HEADER_RESPONSE;
    CookieHeader cookie(line.value);
    if (cookie_filter_check != nullptr &&
        !cookie_filter_check(incoming ? 0 : 1, connection, cookie)) {
        putlog(LOGLEVEL_COOKIEFILTER,
               incoming ? "blocked: incoming from %s" : "blocked: outgoing to %s",
               request_host(connection));
        return;
    }
    if (line.passthrough || !cookie.pairs.empty()) field_add(out, line.name, line.value);
}

void lines_write(Filebuf* out, const HEADER* head, CONNECTION_T* connection)
{
    const HTTP_HEADER_LIST& lines = written_lines(head);
    bool icap = head->type == HEADER_ICAPREQUEST || head->type == HEADER_ICAPRESPONSE;
    for (const HTTP_HEADER& line : lines) {
        if (!icap && is_cookie_line(line.name))
            cookie_line_write(out, head, line, connection);
        else if (line.passthrough)
            field_add(out, line.name, line.value);
    }
}

// The framing lines: a body never goes out with both lengths.
void common_write(Filebuf* out, const HEADER* head)
{
    if (head->content_type != nullptr && *head->content_type != '\0')
        line_add(out, "Content-Type", head->content_type);
    if ((head->flags & HEADER_LENGTH) && !head->chunked) {
        char digits[24];
        *std::to_chars(digits, digits + sizeof digits - 1, head->content_length).ptr = '\0';
        field_add(out, "Content-Length", digits);
    }
    if (head->chunked) line_add(out, "Transfer-Encoding", "chunked");
}

void parent_write(Filebuf* out, const HEADER* head, const CONNECTION_T* connection)
{
    field_add(out, "Proxy-Connection", "keep-alive");
    // Credentials this proxy checked itself are the client's to this proxy,
    // not to the parent.
    const char* credentials = connection->proxy_authorization;
    if (credentials == nullptr && !(connection->authflags & AUTH_PROXY_CREDENTIALS_USED))
        credentials = head->proxy_authorization;
    line_add(out, "Proxy-Authorization", credentials);
    list_line_add(out, head, "Cache-Control", head->cache_control);
}

void request_write(Filebuf* out, const HEADER* head)
{
    line_add(out, "Authorization", head->authorization);
    line_add(out, "If-Modified-Since", head->if_modified_since);
    line_add(out, "Referer", head->referer);
    line_add(out, "User-Agent", head->user_agent);
    line_add(out, "Range", head->range);
    list_line_add(out, head, "Accept-Encoding", head->accept_encoding);
    if (head->type != HEADER_CONNECT && head->port == protocol_port(text_or_empty(head->proto)))
        field_add(out, "Host", text_or_empty(head->host));
    else
        pieces_add(out,
                   {"Host: ", text_or_empty(head->host), ":", std::to_string(head->port), "\r\n"});
    field_add(out, "Connection", "keep-alive");
    line_add(out, "X-Forwarded-For", head->x_forwarded_for);
    list_line_add(out, head, "Via", head->via);
    line_add(out, "Encapsulated", head->encapsulated);
}

void response_write(Filebuf* out, const HEADER* head, const CONNECTION_T* connection)
{
    list_line_add(out, head, "Cache-Control", head->cache_control);
    line_add(out, "Expires", head->expires);
    line_add(out, "Last-Modified", head->last_modified);
    line_add(out, "Location", head->location);
    line_add(out, "WWW-Authenticate", head->www_authenticate);
    line_add(out, "Proxy-Authenticate", head->proxy_authenticate);
    list_line_add(out, head, "Content-Encoding", head->content_encoding);
    const char* keep = connection->keepalive_client ? "keep-alive" : "close";
    line_add(out, "Connection", keep);
    line_add(out, "Proxy-Connection", keep);
    line_add(out, "X-Cache", head->x_cache);
    line_add(out, "Age", head->age);
    line_add(out, "Warning", head->warning);
}

// ---- Reading

bool is_blank_line(std::string_view line)
{
    return line == "\n" || line == "\r\n";
}

enum class LINES_TAKEN { MORE, WHOLE, REFUSED };

// The whole lines the reading buffer holds, appended to head where they lie
// and dropped from the buffer together: WHOLE at the blank line that ends a
// head (blank lines before it are skipped), REFUSED at a line that does not
// fit the room HEADER_SIZE_MAX leaves or holds a NUL byte, which would end
// the text early.
LINES_TAKEN lines_take(Socket* reading, std::string* head)
{
    const char* start = reading->read_buffer;
    const char* end = start + reading->read_pending;
    const char* next = start;
    LINES_TAKEN taken = LINES_TAKEN::MORE;
    while (taken == LINES_TAKEN::MORE && next < end) {
        const auto* newline =
            static_cast<const char*>(memchr(next, '\n', static_cast<size_t>(end - next)));
        if (newline == nullptr) break;
        std::string_view line(next, static_cast<size_t>(newline + 1 - next));
        next = newline + 1;
        if (line.size() >= static_cast<size_t>(HEADER_SIZE_MAX) - head->size() ||
            line.find('\0') != std::string_view::npos)
            taken = LINES_TAKEN::REFUSED;
        else if (!is_blank_line(line))
            head->append(line);
        else if (!head->empty())
            taken = LINES_TAKEN::WHOLE;
    }
    if (next > start) reading->Drop(static_cast<unsigned>(next - start));
    return taken;
}

// The other side of the connection is only watched for going away; what it
// sends meanwhile waits in its buffer. False when the wait should end.
bool other_side_read(CONNECTION_T* connection, int side)
{
    Socket* other = side == NET_SIDE_CLIENT ? connection->server : connection->client;
    int got = other->Read(nullptr, -1, 0);
    // Part of a TLS record waits in the session for the rest.
    if (got > 0 || (got == -1 && errno == ETIMEDOUT)) return true;
    if (side == NET_SIDE_SERVER) return false;
    delete connection->server;
    connection->server = nullptr;
    return true;
}

} // namespace

// ---- Record and copies

HEADER* header_new()
{
    return new HEADER();
}

void http_header_free(HEADER* header)
{
    if (header == nullptr) return;
    // Most members are unset: a call to free for each would cost more than
    // the frees that matter.
    for (char* HEADER::*member : HEADER_STRINGS)
        if (header->*member != nullptr) free(header->*member);
    delete header;
}

HEADER* http_header_dup(const HEADER* header)
{
    if (header == nullptr) return nullptr;
    HEADER* copy = new HEADER(*header);
    for (char* HEADER::*member : HEADER_STRINGS) {
        if (header->*member != nullptr) copy->*member = xstrdup(header->*member);
    }
    return copy;
}

// ---- Reading

namespace
{

// The head so far, reported as cut short, or as nothing when not one byte
// of it came.
HEAD_READ head_cut(const std::string& head, const Socket* reading)
{
    bool none = head.empty() && reading->read_pending == 0;
    return none ? HEAD_READ_NOTHING : HEAD_READ_CUT;
}

// One deadline for the whole head, however its bytes are spread out.
Deadline head_deadline(int timeout)
{
    return Deadline::after_ms(static_cast<long long>(timeout) * 1000);
}

} // namespace

char* header_get(CONNECTION_T* connection, int side, int timeout, HEAD_READ* result)
{
    return header_get(connection, side, head_deadline(timeout), result);
}

HEAD_READ header_text_get(CONNECTION_T* connection, int side, int timeout, std::string* text)
{
    return header_text_get(connection, side, head_deadline(timeout), text);
}

char* header_get(CONNECTION_T* connection, int side, const Deadline& deadline, HEAD_READ* result)
{
    // Every head read so passes through here: one buffer per thread, not
    // one per head.
    static thread_local std::string head;
    HEAD_READ how = header_text_get(connection, side, deadline, &head);
    if (result != nullptr) *result = how;
    return head.empty() ? nullptr : xstrdup(head.c_str());
}

HEAD_READ header_text_get(CONNECTION_T* connection, int side, const Deadline& deadline,
                          std::string* text)
{
    std::string& head = *text;
    head.clear();
    Socket* reading = side == NET_SIDE_CLIENT ? connection->client : connection->server;
    if (reading == nullptr) return HEAD_READ_NOTHING;
    // Set when the other side went away: what this side sent before is read
    // first, then the wait ends.
    bool other_gone = false;

    for (;;) {
        LINES_TAKEN taken = lines_take(reading, &head);
        if (taken == LINES_TAKEN::WHOLE) {
            head += "\r\n";
            if (head.size() < static_cast<size_t>(HEADER_SIZE_MAX)) return HEAD_READ_WHOLE;
        }
        // Refused: a line that did not fit, a head past the limit, or a
        // line already too long for the room left, before its end comes, so
        // that an endless line holds nothing past the room.
        int room = HEADER_SIZE_MAX - static_cast<int>(head.size());
        if (taken != LINES_TAKEN::MORE || reading->read_pending >= static_cast<unsigned>(room)) {
            head.clear();
            return HEAD_READ_REFUSED;
        }
        int left = deadline.left_ms();
        if (left == 0 || other_gone) break;
        Socket* other = side == NET_SIDE_CLIENT ? connection->server : connection->client;
        // Past the read-ahead limit the other side is only watched for going away.
        short other_events = other && other->read_pending < READAHEAD_LIMIT ? POLLIN : 0;
        struct pollfd watched[2] = {{reading->fd, POLLIN, 0},
                                    {other ? other->fd : -1, other_events, 0}};
        // Bytes the TLS session holds are not seen by poll.
        bool held = reading->Pending() > reading->read_pending;
        if (poll(watched, other ? 2 : 1, held ? 0 : left) < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            putlog_system(LOGLEVEL_ERROR, "", "poll", error, "header_get",
                          "poll failed, socket unavailable");
            break;
        }
        if (held || (watched[0].revents & POLLIN)) {
            // Part of a TLS record is no line yet: the wait goes on.
            int filled = reading->Read(nullptr, -1, Deadline(0));
            if (filled == 0 || (filled < 0 && errno != ETIMEDOUT)) break;
        } else if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
        if (other != nullptr && watched[1].revents != 0 && !other_side_read(connection, side))
            other_gone = true;
    }
    return head_cut(head, reading);
}

// ---- Parsing

HEADER* http_header_parse_request(const char* text)
{
    if (text == nullptr || *text == '\0') return nullptr;
    bool bare_cr = false;
    std::string_view request_line = first_line(text, &bare_cr);
    // Words never hold a CR, even in a head refused for one.
    LineWords words(request_line.substr(0, request_line.find('\r')));
    if (words.size() < 2) return nullptr;
    std::string_view method = words[0];
    std::string_view uri = words[1];

    HeaderPtr header(header_new(), http_header_free);
    header->version = words.size() == 3 && iequals(words[2], "HTTP/1.1") ? 2 : 1;
    // Two words are the old form without a version; a third word must be a
    // version this proxy speaks, and nothing may follow it.
    bool version_known =
        words.size() == 2 ||
        (words.size() == 3 && (iequals(words[2], "HTTP/1.1") || iequals(words[2], "HTTP/1.0")));
    if (bare_cr || !version_known || !is_token(method)) header->flags |= HEADER_MALFORMED;
    if (iequals(method, "CONNECT"))
        header->type = HEADER_CONNECT;
    else if (uri.front() == '/')
        header->type = HEADER_TRANSPARENT;
    else
        header->type = HEADER_PROXY;

    if (header->type == HEADER_TRANSPARENT) {
        header->proto = xstrdup("http");
        header->port = 80;
        header->file = path_fix(uri);
    } else if (!parse_target(header.get(), uri)) {
        return nullptr;
    }
    header->method = heap_copy(method);
    int length = http_header_list_parse(header.get(), text);
    if (header->host_header != nullptr && !host_header_is_valid(header->host_header))
        return nullptr;
    header->raw = xstrndup(text, static_cast<size_t>(length));
    return header.release();
}

HEADER* http_header_parse_response(const char* text)
{
    if (text == nullptr) return nullptr;
    const char* newline = strchr(text, '\n');
    if (newline == nullptr || static_cast<size_t>(newline - text) + 1 > STATUS_LINE_MAX)
        return nullptr;
    std::string_view status_line(text, static_cast<size_t>(newline - text));

    HeaderPtr header(header_new(), http_header_free);
    header->type = HEADER_RESPONSE;
    if (!is_status_line(status_line)) {
        // No head at all: what came is already the body.
        header->version = 0;
        header->code = 200;
        putlog(LOGLEVEL_DEBUG, "HTTP/0.9 header");
        header->raw = xstrdup("HTTP/1.1 200 OK\r\n\r\n");
        return header.release();
    }
    LineWords words(status_line);
    if (words.size() < 2 || words[0].size() > STATUS_WORD_MAX || words[1].size() > STATUS_WORD_MAX)
        return nullptr;
    header->version = iequals(words[0], "HTTP/1.1") ? 2 : 1;
    header->code = status_code(words[1]);
    if (header->code < STATUS_VALID_MIN || header->code > STATUS_VALID_MAX) return nullptr;
    bool bare_cr = false;
    line_content(status_line, &bare_cr);
    if (bare_cr) header->flags |= HEADER_MALFORMED;
    int length = http_header_list_parse(header.get(), text);
    header->raw = xstrndup(text, static_cast<size_t>(length));
    return header.release();
}

namespace
{

// The lines of the first length bytes of text, by their ends.
size_t newlines(const char* text, int length)
{
    size_t count = 0;
    for (const char* end = text + length;;) {
        text = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
        if (text == nullptr) return count;
        count++;
        text++;
    }
}

} // namespace

int http_header_list_parse(HEADER* header, const char* text)
{
    FRAMING framing;
    int head_length = header_length(text, ~0u);
    // At most a line per newline of the head: the list grows once.
    header->headers.reserve(header->headers.size() + newlines(text, head_length));
    const char* line = strchr(text, '\n');
    while (line != nullptr) {
        ++line;
        size_t length = strcspn(line, "\n");
        bool bare_cr = false;
        std::string_view content = line_content(std::string_view(line, length), &bare_cr);
        // Only an empty line ends the head, as header_get ends it.
        if (content.empty()) break;
        if (bare_cr)
            header->flags |= HEADER_MALFORMED;
        else
            header_line_parse(header, content, &framing);
        line = line[length] == '\n' ? line + length : nullptr;
    }
    connection_listed_drop(header, framing.listed);
    framing_check(header, framing);
    return head_length;
}

int header_length(const char* text, unsigned len)
{
    if (text == nullptr) return 0;
    // Line by line rather than byte by byte: every head is measured so. A
    // bounded text is looked at only up to its blank line.
    size_t size = len == ~0u ? strlen(text) : len;
    size_t at = 0;
    while (at < size) {
        const void* newline = memchr(text + at, '\n', size - at);
        size_t end = newline != nullptr ? size_t(static_cast<const char*>(newline) - text) : size;
        const void* nul = memchr(text + at, '\0', end - at);
        if (nul != nullptr) return static_cast<int>(static_cast<const char*>(nul) - text);
        if (newline == nullptr) break;
        // CRs between two newlines still make the line blank.
        at = end + 1;
        while (at < size && text[at] == '\r')
            ++at;
        if (at < size && text[at] == '\n') return static_cast<int>(at + 1);
    }
    return static_cast<int>(size);
}

int header_type(const char* text, unsigned len)
{
    return strncasecmp(text, "HTTP/", std::min(len, 5u)) == 0 ? HEADER_RESPONSE
                                                              : HEADER_TRANSPARENT;
}

// ---- Reading fields

bool header_field_value(const HEADER* head, std::string_view name, std::string* value)
{
    bool found = false;
    value->clear();
    for (const HTTP_HEADER& line : head->headers) {
        if (!iequals(line.name, name)) continue;
        if (found) *value += ", ";
        *value += trim_blanks(line.value);
        found = true;
    }
    return found;
}

bool header_field_conflicts(const HEADER* head, std::string_view name)
{
    const HTTP_HEADER* first = nullptr;
    for (const HTTP_HEADER& line : head->headers) {
        if (!iequals(line.name, name)) continue;
        if (first == nullptr)
            first = &line;
        else if (trim_blanks(line.value) != trim_blanks(first->value))
            return true;
    }
    return false;
}

std::vector<std::string_view> header_list_elements(std::string_view value)
{
    return split_list(value);
}

std::string header_reference_url(const HEADER* request, std::string_view reference,
                                 std::string* host)
{
    reference = trim_blanks(reference);
    if (reference.empty() || request->proto == nullptr || request->host == nullptr ||
        request->file == nullptr)
        return std::string();
    std::string absolute;
    size_t scheme_end = reference.find_first_of(":/?#");
    if (scheme_end != std::string_view::npos && scheme_end > 0 && reference[scheme_end] == ':') {
        absolute = reference;
    } else if (reference.substr(0, 2) == "//") {
        absolute = std::string(request->proto) + ":" + std::string(reference);
    } else {
        std::string_view base = request->file;
        base = base.substr(0, base.find('?'));
        std::string path;
        if (reference.front() == '/')
            path = reference;
        else if (reference.front() == '?')
            path = std::string(base) + std::string(reference);
        else
            path = std::string(base.substr(0, base.rfind('/') + 1)) + std::string(reference);
        absolute = std::string(request->proto) + "://" + request->host + ":" +
                   std::to_string(request->port) + path;
    }
    HeaderPtr resolved(header_new(), http_header_free);
    resolved->type = HEADER_PROXY;
    if (!parse_target(resolved.get(), absolute)) return std::string();
    *host = resolved->host;
    return resolved->url;
}

// ---- Changes the handlers make

void header_complete(HEADER* header)
{
    char port[16];
    auto port_end = std::to_chars(port, port + sizeof port, header->port).ptr;
    std::string_view pieces[] = {text_or_empty(header->proto),
                                 "://",
                                 text_or_empty(header->host),
                                 ":",
                                 std::string_view(port, size_t(port_end - port)),
                                 text_or_empty(header->file)};
    free(header->url);
    header->url = heap_joined(pieces);
}

void conditional_header(HEADER* request, time_t mtime)
{
    // The program clock runs gmtoffset ahead of the system clock.
    member_set(request->if_modified_since, http_date(mtime - gmtoffset));
}

void via_header_update(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    std::string self = std::string(text_or_empty(connection->interface)) + ":" +
                       std::to_string(connection->port) + " (Zelvantor " ZV_RELEASE ")";
    member_set(request->via,
               request->via != nullptr ? std::string(request->via) + ", " + self : self);
}

void xcache_header_update(CONNECTION_T* connection, int miss)
{
    HEADER* response = connection->response;
    bool earlier = response->x_cache != nullptr;
    std::string_view pieces[] = {text_or_empty(response->x_cache), earlier ? ", " : "",
                                 miss ? "MISS" : "HIT", " from Zelvantor " ZV_RELEASE};
    char* joined = heap_joined(pieces);
    free(response->x_cache);
    response->x_cache = joined;
}

// ---- Writing

void header_send_filebuf(Filebuf* out, HEADER* head, CONNECTION_T* connection, int mode)
{
    start_line_write(out, head, mode);
    lines_write(out, head, connection);
    common_write(out, head);
    if (mode == HEADER_MODE_PARENT) parent_write(out, head, connection);
    if (mode == HEADER_MODE_SERVER || mode == HEADER_MODE_PARENT)
        request_write(out, head);
    else if (mode == HEADER_MODE_CLIENT || mode == HEADER_MODE_CLIENT_ALIAS)
        response_write(out, head, connection);
    out->Add("\r\n", 2);
}

void header_send(HEADER* head, CONNECTION_T* connection, int side, int mode)
{
    if (side == NET_SIDE_CLIENT && (connection->flags & CONNECTION_NOCLIENT)) return;
    FilebufLease out;
    header_send_filebuf(out.get(), head, connection, mode);
    if (side == NET_SIDE_CLIENT || side == NET_SIDE_SERVER)
        net_filebuf_send(out.get(), connection, side);
    else if (connection->client != nullptr)
        connection->client->WriteFilebuf(out.get());
}

void header_hold(HEADER* head, CONNECTION_T* connection)
{
    if (connection->flags & CONNECTION_NOCLIENT) return;
    FilebufLease out;
    header_send_filebuf(out.get(), head, connection, HEADER_MODE_CLIENT);
    net_filebuf_hold(out.get(), connection, NET_SIDE_CLIENT);
}

namespace
{

// Whether a line before lines[index] has the same variable name.
bool name_seen_before(const HTTP_HEADER_LIST& lines, size_t index)
{
    std::string_view name = std::string_view(lines[index].name).substr(0, VARIABLE_NAME_MAX);
    for (size_t i = 0; i < index; i++) {
        std::string_view other = std::string_view(lines[i].name).substr(0, VARIABLE_NAME_MAX);
        if (iequals(other, name)) return true;
    }
    return false;
}

} // namespace

void header_variables(CONNECTION_T* connection, const std::string& prefix,
                      const HTTP_HEADER_LIST& lines)
{
    // Built anew for every line of every head: the text is reused.
    thread_local std::string key;
    for (size_t i = 0; i < lines.size(); i++) {
        const HTTP_HEADER& line = lines[i];
        std::string_view name = std::string_view(line.name).substr(0, VARIABLE_NAME_MAX);
        key.resize(prefix.size() + name.size() + 2);
        char* out = std::copy(prefix.begin(), prefix.end(), key.data());
        *out++ = '[';
        for (char c : name)
            *out++ = ascii_lower(c);
        *out = ']';
        bool entered;
        std::string& value = connection->variables.enter(key, &entered);
        // Entered now, it is the first line of its name in this head.
        if (!entered && name_in(line.name, LIST_FIELDS) && name_seen_before(lines, i))
            value.append(", ").append(line.value);
        else
            value = line.value;
    }
}

// ---- Masking

std::string header_value_masked(const std::string& name, const std::string& value)
{
    if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
        size_t blank = value.find(' ');
        return blank == std::string::npos ? MASK : value.substr(0, blank) + " " + MASK;
    }
    if (is_cookie_line(name)) return MASK;
    return value;
}

std::string header_masked(const char* text)
{
    std::string masked;
    std::string_view rest(text_or_empty(text));
    bool first = true;
    while (!rest.empty()) {
        std::string_view line = line_take(&rest);
        size_t content = line.find_first_of("\r\n");
        std::string_view body = line.substr(0, content);
        std::string_view ending = line.substr(std::min(content, line.size()));
        size_t colon = body.find(':');
        if (first || colon == std::string_view::npos) {
            masked.append(line);
        } else {
            std::string name(body.substr(0, colon));
            std::string_view value = body.substr(colon + 1);
            std::string_view gap = value.substr(0, value.find_first_not_of(' '));
            value.remove_prefix(gap.size());
            masked += name + ":" + std::string(gap) + header_value_masked(name, std::string(value));
            masked.append(ending);
        }
        first = false;
    }
    return masked;
}
