/*
 * Checks how the text of an FTP directory listing becomes a doubly linked list, and how that list
 * is sorted and filtered. The helper parse feeds text and a reference time to the parser, and each
 * test then walks the resulting entries. Sorting and filtering take the list over and return its
 * new head, so only the returned pointer is used and freed. Listing dates carry no zone, which is
 * why each test first sets the process to UTC and puts the old zone back when it ends.
 */
#include "dirlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "test_support.h"

namespace
{

// Listing dates are local time: the cases are written for UTC.
class UtcZone
{
public:
    UtcZone()
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied into a string, because the pointer from getenv may stop being valid once setenv
        // changes the variable.
        if (had_) saved_ = old;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable for its local time conversions.
        tzset();
    }
    ~UtcZone()
    {
        // A variable that was unset is removed again, not set to an empty text, which would be a
        // different state.
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

constexpr time_t JUNE_15_2025 = 1749988800; // Sun, 15 Jun 2025 12:00:00 UTC
constexpr time_t JAN_10_2025 = 1736510400;  // Fri, 10 Jan 2025 12:00:00 UTC

// The expected fields of one parsed line. Directory names carry a trailing slash that the listing
// itself does not have.
struct Entry {
    const char* name;
    int is_dir;
    uint64_t size;
    const char* owner;
    const char* group;
    time_t when;
};

// The time now supplies the year for lines that give a time of day in its place. The buffer is
// gone on return, so the list must not point into it.
dir_t* parse(const std::string& text, time_t now)
{
    Filebuf listing;
    listing.Add(text.data(), int(text.size()));
    return dir_list_parse(&listing, now);
}

// Follows the next links from the head. A null list gives an empty vector.
std::vector<std::string> names(const dir_t* list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.emplace_back(list->name);
    return out;
}

TEST(DirListParse, ReadsEachListingStyle)
{
    UtcZone utc;
    struct Case {
        const char* style;
        const char* listing;
        time_t now;
        std::vector<Entry> entries;
        // How many lines must be logged as unparsable. The "total" line and empty lines are
        // skipped silently, so the last case has five bad lines but expects 4.
        int unparsable;
    } cases[] = {
        {"pyftpdlib, time of day this year",
         "drwxr-xr-x   2 root     root         4096 Jan 02 12:30 pub\r\n"
         "-rw-r--r--   1 root     root         1000 Jan 02  2024 f1000.bin\r\n",
         JUNE_15_2025,
         {{"pub/", 1, 4096, "root", "root", 1735821000},
          {"f1000.bin", 0, 1000, "root", "root", 1704153600}},
         0},
        {"vsftpd, numeric owner and group, total line",
         "total 8\r\ndrwxr-xr-x    2 0        0            4096 Jan 02  2024 pub\r\n",
         JUNE_15_2025,
         {{"pub/", 1, 4096, "0", "0", 1704153600}},
         0},
        {"without a group column",
         "-rw-r--r--   1 owner   1000 Jan 02  2024 file.bin\n"
         "drwxr-xr-x   1 owner   0 Feb 03  2024 sub\n",
         JUNE_15_2025,
         {{"file.bin", 0, 1000, "owner", "unknown", 1704153600},
          {"sub/", 1, 0, "owner", "unknown", 1706918400}},
         0},
        {"a link loses its target, blanks in a name become one",
         "lrwxrwxrwx   1 root     root            7 Jan 02  2024 latest -> pub/f1000.bin\r\n"
         "-rw-r--r--   1 root     root           12 Jan 02  2024 two    words\r\n",
         JUNE_15_2025,
         {{"latest", 0, 7, "root", "root", 1704153600},
          {"two words", 0, 12, "root", "root", 1704153600}},
         0},
        {"a December file read in January is last year's",
         "-rw-r--r--   1 root     root            1 Dec 30 10:00 old\r\n",
         JAN_10_2025,
         {{"old", 0, 1, "root", "root", 1735552800}},
         0},
        {"sizes past 4 GiB",
         "-rw-r--r--   1 root     root   5000000000 Jan 02  2024 big\r\n",
         JUNE_15_2025,
         {{"big", 0, 5000000000ull, "root", "root", 1704153600}},
         0},
        {"a first line of six words makes every line unparsable",
         "-rw-r--r-- 1 root 1000 Jan file\r\n"
         "-rw-r--r--   1 root     root         1000 Jan 02  2024 f1000.bin\r\n",
         JUNE_15_2025,
         {},
         2},
        {"garbage lines in a known layout are skipped",
         "-rw-r--r--   1 root     root         1000 Jan 02  2024 good\r\n"
         "-rw-r--r--   1 root     root         many Jan 02  2024 nosize\r\n"
         "-rw-r--r--   1 root     root         1000 Foo 02  2024 nomonth\r\n"
         "-rw-r--r--   1 root     root         1000 Jan 02 25:99 notime\r\n"
         "short line\r\n\r\n",
         JUNE_15_2025,
         {{"good", 0, 1000, "root", "root", 1704153600}},
         4},
    };
    // The layout is taken from the first entry line, so a bad one there also spoils the good line
    // after it. For dates without a year, "Dec 30 10:00" read on 10 January 2025 means December
    // 2024, since the current year would put it in the future.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        CapturedLog log(LOGLEVEL_ERROR);
        dir_t* list = parse(c.listing, c.now);
        const dir_t* entry = list;
        for (const Entry& expected : c.entries) {
            // Fatal, because a list that is too short would otherwise be dereferenced at its end.
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->name, expected.name);
            EXPECT_EQ(entry->is_dir, expected.is_dir);
            EXPECT_EQ(entry->size, expected.size);
            EXPECT_STREQ(entry->owner, expected.owner);
            EXPECT_STREQ(entry->group, expected.group);
            EXPECT_EQ(entry->when, expected.when);
            entry = entry->next;
        }
        // Nothing may follow the expected entries. For a case with none, the list itself has to be
        // null.
        EXPECT_EQ(entry, nullptr);
        std::string text = log.text();
        int logged = 0;
        // Counts the message by searching on from one place past the last hit.
        for (size_t at = text.find("FTP: unparsable ftp dir entry: "); at != std::string::npos;
             at = text.find("FTP: unparsable ftp dir entry: ", at + 1))
            logged++;
        EXPECT_EQ(logged, c.unparsable);
        dir_list_free(list);
    }
}

