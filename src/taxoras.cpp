/*
 * Scores a site by category through DNS MX lookups and adds or removes a connection's profiles
 * where a rule's category scores within its range. A request enters at taxoras_first or
 * taxoras_second; tx_cache_search takes the scores from the memory cache or asks the resolver, and
 * check_profiles applies the rules to them. taxoras_cachedump, a loop for a thread of its own,
 * fills the cache from files and then writes it back to disk at intervals. The section's lock
 * guards rules and settings, cache_lock guards the cache table and is free during a DNS lookup,
 * and dump_lock lets one dump run at a time.
 */
#include "taxoras.h"

// The resolver's old compatibility names clash with the proxy's HEADER.
#define _ARPA_NAMESER_COMPAT_
#include <arpa/nameser.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "cgimap.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "seams.h"
#include "wrappers.h"

#ifndef ZV_TAXORA_ZONE
// A build may define another zone. The site is put in front of it, so with this default
// example.com is asked as example.com.cat.zelvantor.test.
#define ZV_TAXORA_ZONE "cat.zelvantor.test"
#endif

const char* const taxora_zone = ZV_TAXORA_ZONE;

// Null until a section is in place, so the functions here that use it test it first.
TAXORAS_Section* taxoras_section = nullptr;
// An optional hook: when it is set and returns true for a connection, taxoras_pass leaves that
// connection without lookup or rules.
bool (*taxoras_interface_request)(CONNECTION_T* connection) = nullptr;

// The position of a name is its slot in a score array: ads is 0, business is 30. Records on disk
// hold bare numbers in slot order, so reordering or inserting names changes the meaning of files
// already written, and TX_LABELS must follow the same order.
const char* const TAXORA_NAMES[TAXORA_SCORES - 1] = {
    "ads",
    "adult",
    "adult_education",
    "arts",
    "chat",
    "drugs",
    "education",
    "fileshare",
    "finance",
    "gambling",
    "games",
    "government",
    "hacking",
    "hate",
    "highrisk",
    "housekeeping",
    "instantmessaging",
    "jobs",
    "leisure",
    "mail",
    "multimedia",
    "news",
    "porn",
    "proxy",
    "searchengines",
    "shopping",
    "social",
    "sports",
    "systemutils",
    "travel",
    "business",
};

