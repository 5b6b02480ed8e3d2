// Disk stores of the cache: object files, journals and restarts, bad files,
// store choice, the deletion queue, cleaning of stores and the shutdown step.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "hash.h"
#include "mem.h"
#include "misc.h"
#include "section_types.h"
#include "test_support.h"

namespace
{

// The tests freeze the clock here and move it by small steps such as NOW + 5 or NOW + 31, so ages,
// journal times and cleaning intervals do not depend on the real time.
constexpr time_t NOW = 1700000000;
const char* const URL = "http://example.test:80/a";
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The one refresh rule of these tests. JournalLinesRebuildTheIndex expects the 864000 again as
// max_age for a journal line that carries no ages of its own.
const FIELD_TEXTS RULE = {
    {REFRESH_ENABLED, "true"},        {REFRESH_CACHEABLE, "true"}, {REFRESH_MAX_AGE, "864000"},
    {REFRESH_VALIDATE_AGE, "864000"}, {REFRESH_LM_FACTOR, "10"},
};

// A file that cannot be opened gives an empty string, so a caller that must tell missing from
// empty needs file_exists as well.
std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// written before the next step reads it. The directory must exist already, and a failed write is
// not reported.
void file_write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A directory counts too, which the journal tests use when they put one in the place of a file.
bool file_exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Where an object of key lives in a store directory.
std::string object_path(const std::string& directory, const char* key)
{
    // 32 hex digits of the MD5 and the closing zero byte.
    char digest[33];
    md5_string(key, digest);
    char bucket[8];
    // Two digits with a leading zero, so 10 gives "0a". JournalLinesRebuildTheIndex cuts the path
    // three characters after the directory and relies on this fixed width.
    snprintf(bucket, sizeof bucket, "%.2x", hash_key(256, key));
    return directory + "/" + bucket + "/" + digest;
}

// Gives a test two empty store directories and a cache section of its own, installed as the global
// cache_section. A test acts out a restart by calling graceful_exit and then start, which builds a
// new section over the same directories.
class StoreTest : public ::testing::Test
{
protected:
    // The old global section is remembered before start replaces it, and the clock is frozen
    // before start so that loading already sees NOW.
    StoreTest() : file_(ZV_SOURCE_DIR "/data/section.xml"), saved_section_(cache_section)
    {
        saved_gmtoffset_ = gmtoffset;
        gmtoffset = 0;
        clock_freeze(NOW);
        start();
    }
    // The section goes first, while the frozen clock and zero offset still hold. The globals get
    // their old values back afterwards, so the next test finds them unchanged.
    ~StoreTest() override
    {
        section_.reset();
        cache_section = saved_section_;
        clock_thaw();
        gmtoffset = saved_gmtoffset_;
    }

    // A fresh section loading the store(s): a restart of the daemon.
    void start(const FIELD_TEXTS& globals = {}, const FIELD_TEXTS& store = {}, int stores = 1)
    {
        // The old section is destroyed before the new one is built, so two sections never work on
        // the same directory at once. This alone is no orderly shutdown: tests that want one call
        // graceful_exit first.
        section_.reset();
        section_ = std::make_unique<CacheSection>();
        cache_section = section_.get();
        configure(globals, store, stores);
    }

    // Loads the refresh rule, then the given number of stores; zero loads the rule alone. An
    // ASSERT in here leaves only this helper, and the calling test runs on.
    void configure(FIELD_TEXTS globals, const FIELD_TEXTS& store = {}, int stores = 1)
    {
        // The list is a copy, so it can grow. A global given by the test stays ahead of its
        // default: 300K for the memory size comes before the 64M added here.
        globals.insert(globals.end(), {{CACHE_ENABLED, "true"}, {CACHE_MEMORY_SIZE, "64M"}});
        ASSERT_EQ(item_load(*section_, CACHE_REFRESHES, RULE, globals, 1), 1);
        for (int i = 0; i < stores; i++) {
            FIELD_TEXTS fields = store;
            // A default is added only when the test did not name the field. A test that passes
            // STORE_SIZE as 10000000 gets no second entry with 100M.
            for (const auto& field : FIELD_TEXTS{{STORE_ENABLED, "true"},
                                                 {STORE_DIRECTORY, directory(i)},
                                                 {STORE_SIZE, "100M"}})
                if (std::none_of(store.begin(), store.end(),
                                 [&](const auto& given) { return given.first == field.first; }))
                    fields.push_back(field);
            ASSERT_EQ(item_load(*section_, CACHE_STORES, fields, globals, 0), 1);
        }
    }

