// The URL blacklist: the database loader, the match of a request against a
// category, the rules' decision and refusal, and the search page.
#include "urlblacklist.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cgimap.h"
#include "filebuf.h"
#include "filter_scope.h"
#include "log.h"
#include "registry.h"

namespace
{

// The temporary stream is closed at the end of the statement, so the text is fully on disk before
// a loader opens the file. Binary mode keeps the line ends exactly as given.
void file_write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A small database: whole domains, URL prefixes, an upper-case entry, a CRLF
// file, an empty category, a plain file, a long line, and a category whose
// name and host need escaping on a page.
struct Fixture {
    TempDir dir;
    // Ten characters plus 1490 make a line of 1500, longer than the loader takes in one piece.
    std::string long_line = "long.test/" + std::string(1490, 'p');

    // Creates nine category directories. The plain file "readme" stands beside them and must not
    // be counted as a tenth. The host bad.test is in both adult and zz, so that tests can set two
    // categories against each other for one request.
    Fixture()
    {
        for (const char* category :
             {"adult", "ads", "both", "crlf", "empty", "long", "up", "x<b>", "zz"})
            mkdir(dir.file(category).c_str(), 0755);
        file_write(dir.file("adult/domains"), "bad.test\n\nevil<i>.test\n");
        file_write(dir.file("ads/urls"),
                   "example.test/ads/\nexample.test/pop/\nb.c/ads/\nwholeline.test\n");
        file_write(dir.file("both/domains"), "b.c\n");
        file_write(dir.file("both/urls"), "b.c/ads/\nother.test/x\n");
        file_write(dir.file("crlf/domains"), "crlf.test\r\nfine.test\r\n");
        file_write(dir.file("long/urls"), long_line + "\n");
        file_write(dir.file("up/domains"), "Upper.test\n");
        file_write(dir.file("x<b>/domains"), "x.test\n");
        file_write(dir.file("zz/domains"), "bad.test\n");
        file_write(dir.file("readme"), "not a category\n");
    }
};

class URLBLTest : public ::testing::Test
{
protected:
    // Puts this test's section in the global pointer, so that code reaching the section through
    // urlbl_section works on this one.
    URLBLTest() : saved_(urlbl_section) { urlbl_section = &section; }
    ~URLBLTest() override
    {
        // Has to happen here: the destructor body runs before the members are destroyed, so the
        // request hook is out of the list while the section still exists.
        processors.Remove(urlbl_reqcheck);
        urlbl_section = saved_;
    }

    // The enabled switch must stay the first entry, because a test turns the section off through
    // values[0].
    FIELD_TEXTS globals(bool allow_first, const std::string& template_name = "",
                        const std::string& directory = "")
    {
        return {{URLBL_ENABLED, "true"},
                {URLBL_ALLOW_FIRST, allow_first ? "true" : "false"},
                {URLBL_DIRECTORY, directory.empty() ? fixture.dir.path() : directory},
                {URLBL_TEMPLATE, template_name}};
    }
    // The globals, then the database loaded from their directory.
    void load(const FIELD_TEXTS& values)
    {
        // A failed ASSERT returns only from this helper. The test itself goes on, with the
        // database not loaded.
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, values), 1), 1);
        section.load();
    }
    // Adds one rule to the allow or deny list, with its categories separated by commas. Call it
    // after load, and pass the same globals that load was given.
    void rule(int list, const std::string& categories, const std::string& template_name,
              const FIELD_TEXTS& values)
    {
        ASSERT_EQ(item_load(section, list,
                            {{URLBL_RULE_ENABLED, "true"},
                             {URLBL_CATEGORIES, categories},
                             {URLBL_RULE_TEMPLATE, template_name}},
                            values),
                  1);
    }
    std::string page(const std::string& query)
    {
        CGIMap args(query.c_str());
        Filebuf out;
        section.page(&out, args);
        // Copies by size, so the buffer does not have to end in a NUL.
        return std::string(out.data, out.size);
    }

    // Members are destroyed in reverse order, so the section goes first and the directory it was
    // loaded from goes last.
    Fixture fixture;
    FilterScope scope;
    URLBLSection section;

