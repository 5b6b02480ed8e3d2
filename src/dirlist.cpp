/*
 * Turns the text of an FTP LIST answer into a doubly linked list of entries, and filters, sorts
 * and frees such lists. dir_list_parse splits each line into words, lets the first entry line
 * settle the column layout, and has entry_parse check a line completely before dir_list_add links
 * it at the tail. Filtering and sorting work on the same entries in place and may change which one
 * is first, so callers must go on with the returned pointer.
 */
#include "dirlist.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"

namespace
{

// Words of a line split at runs of blanks.
std::vector<std::string> words_of(const char* line)
{
    std::vector<std::string> words;
    char** pieces = string_break(line, ' ');
    // Columns are padded with blanks, and each extra blank would yield an empty piece; dropping
    // those keeps the word positions fixed.
    for (char** piece = pieces; *piece != nullptr; piece++)
        if (**piece != '\0') words.emplace_back(*piece);
    array_free(pieces);
    return words;
}

// Words before a link's "->", or all of them.
size_t words_before_arrow(const std::vector<std::string>& words)
{
    auto arrow = std::find(words.begin(), words.end(), "->");
    return size_t(arrow - words.begin());
}

// How the first entry line laid the columns out.
enum class LAYOUT { unknown, owner_only, owner_group, unparsable };

// Month names as ls writes them in the C locale, whatever the daemon's.
int month_number(const std::string& text)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 0; month < 12; month++)
        if (strcasecmp(text.c_str(), MONTHS[month]) == 0) return month;
    return -1;
}

// The range is checked on the 64-bit number before it is narrowed, so a huge value is refused and
// not wrapped. value is left alone on failure.
bool number_in(const std::string& text, int low, int high, int* value)
{
    int64_t parsed = 0;
    if (!size_parse(text, 10, &parsed) || parsed < low || parsed > high) return false;
    *value = int(parsed);
    return true;
}

// "Jan 02 12:30" is this year's, unless that lies more than a day ahead (a
// December file read in January); "Jan 02 2024" names its year.
bool date_parse(const std::string& month, const std::string& day, const std::string& time_or_year,
                time_t now, struct tm* date)
{
    *date = {};
    date->tm_mon = month_number(month);
    if (date->tm_mon < 0 || !number_in(day, 1, 31, &date->tm_mday)) return false;
    // Lets mktime work out whether daylight saving time applies on that date.
    date->tm_isdst = -1;
    size_t colon = time_or_year.find(':');
    // Without a colon the word is a year, and the time of day stays at midnight.
    if (colon == std::string::npos) {
        int year = 0;
        if (!number_in(time_or_year, 1900, 9999, &year)) return false;
        date->tm_year = year - 1900;
        return true;
    }
    if (!number_in(time_or_year.substr(0, colon), 0, 23, &date->tm_hour) ||
        !number_in(time_or_year.substr(colon + 1), 0, 59, &date->tm_min))
        return false;
    struct tm today;
    localtime_r(&now, &today);
    date->tm_year = today.tm_year;
    // mktime normalises what it is given, so the test runs on a copy. With now at 2 January 2024,
    // "Dec 31 23:00" is first tried as December 2024, lies too far ahead and becomes 2023.
    struct tm probe = *date;
    if (mktime(&probe) > now + 86400) date->tm_year--;
    return true;
}

// One entry line in the given layout, appended after last; false when it
// does not fit the layout.
bool entry_parse(const std::vector<std::string>& words, LAYOUT layout, time_t now, dir_t** last)
{
    // Words are counted from 0: permissions, links, owner, perhaps group, size, month, day, time
    // or year, name. The name is thus word 8 with a group and word 7 without.
    size_t name_column = layout == LAYOUT::owner_group ? 8 : 7;
    if (words.size() <= name_column || words_before_arrow(words) <= name_column) return false;
    const std::string& permissions = words[0];
    // This is the month's position, with the size in the word before it. With a group 8 - 3 = 5,
    // so the size is word 4 and the date words 5 to 7; without one they are word 3 and words 4 to
    // 6.
    size_t size_column = name_column - 3;
    int64_t size = 0;
    if (!size_parse(words[size_column - 1], 10, &size)) return false;
    struct tm date;
    if (!date_parse(words[size_column], words[size_column + 1], words[size_column + 2], now, &date))
        return false;
    // Only a link's name ends at the arrow; its target is dropped. Other names run to the end of
    // the line, their words joined again with one blank.
    size_t name_end = permissions[0] == 'l' ? words_before_arrow(words) : words.size();
    std::string name = words[name_column];
    for (size_t i = name_column + 1; i < name_end; i++)
        name += " " + words[i];
    const char* group = layout == LAYOUT::owner_group ? words[3].c_str() : "unknown";
    *last = dir_list_add(*last, permissions[0] == 'd', mode_parse(permissions.c_str()),
                         words[2].c_str(), group, uint64_t(size), date, name.c_str());
    return true;
}

void unparsable(const char* line)
{
    putlog(LOGLEVEL_ERROR, "FTP: unparsable ftp dir entry: %s", line);
}

// Frees the entry and its strings but does not unlink it: the caller must have read next and
// repaired the neighbours first.
void entry_free(dir_t* entry)
{
    ASSERT(entry->owner != nullptr && entry->group != nullptr && entry->name != nullptr);
    free(entry->owner);
    free(entry->group);
    free(entry->name);
    free(entry);
}

