/*
 * Checks how a request is matched to the web interface and allowed to act on it: address forms,
 * Referer and Origin lines, signed token, page name and a small number parser. The request tests
 * write a raw head, let Request parse it into a fresh connection and hand that to the function
 * under test; the others pass plain strings. They read the global interfacehost, and one test sets
 * proxyhost and empties it again.
 */
#include "interface.h"

#include <gtest/gtest.h>

#include <string>

#include "cgimap.h"
#include "connection.h"
#include "global.h"
#include "header.h"

namespace
{

// Owns the connection and its parsed head for one case. The destructor frees the head and clears
// the pointer first, so connection_free never meets a stale one. Do not copy an instance: both
// copies would free the same objects.
struct Request {
    CONNECTION_T* connection = connection_new();
    explicit Request(const std::string& text)
    {
        connection->request = http_header_parse_request(text.c_str());
    }
    ~Request()
    {
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
    }
};

TEST(Interface, RecognisesTheThreeFormsOfAddress)
{
    const std::string host = interfacehost;
    struct {
        std::string head;
        bool recognised;
        // Checked after the call because recognition can change the type: a plain path whose Host
        // names the interface ends as HEADER_PROXY, while a Host with .x added is not recognised
        // and ends as HEADER_TRANSPARENT.
        int type_after;
    } cases[] = {
        {"GET http://" + host + "/stats HTTP/1.1\r\n", true, HEADER_PROXY},
        {"GET http://ZELVANTOR.Config/ HTTP/1.1\r\n", true, HEADER_PROXY},
        {"GET http://other.example/ HTTP/1.1\r\nHost: " + host + "\r\n", false, HEADER_PROXY},
        {"GET /" + host + " HTTP/1.1\r\nHost: x\r\n", true, HEADER_TRANSPARENT},
        {"GET /" + host + "/stats HTTP/1.1\r\nHost: x\r\n", true, HEADER_TRANSPARENT},
        {"GET /" + host + "?a HTTP/1.1\r\nHost: x\r\n", true, HEADER_TRANSPARENT},
        {"GET /" + host + "x/y HTTP/1.1\r\nHost: x\r\n", false, HEADER_TRANSPARENT},
        {"GET /stats HTTP/1.1\r\nHost: " + host + "\r\n", true, HEADER_PROXY},
        {"GET /stats HTTP/1.1\r\nHost: " + host + ":8080\r\n", true, HEADER_PROXY},
        {"GET /stats HTTP/1.1\r\nHost: " + host + ".x\r\n", false, HEADER_TRANSPARENT},
    };
    for (const auto& c : cases) {
        Request request(c.head + "\r\n");
        ASSERT_NE(request.connection->request, nullptr) << c.head;
        EXPECT_EQ(interface_request(request.connection), c.recognised) << c.head;
        EXPECT_EQ(request.connection->request->type, c.type_after) << c.head;
    }
}

TEST(Interface, RefererAndOriginMustNameTheInterfaceOrTheProxy)
{
    // This is global state and has to be emptied at the end. The checks in between are EXPECTs, so
    // a failing one still reaches that line; an ASSERT would return before it.
    snprintf(proxyhost, sizeof(proxyhost), "proxy.test");
    const std::string host = interfacehost;
    const char* own = "http://zelvantor.config/";
    struct {
        const char* referer; // null: no Referer line
        const char* origin;  // null: no Origin line
        // A Referer needs a slash after the name or port, so own passes and the same text without
        // its slash fails. A good Origin does not make up for a missing Referer, and an empty
        // Origin line is refused where an absent one is not.
        int accepted;
    } cases[] = {
        {nullptr, nullptr, 0},
        {own, nullptr, 1},
        {"HTTP://ZELVANTOR.CONFIG:80/x", nullptr, 1},
        {"http://zelvantor.config", nullptr, 0},
        {"http://zelvantor.config.evil/", nullptr, 0},
        {"https://zelvantor.config/", nullptr, 0},
        {"http://proxy.test:3128/", nullptr, 1},
        {"http://proxy.testing/", nullptr, 0},
        {"http://evil.example/", nullptr, 0},
        // An origin has no path: the bare prefix is the usual form.
        {own, "http://zelvantor.config", 1},
        {own, "http://proxy.test:3128", 1},
        {own, "http://evil.example", 0},
        {own, "http://zelvantor.config.evil", 0},
        {own, "null", 0},
        {own, "", 0},
        {nullptr, "http://zelvantor.config", 0},
    };
    for (const auto& c : cases) {
        std::string head = "GET http://" + host + "/ HTTP/1.1\r\n";
        if (c.referer != nullptr) head += std::string("Referer: ") + c.referer + "\r\n";
        if (c.origin != nullptr) head += std::string("Origin: ") + c.origin + "\r\n";
        Request request(head + "\r\n");
        EXPECT_EQ(interface_check_referer(request.connection), c.accepted)
            << (c.referer ? c.referer : "(none)") << " origin " << (c.origin ? c.origin : "(none)");
    }
    // Every Origin line counts, not only the first.
    Request twice("GET http://" + host + "/ HTTP/1.1\r\nReferer: " + own +
                  "\r\nOrigin: http://zelvantor.config\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_EQ(interface_check_referer(twice.connection), 0);
    proxyhost[0] = '\0';
}

TEST(Interface, TokenHoldsUntilItsExpiryForItsOwnUserAndPassword)
{
    std::string token = interface_token("admin", "secret", 5000);
    EXPECT_TRUE(interface_token_valid(token, "admin", "secret", 4000));
    // The expiry second itself still counts: 5000 passes, 5001 fails.
    EXPECT_TRUE(interface_token_valid(token, "admin", "secret", 5000));
    EXPECT_FALSE(interface_token_valid(token, "admin", "secret", 5001));
    EXPECT_FALSE(interface_token_valid(token, "admin", "secreT", 4000));
    EXPECT_FALSE(interface_token_valid(token, "admim", "secret", 4000));
    // A later expiry written over the stamp does not carry the signature.
    std::string moved = "9999" + token.substr(token.find('.'));
    // Only the stamp before the first dot differs from a good token here.
    EXPECT_FALSE(interface_token_valid(moved, "admin", "secret", 4000));
    for (const char* bad : {"", ".", "5000.", "abc.def", "5000"})
        EXPECT_FALSE(interface_token_valid(bad, "admin", "secret", 4000)) << bad;
    // Nothing in it gives the password away.
    EXPECT_EQ(token.find("secret"), std::string::npos);
}

TEST(Interface, PageMatchStopsAtTheRememberedQuestionMark)
{
    const size_t none = std::string::npos;
    // The third argument is the index of the question mark: /stats fills 0 to 5, so 6 ends the
    // comparison there. With npos the query counts as part of the path and the match fails.
    EXPECT_TRUE(interface_page_matches("/stats", "/stats?x=1", 6));
    EXPECT_FALSE(interface_page_matches("/stats", "/stats?x=1", none));
    EXPECT_TRUE(interface_page_matches("/stats", "/STATS", none));
    EXPECT_FALSE(interface_page_matches("/stats", "/?x", 1));
    EXPECT_FALSE(interface_page_matches("/config", "/config?x", none));
}

TEST(Interface, XatoiTellsEmptyFromZero)
{
    // No text gives -1, text without a leading digit gives 0, and digits are read up to the first
    // other character.
    EXPECT_EQ(xatoi(""), -1);
    EXPECT_EQ(xatoi("abc"), 0);
    EXPECT_EQ(xatoi("42x"), 42);
}

} // namespace
