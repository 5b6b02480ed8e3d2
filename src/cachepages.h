// The cache's two pages: the interface's cache browser (the usage of memory
// and stores, a filter form, and the matching objects listed or deleted)
// and the "cache" URL command's page of all the cache holds about one URL.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "regexp.h"

class CGIMap;
class Filebuf;
struct CACHEMAP;
struct CONNECTION_T;

// A month name's index, without regard to case; 12 (the January after)
// for a name that is none.
int calendar_month(const std::string& name);

// One time bound of the form, in local time as mktime normalised it: the
// form shows it again as applied.
struct CACHE_DATE {
    int month; // 0..11; read as 12 for a name that is no month
    int day;
    int year;
    int hour;
    int minute;
    bool forced; // its epoch or current-time box was set
    time_t when; // on the program clock; a "before" bound ends with its minute
};

// The browser's bounds, all inclusive.
struct CACHE_FILTER {
    CACHE_DATE modified_after;
    CACHE_DATE modified_before;
    CACHE_DATE accessed_after;
    CACHE_DATE accessed_before;
    uint64_t minsize;
    uint64_t maxsize;
    bool allsizes;
};

// The bounds the page's arguments give; what is empty, refused or forced by
// its box takes its default from now (local broken-down time).
CACHE_FILTER cache_filter_read(CGIMap& args, const struct tm& now);
// Whether the browser takes the object: not in use, within every bound,
// and its key matched by pattern (null: every key).
bool cache_filter_passes(const CACHE_FILTER& filter, const CACHEMAP& object,
                         const regex_t* pattern);

// The "/cache" page. The cache mutex is held while it reads the cache and
// deletes, and nothing is sent meanwhile.
void interface_page_cache(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
// The "cache" command's page for the request's URL, sent as the answer.
void cache_show(CONNECTION_T* connection);
