/*
 * Checks the statistics sets: named groups of counters that are raised by name or through a known
 * identifier, pruned when a group has a limit, and shown as HTML tables. Most single-threaded
 * tests build a small set under a frozen clock, so that the update times which pruning compares
 * are exact. Others check the process figures read from statm and rusage and the contents of the
 * global and the per-rule set. The last ones count from several threads while another displays the
 * same set, and compare exact sums after joining.
 */
#include "stats.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "atom.h"
#include "filebuf.h"
#include "global.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// The frozen time at the start of a fixture test. Tests freeze the clock again at NOW plus some
// seconds to give counters a known order of age.
constexpr time_t NOW = 1700000000;

// A set that may be destroyed while still holding its first reference.
struct TestStats : Stats {
    // Runs before the base class destructor, which therefore finds count at 0 although nobody
    // called Delete(). This is what allows a set to live on the stack or as a fixture member.
    ~TestStats() { count = 0; }
};

std::string page_text(Stats* stats)
{
    Filebuf page;
    stats->Display(&page);
    // Copies by size, so the text needs no terminator and outlives the local page.
    return std::string(page.data, page.size);
}

// Takes ownership of a malloc'ed text and returns a copy. A null pointer becomes "(null)", because
// building a std::string from null is undefined; the comparison in the test then fails with a
// readable value.
std::string take(char* text)
{
    std::string copy = text == nullptr ? "(null)" : text;
    free(text);
    return copy;
}

// Lists the groups in the order they are stored, which the tests rely on to check the order of
// insertion.
std::vector<std::string> group_names(const Stats& stats)
{
    std::vector<std::string> names;
    for (const StatGroup& group : stats.groups)
        names.push_back(group.name);
    return names;
}

// A process record of its own with the global set filled, a frozen clock.
class StatsGlobal : public testing::Test
{
protected:
    // globalstats_init fills global->stats, which the runtime_ member provides: members are
    // constructed before SetUp runs and destroyed after TearDown.
    void SetUp() override
    {
        globalstats_init();
        clock_freeze(NOW);
    }

    // Runs even after a failed ASSERT, so a frozen clock or a replaced statm does not reach the
    // next test.
    void TearDown() override
    {
        clock_thaw();
        syscalls_reset();
    }

    // Returns a reference into the global set, not a copy, so a test sees later changes through
    // it.
    StatGroup& group(const char* name) { return stat_group(&global->stats, name); }

    RuntimeScope runtime_;
};

// Gives each test an empty set of its own, apart from the global one, under a clock frozen at NOW.
class StatsSet : public testing::Test
{
protected:
    void SetUp() override { clock_freeze(NOW); }
    void TearDown() override { clock_thaw(); }

    TestStats stats;
};

} // namespace

// ---- groups and counters ----

TEST_F(StatsSet, AddGroupKeepsTheFirstGroupOfAName)
{
    stats.AddGroup("g", STAT_GROUP_PLAIN);
    // Adding an existing name is ignored, so the group stays PLAIN. Names are compared with case,
    // so "G" becomes a second group.
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    stats.AddGroup("G", STAT_GROUP_PERCENT);
    EXPECT_EQ(group_names(stats), (std::vector<std::string>{"g", "G"}));
    EXPECT_EQ(stats.groups.front().type, STAT_GROUP_PLAIN);
}

TEST_F(StatsSet, AddCounterReportsWhetherItAdded)
{
    stats.AddGroup("g", STAT_GROUP_PLAIN);
    ASSERT_EQ(stats.AddCounter("g", "c", STAT_NUMBER), 1);
    stats.Increment("g", "c", 5);
    // A second counter of the name leaves the first and its value alone.
    EXPECT_EQ(stats.AddCounter("g", "c", STAT_FILESIZE), 0);
    EXPECT_EQ(stats.AddCounter("missing", "c", STAT_NUMBER), 0);
    EXPECT_EQ(stats.AddCounter("g", "C", STAT_NUMBER), 1);
    StatGroup& group = stats.groups.front();
    ASSERT_EQ(counter_names(group), (std::vector<std::string>{"c", "C"}));
    EXPECT_EQ(group.counters.front().value, 5u);
    // The refused second call asked for STAT_FILESIZE; the counter still has the kind it was first
    // added with.
    EXPECT_EQ(group.counters.front().flags, STAT_NUMBER);
}