// Whether a sorts before b for the field in ascending order; with equal
// keys neither does.
bool before(const dir_t* a, const dir_t* b, int order, int field)
{
    // Descending swaps the comparison and does not negate it. Negating would call equal entries
    // before each other, which std::stable_sort does not allow.
    bool descending = order == DIR_SORT_DESCENDING;
    switch (field) {
    case DIR_FIELD_NAME: {
        int compared = strcasecmp(a->name, b->name);
        return descending ? compared > 0 : compared < 0;
    }
    case DIR_FIELD_SIZE:
        // The kind decides first, and sizes are compared only between two directories or two
        // files.
        if (a->is_dir != b->is_dir) return descending ? b->is_dir : a->is_dir;
        return descending ? a->size > b->size : a->size < b->size;
    case DIR_FIELD_DATE:
        return descending ? a->when > b->when : a->when < b->when;
    default:
        return false;
    }
}

} // namespace

dir_t* dir_list_add(dir_t* last, int is_dir, int mode, const char* owner, const char* group,
                    uint64_t size, struct tm date, const char* name)
{
    auto* entry = static_cast<dir_t*>(xmalloc(sizeof(dir_t)));
    ASSERT_ALLOC(entry, sizeof(dir_t));
    entry->next = nullptr;
    entry->prev = last;
    // last must be the tail: whatever followed it would be cut off from the list here.
    if (last != nullptr) last->next = entry;
    // Reduced to 0 or 1 because sorting compares the flags of two entries for equality.
    entry->is_dir = is_dir ? 1 : 0;
    entry->mode = mode;
    entry->owner = xstrdup(owner);
    entry->group = xstrdup(group);
    entry->size = size;
    entry->tm = date;
    entry->tm.tm_isdst = -1;
    // mktime also normalises the stored tm, so a date such as 31 February moves into March in both
    // fields.
    entry->when = mktime(&entry->tm);
    std::string full(name);
    // The slash is added only when missing, so "pub" and "pub/" both give "pub/".
    if (entry->is_dir && (full.empty() || full.back() != '/')) full += '/';
    entry->name = xstrdup(full.c_str());
    return entry;
}

dir_t* dir_list_parse(const Filebuf* listing)
{
    return dir_list_parse(listing, time(nullptr));
}

dir_t* dir_list_parse(const Filebuf* listing, time_t now)
{
    STACK_T* lines = listing->to_stack();
    dir_t* first = nullptr;
    dir_t* last = nullptr;
    LAYOUT layout = LAYOUT::unknown;
    for (STACK_T* line = lines; line != nullptr; line = line->next) {
        // The line end is cut off first, or it would stick to the last word, which is normally the
        // file's name.
        line->line[strcspn(line->line, "\r\n")] = '\0';
        if (strncasecmp(line->line, "total", 5) == 0) continue;
        std::vector<std::string> words = words_of(line->line);
        if (words.empty()) continue;
        if (layout == LAYOUT::unknown) {
            // Counted up to the arrow so that a link's target adds no columns: "lrwxrwxrwx 1 ftp 4
            // Jan 02 12:30 a -> b" has 8 words before it and no group, though 10 in all.
            size_t columns = words_before_arrow(words);
            layout = columns > 8    ? LAYOUT::owner_group
                     : columns == 8 ? LAYOUT::owner_only
                                    : LAYOUT::unparsable;
        }
        // An unparsable first line settles the layout for good: each later entry line is logged
        // too, and the result is NULL.
        if (layout == LAYOUT::unparsable || !entry_parse(words, layout, now, &last)) {
            unparsable(line->line);
            continue;
        }
        if (first == nullptr) first = last;
    }
    stack_free(lines);
    return first;
}

dir_t* dir_list_filter(dir_t* list, const char* pattern)
{
    regex_t* expression = reg_compile(pattern, REG_ICASE);
    if (expression == nullptr) return list;
    dir_t* first = list;
    for (dir_t* entry = list; entry != nullptr;) {
        // Read before the entry may be freed.
        dir_t* next = entry->next;
        // Names are matched with a directory's slash in place, so "^pub$" does not keep "pub/".
        // When nothing matches, the whole list is freed and NULL returned.
        if (reg_exec(expression, entry->name) != 0) {
            if (entry->prev != nullptr) entry->prev->next = next;
            if (next != nullptr) next->prev = entry->prev;
            if (entry == first) first = next;
            entry_free(entry);
        }
        entry = next;
    }
    reg_free(expression);
    return first;
}

dir_t* dir_list_sort(dir_t* list, int order, int field)
{
    if (field < DIR_FIELD_NAME || field > DIR_FIELD_DATE) return list;
    std::vector<dir_t*> entries;
    for (dir_t* entry = list; entry != nullptr; entry = entry->next)
        entries.push_back(entry);
    if (entries.empty()) return list;
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const dir_t* a, const dir_t* b) { return before(a, b, order, field); });
    // Both links of each entry are rewritten from its new position, which also ends the list with
    // null on either side.
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i]->prev = i > 0 ? entries[i - 1] : nullptr;
        entries[i]->next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
    }
    return entries.front();
}

// Follows next only, so it must be given the first entry; NULL is an empty list.
void dir_list_free(dir_t* list)
{
    while (list != nullptr) {
        dir_t* next = list->next;
        entry_free(list);
        list = next;
    }
}
