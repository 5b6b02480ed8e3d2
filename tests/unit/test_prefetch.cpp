// Prefetch: how a link resolves against its page, which links the rules
// take from a parsed page, and what the queue refuses.
#include "prefetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "filter_scope.h"
#include "hstream.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "threads.h"
#include "url.h"
#include "urlfilter.h"

namespace
{

// Takes over the URL: it frees both the created text and the URL, so the caller must not touch the
// pointer afterwards. A null URL gives "(none)", which lets a table row expect that no link came
// out in the same way as it expects a text.
std::string text_of(URL* url)
{
    if (url == nullptr) return "(none)";
    char* text = url_create(url);
    std::string result(text);
    free(text);
    url_free(url);
    return result;
}

// The expectation only records a failure; a null pointer is still returned to the caller, who owns
// the URL otherwise.
URL* parsed(const std::string& text)
{
    URL* url = url_parse(text.c_str());
    EXPECT_NE(url, nullptr) << text;
    return url;
}

// One rule as configuration text, ready for item_load. A size limit of "0" and a depth of 0 both
// stand for no limit, and an empty url expression drops no link.
struct RULE_TEXTS {
    std::string tag = "img";
    std::string attribute = "src";
    std::string url;
    std::string size_limit = "0";
    int max_depth = 0;
};

const RULE_TEXTS IMG_SRC = {"img", "src", "", "0", 0};

class PrefetchTest : public ::testing::Test
{
protected:
    // Points the global section at the fixture's own one, so code that goes through
    // prefetch_section sees the rules a test loads. Tests start without a cache; the one that
    // needs cached objects sets cache_section itself.
    void SetUp() override
    {
        threads_init();
        prefetch_section = &section;
        cache_section = nullptr;
    }
    // The globals point at objects that end with the test, so they are cleared before the next
    // fixture is built.
    void TearDown() override
    {
        prefetch_section = nullptr;
        cache_section = nullptr;
    }

    // Loads the section globals first and then each rule, with the same globals passed along
    // again. Zero prefetch threads are configured because the tests take entries from the queue
    // themselves and compare what is left in it. A failing ASSERT here ends this helper, not the
    // test that called it.
    void configure(const std::vector<RULE_TEXTS>& rules, int queue_size = 100, int host_limit = 0,
                   bool enabled = true)
    {
        FIELD_TEXTS globals = {{PREFETCH_ENABLED, enabled ? "true" : "false"},
                               {PREFETCH_THREADS, "0"},
                               {PREFETCH_QUEUE_SIZE, std::to_string(queue_size)},
                               {PREFETCH_HOST_LIMIT, std::to_string(host_limit)}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE_TEXTS& rule : rules)
            ASSERT_EQ(item_load(section, 0,
                                {{PREFETCH_RULE_ENABLED, "true"},
                                 {PREFETCH_TAG, rule.tag},
                                 {PREFETCH_ATTRIBUTE, rule.attribute},
                                 {PREFETCH_URL, rule.url},
                                 {PREFETCH_SIZE_LIMIT, rule.size_limit},
                                 {PREFETCH_MAX_DEPTH, std::to_string(rule.max_depth)}},
                                globals),
                      1);
    }
    // Empties the queue by ending each entry as a finished fetch. Taking alone would not be
    // enough, since a URL that was taken but not reported as fetched is still refused when it is
    // added again.
    void drain()
    {
        while (!section.queued().empty())
            done(section.queue_take());
    }
    // The end of a taken entry's fetch, as a prefetch thread ends it.
    void done(PREFETCH_QUEUE* entry)
    {
        // The section must hear of the end while the entry still exists; freeing it first would
        // pass a dead pointer.
        section.fetched(entry);
        prefetch_queue_free(entry);
    }
    // Queues without header lines, with a limit argument of 0 and at depth 1. The URL is handed
    // over to queue_add and is not freed here.
    void add(const std::string& text) { section.queue_add(parsed(text), nullptr, 0, 1); }
    // The page's response comes in through the parser the rules attached.
    void page(const std::string& content_type, const std::string& body)
    {
        scope.request("GET http://www.example.test/dir/page.html HTTP/1.1");
        scope.response("HTTP/1.1 200 OK\r\nContent-Type: " + content_type);
        // Must follow the response head, because the content type in it decides whether a parser
        // is attached at all.
        section.setup_callbacks(scope.connection);
        htmlstream_feed(scope.connection, body.data(), int(body.size()));
        // Feeding no data with length 0 ends the input after the whole body went in as one piece.
        htmlstream_feed(scope.connection, nullptr, 0);
        // When no parser was attached the pointer is null and the delete does nothing. Clearing it
        // lets the next call of page() start on the same connection with a parser of its own.
        delete scope.connection->htmlstream;
        scope.connection->htmlstream = nullptr;
    }
    // The link the rules take from one tag's markup on the page.
    PREFETCH_LINK link(const std::string& markup, int depth = 0)
    {
        scope.request("GET http://www.example.test/dir/page.html HTTP/1.1");
        scope.connection->depth = depth;
        htmlstream_node node{};
        node.tag = htmlstream_tag_parse(markup.c_str(), int(markup.size()));
        PREFETCH_LINK taken = section.link_take(scope.connection, &node);
        htmlstream_tag_free(node.tag);
        return taken;
    }