TEST_F(StatsSet, CallbackCountersNeedAMatchingKind)
{
    stats.AddGroup("g", STAT_GROUP_PLAIN);
    // The declared types choose the AddCounter overload. A number callback may be shown as a
    // number or a file size, a text callback only as text; any other pairing must return 0 and add
    // nothing.
    STAT_NUMBER_CALLBACK number = [] { return uint64_t{7}; };
    // The text is made with strdup because Get() hands it on to a caller that frees it, here
    // take().
    STAT_TEXT_CALLBACK text = [] { return strdup("seven"); };
    struct Case {
        const char* name;
        // Selects the overload that is called: true passes the text callback, false the number
        // callback.
        bool text_form;
        int flags;
        int added;
    } cases[] = {
        {"n", false, STAT_NUMBER, 1}, {"f", false, STAT_FILESIZE, 1},
        {"nt", false, STAT_TEXT, 0},  {"t", true, STAT_TEXT, 1},
        {"tn", true, STAT_NUMBER, 0}, {"tf", true, STAT_FILESIZE, 0},
    };
    for (const Case& c : cases) {
        int added = c.text_form ? stats.AddCounter("g", c.name, text, c.flags)
                                : stats.AddCounter("g", c.name, number, c.flags);
        EXPECT_EQ(added, c.added) << c.name;
    }
    ASSERT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"n", "f", "t"}));
    // No case passes STAT_CALLBACK, so AddCounter must have set the flag itself.
    for (const StatCounter& counter : stats.groups.front().counters)
        EXPECT_TRUE(counter.flags & STAT_CALLBACK) << counter.name;
    std::vector<std::string> texts;
    for (const StatCounter& counter : stats.groups.front().counters)
        texts.push_back(take(counter.Get()));
    // The value 7 appears as "7" for a number and as "7.0 B" for a file size. The three refused
    // counters are absent.
    EXPECT_EQ(texts, (std::vector<std::string>{"7", "7.0 B", "seven"}));
}

TEST_F(StatsSet, IncrementAndDecrementChangeCounterTotalAndTimes)
{
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    stats.AddCounter("g", "a", STAT_NUMBER);
    stats.AddCounter("g", "b", STAT_NUMBER);
    StatGroup& group = stats.groups.front();

    // The second argument is the microsecond part, checked through tv_usec below.
    clock_freeze(NOW + 1, 250);
    EXPECT_EQ(stats.Increment("g", "a"), 1u);
    EXPECT_EQ(stats.Increment("g", "a", 4), 5u);
    EXPECT_EQ(group.counters.front().updated.tv_sec, NOW + 1);
    EXPECT_EQ(group.counters.front().updated.tv_usec, 250);
    // Changing "a" must not touch "b", whose time is still 0 because it was never updated.
    EXPECT_EQ(group.counters.back().updated.tv_sec, 0);

    clock_freeze(NOW + 2);
    EXPECT_EQ(stats.Increment("g", "b", 3), 3u);
    EXPECT_EQ(stats.Decrement("g", "a"), 4u);
    // The total follows every change of its counters: 1 + 4 + 3 - 1 = 7. The group's own time is
    // that of the last change to any of them.
    EXPECT_EQ(group.total, 7u);
    EXPECT_EQ(group.updated.tv_sec, NOW + 2);

    // Missing names change nothing.
    EXPECT_EQ(stats.Increment("g", "none"), 0u);
    EXPECT_EQ(stats.Decrement("g", "none"), 0u);
    EXPECT_EQ(stats.Increment("none", "a"), 0u);
    EXPECT_EQ(stats.Decrement("none", "a"), 0u);
    EXPECT_EQ(group.total, 7u);
}

TEST_F(StatsSet, NumbersWrapAt32BitsAndFileSizesDoNot)
{
    stats.AddGroup("g", STAT_GROUP_PLAIN);
    stats.AddCounter("g", "n", STAT_NUMBER);
    stats.AddCounter("g", "f", STAT_FILESIZE);
    // 0 - 1 wraps to 2^32 - 1 although the call returns a wider type, and the group total wraps
    // the same way. Adding 1 brings both back to 0.
    EXPECT_EQ(stats.Decrement("g", "n"), 4294967295u);
    EXPECT_EQ(stats.groups.front().total, 4294967295u);
    EXPECT_EQ(stats.Increment("g", "n"), 0u);
    EXPECT_EQ(stats.groups.front().total, 0u);

    // 5 * 2^30 is 5368709120, more than 32 bits can hold. A file size counter must keep it whole.
    uint64_t five_gib = 5ull << 30;
    EXPECT_EQ(stats.Increment("g", "f", five_gib), five_gib);
    EXPECT_EQ(take(stats.groups.front().counters.back().Get()), "5.0 GB");
}

