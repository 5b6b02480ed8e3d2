// The memory cache: opening and storing objects, their refusals, freshness
// and the request check, followers of a download, and cleaning.
#include "cache.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "section_types.h"
#include "socket.h"

namespace
{

// The moment at which the fixture freezes the program clock. Fetch times, dates and later moments
// in the cases are counted from it.
constexpr time_t NOW = 1700000000;
const char* const URL = "http://example.test:80/a";
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// A date header for a moment of the program clock.
std::string program_date(time_t when)
{
    // The program clock runs gmtoffset seconds away from GMT, so the offset is taken off first:
    // with an offset of 3600, moment 7200 is passed on as 3600. The fixture sets the offset to 0.
    return http_date(when - gmtoffset);
}

// Permits caching, with both age limits at 864000 seconds, which is ten days. The factor of 10 is
// a percentage: a response last modified ten days before its fetch stays fresh for one day.
const FIELD_TEXTS RULE = {
    {REFRESH_ENABLED, "true"},        {REFRESH_CACHEABLE, "true"}, {REFRESH_MAX_AGE, "864000"},
    {REFRESH_VALIDATE_AGE, "864000"}, {REFRESH_LM_FACTOR, "10"},
};

// Gives each test a cache section of its own, with the global cache_section pointing at it, the
// clock frozen at NOW and no offset from GMT. Tests move time by freezing the clock again, so
// lifetimes are checked without waiting.
class CacheTest : public ::testing::Test
{
protected:
    // The global's old value is saved here, before the body points it at the test's section.
    CacheTest() : file_(ZV_SOURCE_DIR "/data/section.xml"), saved_section_(cache_section)
    {
        saved_gmtoffset_ = gmtoffset;
        gmtoffset = 0;
        clock_freeze(NOW);
        section_ = std::make_unique<CacheSection>();
        cache_section = section_.get();
        configure({});
    }
    ~CacheTest() override
    {
        // The section goes while the clock is still frozen and the offset still 0. After that the
        // process globals get their old values back for the next test.
        section_.reset();
        cache_section = saved_section_;
        clock_thaw();
        gmtoffset = saved_gmtoffset_;
    }

    // The given globals, else the cache on with a memory size of 64M; one
    // refresh rule.
    void configure(FIELD_TEXTS globals, const FIELD_TEXTS& rule = RULE)
    {
        // The defaults go after the test's own values, and the first entry for a field is the one
        // that counts: a test that gives CACHE_ENABLED as "false" gets the cache off despite the
        // "true" added here. Calling this again leaves stored objects in place.
        globals.insert(globals.end(), {{CACHE_ENABLED, "true"}, {CACHE_MEMORY_SIZE, "64M"}});
        ASSERT_EQ(item_load(*section_, CACHE_REFRESHES, rule, globals, 1), 1);
    }

    // A complete object: head and body stored, the writer's close done.
    void store(const std::string& head, const std::string& body, const char* key = URL)
    {
        // A head together with CACHE_WRITING opens the object for a download. A failed assertion
        // here returns from this helper only, and the test goes on.
        CACHEMAP* object = section_->cache_open(nullptr, key, head.c_str(), CACHE_WRITING);
        ASSERT_NE(object, nullptr);
        if (!body.empty()) {
            ASSERT_EQ(section_->add(object, body.data(), body.size()), int(body.size()));
        }
        // The second argument is true for the close of a writer and false for that of a reader.
        // The size checks on a finished object are made at this close.
        section_->cache_close(object, true);
    }

    // Without a head or CACHE_WRITING this is a lookup that returns null when there is nothing to
    // serve. A returned object carries a reference, which the caller gives back with cache_close
    // or invalidate.
    CACHEMAP* read_open(unsigned flags = 0, const char* key = URL)
    {
        return section_->cache_open(nullptr, key, nullptr, flags);
    }

    // A client whose GET of URL carries the given field line.
    static std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T*)> asking(const std::string& line)
    {
        auto* connection = new CONNECTION_T;
        // The absolute URL matches the cache key. The line is passed without its line end, which
        // is added here with the blank line that closes the head.
        connection->request = http_header_parse_request(
            (std::string("GET ") + URL + " HTTP/1.1\r\n" + line + "\r\n\r\n").c_str());
        return std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T*)>(
            connection, [](CONNECTION_T* c) {
                // The parsed request is freed here and its pointer cleared before the connection
                // is deleted.
                http_header_free(c->request);
                c->request = nullptr;
                delete c;
            });
    }

    // Members are built in this order and destroyed in reverse, so the runtime and the section
    // file are there before the section and outlast it.
    RuntimeScope runtime_;
    SectionFileScope file_;
    CacheSection* saved_section_;
    int saved_gmtoffset_;
    std::unique_ptr<CacheSection> section_;
};

TEST_F(CacheTest, StoredObjectIsServedWithItsHeadAndBody)
{
    EXPECT_EQ(read_open(), nullptr) << "nothing cached yet";
    store(OK_HEAD, "hello");
    CACHEMAP* object = read_open();
    ASSERT_NE(object, nullptr);
    // The writer gave its reference back in store, so only this open counts.
    EXPECT_EQ(object->refcount, 1);
    EXPECT_EQ(object->header_size, OK_HEAD.size());
    EXPECT_EQ(section_->view(object).body_size, 5u);
    // The copy belongs to the caller and is released with free.
    char* head = section_->head_copy(object);
    EXPECT_EQ(head, OK_HEAD);
    free(head);
    // The buffer is the caller's to delete, separately from the reference on the object.
    std::unique_ptr<Filebuf> body(section_->read_filebuf(object));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->data, size_t(body->size)), "hello");
    section_->cache_close(object, false);
    EXPECT_TRUE(section_->exists(URL));
}