    // The names must match those make_dirs creates: directory(1) ends in "s1".
    std::string directory(int i = 0) const { return dir_.file("s" + std::to_string(i)); }

    // Acts out a whole download: open for writing with the head, add the body in one piece, close
    // with true. Readers in these tests close with false.
    void store(const std::string& head, const std::string& body, const char* key = URL)
    {
        CACHEMAP* object = section_->cache_open(nullptr, key, head.c_str(), CACHE_WRITING);
        ASSERT_NE(object, nullptr);
        // An empty body skips add, so the object consists of its head alone.
        if (!body.empty()) {
            ASSERT_EQ(section_->add(object, body.data(), body.size()), int(body.size()));
        }
        section_->cache_close(object, true);
    }

    // The body served for key, or "<miss>".
    std::string served(const char* key = URL)
    {
        CACHEMAP* object = section_->cache_open(nullptr, key, nullptr, 0);
        if (object == nullptr) return "<miss>";
        // The body is read while the object is still open and released only afterwards. The
        // returned buffer belongs to this function, and a null one gives "<failed>", which a test
        // can tell from a miss.
        std::unique_ptr<Filebuf> body(section_->read_filebuf(object));
        section_->cache_close(object, false);
        return body ? std::string(body->data, size_t(body->size)) : "<failed>";
    }

    // Needs at least one loaded store. Do not keep the reference across start, which destroys the
    // section and its stores.
    Store& first_store() { return *section_->stores.front(); }

