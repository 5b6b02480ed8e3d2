/*
 * Checks how CGIMap turns a query string into names and values, and how cgi_arguments_masked hides
 * password values. Each parsing case goes through parsed(), which rebuilds a plain map by asking
 * has() and get() for a fixed list of names, so a new case needs its names on that list.
 */
#include "cgimap.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{

std::map<std::string, std::string> parsed(const char* text)
{
    CGIMap args(text);
    std::map<std::string, std::string> result;
    for (const char* name : {"a", "b", "k", "k=v", "x y", "", "c"})
        if (args.has(name)) result[name] = args.get(name);
    return result;
}

TEST(CGIMap, ParsesPairsAtTheLastEqualsWithLaterNamesWinning)
{
    using Map = std::map<std::string, std::string>;
    struct {
        const char* text;
        Map expected;
    } cases[] = {
        {"a=1&b=x%3Dy&a=2", Map{{"a", "2"}, {"b", "x=y"}}},
        {"k=v=w", Map{{"k=v", "w"}}},
        {"a&b=1", Map{{"b", "1"}}},
        {"x+y=1+2&c=", Map{{"x y", "1 2"}, {"c", ""}}},
        {"=v&&a=1&", Map{{"", "v"}, {"a", "1"}}},
        {"", Map{}},
        {nullptr, Map{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(CGIMap, AbsentNameReadsEmptyAndGetDoesNotAddIt)
{
    CGIMap args("a=1");
    EXPECT_EQ(args.get("missing"), "");
    EXPECT_FALSE(args.has("missing"));
    // operator[] adds the missing name, unlike get(), so this has to follow the has() check above.
    EXPECT_EQ(args["missing"], "");
    EXPECT_TRUE(args.has("missing"));
}

TEST(CGIMap, PasswordValuesMaskedInLogText)
{
    EXPECT_EQ(cgi_arguments_masked("username=admin&password=secret&x=1"),
              "username=admin&password=********&x=1");
    // The name is matched decoded (%77 is w) but written back as it was spelled.
    EXPECT_EQ(cgi_arguments_masked("pass%77ord=s"), "pass%77ord=********");
    EXPECT_EQ(cgi_arguments_masked("a"), "a");
}

} // namespace