TEST(DirListParse, KeepsPermissionBits)
{
    UtcZone utc;
    dir_t* list = parse("drwxr-x---   2 a b 4096 Jan 02  2024 d\n", JUNE_15_2025);
    ASSERT_NE(list, nullptr);
    // Octal, one digit for each group of three letters: rwx is 7, r-x is 5 and --- is 0. The
    // leading d is not part of the mode.
    EXPECT_EQ(list->mode, 0750);
    EXPECT_EQ(list->prev, nullptr);
    dir_list_free(list);
}

// Two files share the size 100 to show how ties are handled, and the capital in Dir shows whether
// names are compared by case.
const char* const SORT_LISTING = "-rw-r--r-- 1 u g 300 Jan 03  2024 b.txt\n"
                                 "drwxr-xr-x 2 u g 4096 Jan 01  2024 Dir\n"
                                 "-rw-r--r-- 1 u g 100 Jan 02  2024 a.txt\n"
                                 "-rw-r--r-- 1 u g 100 Jan 05  2024 c.md\n";

TEST(DirListSort, OrdersByFieldStably)
{
    UtcZone utc;
    // By size, Dir comes before the files when ascending despite its 4096, and last when
    // descending. The tie a.txt, c.md keeps its listing order both ways, so descending is not just
    // the ascending list reversed. Names ignore case, and DIR_FIELD_NONE leaves the listing order.
    struct Case {
        int order;
        int field;
        std::vector<std::string> expected;
    } cases[] = {
        {DIR_SORT_ASCENDING, DIR_FIELD_NAME, {"a.txt", "b.txt", "c.md", "Dir/"}},
        {DIR_SORT_DESCENDING, DIR_FIELD_NAME, {"Dir/", "c.md", "b.txt", "a.txt"}},
        {DIR_SORT_ASCENDING, DIR_FIELD_SIZE, {"Dir/", "a.txt", "c.md", "b.txt"}},
        {DIR_SORT_DESCENDING, DIR_FIELD_SIZE, {"b.txt", "a.txt", "c.md", "Dir/"}},
        {DIR_SORT_ASCENDING, DIR_FIELD_DATE, {"Dir/", "a.txt", "b.txt", "c.md"}},
        {DIR_SORT_DESCENDING, DIR_FIELD_DATE, {"c.md", "b.txt", "a.txt", "Dir/"}},
        {DIR_SORT_ASCENDING, DIR_FIELD_NONE, {"b.txt", "Dir/", "a.txt", "c.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + " " + std::to_string(c.field));
        dir_t* list = dir_list_sort(parse(SORT_LISTING, JUNE_15_2025), c.order, c.field);
        EXPECT_EQ(names(list), c.expected);
        // Sorting relinks the entries, so the back links are checked as well; names follows only
        // the forward ones.
        for (const dir_t* entry = list; entry != nullptr && entry->next != nullptr;
             entry = entry->next)
            EXPECT_EQ(entry->next->prev, entry);
        dir_list_free(list);
    }
}

TEST(DirListFilter, KeepsMatchesIgnoringCase)
{
    UtcZone utc;
    // The pattern may match anywhere in the name. One that is not a valid expression, such as
    // "(unclosed", filters nothing out.
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"\\.TXT$", {"b.txt", "a.txt"}},
        {"^c", {"c.md"}},
        {"nothing", {}},
        {"(unclosed", {"b.txt", "Dir/", "a.txt", "c.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        CapturedLog quiet;
        dir_t* list = dir_list_filter(parse(SORT_LISTING, JUNE_15_2025), c.pattern);
        EXPECT_EQ(names(list), c.expected);
        // With "^c" the old head is dropped, so the entry that takes its place must have its back
        // link cleared. With "nothing" no entry is left and the list is null, which dir_list_free
        // accepts.
        if (list != nullptr) {
            EXPECT_EQ(list->prev, nullptr);
        }
        dir_list_free(list);
    }
}

} // namespace
