/*
 * Loads a tree of category directories into one map of hosts and path prefixes, then tests
 * requests against allow and deny rules that name those categories. Loading goes from the
 * directory walk through a reader for each category to a line reader shared by both list files.
 * For a request, the host is cut into its suffixes once, the rules look these up in their
 * categories, and the verdict is recorded on the connection before a block page is sent. Results
 * are pointers and views into the map and the rule lists, so the section's lock must be held until
 * their last use.
 */
#include "urlblacklist.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgimap.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "registry.h"
#include "templates.h"
#include "wrappers.h"

URLBLSection* urlbl_section = nullptr;

namespace
{

const std::string BLACKLISTED = "blacklisted";
// A piece of at most URLBL_LINE_MAX characters, its "\n" among them, and
// the terminator.
constexpr int LINE_BUFFER = static_cast<int>(URLBL_LINE_MAX) + 1;
// "%s/%s" of a category's directory.
constexpr size_t PATH_MAX_TEXT = 1022;

// The suffixes of a host that a category may list, from its last label to
// the whole host; runs of dots count as one and empty labels are dropped.
class HostSuffixes
{
public:
    explicit HostSuffixes(std::string_view host)
    {
        size_t at = 0;
        while (at < host.size()) {
            size_t end = host.find('.', at);
            if (end == std::string_view::npos) end = host.size();
            if (end > at) {
                // The dot goes in before the offset is taken, so an offset points at the first
                // character of its label and not at the dot before it.
                if (!joined_.empty()) joined_ += '.';
                starts_.push_back(joined_.size());
                for (size_t i = at; i < end; i++)
                    joined_ += static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
            }
            at = end + 1;
        }
    }

    // Suffix k, shortest first; k < count().
    std::string_view at(size_t k) const
    {
        // The offsets rise, so the last one starts the shortest suffix: with 0, 4, 12, k = 0 gives
        // "com" and k = 2 the whole host. The view points into joined_ and must not outlive this
        // object.
        return std::string_view(joined_).substr(starts_[starts_.size() - 1 - k]);
    }
    size_t count() const { return starts_.size(); }

private:
    std::string joined_;
    std::vector<size_t> starts_;
};

bool category_lists(const URLBL_HOSTS& hosts, const HostSuffixes& site, const char* path)
{
    for (size_t k = 0; k < site.count(); k++) {
        auto found = hosts.find(site.at(k));
        if (found == hosts.end()) continue;
        // An empty vector lists the whole host, which differs from a vector that holds an empty
        // string, although that string also matches any path because zero characters are compared.
        if (found->second.empty()) return true;
        // A plain text prefix without regard to case: "/ads" fits "/ADS/x.gif" and also
        // "/adsense".
        for (const std::string& prefix : found->second)
            if (strncasecmp(path, prefix.c_str(), prefix.size()) == 0) return true;
    }
    return false;
}

// The first in name order: the database is walked by name, so of the
// rule's categories that match, the smallest name is its category.
const std::string* first_listing(const URLBL_DATABASE& database, const StringList& wanted,
                                 const HostSuffixes& site, const char* path)
{
    const std::string* first = nullptr;
    for (const std::string& name : wanted) {
        auto category = database.find(name);
        // A category that does not sort before the best match so far cannot change the result, so
        // its hosts are not searched. With "news" and "ads" both matching, "ads" is returned
        // whichever the rule names first.
        if (category == database.end() || (first != nullptr && !(category->first < *first)))
            continue;
        // The result points at the map's own key, not at the rule's text, so it stays valid as
        // long as that category stays in the map.
        if (category_lists(category->second, site, path)) first = &category->first;
    }
    return first;
}

// An entry that ends in a carriage return or names a host in upper case
// can never match a request.
bool never_matches(std::string_view host, std::string_view entry)
{
    // Keys are stored as written, while the request's host is lowered before the lookup, so a
    // capital or a stray "\r" in a key finds no equal. Only the host is checked for capitals,
    // because path prefixes are compared without regard to case.
    if (!entry.empty() && entry.back() == '\r') return true;
    for (char c : host)
        if (isupper(static_cast<unsigned char>(c))) return true;
    return false;
}

// Reads a list file a piece of a line at a time: each piece without its
// "\n"; blank lines list nothing. entry tells whether it can never match;
// those are counted in one warning. A category need not have both files,
// so only a file that is there and cannot be read is logged.
template <typename ENTRY> void list_read(const std::string& path, ENTRY&& entry)
{
    struct stat info;
    // Other stat errors go on to the open, where a failure also ends the read without entries.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return;
    FILE* file = s_fopen(path.c_str(), "r");
    if (file == nullptr) return;
    char line[LINE_BUFFER];
    int odd = 0;
    // fgets stops after URLBL_LINE_MAX characters, so a line of 1500 comes as pieces of 1023 and
    // 477, and entry sees each as a line of its own.
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (length > 0 && entry(std::string_view(line, length))) odd++;
    }
    fclose(file);
    if (odd > 0)
        putlog(LOGLEVEL_WARNING,
               "URL blacklist: %s: %d entries end in a carriage return or hold upper-case "
               "letters and never match",
               path.c_str(), odd);
}