namespace
{

// The number of hash buckets, not a limit on entries: a bucket is a list that grows as sites are
// added.
constexpr int TX_CACHE_SIZE = 8111;
// The longest query name formed from a site and the zone.
constexpr size_t TX_QUERY_MAX = 1022;
// The resolver's wait per try, in seconds, and the tries of one lookup,
// over all its name servers: an unanswering resolver costs a request about
// 2 s per lookup.
constexpr int TX_RESOLVER_TIMEOUT = 1;
constexpr int TX_RESOLVER_TRIES = 2;

constexpr const char* TX_CACHE_FILE = "taxoras.cache";
constexpr const char* TX_HINT_SUFFIX = ".taxoras";
// A site name in the files, and the longest record the dump writes (its
// leading newline included).
constexpr size_t TX_SITE_MAX = 1023;
// Smaller than TX_FILE_PIECE, so a record written by the dump is read back in a single piece.
constexpr size_t TX_RECORD_MAX = 1022;
// Longer lines are read in pieces of these sizes.
constexpr int TX_FILE_PIECE = 2047;
constexpr int TX_FEED_PIECE = 4095;
constexpr int TX_DISABLED_WAIT_SECONDS = 10;
constexpr int TX_DUMP_INTERVAL_SECONDS = 60;
// How long the shutdown waits for a dump or a cache writer under way.
constexpr auto TX_SHUTDOWN_WAIT = std::chrono::seconds(2);

// Set while this thread dumps: a fatal path inside the dump must not
// dump again.
thread_local bool dumping = false;

// The map from name to slot is built once, on the first call, and is constant afterwards, so
// threads read it without a lock.
const std::map<std::string, int>& category_map()
{
    static const std::map<std::string, int> data = [] {
        std::map<std::string, int> map;
        for (int i = 0; i < TAXORA_SCORES - 1; i++)
            map.emplace(TAXORA_NAMES[i], i);
        return map;
    }();
    return data;
}

// Ignores case, as tx_cache_key does. The two must agree: if the key kept case, Example.com and
// example.com would be equal sites looked for in different buckets.
bool same_site(const TX_CACHE_ENTRY& entry, const char* site)
{
    return strcasecmp(entry.site.c_str(), site) == 0;
}

// DNS sends numbers high byte first: the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
unsigned get16(const unsigned char* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

// Each worker keeps its own resolver state, set up on its first lookup.
struct RESOLVER {
    struct __res_state state = {};
    bool ready = false;
    ~RESOLVER()
    {
        if (ready) res_nclose(&state);
    }
};

// A hints directory files can be opened in: none, or an absolute path (a
// relative one would follow the working directory, set from the root).
bool directory_usable(const std::string& directory)
{
    return directory.empty() || directory[0] == '/';
}

// Each name server is tried once per round: fewer servers, more rounds.
// Servers past the second are not asked, so that a lookup stays within about
// two tries of the time-out.
void resolver_bound(res_state state)
{
    // One server gives 2 / 1 = 2 rounds, two or more give 2 / 2 = 1 round, so a lookup makes two
    // tries either way. The lower bound of 1 also keeps the division below from dividing by zero.
    state->nscount = std::clamp(state->nscount, 1, TX_RESOLVER_TRIES);
    state->retry = TX_RESOLVER_TRIES / state->nscount;
    state->retrans = TX_RESOLVER_TIMEOUT;
}

// The state belongs to the calling thread and is closed when that thread ends. After a failed
// res_ninit ready stays false, so the thread's next lookup tries the set-up again.
res_state thread_resolver()
{
    thread_local RESOLVER resolver;
    if (!resolver.ready) {
        if (res_ninit(&resolver.state) != 0) return nullptr;
        resolver_bound(&resolver.state);
        resolver.ready = true;
    }
    return &resolver.state;
}

int resolver_mx_query(const char* name, unsigned char* answer, int size)
{
    res_state resolver = thread_resolver();
    if (resolver == nullptr) return -1;
    return res_nquery(resolver, name, ns_c_in, ns_t_mx, answer, size);
}

// Additions come before removals, so a name in both lists ends up removed. A name already present
// is neither added twice nor logged, while a removal is logged even when the profile was not
// there.
void profiles_change(const TAXORAS& rule, CONNECTION_T* connection)
{
    StringList& profiles = connection->profiles;
    const char* host = connection->request->host;
    // Filled and read only when the rule logs; snprintf cuts a host too long for it.
    char verb[1100];
    if (rule.log) snprintf(verb, sizeof(verb), "Taxoras: host:%s Added: ", host);
    for (const std::string& name : rule.add) {
        if (profiles.has(name)) continue;
        profiles.push_back(name);
        if (rule.log) StringList::show_p(verb, name);
    }
    if (rule.log) snprintf(verb, sizeof(verb), "Taxoras: host:%s Removed: ", host);
    for (const std::string& name : rule.remove) {
        profiles.erase(std::remove(profiles.begin(), profiles.end(), name), profiles.end());
        if (rule.log) StringList::show_p(verb, name);
    }
}

// Whether a category of the rule scores inside its range; logs what is
// malformed when the rule logs.
bool rule_matches(const TAXORAS& rule, const int* scores)
{
    if (rule.categories.empty()) {
        if (rule.log) putlog(LOGLEVEL_ERROR, "taxoras: malformed entry: category not specified.");
        return false;
    }
    if (rule.range.empty()) {
        if (rule.log)
            putlog(LOGLEVEL_ERROR, "taxoras: malformed entry: score range not specified.");
        return false;
    }
    // Parsed afresh on each call, after the test for an empty text, which would otherwise read as
    // the range 0 to 0.
    TAXORA_RANGE range = taxora_range_parse(rule.range);
    for (const std::string& name : rule.categories) {
        if (name.empty()) {
            if (rule.log) putlog(LOGLEVEL_ERROR, "taxoras: malformed specification of category");
            continue;
        }
        int slot = taxora_category(name);
        // A name that is no known category is passed over without a log line, and the rule's other
        // categories still count.
        if (slot < 0) continue;
        // Both ends are included and one category is enough. A category absent from the DNS answer
        // scores 0, so a range such as 0-10 also matches sites that were never listed in it.
        if (range.lo <= scores[slot] && scores[slot] <= range.hi) return true;
    }
    return false;
}

void taxoras_pass(CONNECTION_T* connection, int pass)
{
    TAXORAS_Section* section = taxoras_section;
    if (section == nullptr || !section->is_enabled()) return;
    const HEADER* request = connection->request;
    if (request == nullptr || request->host == nullptr || request->host[0] == '\0') return;
    if (taxoras_interface_request != nullptr && taxoras_interface_request(connection)) return;
    // A first score of -1 marks a connection without scores. The second pass thus reuses what the
    // first one stored, and after a failed lookup the mark remains, so the second pass asks again.
    if (connection->taxoras[0] == -1) section->store_taxoras(connection);
    section->check_profiles(connection, pass);
}

// One line of a hint or cache file: the site (no blanks), then 32 numbers
// separated by commas. False unless all 33 fields are there.
bool record_parse(const char* line, std::string* site, int* scores)
{
    const char* p = line;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    const char* start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
        p++;
    size_t length = static_cast<size_t>(p - start);
    // An empty line ends here with length 0, which is how the blank first line of a dumped file is
    // passed over.
    if (length == 0 || length > TX_SITE_MAX) return false;
    for (int slot = 0; slot < TAXORA_SCORES; slot++) {
        // The comma must follow the number directly, while blanks after it are accepted: "1, 2"
        // reads, "1 ,2" does not.
        if (slot > 0 && *p++ != ',') return false;
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        // strtol returns 0 when it finds no digits, so an empty field as in "1,,2" has to be
        // refused before the call.
        if (!isdigit(static_cast<unsigned char>(*p)) &&
            !((*p == '-' || *p == '+') && isdigit(static_cast<unsigned char>(p[1]))))
            return false;
        char* end;
        errno = 0;
        long value = strtol(p, &end, 10);
        // Where long is wider than int, a value can fit strtol's result and still not the score,
        // hence the test against the int range as well as ERANGE.
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
        scores[slot] = static_cast<int>(value);
        p = end;
    }
    site->assign(start, length);
    return true;
}

// A site the files could not give back as one record is not written.
bool site_writable(const std::string& site)
{
    return !site.empty() && std::none_of(site.begin(), site.end(), [](char c) {
        return isspace(static_cast<unsigned char>(c)) || iscntrl(static_cast<unsigned char>(c));
    });
}

// Appends the record of an entry, unless it is too long to be written whole.
void record_append(std::string* text, const TX_CACHE_ENTRY& entry)
{
    if (!site_writable(entry.site)) return;
    // The newline leads the record instead of ending it, so a dumped file starts with an empty
    // line and its last record has no line end. A record looks like "example.com", a tab, then
    // "0,0,75" and so on up to the last slot.
    std::string record = "\n" + entry.site + "\t";
    for (int slot = 0; slot < TAXORA_SCORES; slot++)
        record += (slot > 0 ? "," : "") + std::to_string(entry.scores[slot]);
    if (record.size() <= TX_RECORD_MAX) *text += record;
}

// Looks at the last dot only: "a.taxoras" is a hint file, "a.taxoras.old" is not. The cache file
// ends in ".cache", so the directory scan passes over it and it is read separately.
bool is_hint_file(const char* name)
{
    const char* dot = strrchr(name, '.');
    return dot != nullptr && strcmp(dot, TX_HINT_SUFFIX) == 0;
}

// Makes a rename in the directory durable. It is best effort: a failure is not reported, as the
// file itself is already in place.
void directory_fsync(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Writes text to a new file at path (never through a link), synced to disk;
// false, logged and with nothing left behind, on any error.
bool file_write_synced(const std::string& path, const std::string& text)
{
    int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOGLEVEL_ERROR, "Taxoras: failed to create %s", path.c_str());
        return false;
    }
    const char* failed = nullptr;
    if (!log_write_all(fd, text.data(), text.size()))
        failed = "write";
    else if (fsync(fd) != 0)
        failed = "fsync";
    // Kept before close, which may set errno itself, so that the log names the error of the step
    // that failed first.
    int err = errno;
    // A failing close counts as a failed write, but it does not replace an earlier failure.
    if (close(fd) != 0 && failed == nullptr) {
        failed = "close";
        err = errno;
    }
    if (failed == nullptr) return true;
    putlog_system(LOGLEVEL_ERROR, "", failed, err, "taxora_dnstofile_insert",
                  "Taxoras: failed to write %s", path.c_str());
    unlink(path.c_str());
    return false;
}

// Takes a lock; the bounded form waits only so long. False when not had.
template <typename Lock> bool lock_take(Lock& lock, bool bounded)
{
    if (bounded) return lock.try_lock_for(TX_SHUTDOWN_WAIT);
    lock.lock();
    return true;
}

void text_add(Filebuf* page, const char* text)
{
    page->Add(text, static_cast<int>(strlen(text)));
}

// The page's column labels, in slot order; slot 31 has none.
constexpr const char* TX_LABELS[TAXORA_SCORES] = {
    "Ads",
    "Adult",
    "Adult Education",
    "Arts",
    "Chat",
    "Drugs",
    "Education",
    "Fileshare",
    "Finance",
    "Gambling",
    "Games",
    "Government",
    "Hacking",
    "Hate",
    "Highrisk",
    "Housekeeping",
    "Instantmessaging",
    "Jobs",
    "Leisure",
    "Mail",
    "Multimedia",
    "News",
    "Porn",
    "Proxy",
    "Searchengines",
    "Shopping",
    "Social",
    "Sports",
    "Systemutils",
    "Travel",
    "Business",
    "",
};
// TAXORA_SCORES must be a multiple of this, as page_site steps by whole rows: 32 scores give two
// rows starting at slots 0 and 16. Otherwise the last row would read past both arrays.
constexpr int TX_PAGE_COLUMNS = 16;

// The field names domain and refresh are the ones interface_page_taxora reads back, so they must
// change together.
void page_form(Filebuf* page)
{
    text_add(page, "<tr><td><form action=\"taxora\" method=\"POST\">"
                   "<table class=\"bigdialog\">\n"
                   "<tr><td class=\"dialoghead\" colspan=\"2\">Hostname</td></tr>\n"
                   "<tr><td>Enter the comma separated list of domains to identify Taxora</td>"
                   "<td><input type=\"text\" name=\"domain\" size=\"125\"></td></tr>\n"
                   "<tr><td>refresh</td><td>Yes: <input type=\"radio\" name=\"refresh\" "
                   "value=\"yes\" checked> No: <input type=\"radio\" name=\"refresh\" "
                   "value=\"no\"></td></tr>\n"
                   "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
                   "value=\"Submit\"></td></tr>\n</table></form></td></tr>\n");
}

// The scores of one site: two header rows of labels, each with its scores.
void page_site(Filebuf* page, const char* site, const int* scores, const char* row_class)
{
    page->Addf("<tr><td class=\"listhead\">%s</td></tr>\n<tr><td><table class=\"list\">\n",
               html(site, 0).c_str());
    for (int first = 0; first < TAXORA_SCORES; first += TX_PAGE_COLUMNS) {
        page->Addf("<tr class=\"%s\"><td>Category</td>", row_class);
        for (int slot = first; slot < first + TX_PAGE_COLUMNS; slot++)
            page->Addf("<td>%s</td>", TX_LABELS[slot]);
        text_add(page, "</tr>\n<tr><td>Score</td>");
        for (int slot = first; slot < first + TX_PAGE_COLUMNS; slot++)
            page->Addf("<td>%d</td>", scores[slot]);
        text_add(page, "</tr>\n");
    }
    text_add(page, "</table></td></tr>\n");
}

// The shutdown paths' dump: bounded waits, and none from inside a dump.
void taxora_write_hook()
{
    if (taxoras_section != nullptr && !dumping)
        taxoras_section->taxora_dnstofile_insert(process_dying.load());
}

} // namespace