// What a hit reads of a response's parse, as one text.
std::string parse_shown(const HEADER* head)
{
    if (head == nullptr) return "none";
    // A member that is not set shows as "-", so it cannot pass for an empty one.
    auto text = [](const char* member) { return std::string(member != nullptr ? member : "-"); };
    std::string shown = std::to_string(head->code) + " v" + std::to_string(head->version) +
                        " flags " + std::to_string(head->flags) + " length " +
                        std::to_string(head->content_length) + " chunked " +
                        std::to_string(head->chunked) + " keepalive " +
                        std::to_string(head->keepalive) + " type " + text(head->content_type) +
                        " expires " + text(head->expires) + " raw " + text(head->raw);
    for (const HTTP_HEADER& line : head->headers)
        shown += "\n" + std::to_string(line.passthrough) + " " + line.name + ": " + line.value;
    return shown;
}

// A reader's copy of the stored head's parse against a parse of the text
// it got in the same hold.
void parse_copy_check(CacheSection* section)
{
    CACHEMAP* object = section->cache_open(nullptr, URL, nullptr, 0);
    ASSERT_NE(object, nullptr);
    HEADER* parsed = nullptr;
    // The text and the parse are both copies that the caller frees. One call fills both, so they
    // describe the same head even when another thread replaces it between calls.
    char* text = section->head_copy(object, nullptr, &parsed);
    HeaderPtr fresh(http_header_parse_response(text), http_header_free);
    EXPECT_EQ(parse_shown(parsed), parse_shown(fresh.get()));
    http_header_free(parsed);
    free(text);
    section->cache_close(object, false);
}

TEST_F(CacheTest, ParseCopyOfAStoredHeadIsTheParseOfItsText)
{
    // The object's own parse takes the body's length and loses its chunked
    // coding once stored; a copy handed to a hit must not.
    const std::string heads[] = {
        OK_HEAD,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nExpires: never\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n\r\n",
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        // Each round stores under the same key and so recreates the object of the round before.
        store(head, "body");
        parse_copy_check(section_.get());
    }
}

TEST_F(CacheTest, ParseCopiesAreMadeWhileTheHeadIsReplaced)
{
    // A hit copies the parse outside the mutex: a head replaced meanwhile
    // keeps the old parse until the copier closes.
    const std::string heads[] = {"HTTP/1.1 200 OK\r\nExpires: one\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nExpires: two, three\r\nX-A: b\r\n\r\n"};
    store(heads[0], "body");
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        for (int i = 0; i < 200; i++) {
            CACHEMAP* object = read_open();
            if (object == nullptr) break;
            // The object starts with heads[0], so round 0 puts in heads[1] and each later round
            // changes the head again.
            section_->head_replace(object, heads[(i + 1) % 2]);
            section_->cache_close(object, false);
        }
        // Set after the early break too, otherwise the loop below would not end.
        done = true;
    });
    int copies = 0;
    // The second condition makes sure of at least one comparison even when the replacer finishes
    // before the loop starts.
    while (!done || copies == 0) {
        parse_copy_check(section_.get());
        copies++;
    }
    replacer.join();
}

TEST_F(CacheTest, SecondWriterIsRefusedWhileDownloadingAndRecreatesWhenComplete)
{
    CACHEMAP* writer = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    // The second writer gets null at once instead of waiting for the first. A complete object, as
    // further down, is replaced instead.
    EXPECT_EQ(section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING), nullptr);
    section_->add(writer, "one", 3);
    section_->cache_close(writer, true);

    CapturedLog log(LOGLEVEL_DEBUG);
    store(OK_HEAD, "two");
    EXPECT_TRUE(log.has("recreating file"));
    CACHEMAP* object = read_open();
    ASSERT_NE(object, nullptr);
    std::unique_ptr<Filebuf> body(section_->read_filebuf(object));
    EXPECT_EQ(std::string(body->data, size_t(body->size)), "two");
    section_->cache_close(object, false);
}

TEST_F(CacheTest, PrefetchedObjectIsNotRecreatedWithinTheWindow)
{
    configure({{CACHE_PREFETCH_WINDOW, "60"}});
    CACHEMAP* object =
        section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING | CACHE_PREFETCHED);
    section_->add(object, "x", 1);
    section_->cache_close(object, true);
    EXPECT_EQ(section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING), nullptr);
    CACHEMAP* reader = read_open();
    EXPECT_NE(reader, nullptr) << "a reader still opens it";
    section_->cache_close(reader, false);
    // One second past the window of 60, counted from the prefetch at NOW. The object may now be
    // recreated, which store asserts.
    clock_freeze(NOW + 61);
    store(OK_HEAD, "y");
    EXPECT_TRUE(section_->exists(URL));
}