    // Declared first, so the directories exist before the constructor loads stores from them and
    // outlast the other members.
    TempDir dir_ = make_dirs();
    RuntimeScope runtime_;
    SectionFileScope file_;
    CacheSection* saved_section_;
    int saved_gmtoffset_;
    // Owns the section; the global cache_section is a plain pointer to the same object.
    std::unique_ptr<CacheSection> section_;

private:
    // Static because it runs while the members are still being built. Both directories are made
    // even when a test loads one store.
    static TempDir make_dirs()
    {
        TempDir dir;
        for (int i = 0; i < 2; i++)
            mkdir(dir.file("s" + std::to_string(i)).c_str(), 0755);
        return dir;
    }
};

TEST_F(StoreTest, StoredObjectSurvivesARestartThroughItsFileAndJournal)
{
    // No Content-Length: the file grows in steps and is cut to the object.
    std::string body(100000, 'b');
    // The head has 45 bytes, so the file and the store's used bytes must both come to 100045: the
    // head counts as well as the body.
    store(OK_HEAD, body);
    std::string path = object_path(directory(), URL);
    EXPECT_EQ(file_text(path), OK_HEAD + body);
    EXPECT_EQ(first_store().objects, 1);
    EXPECT_EQ(first_store().used, OK_HEAD.size() + body.size());
    section_->graceful_exit();

    std::string journal = file_text(directory() + "/journal");
    // The tabs on both sides make the search match the whole size column, so a longer number that
    // begins with the same digits does not pass.
    std::string expected_size = "\t" + std::to_string(OK_HEAD.size() + body.size()) + "\t";
    EXPECT_NE(journal.find(std::string("\t") + URL + expected_size), std::string::npos) << journal;

    clock_freeze(NOW + 5);
    start();
    EXPECT_EQ(first_store().objects, 1);
    EXPECT_EQ(first_store().used, OK_HEAD.size() + body.size());
    EXPECT_EQ(section_->memory_objects, 0) << "mapped again only when asked for";
    EXPECT_EQ(served(), body);
}

TEST_F(StoreTest, VaryValuesSurviveARestartInTheJournal)
{
    // Opens URL as a client with the given User-Agent. A head makes it a download, a null head a
    // lookup. The request is freed here and its pointer cleared before the connection goes out of
    // scope.
    auto opened_by = [&](const char* agent, const char* head) {
        CONNECTION_T connection;
        connection.request = http_header_parse_request(
            (std::string("GET ") + URL + " HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n").c_str());
        CACHEMAP* object =
            section_->cache_open(&connection, URL, head, head != nullptr ? CACHE_WRITING : 0);
        http_header_free(connection.request);
        connection.request = nullptr;
        return object;
    };
    // Blanks, a tab and a '%' travel through the journal's columns.
    const char* agent = "a b\t%41";
    CACHEMAP* writer = opened_by(
        agent, "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nVary: User-Agent\r\n\r\n");
    ASSERT_NE(writer, nullptr);
    section_->add(writer, "body", 4);
    section_->cache_close(writer, true);
    section_->graceful_exit();
    std::string journal = file_text(directory() + "/journal");
    // A blank becomes %20, the tab %09 and the percent sign %25. The agent's own "%41" is
    // therefore written as "%2541" and reads back as "%41", not as "A". The escaped line end %0A
    // keeps the entry on one journal line.
    EXPECT_NE(journal.find("\tuser-agent:%20a%20b%09%2541%0A\n"), std::string::npos) << journal;

    start();
    EXPECT_EQ(opened_by("a b", nullptr), nullptr) << "another agent";
    CACHEMAP* reader = opened_by(agent, nullptr);
    ASSERT_NE(reader, nullptr) << "the agent that stored it";
    section_->cache_close(reader, false);
}

TEST_F(StoreTest, JournalLinesRebuildTheIndex)
{
    // 45 bytes of head and 5 of body make 50, which the size column of the journal lines below
    // must match.
    std::string whole = OK_HEAD + "hello";
    const char* keys[] = {"http://a:80/twice", "http://a:80/writing", "http://a:80/short",
                          "http://a:80/torn", "http://a:80/few"};
    // Every key gets a complete file, so a key absent from the index later was turned away because
    // of its journal line, not for want of a file.
    for (const char* key : keys) {
        // Keeps the directory, the slash and the two bucket digits. The result is not checked,
        // since two keys may share a bucket that exists already.
        mkdir((object_path(directory(), key).substr(0, directory().size() + 3)).c_str(), 0755);
        file_write(object_path(directory(), key), whole);
    }
    std::string size = std::to_string(whole.size());
    // The columns used here are a state, the key, the size, two times and then optional values. A
    // 641 line followed by a 128 line leaves the key listed, while a 641 line with nothing after
    // it counts as cut. The "few" line has four columns and is ignored.
    file_write(directory() + "/journal",
               // the later line of a key decides
               "641\thttp://a:80/twice\t" + size + "\t100\t100\n" + "128\thttp://a:80/twice\t" +
                   size + "\t200\t200\t1\t2\t3\t4\t0\n" +
                   // a download cut by a crash is dropped with its file
                   "641\thttp://a:80/writing\t" + size + "\t100\t100\t0\t0\t0\t0\t0\n" +
                   // five columns: the refresh rule gives the ages; runs of tabs count once
                   "128\t\thttp://a:80/short\t" + size + "\t100\t100\n" + "128\thttp://a:80/few\t" +
                   size + "\t100\n" +
                   // a last line without its newline was torn
                   "128\thttp://a:80/torn\t" + size + "\t100\t100\t0\t0\t0\t0\t0");
    start();
    // The two left are "twice" and "short".
    EXPECT_EQ(first_store().objects, 2);
    EXPECT_TRUE(section_->exists("http://a:80/twice"));
    EXPECT_FALSE(section_->exists("http://a:80/writing"));
    EXPECT_FALSE(section_->exists("http://a:80/torn"));
    EXPECT_FALSE(section_->exists("http://a:80/few"));
    // Just one file is queued: the ignored lines "few" and "torn" do not cause a deletion.
    EXPECT_EQ(section_->unlink_pending(), 1) << "the cut download's file is queued";

    CACHEMAP* twice = section_->cache_open(nullptr, "http://a:80/twice", nullptr, 0);
    ASSERT_NE(twice, nullptr);
    // The later line of "twice" ends in 1, 2, 3, 4, 0. Its sixth column is min_age and its ninth
    // lm_factor, which also shows that the shorter first line did not win.
    EXPECT_EQ(twice->min_age, 1u);
    EXPECT_EQ(twice->lm_factor, 4u);
    section_->cache_close(twice, false);
    CACHEMAP* five = section_->cache_open(nullptr, "http://a:80/short", nullptr, 0);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->max_age, 864000u);
    // A line without a digest column reads as "0".
    EXPECT_STREQ(five->md5, "0");
    section_->cache_close(five, false);

