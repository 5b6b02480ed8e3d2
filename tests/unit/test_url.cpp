/*
 * Checks URL parsing, rebuilding, comparing, stripping and percent coding, the links made from a
 * path, dot-step resolution, and the comma-separated address argument of FTP. Nearly every test
 * walks a table of inputs and expected results, with SCOPED_TRACE naming the failing row. The
 * functions under test hand back heap memory, so results go through a smart pointer or through a
 * helper that copies the text and frees the original. Where exact bounds matter, inputs sit just
 * inside and just outside the limit or in buffers of exact size.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "log.h"
#include "test_support.h"
#include "url.h"

namespace
{

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;

// A refused text gives an empty pointer. The deleter is then not called, so callers can simply
// compare with nullptr.
UrlPtr parse(const char* text)
{
    return UrlPtr(url_parse(text), url_free);
}

// Takes ownership of the text and frees it. A null result becomes a readable mismatch, since
// building a std::string from a null pointer is undefined.
std::string take(char* text)
{
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

const char* or_null(const char* text)
{
    return text ? text : "(null)";
}

// Holds bare pointers, so the strings built at run time must outlive the table that refers to
// them.
struct ParseCase {
    const char* input;
    const char* user; // "(null)" when absent
    const char* password;
    const char* protocol;
    const char* host;
    const char* path;
    int port;
};

TEST(UrlParse, SplitsUrlsIntoTheirParts)
{
    const std::string long_password(200, 'p');
    const std::string password_url = "http://u:" + long_password + "@h/";
    // A password over 128 characters is cut to that length and the URL is still accepted. A user
    // name over the limit is refused instead, as the next test shows.
    const std::string kept_password(128, 'p');
    const std::string user(128, 'u');
    const std::string user_url = "http://" + user + ":p@h/";
    const std::string long_path = "http://h/" + std::string(3000, 'a');
    const std::string kept_path = "/" + std::string(3000, 'a');
    // The rows fix several choices. Protocol and host are lower-cased but credentials are not. The
    // first '@' ends the credentials, so "u:p@q@h" has host "q@h". A missing port falls back to
    // the protocol's, 80 or 21, or to 0 for gopher, while a colon with nothing behind it gives 0.
    // A colon or '@' after the first '/' belongs to the path.
    const ParseCase cases[] = {
        {"HTTP://u:p@SERVER:8080/a/b#frag", "u", "p", "http", "server", "/a/b", 8080},
        {"ftp://host", "(null)", "(null)", "ftp", "host", "/", 21},
        {"gopher://host/x", "(null)", "(null)", "gopher", "host", "/x", 0},
        {"http://host/wiki/A:B", "(null)", "(null)", "http", "host", "/wiki/A:B", 80},
        {"http://h/x@y", "(null)", "(null)", "http", "h", "/x@y", 80},
        {"http://U:P@h", "U", "P", "http", "h", "/", 80},
        {"http://:@h/", "", "", "http", "h", "/", 80},
        {"http://u:p@q@h/", "u", "p", "http", "q@h", "/", 80},
        {"http://u:a:b@h/", "u", "a:b", "http", "h", "/", 80},
        {"http://h:/x", "(null)", "(null)", "http", "h", "/x", 0},
        {"http://h:", "(null)", "(null)", "http", "h", "/", 0},
        {"http://h:1", "(null)", "(null)", "http", "h", "/", 1},
        {"http://h:65535/", "(null)", "(null)", "http", "h", "/", 65535},
        {"http://h:00080/", "(null)", "(null)", "http", "h", "/", 80},
        {"http://H\x01o st\xc3\xa9:81/", "(null)", "(null)", "http", "host", "/", 81},
        {"http://h/a b\tc\xff/?q=1#x y", "(null)", "(null)", "http", "h", "/abc/?q=1", 80},
        {password_url.c_str(), "u", kept_password.c_str(), "http", "h", "/", 80},
        {user_url.c_str(), user.c_str(), "p", "http", "h", "/", 80},
        {long_path.c_str(), "(null)", "(null)", "http", "h", kept_path.c_str(), 80},
        // The authority ends at the first '/', '?' or '#'.
        {"http://evil.test?@good.test/", "(null)", "(null)", "http", "evil.test", "/?@good.test/",
         80},
        {"http://evil.test#@good.test/", "(null)", "(null)", "http", "evil.test", "/", 80},
        {"http://host:80?x", "(null)", "(null)", "http", "host", "/?x", 80},
        {"http://u:p@h?q#f", "u", "p", "http", "h", "/?q", 80},
        {"http://127.0.0.1:8080/", "(null)", "(null)", "http", "127.0.0.1", "/", 8080},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.input);
        UrlPtr url = parse(c.input);
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(or_null(url->user), c.user);
        EXPECT_STREQ(or_null(url->password), c.password);
        EXPECT_STREQ(url->protocol, c.protocol);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_STREQ(url->path, c.path);
        EXPECT_EQ(url->port, c.port);
    }
}

// A port needs one to five digits and a value from 1 to 65535, so "00080" parses but "000080" does
// not. The row with 65616 would pass as port 80 if the value were cut to sixteen bits before the
// range check. A user name without a password is refused as well.
TEST(UrlParse, RefusesMalformedUrls)
{
    const std::string user129 = "http://" + std::string(129, 'u') + ":p@h/";
    const char* inputs[] = {
        "nocolon",
        "x:y",
        "x:yz",
        "http:",
        "http://host:80x",
        "http://host:80;x",
        // Numbers the resolver would read as an address, but no dotted quad.
        "http://2130706433/",
        "http://127.1/",
        "http://0x7f.1",
        "http://0x7f.0.0.1:80/",
        "http://u:p@0177.0.0.1/",
        "http://u@host/",
        "http://u@host:80/",
        "http://h:0/",
        "http://h:65536/",
        "http://h:65616/",
        "http://h:000080/",
        "http://h:99999999999999999999/",
        "http://h:+80/",
        "http://h:-1/",
        user129.c_str(),
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        // The temporary pointer frees a URL that was wrongly accepted, so a failing row leaks
        // nothing.
        EXPECT_EQ(parse(input), nullptr);
    }
}

TEST(UrlParse, DoesNotReadPastTheEndOfShortText)
{
    // Exact-size heap copies, so a read past the NUL trips the sanitizer.
    for (const char* input : {"a:", "a:b", "a:bc", "a:bcd", "a:bcd@", "a:bcd:"}) {
        SCOPED_TRACE(input);
        std::unique_ptr<char[]> copy(new char[strlen(input) + 1]);
        memcpy(copy.get(), input, strlen(input) + 1);
        // The result is not looked at; only the reads count. A refused text passes a null pointer
        // straight to url_free, which therefore has to accept one.
        url_free(url_parse(copy.get()));
    }
}

// The port is written even when the input left it out, as with 21 for ftp. The fragment is already
// gone after parsing.
TEST(UrlCreate, WritesSchemeHostPortAndPathWithoutCredentials)
{
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"HTTP://u:p@SERVER:8080/a/b#frag", "http://server:8080/a/b"},
        {"ftp://host", "ftp://host:21/"},
        {"http://h/x?y=1", "http://h:80/x?y=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        UrlPtr url = parse(c.input);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(take(url_create(url.get())), c.expected);
    }
}

TEST(UrlCreate, KeepsLongUrlsWholeAndRefusesLongerThanAHead)
{
    const std::string path = "/" + std::string(16000, 'a');
    UrlPtr url = parse(("http://h" + path).c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(take(url_create(url.get())), "http://h:80" + path);

    // Nine characters stand before the run of letters, so a text of 16382 characters is accepted
    // and one of 16383 is refused.
    EXPECT_NE(parse(("http://h/" + std::string(16373, 'a')).c_str()), nullptr);
    EXPECT_EQ(parse(("http://h/" + std::string(16374, 'a')).c_str()), nullptr);
}

// Returns 1 for equal, the reverse of strcmp. Because credentials count only when both sides have
// them, equality does not chain: "u:p@h" and "v:p@h" both equal plain "h" but not each other. Do
// not use it for sorting or as a key comparison.
TEST(Urlcmp, ComparesCredentialsOnlyWhenBothHaveThem)
{
    struct Case {
        const char* a;
        const char* b;
        int equal;
    } cases[] = {
        {"http://h/x", "HTTP://H:80/x", 1},      {"http://u:p@h/x", "http://h/x", 1},
        {"http://u:p@h/x", "http://u:p@h/x", 1}, {"http://u:p@h/x", "http://v:p@h/x", 0},
        {"http://u:p@h/x", "http://u:q@h/x", 0}, {"http://U:p@h/x", "http://u:p@h/x", 0},
        {"http://h/x", "http://h/X", 0},         {"http://h/x", "http://h:81/x", 0},
        {"http://h/x", "ftp://h:80/x", 0},       {"http://h/x", "http://g/x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        UrlPtr a = parse(c.a);
        UrlPtr b = parse(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(urlcmp(a.get(), b.get()), c.equal);
        // Swapping the arguments must not change the answer, even when only one side has
        // credentials.
        EXPECT_EQ(urlcmp(b.get(), a.get()), c.equal);
    }
}

TEST(UrlStrip, KeepsOnlyBytesFrom0x21To0x7F)
{
    // A writable array, because the stripping is done in place and the same pointer comes back.
    // The bytes 0x20 and 0x80 fall just outside the kept range, '!' and 0x7f just inside.
    char text[] = "\x01 a\x20!\x7f\x80~\xff\tb";
    EXPECT_EQ(url_strip(text), text);
    EXPECT_STREQ(text, "a!\x7f~b");
}

// The cut at '#' leaves "/a b" of "/a b#c d", and stripping then gives "/ab". A path that starts
// with '#' becomes an empty string, not null.
TEST(UrlPathFix, CutsAtFragmentStripsAndBoundsTheCopy)
{
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"/a b#c d", "/ab"},
        {"/x\xe4y?q#", "/xy?q"},
        {"#", ""},
        {std::string(3000, 'a'), std::string(3000, 'a')},
        {std::string(3000, 'a') + "#b", std::string(3000, 'a')},
    };
    for (const Case& c : cases) {
        // Shortens the trace, since some inputs run to 3000 characters.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(take(url_path_fix(c.input.c_str())), c.expected);
    }
}

// A space becomes '+', yet a real '+' is kept as it is, so the two cannot be told apart
// afterwards. Bytes from 0x80 up also pass through unchanged. The length is an upper bound: "ab"
// with 100 stops at its NUL.
TEST(UrlEncode, EncodesAllButTheKeptCharacters)
{
    struct Case {
        const char* input;
        size_t n;
        const char* expected;
    } cases[] = {
        {"a b&c", 5, "a+b%26c"},
        {"+,-./09AZaz", 11, "+,-./09AZaz"},
        {"?=&%#\"<>~_:", 11, "%3f%3d%26%25%23%22%3c%3e%7e%5f%3a"},
        {"\x01\x7f\x80\xff", 4, "%01%7f\x80\xff"},
        {"abcdef", 3, "abc"},
        {"ab", 100, "ab"},
        {"", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(url_encode(c.input, c.n)), c.expected);
    }
}

// Malformed escapes are not errors. A '%' takes the hex digits it finds among the next two
// characters within n: "%4z" gives byte 4, "%zz" gives byte 0, and a '%' in last place stays as it
// is. For "%41BC" a length of 2 sees only "%4", while 3 gives "A".
TEST(UrlDecode, DecodesPercentAndPlus)
{
    struct Case {
        std::string input;
        size_t n;
        std::string expected; // compared byte for byte up to the final NUL
    } cases[] = {
        {"a+b%26c", 7, "a b&c"},
        {"%41%62%7A", 9, "Abz"},
        {"x%4", 3, "x\x04"},
        {"%4z", 3, "\x04"},
        {"%zz", 3, std::string(1, '\0')},
        {"a%zzb", 5, std::string("a\0b", 3)},
        {"ab%", 3, "ab%"},
        {"%", 1, "%"},
        {"abcdef", 3, "abc"},
        {"%41BC", 2, "\x04"},
        {"%41BC", 3, "A"},
        {"a+%2B", 5, "a +"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // An exact-size copy without a NUL: decoding must stay inside n.
        std::unique_ptr<char[]> copy(new char[c.n]);
        // The input's NUL is copied only when n exceeds the text, as in the empty row with n = 4.
        // There decoding has to stop at that NUL, because the bytes behind it are uninitialized.
        memcpy(copy.get(), c.input.data(), std::min(c.n, c.input.size() + 1));
        char* decoded = url_decode(copy.get(), c.n);
        // Compares by length, since a decoded zero byte, as in "a%zzb", would end a C string
        // comparison early. The extra byte checks the terminator.
        EXPECT_EQ(std::string(decoded, c.expected.size() + 1), c.expected + std::string(1, '\0'));
        free(decoded);
    }
}

// Plus signs are left out because encoding keeps them and decoding would turn them into spaces.
TEST(UrlDecode, UndoesEncodingOfTextWithoutPlus)
{
    const std::string text = "a b&c/d?e=f\x01\xff%";
    char* encoded = url_encode(text.c_str(), text.size());
    EXPECT_EQ(take(url_decode(encoded, strlen(encoded))), text);
    free(encoded);
}

// Each link leads to the path up to its own step, with a closing slash, and repeated slashes count
// as one. The same name is written in two ways: percent-encoded inside href and HTML-escaped in
// the visible text.
TEST(PathToUrl, LinksEveryStepOfThePath)
{
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"/a/b", "<a href=\"/\">/</a><a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>"},
        {"//a//b/", "<a href=\"/\">/</a><a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>"},
        {"/", "<a href=\"/\">/</a>"},
        {"", "<a href=\"/\">/</a>"},
        {"/x\"><script>&/",
         "<a href=\"/\">/</a><a "
         "href=\"/x%22%3e%3cscript%3e%26/\">x&quot;&gt;&lt;script&gt;&amp;/</a>"},
        {"/a b", "<a href=\"/\">/</a><a href=\"/a+b/\">a b/</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(path_to_url(c.input.c_str())), c.expected);
    }
}

TEST(PathToUrl, EndsTheChainBeforeALinkLongerThan511Characters)
{
    // A first step's link is "<a href=\"/" + name + "/\">" + name + "/</a>": 2 * name + 18.
    const std::string fits(246, 'a');
    const std::string root = "<a href=\"/\">/</a>";
    const std::string first = "<a href=\"/" + fits + "/\">" + fits + "/</a>";
    // 246 letters make a link of 2 * 246 + 18 = 510 characters, which fits. One letter more makes
    // 512, so only the root link is left.
    EXPECT_EQ(take(path_to_url(("/" + fits).c_str())), root + first);
    EXPECT_EQ(take(path_to_url(("/" + fits + "b").c_str())), root);
    // Deeper links hold the whole path, so none after the first too long one.
    const std::string deep = "/" + fits + "/" + std::string(200, 'b') + "/c";
    // The second link would take 665 characters. The third, for "c", would need only 468 but is
    // left out too, because the chain stops at the first link that does not fit.
    EXPECT_EQ(take(path_to_url(deep.c_str())), root + first);
}

// A ".." at the root stays there, and "..." is an ordinary name. A closing slash survives:
// "/a/b/../../c/./" drops b, then a, keeps c and ends as "/c/".
TEST(ResolvePath, ResolvesDotAndDotDotSteps)
{
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"/a/./b/../c/", "/a/c/"},  {"/a/b/c", "/a/b/c"}, {"/", "/"},
        {"//a//b", "/a/b"},         {"/..", "/"},         {"/../a", "/a"},
        {"/a/../..", "/"},          {"/a/..", "/"},       {"/a/../", "/"},
        {"/a/b/../../c/./", "/c/"}, {"/.../a", "/.../a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(resolve_path(c.input)), c.expected);
    }
}

// Takes the port in host order and stores it in network order, as a socket address requires.
sockaddr_in ipv4(const char* address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

// The port goes out high byte first: 1025 is 4 * 256 + 1 and becomes "4,1", while 21 becomes
// "0,21".
TEST(Ftpport, CreateWritesAddressBytesThenPortBytes)
{
    struct Case {
        const char* address;
        int port;
        const char* expected;
    } cases[] = {
        {"192.168.1.2", 1025, "192,168,1,2,4,1"},
        {"0.0.0.0", 65535, "0,0,0,0,255,255"},
        {"10.0.0.255", 21, "10,0,0,255,0,21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        sockaddr_in addr = ipv4(c.address, c.port);
        EXPECT_EQ(take(ftpport_create(&addr)), c.expected);
    }
}

// Runs in a child so that the changed log settings do not reach other tests and the output can be
// captured.
TEST(Ftpport, CreateLogsTheArgumentAtDebugLevel)
{
    CHILD_RESULT child = run_in_child([] {
        loglevel |= LOGLEVEL_DEBUG;
        daemonize = 0;
        sockaddr_in addr = ipv4("192.168.1.2", 1025);
        free(ftpport_create(&addr));
    });
    ASSERT_TRUE(child.exited);
    EXPECT_NE(child.out.find("ftp: ftpport_create: 192,168,1,2,4,1"), std::string::npos);
}

// Empty fields are skipped, so "1,,2,3,4,5,6" still has six and gives port 5 * 256 + 6 = 1286.
// Text after the last number is ignored, which lets the end of a server reply such as "195,80)."
// through as 195 * 256 + 80 = 50000.
TEST(Ftpport, ParseReadsSixFields)
{
    struct Case {
        const char* text;
        const char* address;
        int port;
    } cases[] = {
        {"192,168,1,2,4,1", "192.168.1.2", 1025}, {"1,,2,3,4,5,6", "1.2.3.4", 1286},
        {",10,0,0,1,0,21,", "10.0.0.1", 21},      {"127,0,0,1,195,80).", "127.0.0.1", 50000},
        {" 1, 2, 3, 4, 0, 1", "1.2.3.4", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<sockaddr_in, decltype(&free)> addr(ftpport_parse(c.text), free);
        ASSERT_NE(addr, nullptr);
        sockaddr_in expected = ipv4(c.address, c.port);
        EXPECT_EQ(addr->sin_family, AF_INET);
        EXPECT_EQ(addr->sin_addr.s_addr, expected.sin_addr.s_addr);
        EXPECT_EQ(ntohs(addr->sin_port), c.port);
    }
}

// Fields must lie between 0 and 255. A zero port byte is fine by itself, but both together make
// port 0, which is refused.
TEST(Ftpport, ParseRefusesWrongFieldCountsAndValues)
{
    const char* texts[] = {
        "1,2,3,4,5",
        "1,2,3,4,5,6,7",
        "",
        ",,,",
        "256,1,1,1,1,1",
        "1,1,1,1,1,256",
        "1,1,1,-1,1,1",
        "1,1,1,1,99999999999999999999,1",
        "1,2,3,4,0,0",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        sockaddr_in* addr = ftpport_parse(text);
        EXPECT_EQ(addr, nullptr);
        // Does nothing for the expected null, and releases the address if a row is wrongly
        // accepted.
        free(addr);
    }
}

// 40001 is 156 * 256 + 65, so both port bytes are non-zero and differ; swapping them on either
// side would show.
TEST(Ftpport, ParseUndoesCreate)
{
    sockaddr_in addr = ipv4("172.16.254.3", 40001);
    std::string text = take(ftpport_create(&addr));
    std::unique_ptr<sockaddr_in, decltype(&free)> parsed(ftpport_parse(text.c_str()), free);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->sin_addr.s_addr, addr.sin_addr.s_addr);
    EXPECT_EQ(parsed->sin_port, addr.sin_port);
}

} // namespace