TEST_F(CacheTest, CreationRefusals)
{
    struct Case {
        const char* what;
        FIELD_TEXTS globals;
        FIELD_TEXTS rule;
        // Null stands for the long key, which is built below.
        const char* key;
        std::string head;
        unsigned flags;
        bool created;
    } cases[] = {
        {"over the maximum size",
         {{CACHE_MAX_OBJECT_SIZE, "100"}},
         RULE,
         URL,
         "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n",
         0,
         false},
        {"over the maximum size, forced",
         {{CACHE_MAX_OBJECT_SIZE, "100"}},
         RULE,
         URL,
         "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n",
         CACHE_FORCE,
         true},
        {"a rule that forbids caching wins over force",
         {},
         {{REFRESH_ENABLED, "true"}},
         URL,
         OK_HEAD,
         CACHE_FORCE,
         false},
        {"a key with a line break", {}, RULE, "http://a:80/x\r\ny", OK_HEAD, 0, false},
        {"a key of 8001 bytes", {}, RULE, nullptr, OK_HEAD, 0, false},
        {"a stored head that is not a 200",
         {},
         RULE,
         URL,
         "HTTP/1.1 404 Not Found\r\n\r\n",
         0,
         false},
        {"the cache off", {{CACHE_ENABLED, "false"}}, RULE, URL, OK_HEAD, 0, false},
    };
    std::string long_key = "http://a:80/" + std::string(8001 - 12, 'x');
    for (const Case& c : cases) {
        configure(c.globals, c.rule);
        const char* key = c.key != nullptr ? c.key : long_key.c_str();
        CACHEMAP* object =
            section_->cache_open(nullptr, key, c.head.c_str(), CACHE_WRITING | c.flags);
        EXPECT_EQ(object != nullptr, c.created) << c.what;
        // Gives the reference back and removes the object, so the next case starts without it and
        // the check below holds for created objects too.
        if (object != nullptr) section_->invalidate(object);
        EXPECT_FALSE(section_->exists(key)) << c.what;
    }
}

TEST_F(CacheTest, WriterCloseDropsObjectsTooSmallOrGrownTooLarge)
{
    // The size is only known at the writer's close, so the object is created, takes its 4 bytes
    // and is dropped in store.
    configure({{CACHE_MIN_OBJECT_SIZE, "100"}});
    store(OK_HEAD, "tiny");
    EXPECT_FALSE(section_->exists(URL)) << "below the minimum size";

    configure({});
    // No minimum is configured here, yet a body of no bytes is still dropped.
    store(OK_HEAD, "");
    EXPECT_FALSE(section_->exists(URL)) << "an empty body";

    configure({{CACHE_MAX_OBJECT_SIZE, "100"}});
    CACHEMAP* object = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    // The head gives no Content-Length, so creation cannot refuse it. With the limit at 100,
    // adding 100 bytes after the head already returns -1.
    std::string body(100, 'b');
    EXPECT_EQ(section_->add(object, body.data(), body.size()), -1) << "no length, grows past it";
    EXPECT_EQ(section_->add(object, "more", 4), -1) << "a dropped object keeps nothing";
    // The writer still holds its reference after the object was dropped and has to give it back.
    section_->cache_close(object, true);
    EXPECT_FALSE(section_->exists(URL));
}

TEST_F(CacheTest, NoCacheObjectIsServedOnlyOfflineOrWhenAllowed)
{
    store("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", "body");
    // The object is stored, but a plain open does not hand it out. Offline it is served with
    // CACHE_VIOLATION set, and with the setting below a plain open serves it too.
    EXPECT_EQ(read_open(), nullptr);
    CACHEMAP* object = read_open(CACHE_OFFLINE);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->flags & CACHE_VIOLATION);
    section_->cache_close(object, false);
    configure({{CACHE_SERVE_NOCACHE, "true"}});
    object = read_open();
    EXPECT_NE(object, nullptr);
    if (object) section_->cache_close(object, false);
}