    FilterScope scope;
    PrefetchSection section;
};

} // namespace

// Each row parses a real request head for the page and resolves one attribute value against it.
// For example, "sub/x.png#part" on a page at /dir/ with port 8080 keeps the page's host, port and
// directory and loses the fragment, giving /dir/sub/x.png on port 8080. The expected texts carry a
// port even where the link named none: 80 for http, 21 for ftp.
TEST(PrefetchLinkTest, LinksResolveAgainstTheirPage)
{
    struct Case {
        const char* page; // the page's request URL
        const char* value;
        const char* expected; // "(none)" when no URL comes of it; NULL: not compared
        bool usable;
    } cases[] = {
        {"http://www.example.test/dir/page.html", "i.png", "http://www.example.test:80/dir/i.png",
         true},
        {"http://www.example.test/dir/page.html", "/abs.png", "http://www.example.test:80/abs.png",
         true},
        {"http://www.example.test:8080/dir/", "sub/x.png#part",
         "http://www.example.test:8080/dir/sub/x.png", true},
        {"http://www.example.test/", "i.png", "http://www.example.test:80/i.png", true},
        // A '/' in the query is no directory of the page.
        {"http://www.example.test/a/b.php?next=/c/d", "i.png", "http://www.example.test:80/a/i.png",
         true},
        {"http://www.example.test/dir/page.html", "http://other.test:81/o.png",
         "http://other.test:81/o.png", true},
        {"http://www.example.test/dir/page.html", "ftp://files.test/f.bin",
         "ftp://files.test:21/f.bin", true},
        // Absolute whatever its scheme, but only http and ftp are fetched.
        {"http://www.example.test/dir/page.html", "javascript:void(0)", nullptr, false},
        {"http://www.example.test/dir/page.html", "https://other.test/s.png", nullptr, false},
        {"http://www.example.test/dir/page.html", "a:b", "(none)", false},
        {"http://www.example.test/dir/page.html", "", "(none)", false},
    };
    for (const Case& c : cases) {
        HEADER* request =
            http_header_parse_request((std::string("GET ") + c.page + " HTTP/1.1\r\n\r\n").c_str());
        ASSERT_NE(request, nullptr) << c.page;
        URL* url = prefetch_link_resolve(request, c.value);
        // Has to come before text_of, which frees the URL. It is also asked about a null URL, as
        // in the rows for "a:b" and the empty value, and must answer false there.
        EXPECT_EQ(prefetch_url_usable(url), c.usable) << c.page << " + " << c.value;
        std::string text = text_of(url);
        if (c.expected != nullptr) {
            EXPECT_EQ(text, c.expected) << c.page << " + " << c.value;
        }
        http_header_free(request);
    }
}