// Lookups go through this pointer, so another resolver function can be put in its place. It must
// return a negative number on failure; a length above size is accepted, since getmx cuts it to the
// buffer.
int (*taxoras_mx_query)(const char* name, unsigned char* answer, int size) = resolver_mx_query;

// Returns the slot, or -1 for an unknown name. The match is exact, so "Ads" is not found.
int taxora_category(const std::string& name)
{
    const auto& data = category_map();
    auto found = data.find(name);
    return found == data.end() ? -1 : found->second;
}

// "20-80" gives 20 to 80, "50" gives 50 to 50, and "-30" gives 0 to 30, because the text before
// the dash is empty and atoi reads it as 0. The split is at the last dash, and a low end above the
// high end matches nothing.
TAXORA_RANGE taxora_range_parse(const std::string& text)
{
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        int n = atoi(text.c_str());
        return {n, n};
    }
    return {atoi(text.substr(0, dash).c_str()), atoi(text.c_str() + dash + 1)};
}

// Reads a raw DNS answer in which the exchange name of an MX record is the category and its
// preference the score: preference 75 with exchange "ads" sets scores[0] to 75. Returns how many
// records were taken, and slots without a record keep the caller's values. A malformed record ends
// the walk, but what was read before it still counts.
int getmx_parse(int* scores, const unsigned char* answer, int length)
{
    if (answer == nullptr || length < NS_HFIXEDSZ) return 0;
    length = std::min(length, TAXORA_ANSWER_MAX);
    const unsigned char* end = answer + length;
    const unsigned char* cp = answer + NS_HFIXEDSZ;
    // The question count is at offset 4 of the header. Each question is a name followed by type
    // and class, and must be stepped over to reach the first record.
    for (unsigned questions = get16(answer + 4); questions > 0; questions--) {
        int skipped = dn_skipname(cp, end);
        if (skipped < 0 || end - (cp + skipped) < NS_QFIXEDSZ) return 0;
        cp += skipped + NS_QFIXEDSZ;
    }
    int count = 0;
    char name[NS_MAXDNAME];
    while (cp < end) {
        int used = dn_expand(answer, end, cp, name, sizeof(name));
        if (used < 0 || end - (cp + used) < NS_RRFIXEDSZ) break;
        cp += used;
        unsigned type = get16(cp);
        // After the name come type, class and the TTL, 2 + 2 + 4 bytes, so the data length is at
        // offset 8. The TTL is not read, and cached scores do not expire by it.
        unsigned rdlength = get16(cp + 8);
        cp += NS_RRFIXEDSZ;
        // Checked before next is formed, so the pointer never goes beyond the end of the answer.
        if (static_cast<size_t>(end - cp) < rdlength) break;
        const unsigned char* next = cp + rdlength;
        // The shortest MX data is two bytes of preference and a one-byte root name.
        if (type == ns_t_mx && rdlength >= 3) {
            unsigned preference = get16(cp);
            // The exchange must lie inside the record's own data.
            int exchange = dn_expand(answer, end, cp + 2, name, sizeof(name));
            if (exchange < 0 || exchange > static_cast<int>(rdlength) - 2) break;
            int slot = taxora_category(name);
            if (slot >= 0) {
                scores[slot] = static_cast<int>(preference);
                count++;
            }
        }
        cp = next;
    }
    return count;
}

