/*
 * Keeps named counters in groups, and groups in sets, and renders a whole set as HTML table rows.
 * A set is built first: groups are added, given limits and filled with counters, and every such
 * step refreshes a table of direct pointers to the counters the program bumps by enum value. After
 * that, changes take one of two paths: by name, under the group's mutex and with a time stamp, or
 * through a known pointer, with atomic operations. Both paths also move the group's total, from
 * which the page works out percentages. Figures about the process itself come from callbacks that
 * run when the page is drawn.
 */
#include "stats.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "filebuf.h"
#include "global.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "wrappers.h"

// Read when a set is built, so a later change reaches only sets built afterwards. At 100 a limited
// group settles at 99 counters; see Prune.
int STAT_LIMIT = 100;

namespace
{

constexpr const char* STATM_PATH = "/proc/self/statm";
constexpr int STATM_LINE_MAX = 1024;

int counter_kind(int flags)
{
    return flags & ~STAT_CALLBACK;
}

// Known counters change without their group's mutex, so values and totals
// change atomically, and are read so where such a change may meet the read.
template <typename T> T atomic_read(const T& word)
{
    // The const is cast away only to form the atomic_ref; a load writes nothing.
    return std::atomic_ref<T>(const_cast<T&>(word)).load();
}

StatCounter counter_new(std::string_view name, int flags)
{
    StatCounter counter;
    counter.name = std::string(name);
    counter.flags = flags;
    return counter;
}

} // namespace

// ---- counters ----

char* StatCounter::Get() const
{
    // Yields a heap text that the caller frees, as display_counter does. Numbers are printed as
    // their low 32 bits, at most ten digits, so 16 bytes are enough.
    int kind = counter_kind(flags);
    bool callback = (flags & STAT_CALLBACK) != 0;
    if (kind == STAT_TEXT) {
        ASSERT(callback && text_callback != nullptr);
        return text_callback();
    }
    ASSERT(kind == STAT_NUMBER || kind == STAT_FILESIZE);
    ASSERT(!callback || number_callback != nullptr);
    uint64_t current = callback ? number_callback() : atomic_read(value);
    if (kind == STAT_FILESIZE) return filesize(current);
    char text[16];
    snprintf(text, sizeof(text), "%u", static_cast<unsigned>(current));
    return xstrdup(text);
}

// ---- groups ----

StatGroup::StatGroup(const std::string& name, int type) : type(type), name(name) {}

StatCounter* StatGroup::find(std::string_view counter)
{
    auto found = index_.find(counter);
    return found != index_.end() ? found->second : nullptr;
}

// The index entry has to go first: its lookup reads the name stored in the list node that the
// second step destroys. The group's total is left as it is, so shares are still taken of
// everything counted, evicted counters included.
void StatGroup::erase(std::list<StatCounter>::iterator counter)
{
    index_.erase(counter->name);
    counters.erase(counter);
}

// Makes room for one insert; a limit of 0 means no bound. With limit 100, a group of 98 is left
// alone, while at 99 one counter goes and the insert brings it back to 99. At most one counter is
// dropped per call, so a lowered limit does not shrink a full group at once. The scan is linear
// and, as the comparisons are strict, a tie goes to the counter nearest the front.
void StatGroup::Prune()
{
    if (limit == 0 || counters.size() < limit - 1) return;
    auto victim = counters.begin();
    for (auto it = counters.begin(); it != counters.end(); ++it) {
        bool better = prune == STAT_PRUNE_SMALLEST
                          ? it->value < victim->value
                          : timeval_cmp(&it->updated, &victim->updated) < 0;
        if (better) victim = it;
    }
    if (victim != counters.end()) erase(victim);
}

// The caller holds the mutex. The duplicate test precedes Prune so that a refused name evicts
// nothing, and Prune precedes the append so that the new counter cannot be its own victim. The
// index keeps the address of the list node, which stays valid until that node is erased.
bool StatGroup::insert(StatCounter counter)
{
    if (find(counter.name) != nullptr) return false;
    Prune();
    counters.push_back(std::move(counter));
    index_.emplace(counters.back().name, &counters.back());
    return true;
}

bool StatGroup::Add(std::string_view counter, int flags)
{
    MutexGuard guard(&mutex);
    return insert(counter_new(counter, flags));
}

