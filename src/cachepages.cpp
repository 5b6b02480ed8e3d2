/*
 * Builds the HTML for browsing the cache and for inspecting one cached object. For the browser,
 * form arguments become a filter, one pass under the cache mutex copies the usage and the matching
 * objects into a snapshot (or deletes the matches), and the HTML is written from that copy once
 * the mutex is released. For one object, the entry is opened, copied under the same mutex, closed,
 * and then rendered. Filter and object times are on the program clock, so gmtoffset is added when
 * a form date is converted and taken off again before a date is printed.
 */
#include "cachepages.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "misc.h"
#include "seams.h"
#include "section.h"
#include "urlcommand.h"
#include "values.h"

// month_name counts from 1 while the result counts from 0, as tm_mon does: a name equal to
// month_name(3) gives 2.
int calendar_month(const std::string& name)
{
    for (int month = 0; month < 12; month++)
        if (strcasecmp(name.c_str(), month_name(month + 1)) == 0) return month;
    // One past the last index is still usable by mktime, which rolls it into the next year, so a
    // bad name needs no error path of its own.
    return 12;
}

namespace
{

void text_add(Filebuf* page, const std::string& text)
{
    // Added by length and not through Addf, so a percent sign in a pattern or URL is not taken for
    // a format directive.
    page->Add(text.data(), static_cast<int>(text.size()));
}

// The form's names of one bound: its prefix and its check box.
struct DATE_ROW {
    const char* label;
    // Put before "month", "day", "year", "hour" and "minute" to make the argument names, so "ma"
    // gives "mayear". date_row writes these names and date_read looks them up, so the two must
    // keep the same suffixes.
    const char* prefix;
    const char* box;
    const char* box_label;
    // Selects the minute's last second in date_apply and the current time as the default in
    // date_read.
    bool before;
};

constexpr DATE_ROW MODIFIED_AFTER = {"Modified after", "ma", "maepoch", " Epoch time: ", false};
constexpr DATE_ROW MODIFIED_BEFORE = {"Modified before", "mb", "mbcurtime",
                                      " Current time: ", true};
constexpr DATE_ROW ACCESSED_AFTER = {"Accessed after", "aa", "aaepoch", " Epoch time: ", false};
constexpr DATE_ROW ACCESSED_BEFORE = {"Accessed before", "ab", "abcurtime",
                                      " Current time: ", true};

// Sets the bound's local minute on the program clock, and its fields to the
// date mktime made of them (a 13th month, a day 32), so the form shows what
// was applied. A "before" bound takes the minute's last second, so that the
// unchanged form lists what came this minute, and daylight saving is the
// zone's own at that date.
void date_apply(CACHE_DATE* date, bool before)
{
    struct tm local {
    };
    // Any year a form sends: the shift wraps where it would overflow, and
    // the shift back undoes it.
    local.tm_year = static_cast<int>(int64_t{date->year} - 1900);
    local.tm_mon = date->month;
    local.tm_mday = date->day;
    local.tm_hour = date->hour;
    local.tm_min = date->minute;
    local.tm_sec = before ? 59 : 0;
    // A negative value lets mktime work out daylight saving; a fixed 0 or 1 could move the result
    // by an hour.
    local.tm_isdst = -1;
    // mktime rewrites local in place, so the fields are copied back only after this call. Month 0,
    // day 32, year 2024 comes back as month 1, day 1, year 2024.
    date->when = mktime(&local) + gmtoffset;
    date->year = static_cast<int>(int64_t{local.tm_year} + 1900);
    date->month = local.tm_mon;
    date->day = local.tm_mday;
    date->hour = local.tm_hour;
    date->minute = local.tm_min;
}

// Each field falls back on its own: an "after" bound sent with only the year 2020 becomes January
// 1, 2020, 00:00.
CACHE_DATE date_read(CGIMap& args, const DATE_ROW& row, const struct tm& now)
{
    const std::string prefix = row.prefix;
    CACHE_DATE date{};
    date.forced = args[row.box] == "on";
    // An "after" bound defaults to the epoch, a "before" bound to now.
    CACHE_DATE fallback{0, 1, 1970, 0, 0, false, 0};
    if (row.before)
        fallback = {now.tm_mon, now.tm_mday, now.tm_year + 1900, now.tm_hour, now.tm_min, false, 0};
    const std::string& month = args[prefix + "month"];
    date.month = date.forced || month.empty() ? fallback.month : calendar_month(month);
    auto number = [&](const char* name, int preset) {
        // A missing or empty field reads as -1, so a typed -1 also selects the preset, while text
        // that does not start with a number reads as 0.
        int value = xatoi(args[prefix + name]);
        return date.forced || value == -1 ? preset : value;
    };
    date.day = number("day", fallback.day);
    date.year = number("year", fallback.year);
    date.hour = number("hour", fallback.hour);
    date.minute = number("minute", fallback.minute);
    date_apply(&date, row.before);
    return date;
}

// A size bound; one not given or refused as a size keeps the default.
uint64_t size_read(const std::string& text, uint64_t preset)
{
    if (text.empty()) return preset;
    try {
        return string_to_filesize(text);
    } catch (const ConfigError&) {
        return preset;
    }
}

// ---- the browser

struct STORE_USAGE {
    std::string directory;
    int objects;
    uint64_t used;
    unsigned percent;
};

struct OBJECT_ROW {
    std::string key;
    uint64_t size;
    unsigned flags;
};

// What the page shows of the cache, read under one hold of its mutex.
struct CACHE_SNAPSHOT {
    int memory_objects = 0;
    uint64_t memory_bytes = 0;
    unsigned memory_percent = 0;
    std::vector<STORE_USAGE> stores;
    std::vector<OBJECT_ROW> rows;
};

// The usage, then the walk: objects that pass are listed, or with remove
// deleted. Opening an object waits on this mutex, so the walk only copies.
CACHE_SNAPSHOT cache_snapshot(const CACHE_FILTER& filter, const regex_t* pattern, bool walk,
                              bool remove)
{
    CACHE_SNAPSHOT snapshot;
    // Held until the function returns, so the walk, its pattern matching and the deletions all run
    // under it.
    MutexLock lock(*cache_section);
    // Usage is read before the walk, so a deleting request reports the totals as they stood before
    // its deletions.
    snapshot.memory_objects = cache_section->memory_objects;
    snapshot.memory_bytes = cache_section->memory_bytes;
    snapshot.memory_percent = cache_section->memory_percent();
    for (const std::unique_ptr<Store>& store : cache_section->stores)
        if (!store->directory->empty())
            snapshot.stores.push_back(
                {*store->directory, store->objects, store->used, store_percent(*store)});
    // Without a walk nothing is listed and remove has no effect.
    if (!walk) return snapshot;
    cache_section->walk_unlocked([&](CACHEMAP* object) {
        if (!cache_filter_passes(filter, *object, pattern)) return;
        if (remove) {
            // The filter passes only objects with a count of 0, so each one reaches
            // invalidate_unlocked with a count of exactly 1.
            object->refcount++;
            cache_section->invalidate_unlocked(object);
        } else {
            snapshot.rows.push_back({object->key, object->size, object->flags});
        }
    });
    return snapshot;
}

void summary_write(Filebuf* page, const CACHE_SNAPSHOT& snapshot)
{
    page->Addf("<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">Cache "
               "information</td></tr>\n<tr><td>Memory cache</td><td>%d entries / %llu bytes / "
               "%u%% used</td></tr>\n",
               snapshot.memory_objects, static_cast<unsigned long long>(snapshot.memory_bytes),
               snapshot.memory_percent);
    for (const STORE_USAGE& store : snapshot.stores)
        page->Addf("<tr><td>Disk cache %s</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n",
                   html(store.directory, 0).c_str(), store.objects,
                   static_cast<unsigned long long>(store.used), store.percent);
    text_add(page, "</table>\n");
}

// The name goes into the markup unescaped, so it must be a plain constant. With no value attribute
// a browser sends "on" for a ticked box and nothing for an unticked one, which is what the readers
// test for.
std::string checkbox(const char* name, bool checked)
{
    return std::string("<input type=\"checkbox\" name=\"") + name + "\"" +
           (checked ? " checked" : "") + ">";
}

// The month options carry no value attribute, so the browser sends their text and calendar_month
// turns it back into an index. The date must have been through date_apply first: a month of 12
// would match no option.
std::string date_row(const DATE_ROW& row, const CACHE_DATE& date)
{
    const std::string prefix = row.prefix;
    std::string cells =
        "<tr><td>" + std::string(row.label) + "</td><td><select name=\"" + prefix + "month\">";
    for (int month = 0; month < 12; month++)
        cells += std::string("<option") + (month == date.month ? " selected" : "") + ">" +
                 month_name(month + 1) + "</option>";
    cells += "</select> <select name=\"" + prefix + "day\">";
    for (int day = 1; day <= 31; day++)
        cells += std::string("<option") + (day == date.day ? " selected" : "") + ">" +
                 std::to_string(day) + "</option>";
    // The prefixes are two letters and a printed int takes at most 11 characters, so the text
    // stays well under this size.
    char fields[512];
    snprintf(fields, sizeof fields,
             "</select> <input type=\"text\" name=\"%syear\" size=\"4\" value=\"%d\"> "
             "<input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">:"
             "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\">",
             row.prefix, date.year, row.prefix, date.hour, row.prefix, date.minute);
    return cells + fields + row.box_label + checkbox(row.box, date.forced) + "</td></tr>\n";
}

void form_write(Filebuf* page, const CACHE_FILTER& filter, const std::string& pattern)
{
    // The hidden "show" field is what makes a submitted form walk the cache; a request without it
    // gets only the usage and the form.
    std::string form =
        "<form action=\"cache\" method=\"POST\"><input type=\"hidden\" name=\"show\" "
        "value=\"yes\">\n<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" "
        "colspan=\"2\">Regular expression match</td></tr>\n<tr><td colspan=\"2\"><input "
        "type=\"text\" name=\"pattern\" size=\"80\" value=\"" +
        html(pattern, 0) + "\"></td></tr>\n";
    form += date_row(MODIFIED_AFTER, filter.modified_after) +
            date_row(MODIFIED_BEFORE, filter.modified_before) +
            date_row(ACCESSED_AFTER, filter.accessed_after) +
            date_row(ACCESSED_BEFORE, filter.accessed_before);
    // The bounds are shown as applied, so a maximum that was not given appears as
    // 18446744073709551615.
    form += "<tr><td>File size</td><td>All sizes: " + checkbox("allsizes", filter.allsizes) +
            " <input type=\"text\" name=\"minsize\" size=\"10\" value=\"" +
            std::to_string(filter.minsize) +
            "\"> <input type=\"text\" name=\"maxsize\" size=\"10\" value=\"" +
            std::to_string(filter.maxsize) + "\"> bytes</td></tr>\n";
    // Written unticked even after a deleting request, so sending the returned form again lists and
    // does not delete.
    form += "<tr><td>Delete matches: </td><td>" + checkbox("delete", false) +
            "</td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr>\n</table></form>\n";
    text_add(page, form);
}

// The object's "cache" page: its URL with the command in front of its host;
// null for a key with no scheme near its start.
bool cache_link(const std::string& key, std::string* link)
{
    size_t scheme = key.substr(0, 16).find("://");
    // The link keeps its former value here, so a caller must test the result before using it.
    if (scheme == std::string::npos) return false;
    *link = key.substr(0, scheme) + "://xx--cache." + key.substr(scheme + 3);
    return true;
}

void list_write(Filebuf* page, const std::vector<OBJECT_ROW>& rows)
{
    // One text for the whole list: the page grows once, not per row.
    std::string list = "<table class=\"list\">\n<tr class=\"listhead\"><td><b>URL</b></td>"
                       "<td><b>Size</b></td><td><b>Mem</b></td><td><b>Disk</b></td></tr>\n";
    // 192 bytes a row is only an estimate; longer rows make the string grow as usual.
    list.reserve(list.size() + rows.size() * 192);
    bool even = true;
    std::string link;
    for (const OBJECT_ROW& row : rows) {
        // Skipped before the stripe is toggled, so the visible rows still alternate.
        if (!cache_link(row.key, &link)) continue;
        list += std::string("<tr class=\"") + (even ? "listeven" : "listodd") +
                "\"><td><a href=\"" + html(link, 0) + "\">" + html(row.key, 1) + "</a></td><td>" +
                std::to_string(row.size) + "</td><td>" + (row.flags & CACHE_MEM ? "yes" : "no") +
                "</td><td>" + (row.flags & CACHE_DISK ? "yes" : "no") + "</td></tr>\n";
        even = !even;
    }
    list += "</table>\n";
    text_add(page, list);
}

// ---- one object's page

// What the page shows of an object, copied while the mutex is held.
struct OBJECT_INFO {
    std::string directory; // empty: memory only
    uint64_t size;
    time_t mtime, last_modified, expires, fresh_until;
    unsigned min_age, max_age, validate_age, lm_factor;
    std::string md5;
    unsigned flags;
    std::string head;
};

// The caller must keep the object open during the call, as cache_show does. Everything is copied,
// so the object can be closed straight afterwards.
OBJECT_INFO object_info(CACHEMAP* object)
{
    MutexLock lock(*cache_section);
    OBJECT_INFO info{};
    if (object->store != nullptr) info.directory = *object->store->directory;
    info.size = object->size;
    info.mtime = object->mtime;
    info.last_modified = object->last_modified;
    info.expires = object->expires;
    info.fresh_until = object->fresh_until;
    info.min_age = object->min_age;
    info.max_age = object->max_age;
    info.validate_age = object->validate_age;
    info.lm_factor = object->lm_factor;
    info.md5 = object->md5;
    info.flags = object->flags;
    // Only the first header_size bytes are taken, never the body; without data in memory the head
    // stays empty.
    if (object->data != nullptr) info.head.assign(object->data, object->header_size);
    return info;
}

// The value is inserted as HTML, so text that may hold markup has to be escaped by the caller.
std::string info_row(const char* name, const std::string& value)
{
    return std::string("<tr><td>") + name + "</td><td>" + value + "</td></tr>\n";
}

std::string object_rows(const OBJECT_INFO& info)
{
    std::string rows;
    if (!info.directory.empty()) rows += info_row("Path", html(info.directory, 0));
    rows += info_row("Size", std::to_string(info.size) + " bytes");
    rows += info_row("Retrieved", http_date(info.mtime - gmtoffset));
    const std::pair<const char*, time_t> dates[] = {{"Last modified", info.last_modified},
                                                    {"Expires", info.expires},
                                                    {"Fresh until", info.fresh_until}};
    // A zero time counts as not set and gets no row, unlike the retrieval time above, which is
    // printed whatever its value.
    for (const auto& [name, when] : dates)
        if (when != 0) rows += info_row(name, http_date(when - gmtoffset));
    rows += info_row("Minimum age", std::to_string(info.min_age));
    rows += info_row("Maximum age", std::to_string(info.max_age));
    rows += info_row("Validate age", std::to_string(info.validate_age));
    rows += info_row("Last-Modified time factor", std::to_string(info.lm_factor));
    rows += info_row("MD5 sum", html(info.md5, 0));
    rows += info_row("Flags", CacheSection::flag_string(info.flags));
    // Stored heads keep no cookies, but a credential line is masked all the
    // same: the page is served under the site's own host.
    rows += "<tr><td class=\"dialoghead\" colspan=\"2\">Header</td></tr>\n<tr><td "
            "colspan=\"2\"><pre>" +
            html(header_masked(info.head.c_str()), 0) + "</pre></td></tr>\n";
    return rows;
}

} // namespace

