/*
 * Feeds texts to the parsers and value types of the configuration and compares what they read,
 * mostly from tables. For the plain parsers a refusal, thrown as ConfigError, is turned into an
 * empty optional, so accepted and refused texts share one table. The list and range types are
 * built from a text, in places extended with parse(), and then asked through has(). Bad input has
 * to throw and leave an existing list unchanged. The one test that needs the log runs its call in
 * a child process.
 */
#include "values.h"

#include <gtest/gtest.h>

#include <optional>

#include "log.h"
#include "misc.h"
#include "test_support.h"

namespace
{

// Runs a parser; nullopt when it refused the text.
template <typename PARSER>
auto parsed(PARSER parser, const std::string& text) -> std::optional<decltype(parser(text))>
{
    // Only ConfigError counts as a refusal. An exception of another type passes through and fails
    // the test.
    try {
        return parser(text);
    } catch (const ConfigError&) {
        return std::nullopt;
    }
}

// An empty optional differs from one that holds 0, so a refused text can't be mistaken for one
// read as zero.
template <typename T> struct Case {
    const char* text;
    std::optional<T> expected; // nullopt: refused
};

// Callers name T themselves, because it can't be deduced from a nested braced list.
template <typename T, typename PARSER>
void expect_cases(PARSER parser, const std::vector<Case<T>>& cases)
{
    for (const Case<T>& c : cases) {
        // The quotes in the message make a trailing blank or an empty text visible when a case
        // fails.
        EXPECT_EQ(parsed(parser, c.text), c.expected) << '"' << c.text << '"';
    }
}

} // namespace