TEST_F(PrefetchTest, RulesTakeOneLinkPerTagWithinTheirDepth)
{
    // The img rule takes links ending in .png from pages at depth 0 and 1 but not 2, with a limit
    // of 10K. The rule for a has no expression, no size limit and no depth limit, so the row at
    // depth 7 still gives a link.
    configure({{"img", "src", "\\.png$", "10K", 2}, {"a", "href", "", "0", 0}});
    struct Case {
        const char* what;
        const char* markup;
        int depth;
        const char* expected;
    } cases[] = {
        {"tag and attribute without case", "<IMG SRC=\"i.png\">", 0,
         "http://www.example.test:80/dir/i.png"},
        {"the expression drops a link, the next attribute is tried",
         "<img src=\"a.gif\" src=\"b.png\" src=\"c.png\">", 1,
         "http://www.example.test:80/dir/b.png"},
        {"no link from a page at the rule's depth", "<img src=\"i.png\">", 2, "(none)"},
        {"a rule without depth limit follows any", "<a href=\"/next.html\">", 7,
         "http://www.example.test:80/next.html"},
        {"another attribute", "<img alt=\"i.png\">", 0, "(none)"},
        {"a tag no rule names", "<script src=\"s.png\">", 0, "(none)"},
        {"a value that does not parse", "<a href=\"mailto:x\">", 0, "(none)"},
    };
    // In the row with three src attributes, a.gif fails the expression, b.png is taken, and c.png
    // is left out because a tag yields one link. text_of frees each URL taken.
    for (const Case& c : cases) {
        PREFETCH_LINK taken = link(c.markup, c.depth);
        EXPECT_EQ(text_of(taken.url), c.expected) << c.what;
    }
    // "10K" counts in units of 1024, so 10 * 1024 = 10240. A configured 0 must come out as
    // TRANSFER_UNLIMITED rather than as a limit of no bytes.
    for (auto [markup, limit] : {std::pair<const char*, uint64_t>{"<img src=\"i.png\">", 10240},
                                 {"<a href=\"x\">", TRANSFER_UNLIMITED}}) {
        PREFETCH_LINK taken = link(markup);
        EXPECT_EQ(taken.limit, limit) << markup << ": the rule's size limit, 0 for none";
        url_free(taken.url);
    }
}

// Runs whole pages through the parser, unlike the test of single tags. The second i.png at the end
// of the page resolves to a URL already in the queue and so adds nothing, which leaves two entries
// from the five img tags in the markup.
TEST_F(PrefetchTest, AnHtmlPageQueuesTheLinksOfItsRegisteredTags)
{
    configure({IMG_SRC});
    page("text/html; charset=utf-8",
         "<html><body><img src=\"i.png\"><img src=\"/abs.png\"><IMG SRC=\"upper.png\">"
         "<!-- <img src=\"c.png\"> --><img src=\"i.png\"></body></html>");
    // Registration is by the exact tag name; a commented tag is no tag.
    EXPECT_EQ(section.queued(), (std::vector<std::string>{"http://www.example.test:80/dir/i.png",
                                                          "http://www.example.test:80/abs.png"}));
    // The rows below use i.png again. Were it still queued, the queue would not be empty, and a
    // wrongly taken link could hide behind the refusal of duplicates.
    drain();

    struct Case {
        const char* what;
        const char* content_type;
        unsigned flags;
        bool enabled;
    } ignored[] = {
        {"not HTML", "image/png", 0, true},
        {"sent over TLS", "TEXT/HTML", CONNECTION_SSL, true},
        {"section off", "text/html", 0, false},
    };
    // Each row has one reason to be ignored and is otherwise an HTML page with a matching img tag.
    // The flags are set before page(), since they have to be in place when the callbacks are set
    // up.
    for (const Case& c : ignored) {
        configure({IMG_SRC}, 100, 0, c.enabled);
        scope.connection->flags = c.flags;
        page(c.content_type, "<img src=\"i.png\">");
        EXPECT_TRUE(section.queued().empty()) << c.what;
    }
    scope.connection->flags = 0;
}