// Returns 0 both for a failed query and for an answer without known categories. The resolver may
// report the full length of an answer that did not fit, so the length is cut to the buffer before
// parsing.
int getmx(int* scores, const char* name)
{
    unsigned char answer[TAXORA_ANSWER_MAX];
    int length = taxoras_mx_query(name, answer, sizeof(answer));
    if (length < 0) return 0;
    return getmx_parse(scores, answer, std::min(length, TAXORA_ANSWER_MAX));
}

// Each character adds size + 20 * c + c / 16 + c / 4 of its upper-case code. For size 8111 and
// "a", c is 65: 8111 + 1300 + 4 + 16 = 9431, and 9431 % 8111 = 1320. The sum does not depend on
// order, so "ab" and "ba" share a bucket. It is unsigned so that a long name wraps instead of
// overflowing.
int tx_cache_key(int size, const char* site)
{
    if (size <= 0) return 0;
    uint32_t sum = 0;
    for (const char* p = site; *p != '\0'; p++) {
        int c = static_cast<signed char>(toupper(static_cast<unsigned char>(*p)));
        sum += static_cast<uint32_t>(size + 20 * c + (c >> 4) + (c >> 2));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

TAXORAS::TAXORAS(const Item& item)
    : enabled(item.field(TAXORAS_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(TAXORAS_RULE_COMMENT, Field::STRING).raw),
      log(item.field(TAXORAS_RULE_LOG, Field::BOOL).value),
      profiles(item.field(TAXORAS_RULE_PROFILES, Field::STRING_LIST).strings),
      categories(item.field(TAXORAS_RULE_CATEGORIES, Field::STRING_LIST).strings),
      range(item.field(TAXORAS_RULE_RANGE, Field::STRING).raw),
      add(item.field(TAXORAS_RULE_ADD, Field::STRING_LIST).strings),
      remove(item.field(TAXORAS_RULE_REMOVE, Field::STRING_LIST).strings)
{
}

TAXORAS_Section::TAXORAS_Section()
    : Section("Taxoras", SECTION_RWLOCK), enabled(&globals.at(TAXORAS_ENABLED, Field::BOOL).value),
      hints_dir(&globals.at(TAXORAS_HINTS_DIR, Field::STRING).raw)
{
    // update() indexes subsections with TAXORAS_RULES and relies on this.
    ASSERT(subsections.size() > TAXORAS_RULES);
    cache_init();
    category_map();
    subsystem_hooks.taxora_write = taxora_write_hook;
}

void TAXORAS_Section::update()
{
    // check_profiles walks the rules under the read lock, so this must run while no reader holds
    // it. Clearing before the enabled test leaves a disabled section without rules.
    rules.clear();
    if (!*enabled) return;
    // Such a directory is not read; it is said once per configuration.
    if (!directory_usable(*hints_dir))
        putlog(LOGLEVEL_ERROR, "Taxoras: hints directory: %s, is not an absolute path",
               hints_dir->c_str());
    for (const Item& item : subsections[TAXORAS_RULES].items)
        rules.emplace_back(item);
}

bool TAXORAS_Section::is_enabled()
{
    // Read without the section's lock, as a cheap test ahead of a lookup; code that goes on to use
    // the settings tests again under the lock.
    return atomic_read(enabled) != 0;
}

void TAXORAS_Section::check_profiles(CONNECTION_T* connection, int pass)
{
    ReadLock lock(*this);
    // The section may have been disabled between the test in taxoras_pass and this lock, with a
    // DNS lookup in between.
    if (!*enabled) return;
    for (const TAXORAS& rule : rules) {
        if (!rule.enabled) continue;
        // Pass 0 takes the rules that name no profiles, pass 1 those whose profiles the connection
        // has. Changes are made at once, so in pass 1 a rule sees what earlier rules added or
        // removed.
        if (pass == 0 ? !rule.profiles.empty() : !profile_find(connection->profiles, rule.profiles))
            continue;
        if (rule_matches(rule, connection->taxoras)) profiles_change(rule, connection);
    }
}

// On failure connection->taxoras is left untouched, which keeps the -1 mark that taxoras_pass
// tests.
bool TAXORAS_Section::store_taxoras(CONNECTION_T* connection)
{
    int scores[TAXORA_SCORES];
    if (!tx_cache_search(connection->request->host, scores)) return false;
    std::copy(std::begin(scores), std::end(scores), connection->taxoras);
    return true;
}

bool TAXORAS_Section::cache_init()
{
    if (tx_cache_create(TX_CACHE_SIZE) != 1) {
        putlog(LOGLEVEL_ERROR, "Taxoras: Failed to allocate Memory Taxoras cache");
        return false;
    }
    putlog(LOGLEVEL_ADVICE, "Taxoras: cache initialized for %d records and is ready to use",
           TX_CACHE_SIZE);
    putlog(LOGLEVEL_DEBUG, "Taxoras: Allocated %d Memory for cached records", TX_CACHE_SIZE * 4);
    return true;
}

int TAXORAS_Section::tx_cache_create(int size)
{
    if (size <= 0) {
        putlog(LOGLEVEL_ERROR, "Taxoras: size: %d is too small for cache, please increase it",
               size);
        return -1;
    }
    // The table is built before the lock is taken, so readers wait only for the swap. Entries of a
    // previous table are dropped with it.
    auto table = std::make_unique<TX_CACHE_TABLE>();
    table->buckets.resize(static_cast<size_t>(size));
    std::unique_lock lock(cache_lock);
    cache = std::move(table);
    return 1;
}

// The caller must hold cache_lock, exclusively if it changes the bucket, and must have checked
// that cache is not null.
std::list<TX_CACHE_ENTRY>& TAXORAS_Section::bucket_of(const char* site)
{
    return cache->buckets[static_cast<size_t>(tx_cache_key(int(cache->buckets.size()), site))];
}

bool TAXORAS_Section::tx_cache_copy(const char* site, int* scores)
{
    std::shared_lock lock(cache_lock);
    if (!cache) return false;
    const auto& bucket = bucket_of(site);
    for (const TX_CACHE_ENTRY& entry : bucket)
        if (same_site(entry, site)) {
            std::copy(std::begin(entry.scores), std::end(entry.scores), scores);
            return true;
        }
    return false;
}

// The cache is tried under a shared lock that is released before the DNS query, so a slow resolver
// does not hold up other threads. A failed lookup is not cached: the next request for the site
// asks again. scores is written only on success.
bool TAXORAS_Section::tx_cache_search(const char* site, int* scores)
{
    if (tx_cache_copy(site, scores)) return true;
    char query[TX_QUERY_MAX + 1];
    int found[TAXORA_SCORES] = {};
    // snprintf returns the length the whole name would need, so a result above TX_QUERY_MAX means
    // it was cut.
    size_t length = static_cast<size_t>(snprintf(query, sizeof(query), "%s.%s", site, taxora_zone));
    // A cut name would ask about another site.
    if (length > TX_QUERY_MAX || getmx(found, query) <= 0) {
        putlog(LOGLEVEL_ERROR, "Taxoras: failed to lookup site: %s", site);
        return false;
    }
    // Another worker may have stored it meanwhile; one copy is enough.
    int total = tx_cache_add(site, found);
    if (total < 0) return false;
    putlog(LOGLEVEL_ADVICE, "taxoras: cache[%d]: Added :%s", total, site);
    std::copy(std::begin(found), std::end(found), scores);
    return true;
}

// The check for an existing entry and the append share one exclusive lock, so two workers cannot
// both store a site. An existing entry keeps its scores. Returns the count of additions so far, or
// -1 without a cache.
int TAXORAS_Section::tx_cache_add(const char* site, const int* scores)
{
    std::unique_lock lock(cache_lock);
    if (!cache) return -1;
    const auto& bucket = bucket_of(site);
    if (std::none_of(bucket.begin(), bucket.end(),
                     [site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); }))
        entry_append(site, scores);
    return cache->added_total;
}

// Needs cache_lock held exclusively and a cache in place. added_total counts additions and does
// not fall on a purge; added_since_dump tells the dump whether there is anything new to write.
void TAXORAS_Section::entry_append(const char* site, const int* scores)
{
    TX_CACHE_ENTRY& entry = bucket_of(site).emplace_back();
    entry.site = site;
    std::copy(scores, scores + TAXORA_SCORES, entry.scores);
    cache->added_total++;
    cache->added_since_dump++;
}

// Appends without looking for an existing entry, so a site can have several; tx_cache_copy then
// gives the oldest.
void TAXORAS_Section::update_tx_cache(const char* site, const int* scores)
{
    std::unique_lock lock(cache_lock);
    if (cache) entry_append(site, scores);
}

// Removes each entry of the site, duplicates included. The counters stay as they are, so a purge
// alone does not cause a dump.
void TAXORAS_Section::tx_cache_purge(const char* site)
{
    std::unique_lock lock(cache_lock);
    ASSERT(cache != nullptr);
    auto& bucket = bucket_of(site);
    bucket.remove_if([site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); });
}

int TAXORAS_Section::tx_cache_count(const char* site)
{
    std::shared_lock lock(cache_lock);
    if (!cache) return 0;
    const auto& bucket = bucket_of(site);
    return static_cast<int>(
        std::count_if(bucket.begin(), bucket.end(),
                      [site](const TX_CACHE_ENTRY& entry) { return same_site(entry, site); }));
}

// Runs before the rules that depend on profiles, so what it changes is there for taxoras_second to
// test.
void taxoras_first(CONNECTION_T* connection)
{
    taxoras_pass(connection, 0);
}

void taxoras_second(CONNECTION_T* connection)
{
    taxoras_pass(connection, 1);
}

// Copies the setting under the lock so that file work can go on without it. An empty result means
// no files: the section is disabled, or the directory is unset or relative.
std::string TAXORAS_Section::hints_directory()
{
    std::string directory;
    {
        ReadLock lock(*this);
        if (!*enabled) return "";
        directory = *hints_dir;
    }
    // A relative directory was refused when the configuration was taken.
    return directory_usable(directory) ? directory : "";
}

// On false taken is not set, and the callers log errno from the failed open, so nothing that may
// change it belongs on that path.
bool TAXORAS_Section::records_read(const std::string& path, int* taken)
{
    FILE* file = s_fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char line[TX_FILE_PIECE + 1];
    std::string site;
    int scores[TAXORA_SCORES];
    *taken = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        if (!record_parse(line, &site, scores)) continue;
        (*taken)++;
        tx_cache_add(site.c_str(), scores);
    }
    fclose(file);
    return true;
}