TEST_F(CacheTest, FreshnessOfStoredResponses)
{
    // With no refresh rule to match, even an Expires an hour ahead does not keep the object fresh.
    const FIELD_TEXTS NO_RULE = {};
    // A copy expires once the clock is past its lifetime, not at its last second. With max-age=60
    // and Age: 58 two seconds remain, so it is fresh at 2 and stale at 3. The factor gives 10
    // percent of ten days, 86400 seconds; with Age: 86000 only 400 are left, so 401 is stale.
    // s-maxage wins over max-age in either order, and repeated Expires or Date lines that differ
    // make the copy stale at once.
    struct Case {
        const char* what;
        std::string lines;
        FIELD_TEXTS rule;
        time_t later; // seconds after the fetch
        bool expired;
    } cases[] = {
        {"Last-Modified ten days before: fresh within a day",
         "Last-Modified: " + program_date(NOW - 10 * 86400) + "\r\n", RULE, 86400 - 1, false},
        {"Last-Modified ten days before: stale after a day",
         "Last-Modified: " + program_date(NOW - 10 * 86400) + "\r\n", RULE, 86400 + 1, true},
        {"max-age after a blank is read", "Cache-Control: public, max-age=600\r\n", RULE, 599,
         false},
        {"max-age passed", "Cache-Control: max-age=600\r\n", RULE, 601, true},
        {"must-revalidate", "Cache-Control: max-age=600,must-revalidate\r\n", RULE, 1, true},
        {"Expires, no matching rule: stale a second after",
         "Expires: " + program_date(NOW + 3600) + "\r\n", NO_RULE, 1, true},
        {"Expires in the future", "Expires: " + program_date(NOW + 3600) + "\r\n", RULE, 1, false},
        {"an Expires that does not parse", "Expires: soon\r\n", RULE, 1, true},
        {"no expiry at all", "", RULE, 1, true},
        {"must-revalidate on a line of its own",
         "Cache-Control: max-age=600\r\nCache-Control: must-revalidate\r\n", RULE, 1, true},
        {"max-age=60 that came 58 s old: fresh 2 s", "Cache-Control: max-age=60\r\nAge: 58\r\n",
         RULE, 2, false},
        {"max-age=60 that came 58 s old: stale after 2 s",
         "Cache-Control: max-age=60\r\nAge: 58\r\n", RULE, 3, true},
        {"an Age that is no number is ignored", "Cache-Control: max-age=60\r\nAge: old\r\n", RULE,
         59, false},
        {"a Last-Modified lifetime is shortened by Age too",
         "Last-Modified: " + program_date(NOW - 10 * 86400) + "\r\nAge: 86000\r\n", RULE, 401,
         true},
        {"s-maxage replaces a longer max-age", "Cache-Control: max-age=3600, s-maxage=1\r\n", RULE,
         2, true},
        {"s-maxage replaces a shorter max-age, before or after it",
         "Cache-Control: s-maxage=600\r\nCache-Control: max-age=1\r\n", RULE, 2, false},
        {"two Expires that differ: stale at once",
         "Expires: " + program_date(NOW + 3600) + "\r\nExpires: " + program_date(NOW + 7200) +
             "\r\n",
         RULE, 0, true},
        {"the same Expires twice",
         "Expires: " + program_date(NOW + 3600) + "\r\nExpires: " + program_date(NOW + 3600) +
             "\r\n",
         RULE, 1, false},
        {"two Dates that differ: stale at once",
         "Cache-Control: max-age=600\r\nDate: " + program_date(NOW) +
             "\r\nDate: " + program_date(NOW - 60) + "\r\n",
         RULE, 0, true},
    };
    for (const Case& c : cases) {
        configure({}, c.rule);
        // The clock is set back before storing, because the case before left it at a later moment
        // and the lifetime runs from the fetch.
        clock_freeze(NOW);
        store("HTTP/1.1 200 OK\r\n" + c.lines + "\r\n", "body");
        clock_freeze(NOW + c.later);
        CACHEMAP* object = read_open();
        // An expired object is still opened; it only carries the flag.
        ASSERT_NE(object, nullptr) << c.what;
        EXPECT_EQ((object->flags & CACHE_EXPIRED) != 0, c.expired) << c.what;
        section_->invalidate(object);
    }
}

TEST_F(CacheTest, AReplacedHeadsCacheControlDecidesTheNextOpens)
{
    configure({}, RULE);
    clock_freeze(NOW);
    store("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n", "body");
    // The lifetime still counts from the fetch at NOW, not from the replaced head: s-maxage=5 has
    // passed at this moment and max-age=600 has not.
    clock_freeze(NOW + 10);
    struct Step {
        const char* head;
        bool expired;
        bool violation;
    } steps[] = {
        {"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: s-maxage=5\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n", false, true},
    };
    for (const Step& step : steps) {
        // Opened offline because the no-cache head of the first step would make a plain open
        // return null.
        CACHEMAP* object = read_open(CACHE_OFFLINE);
        ASSERT_NE(object, nullptr) << step.head;
        ASSERT_TRUE(section_->head_replace(object, step.head)) << step.head;
        section_->cache_close(object, false);
        // A second open is needed, since the new head's effect is read from the flags of the next
        // open.
        CACHEMAP* next = read_open(CACHE_OFFLINE);
        ASSERT_NE(next, nullptr) << step.head;
        EXPECT_EQ((next->flags & CACHE_EXPIRED) != 0, step.expired) << step.head;
        // A violation once seen stays with the object.
        EXPECT_EQ((next->flags & CACHE_VIOLATION) != 0, step.violation) << step.head;
        section_->cache_close(next, false);
    }
}

TEST_F(CacheTest, NoCacheAfterABlankStillMarksTheViolation)
{
    store("HTTP/1.1 200 OK\r\nCache-Control: max-age=5, no-cache\r\n\r\n", "body");
    CACHEMAP* object = read_open(CACHE_OFFLINE);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->flags & (CACHE_EXPIRED | CACHE_VIOLATION), CACHE_EXPIRED | CACHE_VIOLATION);
    // The lifetime from max-age is kept, although no-cache marks the copy expired while the clock
    // still stands at NOW.
    EXPECT_EQ(object->expires, NOW + 5);
    section_->cache_close(object, false);
}