    // Shutdown works through the deletion queue, so the cut download's file is gone only after
    // this call.
    section_->graceful_exit();
    EXPECT_FALSE(file_exists(object_path(directory(), "http://a:80/writing")));
}

TEST_F(StoreTest, ObjectListedByTwoStoresBelongsToTheLaterFetch)
{
    std::string whole = OK_HEAD + "hello";
    std::string size = std::to_string(whole.size());
    for (int i = 0; i < 2; i++) {
        std::string path = object_path(directory(i), URL);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        file_write(path, whole);
        // the first store's copy is the newer one
        file_write(directory(i) + "/journal", "128\t" + std::string(URL) + "\t" + size + "\t" +
                                                  std::to_string(i == 0 ? 300 : 200) + "\t1\n");
    }
    // The first store holds the newer copy, 300 against 200, so a rule by which the last store
    // loaded wins would fail here.
    start({}, {}, 2);
    Store& first = *section_->stores.front();
    Store& second = *section_->stores.back();
    EXPECT_EQ(first.objects + second.objects, 1) << "counted once";
    EXPECT_EQ(first.objects, 1);
    // The losing copy must not count in its store's used bytes, or that store would seem fuller
    // than its index.
    EXPECT_EQ(second.used, 0u);
    section_->graceful_exit();
    EXPECT_TRUE(file_exists(object_path(directory(0), URL)));
    EXPECT_FALSE(file_exists(object_path(directory(1), URL))) << "no orphan left";
}

TEST_F(StoreTest, BadObjectFileIsAMissNeverACrash)
{
    struct CASE {
        const char* name;
        const char* change; // "empty", "longer", "shorter", "gone", "flipped"
    } cases[] = {{"empty file", "empty"},
                 {"a byte more", "longer"},
                 {"a byte less", "shorter"},
                 {"file removed", "gone"},
                 {"body byte changed, digest on", "flipped"}};
    // The cases share one directory. Each stores its object anew over the "fresh" one the case
    // before left behind.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The digest check is on both here, when the object is stored, and after the restart, when
        // the changed file is opened.
        start({}, {{STORE_MD5_CHECK, "true"}});
        store(OK_HEAD, "hello world");
        section_->graceful_exit();
        std::string path = object_path(directory(), URL);
        std::string change = c.change;
        std::string whole = file_text(path);
        if (change == "empty") file_write(path, "");
        if (change == "longer") file_write(path, whole + "x");
        if (change == "shorter") file_write(path, whole.substr(0, whole.size() - 1));
        if (change == "gone") unlink(path.c_str());
        // "hello world" becomes "hello worlX". The size stays the same, so only the digest can
        // show the change.
        if (change == "flipped") file_write(path, whole.substr(0, whole.size() - 1) + "X");
        start({}, {{STORE_MD5_CHECK, "true"}});
        // The restart takes the object from the journal, so it still exists here. The damage shows
        // when served opens the file, and that failed open removes the object from the index and
        // from the store's counts.
        ASSERT_TRUE(section_->exists(URL));
        EXPECT_EQ(served(), "<miss>");
        EXPECT_FALSE(section_->exists(URL)) << "invalidated";
        EXPECT_EQ(first_store().objects, 0);
        EXPECT_EQ(first_store().used, 0u);
        // A new download of the URL is stored and served again.
        store(OK_HEAD, "fresh");
        EXPECT_EQ(served(), "fresh");
        section_->graceful_exit();
    }
}

