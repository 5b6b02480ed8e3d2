/*
 * Checks compiling, matching, expanding and replacing with regular expressions, along with plain
 * string replacement and the option letters. Compiled patterns and matches are held by owners that
 * call the library's own free functions. Most checks are tables of cases run through two helpers:
 * one replaces over a whole buffer and returns the count and the text, the other expands a
 * replacement for a single match. What could hang, crash or change process-wide settings runs in a
 * child process, which reports through its exit status and output.
 */
#include "regexp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// unique_ptr does not call its deleter on null, so a failed compile or a missing match needs no
// check before it goes out of scope. That matters for reg_free, which is fatal on null.
struct SubFree {
    void operator()(regex_sub_t* sub) const { reg_sub_free(sub); }
};
using Sub = std::unique_ptr<regex_sub_t, SubFree>;

struct MatchFree {
    void operator()(regmatch_sub_t* match) const { reg_sub_match_free(match); }
};
using Match = std::unique_ptr<regmatch_sub_t, MatchFree>;

struct RegFree {
    void operator()(regex_t* re) const { reg_free(re); }
};
using Re = std::unique_ptr<regex_t, RegFree>;

// Returns a value, so it can't use ASSERT: a failed compile is recorded, and the null still
// reaches the caller.
Sub compile(const char* pattern, int options)
{
    Sub sub(reg_sub_compile(pattern, options));
    EXPECT_NE(sub, nullptr) << pattern;
    return sub;
}

std::string content(const Filebuf& buffer)
{
    // Built from the size, not up to a terminator, so NUL bytes in the buffer survive the
    // comparison.
    return buffer.data != nullptr ? std::string(buffer.data, buffer.size) : std::string();
}

struct REPLACED {
    int count;
    std::string text;
};

REPLACED replace(const char* pattern, int options, const char* replacement, const std::string& body,
                 VARIABLE_MAP* variables = nullptr)
{
    Sub sub = compile(pattern, options);
    // No case expects a count of -1, so a pattern that fails to compile can't pass as one without
    // matches.
    if (sub == nullptr) return {-1, ""};
    Filebuf buffer;
    // An empty body is not added at all, so reg_replace also gets a buffer that was never filled.
    if (!body.empty()) buffer.Add(body.data(), static_cast<int>(body.size()));
    int count = reg_replace(&buffer, sub.get(), replacement, variables);
    return {count, content(buffer)};
}