TEST(Values, StringToIntReadsWholeDecimalTextAndClamps)
{
    // The empty text is 0, but a lone blank is refused. A blank may come before the number and not
    // after it. Numbers out of range are clamped: 99999999999 gives 2147483647. The lowest int is
    // written as -2147483647 - 1 because 2147483648 does not fit an int, so putting a minus before
    // it would not give an int.
    expect_cases<int>(string_to_int, {
                                         {"", 0},
                                         {" -12", -12},
                                         {"+7", 7},
                                         {"12 ", std::nullopt},
                                         {"1a", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {" ", std::nullopt},
                                         {"99999999999", 2147483647},
                                         {"-99999999999", -2147483647 - 1},
                                     });
}

TEST(Values, StringToUintAndDoubleTakeTheEmptyTextAsZero)
{
    // 4294967295 is the largest 32-bit unsigned number and must come through unclamped.
    expect_cases<uint32_t>(string_to_uint, {
                                               {"", 0u},
                                               {"4294967295", 4294967295u},
                                               {"12", 12u},
                                               {"12 ", std::nullopt},
                                               {"x", std::nullopt},
                                           });
    // The values chosen, such as 2.5 and -1000, have exact binary forms, so comparing doubles with
    // == is sound here.
    expect_cases<double>(string_to_double, {
                                               {"", 0.0},
                                               {"2.5", 2.5},
                                               {"-1e3", -1000.0},
                                               {"2.5x", std::nullopt},
                                               {"1.0 ", std::nullopt},
                                           });
}

TEST(Values, FileSizeUnitsMultiplyBy1024InAnyCase)
{
    // Both parsers have the same signature and must agree on the whole table.
    for (auto parser : {string_to_filesize, string_to_longfilesize}) {
        // The number is multiplied by the unit: 10k is 10 * 1024 = 10240 and 3m is 3 * 2^20. A
        // "bit" ending changes nothing, so 10kbit is 10240 too. Blanks may stand between number
        // and unit, and text after a blank behind the unit is ignored, as in "2g extra". Unlike
        // string_to_int, these parsers refuse the empty text, a leading blank and a sign.
        expect_cases<uint64_t>(parser, {
                                           {"120", 120u},
                                           {"10k", 10240u},
                                           {"10kbit", 10240u},
                                           {"10 KB", 10240u},
                                           {"10\tKbIt", 10240u},
                                           {"3m", 3u << 20},
                                           {"1MBIT", 1u << 20},
                                           {"1gb", 1u << 30},
                                           {"2g extra", 2147483648u},
                                           {"7 ", 7u},
                                           {"10kbytes", std::nullopt},
                                           {"10q", std::nullopt},
                                           {"", std::nullopt},
                                           {"k", std::nullopt},
                                           {" 10", std::nullopt},
                                           {"-10", std::nullopt},
                                       });
    }
}

TEST(Values, FileSizesReadIn64BitsUpTo2To62)
{
    for (auto parser : {string_to_filesize, string_to_longfilesize}) {
        // The limit applies to the product and includes 2^62 itself. 4294967296G is 2^32 * 2^30 =
        // 2^62 and passes, while 4294967297G is 2^30 more and is refused. 17179869184 GBIT is 2^34
        // * 2^30 = 2^64, which would wrap to 0 in 64 bits, so a check made on the wrapped product
        // would let it through. The last text does not fit 64 bits even before a unit.
        expect_cases<uint64_t>(parser, {
                                           {"4G", 4294967296ull},
                                           {"5g", 5368709120ull},
                                           {"4294967296", 4294967296ull},
                                           {"4294967296G", 1ull << 62},
                                           {"4611686018427387904", 1ull << 62},
                                           {"4611686018427387905", std::nullopt},
                                           {"4294967297G", std::nullopt},
                                           {"17179869184 GBIT", std::nullopt},
                                           {"99999999999999999999", std::nullopt},
                                       });
    }
}

TEST(Values, AddressToIntReadsDottedQuads)
{
    expect_cases<uint32_t>(address_to_int, {
                                               {"1.2.3.4", 16909060u},
                                               {"  1.2.3.4", 16909060u},
                                               {"1.2.3.4.", 16909060u},
                                               {"10..1.2", 167772418u},
                                               {"255.255.255.255", 4294967295u},
                                               {"0.0.0.0", 0u},
                                               {"1.2.3", std::nullopt},
                                               {"1.2.3.256", std::nullopt},
                                               {"1.2.3.999", std::nullopt},
                                               {"1.2.3.0255", 16909311u},
                                               {"1.2.3.+4", 16909060u},
                                               {"1.2.3.-1", std::nullopt},
                                               {"1.2.3.4 ", std::nullopt},
                                               {"1.2.3.4.5", std::nullopt},
                                               {"a.b.c.d", std::nullopt},
                                               {"", std::nullopt},
                                           });
}

TEST(Values, StringListSplitsKeepingInnerEmptyPieces)
{
    // A separator ends a piece, and what remains after the last separator is added only if it is
    // not empty. So "a,," gives "a" and "", and the empty rest is dropped. Blanks are kept as part
    // of a piece.
    struct SplitCase {
        const char* text;
        std::vector<std::string> pieces;
    };
    const SplitCase cases[] = {
        {"", {}},
        {",", {""}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {"a, b", {"a", " b"}},
        {"a,,", {"a", ""}},
    };
    for (const SplitCase& c : cases) {
        StringList list(c.text, ',');
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.pieces) << c.text;
    }
    StringList appended("a", ',');
    // parse() adds to the pieces already there, and its separator may differ from the one given to
    // the constructor.
    appended.parse("b;c", ';');
    EXPECT_EQ(std::vector<std::string>(appended.begin(), appended.end()),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Values, StringListHasIsExactButCaseIndexofIgnoresCase)
{
    StringList list("yes,no", ',');
    EXPECT_TRUE(list.has("yes"));
    EXPECT_FALSE(list.has("YES"));
    EXPECT_FALSE(list.has("ye"));

    StringSelectVector options;
    options.emplace_back("no", "No", "", false);
    options.emplace_back("yes", "Yes", "", true);
    // The answer is the position in the vector, so "yes", added second, is 1. An unknown text
    // throws and has no special index.
    EXPECT_EQ(options.case_indexof("YES"), 1);
    EXPECT_EQ(options.case_indexof("no"), 0);
    EXPECT_THROW(options.case_indexof("maybe"), ConfigError);
    options.reset();
    EXPECT_FALSE(options[0].selected || options[1].selected);
}

TEST(Values, CoupleNeedsExactlyTwoPieces)
{
    Couple leading(",b");
    EXPECT_EQ(leading.first(), "");
    EXPECT_EQ(leading.second(), "b");
    // The empty rest after the last comma is dropped, so this text has two pieces. "a,,b" below
    // has three, as an inner empty piece counts.
    Couple trailing("a,b,");
    EXPECT_EQ(trailing.first(), "a");
    EXPECT_EQ(trailing.second(), "b");
    for (const char* text : {"a,b,c", "a", "", "a,,b"}) {
        // Braces are needed: as a statement, Couple(text); would declare a variable named text and
        // not build a Couple from it.
        EXPECT_THROW(Couple{text}, ConfigError) << text;
    }
}

TEST(Values, IpRangeBoundsDefaultToTheEndsOfTheAddressSpace)
{
    struct RangeCase {
        const char* text;
        uint32_t low;
        uint32_t high;
    };
    const RangeCase cases[] = {
        {"", 0, 4294967295u},
        {"-", 0, 4294967295u},
        {"-10.0.0.9", 0, 167772169u},
        {"10.0.0.1-", 167772161u, 4294967295u},
        {"10.0.0.1", 167772161u, 167772161u},
        {"10.0.0.1-10.0.0.9", 167772161u, 167772169u},
    };
    for (const RangeCase& c : cases) {
        IpRange range(c.text);
        EXPECT_EQ(range.low, c.low) << c.text;
        EXPECT_EQ(range.high, c.high) << c.text;
    }
    IpRange open("-10.0.0.9");
    // The default bound is filled in as text too, not only as a number.
    EXPECT_EQ(open.lowtext, "0.0.0.0");
    EXPECT_EQ(open.hightext, "10.0.0.9");
    for (const char* text : {"10.0.0.1-10.0.0", "1.2.3.4-5.6.7.8-9", "host"}) {
        EXPECT_THROW(IpRange{text}, ConfigError) << text;
    }
}

TEST(Values, IpRangeHasComparesAddressesAsUnsignedNumbers)
{
    IpRange range("10.0.0.1-200.0.0.1");
    EXPECT_TRUE(range.has("10.0.0.1"));
    EXPECT_TRUE(range.has("150.1.2.3")); // above 2^31
    EXPECT_TRUE(range.has("200.0.0.1"));
    EXPECT_FALSE(range.has("200.0.0.2"));
    EXPECT_FALSE(range.has("10.0.0.0"));
    // A reversed range is accepted but holds nothing, since no address is both at least .9 and at
    // most .1.
    EXPECT_FALSE(IpRange("10.0.0.9-10.0.0.1").has("10.0.0.5"));
    EXPECT_THROW(range.has("www.example.com"), ConfigError);
}

TEST(Values, IpRangeListMatchesAnyRangeAndEmptyMatchesAll)
{
    IpRangeList list("10.0.0.1-10.0.0.9,192.168.1.1");
    EXPECT_EQ(list.text, "10.0.0.1-10.0.0.9,192.168.1.1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list.has("10.0.0.5"));
    EXPECT_TRUE(list.has("192.168.1.1"));
    EXPECT_FALSE(list.has("192.168.1.2"));

    EXPECT_TRUE(IpRangeList("").has("8.8.8.8"));
    // With no ranges there is nothing to compare, so even a text that is no address matches. A
    // single range would throw on it.
    EXPECT_TRUE(IpRangeList().has("not an address"));
    // an empty piece is the whole address space
    EXPECT_TRUE(IpRangeList("10.0.0.1,,10.0.0.2").has("8.8.8.8"));

    list.parse("8.8.8.8");
    // Two ranges from the constructor and one from parse(): the ranges add up, while text keeps
    // only what was parsed last.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.text, "8.8.8.8");
    // a refused text leaves the list as it was
    EXPECT_THROW(list.parse("9.9.9.9,bad"), ConfigError);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.text, "8.8.8.8");
}

TEST(Values, PortRangesAreOneTo65535)
{
    // low and high are compared only for accepted texts, so their zeros in the refused cases mean
    // nothing. Unlike an address range, a port range needs both bounds: "80-" and "-80" are
    // refused. A reversed range such as 80-20 is accepted and stored as written.
    struct PortCase {
        const char* text;
        bool accepted;
        int low;
        int high;
    };
    const PortCase cases[] = {
        {"80", true, 80, 80},  {"1-65535", true, 1, 65535}, {"80-20", true, 80, 20},
        {"0-80", false, 0, 0}, {"0", false, 0, 0},          {"65536", false, 0, 0},
        {"", false, 0, 0},     {"80-", false, 0, 0},        {"-80", false, 0, 0},
        {"80 ", false, 0, 0},  {"http", false, 0, 0},
    };
    for (const PortCase& c : cases) {
        // Either way out is checked: a range that gets built must be marked accepted, and a thrown
        // ConfigError must belong to a case marked refused.
        try {
            PortRange range(c.text);
            EXPECT_TRUE(c.accepted) << c.text;
            EXPECT_EQ(range.low, c.low) << c.text;
            EXPECT_EQ(range.high, c.high) << c.text;
        } catch (const ConfigError&) {
            EXPECT_FALSE(c.accepted) << c.text;
        }
    }
}

TEST(Values, PortRangeListMatchesAnyRangeAndEmptyMatchesAll)
{
    PortRangeList list("80,8000-8080");
    EXPECT_TRUE(list.has(80));
    EXPECT_TRUE(list.has(8000));
    EXPECT_TRUE(list.has(8080));
    EXPECT_FALSE(list.has(81));
    EXPECT_FALSE(PortRangeList("80-20").has(50));
    // A reversed range does not hold even its own bounds.
    EXPECT_FALSE(PortRangeList("80-20").has(80));
    EXPECT_TRUE(PortRangeList("").has(1));
    EXPECT_TRUE(PortRangeList().has(65535));
    // An empty piece is refused here, whereas in an address list it stands for the whole address
    // space.
    EXPECT_THROW(PortRangeList("80,,90"), ConfigError);
    EXPECT_THROW(list.parse("443,0"), ConfigError);
    EXPECT_EQ(list.size(), 2u);
}

TEST(Values, ShowPLogsTheProfileAndAnswersOne)
{
    TempDir dir;
    // The log level is changed inside the child, so this process keeps its own. The child reports
    // the answer of show_p() through its exit status, 0 for the expected 1, and _exit() skips the
    // exit handlers it took over from the test program.
    CHILD_RESULT result = run_logged(dir, [&] {
        loglevel = LOGLEVEL_PROFILES;
        _exit(StringList::show_p("Added", "staff") == 1 ? 0 : 2);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(native_log(dir).find("Added Profile: staff\n"), std::string::npos);

    std::string buffer;
    for (const std::string& element : StringList("a,b", ','))
        StringList::display(element, buffer);
    EXPECT_EQ(buffer, "a,b,");
    // Replaces the buffer, which still held "a,b,", whereas display() above adds to it.
    StringList::get_strlist("c", buffer);
    EXPECT_EQ(buffer, "c");
}