// Refuses flags without a numeric kind, since Get would have no way to print the callback's
// result. STAT_CALLBACK is added here, so callers pass only the kind.
bool StatGroup::Add(std::string_view counter, STAT_NUMBER_CALLBACK callback, int flags)
{
    if ((flags & (STAT_NUMBER | STAT_FILESIZE)) == 0) return false;
    StatCounter fresh = counter_new(counter, flags | STAT_CALLBACK);
    fresh.number_callback = callback;
    MutexGuard guard(&mutex);
    return insert(std::move(fresh));
}

bool StatGroup::Add(std::string_view counter, STAT_TEXT_CALLBACK callback, int flags)
{
    if ((flags & STAT_TEXT) == 0) return false;
    StatCounter fresh = counter_new(counter, flags | STAT_CALLBACK);
    fresh.text_callback = callback;
    MutexGuard guard(&mutex);
    return insert(std::move(fresh));
}

// Returns the value after the change. It may run without the mutex, so value and total are each
// updated atomically, though not as one step. The total takes only the low 32 bits of n.
uint64_t StatGroup::change(StatCounter* counter, uint64_t n, bool up)
{
    std::atomic_ref<uint64_t> value(counter->value);
    std::atomic_ref<unsigned> sum(total);
    unsigned step = static_cast<unsigned>(n);
    // The total rises first: a page that reads a value and then the total
    // never shows more than the whole.
    if (up) sum.fetch_add(step);
    uint64_t now;
    if (counter_kind(counter->flags) == STAT_FILESIZE) {
        now = up ? value.fetch_add(n) + n : value.fetch_sub(n) - n;
    } else {
        // Numbers wrap as 32-bit counts.
        uint64_t old = value.load();
        // A failed exchange reloads old, so the sum is worked out again from what another thread
        // stored. Going up by 1 from 4294967295 gives 0, and going down by 1 from 0 gives
        // 4294967295.
        do {
            now = static_cast<uint32_t>(up ? old + n : old - n);
        } while (!value.compare_exchange_weak(old, now));
    }
    if (!up) sum.fetch_sub(step);
    return now;
}

// Needs the mutex, because the time stamps are plain writes. The counter's stamp is what
// STAT_PRUNE_OLDEST eviction compares.
uint64_t StatGroup::stamped_change(StatCounter* counter, uint64_t n, bool up)
{
    clock_timeval(&counter->updated);
    updated = counter->updated;
    return change(counter, n, up);
}

// An unknown name is not created: the call changes nothing and returns 0. AddIncrement is the
// variant that creates.
uint64_t StatGroup::Increment(std::string_view counter, uint64_t n)
{
    MutexGuard guard(&mutex);
    StatCounter* found = find(counter);
    return found == nullptr ? 0 : stamped_change(found, n, true);
}

uint64_t StatGroup::Decrement(std::string_view counter, uint64_t n)
{
    MutexGuard guard(&mutex);
    StatCounter* found = find(counter);
    return found == nullptr ? 0 : stamped_change(found, n, false);
}

// Takes no mutex and sets no time stamp. The pointer must belong to a counter that cannot be
// evicted meanwhile, which known_find ensures by keeping pointers only into groups without a
// limit.
uint64_t StatGroup::Increment(StatCounter* counter, uint64_t n)
{
    return change(counter, n, true);
}

uint64_t StatGroup::Decrement(StatCounter* counter, uint64_t n)
{
    // Rare, and only under the mutex: a page, which holds it, then meets
    // only rises, and shows no share above the whole.
    MutexGuard guard(&mutex);
    return change(counter, n, false);
}

// Lookup, insert and change share one lock, so two threads that meet the same new name cannot both
// create it. The insert cannot fail here because the name was just found missing, hence back() is
// the new counter and the first call returns 1.
uint64_t StatGroup::AddIncrement(std::string_view counter)
{
    MutexGuard guard(&mutex);
    StatCounter* found = find(counter);
    if (found == nullptr) {
        insert(counter_new(counter, STAT_NUMBER));
        found = &counters.back();
    }
    return stamped_change(found, 1, true);
}

// Only stores the new bound; counters already present stay until later inserts prune them.
StatGroup& StatGroup::Limit(unsigned new_limit, int new_prune)
{
    MutexGuard guard(&mutex);
    limit = new_limit;
    prune = new_prune;
    return *this;
}

// ---- sets ----

StatGroup* Stats::Find(std::string_view group)
{
    auto found = index_.find(group);
    return found != index_.end() ? found->second : nullptr;
}