TEST_F(CacheTest, RequestCacheControlMarksCopiesForRevalidation)
{
    // Needed by the prefetched case: its copy is one second old at the request, well within the
    // window.
    configure({{CACHE_PREFETCH_WINDOW, "60"}});
    // The stored lifetime ends at 600. One second after the fetch 599 seconds remain, too few for
    // min-fresh=700. At 650 the copy is 50 seconds stale, which max-stale=100 accepts and
    // max-stale=10 does not. max-age=0 marks a copy only once its age is above 0, so not in the
    // second of the fetch.
    struct Case {
        const char* what;
        std::string stored_lines;
        const char* request_control;
        time_t later;
        unsigned extra_flags;
        bool validate;
    } cases[] = {
        {"max-age=0 a second after the fetch", "Cache-Control: max-age=600\r\n", "max-age=0", 1, 0,
         true},
        {"max-age=0 in the second of the fetch", "Cache-Control: max-age=600\r\n", "max-age=0", 0,
         0, false},
        {"no-cache", "Cache-Control: max-age=600\r\n", "no-cache", 1, 0, true},
        {"min-fresh beyond the expiry", "Cache-Control: max-age=600\r\n", "min-fresh=700", 1, 0,
         true},
        {"a stale copy within max-stale", "Cache-Control: max-age=600\r\n", "max-stale=100", 650, 0,
         false},
        {"a stale copy past max-stale", "Cache-Control: max-age=600\r\n", "max-stale=10", 650, 0,
         true},
        {"a prefetched copy is never marked", "Cache-Control: max-age=600\r\n", "no-cache", 1,
         CACHE_PREFETCHED, false},
    };
    for (const Case& c : cases) {
        clock_freeze(NOW);
        // A fresh object for each case, with the clock back at NOW and the case's own flags beside
        // CACHE_WRITING.
        CACHEMAP* object = section_->cache_open(
            nullptr, URL, ("HTTP/1.1 200 OK\r\n" + c.stored_lines + "\r\n").c_str(),
            CACHE_WRITING | c.extra_flags);
        ASSERT_NE(object, nullptr) << c.what;
        section_->add(object, "body", 4);
        section_->cache_close(object, true);
        clock_freeze(NOW + c.later);
        auto client = asking(std::string("Cache-Control: ") + c.request_control);
        // Offline, the request's own wishes are not asked.
        CACHE_VIEW opened{};
        CACHEMAP* reader = section_->cache_open(client.get(), URL, nullptr, CACHE_OFFLINE, &opened);
        ASSERT_NE(reader, nullptr) << c.what;
        EXPECT_FALSE(opened.flags & CACHE_VALIDATE) << c.what;
        section_->cache_close(reader, false);
        // The view of an open for a client comes after its request was checked.
        reader = section_->cache_open(client.get(), URL, nullptr, 0, &opened);
        ASSERT_NE(reader, nullptr) << c.what;
        EXPECT_EQ((opened.flags & CACHE_VALIDATE) != 0, c.validate) << c.what;
        // The mark is kept on the object as well as in the view taken by the open.
        EXPECT_EQ((section_->flag_get(reader) & CACHE_VALIDATE) != 0, c.validate) << c.what;
        // Clears the mark and moves the object's mtime to the current moment, as after a
        // successful revalidation.
        section_->validated(reader);
        EXPECT_FALSE(section_->flag_get(reader) & CACHE_VALIDATE) << c.what;
        EXPECT_EQ(section_->view(reader).mtime, NOW + c.later) << c.what;
        // Removes the object and the reference together, so the next case can create it anew.
        section_->invalidate(reader);
    }
}