TEST_F(StatsSet, LimitSetsLimitAndModeOfTheNamedGroup)
{
    stats.AddGroup("g", STAT_GROUP_PLAIN);
    stats.Limit("g", 7, STAT_PRUNE_SMALLEST);
    // A limit for a group that does not exist is ignored; the checks below show that it did not
    // end up in "g".
    stats.Limit("missing", 9, STAT_PRUNE_OLDEST);
    EXPECT_EQ(stats.groups.front().limit, 7u);
    EXPECT_EQ(stats.groups.front().prune, STAT_PRUNE_SMALLEST);
    // StatGroup::Limit returns the group itself, so the call can be chained onto another.
    EXPECT_EQ(&stats.groups.front().Limit(3, STAT_PRUNE_OLDEST), &stats.groups.front());
    EXPECT_EQ(stats.groups.front().limit, 3u);
}

// ---- pruning ----

TEST_F(StatsSet, LimitedGroupKeepsTheMostRecentlyUpdatedNames)
{
    stats.AddGroup("hosts", STAT_GROUP_PERCENT);
    stats.Limit("hosts", 100, STAT_PRUNE_OLDEST);
    // Each host is added one second after the previous one, so the order of insertion is also the
    // order of age.
    for (int i = 0; i < 150; i++) {
        clock_freeze(NOW + i);
        EXPECT_EQ(stats.AddIncrement("hosts", "host" + std::to_string(i)), 1u);
    }
    StatGroup& group = stats.groups.front();
    std::vector<std::string> expected;
    // A group holds at most limit - 1 counters, here 99. host99 is the first to push one out,
    // host0, and so on until host149 pushes out host50. That leaves host51 to host149.
    for (int i = 51; i < 150; i++)
        expected.push_back("host" + std::to_string(i));
    EXPECT_EQ(counter_names(group), expected);
    // Pruning does not take back what the group counted.
    EXPECT_EQ(group.total, 150u);

    // A pruned name counts nothing until it is added again.
    EXPECT_EQ(stats.Increment("hosts", "host0"), 0u);
    // A pruned name starts again at 1; its old value is gone. Adding it prunes another counter, so
    // the size stays 99.
    EXPECT_EQ(stats.AddIncrement("hosts", "host0"), 1u);
    EXPECT_EQ(group.counters.back().name, "host0");
    EXPECT_EQ(group.counters.size(), 99u);
}

TEST_F(StatsSet, OldestModeDropsANeverUpdatedCounterFirst)
{
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    stats.Limit("g", 4, STAT_PRUNE_OLDEST);
    // "a" is inserted first but gets the newest time, and the clock is then set back for "b". Age
    // and position thus differ, and pruning by position would drop "a" and fail.
    clock_freeze(NOW + 5);
    stats.AddIncrement("g", "a");
    stats.AddCounter("g", "never", STAT_NUMBER);
    clock_freeze(NOW + 1);
    stats.AddIncrement("g", "b");
    // Three counters reach limit - 1: the next insertion prunes.
    stats.AddCounter("g", "c", STAT_NUMBER);
    EXPECT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"a", "b", "c"}));
    // "c" was added but never incremented, so its time is 0 and it goes before "b", just as
    // "never" did one step earlier.
    stats.AddIncrement("g", "d");
    EXPECT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"a", "b", "d"}));
    // "b" and "d" were both updated at NOW + 1. On equal times the counter that comes first in the
    // group is dropped.
    stats.AddIncrement("g", "e");
    EXPECT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"a", "d", "e"}));
}

TEST_F(StatsSet, SmallestModeDropsTheFirstOfTheSmallest)
{
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    // With a limit of 5 the group holds four counters, so the four steps fit and the first pruning
    // happens when "e" is added.
    stats.Limit("g", 5, STAT_PRUNE_SMALLEST);
    struct Step {
        const char* name;
        unsigned count;
    } steps[] = {{"a", 3}, {"b", 1}, {"c", 2}, {"d", 1}};
    for (int i = 0; i < 4; i++) {
        // Newest is smallest-and-oldest apart: the mode, not the time, decides.
        clock_freeze(NOW + 10 - i);
        stats.AddCounter("g", steps[i].name, STAT_NUMBER);
        stats.Increment("g", steps[i].name, steps[i].count);
    }
    // "b" and "d" share the smallest value, 1, and "b" comes first, so it goes although "d" has
    // the older time. When "f" is added, "d" and "e" are tied at 1 and "d" goes.
    stats.AddIncrement("g", "e");
    EXPECT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"a", "c", "d", "e"}));
    stats.AddIncrement("g", "f");
    EXPECT_EQ(counter_names(stats.groups.front()), (std::vector<std::string>{"a", "c", "e", "f"}));
}