// A name already present keeps its group and type. No lock covers the list of groups, its index or
// the known tables, so a set is to be built before other threads use it.
void Stats::AddGroup(std::string_view name, int type)
{
    if (Find(name) != nullptr) return;
    groups.emplace_back(std::string(name), type);
    index_.emplace(groups.back().name, &groups.back());
    known_find();
}

// Shared tail of the AddCounter overloads: a counter just added may be one of the known names, so
// the pointer table is rebuilt. Returns 0 for a missing group, a duplicate name or refused flags.
int Stats::counter_added(bool added)
{
    if (added) known_find();
    return added ? 1 : 0;
}

int Stats::AddCounter(std::string_view group, std::string_view counter, int flags)
{
    StatGroup* found = Find(group);
    return counter_added(found != nullptr && found->Add(counter, flags));
}

int Stats::AddCounter(std::string_view group, std::string_view counter,
                      STAT_NUMBER_CALLBACK callback, int flags)
{
    StatGroup* found = Find(group);
    return counter_added(found != nullptr && found->Add(counter, callback, flags));
}

int Stats::AddCounter(std::string_view group, std::string_view counter, STAT_TEXT_CALLBACK callback,
                      int flags)
{
    StatGroup* found = Find(group);
    return counter_added(found != nullptr && found->Add(counter, callback, flags));
}

uint64_t Stats::Increment(std::string_view group, std::string_view counter, uint64_t n)
{
    StatGroup* found = Find(group);
    return found == nullptr ? 0 : found->Increment(counter, n);
}

uint64_t Stats::Decrement(std::string_view group, std::string_view counter, uint64_t n)
{
    StatGroup* found = Find(group);
    return found == nullptr ? 0 : found->Decrement(counter, n);
}

uint64_t Stats::AddIncrement(std::string_view group, std::string_view counter)
{
    StatGroup* found = Find(group);
    return found == nullptr ? 0 : found->AddIncrement(counter);
}

// Skips the lookup of the group by name; the counter is still found, or created, under the group's
// mutex. Returns 0 when this set has no such group.
uint64_t Stats::AddIncrement(StatKnownGroup group, std::string_view counter)
{
    StatGroup* known = known_groups_[group];
    return known == nullptr ? 0 : known->AddIncrement(counter);
}

namespace
{

struct KNOWN_NAME {
    const char* group;
    const char* counter;
};

// Indexed by StatKnown, so the rows must stay in the order of that enum. The spelling must match
// the names given when the groups are built, or the counter is not found and its changes are
// dropped.
const KNOWN_NAME KNOWN_COUNTERS[STAT_KNOWN_COUNT] = {
    {"requests", "HTTP requests"},
    {"requests", "FTP requests"},
    {"requests", "CONNECT requests"},
    {"cache", "hit"},
    {"cache", "miss"},
    {"cache refresh", "hit"},
    {"cache refresh", "miss"},
    {"connection pool", "hit"},
    {"connection pool", "miss"},
    {"DNS cache", "hit"},
    {"DNS cache", "miss"},
    {"network", "bytes in"},
    {"network", "bytes out"},
};

StatCounter* counter_named(StatGroup* group, std::string_view name)
{
    if (group == nullptr) return nullptr;
    for (StatCounter& counter : group->counters)
        if (counter.name == name) return &counter;
    return nullptr;
}

const char* const KNOWN_GROUPS[STAT_KNOWN_GROUP_COUNT] = {"hosts", "mimes", "users",
                                                          "ip addresses"};

} // namespace

// A counter that is not known here counts as its names say.
uint64_t Stats::Increment(StatKnown counter, uint64_t n)
{
    // The pointer is null when the set lacks the counter or its group has a limit. A set from
    // userstats_init has no "network" group, for instance, so counting its bytes falls through to
    // the lookup by name and returns 0.
    const KNOWN& known = known_[counter];
    if (known.counter != nullptr) return known.group->Increment(known.counter, n);
    return Increment(KNOWN_COUNTERS[counter].group, KNOWN_COUNTERS[counter].counter, n);
}

uint64_t Stats::Decrement(StatKnown counter, uint64_t n)
{
    const KNOWN& known = known_[counter];
    if (known.counter != nullptr) return known.group->Decrement(known.counter, n);
    return Decrement(KNOWN_COUNTERS[counter].group, KNOWN_COUNTERS[counter].counter, n);
}