private:
    URLBLSection* saved_;
};

// Builds a database with one category without touching the disk, so the matcher can be tested
// apart from the loader.
URLBL_DATABASE database_of(const std::string& category, URLBL_HOSTS hosts)
{
    URLBL_DATABASE database;
    database[category] = std::move(hosts);
    return database;
}

} // namespace

TEST(URLBLMatch, HostSuffixesWholeHostsAndPathPrefixes)
{
    // An empty prefix list means that the host is listed whole and any path matches. Otherwise the
    // path must begin with one of the prefixes: "/popup?x" matches "/pop", since a prefix need not
    // end at a slash.
    URLBL_DATABASE database = database_of("c1", {{"b.c", {}}, {"ads.test", {"/ads/", "/pop"}}});
    database["c2"] = {{"b.c", {}}};
    // The host is tried with its leading labels removed in turn, so "x.a.b.c" reaches "b.c", while
    // "bb.c" does not, because the cut falls only at dots. Case and a closing dot in the host make
    // no difference.
    struct Case {
        const char* host;
        const char* path;
        const char* category; // null: no match
    } cases[] = {
        {"b.c", "/x", "c1"},
        {"a.b.c", "/x", "c1"},
        {"x.a.b.c", "/", "c1"},
        {"B.C", "/", "c1"},
        {"b.c.", "/", "c1"},
        {"c", "/", nullptr},
        {"bb.c", "/", nullptr},
        {"", "/", nullptr},
        {"...", "/", nullptr},
        {"www.ads.test", "/ADS/banner", "c1"},
        {"ads.test", "/popup?x", "c1"},
        {"ads.test", "/news", nullptr},
        {"ads.test", "", nullptr},
    };
    // The categories are named in reverse on purpose: b.c is in both, and the answer must be c1
    // whichever way the rule lists them.
    const StringList both("c2,c1", ',');
    for (const Case& c : cases) {
        const std::string* found = urlbl_category_match(database, both, c.host, c.path);
        EXPECT_EQ(found ? found->c_str() : "(none)",
                  std::string(c.category ? c.category : "(none)"))
            << c.host << c.path;
    }
    // Of the rule's categories, the first in name order; unknown ones never match.
    EXPECT_EQ(*urlbl_category_match(database, StringList("c2", ','), "b.c", "/"), "c2");
    EXPECT_EQ(urlbl_category_match(database, StringList("nope", ','), "b.c", "/"), nullptr);
}