CACHE_FILTER cache_filter_read(CGIMap& args, const struct tm& now)
{
    CACHE_FILTER filter{};
    // Each conversion starts from a cleared time: mktime normalises what it
    // is given.
    filter.modified_before = date_read(args, MODIFIED_BEFORE, now);
    filter.modified_after = date_read(args, MODIFIED_AFTER, now);
    filter.accessed_before = date_read(args, ACCESSED_BEFORE, now);
    filter.accessed_after = date_read(args, ACCESSED_AFTER, now);
    filter.allsizes = args["allsizes"] == "on";
    // A ticked "allsizes" overrides both typed sizes, and the form then shows the full range in
    // their place.
    filter.minsize = filter.allsizes ? 0 : size_read(args["minsize"], 0);
    filter.maxsize = filter.allsizes ? UINT64_MAX : size_read(args["maxsize"], UINT64_MAX);
    return filter;
}

// A "before" bound of 12:30 ends at 12:30:59, so an object stamped in that second passes and one
// at 12:31:00 does not. The pattern comes last because it costs the most, and so runs only on
// objects within every bound. The object's fields are read without locking here; cache_snapshot
// calls this with the mutex held.
bool cache_filter_passes(const CACHE_FILTER& filter, const CACHEMAP& object, const regex_t* pattern)
{
    if (object.refcount != 0) return false;
    if (object.mtime < filter.modified_after.when || object.mtime > filter.modified_before.when)
        return false;
    if (object.atime < filter.accessed_after.when || object.atime > filter.accessed_before.when)
        return false;
    if (object.size < filter.minsize || object.size > filter.maxsize) return false;
    // reg_exec returns 0 for a match.
    return pattern == nullptr || reg_exec(pattern, object.key) == 0;
}