// Rebuilds both tables from scratch, so it can be repeated after each step of building a set.
void Stats::known_find()
{
    for (size_t i = 0; i < known_.size(); i++) {
        StatGroup* group = Find(KNOWN_COUNTERS[i].group);
        StatCounter* counter = counter_named(group, KNOWN_COUNTERS[i].counter);
        // A group with a limit may erase any of its counters, which would leave a kept pointer
        // dangling. Its counters are therefore recorded as null and reached by name under the
        // mutex.
        known_[i] = {group, counter != nullptr && group->limit == 0 ? counter : nullptr};
    }
    for (size_t i = 0; i < known_groups_.size(); i++)
        known_groups_[i] = Find(KNOWN_GROUPS[i]);
}

// Refreshing the table after the change drops direct pointers into a group that has just become
// limited. Setting a limit on the group itself skips that refresh.
void Stats::Limit(std::string_view group, unsigned limit, int prune)
{
    if (StatGroup* found = Find(group)) found->Limit(limit, prune);
    known_find();
}

// ---- display ----

namespace
{

// value / total as a whole percentage, truncated; after a wrap the ratio can
// pass what an int holds.
int share_percent(unsigned value, unsigned total)
{
    if (total == 0) return 0;
    double share = static_cast<double>(value) / total * 100;
    // Converting a double beyond the range of int is undefined, hence the clamp. One of 3 gives
    // 33, while a value of 4000000000 over a wrapped total of 1 gives INT_MAX.
    return share >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(share);
}

// The caller holds the group's mutex. In a plain group the text comes from Get, which may run a
// callback that takes the global mutex as well.
void display_counter(Filebuf* page, const StatGroup& group, const StatCounter& counter,
                     const char* row_class)
{
    char* name = string_to_html(counter.name.c_str(), 1);
    ASSERT(name != nullptr);
    if (group.type == STAT_GROUP_PERCENT) {
        // The whole flag word is compared, so a percentage group may hold neither callback
        // counters nor file sizes.
        ASSERT(counter.flags == STAT_NUMBER);
        // The value must be read before the total. A rise lifts the total first, so a rise that
        // lands between the two reads can only make the share smaller, not push it above 100%.
        unsigned value = static_cast<unsigned>(atomic_read(counter.value));
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%u (%d%%)</td></tr>", row_class,
                   name, value, share_percent(value, atomic_read(group.total)));
    } else {
        char* text = counter.Get();
        ASSERT(text != nullptr);
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%s</td></tr>", row_class, name,
                   text);
        free(text);
    }
    free(name);
}

} // namespace

// Each group is locked while its rows are written, which keeps its list from changing under the
// loop. Groups are locked one after another, so the page is not a single snapshot of the set.
void Stats::Display(Filebuf* page)
{
    for (StatGroup& group : groups) {
        MutexGuard guard(&group.mutex);
        page->Addf("<tr><td align=\"center\"><table class=\"smalldialog\">");
        page->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>",
                   group.name.c_str());
        bool even = true;
        for (const StatCounter& counter : group.counters) {
            display_counter(page, group, counter, even ? "listeven" : "listodd");
            even = !even;
        }
        page->Addf("</table></td></tr> <tr><td><br></td></tr>");
    }
}

// ---- process figures ----

bool statm_pages(statm_t* statm)
{
    FILE* file = s_fopen(STATM_PATH, "r");
    if (file == nullptr) return false;
    char line[STATM_LINE_MAX];
    bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    return read && sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &statm->size, &statm->resident,
                          &statm->share, &statm->text, &statm->lib, &statm->data, &statm->dt) == 7;
}

// Turns the page counts into bytes: with 4096-byte pages, 250 pages become 1024000.
bool statm_load(statm_t* statm)
{
    if (!statm_pages(statm)) return false;
    unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    for (unsigned long* figure : {&statm->size, &statm->resident, &statm->share, &statm->text,
                                  &statm->lib, &statm->data, &statm->dt})
        *figure *= page;
    return true;
}

namespace
{

// The member pointer picks the figure to return, or 0 when the file cannot be read. Every call
// reads the file anew, so the memory rows of one page come from separate readings.
uint64_t statm_figure(unsigned long statm_t::*figure)
{
    statm_t statm;
    return statm_load(&statm) ? statm.*figure : 0;
}

} // namespace

uint64_t stat_size()
{
    return statm_figure(&statm_t::size);
}
uint64_t stat_resident()
{
    return statm_figure(&statm_t::resident);
}
uint64_t stat_share()
{
    return statm_figure(&statm_t::share);
}