TEST_F(URLBLTest, TheLoaderReadsCategoryDirectoriesAndWarnsOfEntriesThatNeverMatch)
{
    // Has to exist before load, because the messages checked below are written while the files are
    // read.
    CapturedLog log(LOGLEVEL_URLBLACKLIST | LOGLEVEL_WARNING | LOGLEVEL_ERROR);
    load(globals(false));
    EXPECT_FALSE(log.has("unable to open")) << "both files are optional: " << log.text();
    EXPECT_TRUE(log.has("URL blacklist: loaded 9 categories\n")) << log.text();
    // Both lines of that file end in a carriage return, hence two entries. They stay in the
    // database as read, so the page can still list them although no request matches.
    EXPECT_TRUE(log.has("crlf/domains: 2 entries end in a carriage return or hold upper-case "
                        "letters and never match"))
        << log.text();
    EXPECT_TRUE(log.has("up/domains: 1 entries")) << log.text();
    EXPECT_FALSE(log.has("adult/domains")) << log.text();

    // Everything, as the page lists it.
    std::string all = page("show=true&adult=on&ads=on&both=on&crlf=on&long=on&up=on");
    for (const char* row : {
             "<td>adult</td><td>bad.test</td><td>/</td>",
             "<td>ads</td><td>example.test</td><td>/ads/</td>",
             "<td>ads</td><td>example.test</td><td>/pop/</td>",
             // A line without '/' has an empty prefix, which every path begins with.
             "<td>ads</td><td>wholeline.test</td><td></td>",
             // Listed whole: its prefixes are dropped.
             "<td>both</td><td>b.c</td><td>/</td>",
             "<td>both</td><td>other.test</td><td>/x</td>",
             "<td>crlf</td><td>crlf.test\r</td><td>/</td>",
             "<td>up</td><td>Upper.test</td><td>/</td>",
         })
        EXPECT_NE(all.find(row), std::string::npos) << row << "\n" << all;
    EXPECT_EQ(all.find("<td>both</td><td>b.c</td><td>/ads/</td>"), std::string::npos);
    EXPECT_EQ(all.find("<td>adult</td><td></td>"), std::string::npos) << "a blank line";

    // A line of 1500 characters is two entries: the first 1023 characters,
    // then the rest, whose host part is cut to 511 characters.
    std::string first_prefix = fixture.long_line.substr(9, 1023 - 9);
    EXPECT_NE(all.find("<td>long</td><td>long.test</td><td>" + first_prefix + "</td>"),
              std::string::npos);
    // 1500 - 1023 leaves 477 characters, so substr returns the whole remainder. It holds no slash,
    // so all of it is host and the prefix is empty.
    std::string rest = fixture.long_line.substr(1023, 511);
    EXPECT_NE(all.find("<td>long</td><td>" + rest + "</td><td></td>"), std::string::npos);
}

// With no categories loaded, the allow rule can match nothing. When allow rules come first, a
// request that nothing allows is refused, so a missing database blocks requests here and does not
// let them through.
TEST_F(URLBLTest, AnUnreadableDirectoryLeavesNoCategoriesAndAllowFirstRefusesAll)
{
    CapturedLog log(LOGLEVEL_URLBLACKLIST);
    FIELD_TEXTS values = globals(true, "", fixture.dir.file("missing"));
    load(values);
    EXPECT_TRUE(
        log.has("URL blacklist: failed to load URL blacklist from " + fixture.dir.file("missing")))
        << log.text();
    rule(URLBL_ALLOW, "adult,ads", "", values);
    scope.request("GET http://www.bad.test/ HTTP/1.1");
    ReadLock lock(section);
    EXPECT_NE(section.check(scope.connection), nullptr);
}

