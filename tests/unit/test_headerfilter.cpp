// The header filter: lines removed and added per direction, what it logs.
#include "headerfilter.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_scope.h"
#include "log.h"
#include "request.h"

namespace
{

struct RULE_TEXTS {
    std::string name;
    std::string value;
    std::string direction; // "client", "server" or both
    std::string profiles = "";
};

class HeaderFilterTest : public ::testing::Test
{
protected:
    void globals(bool allow_first)
    {
        globals_ = {{HEADERFILTER_ENABLED, "true"},
                    {HEADERFILTER_ALLOW_FIRST, allow_first ? "true" : "false"}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals_), 1), 1);
    }
    void rule(int list, const RULE_TEXTS& texts)
    {
        ASSERT_EQ(item_load(section, list,
                            {{HEADER_RULE_ENABLED, "true"},
                             {HEADER_RULE_PROFILES, texts.profiles},
                             {HEADER_RULE_NAME, texts.name},
                             {HEADER_RULE_VALUE, texts.value},
                             {HEADER_RULE_DIRECTION, texts.direction}},
                            globals_),
                  1);
    }
    // The filtered lines of a head as "Name: value|...".
    static std::string lines(const HEADER* head)
    {
        std::string text;
        for (const HTTP_HEADER& line : head->filtered)
            text += line.name + ": " + line.value + "|";
        return text;
    }

    FilterScope scope;
    HeaderSection section;
    FIELD_TEXTS globals_;
};

const char REQUEST[] = "GET http://a.test/ HTTP/1.1\r\nAccept-Language: de\r\n"
                       "User-Agent: t1\r\nCookie: id=secret\r\nX-Secret: up";
const char RESPONSE[] = "HTTP/1.1 200 OK\r\nX-Secret: down\r\nAccept-Language: en";

} // namespace

TEST_F(HeaderFilterTest, RulesApplyToTheirDirectionAndAddRulesAppend)
{
    globals(false);
    rule(HEADERFILTER_DENY, {"accept-language", "", "client"});
    rule(HEADERFILTER_DENY, {"cookie", "", "client"});
    rule(HEADERFILTER_DENY, {"^x-secret$", "", "server"});
    rule(HEADERFILTER_ALLOW, {"", "^id=", "client"});
    rule(HEADERFILTER_ADD, {"X-Added", "yes", "client"});
    rule(HEADERFILTER_ADD, {"X-Both", "1", "client,server"});
    rule(HEADERFILTER_ADD, {"X-Empty", "", "client,server"});
    rule(HEADERFILTER_ADD, {"X-Other", "1", "client,server", "guest"});
    scope.request(REQUEST);
    scope.response(RESPONSE);
    CapturedLog log(LOGLEVEL_HEADER);
    section.filter(scope.connection, HEADER_DIRECTION_REQUEST);
    section.filter(scope.connection, HEADER_DIRECTION_RESPONSE);

    // The cookie line is denied but allowed again by its value.
    EXPECT_EQ(lines(scope.connection->request),
              "User-Agent: t1|Cookie: id=secret|X-Secret: up|X-Added: yes|X-Both: 1|");
    EXPECT_EQ(lines(scope.connection->response), "Accept-Language: en|X-Both: 1|");
    EXPECT_TRUE(scope.connection->request->flags & HEADER_FILTERED);
    EXPECT_TRUE(scope.connection->response->flags & HEADER_FILTERED);
    EXPECT_TRUE(log.has("header: removed: from client: Accept-Language: de"));
    EXPECT_TRUE(log.has("header: removed: from server: X-Secret: down"));
    EXPECT_TRUE(log.has("header: added: to client: X-Added: yes"));
    EXPECT_TRUE(log.has("header: added: to server: X-Both: 1"));
}

TEST_F(HeaderFilterTest, AllowFirstWithoutAllowRulesKeepsOnlyAddedLinesAndMasksCredentials)
{
    globals(true);
    rule(HEADERFILTER_ADD, {"Cookie", "added=1", "client"});
    scope.request(REQUEST);
    CapturedLog log(LOGLEVEL_HEADER);
    section.filter(scope.connection, HEADER_DIRECTION_REQUEST);
    EXPECT_EQ(lines(scope.connection->request), "Cookie: added=1|");
    EXPECT_TRUE(log.has("removed: from client: User-Agent: t1"));
    EXPECT_TRUE(log.has("removed: from client: Cookie: *****"));
    EXPECT_TRUE(log.has("added: to client: Cookie: *****"));
    EXPECT_FALSE(log.has("secret"));
    EXPECT_FALSE(log.has("added=1"));
}

TEST_F(HeaderFilterTest, AHeadWithoutLinesIsStillMarkedAndGetsItsAddedLines)
{
    globals(false);
    rule(HEADERFILTER_ADD, {"X-Added", "yes", "server"});
    scope.request("GET http://a.test/ HTTP/1.1");
    scope.response("HTTP/1.1 204 No Content");
    section.filter(scope.connection, HEADER_DIRECTION_REQUEST);
    section.filter(scope.connection, HEADER_DIRECTION_RESPONSE);
    EXPECT_TRUE(scope.connection->request->flags & HEADER_FILTERED);
    EXPECT_EQ(lines(scope.connection->request), "");
    EXPECT_EQ(lines(scope.connection->response), "X-Added: yes|");
}

TEST_F(HeaderFilterTest, OffOrBypassedTheHeadIsLeftAsReceived)
{
    rule(HEADERFILTER_ADD, {"X-Added", "yes", "client"});
    scope.request(REQUEST);
    section.filter(scope.connection, HEADER_DIRECTION_REQUEST);
    EXPECT_EQ(scope.connection->request->flags & HEADER_FILTERED, 0) << "off";

    globals(true);
    rule(HEADERFILTER_ADD, {"X-Added", "yes", "client"});
    scope.connection->bypass = BYPASS_HEADER;
    section.filter(scope.connection, HEADER_DIRECTION_REQUEST);
    EXPECT_EQ(scope.connection->request->flags & HEADER_FILTERED, 0) << "bypassed";
    EXPECT_TRUE(scope.connection->request->filtered.empty());
}
