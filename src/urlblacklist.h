// The URL blacklist ("urlblacklist"): a category database read from disk
// once at start-up (one directory per category, listing whole domains and
// URL prefixes), allow and deny rules that name categories, and the
// interface page that searches the database.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rulelists.h"
#include "section.h"
#include "values.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// Positions of the global fields, of the item lists and of a rule's fields.
enum { URLBL_ENABLED, URLBL_ALLOW_FIRST, URLBL_DIRECTORY, URLBL_TEMPLATE };
enum { URLBL_ALLOW, URLBL_DENY };
enum { URLBL_RULE_ENABLED, URLBL_COMMENT, URLBL_PROFILES, URLBL_CATEGORIES, URLBL_RULE_TEMPLATE };

// Longest host of a "urls" line; the rest of a line, from its first '/',
// is the path prefix. Lines are read in pieces of URLBL_LINE_MAX bytes.
constexpr size_t URLBL_HOST_MAX = 511;
constexpr size_t URLBL_LINE_MAX = 1023;
// Rows of the search page: past them the page says the list was cut.
constexpr int URLBL_PAGE_ROWS_MAX = 10000;

// A category's hosts, each with its path prefixes; no prefixes: the whole
// host (and every name below it) is listed.
using URLBL_HOSTS = std::map<std::string, std::vector<std::string>, std::less<>>;
// The database: category name to its hosts, both in name order.
using URLBL_DATABASE = std::map<std::string, URLBL_HOSTS, std::less<>>;

// One rule; the section's default rule has every text empty.
struct URLBL {
    int enabled = 1;
    std::string comment;
    StringList profiles;
    StringList categories;
    std::string template_name;

    URLBL() = default;
    explicit URLBL(const Item& item);
};

// What the rules decide for one request, before anything is sent or
// recorded: the refusing rule (the default rule when nothing allowed the
// request), and the category of each rule that matched on the way, in the
// order they matched.
struct URLBL_DECISION {
    const URLBL* refusing = nullptr;
    std::vector<std::string_view> matches;
};

class URLBLSection : public Section
{
public:
    URLBLSection();
    // Reads the database directory into the category map, under the write
    // lock; start-up calls it once, after the listeners are open.
    void load();
    // Rebuilds both rule lists; the database stays as loaded.
    void update() override;

    // The decision alone; the caller holds the read lock.
    URLBL_DECISION decide(CONNECTION_T* connection) const;
    // decide, with every rule match recorded (CATEGORY, FILTER, the native
    // log, the log entry): the refusing rule, or null when the request
    // passes. The caller holds the read lock.
    const URLBL* check(CONNECTION_T* connection);
    // 1 when the request was refused and its block page sent.
    int check_and_block(CONNECTION_T* connection);

    // The interface's search page; the lock is taken here.
    void page(Filebuf* page, CGIMap& args);

private:
    std::list<URLBL> allow;
    std::list<URLBL> deny;
    URLBL default_rule;
    const int* enabled;
    const int* allow_first;
    const std::string* directory;
    const std::string* template_name;
    URLBL_DATABASE categories;
};

// Built by start-up; null before.
extern URLBLSection* urlbl_section;

// The first category of the rule's list, in the database's name order,
// that lists the host (lower case) with a prefix of path; null for none.
const std::string* urlbl_category_match(const URLBL_DATABASE& database, const StringList& wanted,
                                        std::string_view host, const char* path);
// The request-check processor: check_and_block.
int urlbl_reqcheck(CONNECTION_T* connection, Filebuf* unused);
// The page "/urlbl". Its form's own fields are "domain", "file" and
// "show", and each category's box is named after its category, so a
// category of one of those names shares its field with the form.
void interface_page_urlbl(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