TEST_F(URLBLTest, RulesDecideWithTheTwoPassSearchAndRecordEveryMatch)
{
    // When both passes match, the second one decides and its category is what remains in the
    // record. With deny first, deny adult and allow zz let bad.test pass, recorded as zz; with
    // allow first, allow adult and deny zz refuse it, again as zz. A refusal by the default rule
    // has a filter name but no category, hence "urlbl -".
    struct Case {
        bool allow_first;
        const char* allow;
        const char* deny;
        const char* url;
        bool refused;
        const char* recorded; // the log entry's filter and reason
        const char* category; // CATEGORY, "" unset
    } cases[] = {
        {false, "", "adult,ads,up", "http://www.bad.test/", true, "urlbl adult", "adult"},
        {false, "", "adult,ads,up", "http://www.example.test/ADS/banner.gif", true, "urlbl ads",
         "ads"},
        {false, "", "adult,ads,up", "http://www.example.test/news", false, "- -", ""},
        {false, "", "adult,ads,up", "http://upper.test/", false, "- -", ""},
        {false, "", "adult,zz", "http://bad.test/", true, "urlbl adult", "adult"},
        {false, "", "nosuch", "http://bad.test/", false, "- -", ""},
        // An allow match lets it pass, but the match is still recorded.
        {false, "adult", "adult,ads", "http://www.bad.test/", false, "urlbl adult", "adult"},
        {false, "zz", "adult", "http://www.bad.test/", false, "urlbl zz", "zz"},
        // Allow first: what nothing allows is the default rule's.
        {true, "", "", "http://www.bad.test/", true, "urlbl -", ""},
        {true, "ads", "", "http://www.bad.test/", true, "urlbl -", ""},
        {true, "adult", "", "http://www.bad.test/", false, "urlbl adult", "adult"},
        {true, "adult", "zz", "http://www.bad.test/", true, "urlbl zz", "zz"},
    };
    for (const Case& c : cases) {
        FIELD_TEXTS values = globals(c.allow_first);
        // Starts each case afresh. The row for "nosuch" expects bad.test to pass, which fails if
        // the deny rule of the row before is still in place.
        load(values);
        if (*c.allow) rule(URLBL_ALLOW, c.allow, "", values);
        if (*c.deny) rule(URLBL_DENY, c.deny, "", values);
        scope.request(std::string("GET ") + c.url + " HTTP/1.1");
        // Clears what an earlier case may have recorded, so that "- -" and an unset CATEGORY
        // really mean that nothing was written.
        scope.connection->variables.clear();
        scope.connection->logentry.filter_name = "-";
        scope.connection->logentry.filter_reason = "-";
        // Taken after the rules are in place and released at the end of the round, so the next
        // load does not run while this lock is held.
        ReadLock lock(section);
        SCOPED_TRACE(std::string(c.url) + " allow " + c.allow + " deny " + c.deny);
        // decide works out the outcome without side effects, so it is called first. check must
        // then reach the same outcome and also write the log entry and the variables.
        EXPECT_EQ(section.decide(scope.connection).refusing != nullptr, c.refused);
        EXPECT_EQ(scope.connection->logentry.filter_name, "-") << "decide records nothing";
        EXPECT_EQ(section.check(scope.connection) != nullptr, c.refused);
        EXPECT_EQ(scope.connection->logentry.filter_name + " " +
                      scope.connection->logentry.filter_reason,
                  c.recorded);
        auto category = scope.connection->variables.find("CATEGORY");
        EXPECT_EQ(category != scope.connection->variables.end() ? category->second : "",
                  c.category);
        bool recorded = std::string(c.recorded) != "- -";
        // FILTER is set for a match and also for a refusal by the default rule, where CATEGORY
        // stays unset.
        EXPECT_EQ(scope.connection->variables.count("FILTER"), recorded ? 1u : 0u);
    }
}

TEST_F(URLBLTest, OffOrBypassedNothingIsChecked)
{
    // Allow first with no rule at all would refuse any request, so a null result can only mean
    // that the check was skipped.
    FIELD_TEXTS values = globals(true);
    load(values);
    scope.request("GET http://www.bad.test/ HTTP/1.1");
    scope.connection->bypass = BYPASS_URLBL;
    EXPECT_EQ(section.check(scope.connection), nullptr);
    // The bypass is cleared again, so that the second half depends on the switch alone.
    scope.connection->bypass = 0;
    // Index 0 is the enabled switch, by the order in which globals builds the list.
    values[0].second = "false";
    load(values);
    EXPECT_EQ(section.check(scope.connection), nullptr);
}