TEST_F(StoreTest, NewHeadReplacesTheObjectFileAndSurvivesARestart)
{
    start({}, {{STORE_MD5_CHECK, "true"}});
    std::string body(70000, 'b');
    store(OK_HEAD, body);
    CACHEMAP* object = section_->cache_open(nullptr, URL, nullptr, 0);
    ASSERT_NE(object, nullptr);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Version: 2\r\n\r\n";
    // The new head is 14 bytes longer, 59 instead of 45, so the file and the used bytes must go
    // from 70045 to 70059.
    ASSERT_TRUE(section_->head_replace(object, head));
    section_->cache_close(object, false);
    std::string path = object_path(directory(), URL);
    EXPECT_EQ(file_text(path), head + body);
    EXPECT_EQ(first_store().used, head.size() + body.size());
    // The section stored one URL, so its bucket must hold exactly one file; a leftover working
    // copy would make it two.
    std::string bucket = path.substr(0, path.rfind('/'));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(bucket)) {
        (void)entry;
        files++;
    }
    EXPECT_EQ(files, 1) << "no copy left beside the object file";
    section_->graceful_exit();

    clock_freeze(NOW + 5);
    start({}, {{STORE_MD5_CHECK, "true"}});
    object = section_->cache_open(nullptr, URL, nullptr, 0);
    ASSERT_NE(object, nullptr) << "size and digest match the new file";
    // The copy belongs to the caller and is released with free.
    char* stored = section_->head_copy(object);
    EXPECT_EQ(stored, head);
    free(stored);
    section_->cache_close(object, false);
    EXPECT_EQ(served(), body);
}

TEST_F(StoreTest, StoreChoiceByRule)
{
    struct CASE {
        const char* rule;
        uint64_t used0, used1; // bytes used of 1G and 10G stores
        int expected;          // index, or -1 for memory only
    } cases[] = {
        {"0", 500000000, 400000000, 1},  // fewest bytes
        {"1", 500000000, 7500000000, 0}, // half of 1G beats three quarters of 10G
        {"1", 0, 0, 0},                  // a tie keeps the earlier store
        {"2", 0, 0, -1},                 // no disk store
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string("rule ") + c.rule);
        // Drops the stores of the case before. The configure call with zero stores then loads just
        // the rule and globals, and the two stores of different sizes are added by hand.
        section_->stores.clear();
        configure({{CACHE_STORE_SELECTION, c.rule}}, {}, 0);
        ASSERT_EQ(
            item_load(
                *section_, CACHE_STORES,
                {{STORE_ENABLED, "true"}, {STORE_DIRECTORY, directory(0)}, {STORE_SIZE, "1G"}},
                {{CACHE_STORE_SELECTION, c.rule}, {CACHE_ENABLED, "true"}}, 1),
            1);
        ASSERT_EQ(
            item_load(
                *section_, CACHE_STORES,
                {{STORE_ENABLED, "true"}, {STORE_DIRECTORY, directory(1)}, {STORE_SIZE, "10G"}},
                {{CACHE_STORE_SELECTION, c.rule}, {CACHE_ENABLED, "true"}}, 0),
            1);
        ASSERT_EQ(section_->stores.size(), 2u);
        // No objects are stored; the counters are set directly, so the choice rests on these
        // numbers and the configured sizes. Rule 0 picks the second store because 400000000 is
        // less than 500000000.
        section_->stores.front()->used = c.used0;
        section_->stores.back()->used = c.used1;
        Store* chosen = section_->select_store(nullptr);
        Store* expected = c.expected == -1  ? nullptr
                          : c.expected == 0 ? section_->stores.front().get()
                                            : section_->stores.back().get();
        EXPECT_EQ(chosen, expected);
    }
}