void interface_page_cache(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    if (cache_section == nullptr) return;
    struct tm now;
    // The clock is read once, so both "before" bounds default to the same minute.
    local_time(clock_now(), &now);
    const CACHE_FILTER filter = cache_filter_read(args, now);
    const bool show = args["show"] == "yes";
    const std::string pattern = args["pattern"];
    regex_t* compiled =
        show && !pattern.empty() ? reg_compile(pattern.c_str(), REG_ICASE) : nullptr;
    CACHE_SNAPSHOT snapshot = cache_snapshot(filter, compiled, show, args["delete"] == "on");
    // Freed only after the snapshot, whose walk is the last user of the compiled pattern.
    if (compiled != nullptr) reg_free(compiled);
    summary_write(page, snapshot);
    form_write(page, filter, pattern);
    if (show) list_write(page, snapshot.rows);
}

void cache_show(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    // Each text part is escaped here because the title built from it is placed in the table as
    // markup.
    std::string place = html(request->proto, 0) + "://" + html(request->host, 0) + ":" +
                        std::to_string(request->port) + html(request->file, 0);
    std::string title = "Cache information for " + place;
    CACHEMAP* object = cache_section != nullptr ? cache_section->cache_open(nullptr, request->url,
                                                                            nullptr, CACHE_OFFLINE)
                                                : nullptr;
    // Stands when there is no cache or the open yields no object; the page is then still sent with
    // 200.
    std::string rows = "<tr><td colspan=\"2\">Nothing found</td></tr>\n";
    if (object != nullptr) {
        // The copy must come before cache_close, which gives up this function's hold on the
        // object; the rows are then built from the copy alone.
        OBJECT_INFO info = object_info(object);
        cache_section->cache_close(object, false);
        rows = object_rows(info);
    }
    command_page_send(connection, title,
                      "<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">" +
                          title + "</td></tr>\n" + rows + "</table>\n",
                      200);
}
