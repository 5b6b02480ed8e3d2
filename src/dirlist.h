// FTP directory listings: the answer to LIST, in the style of the Unix long
// listing, as a doubly linked list of entries to show, filter and sort, and
// to find a file's size and date in.
#pragma once

#include <cstdint>
#include <ctime>

class Filebuf;

// One entry; the list is referred to by its first entry and every string is
// owned by its entry.
struct dir_t {
    dir_t* next;
    dir_t* prev;
    int is_dir; // the permission text starts with 'd'
    int mode;   // permission bits
    char* owner;
    char* group;   // "unknown" for listings without a group column
    uint64_t size; // 64-bit: FTP servers hold files past 4 GiB
    struct tm tm;  // from the listing, local time
    time_t when;   // tm converted with mktime
    char* name;    // a directory's name ends with '/'
};

// The entries of a listing, NULL for none. The first entry line fixes the
// layout (with or without a group column); lines that do not fit it are
// logged and skipped. now is the moment dates without a year are read at.
dir_t* dir_list_parse(const Filebuf* listing);
dir_t* dir_list_parse(const Filebuf* listing, time_t now);
// Appends a new entry after last (a new list when last is NULL); the new
// entry.
dir_t* dir_list_add(dir_t* last, int is_dir, int mode, const char* owner, const char* group,
                    uint64_t size, struct tm date, const char* name);
// Keeps the entries whose names match pattern, ignoring case; a pattern
// that does not compile keeps them all. The new first entry.
dir_t* dir_list_filter(dir_t* list, const char* pattern);

// Sort orders and fields.
enum { DIR_SORT_ASCENDING = 0, DIR_SORT_DESCENDING = 1 };
enum { DIR_FIELD_NONE = 0, DIR_FIELD_NAME = 1, DIR_FIELD_SIZE = 2, DIR_FIELD_DATE = 3 };
// A stable sort; another field keeps the order. By size, ascending puts
// directories first, descending files first. The new first entry.
dir_t* dir_list_sort(dir_t* list, int order, int field);
void dir_list_free(dir_t* list);