TEST_F(StoreTest, FailedJournalRewriteKeepsTheOldJournal)
{
    store(OK_HEAD, "hello");
    std::string journal = directory() + "/journal";
    std::string before = file_text(journal);
    // Without this, an empty journal before and after would pass the comparison below.
    ASSERT_FALSE(before.empty());

    // journal.new cannot be written: nothing changes.
    mkdir((directory() + "/journal.new").c_str(), 0755);
    // Makes the last rewrite look long past, so the thirty-second spacing does not skip this
    // attempt.
    first_store().journal_time = 0;
    section_->journal_write(&first_store());
    EXPECT_EQ(file_text(journal), before);
    // The name must be free again, or the second half would fail at opening the new file and never
    // reach the rename.
    rmdir((directory() + "/journal.new").c_str());

    // The rename fails: the old journal stays and journal.new goes.
    std::string moved = directory() + "/journal.old";
    ASSERT_EQ(rename(journal.c_str(), moved.c_str()), 0);
    // A file cannot be renamed over a directory, so journal.new is written in full and only the
    // last step fails. The file inside shows afterwards that the directory was left alone.
    mkdir(journal.c_str(), 0755);
    file_write(journal + "/keep", "x");
    first_store().journal_time = 0;
    section_->journal_write(&first_store());
    EXPECT_TRUE(file_exists(journal + "/keep"));
    EXPECT_FALSE(file_exists(directory() + "/journal.new"));
}