void category_read(const std::string& path, URLBL_HOSTS* hosts)
{
    // The domains file has to be read first: it leaves an empty vector for each host, and the urls
    // pass below relies on that to recognise hosts that are already listed whole.
    list_read(path + "/domains", [&](std::string_view line) {
        (*hosts)[std::string(line)].clear();
        return never_matches(line, line);
    });
    list_read(path + "/urls", [&](std::string_view line) {
        size_t slash = line.find('/');
        // Without a slash, npos loses against URLBL_HOST_MAX here, so the line counts as a host of
        // at most 511 characters and gets the prefix "". "example.com/ads/x" splits into
        // "example.com" and "/ads/x".
        std::string_view host = line.substr(0, std::min(slash, URLBL_HOST_MAX));
        std::string prefix(slash == std::string_view::npos ? "" : line.substr(slash));
        // Three cases: a new host gets its first prefix, a host that has prefixes gets one more,
        // and a host with an empty vector is left alone. Adding a prefix in the last case would
        // narrow a whole listed host to that one path.
        auto found = hosts->find(host);
        if (found == hosts->end())
            (*hosts)[std::string(host)].push_back(std::move(prefix));
        else if (!found->second.empty())
            found->second.push_back(std::move(prefix));
        return never_matches(host, line);
    });
}

// The category count, or -1 when the directory cannot be read.
int database_read(const std::string& directory, URLBL_DATABASE* database)
{
    DIR* dir = s_opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat info;
        // The length test comes first, so stat is not called on an overlong path, and info is read
        // only after stat has filled it. stat follows symbolic links, so a link to a directory
        // counts as a category.
        if (path.size() > PATH_MAX_TEXT || stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        URLBL_HOSTS& hosts = (*database)[entry->d_name];
        // The name may already be in the map; clearing makes the files read now replace its old
        // hosts instead of adding to them.
        hosts.clear();
        category_read(path, &hosts);
        count++;
    }
    closedir(dir);
    return count;
}

} // namespace