TEST_F(PrefetchTest, QueueRefusesFullHostLimitedQueuedAndCachedUrls)
{
    // Room for 4 entries and 2 per host. Traced through the adds: a.test/1 and a.test/2 go in,
    // a.test/3 meets the host limit, the https URL is refused for its scheme, b.test/1 and
    // c.test/f fill places 3 and 4, and d.test/1 finds the queue full.
    configure({}, 4, 2);
    {
        CapturedLog log(LOGLEVEL_PREFETCH | LOGLEVEL_DEBUG);
        add("http://a.test/1");
        add("http://A.TEST/1"); // the same URL: refused without a word
        add("http://a.test/2");
        add("http://a.test/3");
        EXPECT_TRUE(log.has("advice: prefetch: max hostlimit: 2 cannot add this request into "
                            "prefetch queue, consider increasing the hostlimit"));
        add("https://b.test/s");
        EXPECT_TRUE(log.has("not an http or ftp URL"));
        add("http://b.test/1");
        add("ftp://c.test/f");
        add("http://d.test/1");
        EXPECT_TRUE(log.has("advice: prefetch: max quesize: 4 cannot add this request into "
                            "prefetch queue, consider increasing the queuesize"));
        EXPECT_TRUE(log.has("prefetch: url added to queue"));
    }
    // The queue keeps the order of arrival, and the refused URLs leave no gap or trace in it.
    EXPECT_EQ(section.queued(),
              (std::vector<std::string>{"http://a.test:80/1", "http://a.test:80/2",
                                        "http://b.test:80/1", "ftp://c.test:21/f"}));

    // Taken from the head, with what it was queued with; while it is
    // fetched, the same URL is refused as a queued one.
    PREFETCH_QUEUE* entry = section.queue_take();
    char* taken = url_create(entry->url);
    EXPECT_STREQ(taken, "http://a.test:80/1");
    free(taken);
    EXPECT_EQ(entry->depth, 1);
    EXPECT_EQ(entry->lines, nullptr);
    EXPECT_EQ(section.queued().size(), 3u);
    add("http://a.test/1");
    EXPECT_EQ(section.queued().size(), 3u) << "a URL being fetched";
    // Ending the fetch lifts the refusal: three entries are left after the take, and adding the
    // same URL again brings the queue back to four.
    done(entry);
    add("http://a.test/1");
    EXPECT_EQ(section.queued().size(), 4u) << "fetched and not cached: queued again";

    // A queue size of 0 means no room, not unlimited room. That differs from the host limit, where
    // 0 sets no limit, as the page test shows by queueing two URLs of one host under it.
    configure({}, 0, 0);
    CapturedLog log;
    add("http://e.test/1");
    EXPECT_TRUE(log.has("advice: prefetch: max quesize: 0 cannot add"));
}