TEST_F(URLBLTest, ARefusalSendsTheTemplateOfTheRuleElseTheSectionElseBlacklisted)
{
    // The title shows which template was sent. A browser's GET gets the page with status 200,
    // while a CONNECT is answered with 404. In the last two rows the deny rule does cover the
    // host, but nothing allowed the request first, so the default rule refuses it and the template
    // "nofile" is not used.
    struct Case {
        bool allow_first;
        const char* request;
        const char* rule_template;
        const char* section_template;
        const char* status;
        const char* title;
    } cases[] = {
        {false, "GET http://www.bad.test/ HTTP/1.1", "", "", "HTTP/1.1 200 OK", "Page blacklisted"},
        {false, "CONNECT www.bad.test:443 HTTP/1.1", "", "", "HTTP/1.1 404 Not Found",
         "Page blacklisted"},
        {false, "GET http://www.bad.test/ HTTP/1.1", "", "noaccess", "HTTP/1.1 200 OK",
         "Access denied"},
        {false, "GET http://www.bad.test/ HTTP/1.1", "nofile", "noaccess", "HTTP/1.1 200 OK",
         "File not found"},
        // The default rule names no template.
        {true, "GET http://www.bad.test/ HTTP/1.1", "nofile", "", "HTTP/1.1 200 OK",
         "Page blacklisted"},
        {true, "GET http://www.bad.test/ HTTP/1.1", "nofile", "noaccess", "HTTP/1.1 200 OK",
         "Access denied"},
    };
    CapturedLog log(LOGLEVEL_URLBLACKLIST);
    for (const Case& c : cases) {
        FIELD_TEXTS values = globals(c.allow_first, c.section_template);
        load(values);
        rule(URLBL_DENY, "adult", c.rule_template, values);
        scope.request(c.request);
        // Set to 1 beforehand, so that the 0 checked below proves the refusal itself turned
        // keep-alive off.
        scope.connection->keepalive_client = 1;
        EXPECT_EQ(section.check_and_block(scope.connection), 1) << c.request;
        FilterScope::SENT_PAGE sent = scope.page_sent();
        EXPECT_EQ(sent.status, c.status) << c.request;
        EXPECT_EQ(sent.title, c.title)
            << c.request << " " << c.rule_template << " " << c.section_template;
        EXPECT_EQ(scope.connection->keepalive_client, 0);
    }
    EXPECT_TRUE(log.has("URL blacklist: match found in adult category\n")) << log.text();
    EXPECT_TRUE(log.has("URL blacklist: blocked www.bad.test/\n")) << log.text();

    // Reloaded without rules and with deny first, so the request must pass. Nothing at all may be
    // written to the client then, because the request still has to be handled further.
    load(globals(false));
    scope.request("GET http://fine.test/ HTTP/1.1");
    EXPECT_EQ(section.check_and_block(scope.connection), 0);
    EXPECT_EQ(scope.answer(), "");
}

TEST_F(URLBLTest, TheSearchPageFormListsEveryCategoryCheckedOnAFirstVisit)
{
    load(globals(false));
    std::string first = page("");
    EXPECT_NE(first.find("<form action=\"urlbl\" method=\"POST\"><table class=\"bigdialog\">"),
              std::string::npos);
    EXPECT_NE(first.find(">Search URL blacklist<"), std::string::npos);
    // The boxes are in name order, and "ads" comes before "adult" because 's' sorts before 'u'.
    EXPECT_NE(first.find("<table class=\"checklist\"><tr><td><input type=\"checkbox\" "
                         "name=\"ads\" checked> ads</td><td>"),
              std::string::npos)
        << first;
    // Nine boxes: a new row after the eighth.
    EXPECT_NE(first.find("name=\"x&lt;b&gt;\" checked> x&lt;b&gt;</td></tr>\n<tr><td><input "
                         "type=\"checkbox\" name=\"zz\" checked> zz</td></tr></table>"),
              std::string::npos)
        << first;
    // The raw category name must not appear anywhere on the page, neither in an attribute nor as
    // text.
    EXPECT_EQ(first.find("<b>"), std::string::npos);
    EXPECT_NE(first.find("<input type=\"text\" name=\"domain\" size=\"80\" value=\"\">"),
              std::string::npos);
    EXPECT_NE(first.find("<input type=\"hidden\" name=\"show\" value=\"true\">"),
              std::string::npos);
    EXPECT_NE(first.find("<input type=\"submit\" value=\"Submit\">"), std::string::npos);
    EXPECT_EQ(first.find("Category"), std::string::npos) << "no list on a first visit";

    // After a submission exactly the posted boxes are checked, and the
    // fields keep their (escaped) text.
    std::string posted = page("show=true&ads=on&adult=&domain=%22%3E");
    EXPECT_NE(posted.find("name=\"ads\" checked>"), std::string::npos);
    EXPECT_NE(posted.find("name=\"adult\"> adult"), std::string::npos);
    EXPECT_NE(posted.find("name=\"domain\" size=\"80\" value=\"&quot;&gt;\">"), std::string::npos)
        << posted;
}