std::string parse(const char* pattern, const char* subject, const char* replacement,
                  VARIABLE_MAP* variables = nullptr)
{
    Sub sub = compile(pattern, 0);
    Match match(reg_sub_exec(sub.get(), subject));
    EXPECT_NE(match, nullptr) << pattern;
    char* text = reg_sub_parse(match.get(), replacement, variables);
    std::string result(text);
    // The expanded text is the caller's to release, with free and not delete, once it has been
    // copied.
    free(text);
    return result;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs checks that would never end on a fault in a child, for at most
// `seconds`; the child's failures are shown with its output.
void expect_ends_within(int seconds, const std::function<void()>& checks)
{
    CHILD_RESULT child = run_in_child(
        [&] {
            checks();
            // Failures recorded in the child don't reach the parent's test state, so the exit
            // status carries them over. _exit also keeps the child from running the parent's exit
            // handlers.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        seconds);
    EXPECT_TRUE(child.exited && child.status == 0)
        << (child.exited ? "" : "did not end in time\n") << child.out;
}

// With the whole match these make 16 substrings, the most that reg_sub_exec reports.
const char* const FIFTEEN_GROUPS = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)";

} // namespace

TEST(RegexpCompile, FailedCompileLogsTheLineAndReturnsNull)
{
    for (bool native : {false, true}) {
        CHILD_RESULT child = run_in_child([native] {
            // The time zone and frozen clock make the log line's time predictable; setting them in
            // the child leaves other tests alone.
            setenv("TZ", "UTC", 1);
            tzset();
            daemonize = 0;
            clock_freeze(1797243630); // 2026-12-14 10:20:30 UTC
            bool failed =
                native ? reg_sub_compile("(", 15) == nullptr : reg_compile("(", 1) == nullptr;
            // Status 3 means that the broken pattern compiled, which sets that fault apart from a
            // wrong log line.
            _exit(failed ? 0 : 3);
        });
        EXPECT_TRUE(child.exited && child.status == 0) << "native " << native;
        EXPECT_EQ(child.out,
                  "2026 12 14 10:20:30 [0] error: failed to compile regular expression: ( "
                  "(missing closing parenthesis at offset 1)\n")
            << "native " << native;
    }
}

TEST(RegexpExec, FlagOneMatchesRegardlessOfCase)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"hello", "say HeLLo there", true},
        {"^WWW\\.example\\.", "www.Example.com", true},
        {"[a-c]+z", "xxABCZ", true},
        {"^abc$", "xabc", false},
        {"abc", "", false},
    };
    for (const auto& c : cases) {
        Re re(reg_compile(c.pattern, 1));
        ASSERT_NE(re, nullptr) << c.pattern;
        // reg_exec returns 0 for a match.
        EXPECT_EQ(reg_exec(re.get(), c.text) == 0, c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(RegexpExec, FreeingNullIsFatal)
{
    CHILD_RESULT child = run_in_child([] { reg_free(nullptr); });
    // Either a signal or a non-zero status will do; only a clean exit fails.
    EXPECT_FALSE(child.exited && child.status == 0);
}

TEST(RegexpSubExec, ReportsTheMatchAndItsGroups)
{
    // Only the second branch matches "xxb". Group 1 takes no part and is reported as an empty
    // string, not null, so null can mark the end of the list. The count of 3 is the whole match
    // and both groups, and end is the offset just past the match.
    Sub sub = compile("(a)|(b)", 0);
    Match match(reg_sub_exec(sub.get(), "xxb"));
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->start, 2);
    EXPECT_EQ(match->end, 3);
    EXPECT_EQ(match->count, 3);
    EXPECT_STREQ(match->substrings[0], "b");
    EXPECT_STREQ(match->substrings[1], "");
    EXPECT_STREQ(match->substrings[2], "b");
    EXPECT_EQ(match->substrings[3], nullptr);

    // The temporary owner frees the match if there is one after all.
    EXPECT_EQ(Match(reg_sub_exec(sub.get(), "xyz")), nullptr);
}

TEST(RegexpSubExec, MoreGroupsThanRoomForFifteenIsNoMatch)
{
    // The limit is on the groups that take part, not on those in the pattern. Without a "p" the
    // optional sixteenth is left out and the count is 16; with it 17 substrings would be needed,
    // and the call reports no match instead of a shortened list.
    std::string sixteen = std::string(FIFTEEN_GROUPS) + "(p)?";
    Sub sub = compile(sixteen.c_str(), 0);
    Match fifteen_took_part(reg_sub_exec(sub.get(), "abcdefghijklmno"));
    ASSERT_NE(fifteen_took_part, nullptr);
    EXPECT_EQ(fifteen_took_part->count, 16);
    EXPECT_EQ(Match(reg_sub_exec(sub.get(), "abcdefghijklmnop")), nullptr);
}

TEST(RegexpSubParse, ExpandsGroupsEscapesAndVariables)
{
    // VALUE holds a group reference and an escape, so a second pass over inserted values would
    // show.
    VARIABLE_MAP variables = {{"USERNAME", "bob"}, {"VALUE", "$1\\t"}};
    struct Case {
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"$2$1", "ba"},
        {"$0", "ab"},
        {"$$5", "$5"},
        {"cost$", "cost$"},
        {"[$3][$9][$x][$/]", "[][][][]"},
        {"\\t", "\t"},
        {"\\a\\e\\f\\n\\r", "\a\x1b\f\n\r"},
        {"\\\\", "\\"},
        {"\\$1", "$1"},
        {"\\q", "q"},
        {"end\\", "end"},
        {"@USERNAME@ $1", "bob a"},
        {"a@@b", "a@b"},
        {"<@NOBODY@>", "<>"},
        // A value goes in as it is: never read for groups or escapes.
        {"@VALUE@", "$1\\t"},
        {"\\@USERNAME@", "@USERNAME@"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse("(a)(b)", "xaby", c.replacement, &variables), c.expected) << c.replacement;
}

TEST(RegexpSubParse, CharactersAfterNineNameGroupsTenToFifteen)
{
    // The group number is the character's distance from '0': ':' gives 10 and '?' gives 15. 'A'
    // would be 17, which is no group, so it adds nothing.
    EXPECT_EQ(parse(FIFTEEN_GROUPS, "abcdefghijklmno", "$9$:$;$<$=$>$?$A"), "ijklmno");
}

TEST(RegexpReplace, ReplacesEveryMatch)
{
    VARIABLE_MAP variables = {{"USERNAME", "bob"}};
    struct Case {
        const char* pattern;
        // The bits are those pcre_options gives for letters: 0x1 i, 0x2 m, 0x4 s, 0x8 x, 0x200 u,
        // and 15 for the first four together. With 0x200 "a+" takes as little as it can, so "aaa"
        // has three matches instead of one.
        int options;
        // Null deletes each match, as an empty text does.
        const char* replacement;
        const char* body;
        int count;
        const char* expected;
    } cases[] = {
        {"(a)(b)", 0, "$2$1", "xaby", 1, "xbay"},
        // Each search starts a new subject, so '^' matches where the last match ended.
        {"^a", 0, "", "aaa", 3, ""},
        {"^a", 0, "-", "aab", 2, "--b"},
        {"b", 0, nullptr, "abcb", 2, "ac"},
        {"o", 0, "[@USERNAME@]", "foo", 2, "f[bob][bob]"},
        {"z", 0, "Q", "abc", 0, "abc"},
        {"z", 0, "Q", "", 0, ""},
        {"A", 0x1, "-", "aA", 2, "--"},
        {"^b", 0x2, "-", "a\nb", 1, "a\n-"},
        {"a$", 0, "-", "a\nb", 0, "a\nb"},
        {"a$", 0x2, "-", "a\nb", 1, "-\nb"},
        {"a.b", 0, "-", "a\nb", 0, "a\nb"},
        {"a.b", 0x4, "-", "a\nb", 1, "-"},
        {"a b # comment", 0x8, "-", "ab", 1, "-"},
        {"a+", 0x200, "-", "aaa", 3, "---"},
        {"a+", 0, "-", "aaa", 1, "-"},
        {"<A\\ HREF=\"(.*)\">", 15, "[$1]", "<a href=\"u\">", 1, "[u]"},
    };
    for (const auto& c : cases) {
        REPLACED replaced = replace(c.pattern, c.options, c.replacement, c.body, &variables);
        EXPECT_EQ(replaced.count, c.count) << c.pattern << " on " << c.body;
        EXPECT_EQ(replaced.text, c.expected) << c.pattern << " on " << c.body;
    }
}

TEST(RegexpReplace, EmptyMatchesStepOverOneByteAndEnd)
{
    // After an empty match the search must move on by a byte, or it would find the same match for
    // ever. "a*" on "baaa" matches empty before the "b", then "aaa", then empty at the end, which
    // gives "-b--" and a count of 3.
    expect_ends_within(20, [] {
        struct Case {
            const char* pattern;
            const char* body;
            int count;
            const char* expected;
        } cases[] = {
            {"x*", "abc", 4, "-a-b-c-"},
            {"a*", "baaa", 3, "-b--"},
            {"x*", "", 1, "-"},
            {"(?=b)", "abab", 2, "a-ba-b"},
        };
        for (const auto& c : cases) {
            REPLACED replaced = replace(c.pattern, 0, "-", c.body);
            EXPECT_EQ(replaced.count, c.count) << c.pattern << " on " << c.body;
            EXPECT_EQ(replaced.text, c.expected) << c.pattern << " on " << c.body;
        }

        // A search per byte must not rescan the rest of the body each time.
        // A quarter MiB shows a rescan (minutes) and stays well inside the
        // whole call's match time limit on a loaded machine.
        std::string body(1 << 18, 'a');
        auto start = std::chrono::steady_clock::now();
        REPLACED replaced = replace("x*", 0, nullptr, body);
        EXPECT_LT(seconds_since(start), 5.0);
        // One empty match before each of the 262144 bytes and one at the end.
        EXPECT_EQ(replaced.count, static_cast<int>(body.size()) + 1);
        EXPECT_EQ(replaced.text, body);
    });
}

TEST(RegexpReplace, KeepsNulBytesAndMatchesUpToTheFirst)
{
    // The length is given because a string made from the literal alone would stop at the first
    // NUL. The second "b" stays as it is: the search sees only the bytes before the first NUL, and
    // the rest is carried over.
    const std::string body("ab\0ab\0", 6);
    REPLACED replaced = replace("b", 0, "X", body);
    EXPECT_EQ(replaced.count, 1);
    EXPECT_EQ(replaced.text, std::string("aX\0ab\0", 6));

    replaced = replace("b", 0, "X", std::string("\0b", 2));
    EXPECT_EQ(replaced.count, 0);
    EXPECT_EQ(replaced.text, std::string("\0b", 2));
}

TEST(RegexpReplace, CatastrophicPatternEndsAsNoMatchWithinBoundedTime)
{
    expect_ends_within(20, [] {
        // Nested quantifiers: exponential from the first start position.
        const std::string body = std::string(65535, 'a') + "b";
        auto start = std::chrono::steady_clock::now();
        REPLACED replaced = replace("(a+)+$", 15, "-", body);
        EXPECT_LT(seconds_since(start), 5.0);
        EXPECT_EQ(replaced.count, 0);
        EXPECT_EQ(replaced.text, body);

        // Patterns from reg_compile run through reg_exec, which has to stop in time as well.
        Re re(reg_compile("(a|aa)+$", 1));
        ASSERT_NE(re, nullptr);
        start = std::chrono::steady_clock::now();
        EXPECT_NE(reg_exec(re.get(), body.c_str()), 0);
        EXPECT_LT(seconds_since(start), 5.0);
    });
}

TEST(RegexpReplace, PatternCostlyAtEveryStartPositionEndsWithinBoundedTime)
{
    expect_ends_within(20, [] {
        // A scan to the end from each of 256 Ki start positions.
        const std::string body = std::string(256 * 1024, ' ') + "x";
        auto start = std::chrono::steady_clock::now();
        REPLACED replaced = replace("\\s*$", 0, "-", body);
        EXPECT_LT(seconds_since(start), 8.0);
        EXPECT_EQ(replaced.count, 0);
        EXPECT_EQ(replaced.text, body);
    });
}

TEST(RegexpReplace, SharedPatternsMatchFromManyThreadsAtOnce)
{
    Sub sub = compile("(\\w+)@(\\w+)", 0);
    Re re(reg_compile("MAIL", 1));
    ASSERT_NE(re, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        // The threads share the compiled patterns, but each call's match is its own. Names of 1,
        // 6, 11 and 16 letters, different for each thread, would show one thread's result turning
        // up in another. The loop counter is captured by value because it changes while the
        // threads run.
        workers.emplace_back([&, t] {
            std::string name(1 + t * 5, static_cast<char>('a' + t));
            std::string text = "to " + name + "@host now";
            for (int i = 0; i < 2000; i++) {
                Match match(reg_sub_exec(sub.get(), text.c_str()));
                bool good = match != nullptr && match->start == 3 && match->substrings[1] == name &&
                            reg_exec(re.get(), "mail") == 0 && reg_exec(re.get(), "none") != 0;
                // Counted here and checked once after the join, instead of an expectation per
                // round in each thread.
                if (!good) failures++;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(RegexpStringReplace, ReplacesLiteralOccurrences)
{
    // The needle is plain text, so ".*" is not found in "a.b.c". An empty or null needle matches
    // nothing.
    struct Case {
        const char* body;
        const char* needle;
        const char* replacement;
        int count;
        const char* expected;
    } cases[] = {
        {"a.b.c", ".", "--", 2, "a--b--c"},
        {"a.b.c", ".*", "-", 0, "a.b.c"},
        {"xaxx", "x", nullptr, 3, "a"},
        // The search goes on after the inserted text.
        {"aa", "a", "aa", 2, "aaaa"},
        {"abab", "ab", "", 2, ""},
        {"abc", "", "-", 0, "abc"},
        {"abc", nullptr, "-", 0, "abc"},
    };
    for (const auto& c : cases) {
        Filebuf buffer;
        buffer.Add(c.body, static_cast<int>(strlen(c.body)));
        EXPECT_EQ(string_replace(&buffer, c.needle, c.replacement), c.count) << c.body;
        EXPECT_EQ(content(buffer), c.expected) << c.body;
    }

    Filebuf binary;
    // Unlike reg_replace, this search goes on past a NUL byte, so both letters are replaced and
    // three bytes become five.
    binary.Add("a\0a", 3);
    EXPECT_EQ(string_replace(&binary, "a", "XY"), 2);
    EXPECT_EQ(content(binary), std::string("XY\0XY", 5));
}

TEST(RegexpOptions, LettersGiveTheSystemsOptionBits)
{
    struct Case {
        const char* letters;
        int bits;
    } cases[] = {
        {"i", 0x1},   {"m", 0x2},       {"s", 0x4},    {"x", 0x8}, {"u", 0x200},
        {"imsx", 15}, {"IMSXU", 0x20f}, {"iqz1", 0x1}, {"", 0},    {nullptr, 0},
    };
    // Upper and lower case count alike, and letters without a meaning are skipped: "iqz1" gives
    // just the bit for "i". "IMSXU" adds up to 0xf plus 0x200.
    for (const auto& c : cases)
        EXPECT_EQ(pcre_options(c.letters), c.bits) << (c.letters ? c.letters : "NULL");
}