URLBL::URLBL(const Item& item)
    : enabled(item.field(URLBL_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(URLBL_COMMENT, Field::STRING).raw),
      profiles(item.field(URLBL_PROFILES, Field::STRING_LIST).strings),
      categories(item.field(URLBL_CATEGORIES, Field::STRING_LIST).strings),
      template_name(item.field(URLBL_RULE_TEMPLATE, Field::STRING).raw)
{
}

// Keeps pointers to the values inside globals and reads them at each decision, so those values
// must stay at their addresses as long as the section lives.
URLBLSection::URLBLSection()
    : Section("urlblacklist", SECTION_RWLOCK),
      enabled(&globals.at(URLBL_ENABLED, Field::BOOL).value),
      allow_first(&globals.at(URLBL_ALLOW_FIRST, Field::BOOL).value),
      directory(&globals.at(URLBL_DIRECTORY, Field::STRING).raw),
      template_name(&globals.at(URLBL_TEMPLATE, Field::STRING).raw)
{
    // update indexes subsections by URLBL_ALLOW (0) and URLBL_DENY (1), so at least two item lists
    // must exist.
    ASSERT(subsections.size() > URLBL_DENY);
    processors.Add(urlbl_reqcheck, PROCESSOR_REQCHECK);
}

void URLBLSection::load()
{
    // Held for the whole walk of the directory, so a request that needs the read lock waits until
    // the database is complete. If the directory cannot be opened, the map keeps what it held.
    WriteLock lock(*this);
    int count = database_read(*directory, &categories);
    if (count < 0)
        putlog(LOGLEVEL_URLBLACKLIST, "failed to load URL blacklist from %s", directory->c_str());
    else
        putlog(LOGLEVEL_URLBLACKLIST, "loaded %d categories", count);
}

// Takes no lock itself. decide hands out pointers to rules in these lists, so no reader may still
// be using one when they are rebuilt.
void URLBLSection::update()
{
    rule_list_build(&allow, subsections[URLBL_ALLOW]);
    rule_list_build(&deny, subsections[URLBL_DENY]);
}

// A disabled section or a bypassed connection yields the empty decision, which lets the request
// pass. The views in matches and the refusing rule point into this section, which is why the
// caller must hold the lock for as long as it uses them.
URLBL_DECISION URLBLSection::decide(CONNECTION_T* connection) const
{
    URLBL_DECISION decision;
    if (*enabled == 0 || (connection->bypass & BYPASS_URLBL)) return decision;
    const HEADER* request = connection->request;
    HostSuffixes site(text_or_empty(request->host));
    const char* path = text_or_empty(request->file);
    auto verdict = rule_lists_decide(
        *allow_first != 0, allow, deny, connection->profiles, [&](const URLBL& rule) {
            // Runs for each rule that is tried, allow or deny, so an allow rule that matches
            // leaves its category in matches too.
            const std::string* category = first_listing(categories, rule.categories, site, path);
            if (category != nullptr) decision.matches.emplace_back(*category);
            return category != nullptr;
        });
    // A refusal without a rule is given the address of default_rule: refusing is then not null,
    // and check can tell this case by comparing addresses.
    if (verdict.refused) decision.refusing = verdict.rule != nullptr ? verdict.rule : &default_rule;
    return decision;
}

const URLBL* URLBLSection::check(CONNECTION_T* connection)
{
    URLBL_DECISION decision = decide(connection);
    // Each match overwrites the fields of the one before, so the variables and the log entry end
    // with the last category, while the native log gets a line for each. The copy into name gives
    // the log call a terminated string.
    for (std::string_view category : decision.matches) {
        std::string name(category);
        connection->variables["CATEGORY"] = name;
        connection->variables["FILTER"] = "URL BlackList";
        putlog(LOGLEVEL_URLBLACKLIST, "match found in %s category", name.c_str());
        connection->logentry.filter_name = "urlbl";
        connection->logentry.filter_reason = name;
    }
    // Nothing allowed the request: no category to name, but the refusal is
    // still the blacklist's.
    if (decision.refusing == &default_rule) {
        connection->variables["FILTER"] = "URL BlackList";
        connection->logentry.filter_name = "urlbl";
        connection->logentry.filter_reason = "-";
    }
    return decision.refusing;
}

int URLBLSection::check_and_block(CONNECTION_T* connection)
{
    // Held until the page has been sent, because rule and the template names are still read then.
    ReadLock lock(*this);
    const URLBL* rule = check(connection);
    if (rule == nullptr) return 0;
    const HEADER* request = connection->request;
    putlog(LOGLEVEL_URLBLACKLIST, "blocked %s%s", text_or_empty(request->host),
           text_or_empty(request->file));
    // A refusal ends the connection.
    connection->keepalive_client = 0;
    const std::string& name = block_template(rule->template_name, *template_name, BLACKLISTED);
    // The refusal stands, with result 1, even when there is no template section to send a page. A
    // CONNECT gets 404 because a client takes a 2xx answer as an open tunnel.
    if (template_section != nullptr)
        template_section->send(name.c_str(), connection,
                               request->type == HEADER_CONNECT ? 404 : 200);
    return 1;
}

const std::string* urlbl_category_match(const URLBL_DATABASE& database, const StringList& wanted,
                                        std::string_view host, const char* path)
{
    // The temporary HostSuffixes lives until the call is over, and the result points into
    // database, not into it.
    return first_listing(database, wanted, HostSuffixes(host), path);
}

int urlbl_reqcheck(CONNECTION_T* connection, Filebuf*)
{
    // Uses urlbl_section without a test, so it must be set before the first request reaches this
    // processor.
    return urlbl_section->check_and_block(connection);
}

// ---- the search page ----

namespace
{

std::string escaped(std::string_view text)
{
    // string_to_html returns a heap copy; the unique_ptr frees it after the result string has been
    // built from it.
    std::unique_ptr<char, void (*)(void*)> safe(string_to_html(std::string(text).c_str(), 0), free);
    return safe.get();
}

// An expression of the page; empty text, or one that does not compile
// (logged), filters nothing.
class PageExpression
{
public:
    explicit PageExpression(const std::string& text)
        : compiled_(text.empty() ? nullptr : reg_compile(text.c_str(), REG_ICASE))
    {
    }
    ~PageExpression()
    {
        if (compiled_ != nullptr) reg_free(compiled_);
    }
    // A copy would hold the same compiled_ and free it a second time.
    PageExpression(const PageExpression&) = delete;
    PageExpression& operator=(const PageExpression&) = delete;

    bool holds(const std::string& subject) const
    {
        // reg_exec reports a match with 0. Without a compiled expression each subject passes.
        return compiled_ == nullptr || reg_exec(compiled_, subject.c_str()) == 0;
    }

private:
    regex_t* compiled_;
};

// The rows of the result list, cut after URLBL_PAGE_ROWS_MAX.
class ResultRows
{
public:
    explicit ResultRows(Filebuf* page) : page_(page) {}

    // False once the list is cut.
    bool add(const std::string& category, const std::string& host, const std::string& path)
    {
        // The first add after 10000 rows writes the notice and moves rows_ to 10001, so later
        // calls return false without repeating it. A result of exactly 10000 rows shows no notice.
        if (rows_ == URLBL_PAGE_ROWS_MAX) {
            page_->Addf("<tr class=\"%s\"><td colspan=\"3\">The list was cut after %d rows: "
                        "narrow the search</td></tr>\n",
                        row_class(), URLBL_PAGE_ROWS_MAX);
            rows_++;
        }
        if (rows_ > URLBL_PAGE_ROWS_MAX) return false;
        page_->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n", row_class(),
                    escaped(category).c_str(), escaped(host).c_str(), escaped(path).c_str());
        rows_++;
        return true;
    }

private:
    const char* row_class() const { return rows_ % 2 == 0 ? "listeven" : "listodd"; }

    Filebuf* page_;
    int rows_ = 0;
};

void checklist_write(Filebuf* page, const URLBL_DATABASE& database, CGIMap& args, bool submitted)
{
    page->Addf("<tr><td colspan=\"2\"><table class=\"checklist\"><tr>");
    int boxes = 0;
    for (const auto& category : database) {
        // Starts a new table row before boxes 9, 17 and so on, so a count that is a multiple of 8
        // leaves no empty row at the end.
        if (boxes > 0 && boxes % 8 == 0) page->Addf("</tr>\n<tr>");
        // Browsers do not send unticked boxes, so a missing field means unticked, but only after a
        // submit; on the first view all boxes are ticked.
        bool checked = !submitted || !args.get(category.first).empty();
        std::string name = escaped(category.first);
        page->Addf("<td><input type=\"checkbox\" name=\"%s\"%s> %s</td>", name.c_str(),
                   checked ? " checked" : "", name.c_str());
        boxes++;
    }
    page->Addf("</tr></table></td></tr>\n");
}

void search_form_write(Filebuf* page, const URLBL_DATABASE& database, CGIMap& args, bool submitted)
{
    page->Addf("<form action=\"urlbl\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr><td class=\"dialoghead\" colspan=\"2\">Search URL blacklist</td></tr>\n");
    checklist_write(page, database, args, submitted);
    page->Addf("<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" size=\"80\" "
               "value=\"%s\"></td></tr>\n"
               "<tr><td>File</td><td><input type=\"text\" name=\"file\" size=\"80\" "
               "value=\"%s\"></td></tr>\n",
               escaped(args.get("domain")).c_str(), escaped(args.get("file")).c_str());
    page->Addf("<tr><td class=\"dialogfoot\" colspan=\"2\">"
               "<input type=\"hidden\" name=\"show\" value=\"true\">"
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n");
}

void results_write(Filebuf* page, const URLBL_DATABASE& database, CGIMap& args)
{
    PageExpression domain(args.get("domain"));
    PageExpression file(args.get("file"));
    page->Addf("<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td>"
               "<td>Domain</td><td>Path</td></tr>\n");
    ResultRows rows(page);
    // False once the list is cut.
    auto category_write = [&](const std::string& category, const URLBL_HOSTS& hosts) {
        for (const auto& [host, prefixes] : hosts) {
            if (!domain.holds(host)) continue;
            // A host that is listed whole has no prefix to show, so it appears as "/" and the file
            // expression is tested against that.
            if (prefixes.empty() && file.holds("/") && !rows.add(category, host, "/")) return false;
            for (const std::string& prefix : prefixes)
                if (file.holds(prefix) && !rows.add(category, host, prefix)) return false;
        }
        return true;
    };
    // A false result means the row limit was reached, so the remaining categories are not walked
    // either.
    for (const auto& [category, hosts] : database)
        if (!args.get(category).empty() && !category_write(category, hosts)) break;
    page->Addf("</table>\n");
}

} // namespace

void URLBLSection::page(Filebuf* out, CGIMap& args)
{
    bool submitted = args.get("show") == "true";
    // One lock covers the form and the results, so both show the same database.
    ReadLock lock(*this);
    search_form_write(out, categories, args, submitted);
    if (submitted) results_write(out, categories, args);
}

void interface_page_urlbl(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    if (urlbl_section != nullptr) urlbl_section->page(page, args);
}