TEST_F(StatsSet, UnlimitedGroupNeverPrunes)
{
    // A group has no limit until Limit() is called; the names stay however many are added.
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    for (int i = 0; i < 300; i++)
        stats.AddIncrement("g", std::to_string(i));
    EXPECT_EQ(stats.groups.front().counters.size(), 300u);
}

TEST_F(StatsSet, AddIncrementOnAMissingGroupCountsNothing)
{
    EXPECT_EQ(stats.AddIncrement("none", "x"), 0u);
    // AddIncrement creates a missing counter but not a missing group.
    EXPECT_TRUE(stats.groups.empty());
}

// ---- display ----

TEST_F(StatsSet, DisplayShowsEachGroupAsATable)
{
    stats.AddGroup("shares", STAT_GROUP_PERCENT);
    stats.AddCounter("shares", "one", STAT_NUMBER);
    stats.AddCounter("shares", "two", STAT_NUMBER);
    stats.AddCounter("shares", "three", STAT_NUMBER);
    // With a total of 3, shares are cut and not rounded: 1/3 shows as 33% and 2/3 as 66%. The
    // untouched counter shows 0%.
    stats.Increment("shares", "one");
    stats.Increment("shares", "two", 2);
    stats.AddGroup("plain", STAT_GROUP_PLAIN);
    // A name can contain HTML characters, so Display has to escape it; otherwise it would be read
    // as markup in the page.
    stats.AddCounter("plain", "<b>&", STAT_NUMBER);
    stats.AddCounter("plain", "size", STAT_FILESIZE);
    // 1536 / 1024 gives 1.5 KB. A plain group shows no percentages, and its rows start again with
    // the "listeven" class.
    stats.Increment("plain", "size", 1536);
    EXPECT_EQ(page_text(&stats),
              "<tr><td align=\"center\"><table class=\"smalldialog\">"
              "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">shares</td></tr>"
              "<tr class=\"listeven\"><td width=\"40%\">one</td><td>1 (33%)</td></tr>"
              "<tr class=\"listodd\"><td width=\"40%\">two</td><td>2 (66%)</td></tr>"
              "<tr class=\"listeven\"><td width=\"40%\">three</td><td>0 (0%)</td></tr>"
              "</table></td></tr> <tr><td><br></td></tr>"
              "<tr><td align=\"center\"><table class=\"smalldialog\">"
              "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">plain</td></tr>"
              "<tr class=\"listeven\"><td width=\"40%\">&lt;b&gt;&amp;</td><td>0</td></tr>"
              "<tr class=\"listodd\"><td width=\"40%\">size</td><td>1.5 KB</td></tr>"
              "</table></td></tr> <tr><td><br></td></tr>");
}

TEST_F(StatsSet, PercentSharesStayWithinRange)
{
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    stats.AddCounter("g", "a", STAT_NUMBER);
    stats.AddCounter("g", "b", STAT_NUMBER);
    // Nothing has been counted yet, so the total is 0 and the share must come out as 0% without a
    // division by zero.
    EXPECT_NE(page_text(&stats).find("<td>0 (0%)</td>"), std::string::npos);

    // A wrapped counter against a small total: the share is capped, not undefined.
    stats.Increment("g", "a", 2);
    // "b" wraps to 4294967295 and the total becomes 2 - 1 = 1. "a" then shows 200%, while the
    // share of "b" would be about 4.3e11 percent and is held at the largest int, 2147483647.
    stats.Decrement("g", "b");
    std::string page = page_text(&stats);
    EXPECT_NE(page.find("<td>2 (200%)</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>4294967295 (2147483647%)</td>"), std::string::npos) << page;
}

