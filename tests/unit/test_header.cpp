#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "socket.h"
#include "test_support.h"
#include "version.h"

namespace
{

HeaderPtr request(const std::string& text)
{
    return HeaderPtr(http_header_parse_request(text.c_str()), http_header_free);
}

HeaderPtr response(const std::string& text)
{
    return HeaderPtr(http_header_parse_response(text.c_str()), http_header_free);
}

std::string text_of(const char* s)
{
    return s != nullptr ? s : "(null)";
}

// A mode the writer gives no meaning: the common headers alone.
constexpr int MODE_COMMON_ONLY = 9;

std::string written(HEADER* head, CONNECTION_T* connection, int mode)
{
    Filebuf out;
    header_send_filebuf(&out, head, connection, mode);
    return std::string(out.data, static_cast<size_t>(out.size));
}

// ---- Request parser

struct RequestCase {
    const char* line;
    int type;
    int version;
    const char* proto;
    const char* host;
    int port;
    bool default_port;
    const char* file;
    const char* url;
    const char* user;
    const char* password;
};

TEST(HeaderParseRequest, RequestLineFormsGiveKindTargetAndVersion)
{
    const RequestCase cases[] = {
        {"GET http://joe:pa%20ss@WWW.Example.Test/a HTTP/1.1", HEADER_PROXY, 2, "http",
         "www.example.test", 80, true, "/a", "http://www.example.test:80/a", "joe", "pa ss"},
        // A blank inside the URI ends it: four words, so version 1 (and the
        // head is malformed, below).
        {"GET http://h.test/a b HTTP/1.1", HEADER_PROXY, 1, "http", "h.test", 80, true, "/a",
         "http://h.test:80/a", nullptr, nullptr},
        {"GET http://h.test/x", HEADER_PROXY, 1, "http", "h.test", 80, true, "/x",
         "http://h.test:80/x", nullptr, nullptr},
        {"GET   HTTP://H.test:8080/p?q=1#frag   http/1.1", HEADER_PROXY, 2, "http", "h.test", 8080,
         false, "/p?q=1", "http://h.test:8080/p?q=1", nullptr, nullptr},
        {"GET ftp://h.test HTTP/1.0", HEADER_PROXY, 1, "ftp", "h.test", 21, true, "/",
         "ftp://h.test:21/", nullptr, nullptr},
        {"GET gopher://h.test/ HTTP/1.1", HEADER_PROXY, 2, "gopher", "h.test", 0, true, "/",
         "gopher://h.test:0/", nullptr, nullptr},
        // Only user ':' password is taken; the at sign in a path is no userinfo.
        {"GET http://joe@h.test/ HTTP/1.1", HEADER_PROXY, 2, "http", "h.test", 80, true, "/",
         "http://h.test:80/", nullptr, nullptr},
        {"GET http://h.test/a@b HTTP/1.1", HEADER_PROXY, 2, "http", "h.test", 80, true, "/a@b",
         "http://h.test:80/a@b", nullptr, nullptr},
        {"GET http://u:@h.test:65535/ HTTP/1.1", HEADER_PROXY, 2, "http", "h.test", 65535, false,
         "/", "http://h.test:65535/", "u", ""},
        {"CONNECT Secure.test:8443 HTTP/1.1", HEADER_CONNECT, 2, "connect", "secure.test", 8443,
         false, "/", "connect://secure.test:8443/", nullptr, nullptr},
        {"connect secure.test HTTP/1.0", HEADER_CONNECT, 1, "connect", "secure.test", 443, true,
         "/", "connect://secure.test:443/", nullptr, nullptr},
        {"GET /index.html HTTP/1.1", HEADER_TRANSPARENT, 2, "http", nullptr, 80, false,
         "/index.html", nullptr, nullptr, nullptr},
        {"POST /a?b#c HTTP/1.0", HEADER_TRANSPARENT, 1, "http", nullptr, 80, false, "/a?b", nullptr,
         nullptr, nullptr},
        // The authority ends at the first '/', '?' or '#'.
        {"GET http://evil.test?@good.test/ HTTP/1.1", HEADER_PROXY, 2, "http", "evil.test", 80,
         true, "/?@good.test/", "http://evil.test:80/?@good.test/", nullptr, nullptr},
        {"GET http://evil.test#@good.test/ HTTP/1.1", HEADER_PROXY, 2, "http", "evil.test", 80,
         true, "/", "http://evil.test:80/", nullptr, nullptr},
        {"GET http://h.test:8080?q=1 HTTP/1.1", HEADER_PROXY, 2, "http", "h.test", 8080, false,
         "/?q=1", "http://h.test:8080/?q=1", nullptr, nullptr},
        {"GET http://127.0.0.1/ HTTP/1.1", HEADER_PROXY, 2, "http", "127.0.0.1", 80, true, "/",
         "http://127.0.0.1:80/", nullptr, nullptr},
        {"GET http://1.2.3.4.5/ HTTP/1.1", HEADER_PROXY, 2, "http", "1.2.3.4.5", 80, true, "/",
         "http://1.2.3.4.5:80/", nullptr, nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr head = request(std::string(c.line) + "\r\n\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->type, c.type);
        EXPECT_EQ(head->version, c.version);
        EXPECT_EQ(head->code, -1);
        EXPECT_EQ(text_of(head->proto), text_of(c.proto));
        EXPECT_EQ(text_of(head->host), text_of(c.host));
        EXPECT_EQ(head->port, c.port);
        EXPECT_EQ((head->flags & HEADER_DEFAULTPORT) != 0, c.default_port);
        EXPECT_EQ(text_of(head->file), text_of(c.file));
        EXPECT_EQ(text_of(head->url), text_of(c.url));
        EXPECT_EQ(text_of(head->user), text_of(c.user));
        EXPECT_EQ(text_of(head->password), text_of(c.password));
    }
}

TEST(HeaderParseRequest, MethodIsKeptAsSentAndRawEndsAtTheBlankLine)
{
    HeaderPtr head = request("get /x HTTP/1.1\nHost: a\n\nbody");
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->method, "get");
    EXPECT_STREQ(head->raw, "get /x HTTP/1.1\nHost: a\n\n");
    EXPECT_STREQ(head->host_header, "a");
}

TEST(HeaderParseRequest, LongTargetsAreKeptWhole)
{
    std::string path = "/" + std::string(5000, 'p');
    std::string method(40, 'M');
    HeaderPtr head = request(method + " http://h.test" + path + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->method, method);
    EXPECT_EQ(head->file, path);
    EXPECT_EQ(head->url, "http://h.test:80" + path);
}

TEST(HeaderParseRequest, UnreadableOrUnsafeRequestLinesFail)
{
    const char* cases[] = {
        "",
        "GET",
        "GET\r\nHost: a\r\n\r\n",
        "\r\nGET / HTTP/1.1\r\n\r\n",
        "GET host.test HTTP/1.1",
        "GET http:/ HTTP/1.1",
        "GET http:// HTTP/1.1",
        "GET http://u:p@/x HTTP/1.1",
        "CONNECT :443 HTTP/1.1",
        // Decoded hosts and credentials that could break out of a line.
        "GET http://a%0d%0ab.test/ HTTP/1.1",
        "GET http://a%2fb.test/ HTTP/1.1",
        "GET http://a%5cb.test/ HTTP/1.1",
        "GET http://a%3fb.test/ HTTP/1.1",
        "GET http://a%23b.test/ HTTP/1.1",
        "GET http://a%7fb.test/ HTTP/1.1",
        // A '+' in a host is itself (URL commands carry it), a %20 a blank.
        "GET http://a%20b.test/ HTTP/1.1",
        "GET http://evil.test%00.good.test/ HTTP/1.1",
        "GET http://evil.test%zz/ HTTP/1.1",
        "GET http://a@b@c.test/ HTTP/1.1",
        "GET http://b%40c.test/ HTTP/1.1",
        "GET http://u:p%0d@h.test/ HTTP/1.1",
        "GET http://u%0a:p@h.test/ HTTP/1.1",
        "GET http://u:%00@h.test/ HTTP/1.1",
        // Ports must be 1 to 65535, digits only.
        "GET http://h.test:0/ HTTP/1.1",
        "GET http://h.test:65536/ HTTP/1.1",
        "GET http://h.test:8x/ HTTP/1.1",
        "GET http://h.test:/ HTTP/1.1",
        "GET http://h.test:99999999999999999999/ HTTP/1.1",
        "CONNECT h.test:-1 HTTP/1.1",
        "CONNECT h.test:443:1 HTTP/1.1",
        // Numbers the resolver would read as an address, but no dotted quad.
        "GET http://2130706433/ HTTP/1.1",
        "GET http://127.1/ HTTP/1.1",
        "GET http://0x7f.1/ HTTP/1.1",
        "GET http://0x7f.0.0.1/ HTTP/1.1",
        "GET http://0177.0.0.1/ HTTP/1.1",
        "GET http://%31%32%37.1/ HTTP/1.1",
        "CONNECT 127.1:443 HTTP/1.1",
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(request(std::string(line) + "\r\n\r\n"), nullptr);
    }
    EXPECT_EQ(http_header_parse_request(nullptr), nullptr);
}

TEST(HeaderParseRequest, StartLinesOtherReadersCouldTakeOtherwiseAreMalformed)
{
    struct Case {
        const char* line;
        bool malformed;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1", false},
        {"GET / http/1.0", false},
        {"GET /", false},
        {"M-SEARCH.x_1~!#$%&'*+^`| / HTTP/1.1", false},
        {"GET / HTTP/1.2", true},
        {"GET / HTTP/2.0", true},
        {"GET / HTTP/0.9", true},
        {"GET / FTP/1.1", true},
        {"GET /a b HTTP/1.1", true},
        {"GET / HTTP/1.1 extra", true},
        {"G(T / HTTP/1.1", true},
        {"GE\"T / HTTP/1.1", true},
        {"GET\xff / HTTP/1.1", true},
        {"GET\x01 / HTTP/1.1", true},
        {"GET / HTTP/1.1\rX: y", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr head = request(std::string(c.line) + "\r\nHost: h.test\r\n\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_EQ((head->flags & HEADER_MALFORMED) != 0, c.malformed);
    }
}

TEST(HeaderParseRequest, HostHeaderPassesTheChecksOfAUrlHost)
{
    struct Case {
        const char* value;
        bool parsed;
    };
    const Case cases[] = {
        {"www.example.test", true},
        {"www.example.test:8080", true},
        {"127.0.0.1:65535", true},
        {"h.test:0", false},
        {"h.test:00080", true},
        {"h.test:000080", false},
        {"h.test:65536", false},
        {"h.test:", false},
        {"h.test:8x", false},
        {"h.test:80:80", false},
        {":80", false},
        {"", false},
        {"a b.test", false},
        {"evil.test@good.test", false},
        {"evil.test/x", false},
        {"evil.test\\x", false},
        {"2130706433", false},
        {"127.1:80", false},
        {"0x7f.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (const char* line : {"GET / HTTP/1.1", "GET http://h.test/ HTTP/1.1"}) {
            HeaderPtr head = request(std::string(line) + "\r\nHost: " + c.value + "\r\n\r\n");
            EXPECT_EQ(head != nullptr, c.parsed);
        }
    }
}

// ---- Header lines

TEST(HeaderListParse, LinesKeepTheirValueAndPassthroughFlag)
{
    HeaderPtr head = request("GET / HTTP/1.1\r\n"
                             "Host: www.example.test\r\n"
                             "X-Empty:\r\n"
                             "X-Blank: \r\n"
                             "X-Spaces:  two  words  \r\n"
                             "NoColon\r\n"
                             "Content-Type: text/plain\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n"
                             "Keep-Alive: 300\r\n"
                             "TE: trailers\r\n"
                             "Upgrade: h2c\r\n"
                             "Trailers: x\r\n"
                             "X-Cache: first\r\n"
                             "x-cache: second\r\n"
                             "Cookie: a=1\r\n"
                             "Referer:http://r.test/\r\n"
                             "\r\n"
                             "After: blank\r\n");
    ASSERT_NE(head, nullptr);
    struct Line {
        int passthrough;
        const char* name;
        const char* value;
    };
    const std::vector<Line> expected = {
        {0, "Host", "www.example.test"},
        {1, "X-Blank", ""},
        {1, "X-Spaces", " two  words  "},
        {0, "Content-Type", "text/plain"},
        {1, "Content-Type", "text/html; charset=utf-8"},
        {0, "Keep-Alive", "300"},
        {0, "TE", "trailers"},
        {0, "Upgrade", "h2c"},
        {0, "Trailers", "x"},
        {0, "X-Cache", "first"},
        {1, "x-cache", "second"},
        {1, "Cookie", "a=1"},
        {0, "Referer", "http://r.test/"},
    };
    ASSERT_EQ(head->headers.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(head->headers[i].passthrough, expected[i].passthrough);
        EXPECT_EQ(head->headers[i].name, expected[i].name);
        EXPECT_EQ(head->headers[i].value, expected[i].value);
    }
    EXPECT_STREQ(head->content_type, "text/plain");
    EXPECT_STREQ(head->mime, "text/plain");
    EXPECT_STREQ(head->x_cache, "first");
    EXPECT_STREQ(head->referer, "http://r.test/");
    EXPECT_STREQ(head->host_header, "www.example.test");
    EXPECT_EQ(head->flags & HEADER_MALFORMED, 0);
}

TEST(HeaderListParse, EveryTypedLineFillsItsMember)
{
    // A list field's lines join, of a singleton the first counts (a later
    // line goes on as it came), any other repeated line replaces the value.
    constexpr const char* JOINED = "old, v a l";
    constexpr const char* FIRST = "old";
    constexpr const char* LAST = "v a l";
    struct Case {
        const char* name;
        char* HEADER::*member;
        const char* repeated;
    };
    const Case cases[] = {
        {"Content-Encoding", &HEADER::content_encoding, JOINED},
        {"accept-encoding", &HEADER::accept_encoding, JOINED},
        {"Location", &HEADER::location, FIRST},
        {"Host", &HEADER::host_header, LAST},
        {"WWW-Authenticate", &HEADER::www_authenticate, LAST},
        {"Authorization", &HEADER::authorization, LAST},
        {"Proxy-Authenticate", &HEADER::proxy_authenticate, LAST},
        {"Proxy-Authorization", &HEADER::proxy_authorization, LAST},
        {"Referer", &HEADER::referer, LAST},
        {"User-Agent", &HEADER::user_agent, LAST},
        {"Cache-Control", &HEADER::cache_control, JOINED},
        {"Expires", &HEADER::expires, FIRST},
        {"If-Modified-Since", &HEADER::if_modified_since, LAST},
        {"Last-Modified", &HEADER::last_modified, FIRST},
        {"Range", &HEADER::range, LAST},
        {"Via", &HEADER::via, JOINED},
        {"Encapsulated", &HEADER::encapsulated, LAST},
        {"X-Forwarded-For", &HEADER::x_forwarded_for, LAST},
        {"Content-Type", &HEADER::content_type, FIRST},
        {"X-Cache", &HEADER::x_cache, FIRST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPtr head = response(std::string("HTTP/1.1 200 OK\r\n") + c.name + ": old\r\n" +
                                  c.name + ": v a l\r\n\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_STREQ(head.get()->*c.member, c.repeated);
        ASSERT_EQ(head->headers.size(), 2u);
        EXPECT_EQ(head->headers[0].passthrough, 0);
        EXPECT_EQ(head->headers[1].passthrough, c.repeated == FIRST ? 1 : 0);
        EXPECT_EQ((head->flags & HEADER_JOINED) != 0, c.repeated == JOINED);
    }
}

TEST(HeaderListParse, RepeatedListFieldsAreOneValueInRequestsAndResponses)
{
    HeaderPtr req = request("GET http://h.test/ HTTP/1.1\r\n"
                            "Cache-Control: no-cache\r\n"
                            "Accept-Encoding: gzip\r\n"
                            "cache-control: max-age=0\r\n"
                            "Accept-Encoding: br\r\n"
                            "Via: 1.1 a\r\n"
                            "Via: 1.1 b\r\n"
                            "\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->cache_control, "no-cache, max-age=0");
    EXPECT_STREQ(req->accept_encoding, "gzip, br");
    EXPECT_STREQ(req->via, "1.1 a, 1.1 b");
    HeaderPtr resp = response("HTTP/1.1 200 OK\r\n"
                              "Cache-Control: private\r\n"
                              "Cache-Control: max-age=3600\r\n"
                              "Content-Encoding: gzip\r\n"
                              "Content-Encoding: br\r\n"
                              "\r\n");
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp->cache_control, "private, max-age=3600");
    EXPECT_STREQ(resp->content_encoding, "gzip, br");
}

TEST(HeaderFields, ValuesJoinOverLinesAndSingletonsShowConflicts)
{
    HeaderPtr head = response("HTTP/1.1 200 OK\r\n"
                              "Vary: Accept-Language\r\n"
                              "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                              "vary:  User-Agent \r\n"
                              "Date:  Mon, 01 Jan 2024 00:00:00 GMT \r\n"
                              "Expires: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                              "Expires: Tue, 02 Jan 2024 00:00:00 GMT\r\n"
                              "\r\n");
    ASSERT_NE(head, nullptr);
    std::string value;
    EXPECT_TRUE(header_field_value(head.get(), "VARY", &value));
    EXPECT_EQ(value, "Accept-Language, User-Agent");
    EXPECT_FALSE(header_field_value(head.get(), "Age", &value));
    EXPECT_FALSE(header_field_conflicts(head.get(), "Date")) << "the same value twice";
    EXPECT_TRUE(header_field_conflicts(head.get(), "Expires"));
    EXPECT_FALSE(header_field_conflicts(head.get(), "Age")) << "absent";
    const std::vector<std::string_view> elements = {"a", "b c", "d"};
    EXPECT_EQ(header_list_elements(" a ,, b c ,d,"), elements);
}

TEST(HeaderFields, ReferencesResolveAgainstTheRequestUrl)
{
    HeaderPtr req = request("POST http://h.test:8080/dir/page?x=1 HTTP/1.1\r\n\r\n");
    ASSERT_NE(req, nullptr);
    struct Case {
        const char* reference;
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"/other", "http://h.test:8080/other", "h.test"},
        {"next?y=2", "http://h.test:8080/dir/next?y=2", "h.test"},
        {"?y=2", "http://h.test:8080/dir/page?y=2", "h.test"},
        {"HTTP://H.Test/abs#frag", "http://h.test:80/abs", "h.test"},
        {"//elsewhere.test/p", "http://elsewhere.test:80/p", "elsewhere.test"},
        {"http://other.test:81", "http://other.test:81/", "other.test"},
        {"", "", ""},
        {"mailto:a", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        std::string host;
        EXPECT_EQ(header_reference_url(req.get(), c.reference, &host), c.url);
        EXPECT_EQ(host, c.host);
    }
}

TEST(HeaderListParse, ConnectionHeadersAreReadElementByElementAndCloseWins)
{
    struct Case {
        const char* lines;
        int keepalive;
        int proxy_keepalive;
    };
    const Case cases[] = {
        {"", -1, -1},
        {"Connection: Keep-Alive, Upgrade\r\n", 1, -1},
        {"Connection: CLOSE\r\n", 0, -1},
        {"Connection: TE, close\r\n", 0, -1},
        {"Connection: Keep-Alive, close\r\n", 0, -1},
        {"Connection: close\r\nConnection: keep-alive\r\n", 0, -1},
        {"Connection: ,keep-alive ,\r\n", 1, -1},
        {"Connection: keep-alives\r\n", -1, -1},
        {"Connection: closed\r\n", -1, -1},
        {"Connection: keep-alive\r\nConnection: Upgrade\r\n", 1, -1},
        {"Proxy-Connection: keep-alive, close\r\n", -1, 0},
        {"Proxy-Connection: keep-alive\r\n", -1, 1},
        {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HeaderPtr head = request(std::string("GET / HTTP/1.1\r\n") + c.lines + "\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->keepalive, c.keepalive);
        EXPECT_EQ(head->proxy_keepalive, c.proxy_keepalive);
        for (const HTTP_HEADER& line : head->headers)
            EXPECT_EQ(line.passthrough, 0);
    }
}

struct FramingCase {
    const char* lines;
    bool malformed;
    bool length;
    uint64_t content_length;
    int chunked;
    size_t kept_lines;
};

void expect_framing(bool is_request, const FramingCase& c)
{
    SCOPED_TRACE(c.lines);
    std::string start = is_request ? "POST / HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
    HeaderPtr head =
        is_request ? request(start + c.lines + "\r\n") : response(start + c.lines + "\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ((head->flags & HEADER_MALFORMED) != 0, c.malformed);
    EXPECT_EQ((head->flags & HEADER_LENGTH) != 0, c.length);
    if (c.length) {
        EXPECT_EQ(head->content_length, c.content_length);
    }
    EXPECT_EQ(head->chunked, c.chunked);
    EXPECT_EQ(head->headers.size(), c.kept_lines);
}

TEST(HeaderListParse, RequestFramingMustBeUnambiguous)
{
    const FramingCase cases[] = {
        {"Content-Length: 10\r\n", false, true, 10, 0, 1},
        {"Content-Length: 0\r\n", false, true, 0, 0, 1},
        {"Content-Length:  7 \r\n", false, true, 7, 0, 1},
        {"Content-Length: 5000000000\r\n", false, true, 5000000000ull, 0, 1},
        {"Content-Length: 10\r\nContent-Length: 10\r\n", false, true, 10, 0, 2},
        {"Content-Length: 10\r\nContent-Length: 11\r\n", true, true, 10, 0, 2},
        {"Content-Length: 1x\r\n", true, false, 0, 0, 1},
        {"Content-Length: -1\r\n", true, false, 0, 0, 1},
        {"Content-Length: 10, 10\r\n", true, false, 0, 0, 1},
        {"Content-Length: 99999999999999999999999\r\n", true, false, 0, 0, 1},
        // Sizes end at 2^62, so that no size reads as "until the end".
        {"Content-Length: 4611686018427387904\r\n", false, true, 4611686018427387904ull, 0, 1},
        {"Content-Length: 4611686018427387905\r\n", true, false, 0, 0, 1},
        {"Content-Length: 18446744073709551615\r\n", true, false, 0, 0, 1},
        {"Host: a.test\r\nHost: a.test\r\n", true, false, 0, 0, 2},
        {"Transfer-Encoding: chunked\r\n", false, false, 0, 1, 1},
        {"Transfer-Encoding: Chunked \r\n", false, false, 0, 1, 1},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, true, 5, 1, 2},
        {"Transfer-Encoding: gzip\r\n", true, false, 0, 0, 1},
        {"Transfer-Encoding: gzip, chunked\r\n", true, false, 0, 0, 1},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, false, 0, 0, 2},
        {"Transfer-Encoding: \r\n", true, false, 0, 0, 1},
        // Names that another reader could take for a different line.
        {"Content-Length : 5\r\n", true, false, 0, 0, 0},
        {"Content-Length\t: 5\r\n", true, false, 0, 0, 0},
        {": 5\r\n", true, false, 0, 0, 0},
        {"X\x01Y: 5\r\n", true, false, 0, 0, 0},
        {"Content-Length\xff: 5\r\n", true, false, 0, 0, 0},
        {"Content-Length\": 5\r\n", true, false, 0, 0, 0},
        {"X(Y): 5\r\n", true, false, 0, 0, 0},
        {"X-A: 1\r\n folded\r\n", true, false, 0, 0, 1},
        {"X-A: 1\r\n\tContent-Length: 5\r\n", true, false, 0, 0, 1},
    };
    for (const FramingCase& c : cases)
        expect_framing(true, c);
}

TEST(HeaderListParse, ResponseFramingLetsChunkedWinAndDropsBadLines)
{
    const FramingCase cases[] = {
        {"Content-Length: 10\r\n", false, true, 10, 0, 1},
        {"Content-Length: 1x\r\n", true, false, 0, 0, 1},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", true, true, 3, 0, 2},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, false, 0, 1, 2},
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", false, false, 0, 0, 2},
        {"Content-Length : 5\r\n", false, false, 0, 0, 0},
        {"Content-Length\xff: 5\r\n", false, false, 0, 0, 0},
        {"X-A: 1\r\n folded\r\n", false, false, 0, 0, 1},
        {"Content-Length: 4611686018427387905\r\n", true, false, 0, 0, 1},
        // The last coding decides: chunked, or else the body ends with the
        // connection.
        {"Transfer-Encoding: gzip, chunked\r\n", false, false, 0, 1, 1},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false, false, 0, 1, 2},
        {"Transfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n", false, false, 0, 0, 2},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false, false, 0, 0, 2},
    };
    for (const FramingCase& c : cases)
        expect_framing(false, c);

    // A server that sent both framings is not given another request.
    HeaderPtr both = response("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                              "Proxy-Connection: keep-alive\r\nContent-Length: 5\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->keepalive, 0);
    EXPECT_EQ(both->proxy_keepalive, 0);
    // A body that ends with the connection leaves nothing to reuse; the
    // coding line is this hop's, like every Transfer-Encoding line.
    HeaderPtr coded = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n");
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->headers[0].passthrough, 0);
    EXPECT_EQ(coded->keepalive, 0);
    HeaderPtr chunked = response("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                                 "Transfer-Encoding: gzip, chunked\r\n\r\n");
    ASSERT_NE(chunked, nullptr);
    EXPECT_EQ(chunked->keepalive, 1);
}

TEST(HeaderListParse, BareCrAnywhereMakesTheHeadMalformed)
{
    struct Case {
        bool is_request;
        const char* text;
    };
    const Case cases[] = {
        {true, "GET / HTTP/1.1\r\n\rX: y\r\nContent-Length: 5\r\n\r\nhello"},
        {true, "GET / HTTP/1.1\r\nX-A: a\rContent-Length: 5\r\nContent-Length: 5\r\n\r\n"},
        {true, "GET / HTTP/1.1\r\nX-A: a\r\r\nContent-Length: 5\r\n\r\n"},
        {true, "GET / HTTP/1.1\r\r\nContent-Length: 5\r\n\r\n"},
        {false, "HTTP/1.1 200 OK\r\n\rX: y\r\nContent-Length: 5\r\n\r\n"},
        {false, "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 5\r\n\r\n"},
        {false, "HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderPtr head = c.is_request ? request(c.text) : response(c.text);
        ASSERT_NE(head, nullptr);
        EXPECT_NE(head->flags & HEADER_MALFORMED, 0);
        // A line that only starts with a CR does not end the head, so the
        // lines after it are still read.
        EXPECT_EQ(head->content_length, 5u);
        for (const HTTP_HEADER& line : head->headers)
            EXPECT_EQ(line.value.find('\r'), std::string::npos);
    }
}

// ---- Response parser

TEST(HeaderParseResponse, StatusLineFormsGiveVersionAndCode)
{
    struct Case {
        std::string text;
        bool parsed;
        int version;
        int code;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 2, 200},
        {"http/1.1 301\r\n\r\n", true, 2, 301},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, 1, 404},
        {"HTTP/2.0 204 No Content\n\n", true, 1, 204},
        {"ICAP/1.0 204 No Content\r\n\r\n", true, 1, 204},
        {"HTTP/1.1   407   Auth\r\n\r\n", true, 2, 407},
        {"HTTP/1.1 200OK\r\n\r\n", true, 2, 200},
        {"HTTP/1.1 000 Zero\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 1000 Big\r\n\r\n", false, 0, 0},
        // Only the codes of 100 to 599 exist.
        {"HTTP/1.1 100 Continue\r\n\r\n", true, 2, 100},
        {"HTTP/1.1 599 Last\r\n\r\n", true, 2, 599},
        {"HTTP/1.1 099 Low\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 600 High\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 999 High\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200 OK", false, 0, 0},
        {"", false, 0, 0},
        {"HTTP/1.1 200 " + std::string(300 - 15, 'x') + "\n\n", false, 0, 0},
        {"HTTP/1.1 200 " + std::string(255 - 14, 'x') + "\n\n", true, 2, 200},
        {"HTTP/1.1 200 " + std::string(256 - 14, 'x') + "\n\n", false, 0, 0},
        // First word within 10 characters before the '/', at most 10 in all.
        {"ABCDEFGHIJ/1.1 200 OK\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 20000000000 OK\r\n\r\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderPtr head = response(c.text);
        ASSERT_EQ(head != nullptr, c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(head->type, HEADER_RESPONSE);
        EXPECT_EQ(head->version, c.version);
        EXPECT_EQ(head->code, c.code);
    }
}

TEST(HeaderParseResponse, TextWithoutStatusLineIsAnHttp09Body)
{
    const char* cases[] = {
        "<html>hello</html>\nX-Not: a header\n\n",
        "HTTP/1.1 OK\r\n\r\n",
        "HTTPSTUFFXXX/1.1 200 OK\r\n\r\n",
        "HTTP/1 200 OK\r\n\r\n",
        "HTTP/x.1 200 OK\r\n\r\n",
        "HTTP/1.1 -5 OK\r\n\r\n",
        "HTTP /1.1 200 OK\r\n\r\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        HeaderPtr head = response(text);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->type, HEADER_RESPONSE);
        EXPECT_EQ(head->version, 0);
        EXPECT_EQ(head->code, 200);
        EXPECT_STREQ(head->raw, "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(head->headers.empty());
    }
}

TEST(HeaderParseResponse, RawEndsAtTheBlankLine)
{
    HeaderPtr head = response("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody\r\n\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->raw, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n");
    ASSERT_EQ(head->headers.size(), 1u);
    EXPECT_EQ(head->headers[0].passthrough, 1);
}

// ---- Small helpers

TEST(HeaderLength, CountsThroughTheBlankLine)
{
    struct Case {
        const char* text;
        unsigned len;
        int length;
    };
    const Case cases[] = {
        {"", ~0u, 0},
        {"abc", 0, 0},
        {"a\r\n\r\nbody", ~0u, 5},
        {"a\n\nb", ~0u, 3},
        {"\n\n", ~0u, 2},
        {"a\r\n\r\r\nb", ~0u, 6},
        {"a\r\nb\r\n", ~0u, 6},
        {"a\r\nb\r\n\r\n", 4, 4},
        {"\r\n", ~0u, 2},
        {"a\n\r\rb\n\n", ~0u, 7},
        {"a\r\n\r", 4, 4},    // the bound falls inside the blank line
        {"a\nb", 2, 2},       // no NUL at the bound
        {"a\nb\0\n\n", 7, 3}, // a NUL ends a bounded text too
        {"a\r\0\r\n\n", 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_length(c.text, c.len), c.length);
    }
}

TEST(HeaderType, StatusLinesAreResponses)
{
    EXPECT_EQ(header_type("HTTP/1.1 200 OK", ~0u), HEADER_RESPONSE);
    EXPECT_EQ(header_type("http/1.0", 8), HEADER_RESPONSE);
    EXPECT_EQ(header_type("HTXYZ", 2), HEADER_RESPONSE);
    EXPECT_EQ(header_type("GET / HTTP/1.1", ~0u), HEADER_TRANSPARENT);
    EXPECT_EQ(header_type("HTTPX", 5), HEADER_TRANSPARENT);
}

TEST(HeaderRecord, NewRecordHasTheDocumentedDefaults)
{
    HeaderPtr head(header_new(), http_header_free);
    EXPECT_EQ(head->code, -1);
    EXPECT_EQ(head->chunked, 0);
    EXPECT_EQ(head->keepalive, -1);
    EXPECT_EQ(head->proxy_keepalive, -1);
    EXPECT_EQ(head->flags, 0);
    EXPECT_EQ(head->raw, nullptr);
    EXPECT_TRUE(head->headers.empty());
    http_header_free(nullptr);
}

TEST(HeaderRecord, DupIsADeepCopy)
{
    HeaderPtr head = request("GET http://u:p@h.test:81/x HTTP/1.1\r\nX-A: 1\r\n"
                             "Content-Length: 3\r\nConnection: close\r\n\r\n");
    ASSERT_NE(head, nullptr);
    head->flags |= HEADER_FILTERED;
    head->filtered.push_back({1, "X-B", "2"});
    head->warning = strdup("199 x");
    HeaderPtr copy(http_header_dup(head.get()), http_header_free);
    EXPECT_NE(copy->host, head->host);
    EXPECT_STREQ(copy->host, "h.test");
    EXPECT_STREQ(copy->user, "u");
    EXPECT_STREQ(copy->warning, "199 x");
    EXPECT_STREQ(copy->raw, head->raw);
    EXPECT_EQ(copy->type, HEADER_PROXY);
    EXPECT_EQ(copy->version, 2);
    EXPECT_EQ(copy->port, 81);
    EXPECT_EQ(copy->content_length, 3u);
    EXPECT_EQ(copy->keepalive, 0);
    EXPECT_EQ(copy->flags, head->flags);
    ASSERT_EQ(copy->headers.size(), 3u);
    ASSERT_EQ(copy->filtered.size(), 1u);
    EXPECT_EQ(copy->filtered[0].name, "X-B");
    head.reset();
    EXPECT_STREQ(copy->url, "http://h.test:81/x");
}

TEST(HeaderComplete, BuildsTheFullUrlAnew)
{
    HeaderPtr head = request("GET /p?q HTTP/1.1\r\n\r\n");
    ASSERT_NE(head, nullptr);
    head->host = strdup("h.test");
    head->port = 8080;
    header_complete(head.get());
    EXPECT_STREQ(head->url, "http://h.test:8080/p?q");
    head->port = 80;
    header_complete(head.get());
    EXPECT_STREQ(head->url, "http://h.test:80/p?q");
}

TEST(ConditionalHeader, AsksForTheCachedTimeInGmt)
{
    const time_t fetched = 1623233894; // Wed, 09 Jun 2021 10:18:14 GMT
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        for (int offset : {0, -7200, 3600}) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(offset));
            TimeZone tz(zone, offset);
            HeaderPtr head = request("GET / HTTP/1.1\r\nIf-Modified-Since: old\r\n\r\n");
            ASSERT_NE(head, nullptr);
            conditional_header(head.get(), fetched + offset);
            EXPECT_STREQ(head->if_modified_since, "Wed, 09 Jun 2021 10:18:14 GMT");
        }
    }
}

TEST(ViaAndXCache, ThisProxyIsAppended)
{
    CONNECTION_T connection;
    char interface[] = "10.0.0.1";
    connection.interface = interface;
    connection.port = 3128;
    HeaderPtr req = request("GET / HTTP/1.1\r\n\r\n");
    HeaderPtr resp = response("HTTP/1.1 200 OK\r\nX-Cache: HIT from other\r\n\r\n");
    connection.request = req.get();
    connection.response = resp.get();
    const std::string release = ZV_RELEASE;

    via_header_update(&connection);
    EXPECT_EQ(text_of(req->via), "10.0.0.1:3128 (Zelvantor " + release + ")");
    via_header_update(&connection);
    EXPECT_EQ(text_of(req->via), "10.0.0.1:3128 (Zelvantor " + release +
                                     "), 10.0.0.1:3128 (Zelvantor " + release + ")");
    xcache_header_update(&connection, 0);
    EXPECT_EQ(text_of(resp->x_cache), "HIT from other, HIT from Zelvantor " + release);
    free(resp->x_cache);
    resp->x_cache = nullptr;
    xcache_header_update(&connection, 7);
    EXPECT_EQ(text_of(resp->x_cache), "MISS from Zelvantor " + release);

    connection.interface = nullptr;
    connection.request = nullptr;
    connection.response = nullptr;
}

// ---- Writer

class HeaderWriter : public ::testing::Test
{
protected:
    void TearDown() override
    {
        cookie_filter_check = nullptr;
        connection.request = nullptr;
        connection.proxy_authorization = nullptr;
    }
    CONNECTION_T connection;
};

const char* const CLIENT_REQUEST = "GET http://joe:pw@www.example.test/a?b HTTP/1.0\r\n"
                                   "Host: www.example.test\r\n"
                                   "User-Agent: ua/1\r\n"
                                   "Accept: */*\r\n"
                                   "Connection: keep-alive\r\n"
                                   "Proxy-Connection: keep-alive\r\n"
                                   "Keep-Alive: 300\r\n"
                                   "TE: trailers\r\n"
                                   "Upgrade: h2c\r\n"
                                   "Trailers: x\r\n"
                                   "Cookie: a=1;b=2;  $Version=1\r\n"
                                   "Referer: http://r.test/\r\n"
                                   "Cache-Control: no-cache\r\n"
                                   "X-Order: last\r\n"
                                   "\r\n";

TEST_F(HeaderWriter, OriginRequestSendsThePathAndItsOwnHopHeaders)
{
    HeaderPtr head = request(CLIENT_REQUEST);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_SERVER),
              "GET /a?b HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Cookie: a=1;b=2;  $Version=1\r\n"
              "X-Order: last\r\n"
              "Referer: http://r.test/\r\n"
              "User-Agent: ua/1\r\n"
              "Host: www.example.test\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST_F(HeaderWriter, LinesNamedInConnectionAndHopByHopLinesAreNotForwarded)
{
    HeaderPtr head =
        request("POST http://h.test/ HTTP/1.1\r\n"
                "Connection: X-Hop, cookie, Referer, Host, Content-Length, Keep-Alive\r\n"
                "Connection: X-Second\r\n"
                "X-Hop: 1\r\n"
                "Cookie: a=1\r\n"
                "Referer: http://r.test/\r\n"
                "X-Second: 2\r\n"
                "Host: h.test\r\n"
                "Content-Length: 3\r\n"
                "Trailer: X-T\r\n"
                "Proxy-Connection: keep-alive\r\n"
                "X-End: 3\r\n"
                "\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->referer, nullptr);
    EXPECT_EQ(written(head.get(), &connection, 0), "POST / HTTP/1.1\r\n"
                                                   "X-End: 3\r\n"
                                                   "Content-Length: 3\r\n"
                                                   "Host: h.test\r\n"
                                                   "Connection: keep-alive\r\n"
                                                   "\r\n");

    HeaderPtr answer = response("HTTP/1.1 200 OK\r\n"
                                "Connection: Set-Cookie, Content-Type, X-Cache\r\n"
                                "Set-Cookie: id=1\r\n"
                                "Content-Type: text/html\r\n"
                                "X-Cache: first\r\n"
                                "X-Cache: second\r\n"
                                "Transfer-Encoding: gzip, chunked\r\n"
                                "Server: s\r\n"
                                "\r\n");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->mime, nullptr);
    EXPECT_EQ(written(answer.get(), &connection, 9), "HTTP/1.1 200 OK\r\n"
                                                     "Server: s\r\n"
                                                     "Transfer-Encoding: chunked\r\n"
                                                     "\r\n");
}

TEST_F(HeaderWriter, ParentRequestSendsTheUrlWithEncodedCredentials)
{
    HeaderPtr head = request(CLIENT_REQUEST);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_PARENT),
              "GET http://joe:pw@www.example.test:80/a?b HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Cookie: a=1;b=2;  $Version=1\r\n"
              "X-Order: last\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Cache-Control: no-cache\r\n"
              "Referer: http://r.test/\r\n"
              "User-Agent: ua/1\r\n"
              "Host: www.example.test\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");

    HeaderPtr odd = request("GET http://a%20b%2b:p%20w%3a%40%2f@h.test:8080/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(written(odd.get(), &connection, HEADER_MODE_PARENT),
              "GET http://a%20b%2B:p%20w%3A%40%2F@h.test:8080/ HTTP/1.1\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Host: h.test:8080\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
    HeaderPtr plain = request("GET http://h.test:8080/x HTTP/1.1\r\n\r\n");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(written(plain.get(), &connection, HEADER_MODE_PARENT),
              "GET http://h.test:8080/x HTTP/1.1\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Host: h.test:8080\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST_F(HeaderWriter, HostCarriesThePortUnlessItIsTheSchemeDefault)
{
    struct Case {
        const char* line;
        int mode;
        const char* host_line;
    };
    const Case cases[] = {
        {"GET http://h.test/ HTTP/1.1", HEADER_MODE_SERVER, "Host: h.test\r\n"},
        {"GET http://h.test:80/ HTTP/1.1", HEADER_MODE_SERVER, "Host: h.test\r\n"},
        {"GET http://h.test:8080/ HTTP/1.1", HEADER_MODE_SERVER, "Host: h.test:8080\r\n"},
        {"GET ftp://h.test/ HTTP/1.1", HEADER_MODE_PARENT, "Host: h.test\r\n"},
        {"GET ftp://h.test:80/ HTTP/1.1", HEADER_MODE_PARENT, "Host: h.test:80\r\n"},
        {"CONNECT h.test HTTP/1.1", HEADER_MODE_PARENT, "Host: h.test:443\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr head = request(std::string(c.line) + "\r\n\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_NE(written(head.get(), &connection, c.mode).find(c.host_line), std::string::npos);
    }
}

TEST_F(HeaderWriter, ConnectLineNamesHostAndPort)
{
    HeaderPtr head = request("CONNECT Secure.test:8443 HTTP/1.0\r\nUser-Agent: ua\r\n"
                             "X-Other: 1\r\n\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_PARENT),
              "CONNECT secure.test:8443 HTTP/1.1\r\n"
              "X-Other: 1\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "User-Agent: ua\r\n"
              "Host: secure.test:8443\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST_F(HeaderWriter, ParentGetsOnlyCredentialsMeantForIt)
{
    HeaderPtr head = request("GET http://h.test/ HTTP/1.1\r\n"
                             "Proxy-Authorization: Basic Y2xpZW50\r\n\r\n");
    ASSERT_NE(head, nullptr);
    const std::string line = "Proxy-Authorization: Basic Y2xpZW50\r\n";
    // The client's own value goes up when this proxy did not use it.
    EXPECT_NE(written(head.get(), &connection, HEADER_MODE_PARENT).find(line), std::string::npos);
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_SERVER).find("Proxy-Authorization"),
              std::string::npos);

    connection.authflags |= AUTH_PROXY_CREDENTIALS_USED;
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_PARENT).find("Proxy-Authorization"),
              std::string::npos);

    char answer[] = "Basic cGFyZW50";
    connection.proxy_authorization = answer;
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_PARENT),
              "GET http://h.test:80/ HTTP/1.1\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "Proxy-Authorization: Basic cGFyZW50\r\n"
              "Host: h.test\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST_F(HeaderWriter, RequestHeadersComeInTheirFixedOrder)
{
    HeaderPtr head = request("POST /up HTTP/1.1\r\n"
                             "Encapsulated: e\r\nVia: v\r\nX-Forwarded-For: 1.2.3.4\r\n"
                             "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\nUser-Agent: ua\r\n"
                             "Referer: r\r\nIf-Modified-Since: ims\r\nAuthorization: Basic x\r\n"
                             "Content-Length: 12\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_NE(head, nullptr);
    head->host = strdup("h.test");
    EXPECT_EQ(written(head.get(), &connection, HEADER_MODE_SERVER), "POST /up HTTP/1.1\r\n"
                                                                    "Content-Type: text/plain\r\n"
                                                                    "Content-Length: 12\r\n"
                                                                    "Authorization: Basic x\r\n"
                                                                    "If-Modified-Since: ims\r\n"
                                                                    "Referer: r\r\n"
                                                                    "User-Agent: ua\r\n"
                                                                    "Range: bytes=0-1\r\n"
                                                                    "Accept-Encoding: gzip\r\n"
                                                                    "Host: h.test\r\n"
                                                                    "Connection: keep-alive\r\n"
                                                                    "X-Forwarded-For: 1.2.3.4\r\n"
                                                                    "Via: v\r\n"
                                                                    "Encapsulated: e\r\n"
                                                                    "\r\n");
}

const char* const SERVER_RESPONSE = "HTTP/1.0 200 Fine\r\n"
                                    "Content-Type: text/html\r\n"
                                    "Content-Length: 0\r\n"
                                    "X-Cache: first\r\n"
                                    "X-Cache: second\r\n"
                                    "Set-Cookie: id=7; path=/; secure; HttpOnly\r\n"
                                    "Connection: keep-alive\r\n"
                                    "Keep-Alive: timeout=5\r\n"
                                    "Server: nginx\r\n"
                                    "Cache-Control: private\r\n"
                                    "Last-Modified: lm\r\n"
                                    "Expires: ex\r\n"
                                    "Location: /l\r\n"
                                    "WWW-Authenticate: Basic realm=r\r\n"
                                    "Proxy-Authenticate: Basic realm=p\r\n"
                                    "Content-Encoding: gzip\r\n"
                                    "\r\n";

TEST_F(HeaderWriter, ResponseGetsItsOwnConnectionLinesAndTheTypedHeaders)
{
    HeaderPtr head = response(SERVER_RESPONSE);
    ASSERT_NE(head, nullptr);
    head->age = strdup("12");
    head->warning = strdup("110 - \"stale\"");
    connection.keepalive_client = 1;
    const std::string expected_tail = "Cache-Control: private\r\n"
                                      "Expires: ex\r\n"
                                      "Last-Modified: lm\r\n"
                                      "Location: /l\r\n"
                                      "WWW-Authenticate: Basic realm=r\r\n"
                                      "Proxy-Authenticate: Basic realm=p\r\n"
                                      "Content-Encoding: gzip\r\n";
    const std::string expected_head = "HTTP/1.1 200 OK\r\n"
                                      "X-Cache: second\r\n"
                                      "Set-Cookie: id=7; path=/; secure; HttpOnly\r\n"
                                      "Server: nginx\r\n"
                                      "Content-Type: text/html\r\n"
                                      "Content-Length: 0\r\n";
    const std::string expected_end =
        "X-Cache: first\r\nAge: 12\r\nWarning: 110 - \"stale\"\r\n\r\n";
    for (int mode : {HEADER_MODE_CLIENT, HEADER_MODE_CLIENT_ALIAS}) {
        SCOPED_TRACE(mode);
        connection.keepalive_client = 1;
        EXPECT_EQ(written(head.get(), &connection, mode),
                  expected_head + expected_tail +
                      "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n" + expected_end);
        connection.keepalive_client = 0;
        EXPECT_EQ(written(head.get(), &connection, mode),
                  expected_head + expected_tail +
                      "Connection: close\r\nProxy-Connection: close\r\n" + expected_end);
    }
    // Other modes write the common headers only.
    EXPECT_EQ(written(head.get(), &connection, 3), expected_head + "\r\n");
}

TEST_F(HeaderWriter, RepeatedLinesGoOnAsTheyCameUnlessChangedHere)
{
    HeaderPtr head = response("HTTP/1.1 200 OK\r\n"
                              "Cache-Control: private\r\n"
                              "Expires: first\r\n"
                              "Cache-Control: max-age=60\r\n"
                              "Expires: second\r\n"
                              "Content-Encoding: gzip\r\n"
                              "Content-Encoding: br\r\n"
                              "\r\n");
    ASSERT_NE(head, nullptr);
    connection.keepalive_client = 1;
    std::string out = written(head.get(), &connection, HEADER_MODE_CLIENT);
    for (const char* line :
         {"Cache-Control: private\r\nCache-Control: max-age=60\r\n", "Expires: second\r\n",
          "Expires: first\r\n", "Content-Encoding: gzip\r\nContent-Encoding: br\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    // A value this proxy changed goes out as one line.
    free(head->content_encoding);
    head->content_encoding = strdup("gzip");
    out = written(head.get(), &connection, HEADER_MODE_CLIENT);
    EXPECT_NE(out.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("br"), std::string::npos) << out;
}

TEST_F(HeaderWriter, StatusLineUsesTheSystemsReasonPhrase)
{
    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {
        {404, "HTTP/1.1 404 Not Found\r\n"},
        {407, "HTTP/1.1 407 Authentication required\r\n"},
        {599, "HTTP/1.1 599 Unknown\r\n"},
    };
    for (const Case& c : cases) {
        HeaderPtr head = response("HTTP/1.0 " + std::to_string(c.code) + " Whatever\r\n\r\n");
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY), std::string(c.line) + "\r\n");
    }
}

TEST_F(HeaderWriter, LinesLongerThanTheFormatRoomAreCutThere)
{
    // As a formatted line is cut: its first 8191 bytes, without a line end.
    const std::string value(9000, 'v');
    HeaderPtr head = response("HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\n\r\n");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\n" + ("X-Long: " + value).substr(0, 8191) + "\r\n");
    HeaderPtr asked = request("GET http://h.test/" + value + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(asked, nullptr);
    std::string sent = written(asked.get(), &connection, HEADER_MODE_SERVER);
    EXPECT_EQ(sent.substr(0, 8192), ("GET /" + value).substr(0, 8191) + "H");
}

TEST_F(HeaderWriter, BodyNeverGoesOutWithBothLengths)
{
    HeaderPtr head = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(head, nullptr);
    // A handler that sets a length too still gets chunked coding alone.
    head->flags |= HEADER_LENGTH;
    head->content_length = 5;
    EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    head->chunked = 0;
    EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    free(head->content_type);
    head->content_type = strdup("");
    EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
}

TEST_F(HeaderWriter, FilteredHeadWritesTheKeptLinesInOrder)
{
    HeaderPtr head = response("HTTP/1.1 200 OK\r\nServer: s\r\nX-A: 1\r\n\r\n");
    ASSERT_NE(head, nullptr);
    head->filtered = {{1, "X-Z", "26"}, {0, "X-Hidden", "no"}, {1, "X-A", "1"}};
    head->flags |= HEADER_FILTERED;
    EXPECT_EQ(written(head.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\nX-Z: 26\r\nX-A: 1\r\n\r\n");
}

TEST_F(HeaderWriter, IcapHeadsPassTheirLinesWithoutTheCookieFilter)
{
    cookie_filter_check = [](int, CONNECTION_T*, CookieHeader&) { return false; };
    HeaderPtr icap(header_new(), http_header_free);
    icap->type = HEADER_ICAPREQUEST;
    icap->method = strdup("REQMOD");
    icap->url = strdup("icap://icap.test:1344/req");
    icap->proto = strdup("icap");
    icap->host = strdup("icap.test");
    icap->port = 1344;
    icap->encapsulated = strdup("req-hdr=0, null-body=120");
    icap->headers = {{1, "Allow", "204"}, {1, "Cookie", "a=1"}, {0, "Host", "icap.test"}};
    EXPECT_EQ(written(icap.get(), &connection, HEADER_MODE_SERVER),
              "REQMOD icap://icap.test:1344/req ICAP/1.0\r\n"
              "Allow: 204\r\n"
              "Cookie: a=1\r\n"
              "Host: icap.test:1344\r\n"
              "Connection: keep-alive\r\n"
              "Encapsulated: req-hdr=0, null-body=120\r\n"
              "\r\n");

    HeaderPtr answer = response("ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nSet-Cookie: x=1\r\n"
                                "Encapsulated: res-hdr=0\r\n\r\n");
    ASSERT_NE(answer, nullptr);
    answer->type = HEADER_ICAPRESPONSE;
    EXPECT_EQ(written(answer.get(), &connection, MODE_COMMON_ONLY),
              "ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nSet-Cookie: x=1\r\n\r\n");
}

TEST_F(HeaderWriter, CookieLinesGoToTheFilterWithTheirDirection)
{
    static std::vector<std::string> seen;
    seen.clear();
    cookie_filter_check = [](int direction, CONNECTION_T*, CookieHeader& cookie) {
        seen.push_back(std::to_string(direction) + ":" + cookie.Build());
        return true;
    };
    HeaderPtr req = request("GET / HTTP/1.1\r\nCookie: a=1\r\ncookie2: $Version=1\r\n"
                            "X-Cookie: no\r\n\r\n");
    ASSERT_NE(req, nullptr);
    req->host = strdup("h.test");
    written(req.get(), &connection, HEADER_MODE_SERVER);
    HeaderPtr resp = response("HTTP/1.1 200 OK\r\nSet-Cookie2: b=2; Path=/\r\n"
                              "SET-COOKIE: c=3\r\n\r\n");
    ASSERT_NE(resp, nullptr);
    written(resp.get(), &connection, HEADER_MODE_CLIENT);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:a=1", "1:", "0:b=2; path=/", "0:c=3"}));

    // A passing cookie without pairs is written only when it came as a line.
    resp->headers = {
        {0, "Set-Cookie", "flag"}, {0, "Set-Cookie", "d=4; Secure"}, {1, "Set-Cookie", "x="}};
    EXPECT_EQ(written(resp.get(), &connection, MODE_COMMON_ONLY),
              "HTTP/1.1 200 OK\r\nSet-Cookie: d=4; Secure\r\nSet-Cookie: x=\r\n\r\n");
}

TEST_F(HeaderWriter, RefusedCookieLinesAreLeftOutAndLogged)
{
    CapturedLog log(LOGLEVEL_COOKIEFILTER);
    cookie_filter_check = [](int, CONNECTION_T*, CookieHeader& cookie) {
        return cookie.pairs.empty() || cookie.pairs[0].first != "bad";
    };
    HeaderPtr req = request("GET http://www.example.test/ HTTP/1.1\r\nCookie: bad=1\r\n"
                            "Cookie: good=1\r\n\r\n");
    HeaderPtr resp = response("HTTP/1.1 200 OK\r\nSet-Cookie: bad=2\r\n\r\n");
    connection.request = req.get();
    std::string out = written(req.get(), &connection, HEADER_MODE_SERVER) +
                      written(resp.get(), &connection, MODE_COMMON_ONLY);
    EXPECT_EQ(out.find("bad"), std::string::npos);
    EXPECT_NE(out.find("Cookie: good=1\r\n"), std::string::npos);
    EXPECT_TRUE(log.has("blocked: outgoing to www.example.test"));
    EXPECT_TRUE(log.has("blocked: incoming from www.example.test"));
}

// ---- Variables and masking

TEST(HeaderVariables, EveryLineBecomesAPrefixedVariable)
{
    CONNECTION_T connection;
    HTTP_HEADER_LIST lines = {{1, "Accept-Language", "de"},    {0, "Host", "h"},
                              {1, "ACCEPT-language", "en"},    {1, std::string(2000, 'N'), "long"},
                              {0, "Cache-Control", "private"}, {0, "cache-control", "max-age=60"}};
    connection.variables["CLIENT[cache-control]"] = "from an earlier head";
    header_variables(&connection, "CLIENT", lines);
    EXPECT_EQ(connection.variables["CLIENT[accept-language]"], "en");
    EXPECT_EQ(connection.variables["CLIENT[host]"], "h");
    EXPECT_EQ(connection.variables["CLIENT[" + std::string(1023, 'n') + "]"], "long");
    EXPECT_EQ(connection.variables["CLIENT[cache-control]"], "private, max-age=60");
    EXPECT_EQ(connection.variables.size(), 4u);
}

TEST(HeaderMasking, CredentialsNeverShowInDumps)
{
    EXPECT_EQ(header_value_masked("Proxy-Authorization", "Basic am9lOnB3"), "Basic *****");
    EXPECT_EQ(header_value_masked("authorization", "token"), "*****");
    EXPECT_EQ(header_value_masked("Cookie2", "a=1"), "*****");
    EXPECT_EQ(header_value_masked("Set-Cookie", "a=1"), "*****");
    EXPECT_EQ(header_value_masked("X-Cookie", "a=1"), "a=1");
    EXPECT_EQ(header_masked("GET http://u:p@h/ HTTP/1.1\r\n"
                            "Proxy-Authorization: Basic am9lOnB3\r\n"
                            "Cookie:a=1\r\n"
                            "Host: h\r\n"
                            "Authorization: Negotiate abc def\n"
                            "\r\n"),
              "GET http://u:p@h/ HTTP/1.1\r\n"
              "Proxy-Authorization: Basic *****\r\n"
              "Cookie:*****\r\n"
              "Host: h\r\n"
              "Authorization: Negotiate *****\n"
              "\r\n");
}

// ---- Reading from a socket

// Sockets account their bytes in the process record when they go: a record
// of the test's own while it lives.
class ProcessRecord : public RuntimeScope
{
public:
    ProcessRecord()
    {
        global->stats.AddGroup("network", STAT_GROUP_PLAIN);
        global->stats.AddCounter("network", "bytes in", STAT_FILESIZE);
        global->stats.AddCounter("network", "bytes out", STAT_FILESIZE);
    }
};

// A connection whose client (and, when asked, server) is one end of a
// socket pair; the test writes to the other ends.
class HeaderGet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
        connection.client = new Socket(client_pair[0]);
    }
    void TearDown() override
    {
        delete connection.client;
        delete connection.server;
        connection.client = connection.server = nullptr;
        close_fd(client_pair[1]);
        close_fd(server_pair[1]);
    }
    void add_server()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_pair), 0);
        connection.server = new Socket(server_pair[0]);
    }
    static void close_fd(int& fd)
    {
        if (fd != -1) close(fd);
        fd = -1;
    }
    static void send_all(int fd, const std::string& bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // header_get as a string ("(null)" for NULL), and how long it took.
    std::string get(int side, int timeout)
    {
        auto start = std::chrono::steady_clock::now();
        result = HEAD_READ_REFUSED;
        char* text = header_get(&connection, side, timeout, &result);
        took = std::chrono::steady_clock::now() - start;
        std::string result = text_of(text);
        free(text);
        return result;
    }
    double seconds() const { return took.count(); }

    ProcessRecord record;
    CONNECTION_T connection;
    int client_pair[2] = {-1, -1};
    int server_pair[2] = {-1, -1};
    std::chrono::duration<double> took{};
    char line_[4096];
    HEAD_READ result = HEAD_READ_NOTHING;
};

TEST_F(HeaderGet, ReadsOneHeadSkippingLeadingBlankLines)
{
    send_all(client_pair[1], "\r\n\nGET / HTTP/1.1\r\nHost: a\n\nGET /2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET / HTTP/1.1\r\nHost: a\n\r\n");
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET /2 HTTP/1.1\r\n\r\n");
    EXPECT_LT(seconds(), 1.0);
}

// The reader and the parser end a head at the same line, so a body can
// never be taken for the next request.
TEST_F(HeaderGet, ALineStartingWithCrEndsNeitherTheReadNorTheParse)
{
    send_all(client_pair[1], "POST / HTTP/1.1\r\n\rX: y\r\nContent-Length: 5\r\n\r\nhello");
    std::string text = get(NET_SIDE_CLIENT, 5);
    EXPECT_EQ(text, "POST / HTTP/1.1\r\n\rX: y\r\nContent-Length: 5\r\n\r\n");
    HeaderPtr head = request(text);
    ASSERT_NE(head, nullptr);
    EXPECT_NE(head->flags & HEADER_MALFORMED, 0);
    EXPECT_EQ(head->content_length, 5u);
    EXPECT_STREQ(head->raw, text.c_str());
}

TEST_F(HeaderGet, PartialHeadIsReturnedAfterTheTimeOutOrTheEnd)
{
    send_all(client_pair[1], "GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_EQ(get(NET_SIDE_CLIENT, 1), "GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_EQ(result, HEAD_READ_CUT);
    EXPECT_GE(seconds(), 0.9);
    EXPECT_LT(seconds(), 1.5);

    send_all(client_pair[1], "GET /b HTTP/1.1\r\n");
    shutdown(client_pair[1], SHUT_WR);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET /b HTTP/1.1\r\n");
    EXPECT_EQ(result, HEAD_READ_CUT);
    EXPECT_LT(seconds(), 1.0);
}

// The time-out bounds the whole head: bytes that trickle in, or a line
// that never ends, cannot stretch it.
TEST_F(HeaderGet, SlowOrEndlessHeadEndsAtTheTimeOut)
{
    struct Case {
        const char* name;
        std::function<void(int fd, const std::atomic<bool>& stop)> send;
        std::string text;
        HEAD_READ result;
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: slow.test\r\n\r\n";
    const Case cases[] = {
        {"one byte every 50 ms",
         [&head](int fd, const std::atomic<bool>& stop) {
             for (size_t i = 0; i < head.size() && !stop; ++i) {
                 send_all(fd, head.substr(i, 1));
                 usleep(50 * 1000);
             }
         },
         "GET / HTTP/1.1\r\n", HEAD_READ_CUT},
        {"a line that never ends",
         [](int fd, const std::atomic<bool>& stop) {
             const std::string block(64, 'x');
             while (!stop) {
                 send_all(fd, block);
                 usleep(20 * 1000);
             }
         },
         "(null)", HEAD_READ_CUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::thread sender([&] { c.send(client_pair[1], stop); });
        std::string got = get(NET_SIDE_CLIENT, 1);
        stop = true;
        sender.join();
        EXPECT_EQ(got, c.text);
        EXPECT_EQ(result, c.result);
        EXPECT_GE(seconds(), 0.9);
        EXPECT_LT(seconds(), 1.5);
        connection.client->Clear(SOCKET_READ_BUFFER);
        while (recv(client_pair[0], line_, sizeof line_, MSG_DONTWAIT) > 0) {
        }
    }
}

// A flood without a newline is refused once it outgrows the head's room,
// not when the sender stops.
TEST_F(HeaderGet, FloodWithoutANewlineIsRefusedAtOnce)
{
    std::atomic<bool> stop{false};
    std::thread flood([this, &stop] {
        const std::string block(4096, 'x');
        while (!stop && send(client_pair[1], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    stop = true;
    EXPECT_EQ(result, HEAD_READ_REFUSED);
    EXPECT_LT(seconds(), 1.0);
    EXPECT_LE(connection.client->read_capacity, 2 * SOCKET_BUFFER_STEP);
    shutdown(client_pair[0], SHUT_RD);
    flood.join();
}

TEST_F(HeaderGet, NothingGivesNull)
{
    EXPECT_EQ(get(NET_SIDE_CLIENT, 1), "(null)");
    EXPECT_NE(result, HEAD_READ_REFUSED);
    EXPECT_GE(seconds(), 0.9);
    send_all(client_pair[1], "\r\n\r\n");
    close_fd(client_pair[1]);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    EXPECT_LT(seconds(), 1.0);
}

TEST_F(HeaderGet, HeadThatDoesNotFitIsRefusedAtOnce)
{
    // The longest head that fits: the buffer keeps a NUL after it.
    std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    std::string fits =
        start + std::string(HEADER_SIZE_MAX - 1 - start.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), static_cast<size_t>(HEADER_SIZE_MAX - 1));
    send_all(client_pair[1], fits);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), fits);
    EXPECT_NE(result, HEAD_READ_REFUSED);

    send_all(client_pair[1],
             start + std::string(HEADER_SIZE_MAX - start.size() - 4, 'f') + "\r\n\r\n");
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    EXPECT_EQ(result, HEAD_READ_REFUSED);
    EXPECT_LT(seconds(), 1.0);

    // A bare "\n" blank line also needs room for the "\r\n" written in its place.
    send_all(client_pair[1],
             start + std::string(HEADER_SIZE_MAX - start.size() - 4, 'f') + "\r\n\n");
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    EXPECT_EQ(result, HEAD_READ_REFUSED);

    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "X-Line: " + std::to_string(i) + "\r\n";
    send_all(client_pair[1], "GET / HTTP/1.1\r\n" + many);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    EXPECT_EQ(result, HEAD_READ_REFUSED);
    EXPECT_LT(seconds(), 1.0);
}

// Kept-alive clients: a head read after a longer one holds nothing of it,
// whole or cut short.
TEST_F(HeaderGet, HeadAfterALongerOneHoldsOnlyItsOwnLines)
{
    std::string start = "GET /long HTTP/1.1\r\nX-Fill: ";
    std::string longest =
        start + std::string(HEADER_SIZE_MAX - 1 - start.size() - 4, 'f') + "\r\n\r\n";
    send_all(client_pair[1], longest + "GET /short HTTP/1.1\r\n\r\nGET /cut HTTP/1.1\r\nX: y\r\n");
    close_fd(client_pair[1]);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), longest);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET /short HTTP/1.1\r\n\r\n");
    EXPECT_EQ(result, HEAD_READ_WHOLE);
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET /cut HTTP/1.1\r\nX: y\r\n");
    EXPECT_EQ(result, HEAD_READ_CUT);
}

TEST_F(HeaderGet, NulByteMakesTheHeadUnusable)
{
    send_all(client_pair[1], std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27));
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "(null)");
    EXPECT_EQ(result, HEAD_READ_REFUSED);
}

TEST_F(HeaderGet, ServerGoingAwayWhileTheClientIsReadIsDropped)
{
    add_server();
    close_fd(server_pair[1]);
    std::thread later([this] {
        usleep(300 * 1000);
        send_all(client_pair[1], "GET / HTTP/1.1\r\n\r\n");
    });
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET / HTTP/1.1\r\n\r\n");
    later.join();
    EXPECT_EQ(connection.server, nullptr);
}

// What the server sent before the client left is read first: a whole head
// is the server's answer, not a cut one.
TEST_F(HeaderGet, ClientGoingAwayEndsTheWaitForTheServer)
{
    struct Case {
        const char* sent;
        const char* text;
        HEAD_READ result;
    };
    const Case cases[] = {
        {"", "(null)", HEAD_READ_NOTHING},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", HEAD_READ_WHOLE},
        {"HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 200 OK\r\n", HEAD_READ_CUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        add_server();
        if (*c.sent != '\0') send_all(server_pair[1], c.sent);
        close_fd(client_pair[1]);
        EXPECT_EQ(get(NET_SIDE_SERVER, 5), c.text);
        EXPECT_EQ(result, c.result);
        EXPECT_LT(seconds(), 1.0);
        TearDown();
        SetUp();
    }
}

TEST_F(HeaderGet, EarlyClientBytesWaitWhileTheServerAnswers)
{
    add_server();
    send_all(client_pair[1], "GET /next HTTP/1.1\r\n\r\n");
    std::thread later([this] {
        usleep(300 * 1000);
        send_all(server_pair[1], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(get(NET_SIDE_SERVER, 5), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    later.join();
    EXPECT_EQ(get(NET_SIDE_CLIENT, 5), "GET /next HTTP/1.1\r\n\r\n");
}

TEST_F(HeaderGet, EarlyClientBytesAreKeptOnlyUpToTheReadAheadLimit)
{
    add_server();
    ASSERT_EQ(fcntl(client_pair[1], F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> answered{false};
    // The answer comes once the reader has taken no client byte for a while
    // past the limit, however slowly the machine runs.
    std::atomic<size_t> written{0};
    std::atomic<long long> last_write_ms{monotonic_ms()};
    std::thread flood([this, &answered, &written, &last_write_ms] {
        const std::string block(65536, 'x');
        while (!answered.load()) {
            ssize_t n = write(client_pair[1], block.data(), block.size());
            if (n > 0) {
                written += size_t(n);
                last_write_ms = monotonic_ms();
            } else {
                usleep(1000);
            }
        }
    });
    std::thread later([this, &written, &last_write_ms] {
        for (int waited = 0; waited < 4000; waited += 10) {
            if (written.load() > READAHEAD_LIMIT && monotonic_ms() - last_write_ms.load() > 500)
                break;
            usleep(10 * 1000);
        }
        send_all(server_pair[1], "HTTP/1.1 200 OK\r\n\r\n");
    });
    EXPECT_EQ(get(NET_SIDE_SERVER, 5), "HTTP/1.1 200 OK\r\n\r\n");
    answered = true;
    later.join();
    flood.join();
    EXPECT_GE(connection.client->read_pending, READAHEAD_LIMIT);
    EXPECT_LE(connection.client->read_pending, READAHEAD_LIMIT + unsigned(BLOCKSIZE));
}

TEST(HeaderSend, WritesToTheChosenSideUnlessTheClientIsGone)
{
    int client_pair[2];
    int server_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_pair), 0);
    ProcessRecord record;
    CONNECTION_T connection;
    connection.client = new Socket(client_pair[0]);
    connection.server = new Socket(server_pair[0]);
    HeaderPtr head = response("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_NE(head, nullptr);
    auto received = [](int fd) {
        char buffer[256];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    const std::string bytes = "HTTP/1.1 204 Unknown\r\n\r\n";

    header_send(head.get(), &connection, NET_SIDE_CLIENT, MODE_COMMON_ONLY);
    EXPECT_EQ(received(client_pair[1]), bytes);
    header_send(head.get(), &connection, NET_SIDE_SERVER, MODE_COMMON_ONLY);
    EXPECT_EQ(received(server_pair[1]), bytes);
    connection.flags |= CONNECTION_NOCLIENT;
    header_send(head.get(), &connection, NET_SIDE_CLIENT, MODE_COMMON_ONLY);
    EXPECT_EQ(received(client_pair[1]), "");
    header_send(head.get(), &connection, HEADER_SIDE_CLIENT_ALWAYS, MODE_COMMON_ONLY);
    EXPECT_EQ(received(client_pair[1]), bytes);

    delete connection.client;
    delete connection.server;
    close(client_pair[1]);
    close(server_pair[1]);
}

} // namespace