TEST_F(PrefetchTest, CachedUrlIsNotQueuedAndQueuedLinesAreCopies)
{
    CacheSection cache;
    ASSERT_EQ(
        item_load(
            cache, CACHE_REFRESHES,
            {{REFRESH_ENABLED, "true"}, {REFRESH_CACHEABLE, "true"}, {REFRESH_MAX_AGE, "600"}},
            {{CACHE_ENABLED, "true"}, {CACHE_MEMORY_SIZE, "1M"}}, 1),
        1);
    const char* head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
    // The object is stored under the URL text with its port written out, the form url_create
    // gives. The add below names the URL without a port and still has to find it.
    CACHEMAP* object =
        cache.cache_open(nullptr, "http://a.test:80/cached.png", head, CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    cache.add(object, "png", 3);
    cache.cache_close(object, true);
    // Set only once the object is complete and closed, so the queue check meets a finished entry.
    cache_section = &cache;
    configure({});
    {
        CapturedLog log(LOGLEVEL_DEBUG);
        add("http://a.test/cached.png");
        EXPECT_TRUE(log.has("debug: prefetch: url already cached"));
    }
    HTTP_HEADER_LIST lines = {{1, "User-Agent", "own"}};
    section.queue_add(parsed("http://a.test/new.png"), &lines, 500, 3);
    // Emptying the caller's list after queueing shows that the entry has lines of its own: it must
    // still hold one line when it is taken.
    lines.clear();
    EXPECT_EQ(section.queued(), std::vector<std::string>{"http://a.test:80/new.png"});
    PREFETCH_QUEUE* entry = section.queue_take();
    ASSERT_NE(entry->lines, nullptr);
    EXPECT_EQ(entry->lines->size(), 1u);
    EXPECT_EQ(entry->limit, 500u);
    EXPECT_EQ(entry->depth, 3);
    done(entry);

    // Cached after it was queued: not fetched, the slot shows what it took.
    entry = new PREFETCH_QUEUE{
        nullptr, 0, 1, TRANSFER_UNLIMITED, parsed("http://a.test/cached.png"), nullptr};
    EXPECT_EQ(protocol_prefetch(entry), 0);
    prefetch_queue_free(entry);
    {
        // The thread table is shared, so it is read under its lock. The block ends before
        // threads_init is called, which releases the lock first.
        MutexGuard lock(&threadlistlock);
        EXPECT_EQ(threads[thread_find()].state, THREAD_PREFETCHING);
        EXPECT_STREQ(threads[thread_find()].method, "PREFETCH");
    }
    threads_init();
    // The cache is a local of this test and ends before TearDown runs, so the global must let go
    // of it here.
    cache_section = nullptr;
}

// A link must be a usable URL and also pass the filter's deny rules, seen with the page's own
// profiles and bypass. The path /guest/a.png is allowed without profiles, because the second rule
// is bound to the profile guest, and denied once the connection carries it. The javascript row
// shows that a bypass lifts the filter but not the demand for a fetchable scheme.
TEST_F(PrefetchTest, LinksPassTheUrlFilterWithThePagesProfilesAndBypass)
{
    FilterSection filter;
    FilterSection* saved = filter_section;
    filter_section = &filter;
    FIELD_TEXTS globals = {{URLFILTER_ENABLED, "true"}, {URLFILTER_ALLOW_FIRST, "false"}};
    ASSERT_EQ(section_values_load(filter, fields_xml(filter.globals, globals), 1), 1);
    for (const FIELD_TEXTS& rule :
         {FIELD_TEXTS{{FILTER_HOST, "^blocked\\.test$"}},
          FIELD_TEXTS{{FILTER_PATH, "^/guest/"}, {FILTER_PROFILES, "guest"}}}) {
        FIELD_TEXTS item = rule;
        item.emplace_back(FILTER_ENABLED, "true");
        ASSERT_EQ(item_load(filter, URLFILTER_DENY, item, globals), 1);
    }
    struct Case {
        const char* url;
        const char* profiles; // comma-separated
        unsigned bypass;
        bool allowed;
    } cases[] = {
        {"http://open.test/a.png", "", 0, true},
        {"http://blocked.test/a.png", "", 0, false},
        {"http://blocked.test/a.png", "", BYPASS_FILTER, true},
        {"http://open.test/guest/a.png", "", 0, true},
        {"http://open.test/guest/a.png", "guest", 0, false},
        {"javascript:alert(1)", "", BYPASS_FILTER, false},
    };
    for (const Case& c : cases) {
        scope.connection->profiles = StringList(c.profiles, ',');
        scope.connection->bypass = c.bypass;
        URL* url = parsed(c.url);
        // The check leaves the URL with the caller, which frees it below.
        EXPECT_EQ(prefetch_link_allowed(scope.connection, url), c.allowed) << c.url;
        url_free(url);
    }
    scope.connection->profiles.clear();
    scope.connection->bypass = 0;
    // The filter section is a local, so its request check leaves the shared processors list and
    // the earlier section pointer returns before the object ends.
    processors.Remove(filter_reqcheck);
    filter_section = saved;
}