// The worker threads' accumulated usage is read under the global mutex.
// Callers hold a group mutex: that order is the only one allowed.
uint64_t stat_minflt()
{
    MutexGuard lock(&global->mutex);
    return static_cast<uint64_t>(global->rusage.ru_minflt);
}

uint64_t stat_majflt()
{
    MutexGuard lock(&global->mutex);
    return static_cast<uint64_t>(global->rusage.ru_majflt);
}

// The text is freed by display_counter once its row is written.
char* stat_usertime()
{
    MutexGuard lock(&global->mutex);
    return timeval_to_string(&global->rusage.ru_utime);
}

char* stat_systime()
{
    MutexGuard lock(&global->mutex);
    return timeval_to_string(&global->rusage.ru_stime);
}

// ---- the two sets ----

namespace
{

// Describes one group for add_groups. A limited group gets STAT_LIMIT as its bound; counters pairs
// each name with its kind flags.
struct GROUP_LAYOUT {
    const char* name;
    int type;
    bool limited;
    std::vector<std::pair<const char*, int>> counters;
};

// Used for both sets. These names are repeated in KNOWN_COUNTERS and must be changed in both
// places together.
const GROUP_LAYOUT REQUESTS = {"requests",
                               STAT_GROUP_PLAIN,
                               false,
                               {{"HTTP requests", STAT_NUMBER},
                                {"FTP requests", STAT_NUMBER},
                                {"CONNECT requests", STAT_NUMBER}}};
const GROUP_LAYOUT NETWORK = {"network",
                              STAT_GROUP_PLAIN,
                              false,
                              {{"successful connections", STAT_NUMBER},
                               {"failed connections", STAT_NUMBER},
                               {"DNS failures", STAT_NUMBER},
                               {"bytes in", STAT_FILESIZE},
                               {"bytes out", STAT_FILESIZE}}};

// A percentage group shows each counter's share of the group's total: 3 hits and 1 miss appear as
// 75% and 25%.
GROUP_LAYOUT hit_miss(const char* name)
{
    return {name, STAT_GROUP_PERCENT, false, {{"hit", STAT_NUMBER}, {"miss", STAT_NUMBER}}};
}

// Starts empty; its counters appear as AddIncrement meets new names.
GROUP_LAYOUT limited(const char* name)
{
    return {name, STAT_GROUP_PERCENT, true, {}};
}

// The group has to exist before its limit and counters are set, since both calls do nothing for an
// unknown name.
void add_groups(Stats* stats, const std::vector<GROUP_LAYOUT>& layouts)
{
    for (const GROUP_LAYOUT& layout : layouts) {
        stats->AddGroup(layout.name, layout.type);
        if (layout.limited)
            stats->Limit(layout.name, static_cast<unsigned>(STAT_LIMIT), STAT_PRUNE_OLDEST);
        for (const auto& [counter, flags] : layout.counters)
            stats->AddCounter(layout.name, counter, flags);
    }
}

// The type of the callback selects the AddCounter overload, and the flag must agree with it or the
// counter is refused. The group is plain because percentage rows do not accept callbacks.
void add_system_group(Stats* stats)
{
    const char* system = "system";
    stats->AddGroup(system, STAT_GROUP_PLAIN);
    stats->AddCounter(system, "user time", stat_usertime, STAT_TEXT);
    stats->AddCounter(system, "system time", stat_systime, STAT_TEXT);
    stats->AddCounter(system, "memory resident", stat_resident, STAT_FILESIZE);
    stats->AddCounter(system, "memory size", stat_size, STAT_FILESIZE);
    stats->AddCounter(system, "memory shared", stat_share, STAT_FILESIZE);
    stats->AddCounter(system, "minor pagefaults", stat_minflt, STAT_NUMBER);
    stats->AddCounter(system, "major pagefaults", stat_majflt, STAT_NUMBER);
}

} // namespace

// The caller owns the returned set.
Stats* userstats_init()
{
    auto* stats = new Stats();
    add_groups(stats, {REQUESTS, hit_miss("cache"), hit_miss("cache refresh"), limited("hosts"),
                       limited("mimes")});
    return stats;
}

// Fills the set inside global in place, so global must already exist. The system group is added
// first and therefore heads the page.
void globalstats_init()
{
    Stats* stats = &global->stats;
    add_system_group(stats);
    add_groups(stats, {REQUESTS, NETWORK, hit_miss("DNS cache"), hit_miss("cache"),
                       hit_miss("cache refresh"), hit_miss("connection pool"), limited("hosts"),
                       limited("mimes"), limited("users"), limited("ip addresses")});
}
