// The "Taxoras" section: profiles given by the content categories of the
// requested site. A category service answers MX queries of a site under its
// zone, one record per category with the score as preference; the scores are
// kept in a process-wide cache.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "section.h"
#include "values.h"

// Positions of the global fields.
enum { TAXORAS_ENABLED, TAXORAS_HINTS_DIR };
// Field positions of a rule.
enum {
    TAXORAS_RULE_ENABLED,
    TAXORAS_RULE_COMMENT,
    TAXORAS_RULE_LOG,
    TAXORAS_RULE_PROFILES,
    TAXORAS_RULE_CATEGORIES,
    TAXORAS_RULE_RANGE,
    TAXORAS_RULE_ADD,
    TAXORAS_RULE_REMOVE,
};
enum { TAXORAS_RULES };

// The zone the category service answers under.
extern const char* const taxora_zone;

// Slot of a category's score (exact case), or -1 for no category.
int taxora_category(const std::string& name);
// The category names in slot order; slot 31 has none.
extern const char* const TAXORA_NAMES[TAXORA_SCORES - 1];

// A score range "lo-hi" split at the last '-', or "n" for n..n, each number
// read as atoi reads it.
struct TAXORA_RANGE {
    int lo;
    int hi;
};
TAXORA_RANGE taxora_range_parse(const std::string& text);

// The largest MX answer read.
constexpr int TAXORA_ANSWER_MAX = 1024;
// Counts the MX records of a DNS answer whose exchange is a category name,
// setting those categories' scores to the preferences. Never reads past
// answer + length; a malformed answer gives the count found so far or 0.
int getmx_parse(int* scores, const unsigned char* answer, int length);
// Queries MX of name; 0 when the query fails or names no category.
int getmx(int* scores, const char* name);
// The MX query getmx makes: the answer's length as res_query gives it
// (possibly more than size when cut), negative on failure. Tests replace it.
extern int (*taxoras_mx_query)(const char* name, unsigned char* answer, int size);

// Bucket index of a site in a table of size buckets (letter case ignored).
int tx_cache_key(int size, const char* site);

struct TAXORAS {
    int enabled;
    std::string comment;
    int log;
    StringList profiles;
    StringList categories;
    std::string range;
    StringList add;
    StringList remove;

    explicit TAXORAS(const Item& item);
};

struct TX_CACHE_ENTRY {
    std::string site;
    int scores[TAXORA_SCORES];
};

struct TX_CACHE_TABLE {
    std::vector<std::list<TX_CACHE_ENTRY>> buckets;
    int added_total = 0;
    int added_since_dump = 0;
};

class TAXORAS_Section : public Section
{
public:
    TAXORAS_Section();
    // Rebuilds the rules, one per item, only while the section is enabled.
    void update() override;

    bool is_enabled();
    // Applies the rules of one pass: 0 takes the rules without a profile
    // condition, 1 those whose condition fits (the unconditioned included).
    void check_profiles(CONNECTION_T* connection, int pass);
    // Loads the request host's scores into the connection; false (scores
    // untouched) when neither the cache nor the service knows the site.
    bool store_taxoras(CONNECTION_T* connection);

    bool cache_init();
    // Copies the site's scores out of the cache, asking the service on a
    // miss; false when neither gives anything.
    bool tx_cache_search(const char* site, int* scores);
    // Appends an entry; both counters grow.
    void update_tx_cache(const char* site, const int* scores);
    // Removes every entry of the site.
    void tx_cache_purge(const char* site);
    // Entries cached for the site.
    int tx_cache_count(const char* site);

    // Loads the hint files ("*.taxoras") and then "taxoras.cache" of the
    // hints directory; a site already cached is skipped.
    void taxora_filetocache_insert();
    // Rewrites "taxoras.cache" with every cached site when sites were added
    // since the last dump; the old file stays whole on any error. True when
    // the file was replaced. bounded: the shutdown's form, which waits only
    // so long for a dump or a cache writer under way.
    bool taxora_dnstofile_insert(bool bounded = false);

private:
    int tx_cache_create(int size);
    // Appends the site unless it is cached already; the records added in
    // total, -1 without a table.
    int tx_cache_add(const char* site, const int* scores);
    // The caller holds the write lock and a table exists.
    void entry_append(const char* site, const int* scores);
    // The hints directory when the section is enabled and one is set; ""
    // otherwise, and for a relative one (logged once per configuration).
    std::string hints_directory();
    // Every cached site in the cache file's form, and how many records were
    // added since the last dump; false when the cache lock is not had.
    bool tx_cache_text(std::string* text, int* unwritten, bool bounded);
    // Adds the records of one file; false when it does not open.
    bool records_read(const std::string& path, int* taken);
    // The site's chain; the caller holds the cache lock and a table exists.
    std::list<TX_CACHE_ENTRY>& bucket_of(const char* site);
    bool tx_cache_copy(const char* site, int* scores);

    const int* enabled;
    const std::string* hints_dir;
    std::list<TAXORAS> rules;
    // Set when the refusal of the configured directory was logged.

    std::shared_timed_mutex cache_lock;
    std::unique_ptr<TX_CACHE_TABLE> cache;
    // One dump at a time: the service thread's and the shutdown's.
    std::timed_mutex dump_lock;
};

// Built by start-up; null before.
extern TAXORAS_Section* taxoras_section;

// Whether a request is for the web interface, as the interface decides it
// (its side effect included); filled by start-up.
extern bool (*taxoras_interface_request)(CONNECTION_T* connection);

// The passes: before the first profile pass, and at the end of every one.
void taxoras_first(CONNECTION_T* connection);
void taxoras_second(CONNECTION_T* connection);

// Looks up every host of the feed file (one a line) and deletes the file.
void get_access_log_url();
// The service thread: waits while the section is disabled, loads the files
// and the feed, then writes the cache file every minute.
void taxoras_cachedump();

class CGIMap;
class Filebuf;
// The interface page "/taxora": a form, or the scores of the comma
// separated sites of "domain" (purged first when "refresh" is "yes").
void interface_page_taxora(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