// A request needs the GET method in either case, an absolute URL, and neither a Range nor an
// Authorization field. A user in the URL rules it out, except the anonymous one. For responses,
// private, no-store and "Vary: *" count on a second line of their field as well. no-cache does not
// prevent storing; it affects how the copy is served.
TEST(Cacheable, RequestsAndResponses)
{
    struct Case {
        std::string text;
        bool response;
        int expected;
    } cases[] = {
        {"GET http://a/x HTTP/1.1\r\n\r\n", false, 1},
        {"get http://a/x HTTP/1.1\r\n\r\n", false, 1},
        {"GET http://Anonymous:pw@a/x HTTP/1.1\r\n\r\n", false, 1},
        {"GET http://bob:pw@a/x HTTP/1.1\r\n\r\n", false, 0},
        {"POST http://a/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"GET http://a/x HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", false, 0},
        {"GET http://a/x HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", false, 0},
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", true, 1},
        {"HTTP/1.1 206 Partial Content\r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: public, no-store\r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", true, 1},
        {"HTTP/1.1 200 OK\r\nCache-Control: public\r\nCache-Control: private\r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language\r\nVary: *\r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language\r\n\r\n", true, 1},
    };
    for (const Case& c : cases) {
        HEADER* header = c.response ? http_header_parse_response(c.text.c_str())
                                    : http_header_parse_request(c.text.c_str());
        ASSERT_NE(header, nullptr) << c.text;
        EXPECT_EQ(cacheable(header), c.expected) << c.text;
        http_header_free(header);
    }
}

// A stored copy suits a client when the record made from its request equals the one made from the
// request that stored it. An absent field and an empty one give different records.
TEST(CacheVary, RecordsAreEqualOnlyForEqualValuesOfTheNamedFields)
{
    struct Case {
        const char* what;
        const char* stored_lines; // of the response
        const char* storing;      // request lines of the client that stored it
        const char* asking;       // of the client asking now
        // Tells whether the proxy codes bodies for each client itself. If so, an identity body
        // suits clients of different Accept-Encoding and that field is left out of the record; a
        // body stored with a coding has to match it.
        bool encodes;
        bool equal;
    } cases[] = {
        {"no Vary", "", "User-Agent: a\r\n", "User-Agent: b\r\n", false, true},
        {"the same agent", "Vary: User-Agent\r\n", "User-Agent: a\r\n", "User-Agent: a\r\n", false,
         true},
        {"another agent", "Vary: User-Agent\r\n", "User-Agent: a\r\n", "User-Agent: b\r\n", false,
         false},
        {"absent equals absent", "Vary: X-Mode\r\n", "", "User-Agent: b\r\n", false, true},
        {"absent is not empty", "Vary: X-Mode\r\n", "", "X-Mode: \r\n", false, false},
        {"names compare without case, blanks around values trimmed", "vary: user-agent\r\n",
         "User-Agent: a \r\n", "user-agent:  a\r\n", false, true},
        {"repeated lines are joined", "Vary: Accept-Language\r\n",
         "Accept-Language: en\r\nAccept-Language: de\r\n", "Accept-Language: en, de\r\n", false,
         true},
        {"Vary on two lines: both fields count", "Vary: Accept-Language\r\nVary: User-Agent\r\n",
         "Accept-Language: en\r\nUser-Agent: a\r\n", "Accept-Language: en\r\nUser-Agent: b\r\n",
         false, false},
        {"Accept-Encoding counts when the proxy does not code per client",
         "Vary: Accept-Encoding\r\n", "Accept-Encoding: gzip\r\n", "", false, false},
        {"Accept-Encoding of an identity body the proxy codes per client",
         "Vary: Accept-Encoding\r\n", "Accept-Encoding: gzip\r\n", "", true, true},
        {"Accept-Encoding of a coded body always counts",
         "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n", "Accept-Encoding: gzip\r\n", "",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HEADER* stored = http_header_parse_response(
            (std::string("HTTP/1.1 200 OK\r\n") + c.stored_lines + "\r\n").c_str());
        HEADER* storing = http_header_parse_request(
            (std::string("GET http://a/ HTTP/1.1\r\n") + c.storing + "\r\n").c_str());
        HEADER* asking = http_header_parse_request(
            (std::string("GET http://a/ HTTP/1.1\r\n") + c.asking + "\r\n").c_str());
        ASSERT_TRUE(stored != nullptr && storing != nullptr && asking != nullptr);
        std::string vary;
        // Collects the Vary lines of the response into one value, so fields named on a second line
        // count too.
        header_field_value(stored, "Vary", &vary);
        EXPECT_EQ(cache_vary_record(stored, vary, storing, c.encodes) ==
                      cache_vary_record(stored, vary, asking, c.encodes),
                  c.equal);
        for (HEADER* head : {stored, storing, asking})
            http_header_free(head);
    }
}

TEST_F(CacheTest, CopyIsServedOnlyToTheVariantThatStoredIt)
{
    auto client = [](const char* agent) { return asking(std::string("User-Agent: ") + agent); };
    auto a = client("a");
    auto b = client("b");
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nVary: User-Agent\r\n"
                             "Age: 30\r\n\r\n";
    CACHEMAP* writer = section_->cache_open(a.get(), URL, head.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    // The name is written in lower case, followed by the value and a line feed.
    EXPECT_EQ(writer->vary, "user-agent: a\n");
    section_->add(writer, "body", 4);
    section_->cache_close(writer, true);
    // The copy is fresh, but its record names agent a, so for b it is as if nothing were cached.
    EXPECT_EQ(section_->cache_open(b.get(), URL, nullptr, 0), nullptr) << "another agent";
    clock_freeze(NOW + 5);
    CACHEMAP* reader = section_->cache_open(a.get(), URL, nullptr, 0);
    ASSERT_NE(reader, nullptr) << "the agent that stored it";
    // The response came with Age: 30 and has been here for 5 seconds.
    EXPECT_EQ(section_->view(reader).age, 35) << "the received age and its time here";
    section_->cache_close(reader, false);
}

// The fields of a 304 as its parser lists them.
HTTP_HEADER_LIST fields_of(const std::string& head)
{
    HEADER* parsed = http_header_parse_response(head.c_str());
    // An EXPECT rather than an ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(parsed, nullptr) << head;
    // The list is copied before the parse that holds it is freed.
    HTTP_HEADER_LIST fields = parsed != nullptr ? parsed->headers : HTTP_HEADER_LIST();
    http_header_free(parsed);
    return fields;
}

// Stored lines whose name appears in the update are removed, and the update's fields follow at the
// end in their own order: two X-Tag lines become the single "x-tag: c". The status line,
// Content-Length and Content-Encoding describe the stored body, which a 304 does not send again,
// so they stay as stored.
TEST(CacheHead, ANotModifiedAnswerReplacesStoredFieldsButNotTheFraming)
{
    struct Case {
        const char* what;
        std::string stored;
        std::string update;
        std::string merged;
    } cases[] = {
        {"new values replace every line of their name, new names come last",
         "HTTP/1.1 200 OK\r\nDate: old\r\nX-Tag: a\r\nContent-Type: text/plain\r\n"
         "X-Tag: b\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nDate: new\r\nx-tag: c\r\nETag: \"2\"\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: new\r\nx-tag: c\r\n"
         "ETag: \"2\"\r\n\r\n"},
        {"the stored framing and coding stay; the 304's connection fields are not taken",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nContent-Encoding: br\r\n"
         "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nExpires: later\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Encoding: gzip\r\n"
         "Expires: later\r\n\r\n"},
        {"a folded line goes with its field",
         "HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\nX-Keep: k\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nX-Long: short\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Keep: k\r\nX-Long: short\r\n\r\n"},
        {"nothing new: the stored head as it was", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache_head_merge(c.stored, fields_of(c.update)), c.merged) << c.what;
}

TEST(CacheHead, StoredHeadsKeepNoCookies)
{
    // Names are matched without regard to case, Set-Cookie2 goes too, and the folded line is
    // removed with the cookie it continues.
    EXPECT_EQ(cache_head_storable("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n folded\r\n"
                                  "X-A: 1\r\nset-cookie2: b=2\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n");
}

TEST_F(CacheTest, NewHeadIsServedWhileReadersOfTheOldCopyFinish)
{
    const std::string head = "HTTP/1.1 200 OK\r\nExpires: old\r\n\r\n";
    const std::string body(100000, 'x');
    store(head, body);
    CACHEMAP* reader = read_open();
    ASSERT_NE(reader, nullptr);
    // Taken before the head changes, as a reader in the middle of sending would have done.
    const char* old_copy = reader->data;
    // A second reference to the same object, for the client whose request brings the new head.
    CACHEMAP* revalidating = read_open();
    const std::string merged = "HTTP/1.1 200 OK\r\nExpires: new, later\r\nSet-Cookie: s=1\r\n\r\n";
    ASSERT_TRUE(section_->head_replace(revalidating, merged));
    const std::string stored = "HTTP/1.1 200 OK\r\nExpires: new, later\r\n\r\n";
    char* now_stored = section_->head_copy(revalidating);
    EXPECT_EQ(now_stored, stored) << "the new head, without its cookie";
    free(now_stored);
    EXPECT_EQ(section_->view(revalidating).body_size, body.size());
    // Only the new head and the body are counted; the old mapping, though still in use, is not.
    EXPECT_EQ(section_->memory_bytes, stored.size() + body.size());
    // A reader that took the old mapping before the change may still be
    // writing from it.
    EXPECT_EQ(std::string(old_copy + head.size(), body.size()), body);
    // The first reader still holds its reference here, so the old mapping must last until the
    // close after this one.
    section_->cache_close(revalidating, false);
    section_->cache_close(reader, false);
    // The pointer is still good after the close because a complete object stays in the cache.
    EXPECT_TRUE(reader->retired.empty()) << "unmapped with the last reader";

    CACHEMAP* later = read_open();
    ASSERT_NE(later, nullptr);
    std::unique_ptr<Filebuf> served(section_->read_filebuf(later));
    EXPECT_EQ(std::string(served->data, size_t(served->size)), body);
    // Both values remain in the parsed head, with the comma between them.
    EXPECT_STREQ(later->header->expires, "new, later");
    section_->cache_close(later, false);
}

TEST_F(CacheTest, HeadOfAnObjectStillBeingWrittenIsNotReplaced)
{
    CACHEMAP* writer = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    // Refused while the download runs, and the head read below is unchanged.
    EXPECT_FALSE(section_->head_replace(writer, "HTTP/1.1 200 OK\r\nX-New: 1\r\n\r\n"));
    char* head = section_->head_copy(writer);
    EXPECT_EQ(head, OK_HEAD);
    free(head);
    section_->cache_close(writer, true);
}

TEST(CacheFlags, NamesInBitOrderWithoutTheConditionMarker)
{
    EXPECT_EQ(CacheSection::flag_string(CACHE_DISK | CACHE_MEM | CACHE_CONDINIT),
              "CACHE_DISK, CACHE_MEM");
    // The names follow the order of the bits, whatever order the flags are written in.
    EXPECT_EQ(CacheSection::flag_string(CACHE_FORCE | CACHE_WRITING), "CACHE_WRITING, CACHE_FORCE");
    EXPECT_EQ(CacheSection::flag_string(0), "");
}

TEST_F(CacheTest, UnfollowedDownloadIsMarkedInvalidAndStaysKnownWhileHeld)
{
    CACHEMAP* writer = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    CACHEMAP* follower = read_open();
    // A reader arriving during the download gets the writer's own object, which is why the count
    // is 2.
    ASSERT_EQ(follower, writer);
    EXPECT_EQ(section_->refcount(writer), 2);
    EXPECT_FALSE(section_->flag_get(writer) & CACHE_INVALID);
    // Once the last follower leaves, the unfinished object is marked invalid. It can still be
    // found while its writer holds it, but new readers get null.
    section_->cache_close(follower, false);
    EXPECT_EQ(section_->refcount(writer), 1);
    EXPECT_TRUE(section_->flag_get(writer) & CACHE_INVALID);
    EXPECT_TRUE(section_->exists(URL)) << "held by its writer";
    EXPECT_EQ(read_open(), nullptr);
    // The writer's close drops the last reference, and the invalid object goes with it although
    // the close reports a complete download.
    section_->cache_close(writer, true);
    EXPECT_FALSE(section_->exists(URL));
}

// A client on one end of a socketpair, its reader on the other.
struct Client {
    CONNECTION_T* connection = connection_new();
    int peer = -1;

    Client()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection->client = new Socket(fds[0]);
        peer = fds[1];
    }
    ~Client()
    {
        delete connection->client;
        // Cleared before connection_free, which would otherwise be handed a connection pointing at
        // the deleted socket.
        connection->client = nullptr;
        connection_free(connection);
        // A test that closes the peer itself sets it to -1, so the descriptor is not closed twice.
        if (peer >= 0) close(peer);
    }
    std::string read_all()
    {
        std::string got;
        char bytes[65536];
        pollfd wait = {peer, POLLIN, 0};
        // Reads to the end of the stream, or until five seconds pass without data, so a sender
        // that hangs makes the comparison fail and does not block the run.
        while (poll(&wait, 1, 5000) == 1) {
            ssize_t n = read(peer, bytes, sizeof bytes);
            if (n <= 0) break;
            got.append(bytes, size_t(n));
        }
        return got;
    }
};

// The writer appends in pieces while a follower sends what comes; fail
// invalidates the download halfway.
void follow(CacheSection& section, bool fail, std::string* received, int64_t* sent,
            unsigned* follower_flags)
{
    CACHEMAP* writer = section.cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = section.cache_open(nullptr, URL, nullptr, 0);
    ASSERT_EQ(reader, writer);
    Client client;
    std::thread follower([&] {
        *sent = section.send(reader, client.connection, 0);
        *follower_flags = client.connection->flags;
        // Gives the draining thread its end of stream, without which read_all would wait out its
        // five seconds.
        shutdown(client.connection->client->fd, SHUT_WR);
    });
    // Draining needs its own thread: the 4000000 bytes of a whole download would fill the socket's
    // buffer, and the follower would stay blocked in its write.
    std::thread drain([&] { *received = client.read_all(); });
    for (int piece = 0; piece < 40; piece++) {
        // Pieces 0 to 19 have been added by now, 2000000 bytes in all.
        if (fail && piece == 20) {
            section.invalidate(writer);
            // invalidate has given up the writer's reference, so the close below must be skipped.
            writer = nullptr;
            break;
        }
        // Each piece has the next letter, starting over after 26, so pieces lost or out of order
        // change the received text.
        std::string bytes(100000, char('a' + piece % 26));
        section.add(writer, bytes.data(), bytes.size());
        // The pause lets the follower catch up and wait for more, instead of finding the body
        // already complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (writer != nullptr) section.cache_close(writer, true);
    // Joined first because draining ends only after the follower's shutdown. The reader's
    // reference is given back after both, since the follower sends from the object until then.
    follower.join();
    drain.join();
    section.cache_close(reader, false);
}

TEST_F(CacheTest, FollowerGetsEveryByteInOrder)
{
    std::string received;
    int64_t sent = 0;
    unsigned flags = 0;
    follow(*section_, false, &received, &sent, &flags);
    std::string expected;
    for (int piece = 0; piece < 40; piece++)
        expected += std::string(100000, char('a' + piece % 26));
    EXPECT_EQ(sent, int64_t(expected.size()));
    // Compared as a bool so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
    EXPECT_FALSE(flags & CONNECTION_FAILED);
}

TEST_F(CacheTest, FollowerOfAFailedDownloadIsFailed)
{
    std::string received;
    int64_t sent = 0;
    unsigned flags = 0;
    follow(*section_, true, &received, &sent, &flags);
    // What was stored before the failure is still sent in full; the connection is marked failed
    // after that, so the client can tell the body is cut short.
    EXPECT_EQ(sent, 20 * 100000);
    EXPECT_EQ(received.size(), size_t(sent));
    EXPECT_TRUE(flags & CONNECTION_FAILED);
    EXPECT_FALSE(section_->exists(URL));
}

TEST_F(CacheTest, WaitingReaderOfAFailedDownloadGetsNoBody)
{
    CACHEMAP* writer = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
    CACHEMAP* reader = read_open();
    ASSERT_EQ(reader, writer);
    section_->add(writer, "part", 4);
    std::thread fail([&] {
        // The delay gives the main thread time to be waiting in read_filebuf for the rest of the
        // body.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        section_->invalidate(writer);
    });
    Filebuf* body = section_->read_filebuf(reader);
    fail.join();
    EXPECT_EQ(body, nullptr);
    // Does nothing on null, and frees the buffer if the expectation above failed.
    delete body;
    // The reader's own reference outlasts the writer's invalidate and is given back separately.
    section_->cache_close(reader, false);
}

TEST_F(CacheTest, StalledClientDoesNotHoldTheCache)
{
    // 8 MiB is more than the socket takes unread, so the send below blocks partway.
    store(OK_HEAD, std::string(8 << 20, 'z'));
    CACHEMAP* object = read_open();
    ASSERT_NE(object, nullptr);
    Client client; // never read: the write waits on the peer
    std::atomic<bool> done{false};
    std::thread sender([&] {
        section_->send(object, client.connection, 0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "the write is still waiting";
    auto start = std::chrono::steady_clock::now();
    CACHEMAP* other = read_open();
    auto waited = std::chrono::steady_clock::now() - start;
    // Opening the same object while the other thread is stuck in its write must not wait for that
    // write.
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    ASSERT_NE(other, nullptr);
    section_->cache_close(other, false);
    // Closing the peer makes the waiting write fail, which ends the sender so that it can be
    // joined.
    close(client.peer);
    client.peer = -1;
    sender.join();
    EXPECT_TRUE(client.connection->flags & CONNECTION_FAILED);
    section_->cache_close(object, false);
}

TEST_F(CacheTest, CleaningDropsObjectsLeftUnreadLongestFirst)
{
    // Three bodies of 90K make 270K and fit below 300K. The fourth would bring 360K, so something
    // has to go.
    configure({{CACHE_MEMORY_SIZE, "300K"},
               {CACHE_MEMORY_FREE_EXTRA, "100K"},
               {CACHE_CLEAN_INTERVAL, "1"}});
    std::string body(90 * 1024, 'c');
    const char* keys[] = {"http://a:80/1", "http://a:80/2", "http://a:80/3"};
    for (int i = 0; i < 3; i++) {
        // Storing them 10 seconds apart fixes their order by age.
        clock_freeze(NOW + 10 * i);
        store(OK_HEAD, body, keys[i]);
    }
    // The reference keeps the oldest object from being cleaned, so the second one becomes the
    // oldest that may go.
    CACHEMAP* held = read_open(0, keys[0]);
    ASSERT_NE(held, nullptr);
    // Well past the cleaning interval of one second, so the interval does not put the cleaning
    // off.
    clock_freeze(NOW + 100);
    store(OK_HEAD, body, "http://a:80/4");
    EXPECT_TRUE(section_->exists(keys[0])) << "an object being read stays";
    EXPECT_FALSE(section_->exists(keys[1])) << "the oldest unread one goes";
    EXPECT_LE(section_->memory_bytes, uint64_t(300 * 1024));
    section_->cache_close(held, false);
}

} // namespace