TEST(StatsDisplay, NonNumberCounterInAPercentGroupIsFatal)
{
    TempDir dir;
    // The failed assertion ends the process, so it happens in a child whose log goes into dir.
    // Adding a file size counter to a percent group is accepted; it is Display that refuses it.
    CHILD_RESULT result = run_logged(dir, [] {
        TestStats stats;
        stats.AddGroup("g", STAT_GROUP_PERCENT);
        stats.AddCounter("g", "f", STAT_FILESIZE);
        Filebuf page;
        stats.Display(&page);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(native_log(dir).find("ASSERTION:"), std::string::npos);
}

TEST(StatsDisplay, StoredTextCounterIsFatal)
{
    TempDir dir;
    CHILD_RESULT result = run_logged(dir, [] {
        StatCounter counter;
        // STAT_TEXT without STAT_CALLBACK describes a text held in the counter itself. Text
        // counters exist only with a callback, so Get() must end the process with status 1.
        counter.flags = STAT_TEXT;
        free(counter.Get());
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
}

// ---- process figures ----

TEST_F(StatsGlobal, StatmFiguresAreInBytes)
{
    TempDir dir;
    std::string statm_path = dir.file("statm");
    statm_fake(statm_path);
    // statm counts in pages, so every expected figure is a page count times this size.
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

    // More than 4 GiB of virtual size must not wrap.
    write_file(statm_path, "2000000 300 40 5 0 60 0\n");
    statm_t statm;
    ASSERT_TRUE(statm_load(&statm));
    // With pages of 4096 bytes this is 8192000000, which would be cut if any step used 32 bits.
    EXPECT_EQ(statm.size, 2000000 * page);
    // data comes from the sixth field; the other figures come from the first three.
    EXPECT_EQ(statm.data, 60 * page);
    EXPECT_EQ(stat_size(), 2000000 * page);
    EXPECT_EQ(stat_resident(), 300 * page);
    EXPECT_EQ(stat_share(), 40 * page);

    // Six fields instead of seven, an empty file, and a first field that is no number. Each must
    // be refused as a whole, after which the figures read 0 and not values left from the last good
    // load.
    for (const char* bad : {"1 2 3 4 5 6\n", "", "x 2 3 4 5 6 7\n"}) {
        write_file(statm_path, bad);
        EXPECT_FALSE(statm_load(&statm)) << bad;
        EXPECT_EQ(stat_size(), 0u) << bad;
    }
    statm_fake("");
    EXPECT_FALSE(statm_load(&statm));
    EXPECT_EQ(stat_resident(), 0u);
    EXPECT_EQ(stat_share(), 0u);
}

TEST_F(StatsGlobal, RealStatmReads)
{
    // Reads the statm of the test process itself. Its real values vary from run to run, so only
    // being above zero can be checked.
    statm_t statm;
    ASSERT_TRUE(statm_load(&statm));
    EXPECT_GT(statm.size, 0u);
    EXPECT_GT(stat_resident(), 0u);
}

TEST_F(StatsGlobal, SystemGroupShowsTheWorkersUsage)
{
    // The figures are taken from the usage stored in global, so the test can set them. 65.5
    // seconds become 00:01:05.50, and 3723 seconds are 1 hour, 2 minutes and 3 seconds. 70000
    // microseconds are 7 hundredths, which need the leading zero in ".07".
    global->rusage.ru_utime = {65, 500000};
    global->rusage.ru_stime = {3723, 70000};
    global->rusage.ru_minflt = 12;
    global->rusage.ru_majflt = 3;
    EXPECT_EQ(take(stat_usertime()), "00:01:05.50");
    EXPECT_EQ(take(stat_systime()), "01:02:03.07");
    EXPECT_EQ(stat_minflt(), 12u);
    EXPECT_EQ(stat_majflt(), 3u);

    // Display must reach the same values through the counters' callbacks.
    std::string page = page_text(&global->stats);
    EXPECT_NE(page.find("<td width=\"40%\">user time</td><td>00:01:05.50</td>"), std::string::npos);
    EXPECT_NE(page.find("<td width=\"40%\">minor pagefaults</td><td>12</td>"), std::string::npos);
}

// ---- the two sets ----

TEST_F(StatsGlobal, GlobalSetHasEveryGroupAndCounter)
{
    // The order is checked as well as the names, because Display shows the groups in stored order.
    EXPECT_EQ(group_names(global->stats),
              (std::vector<std::string>{"system", "requests", "network", "DNS cache", "cache",
                                        "cache refresh", "connection pool", "hosts", "mimes",
                                        "users", "ip addresses"}));
    EXPECT_EQ(
        counter_names(group("system")),
        (std::vector<std::string>{"user time", "system time", "memory resident", "memory size",
                                  "memory shared", "minor pagefaults", "major pagefaults"}));
    EXPECT_EQ(counter_names(group("requests")),
              (std::vector<std::string>{"HTTP requests", "FTP requests", "CONNECT requests"}));
    EXPECT_EQ(counter_names(group("network")),
              (std::vector<std::string>{"successful connections", "failed connections",
                                        "DNS failures", "bytes in", "bytes out"}));
    std::vector<int> system_flags;
    for (const StatCounter& counter : group("system").counters)
        system_flags.push_back(counter.flags);
    // All system counters are callbacks, so they store no value and are worked out when shown. The
    // two times are texts, the three memory figures file sizes and the two fault counts plain
    // numbers.
    int text = STAT_TEXT | STAT_CALLBACK, size = STAT_FILESIZE | STAT_CALLBACK,
        number = STAT_NUMBER | STAT_CALLBACK;
    EXPECT_EQ(system_flags, (std::vector<int>{text, text, size, size, size, number, number}));
    EXPECT_EQ(group("network").counters.back().flags, STAT_FILESIZE);

    // These groups start empty and gain names as traffic brings them, so they carry a limit that
    // keeps them from growing without end.
    for (const char* name : {"hosts", "mimes", "users", "ip addresses"}) {
        EXPECT_EQ(group(name).type, STAT_GROUP_PERCENT) << name;
        EXPECT_EQ(group(name).limit, 100u) << name;
        EXPECT_EQ(group(name).prune, STAT_PRUNE_OLDEST) << name;
        EXPECT_TRUE(group(name).counters.empty()) << name;
    }
    // These have a fixed pair of counters and need no pruning; a limit of 0 means none.
    for (const char* name : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        EXPECT_EQ(group(name).type, STAT_GROUP_PERCENT) << name;
        EXPECT_EQ(counter_names(group(name)), (std::vector<std::string>{"hit", "miss"})) << name;
        EXPECT_EQ(group(name).limit, 0u) << name;
    }
    EXPECT_EQ(group("system").type, STAT_GROUP_PLAIN);
    EXPECT_EQ(group("network").type, STAT_GROUP_PLAIN);
    // Every group displays without tripping an assertion.
    EXPECT_NE(page_text(&global->stats).find(">ip addresses</td>"), std::string::npos);
}

// What each known counter and group counts in, by name.
struct KNOWN_CASE {
    StatKnown counter;
    const char* group;
    const char* name;
};
// Maps each identifier to the place where it must count. Some counter names occur in several
// groups, such as "hit", so the group name is needed to tell them apart.
const KNOWN_CASE known_cases[] = {
    {STAT_HTTP_REQUESTS, "requests", "HTTP requests"},
    {STAT_FTP_REQUESTS, "requests", "FTP requests"},
    {STAT_CONNECT_REQUESTS, "requests", "CONNECT requests"},
    {STAT_CACHE_HIT, "cache", "hit"},
    {STAT_CACHE_MISS, "cache", "miss"},
    {STAT_CACHE_REFRESH_HIT, "cache refresh", "hit"},
    {STAT_CACHE_REFRESH_MISS, "cache refresh", "miss"},
    {STAT_CONNECTION_POOL_HIT, "connection pool", "hit"},
    {STAT_CONNECTION_POOL_MISS, "connection pool", "miss"},
    {STAT_DNS_CACHE_HIT, "DNS cache", "hit"},
    {STAT_DNS_CACHE_MISS, "DNS cache", "miss"},
    {STAT_BYTES_IN, "network", "bytes in"},
    {STAT_BYTES_OUT, "network", "bytes out"},
};

TEST_F(StatsGlobal, KnownCountersCountWhereTheirNamesSay)
{
    // Breaks the build when an identifier is added or removed without changing the table.
    static_assert(std::size(known_cases) == STAT_KNOWN_COUNT);
    for (const KNOWN_CASE& c : known_cases) {
        // Several cases share a group, so its total may already include earlier ones. Only the
        // growth is compared: 3 - 1 = 2.
        unsigned total = group(c.group).total;
        EXPECT_EQ(global->stats.Increment(c.counter, 3), 3u) << c.name;
        EXPECT_EQ(global->stats.Decrement(c.counter), 2u) << c.name;
        // Reads the value back by name, which proves that the identifier reached the intended
        // counter and not merely some counter.
        EXPECT_EQ(stat_value(&global->stats, c.group, c.name), 2u) << c.group << "/" << c.name;
        EXPECT_EQ(group(c.group).total, total + 2) << c.group;
    }
    const std::pair<StatKnownGroup, const char*> groups[] = {{STAT_HOSTS, "hosts"},
                                                             {STAT_MIMES, "mimes"},
                                                             {STAT_USERS, "users"},
                                                             {STAT_IP_ADDRESSES, "ip addresses"}};
    static_assert(std::size(groups) == STAT_KNOWN_GROUP_COUNT);
    for (const auto& [known, name] : groups) {
        // The first call adds "x" and the second finds it again; a repeated insertion would return
        // 1 twice.
        EXPECT_EQ(global->stats.AddIncrement(known, "x"), 1u) << name;
        EXPECT_EQ(global->stats.AddIncrement(known, "x"), 2u) << name;
        EXPECT_EQ(stat_value(&global->stats, name, "x"), 2u) << name;
    }
}

TEST_F(StatsSet, KnownCountersFollowTheSetAsItIsBuilt)
{
    // Absent: nothing counts.
    EXPECT_EQ(stats.Increment(STAT_CACHE_HIT), 0u);
    EXPECT_EQ(stats.AddIncrement(STAT_HOSTS, "h"), 0u);
    stats.AddGroup("cache", STAT_GROUP_PERCENT);
    // The group exists by now but its counter does not, so the call still counts nothing. A failed
    // lookup must not be remembered, since the same identifier has to work further down.
    EXPECT_EQ(stats.Increment(STAT_CACHE_HIT), 0u);
    stats.AddCounter("cache", "hit", STAT_NUMBER);
    stats.AddGroup("network", STAT_GROUP_PLAIN);
    stats.AddCounter("network", "bytes in", STAT_FILESIZE);
    stats.AddGroup("hosts", STAT_GROUP_PERCENT);
    // Found once built; numbers still wrap at 32 bits, file sizes do not.
    EXPECT_EQ(stats.Decrement(STAT_CACHE_HIT), 4294967295u);
    // 4294967295 + 2 wraps to 1, the same 32-bit arithmetic as for a counter raised by name.
    EXPECT_EQ(stats.Increment(STAT_CACHE_HIT, 2), 1u);
    EXPECT_EQ(stat_value(&stats, "cache", "hit"), 1u);
    uint64_t five_gib = 5ull << 30;
    EXPECT_EQ(stats.Increment(STAT_BYTES_IN, five_gib), five_gib);
    EXPECT_EQ(stats.AddIncrement(STAT_HOSTS, "h"), 1u);

    // In a group that prunes, it is found by name each time and keeps the
    // time that pruning reads.
    stats.Limit("cache", 10, STAT_PRUNE_OLDEST);
    // Moves the clock so that the new time can only come from the next Increment. Were the time
    // not kept, pruning would take a busy counter for an old one.
    clock_freeze(NOW + 5);
    EXPECT_EQ(stats.Increment(STAT_CACHE_HIT), 2u);
    EXPECT_EQ(stat_group(&stats, "cache").counters.front().updated.tv_sec, NOW + 5);
}

TEST(StatsRule, RuleSetHasItsFiveGroups)
{
    // Returns a set on the heap whose one reference belongs to the caller.
    Stats* stats = userstats_init();
    EXPECT_EQ(stats->count, 1);
    EXPECT_EQ(group_names(*stats),
              (std::vector<std::string>{"requests", "cache", "cache refresh", "hosts", "mimes"}));
    EXPECT_EQ(stats->Find("hosts")->limit, 100u);
    EXPECT_EQ(counter_names(*stats->Find("cache refresh")),
              (std::vector<std::string>{"hit", "miss"}));
    EXPECT_EQ(stats->Find("requests")->counters.size(), 3u);
    // What only the global set counts counts nothing here.
    EXPECT_EQ(stats->Increment(STAT_CONNECTION_POOL_HIT), 0u);
    // The rule set has no "users" group. As with any missing group, the call returns 0 and creates
    // nothing.
    EXPECT_EQ(stats->AddIncrement(STAT_USERS, "u"), 0u);
    EXPECT_EQ(stats->Increment(STAT_CACHE_HIT), 1u);
    {
        // The reference is dropped with atomlock held. Delete() returns 1 when that was the last
        // one, which leaves it to the caller to destroy the set; the inner block releases the lock
        // before that happens.
        std::lock_guard<std::mutex> lock(atomlock);
        ASSERT_EQ(stats->Delete(), 1);
    }
    delete stats;
}

// ---- threads ----

TEST(StatsThreads, ConcurrentCountingLosesNothing)
{
    TestStats stats;
    stats.AddGroup("g", STAT_GROUP_PERCENT);
    stats.AddCounter("g", "c", STAT_NUMBER);
    stats.AddGroup("limited", STAT_GROUP_PERCENT);
    stats.Limit("limited", 10, STAT_PRUNE_OLDEST);
    constexpr int THREADS = 8, ROUNDS = 5000;
    std::atomic<int> lost{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        // t is captured by value. By reference, a thread would see the loop's later values, and
        // the names built from it would no longer be unique.
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                stats.Increment("g", "c");
                // A fresh name is counted even when others prune at once.
                if (stats.AddIncrement("limited", std::to_string(t * ROUNDS + i)) == 0) lost++;
            }
        });
    }
    // Displays the set during counting and pruning, so that Display walks the counter lists while
    // other threads change them.
    std::thread reader([&] {
        while (!done)
            page_text(&stats);
    });
    for (std::thread& thread : threads)
        thread.join();
    // Set only after the writers have been joined, so the reader overlaps with all their work.
    // Joining the reader before this would wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(stat_value(&stats, "g", "c"), unsigned(THREADS * ROUNDS));
    EXPECT_EQ(stats.groups.front().total, unsigned(THREADS * ROUNDS));
    EXPECT_EQ(lost, 0);
    // Each AddIncrement is in the total, 8 * 5000 = 40000, although at most limit - 1 = 9 names
    // are left.
    EXPECT_EQ(stats.groups.back().total, unsigned(THREADS * ROUNDS));
    EXPECT_LE(stats.groups.back().counters.size(), 9u);
}

TEST(StatsThreads, KnownCountersLoseNothing)
{
    TestStats stats;
    stats.AddGroup("cache", STAT_GROUP_PERCENT);
    stats.AddCounter("cache", "hit", STAT_NUMBER);
    stats.AddCounter("cache", "miss", STAT_NUMBER);
    constexpr int THREADS = 8, ROUNDS = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            page_text(&stats);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                // Known and by name, on one counter at once.
                stats.Increment(STAT_CACHE_HIT);
                // Mixes both ways of reaching the counter. If they did not exclude each other, or
                // did not meet in the same value, increments would be missing from the sums below.
                stats.Increment("cache", "hit");
                stats.Decrement(STAT_CACHE_HIT);
                stats.Increment(t % 2 ? STAT_CACHE_MISS : STAT_CACHE_HIT);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    reader.join();
    // In each round every thread adds a net 1 to "hit" through the first three calls. The four
    // even threads add another, so the sum is 20000 * 2 + 20000 = 60000. The four odd threads give
    // 20000 misses, and the total is 80000.
    EXPECT_EQ(stat_value(&stats, "cache", "hit"), unsigned(THREADS / 2 * ROUNDS * 3));
    EXPECT_EQ(stat_value(&stats, "cache", "miss"), unsigned(THREADS / 2 * ROUNDS));
    EXPECT_EQ(stats.groups.front().total, unsigned(THREADS * ROUNDS * 2));
}

TEST(StatsThreads, APageWhileKnownCountersRiseShowsNoShareAboveTheWhole)
{
    // Small totals, where one increment counted in its value before its
    // total would show as 101% or more.
    constexpr int SETS = 200, THREADS = 4, ROUNDS = 25;
    // Counts the pages whose share exceeded 100%. The loop over the sets stops after the first set
    // that shows one.
    int over_whole = 0;
    for (int set = 0; set < SETS && over_whole == 0; set++) {
        TestStats stats;
        stats.AddGroup("cache", STAT_GROUP_PERCENT);
        stats.AddCounter("cache", "hit", STAT_NUMBER);
        // Each thread lowers this after its last increment, so pages are taken for as long as any
        // thread is counting.
        std::atomic<int> running{THREADS};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; i++)
                    stats.Increment(STAT_CACHE_HIT);
                running--;
            });
        }
        // A value one ahead of its total is visible only while numbers are small: 100 against 99
        // shows 101%, but 201 against 200 is cut to 100%. That is why many sets of 4 * 25 = 100
        // increments are used in place of one long run.
        while (running > 0) {
            std::string page = page_text(&stats);
            // The set has one counter, so the first " (" opens its share, and atoi stops at the
            // percent sign. A share below 100% is accepted, since the total may run ahead of the
            // value.
            size_t share = page.find(" (");
            if (share != std::string::npos) over_whole += atoi(page.c_str() + share + 2) > 100;
        }
        // The threads use stats and running by reference, so they must be finished before this
        // round's objects are destroyed.
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(over_whole, 0);
}