TEST_F(StoreTest, FullDiskDropsTheObjectAndMarksTheStoreFull)
{
    TempDir log_dir;
    // Runs in a child process because the lowered limit and the ignored signal would otherwise
    // stay in force for the tests that follow.
    CHILD_RESULT result = run_in_child([&] {
        // A file size limit stands in for a disk that fills during a write.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        CACHEMAP* object = section_->cache_open(nullptr, URL, OK_HEAD.c_str(), CACHE_WRITING);
        if (object == nullptr) _exit(2);
        // Two pieces and the head make 200045 bytes, past the limit of 200000, so add must return
        // -1 before the four rounds are over.
        std::string piece(100000, 'p');
        int last = 0;
        for (int i = 0; i < 4 && last != -1; i++)
            last = section_->add(object, piece.data(), piece.size());
        // Closed with true like a finished download; the object must be dropped all the same.
        section_->cache_close(object, true);
        bool ok = last == -1 && first_store().full && !section_->exists(URL) &&
                  first_store().objects == 0 && first_store().used == 0;
        // The outcome travels in the exit status, as a failed expectation in the child would not
        // reach the parent. _exit also skips the fixture's destructors, which belong to the
        // parent.
        _exit(ok ? 0 : 3);
    });
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(StoreTest, DeletionQueueWithdrawsRecreatedPathsAndShutdownEmptiesIt)
{
    store(OK_HEAD, "old");
    std::string path = object_path(directory(), URL);
    // Invalidating queues the file; a new object of the same URL withdraws
    // that deletion before it creates the file.
    ASSERT_TRUE(section_->invalidate_key(URL));
    // The object leaves the store's count at once, while its file waits in the queue.
    EXPECT_EQ(section_->unlink_pending(), 1);
    EXPECT_EQ(first_store().objects, 0);
    store(OK_HEAD, "new");
    // If the old entry stayed queued, shutdown would delete the new file, which has the same path.
    EXPECT_EQ(section_->unlink_pending(), 0);

    store(OK_HEAD, "gone", "http://example.test:80/b");
    ASSERT_TRUE(section_->invalidate_key("http://example.test:80/b"));
    std::string gone = object_path(directory(), "http://example.test:80/b");
    // Invalidating does not delete the file itself; that happens in graceful_exit below.
    EXPECT_TRUE(file_exists(gone));
    section_->graceful_exit();
    EXPECT_FALSE(file_exists(gone));
    EXPECT_EQ(file_text(path), OK_HEAD + "new");
    // The rewritten journal lists the one object left.
    std::string journal = file_text(directory() + "/journal");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
}

TEST_F(StoreTest, JournalIsRewrittenAtItsLineLimitAtMostEveryThirtySeconds)
{
    start({{CACHE_JOURNAL_LINES, "3"}});
    auto lines = [&] {
        std::string journal = file_text(directory() + "/journal");
        return std::count(journal.begin(), journal.end(), '\n');
    };
    // Within 30 seconds of the rewrite at start, the limit only counts.
    store(OK_HEAD, "a", "http://a:80/1");
    store(OK_HEAD, "b", "http://a:80/2");
    // Each stored object adds two lines, one when opened and one when closed, so two objects give
    // four. That is past the limit of three, but the last rewrite is too recent.
    EXPECT_EQ(lines(), 4);
    clock_freeze(NOW + 31);
    // The next line passes the limit: the journal is rewritten to one line
    // per object, the new object's own included, then appended to again.
    store(OK_HEAD, "c", "http://a:80/3");
    // Three lines from the rewrite and one appended on closing make four; without the rewrite
    // there would be six. As the count is the same as before, the check below looks for a key that
    // is listed only once.
    EXPECT_EQ(lines(), 4) << file_text(directory() + "/journal");
    std::string journal = file_text(directory() + "/journal");
    EXPECT_EQ(journal.find("http://a:80/1"), journal.rfind("http://a:80/1")) << "compacted";
}

TEST_F(StoreTest, GracefulExitFromAThreadHoldingTheCacheMutexDoesNotHang)
{
    store(OK_HEAD, "hello");
    // The lock is held by the same thread that calls graceful_exit. A deadlock would show as a
    // test that never ends, so returning at all is the result.
    MutexLock lock(*section_);
    section_->graceful_exit();
    SUCCEED();
}

TEST_F(StoreTest, CleaningBringsAFullStoreToItsTarget)
{
    // 11 objects of 1,000,000 bytes in a store of 10,000,000: the store is
    // cleaned 10,000,000 bytes below its used bytes, the oldest first.
    start({{CACHE_CLEAN_INTERVAL, "1"}}, {{STORE_SIZE, "10000000"}});
    // Leaves room for the head, so head and body together are exactly 1,000,000 bytes.
    std::string body(1000000 - OK_HEAD.size(), 'x');
    for (int i = 0; i < 11; i++) {
        // One second between objects gives each its own age, which settles the order of cleaning,
        // and lets the interval of 1 pass.
        clock_freeze(NOW + 10 + i);
        store(OK_HEAD, body, ("http://a:80/" + std::to_string(i)).c_str());
    }
    EXPECT_FALSE(section_->exists("http://a:80/0"));
    EXPECT_TRUE(section_->exists("http://a:80/10")) << "the newest object stays";
    EXPECT_LE(first_store().used, uint64_t(10000000));
    // Cleaning queues the files and lowers the used bytes right away; the files themselves are
    // gone for certain only after shutdown.
    EXPECT_GT(section_->unlink_pending(), 0);
    section_->graceful_exit();
    EXPECT_FALSE(file_exists(object_path(directory(), "http://a:80/0")));
}

TEST_F(StoreTest, MemoryCleaningKeepsStoredObjectsOnDisk)
{
    start({{CACHE_MEMORY_SIZE, "300K"},
           {CACHE_MEMORY_FREE_EXTRA, "100K"},
           {CACHE_CLEAN_INTERVAL, "1"}});
    // Four objects of 92205 bytes make 368820, over the 307200 of the limit, while three would
    // fit. At least one must leave memory, yet the store stays far below its 100M.
    std::string body(90 * 1024, 'm');
    for (int i = 0; i < 4; i++) {
        clock_freeze(NOW + 10 + i);
        store(OK_HEAD, body, ("http://a:80/" + std::to_string(i)).c_str());
    }
    EXPECT_LE(section_->memory_bytes, uint64_t(300 * 1024));
    EXPECT_EQ(first_store().objects, 4) << "a store under its size keeps every file";
    // Leaving memory must not queue the file for deletion, or the object could not be mapped again
    // below.
    EXPECT_EQ(section_->unlink_pending(), 0);
    EXPECT_EQ(served("http://a:80/0"), body) << "mapped again from its file";
}

TEST_F(StoreTest, ForceCleanDropsObjectsButKeepsTheirFiles)
{
    store(OK_HEAD, "hello");
    // Unlike invalidate_key, this forgets the object without giving up its file.
    section_->force_clean();
    EXPECT_FALSE(section_->exists(URL));
    EXPECT_EQ(section_->memory_objects, 0);
    EXPECT_TRUE(file_exists(object_path(directory(), URL)));
}

} // namespace