TEST_F(URLBLTest, TheSearchPageListsWhatTheExpressionsMatch)
{
    load(globals(false));
    const std::string head =
        "<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n";
    // The expressions ignore case and may match anywhere in the text: "EXAMPLE" finds
    // example.test. A host listed whole has the path "/", so file=x hides b.c, and the encoded
    // "^/$" shows only such hosts. With no box posted, the list has a head but no rows.
    struct Case {
        const char* query;
        const char* rows; // the list's rows, after its head
    } cases[] = {
        {"show=true", ""},
        {"show=true&ads=on&adult=on&domain=EXAMPLE",
         "<tr class=\"listeven\"><td>ads</td><td>example.test</td><td>/ads/</td></tr>\n"
         "<tr class=\"listodd\"><td>ads</td><td>example.test</td><td>/pop/</td></tr>\n"},
        // Hosts listed whole show only when the file expression matches "/".
        {"show=true&both=on&file=x",
         "<tr class=\"listeven\"><td>both</td><td>other.test</td><td>/x</td></tr>\n"},
        {"show=true&both=on&file=%5E/%24",
         "<tr class=\"listeven\"><td>both</td><td>b.c</td><td>/</td></tr>\n"},
        // An expression that does not compile filters nothing; hosts are escaped.
        {"show=true&adult=on&domain=(",
         "<tr class=\"listeven\"><td>adult</td><td>bad.test</td><td>/</td></tr>\n"
         "<tr class=\"listodd\"><td>adult</td><td>evil&lt;i&gt;.test</td><td>/</td></tr>\n"},
    };
    for (const Case& c : cases) {
        std::string got = page(c.query);
        size_t list = got.find(head);
        ASSERT_NE(list, std::string::npos) << c.query << "\n" << got;
        // Compares everything from the head to the end of the page, so a surplus row, a wrong
        // order or a wrong even and odd class fails as well.
        EXPECT_EQ(got.substr(list + head.size()), std::string(c.rows) + "</table>\n") << c.query;
    }
}

TEST_F(URLBLTest, TheSearchPageStopsAtItsRowLimitAndSaysSo)
{
    // A directory of its own with a single category, so the rows counted below come from one file
    // only.
    TempDir big;
    mkdir(big.file("many").c_str(), 0755);
    std::string lines;
    // Five entries above the limit make sure that the list is really cut, not just filled.
    for (int i = 0; i < URLBL_PAGE_ROWS_MAX + 5; i++)
        lines += "h" + std::to_string(i) + ".test\n";
    file_write(big.file("many/domains"), lines);
    load(globals(false, "", big.path()));
    std::string got = page("show=true&many=on");
    size_t rows = 0;
    // Counts the category cells. The closing notice has a cell with colspan instead, so it does
    // not add to the count.
    for (size_t at = got.find("<td>many</td>"); at != std::string::npos;
         at = got.find("<td>many</td>", at + 1))
        rows++;
    EXPECT_EQ(rows, size_t(URLBL_PAGE_ROWS_MAX));
    // The expected notice spells out 10000, so a change to URLBL_PAGE_ROWS_MAX may need this text
    // changed too.
    EXPECT_NE(got.find("<td colspan=\"3\">The list was cut after 10000 rows: narrow the "
                       "search</td></tr>\n</table>\n"),
              std::string::npos);
}
