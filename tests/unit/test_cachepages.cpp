#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cache.h"
#include "cachepages.h"
#include "cgimap.h"
#include "misc.h"
#include "regexp.h"
#include "test_support.h"

namespace
{

// The browser's bounds in a zone with daylight saving, on the program clock
// the cache keeps its times on.
class CacheBrowser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Thursday 17 December 2026, 10:30:20 local time.
        now_ = tm{};
        now_.tm_year = 126;
        now_.tm_mon = 11;
        now_.tm_mday = 17;
        now_.tm_hour = 10;
        now_.tm_min = 30;
        now_.tm_sec = 20;
    }

    // A bound back as local time.
    static std::string local(const CACHE_DATE& date)
    {
        time_t system_time = date.when - gmtoffset;
        struct tm broken;
        localtime_r(&system_time, &broken);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
        return text;
    }

    // The minute the form shows for a bound.
    static std::string shown(const CACHE_DATE& date)
    {
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", date.year, date.month + 1, date.day,
                 date.hour, date.minute);
        return text;
    }

    TimeZone zone_{"Europe/Berlin", -3600}; // the offset start-up takes in winter
    tm now_;
};

TEST_F(CacheBrowser, BoundsFromTheFormArguments)
{
    struct Case {
        const char* args;
        const char* modified_after;
        const char* modified_before;
        const char* accessed_after;
        const char* accessed_before;
        uint64_t minsize, maxsize;
    };
    const uint64_t all = UINT64_MAX;
    const Case cases[] = {
        // The unchanged first form: the epoch, and the end of this minute.
        {"", "1970-01-01 00:00:00", "2026-12-17 10:30:59", "1970-01-01 00:00:00",
         "2026-12-17 10:30:59", 0, all},
        // A whole date, month names without case; summer time is the zone's.
        {"mbmonth=JULY&mbday=1&mbyear=2026&mbhour=12&mbminute=0", "1970-01-01 00:00:00",
         "2026-07-01 12:00:59", "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
        // The current-time box forces its own bound only.
        {"mbmonth=May&abmonth=May&abcurtime=on", "1970-01-01 00:00:00", "2026-05-17 10:30:59",
         "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
        // A name that is no month is the January after December.
        {"mamonth=Smarch&mayear=2025&aaepoch=on&aayear=2020", "2026-01-01 00:00:00",
         "2026-12-17 10:30:59", "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
        // Out-of-range fields roll over as mktime has them.
        {"maday=32&mamonth=january&mayear=2026&mahour=25", "2026-02-02 01:00:00",
         "2026-12-17 10:30:59", "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
        // A day 32 of the month after December; a minute 61 into summer time.
        {"mamonth=nomonth&maday=32&mayear=2026&mahour=0&maminute=0&abmonth=March&abday=31"
         "&abyear=2026&abhour=23&abminute=61",
         "2027-02-01 00:00:00", "2026-12-17 10:30:59", "1970-01-01 00:00:00", "2026-04-01 00:01:59",
         0, all},
        // Sizes with units; a refused one is not given; all sizes wins.
        {"minsize=1k&maxsize=10k", "1970-01-01 00:00:00", "2026-12-17 10:30:59",
         "1970-01-01 00:00:00", "2026-12-17 10:30:59", 1024, 10240},
        {"minsize=x1&maxsize=10q", "1970-01-01 00:00:00", "2026-12-17 10:30:59",
         "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
        {"minsize=5&maxsize=9&allsizes=on", "1970-01-01 00:00:00", "2026-12-17 10:30:59",
         "1970-01-01 00:00:00", "2026-12-17 10:30:59", 0, all},
    };
    for (const Case& c : cases) {
        CGIMap args(c.args);
        CACHE_FILTER filter = cache_filter_read(args, now_);
        EXPECT_EQ(local(filter.modified_after), c.modified_after) << c.args;
        EXPECT_EQ(local(filter.modified_before), c.modified_before) << c.args;
        EXPECT_EQ(local(filter.accessed_after), c.accessed_after) << c.args;
        EXPECT_EQ(local(filter.accessed_before), c.accessed_before) << c.args;
        // The form shows each bound as it was applied.
        for (const CACHE_DATE* date : {&filter.modified_after, &filter.modified_before,
                                       &filter.accessed_after, &filter.accessed_before})
            EXPECT_EQ(shown(*date), local(*date).substr(0, 16)) << c.args;
        EXPECT_EQ(filter.minsize, c.minsize) << c.args;
        EXPECT_EQ(filter.maxsize, c.maxsize) << c.args;
    }
    // The form shows the values in effect, the forced box set again.
    CGIMap args("mamonth=Smarch&mbcurtime=on&mbyear=1999");
    CACHE_FILTER filter = cache_filter_read(args, now_);
    EXPECT_EQ(filter.modified_after.month, 0);
    EXPECT_EQ(filter.modified_after.year, 1971);
    EXPECT_TRUE(filter.modified_before.forced);
    EXPECT_EQ(filter.modified_before.year, 2026);
    // Years at the ends of what a number field reads do not overflow, and
    // come back as given.
    CGIMap extreme("mayear=-2147483648&mbyear=2147483647");
    filter = cache_filter_read(extreme, now_);
    EXPECT_EQ(filter.modified_after.year, INT_MIN);
    EXPECT_EQ(filter.modified_before.year, INT_MAX);
    EXPECT_EQ(calendar_month("december"), 11);
    EXPECT_EQ(calendar_month(""), 12);
}

TEST_F(CacheBrowser, FilterTakesObjectsWithinInclusiveBounds)
{
    CGIMap args("mamonth=December&maday=17&mayear=2026&mahour=10&maminute=0"
                "&aamonth=December&aaday=17&aayear=2026&aahour=10&aaminute=10"
                "&minsize=100&maxsize=200");
    const CACHE_FILTER filter = cache_filter_read(args, now_);
    const time_t low = filter.modified_after.when;
    const time_t high = filter.modified_before.when;
    const time_t seen = filter.accessed_after.when;
    regex_t* gifs = reg_compile("\\.GIF$", REG_ICASE);
    ASSERT_NE(gifs, nullptr);
    struct Case {
        const char* what;
        time_t mtime, atime;
        uint64_t size;
        int refcount;
        const char* key;
        const regex_t* pattern;
        bool passes;
    };
    const Case cases[] = {
        {"inside every bound", low + 60, seen, 150, 0, "http://a/x.gif", nullptr, true},
        {"fetched at the lower bound", low, seen, 150, 0, "http://a/x.gif", nullptr, true},
        {"fetched a second before it", low - 1, seen, 150, 0, "http://a/x.gif", nullptr, false},
        {"fetched in the last second", high, high, 150, 0, "http://a/x.gif", nullptr, true},
        {"fetched after the minute", high + 1, seen, 150, 0, "http://a/x.gif", nullptr, false},
        {"read before its bound", low, seen - 1, 150, 0, "http://a/x.gif", nullptr, false},
        {"read after now", low, high + 1, 150, 0, "http://a/x.gif", nullptr, false},
        {"at the smallest size", low, seen, 100, 0, "http://a/x.gif", nullptr, true},
        {"below it", low, seen, 99, 0, "http://a/x.gif", nullptr, false},
        {"at the largest size", low, seen, 200, 0, "http://a/x.gif", nullptr, true},
        {"above it", low, seen, 201, 0, "http://a/x.gif", nullptr, false},
        {"in use", low, seen, 150, 1, "http://a/x.gif", nullptr, false},
        {"pattern without case", low, seen, 150, 0, "http://a/X.Gif", gifs, true},
        {"pattern missed", low, seen, 150, 0, "http://a/x.gif?", gifs, false},
    };
    for (const Case& c : cases) {
        CACHEMAP object;
        object.mtime = c.mtime;
        object.atime = c.atime;
        object.size = c.size;
        object.refcount = c.refcount;
        object.key = const_cast<char*>(c.key);
        EXPECT_EQ(cache_filter_passes(filter, object, c.pattern), c.passes) << c.what;
        object.key = nullptr;
    }
    reg_free(gifs);
}

TEST(CachePercent, SharesInSixtyFourBits)
{
    const uint64_t gib = uint64_t{1} << 30;
    EXPECT_EQ(cache_percent(0, 0), 0u);
    EXPECT_EQ(cache_percent(5000, 0), 0u); // a memory size of 0 with objects mapped
    EXPECT_EQ(cache_percent(1, 3), 33u);
    EXPECT_EQ(cache_percent(100 * gib, 200 * gib), 50u); // past 32 bits times 100
    EXPECT_EQ(cache_percent(UINT64_MAX / 2, UINT64_MAX), 50u);
}

} // namespace