// The hint files are read before the cache file, and tx_cache_add keeps the first entry of a site,
// so a hint overrides what an earlier dump saved. Records read here count as additions, so the
// next dump writes the hints into the cache file too.
void TAXORAS_Section::taxora_filetocache_insert()
{
    std::string directory = hints_directory();
    if (directory.empty()) return;
    DIR* entries = s_opendir(directory.c_str());
    if (entries == nullptr) {
        putlog(LOGLEVEL_ERROR, "Taxoras: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    int taken;
    while (const struct dirent* entry = readdir(entries)) {
        if (!is_hint_file(entry->d_name)) continue;
        std::string path = directory + "/" + entry->d_name;
        if (records_read(path, &taken))
            putlog(LOGLEVEL_ADVICE, "Taxoras: read from %s, records: %d", path.c_str(), taken);
        else
            putlog_system(LOGLEVEL_ERROR, "", "open_1", errno, "taxora_filetocache_insert",
                          "failed to open private cache: %s", path.c_str());
    }
    std::string path = directory + "/" + TX_CACHE_FILE;
    if (records_read(path, &taken))
        putlog(LOGLEVEL_ADVICE, "Taxoras: read from %s, records: %d", path.c_str(), taken);
    else
        putlog_system(LOGLEVEL_ERROR, "", "open_2", errno, "taxora_filetocache_insert",
                      "failed to open ccs cache: %s", path.c_str());
    closedir(entries);
}

// False means the lock was not had in time. With nothing added since the last dump it returns true
// with unwritten at 0 and no text; otherwise the text holds the whole cache, not just the new
// entries.
bool TAXORAS_Section::tx_cache_text(std::string* text, int* unwritten, bool bounded)
{
    std::shared_lock lock(cache_lock, std::defer_lock);
    if (!lock_take(lock, bounded)) return false;
    *unwritten = cache ? cache->added_since_dump : 0;
    if (*unwritten == 0) return true;
    for (const auto& bucket : cache->buckets)
        for (const TX_CACHE_ENTRY& entry : bucket)
            record_append(text, entry);
    return true;
}

// Writes the cache to a ".new" file, syncs it and renames it over the old one, so a crash part way
// leaves the previous file whole. Returns true only when the file was replaced; having nothing new
// to write also gives false.
bool TAXORAS_Section::taxora_dnstofile_insert(bool bounded)
{
    std::unique_lock guard(dump_lock, std::defer_lock);
    if (!lock_take(guard, bounded)) {
        putlog(LOGLEVEL_ERROR, "Taxoras: cache file not written: a dump is under way");
        return false;
    }
    dumping = true;
    std::string text;
    int unwritten = 0;
    bool replaced = false;
    std::string directory = hints_directory();
    if (!directory.empty() && tx_cache_text(&text, &unwritten, bounded) && unwritten > 0) {
        std::string path = directory + "/" + TX_CACHE_FILE;
        std::string fresh = path + ".new";
        if (create_recursive_directory(directory.c_str()) != 1)
            putlog(LOGLEVEL_ERROR, "error: taxoras: failed to create the hints directory");
        else if (file_write_synced(fresh, text)) {
            if (rename(fresh.c_str(), path.c_str()) != 0) {
                putlog(LOGLEVEL_ERROR, "Taxoras: failed to move %s -> %s", fresh.c_str(),
                       path.c_str());
                unlink(fresh.c_str());
            } else {
                directory_fsync(directory);
                replaced = true;
            }
        }
    }
    // Records added while the file was written count for the next dump.
    std::unique_lock lock(cache_lock, std::defer_lock);
    // Subtracts what was written instead of setting 0: with 5 additions at the time of the copy
    // and 2 more during the write, 7 - 5 leaves 2 for the next dump. If the bounded wait fails,
    // the count stays and a later dump writes the same records again.
    if (replaced && lock_take(lock, bounded)) cache->added_since_dump -= unwritten;
    dumping = false;
    return replaced;
}

// Looks up the sites listed in the feed file for their effect on the cache; the scores themselves
// are not used. The file is deleted afterwards, so its sites are asked once, whether or not the
// lookups succeeded.
void get_access_log_url()
{
    TAXORAS_Section* section = taxoras_section;
    if (section == nullptr) return;
    FILE* feed = s_fopen(txfeed, "r");
    if (feed == nullptr) {
        putlog_system(LOGLEVEL_ERROR, "", "open_2", errno, "get_access_log_url",
                      "failed to open txfeed: %s", txfeed);
        return;
    }
    char line[TX_FEED_PIECE + 1];
    int lines = 0;
    int scores[TAXORA_SCORES];
    while (fgets(line, sizeof line, feed) != nullptr) {
        // Counts pieces read, so empty lines and the parts of an overlong line are in the logged
        // number.
        lines++;
        size_t length = std::min(strcspn(line, "\r\n"), TX_SITE_MAX);
        line[length] = '\0';
        // The file starts with an empty line: no site to ask about.
        if (length > 0) section->tx_cache_search(line, scores);
    }
    fclose(feed);
    putlog(LOGLEVEL_ADVICE, "Taxoras: read from txfeed:%s, records: %d", txfeed, lines);
    unlink(txfeed);
}

// Does not return once a section exists, so it needs its own thread. The files are loaded before
// the feed is read, so a feed site already on disk costs no DNS query.
void taxoras_cachedump()
{
    TAXORAS_Section* section = taxoras_section;
    if (section == nullptr) return;
    while (!section->is_enabled())
        std::this_thread::sleep_for(std::chrono::seconds(TX_DISABLED_WAIT_SECONDS));
    section->taxora_filetocache_insert();
    get_access_log_url();
    for (;;) {
        // Tested on each round, as a new configuration may disable the section while the loop
        // runs.
        if (section->is_enabled()) section->taxora_dnstofile_insert();
        std::this_thread::sleep_for(std::chrono::seconds(TX_DUMP_INTERVAL_SECONDS));
    }
}

// Shows the form when no domain is given, otherwise a table for each site in the comma list.
void interface_page_taxora(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    TAXORAS_Section* section = taxoras_section;
    text_add(page, "<table width=\"100%\">\n");
    const std::string& domain = args.get("domain");
    if (section == nullptr || domain.empty()) {
        page_form(page);
    } else {
        bool refresh = args.get("refresh") == "yes";
        bool odd = true;
        char** pieces = string_break(domain.c_str(), ',');
        for (char** piece = pieces; *piece != nullptr; piece++) {
            const char* site = *piece;
            if (*site == '\0') continue;
            // Without the entry, the search below has to ask the resolver. If that lookup fails,
            // the old scores are gone from memory and the page shows zeros.
            if (refresh) section->tx_cache_purge(site);
            int scores[TAXORA_SCORES] = {};
            if (!section->tx_cache_search(site, scores))
                std::fill(std::begin(scores), std::end(scores), 0);
            page_site(page, site, scores, odd ? "listodd" : "listeven");
            odd = !odd;
        }
        array_free(pieces);
    }
    text_add(page, "</table>\n");
}
