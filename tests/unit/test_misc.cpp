/*
 * Tests the general helpers, mostly by tables of input and expected result that a loop walks
 * through. Strings and arrays that the helpers return on the heap are released here, by
 * take_string, array_free or free. Tests that change process-wide state, such as the line-length
 * hook, gmtoffset or the frozen clock, put it back before they end, since later tests share the
 * process. Failures that end the process run in a child, whose exit status and log are then
 * checked.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// Copies the strings and leaves the array to the caller, who still has to free it. A null array
// and an array without elements both give an empty vector, so a test that must tell them apart
// checks the pointer itself.
std::vector<std::string> to_vector(char** a)
{
    std::vector<std::string> out;
    for (int i = 0; a != nullptr && a[i] != nullptr; i++)
        out.emplace_back(a[i]);
    return out;
}

// Takes ownership of s: the text is copied and the block freed, so the pointer must not be used
// afterwards. s must not be null, since std::string cannot be built from null.
std::string take_string(char* s)
{
    std::string out = s;
    free(s);
    return out;
}

// Restores the line-length hook whatever a test set it to.
class LineLength
{
public:
    // The old hook is saved before the new one is set, and the destructor puts it back even when a
    // failed ASSERT leaves the test early.
    explicit LineLength(int (*get)()) : saved_(subsystem_hooks.linelength_get)
    {
        subsystem_hooks.linelength_get = get;
    }
    ~LineLength() { subsystem_hooks.linelength_get = saved_; }

private:
    int (*saved_)();
};

// Runs variables_parse, which rewrites the buffer in place, and returns the result by its size and
// not up to the first NUL, so embedded NUL bytes survive. A buffer without storage gives an empty
// string.
std::string substitute(VARIABLE_MAP* map, const std::string& text)
{
    Filebuf buffer;
    buffer.Add(text.data(), static_cast<int>(text.size()));
    variables_parse(map, &buffer);
    return std::string(buffer.data ? buffer.data : "", buffer.size);
}

// Takes the year and month as written and shifts them to the struct's own base: 2026 and 12 become
// 126 and 11. The weekday is not worked out and stays 0, so tests that depend on it set it
// themselves.
struct tm local_at(int year, int month, int mday, int hour, int minute, int second)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// Each field is a pair of a set mark and a value, with the same shifts as local_at: month 12
// becomes {1, 11}. The weekday stays unset and so plays no part in a comparison.
tm_partial bound_at(int year, int month, int mday, int hour, int minute)
{
    tm_partial bound = {};
    bound.year = {1, year - 1900};
    bound.month = {1, month - 1};
    bound.mday = {1, mday};
    bound.hour = {1, hour};
    bound.minute = {1, minute};
    return bound;
}

} // namespace

// ---- Bounded strings

TEST(MiscBounded, CopyAndAppendStayInsideTheBuffer)
{
    // size is that of the whole buffer with its terminator, for the append too: "abc" and "def"
    // with size 5 leave room for four characters, "abcd".
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* copied;   // s_strncpy(dst, src, size)
        const char* appended; // s_strncat(dst, src, size)
    } cases[] = {
        {"abc", "def", 5, "def", "abcd"},   {"", "abcdef", 4, "abc", "abc"},
        {"abc", "def", 7, "def", "abcdef"}, {"abc", "def", 100, "def", "abcdef"},
        {"abcdef", "xy", 4, "xy", "abc"}, // a dst already too long is cut
        {"abc", "def", 4, "def", "abc"},    {"abc", "def", 1, "", ""},
    };
    for (const auto& c : cases) {
        // One row gives size 100 for this 16-byte buffer. That works because the copy stops after
        // the terminator and does not pad up to size, as strncpy would.
        char buffer[16];
        strcpy(buffer, c.dst);
        EXPECT_STREQ(s_strncpy(buffer, c.src, c.size), c.copied) << c.src << " " << c.size;
        // The copy has overwritten the buffer, so dst is put back before the append.
        strcpy(buffer, c.dst);
        EXPECT_STREQ(s_strncat(buffer, c.src, c.size), c.appended) << c.dst << " " << c.size;
    }
}

TEST(MiscBounded, SizeZeroWritesNothing)
{
    char buffer[4] = {'x', 'y', 'z', '\0'};
    // With size 0 there is no room even for a terminator, so the buffer must keep its old text.
    s_strncpy(buffer, "abc", 0);
    EXPECT_STREQ(buffer, "xyz");
    s_strncat(buffer, "abc", 0);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(s_strnlen("ab", 3), 2u);
}

// ---- Strings

TEST(MiscStrings, CaseInsensitiveSearch)
{
    const char* haystack = "Content-TYPE: text/HTML";
    // The offset counts from the start of the haystack: "Content-" has eight characters, so "type"
    // is found at 8. An empty needle matches at 0, as with strstr.
    struct Case {
        const char* needle;
        int offset; // -1: not found
    } cases[] = {{"type", 8}, {"CONTENT", 0}, {"html", 19},
                 {"", 0},     {"xml", -1},    {"text/htmlx", -1}};
    for (const auto& c : cases) {
        char* found = s_strcasestr(haystack, c.needle);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.needle;
        else
            EXPECT_EQ(found, haystack + c.offset) << c.needle;
    }
}

TEST(MiscStrings, LowerCaseAndAppend)
{
    // The text is changed in place, so it has to be a writable array and not a literal.
    char text[] = "MiXeD 123";
    EXPECT_STREQ(string_tolower(text), "mixed 123");

    // A null string counts as an empty start. The block may move as it grows, so the returned
    // pointer has to replace the old one after each call.
    char* s = string_append(nullptr, "ab");
    s = string_append(s, "");
    s = string_append(s, "cd");
    EXPECT_EQ(take_string(s), "abcd");
}

TEST(MiscStrings, BreakDropsEmptyPieces)
{
    using Words = std::vector<std::string>;
    // Text without any piece, such as "" or "///", gives one empty string and not an empty array,
    // so element 0 exists in either case.
    struct Case {
        const char* text;
        char separator;
        Words expected;
    } cases[] = {
        {"//a//b/", '/', {"a", "b"}},
        {"", '/', {""}},
        {"///", '/', {""}},
        {"abc", '/', {"abc"}},
        {"1,,2,3", ',', {"1", "2", "3"}},
        {" x y ", ' ', {"x", "y"}},
    };
    for (const auto& c : cases) {
        char** pieces = string_break(c.text, c.separator);
        EXPECT_EQ(to_vector(pieces), c.expected) << c.text;
        array_free(pieces);
    }
}

TEST(MiscStrings, EmptyAndAddressTests)
{
    // n limits how many characters are looked at: "   x" is empty within its first 3 and not
    // within 4. The text may also end before n, and control characters such as \x01 count as
    // blank.
    struct EmptyCase {
        const char* text;
        int n;
        int expected;
    } empties[] = {
        {"", 10, 1}, {"  \t\r\n", 10, 1}, {"   x", 3, 1}, {"   x", 4, 0},
        {"x", 0, 1}, {"\x01\x7f", 5, 1},  {" . ", 3, 0},
    };
    for (const auto& c : empties)
        EXPECT_EQ(isempty(c.text, c.n), c.expected) << c.text;

    // Only the shape is tested: three dots and otherwise digits, with nothing before or after.
    // "..." therefore counts, while a fourth dot, a sign or a trailing blank does not.
    struct IpCase {
        const char* text;
        int expected;
    } ips[] = {
        {"1.2.3.4", 1},  {"1.2.3", 0},      {"1.2.3.a", 0},  {"", 0},         {"...", 1},
        {"1.2.3.4.", 0}, {"10.0.0.255", 1}, {"1.2.3.4 ", 0}, {"-1.2.3.4", 0},
    };
    for (const auto& c : ips)
        EXPECT_EQ(isip(c.text), c.expected) << c.text;
}

TEST(MiscStrings, AddressesWrittenOtherThanAsADottedQuadAreAliases)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"2130706433", 1},  {"127.1", 1},           {"127.0.1", 1},   {"0x7f.1", 1},
        {"0x7f.0.0.1", 1},  {"0177.0.0.1", 1},      {"010.0.0.1", 1}, {"127.0.0.1", 0},
        {"1.2.3.4.5", 0},   {"300.1.1.1", 0},       {"h.test", 0},    {"", 0},
        {"123.example", 0}, {"255.255.255.255", 0}, {"1.2.3.256", 0}, {"1234.1.1.1", 0},
        {"127.0.0.1 x", 1}, {"0x7F000001", 1},      {"0.0.0.0", 0},   {"1.2.3.04", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isip_alias(c.text), c.expected) << c.text;
}

TEST(MiscStrings, LinesAreTakenWithTheirEnds)
{
    std::string_view text = "GET / HTTP/1.1\r\nHost: a\n\nlast";
    std::vector<std::string_view> lines;
    // Each call cuts the first line off the front of the view, so the loop ends once the view is
    // empty. The last line needs no line end, and a bare "\n" is a line of its own.
    while (!text.empty())
        lines.push_back(line_take(&text));
    EXPECT_EQ(lines,
              (std::vector<std::string_view>{"GET / HTTP/1.1\r\n", "Host: a\n", "\n", "last"}));
    std::string_view empty;
    EXPECT_EQ(line_take(&empty), "");
    EXPECT_TRUE(empty.empty());
}

TEST(MiscSizes, SizesAreDigitsOfTheirBaseUpTo2To62)
{
    // 2^62 itself, 4611686018427387904, is the largest size accepted, and one more is refused. The
    // whole text has to be digits, so a sign, a blank or a trailing ";ext" fails.
    struct Case {
        const char* digits;
        int base;
        bool parsed;
        int64_t size;
    } cases[] = {
        {"0", 10, true, 0},
        {"0012", 10, true, 12},
        {"4611686018427387904", 10, true, int64_t{1} << 62},
        {"4611686018427387905", 10, false, 0},
        {"9223372036854775807", 10, false, 0},
        {"99999999999999999999999", 10, false, 0},
        {"1aF", 16, true, 0x1af},
        {"4000000000000000", 16, true, int64_t{1} << 62},
        {"4000000000000001", 16, false, 0},
        {"ffffffffffffffff", 16, false, 0},
        {"", 10, false, 0},
        {"1a", 10, false, 0},
        {" 1", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 16, false, 0},
        {"1;ext", 16, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        // The value -7 shows whether the result was written: a failed parse must leave it as it
        // was.
        int64_t size = -7;
        EXPECT_EQ(size_parse(c.digits, c.base, &size), c.parsed);
        EXPECT_EQ(size, c.parsed ? c.size : -7);
    }
}

// ---- HTML escaping

TEST(MiscHtml, FlagsChooseTheEscapes)
{
    // Without a line length flag 1 adds no breaks inside words, so the table shows the escapes
    // alone.
    LineLength none(nullptr);
    // The flags are bits: 1 turns a newline into <br>, 2 a blank into &nbsp;, and 4 puts a
    // backslash before special characters. 3 and 7 combine them, while <, >, & and the double
    // quote become entities whatever the flags.
    struct Case {
        const char* text;
        int flags;
        const char* expected;
    } cases[] = {
        {"", 0, ""},
        {"a<b>&\"c\"", 0, "a&lt;b&gt;&amp;&quot;c&quot;"},
        {"it's a\nb c", 0, "it's a\nb c"},
        {"a\nb c", 1, "a<br>b c"},
        {"a\nb c", 2, "a\nb&nbsp;c"},
        {"a\nb c", 3, "a<br>b&nbsp;c"},
        {"'a;b.c?/\\[]{}()+*|$'", 4, "\\'a\\;b\\.c\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$\\'"},
        // backslashing comes first; quotes and brackets are still entities
        {"\"<x>\" $", 4, "&quot;&lt;x&gt;&quot; \\$"},
        {"a.b\nc d", 7, "a\\.b<br>c&nbsp;d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html(c.text, c.flags), c.expected) << c.text;
}

TEST(MiscHtml, OnlyFlagOneBreaksLongWords)
{
    LineLength three([] { return 3; });
    // With length 3 a break follows every third character counted, even at the end of the text:
    // "abcdef" gives "abc<br>def<br>". In "ab cdefg" the blank restarts the count as 1, so the
    // break comes after "d". Setting bit 2 or 4 along with 1 turns these breaks off.
    struct Case {
        const char* text;
        int flags;
        const char* expected;
    } cases[] = {
        {"abcdef", 1, "abc<br>def<br>"},
        {"ab", 1, "ab"},
        // a blank starts the count again and counts itself
        {"ab cdefg", 1, "ab cd<br>efg<br>"},
        {"abcd efgh", 1, "abc<br>d ef<br>gh"},
        // newlines count like any character; an entity counts once
        {"a\nbc", 1, "a<br>b<br>c"},
        {"<<<<", 1, "&lt;&lt;&lt;<br>&lt;"},
        {"abcdef", 3, "abcdef"},
        {"abcdef", 0, "abcdef"},
        {"abcdef", 5, "abcdef"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html(c.text, c.flags), c.expected) << c.text << " flags " << c.flags;
}

TEST(MiscHtml, NoBreaksWithoutAUsableLineLength)
{
    // A missing hook, a length of 0 and a negative length each mean no breaks within words; the
    // newline still becomes <br>.
    int (*lengths[])() = {nullptr, [] { return 0; }, [] { return -4; }};
    for (auto length : lengths) {
        LineLength set(length);
        EXPECT_EQ(html("abcdefgh ijk\n", 1), "abcdefgh ijk<br>");
    }
    // The smallest usable length breaks after every character, the blank included.
    LineLength one([] { return 1; });
    EXPECT_EQ(html("ab c", 1), "a<br>b<br> <br>c<br>");
}

// ---- Command lines

TEST(MiscCmdline, SplitsWordsWithQuotesAndEscapes)
{
    using Words = std::vector<std::string>;
    // Only a blank separates words, so a tab stays inside one. Quotes join what they enclose to
    // the text around them, and the other kind of quote is ordinary within them. Empty words are
    // dropped even when quoted: a "" b gives two words, while a""b gives one.
    struct Case {
        const char* line;
        Words expected;
    } cases[] = {
        {"prog 'a b' c", {"prog", "a b", "c"}},
        {"prog \"x 'y\" z", {"prog", "x 'y", "z"}},
        {"a\\ b", {"a b"}},
        {"", {}},
        {"   ", {}},
        {"\"\"", {}},
        {"a \"\" b", {"a", "b"}},
        {"  a   b  ", {"a", "b"}},
        {"a\"\"b", {"ab"}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"'x \"y' z", {"x \"y", "z"}},
        {"\\\"quoted\\\"", {"\"quoted\""}},
        {"\\'", {"'"}},
        {"\\\\", {"\\"}},
        // inside quotes a backslash is an ordinary character
        {"\"a\\b\" 'c\\d'", {"a\\b", "c\\d"}},
        {"trailing\\", {"trailing"}},
        {"'open quote", {"open quote"}},
        {"tab\tstays", {"tab\tstays"}},
    };
    for (const auto& c : cases) {
        char** words = cmdline_parse(c.line);
        // Even a line without words gives an array. to_vector would hide a null one, so the
        // pointer is tested first.
        ASSERT_NE(words, nullptr) << c.line;
        EXPECT_EQ(to_vector(words), c.expected) << c.line;
        array_free(words);
    }
}

TEST(MiscCmdline, LongWordsKeepTheirFirst255Characters)
{
    // The letters cycle through the alphabet, so a cut at the wrong place would show. What follows
    // the 255th character is dropped, quoted or not, and must not spill into a word of its own:
    // "next" has to come fourth.
    std::string long_word;
    for (int i = 0; i < 300; i++)
        long_word += static_cast<char>('a' + i % 26);
    std::string line = "run " + long_word + " '" + long_word + "' next";
    char** words = cmdline_parse(line.c_str());
    std::string kept = long_word.substr(0, 255);
    EXPECT_EQ(to_vector(words), (std::vector<std::string>{"run", kept, kept, "next"}));
    array_free(words);
}

// ---- Template variables

TEST(MiscVariables, ReplacesNamesBetweenAtSigns)
{
    VARIABLE_MAP map = {{"USERNAME", "bob"}, {"EMPTY", ""}, {"x", "1"}, {"fmt", "%s%n%d"}};
    // The texts are std::string with explicit lengths because one row has NUL bytes inside, which
    // must not end the parsing.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Hello @USERNAME@ @@home", "Hello bob @home"},
        {"[@UNKNOWN@]", "[]"},
        {"[@EMPTY@]", "[]"},
        {"@x@@x@", "11"},
        {"@@@@", "@@"},
        {"@@x@", "@x@"},
        {"@x@y@", "1y@"},
        {"mail@host", "mail@host"},
        {"@", "@"},
        {"trailing @", "trailing @"},
        {"@fmt@", "%s%n%d"}, // a value is text, never a format
        {"", ""},
        {std::string("a\0@x@\0b", 7), std::string("a\0"
                                                  "1\0b",
                                                  5)},
    };
    // Reading goes from left to right. In "@@x@" the first two signs give one "@", "x" is text,
    // and the last sign has no partner and stays. In "@x@y@" the first name is closed by the
    // second sign, which leaves "y@".
    for (const auto& c : cases)
        EXPECT_EQ(substitute(&map, c.text), c.expected) << c.text;
}

TEST(MiscVariables, UnknownNamesAreEnteredEmpty)
{
    VARIABLE_MAP map = {{"KNOWN", "v"}};
    // Looking up NEW adds it to the map with an empty value, so parsing can make the map grow. A
    // doubled sign looks nothing up, which is why NOTAVAR is not entered.
    EXPECT_EQ(substitute(&map, "@KNOWN@ @NEW@ @@NOTAVAR@@"), "v  @NOTAVAR@");
    VARIABLE_MAP expected = {{"KNOWN", "v"}, {"NEW", ""}};
    EXPECT_EQ(map, expected);

    // Without a map each name is replaced by nothing.
    EXPECT_EQ(substitute(nullptr, "a@NAME@b"), "ab");
}

TEST(MiscVariables, NameLengthLimitAndUnclosedSigns)
{
    // With 62 characters the closing sign lies 63 bytes after the opening one, the furthest
    // allowed. The longer name is in the map too, so it stays unreplaced because of its length and
    // not for want of a value.
    std::string name62(62, 'n');
    std::string name63(63, 'n');
    VARIABLE_MAP map = {{name62, "short"}, {name63, "long"}};
    // The closing sign may be 63 bytes after the opening one, no further;
    // an unclosed sign is text and everything after it is kept.
    EXPECT_EQ(substitute(&map, "<@" + name62 + "@>"), "<short>");
    EXPECT_EQ(substitute(&map, "<@" + name63 + "@>"), "<@" + name63 + "@>");
    std::string tail(100, 't');
    EXPECT_EQ(substitute(&map, "@" + tail), "@" + tail);
    EXPECT_EQ(map.size(), 2u) << "an unclosed sign looked a name up";
    // The first sign finds no partner in reach and stays as text, but the reading goes on after
    // it: "@x@" is still replaced, by nothing, and x is entered.
    EXPECT_EQ(substitute(&map, "@" + tail + "@x@"), "@" + tail);
    EXPECT_EQ(map.count("x"), 1u);
}

TEST(MiscVariables, ClosingSignMustLieInsideTheContent)
{
    // The name is known, so a parser that looked one byte past the content would turn "@ab" into
    // "X".
    VARIABLE_MAP map = {{"ab", "X"}};
    Filebuf buffer;
    buffer.Add("@ab@", 4);
    buffer.Resize(3); // the storage still holds the '@' past the content
    variables_parse(&map, &buffer);
    EXPECT_EQ(std::string(buffer.data, buffer.size), "@ab");
}

TEST(MiscVariables, LongValuesAreCutAt8191Bytes)
{
    // The value is cut and the text after it still follows, as the closing ">" shows.
    VARIABLE_MAP map = {{"BIG", std::string(10000, 'v')}};
    EXPECT_EQ(substitute(&map, "<@BIG@>"), "<" + std::string(8191, 'v') + ">");
}

TEST(MiscVariables, ReadInNameOrderWhateverOrderTheyCame)
{
    // Prefixes, case and a byte above 0x7f, which sorts after every ASCII one.
    std::vector<std::string> names = {
        "SERVER[via]", "A",           "\xe9t\xe9", "CLIENT[host]", "AB", "a",
        "A[",          "SERVER[age]", "",          "CLIENT"};
    VARIABLE_MAP map;
    // std::map serves as the model: std::string compares bytes as unsigned, so the \xe9 name sorts
    // last here too.
    std::map<std::string, std::string> reference;
    for (const std::string& name : names) {
        map[name] = "v" + name;
        reference[name] = "v" + name;
    }
    map["AB"] += "+"; // entering a name again changes the one entry
    reference["AB"] += "+";
    using ENTRIES = std::vector<std::pair<std::string, std::string>>;
    // Comparing as vectors tests the order of the entries and not just their presence.
    EXPECT_EQ(ENTRIES(map.begin(), map.end()), ENTRIES(reference.begin(), reference.end()));
    EXPECT_EQ(map.size(), reference.size());
    // "A[" lies between names that share its first letter, and "SERVER" is only the beginning of
    // two names, so both show that the whole name has to match.
    EXPECT_EQ(map.find("A[")->second, "vA[");
    EXPECT_EQ(map.find("B"), map.end());
    EXPECT_EQ(map.count("SERVER"), 0u);
}

TEST(MiscVariables, ClearedMapHoldsNothingOfTheLastRequest)
{
    // More names than are kept, and fewer, whose entries wait out of use for
    // the next request; values too long to keep among them.
    for (int names : {200, 160, 20}) {
        // The same map goes through three rounds, so from the second one on it works with whatever
        // clear() kept.
        VARIABLE_MAP map;
        for (int round = 0; round < 3; round++) {
            // Odd names get 2000 bytes and even ones 20. N15 and N14 below therefore show that
            // neither a long nor a short old value comes back.
            for (int i = 0; i < names; i++)
                map["N" + std::to_string(i)] = std::string(i % 2 ? 2000 : 20, 'x');
            map.clear();
            EXPECT_TRUE(map.empty());
            EXPECT_EQ(map.begin(), map.end());
            // count and find must not enter a name. The size of 4 further down counts only the
            // four names entered through [] after the clear.
            EXPECT_EQ(map.count("N1"), 0u);
            EXPECT_EQ(map.find("N2"), map.end());
            // Names met again, and new ones: nothing of the last values shows.
            EXPECT_EQ(map["Q"], "");
            EXPECT_EQ(map["N15"], "");
            EXPECT_EQ(map["N14"], "");
            map["A"] = "a";
            VARIABLE_MAP expected = {{"A", "a"}, {"N14", ""}, {"N15", ""}, {"Q", ""}};
            EXPECT_EQ(map, expected) << names << " names, round " << round;
            EXPECT_EQ(map.size(), 4u);
            map.clear();
        }
    }
}

TEST(MiscVariables, ValuesStayInPlaceWhileOthersAreEntered)
{
    VARIABLE_MAP map;
    // The reference is held while 500 more names are entered, so growth must not move an existing
    // entry; otherwise the write through it would go to freed memory.
    std::string& first = map["FIRST"];
    for (int i = 0; i < 500; i++)
        map["N" + std::to_string(i)] = "x";
    first = "kept";
    EXPECT_EQ(map["FIRST"], "kept");
    // A name given twice in the list keeps its first value, as std::map does.
    VARIABLE_MAP given = {{"TWICE", "first"}, {"TWICE", "second"}};
    EXPECT_EQ(given["TWICE"], "first");
}

TEST(MiscVariables, CopiesAndMovesFindTheirOwnEntries)
{
    // Names around the eight bytes the hash takes at a time.
    VARIABLE_MAP map;
    // The lengths are 7, 8, 9, 16 and 1, and the name of 16 repeats the same eight bytes, so
    // whole, short and repeated blocks are all hashed.
    for (const char* name : {"1234567", "12345678", "123456789", "1234567812345678", "x"})
        map[name] = name;
    // The copy must own its entries: the later change and the new name in map must not show in it.
    VARIABLE_MAP copy = map;
    map["12345678"] = "changed";
    map["new"] = "only in the original";
    EXPECT_EQ(copy["12345678"], "12345678");
    EXPECT_EQ(copy.count("new"), 0u);
    EXPECT_EQ(copy.size(), 5u);
    // This assigns over a map that already holds entries, and the old value of "12345678" has to
    // give way to "changed".
    copy = map;
    EXPECT_EQ(copy, map);
    VARIABLE_MAP moved = std::move(copy);
    EXPECT_EQ(moved["12345678"], "changed");
    EXPECT_EQ(moved["1234567812345678"], "1234567812345678");
    EXPECT_EQ(moved.size(), 6u);
}

// ---- Arrays

TEST(MiscArrays, BuildSearchAndShrink)
{
    // Null stands for an array without elements in each of these helpers, which is how building
    // one can start from null.
    EXPECT_EQ(array_length(nullptr), 0);
    EXPECT_EQ(array_find(nullptr, "a"), 0);
    EXPECT_EQ(array_delete(nullptr, "a"), nullptr);
    EXPECT_EQ(array_dup(nullptr), nullptr);
    array_free(nullptr);

    char** a = nullptr;
    // The array may move as it grows, so the result of each call has to be stored.
    for (const char* s : {"x", "y", "x", "z", "x"})
        a = array_add(a, s);
    EXPECT_EQ(array_length(a), 5);
    EXPECT_EQ(array_find(a, "y"), 1);
    EXPECT_EQ(array_find(a, "X"), 0);

    char** copy = array_dup(a);
    // Every match goes, not just the first: x, y, x, z, x becomes y, z. The copy must keep its
    // five strings.
    a = array_delete(a, "x");
    EXPECT_EQ(to_vector(a), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(to_vector(copy), (std::vector<std::string>{"x", "y", "x", "z", "x"}));
    // Both elements are "y". They must be separate blocks, or freeing both arrays would free the
    // same string twice.
    EXPECT_NE(copy[1], a[0]) << "array_dup shares strings";

    a = array_delete(a, "missing");
    a = array_delete(a, "y");
    a = array_delete(a, "z");
    // Deleting the last string leaves an array without elements, not null, so it still has to be
    // freed.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(array_length(a), 0);
    array_free(a);
    array_free(copy);
}

TEST(MiscArrays, MergeJoinsWithTheSeparator)
{
    // Even a null array gives a string on the heap, which the caller frees.
    EXPECT_EQ(take_string(array_merge(nullptr, ',')), "");
    char** a = nullptr;
    a = array_add(a, "one");
    EXPECT_EQ(take_string(array_merge(a, ',')), "one");
    // An empty element keeps its place between two separators. string_break drops empty pieces, so
    // breaking the merged text again would give only two.
    a = array_add(a, "");
    a = array_add(a, "three");
    EXPECT_EQ(take_string(array_merge(a, ',')), "one,,three");
    array_free(a);
}

TEST(MiscArrays, StackFreeTakesAnyNode)
{
    // Each round hands over another node, the first, the middle or the last, so stack_free has to
    // follow prev as well as next to release the three of them.
    for (int given = 0; given < 3; given++) {
        STACK_T* nodes[3];
        for (int i = 0; i < 3; i++) {
            nodes[i] = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
            // The line is a heap block of its own because stack_free releases it along with the
            // node.
            nodes[i]->line = xstrdup("line");
        }
        for (int i = 0; i < 3; i++) {
            nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
            nodes[i]->next = i < 2 ? nodes[i + 1] : nullptr;
        }
        stack_free(nodes[given]); // leaks show under the sanitizer build
    }
    stack_free(nullptr);
}

TEST(MiscArrays, NodeWithoutTextIsFatal)
{
    TempDir dir;
    CHILD_RESULT result = run_logged(dir, [&] {
        // xmalloc fills the block with zeros, so line is null, and that alone triggers the
        // assertion.
        auto* node = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
        stack_free(node);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(native_log(dir).find(" in function stack_free\n"), std::string::npos);
}

TEST(MiscArrays, FailedGrowthIsFatalWithTheSize)
{
#ifdef ZV_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#else
    TempDir dir;
    // The text takes 64 MiB and the limit below leaves 16 MiB of room, so the copy cannot be made
    // however much memory the machine has.
    const size_t text_size = 64u << 20;
    CHILD_RESULT result = run_logged(dir, [&] {
        std::string text(text_size, 'x');
        long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        // The first number in statm is the size of the address space in pages, taken as 4 KiB each
        // below. It is read after the text is built, so the text is already counted in the limit.
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
        fclose(statm);
        // Room for the log line, not for a second copy of the text.
        rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (16u << 20);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
        string_append(nullptr, text.c_str());
        // Reached only if string_append returns. Codes 3 and 4 mark a failed setup, so neither can
        // be mistaken for the expected status 1.
        _exit(2);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    std::string log = native_log(dir);
    // The request is one byte longer than the text, for the terminator: 67108864 + 1 = 67108865.
    EXPECT_NE(
        log.find("Failed to allocate " + std::to_string(text_size + 1) + " bytes of memory\n"),
        std::string::npos)
        << log;
#endif
}

// ---- Status and errors

TEST(MiscStatus, ReasonPhrasesAndErrorPages)
{
    // The phrases are the program's own and differ in places from the usual ones, as with 301. A
    // code outside the table gives "Unknown" and not null, so the result can be printed as it is.
    struct Code {
        int code;
        const char* reason;
    } codes[] = {
        {200, "OK"},
        {301, "Document Moved"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Authentication required"},
        {407, "Authentication required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {418, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& c : codes)
        EXPECT_STREQ(code_to_error(c.code), c.reason) << c.code;

    // The result names a page template. A code that is not listed falls back to "unknown".
    struct Page {
        int code;
        const char* page;
    } pages[] = {
        {ERR_UNKNOWN, "unknown"}, {ERR_NOCONNECT, "noconnect"},
        {ERR_NODNS, "nodns"},     {ERR_BADAUTH, "badauth"},
        {-7, "unknown"},          {0, "unknown"},
    };
    for (const auto& c : pages)
        EXPECT_STREQ(error_to_template(c.code), c.page) << c.code;
}

// ---- Time

TEST(MiscTime, ProgramClockAddsTheOffset)
{
    // gmtoffset is shared by the whole process, so it is saved here and put back at the end. The
    // frozen clock makes the sum exact: 1700000000 + 3600.
    int saved_offset = gmtoffset;
    gmtoffset = 3600;
    clock_freeze(1700000000);
    time_t stored = 0;
    EXPECT_EQ(utc_time(&stored), 1700003600);
    EXPECT_EQ(stored, 1700003600);
    EXPECT_EQ(utc_time(nullptr), 1700003600);
    clock_thaw();

    struct tm tm = local_at(2026, 12, 14, 10, 20, 30);
    // mktime may normalise the struct it is given, so each call gets its own. local_mktime takes
    // away the offset that utc_time adds, and the comparison holds in any time zone.
    struct tm copy = tm;
    EXPECT_EQ(local_mktime(&tm), mktime(&copy) - 3600);
    gmtoffset = saved_offset;
}

TEST(MiscTime, IntervalsInMilliseconds)
{
    // The difference is b minus a. Parts of a millisecond are cut towards zero: 1999 microseconds
    // give 1, and -1999 give -1.
    struct Case {
        struct timeval a, b;
        long long diff_ms;
    } cases[] = {
        {{0, 0}, {1, 500000}, 1500},
        {{1, 900000}, {2, 100000}, 200},
        {{2, 0}, {1, 0}, -1000},
        {{0, 0}, {0, 1999}, 1},
        {{0, 1999}, {0, 0}, -1},
        // past 32 bits of microseconds
        {{0, 0}, {3000000, 0}, 3000000000LL},
        {{1700000000, 42000}, {1700000001, 542000}, 1500},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeval_diff_ms(&c.a, &c.b), c.diff_ms) << c.b.tv_sec << "." << c.b.tv_usec;

    struct Cmp {
        struct timeval a, b;
        long long sign;
    } cmps[] = {
        {{5, 0}, {3, 900000}, 1}, {{3, 900000}, {5, 0}, -1}, {{5, 10}, {5, 20}, -1},
        {{5, 20}, {5, 10}, 1},    {{5, 7}, {5, 7}, 0},
    };
    for (const auto& c : cmps) {
        long long r = timeval_cmp(&c.a, &c.b);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.tv_sec << "." << c.a.tv_usec;
    }
    // The low 32 bits of these seconds are zero, so a result narrowed to int would wrongly call
    // the two times equal.
    struct timeval far = {0x100000000LL, 0}, zero = {0, 0};
    EXPECT_GT(timeval_cmp(&far, &zero), 0);
}

TEST(MiscTime, DurationText)
{
    // The fraction is in hundredths, cut and not rounded: 59.999999 seconds stay at 59.99. 3725
    // seconds are 1 hour, 2 minutes and 5 seconds, and the hours grow past two digits when needed.
    struct Case {
        struct timeval duration;
        const char* text;
    } cases[] = {
        {{3725, 500000}, "01:02:05.50"},
        {{0, 0}, "00:00:00.00"},
        {{59, 999999}, "00:00:59.99"},
        {{360000, 10000}, "100:00:00.01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take_string(timeval_to_string(&c.duration)), c.text) << c.text;
}

TEST(MiscTime, AbsoluteWindowIncludesItsEndMinute)
{
    // The bounds carry no seconds, so the end minute counts whole: 12:30:59 is inside and 12:31:00
    // is outside.
    tm_partial start = bound_at(2026, 12, 14, 10, 0);
    tm_partial end = bound_at(2026, 12, 14, 12, 30);
    struct Case {
        struct tm tm;
        int inside;
    } cases[] = {
        {local_at(2026, 12, 14, 12, 30, 59), 1}, {local_at(2026, 12, 14, 12, 31, 0), 0},
        {local_at(2026, 12, 14, 10, 0, 0), 1},   {local_at(2026, 12, 14, 9, 59, 59), 0},
        {local_at(2026, 12, 14, 11, 59, 0), 1},  {local_at(2026, 12, 15, 11, 0, 0), 0},
        {local_at(2026, 12, 13, 11, 0, 0), 0},   {local_at(2025, 12, 14, 11, 0, 0), 0},
        {local_at(2027, 1, 1, 0, 0, 0), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_absolutetimerange(&c.tm, &start, &end), c.inside)
            << c.tm.tm_mday << " " << c.tm.tm_hour << ":" << c.tm.tm_min;

    // The first differing field decides: a later month passes the start
    // even on an earlier day and hour.
    tm_partial november = bound_at(2026, 11, 20, 10, 0);
    struct tm first = local_at(2026, 12, 1, 8, 0, 0);
    EXPECT_EQ(in_absolutetimerange(&first, &november, &end), 1);

    // Only set fields count: a window over days without a year or month.
    tm_partial from = {}, to = {};
    from.mday = {1, 10};
    from.hour = {1, 22};
    to.mday = {1, 12};
    to.hour = {1, 6};
    // On the 11th the day alone decides, so 03:00 is inside although 3 is less than the start hour
    // 22. The hours matter only on the 10th and the 12th, where 21:00 is too early and 07:00 too
    // late.
    struct tm night = local_at(2026, 3, 11, 3, 0, 0);
    struct tm late = local_at(2026, 3, 12, 7, 0, 0);
    struct tm early = local_at(2026, 3, 10, 21, 0, 0);
    EXPECT_EQ(in_absolutetimerange(&night, &from, &to), 1);
    EXPECT_EQ(in_absolutetimerange(&late, &from, &to), 0);
    EXPECT_EQ(in_absolutetimerange(&early, &from, &to), 0);
}

TEST(MiscTime, RecurringWindowTestsEachField)
{
    // Only the hour is set and both ends are included, so 17:59 is inside: its hour is 17, and the
    // minute is not looked at.
    tm_partial start = {}, end = {};
    start.hour = {1, 9};
    end.hour = {1, 17};
    struct Case {
        int hour, minute, inside;
    } cases[] = {{17, 59, 1}, {18, 0, 0}, {9, 0, 1}, {8, 59, 0}, {12, 0, 1}};
    for (const auto& c : cases) {
        struct tm tm = local_at(2026, 12, 14, c.hour, c.minute, 0);
        EXPECT_EQ(in_alltimerange(&tm, &start, &end), c.inside) << c.hour << ":" << c.minute;
    }

    // Weekdays Monday to Friday, and a wrapping hour window that never matches.
    tm_partial weekdays = {}, weekdays_end = {};
    weekdays.wday = {1, 1};
    weekdays_end.wday = {1, 5};
    struct tm sunday = local_at(2026, 12, 13, 12, 0, 0);
    // local_at leaves the weekday at 0, so it is set by hand; struct tm counts from Sunday as 0.
    sunday.tm_wday = 0;
    struct tm monday = local_at(2026, 12, 14, 12, 0, 0);
    monday.tm_wday = 1;
    EXPECT_EQ(in_alltimerange(&sunday, &weekdays, &weekdays_end), 0);
    EXPECT_EQ(in_alltimerange(&monday, &weekdays, &weekdays_end), 1);

    tm_partial night_start = {}, night_end = {};
    // Each field is tested by itself, so an hour would have to be at least 22 and at most 6 at
    // once. None is, and a window across midnight therefore matches nothing here.
    night_start.hour = {1, 22};
    night_end.hour = {1, 6};
    for (int hour : {23, 3, 12}) {
        struct tm tm = local_at(2026, 12, 14, hour, 0, 0);
        EXPECT_EQ(in_alltimerange(&tm, &night_start, &night_end), 0) << hour;
    }
}

TEST(MiscTime, MonthAndWeekdayNamesAreOneBased)
{
    // struct tm counts months and weekdays from 0, so its values need one added before they are
    // passed on. Numbers outside the range give "Invalid" and not null.
    struct Case {
        int n;
        const char* month;
        const char* weekday;
    } cases[] = {
        {0, "Invalid", "Invalid"},  {1, "January", "Sunday"},   {2, "February", "Monday"},
        {7, "July", "Saturday"},    {8, "August", "Invalid"},   {12, "December", "Invalid"},
        {13, "Invalid", "Invalid"}, {-1, "Invalid", "Invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(month_name(c.n), c.month) << c.n;
        EXPECT_STREQ(weekday_name(c.n), c.weekday) << c.n;
    }
}

TEST(MiscTime, HttpDatesOfTheSystemClock)
{
    // The second form, for cookies, differs only in the dashes within the date. The times include
    // one before 1970, a leap day and 2^31, which no longer fits in 32 signed bits.
    struct Case {
        time_t when;
        const char* date;
        const char* cookie;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01-Jan-1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "Wed, 31-Dec-1969 23:59:59 GMT"},
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT", "Thu, 29-Feb-2024 12:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT", "Tue, 14-Nov-2023 22:13:20 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT", "Tue, 19-Jan-2038 03:14:08 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_date(c.when), c.date) << c.when;
        EXPECT_EQ(http_date(c.when, true), c.cookie) << c.when;
    }
    // The year of the largest time_t does not fit the int in struct tm, so gmtime fails and the
    // date falls back to the start of 1970.
    EXPECT_EQ(http_date(std::numeric_limits<time_t>::max()), "Thu, 01 Jan 1970 00:00:00 GMT")
        << "a year past what gmtime holds";
}

// ---- Other

TEST(MiscOther, PowersAndSizes)
{
    // This gives 2 to the power n. A negative n gives 1, and 64, whose result would not fit, gives
    // the largest value instead of wrapping to 0.
    struct Power {
        int n;
        unsigned long long value;
    } powers[] = {{-3, 1}, {0, 1}, {1, 2}, {10, 1024}, {63, 1ULL << 63}, {64, ULLONG_MAX}};
    for (const auto& c : powers)
        EXPECT_EQ(xpow(c.n), c.value) << c.n;

    // The unit is chosen before rounding: 1048575 is still below 1 MB, so it is shown as 1024.0
    // KB. GB is the largest unit, so 2^50 bytes become 1048576.0 GB.
    struct Size {
        unsigned long long n;
        const char* text;
    } sizes[] = {
        {0, "0.0 B"},           {500, "500.0 B"},
        {1023, "1023.0 B"},     {1024, "1.0 KB"},
        {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},    {1073741824ULL, "1.0 GB"},
        {5ULL << 30, "5.0 GB"}, {1ULL << 50, "1048576.0 GB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(take_string(filesize(c.n)), c.text) << c.n;
}

TEST(MiscOther, ProtocolPorts)
{
    // The case of the scheme does not matter. 0 means that no port is known for it, which includes
    // https.
    struct Case {
        const char* scheme;
        int port;
    } cases[] = {{"http", 80}, {"HTTP", 80}, {"ftp", 21},  {"Ftp", 21},
                 {"https", 0}, {"", 0},      {"gopher", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(protocol_port(c.scheme), c.port) << c.scheme;
}

TEST(MiscOther, Md5AsLowercaseHex)
{
    // A null digest means that only the form is checked: 32 lowercase hex digits.
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"http://h/", nullptr},
    };
    for (const auto& c : cases) {
        // The digest takes 32 characters and a terminator; the 34th byte is a guard. It is filled
        // with '#', which is no hex digit, so a write past the end or a digit left unset would
        // show.
        char out[34];
        memset(out, '#', sizeof(out));
        md5_string(c.text, out);
        EXPECT_EQ(strlen(out), 32u);
        EXPECT_EQ(out[33], '#') << "wrote past the digest";
        if (c.digest != nullptr) {
            EXPECT_STREQ(out, c.digest) << c.text;
        }
        for (int i = 0; i < 32; i++)
            EXPECT_TRUE(isxdigit(out[i]) && !isupper(out[i])) << out;
    }
}

TEST(MiscOther, ModeTexts)
{
    // A special bit shows in the execute column and brings execute with it: "s" for the user gives
    // 04100, "S" for the group 02010 and "t" for others 01001. The type letter in front adds
    // nothing, and text shorter than the full ten characters gives 0.
    struct Case {
        const char* text;
        int bits;
    } parsed[] = {
        {"drwsr-Sr-t", 07755},
        {"-rw-r--r--", 0644},
        {"-rwxrwxrwx", 0777},
        {"l---------", 0},
        // ls spellings that mean something else here give nothing
        {"-rwSr-sr-T", 0644},
        {"-rwx", 0},
        {"", 0},
        {"-r-s--S--t", 0400 | 04100 | 02010 | 01001},
        {"-xxxxxxxxx", 0111},
    };
    for (const auto& c : parsed)
        EXPECT_EQ(mode_parse(c.text), c.bits) << c.text;

    // The first character is "-" whatever the bits. 04000 alone shows the same "s" as it does
    // together with execute, so the text cannot tell the two apart.
    struct Created {
        int bits;
        const char* text;
    } created[] = {
        {07755, "-rwsr-Sr-t"}, {0644, "-rw-r--r--"},  {0, "----------"},    {04000, "---s------"},
        {02000, "------S---"}, {01000, "---------t"}, {0777, "-rwxrwxrwx"},
    };
    for (const auto& c : created)
        EXPECT_EQ(take_string(mode_create(c.bits)), c.text) << c.bits;
}

TEST(MiscOther, ModeParseAndCreateAreInverses)
{
    // This covers the 4096 values of the twelve mode bits. Parsing may add execute bits, as 04000
    // is written "---s------" and read back as 04100, but writing the parsed value again must give
    // the same text.
    for (int bits = 0; bits <= 07777; bits++) {
        // A special bit is shown in the execute column, so it brings execute back.
        int shown = bits;
        if (bits & 04000) shown |= 0100;
        if (bits & 02000) shown |= 010;
        if (bits & 01000) shown |= 01;
        char* text = mode_create(bits);
        EXPECT_EQ(mode_parse(text), shown) << text;
        EXPECT_EQ(take_string(mode_create(mode_parse(text))), text);
        free(text);
    }
}
