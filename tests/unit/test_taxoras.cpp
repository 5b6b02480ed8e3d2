// Site categories: the MX answer parser on crafted packets, the bucket key,
// score ranges, the two rule passes and the category cache.
#include "taxoras.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgimap.h"
#include "filebuf.h"
#include "filter_scope.h"
#include "global.h"
#include "log.h"
#include "seams.h"

namespace
{

// A DNS answer built field by field.
struct Packet {
    std::vector<unsigned char> bytes;

    // Writes the 12-byte header: id, flags and four counts. The counts are whatever the caller
    // claims and are not tied to the records appended later, which lets a test announce more or
    // fewer than it supplies.
    Packet(unsigned questions, unsigned answers, unsigned additional = 0)
    {
        u16(0x1234);
        u16(0x8180);
        u16(questions);
        u16(answers);
        u16(0);
        u16(additional);
    }
    // Network byte order, high byte first: 300 becomes 0x01 0x2c.
    void u16(unsigned v)
    {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    // Encodes a name as length-prefixed labels without compression: "a.test" becomes 1 'a' 4 't'
    // 'e' 's' 't' 0. An empty string gives the single zero byte. Label lengths are not checked
    // against the DNS limit of 63.
    static std::vector<unsigned char> wire(const std::string& dotted)
    {
        std::vector<unsigned char> out;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            out.push_back(static_cast<unsigned char>(dot - start));
            out.insert(out.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
            // Steps over the dot. For the last label this lands past the end of the string, which
            // ends the loop.
            start = dot + 1;
        }
        // The zero-length root label ends the name; a parser knows where to stop by it.
        out.push_back(0);
        return out;
    }
    void name(const std::string& dotted)
    {
        auto w = wire(dotted);
        bytes.insert(bytes.end(), w.begin(), w.end());
    }
    // The question, at offset 12, of type MX.
    void question(const std::string& dotted)
    {
        name(dotted);
        u16(15);
        u16(1);
    }
    // A record owned by the question's name; rdlength as given or the data's.
    void record(unsigned type, const std::vector<unsigned char>& data, int rdlength = -1)
    {
        // A compression pointer: the two top bits mark it and the rest is the offset, here 12,
        // right after the header. It names the question, so question() has to be the first thing
        // appended.
        u16(0xc00c);
        u16(type);
        u16(1);
        u16(0);
        u16(300);
        // A negative rdlength means the true size. Another value is written as given while the
        // data stays whole, so the record can claim more or less than it carries.
        u16(rdlength < 0 ? unsigned(data.size()) : unsigned(rdlength));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void mx(unsigned preference, const std::string& exchange)
    {
        // MX data is a two-byte preference followed by the exchange name. The service uses the
        // preference as the score and the exchange as the category, so mx(80, "adult") scores
        // adult 80.
        std::vector<unsigned char> data = {static_cast<unsigned char>(preference >> 8),
                                           static_cast<unsigned char>(preference)};
        auto w = wire(exchange);
        data.insert(data.end(), w.begin(), w.end());
        record(15, data);
    }
};

// Parses from a heap copy of exactly the packet's size, so a read past it
// shows under the address sanitizer.
int parse(const Packet& packet, int* scores, int length = -1)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[packet.bytes.size()]);
    std::copy(packet.bytes.begin(), packet.bytes.end(), copy.get());
    // The length passed is the packet's own size unless the caller names another.
    return getmx_parse(scores, copy.get(), length < 0 ? int(packet.bytes.size()) : length);
}

// The answer shared by most tests below: adult (slot 1) scores 80 and news (slot 21) scores 5.
Packet adult_and_news()
{
    Packet p(1, 2);
    p.question("adultsite.test.cat.zelvantor.test");
    p.mx(80, "adult");
    p.mx(5, "news");
    return p;
}

} // namespace

TEST(TaxorasMx, CategoryExchangesGiveScores)
{
    int scores[TAXORA_SCORES] = {};
    EXPECT_EQ(parse(adult_and_news(), scores), 2);
    // The whole array is compared, so a score written into a wrong slot fails the test even though
    // the count is right.
    int expected[TAXORA_SCORES] = {};
    expected[1] = 80;
    expected[21] = 5;
    EXPECT_TRUE(std::equal(std::begin(scores), std::end(scores), expected));
}

TEST(TaxorasMx, CraftedAnswersGiveACountNeverAnOverRead)
{
    struct Case {
        const char* what;
        Packet packet;
        // The number of category scores the parser must report, which for a damaged packet is what
        // it had read before the damage.
        int count;
    };
    std::vector<Case> cases;
    {
        // Both exchanges are well formed, but neither is a category: one is an ordinary mail host
        // and the other differs from "adult" in case.
        Packet p(1, 2);
        p.question("a.test");
        p.mx(10, "mail.example");
        p.mx(10, "Adult"); // case counts
        cases.push_back({"no category exchange", p, 0});
    }
    {
        // The CNAME takes one of the two counted answers and has to be stepped over by its
        // rdlength for the MX behind it to be found.
        Packet p(1, 2);
        p.question("a.test");
        p.record(5, Packet::wire("b.test"));
        p.mx(30, "porn");
        cases.push_back({"CNAME before the MX", p, 1});
    }
    {
        // The answer count is 0 and the additional count 1, so the score is found only if records
        // beyond the answer section are read too.
        Packet p(1, 0, 1);
        p.question("a.test");
        p.mx(30, "porn");
        cases.push_back({"MX in the additional section", p, 1});
    }
    {
        Packet p(1, 1);
        p.question("a.test");
        // The record claims 40 bytes of data and the packet ends after 4, in a name that has no
        // end.
        p.record(15, {0, 7, 1, 'x'}, 40);
        cases.push_back({"rdata past the end", p, 0});
    }
    {
        Packet p(1, 2);
        p.question("a.test");
        // Two bytes hold a preference and no exchange. The parser must go on at the next record
        // and still find chat.
        p.record(15, {0, 7}); // too short for an MX
        p.mx(9, "chat");
        cases.push_back({"short MX rdata skipped", p, 1});
    }
    {
        Packet p(1, 1);
        p.question("a.test");
        auto w = Packet::wire("adult");
        std::vector<unsigned char> data = {0, 7};
        data.insert(data.end(), w.begin(), w.end());
        // The data is 9 bytes: 2 of preference and 7 of name. An rdlength of 4 ends the record
        // after the label length and its first letter, so "adult" must not be accepted although
        // its bytes are in the packet.
        p.record(15, data, 4); // the exchange runs past its record
        cases.push_back({"exchange outside the rdata", p, 0});
    }
    {
        Packet p(1, 1);
        // The question starts at offset 12 and 0xc00c points to offset 12, so following the
        // pointer without a bound would never end.
        p.u16(0xc00c); // the question's name points at itself
        p.u16(15);
        p.u16(1);
        p.mx(1, "ads");
        cases.push_back({"pointer loop in the question", p, 0});
    }
    {
        Packet p(1, 2);
        p.question("a.test");
        p.mx(4, "ads");
        size_t loop = p.bytes.size();
        // The second record's owner name points at its own offset. Here that is 43 (12 header, 12
        // question, 19 first record), giving 0xc02b. The score read before it must survive.
        p.u16(0xc000 | unsigned(loop));
        cases.push_back({"pointer loop after a record", p, 1});
    }
    {
        // Three questions are announced and one is present, so skipping questions runs into the
        // end of the packet.
        Packet p(3, 0);
        p.question("a.test");
        cases.push_back({"fewer questions than counted", p, 0});
    }
    {
        Packet p(0, 0);
        // Cuts the 12-byte header down to 7 bytes, so even the counts are incomplete.
        p.bytes.resize(7);
        cases.push_back({"shorter than a header", p, 0});
    }
    for (const Case& c : cases) {
        int scores[TAXORA_SCORES] = {};
        EXPECT_EQ(parse(c.packet, scores), c.count) << c.what;
    }
}

TEST(TaxorasMx, AnswersAreReadOnlyUpToTheLimit)
{
    // The packet claims 60 answers and holds 30, so the count cannot be what stops the parser
    // before the last one.
    Packet p(1, 60);
    p.question("big.test");
    p.mx(11, "ads");
    // Header, question and first record take 45 bytes and a filler takes 39, so the loop adds 28
    // fillers and stops at 1137 bytes. The adult record starts there.
    while (p.bytes.size() < 1100)
        p.mx(1, "filler-exchange.example");
    p.mx(50, "adult"); // beyond the limit
    int scores[TAXORA_SCORES] = {};
    EXPECT_EQ(parse(p, scores), 1);
    EXPECT_EQ(scores[0], 11);
    EXPECT_EQ(scores[1], 0);

    // getmx clamps a length that says more than the buffer held.
    static std::vector<unsigned char> served;
    // Static so that the lambda below can use it without a capture; a lambda with a capture does
    // not convert to the plain function pointer the hook needs.
    served = adult_and_news().bytes;
    auto saved = taxoras_mx_query;
    taxoras_mx_query = [](const char*, unsigned char* answer, int size) {
        // Fills the rest of the buffer with bytes that read as compression pointers, so running on
        // past the real answer would not meet harmless zeros.
        std::fill(answer, answer + size, 0xc0);
        std::copy(served.begin(), served.end(), answer);
        return 5000;
    };
    int found[TAXORA_SCORES] = {};
    EXPECT_EQ(getmx(found, "adultsite.test.cat.zelvantor.test"), 2);
    // A failed query must give a count of 0, not pass the -1 on.
    taxoras_mx_query = [](const char*, unsigned char*, int) { return -1; };
    EXPECT_EQ(getmx(found, "x"), 0);
    // The hook is shared by the whole process, so it is put back for the tests that follow.
    taxoras_mx_query = saved;
}

TEST(TaxorasCache, KeyVectors)
{
    // Upper and lower case give the same bucket, without which the case-blind lookups tested below
    // would search the wrong one. The empty name falls in bucket 0.
    EXPECT_EQ(tx_cache_key(8111, "a"), 1320);
    EXPECT_EQ(tx_cache_key(8111, "A"), 1320);
    EXPECT_EQ(tx_cache_key(8111, "adultsite.test"), 5159);
    EXPECT_EQ(tx_cache_key(8111, ""), 0);
    // A byte above 127 counts as a negative char: 8111 - 460 - 2 - 6.
    EXPECT_EQ(tx_cache_key(8111, "\xe9"), 7643);
}

TEST(TaxorasRules, RangesAndCategoryNames)
{
    // The expected values fit a split at the last hyphen with a side that has no number read as 0.
    // So "-1" is 0 to 1, "-5--1" is "-5-" and "1", hence -5 to 1, and "10-" is 10 to 0, which no
    // score can satisfy.
    struct {
        const char* text;
        int lo, hi;
    } cases[] = {
        {"50-100", 50, 100}, {"40", 40, 40}, {"-1", 0, 1},
        {"-5--1", -5, 1},    {"x-7", 0, 7},  {"10-", 10, 0},
    };
    for (const auto& c : cases) {
        TAXORA_RANGE range = taxora_range_parse(c.text);
        EXPECT_EQ(range.lo, c.lo) << c.text;
        EXPECT_EQ(range.hi, c.hi) << c.text;
    }
    // The result is the slot in the score array, or -1 for a name that is unknown, empty or in
    // another case.
    EXPECT_EQ(taxora_category("ads"), 0);
    EXPECT_EQ(taxora_category("news"), 21);
    EXPECT_EQ(taxora_category("business"), 30);
    EXPECT_EQ(taxora_category("Adult"), -1);
    EXPECT_EQ(taxora_category(""), -1);
}

namespace
{

class TaxorasTest : public ::testing::Test
{
protected:
    // The section and the query hook are process-wide pointers. The constructor saves them, then
    // points them at this fixture's own section and counting query.
    TaxorasTest() : saved_section_(taxoras_section), saved_query_(taxoras_mx_query)
    {
        taxoras_section = &section;
        taxoras_mx_query = counted_query;
        // These are static members and outlive a fixture, so each test has to start by clearing
        // them.
        queries = 0;
        answer.clear();
        known.clear();
        asked.clear();
        // Gives the connection the host adultsite.test, which the tests classify unless they make
        // another request.
        scope.request("GET http://adultsite.test/ HTTP/1.1");
    }
    ~TaxorasTest() override
    {
        // This runs before the members are destroyed, so the global pointer no longer refers to
        // section when section goes away.
        taxoras_section = saved_section_;
        taxoras_mx_query = saved_query_;
        taxoras_interface_request = nullptr;
    }

    // Rules, each given its fields, in a section enabled or not.
    void rules(const std::vector<FIELD_TEXTS>& list, bool enabled = true)
    {
        // The first rule replaces the rules already loaded and the later ones are appended. An
        // empty list loads nothing and leaves the old rules in force.
        int replace = 1;
        // The rule is taken by value because the enabled field is added to it here.
        for (FIELD_TEXTS texts : list) {
            texts.emplace_back(TAXORAS_RULE_ENABLED, "true");
            // The enabled flag of the section goes with each rule because a load sets all globals;
            // left out, it would return to its declared default.
            ASSERT_EQ(item_load(section, TAXORAS_RULES, texts,
                                {{TAXORAS_ENABLED, enabled ? "true" : "false"}}, replace),
                      1);
            replace = 0;
        }
    }
    void scores(std::initializer_list<std::pair<int, int>> slots)
    {
        // Unnamed slots become 0, meaning loaded with no score. That differs from the -1 of scores
        // not loaded yet, which would make the passes ask the service.
        std::fill(std::begin(scope.connection->taxoras), std::end(scope.connection->taxoras), 0);
        for (auto [slot, score] : slots)
            scope.connection->taxoras[slot] = score;
    }
    std::string profiles()
    {
        // Joins the profiles with commas in their stored order, so comparisons also check where a
        // profile was added.
        std::string text;
        for (const std::string& name : scope.connection->profiles)
            text += (text.empty() ? "" : ",") + name;
        return text;
    }

    // Hints directory of an enabled section with no rules.
    void configure(const std::string& hints)
    {
        // An item load needs an item, so one disabled rule is loaded in place of all others.
        // Entries already in the section's cache stay.
        ASSERT_EQ(item_load(section, TAXORAS_RULES, {{TAXORAS_RULE_ENABLED, "false"}},
                            {{TAXORAS_ENABLED, "true"}, {TAXORAS_HINTS_DIR, hints}}, 1),
                  1);
    }

    // The service answers every name, or only those of the site known.
    static int counted_query(const char* name, unsigned char* out, int size)
    {
        // Counts and notes the name before deciding on an answer, so failed lookups show up in
        // queries and asked as well.
        queries++;
        asked.emplace_back(name);
        if (answer.empty()) return -1;
        // Finding known plus a dot at position 0 is a prefix test: "adultsite.test" matches
        // "adultsite.test.cat.zelvantor.test" but not the same name with a leading blank.
        if (!known.empty() && std::string(name).rfind(known + ".", 0) != 0) return -1;
        std::copy(answer.begin(), answer.end(), out);
        return std::min(int(answer.size()), size);
    }
    // The hook is a plain function pointer and gets no fixture object, so what the query reads and
    // records has to be static.
    static inline int queries = 0;
    static inline std::vector<unsigned char> answer;
    static inline std::string known;
    static inline std::vector<std::string> asked;

    FilterScope scope;
    TAXORAS_Section section;

private:
    TAXORAS_Section* saved_section_;
    int (*saved_query_)(const char*, unsigned char*, int);
};

} // namespace

TEST_F(TaxorasTest, FirstCategoryInRangeAddsAndRemoves)
{
    // The first rule has two categories, a range, both actions and logging; the second has a
    // single-value range, 40 to 40, and no logging.
    rules(
        {{{TAXORAS_RULE_CATEGORIES, "porn,adult"},
          {TAXORAS_RULE_RANGE, "50-100"},
          {TAXORAS_RULE_ADD, "blockedcontent"},
          {TAXORAS_RULE_REMOVE, "p1"},
          {TAXORAS_RULE_LOG, "true"}},
         {{TAXORAS_RULE_CATEGORIES, "arts"}, {TAXORAS_RULE_RANGE, "40"}, {TAXORAS_RULE_ADD, "x"}}});
    // In the first case slot 22 is out of range, slot 1 (adult) at 70 matches, both copies of p1
    // go and the new profile comes last. The second case adds nothing twice. In the third 101 is
    // too high, so p1 stays, while arts at exactly 40 adds x. The fourth misses both ranges by
    // one, with 49 and 41.
    struct {
        std::initializer_list<std::pair<int, int>> slots;
        std::string before, after;
    } cases[] = {
        {{{22, 0}, {1, 70}}, "p1,p2,p1", "p2,blockedcontent"},
        {{{22, 100}}, "blockedcontent", "blockedcontent"},
        {{{1, 101}, {3, 40}}, "p1", "p1,x"},
        {{{1, 49}, {3, 41}}, "", ""},
    };
    for (const auto& c : cases) {
        scores(c.slots);
        scope.connection->profiles = StringList(c.before, ',');
        CapturedLog log(LOGLEVEL_PROFILES);
        section.check_profiles(scope.connection, 0);
        EXPECT_EQ(profiles(), c.after) << c.before;
        // Only the first case both adds and removes a profile, so only there are both log lines
        // expected.
        if (c.after == "p2,blockedcontent") {
            EXPECT_TRUE(log.has("Taxoras: host:adultsite.test Added:  Profile: blockedcontent"));
            EXPECT_TRUE(log.has("Taxoras: host:adultsite.test Removed:  Profile: p1"));
        }
    }
}

TEST_F(TaxorasTest, PassesSelectRulesByTheirProfileCondition)
{
    // The first rule has no profile condition, the second applies to staff only. Both match the
    // score, so the pass number and the profiles alone decide what happens.
    rules({{{TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "0-100"},
            {TAXORAS_RULE_REMOVE, "open"}},
           {{TAXORAS_RULE_PROFILES, "staff"},
            {TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "0-100"},
            {TAXORAS_RULE_ADD, "staffonly"}}});
    scores({{1, 10}});
    scope.connection->profiles = StringList("staff,open", ',');
    // Pass 0 applies the unconditional rule, removing open, and leaves the staff rule alone
    // although staff is present.
    section.check_profiles(scope.connection, 0);
    EXPECT_EQ(profiles(), "staff");
    scope.connection->profiles.push_back("open"); // a profile rule put it back
    // Pass 1 applies both rules: open is removed a second time and staffonly is added because
    // staff is held.
    section.check_profiles(scope.connection, 1);
    EXPECT_EQ(profiles(), "staff,staffonly");

    // Without staff, pass 1 still removes open but the conditional rule adds nothing.
    scope.connection->profiles = StringList("guest,open", ',');
    section.check_profiles(scope.connection, 1);
    EXPECT_EQ(profiles(), "guest");
}

TEST_F(TaxorasTest, MalformedRulesAndUnloadedScores)
{
    // Of the five rules, the first has no category, the second no range and the third no known
    // category. The fourth reads "-1" as 0 to 1, which leaves out the unloaded score -1. The fifth
    // reads as -5 to 1, which includes it, so only e is added.
    rules(
        {{{TAXORAS_RULE_RANGE, "1-2"}, {TAXORAS_RULE_ADD, "a"}, {TAXORAS_RULE_LOG, "true"}},
         {{TAXORAS_RULE_CATEGORIES, "adult"}, {TAXORAS_RULE_ADD, "b"}, {TAXORAS_RULE_LOG, "true"}},
         {{TAXORAS_RULE_CATEGORIES, "Adult,nosuch"},
          {TAXORAS_RULE_RANGE, "-5--1"},
          {TAXORAS_RULE_ADD, "c"}},
         {{TAXORAS_RULE_CATEGORIES, "adult"}, {TAXORAS_RULE_RANGE, "-1"}, {TAXORAS_RULE_ADD, "d"}},
         {{TAXORAS_RULE_CATEGORIES, "adult"},
          {TAXORAS_RULE_RANGE, "-5--1"},
          {TAXORAS_RULE_ADD, "e"}}});
    CapturedLog log(LOGLEVEL_ERROR);
    section.check_profiles(scope.connection, 0); // scores all -1
    EXPECT_EQ(profiles(), "e");
    EXPECT_TRUE(log.has("taxoras: malformed entry: category not specified."));
    EXPECT_TRUE(log.has("taxoras: malformed entry: score range not specified."));

    // An empty name in the list is logged and passed over; an unknown one
    // is passed over quietly.
    const char* malformed = "taxoras: malformed specification of category";
    // A rule with no category list at all is reported by its own message, not by the one for an
    // empty name inside a list.
    EXPECT_FALSE(log.has(malformed));
    struct {
        const char* categories;
        bool logged;
    } cases[] = {{"Adult,nosuch,adult", false}, {"Adult,,adult", true}, {",adult", true}};
    for (const auto& c : cases) {
        // Loading replaces the earlier rules. In all three lists adult is the last name, so f
        // appears only if the scan goes on past the unknown or empty ones.
        rules({{{TAXORAS_RULE_CATEGORIES, c.categories},
                {TAXORAS_RULE_RANGE, "-5--1"},
                {TAXORAS_RULE_ADD, "f"},
                {TAXORAS_RULE_LOG, "true"}}});
        // Cleared so that f must come from this round and not from the one before.
        scope.connection->profiles.clear();
        CapturedLog pass(LOGLEVEL_ERROR);
        section.check_profiles(scope.connection, 0);
        EXPECT_EQ(profiles(), "f") << c.categories;
        EXPECT_EQ(pass.has(malformed), c.logged) << c.categories;
    }
}

TEST_F(TaxorasTest, PassesLoadScoresOnceAndSkipWhatTheyMust)
{
    rules({{{TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "50-100"},
            {TAXORAS_RULE_ADD, "blockedcontent"}}});
    // Unknown to the service: nothing cached, asked again by the next pass.
    taxoras_first(scope.connection);
    taxoras_second(scope.connection);
    // One query for each pass: the failed lookup leaves the scores at -1, which is what makes the
    // second pass ask again.
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(scope.connection->taxoras[0], -1);
    EXPECT_EQ(section.tx_cache_count("adultsite.test"), 0);

    answer = adult_and_news().bytes;
    CapturedLog log(LOGLEVEL_ADVICE);
    taxoras_first(scope.connection);
    taxoras_second(scope.connection);
    // Only the first pass asked. The second finds the scores already on the connection, and
    // applying the rule again does not add the profile twice.
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(scope.connection->taxoras[1], 80);
    EXPECT_EQ(scope.connection->taxoras[21], 5);
    EXPECT_EQ(profiles(), "blockedcontent");
    EXPECT_TRUE(log.has("taxoras: cache[1]: Added :adultsite.test"));

    // A new request finds the site in the cache, whatever its case.
    std::fill(std::begin(scope.connection->taxoras), std::end(scope.connection->taxoras), -1);
    scope.request("GET http://AdultSite.Test/ HTTP/1.1");
    taxoras_first(scope.connection);
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(scope.connection->taxoras[1], 80);

    // Interface requests are never classified.
    std::fill(std::begin(scope.connection->taxoras), std::end(scope.connection->taxoras), -1);
    // While the hook returns true the pass leaves the scores at -1, even though the site is in the
    // cache.
    taxoras_interface_request = [](CONNECTION_T*) { return true; };
    taxoras_first(scope.connection);
    EXPECT_EQ(scope.connection->taxoras[1], -1);
    taxoras_interface_request = nullptr;

    // A disabled section has no rules and looks nothing up.
    rules({{{TAXORAS_RULE_CATEGORIES, "adult"}, {TAXORAS_RULE_RANGE, "0-100"}}}, false);
    scope.request("GET http://other.test/ HTTP/1.1");
    taxoras_first(scope.connection);
    EXPECT_EQ(queries, 3);
}

TEST_F(TaxorasTest, PurgeRemovesEveryEntryOfTheSite)
{
    int scores[TAXORA_SCORES] = {};
    scores[3] = 7;
    // Adding does not look for an existing entry, so two spellings of one site make two entries
    // under the same case-blind name.
    section.update_tx_cache("Dup.Test", scores);
    section.update_tx_cache("dup.test", scores);
    EXPECT_EQ(section.tx_cache_count("DUP.test"), 2);
    int found[TAXORA_SCORES] = {};
    // Answered from the cache without a query, which the count at the end of the test depends on.
    EXPECT_TRUE(section.tx_cache_search("dup.TEST", found));
    EXPECT_EQ(found[3], 7);
    section.tx_cache_purge("dup.test");
    EXPECT_EQ(section.tx_cache_count("dup.test"), 0);
    // With the entries gone the search falls back to the service, which has no answer set and
    // fails. This is the single query counted below.
    EXPECT_FALSE(section.tx_cache_search("dup.test", found));
    EXPECT_EQ(queries, 1);
}

namespace
{

// A record as the cache file holds it: scores by slot, 0 elsewhere.
std::string record(const std::string& site, std::map<int, int> slots)
{
    // The line break comes before the record, not after it, so a file of records starts with an
    // empty line and has none at the end. slots is a copy because its operator[] is not const.
    std::string text = "\n" + site + "\t";
    for (int slot = 0; slot < TAXORA_SCORES; slot++)
        text += (slot > 0 ? "," : "") + std::to_string(slots.count(slot) ? slots[slot] : 0);
    return text;
}

std::string page_text(CGIMap& args)
{
    Filebuf page;
    interface_page_taxora(&page, args, nullptr);
    // data can be null when nothing was written to the page, and a std::string must not be built
    // from a null pointer.
    return std::string(page.data != nullptr ? page.data : "", size_t(page.size));
}

} // namespace

TEST_F(TaxorasTest, DumpAndReloadAreByteExactWithoutDuplicates)
{
    TempDir hints;
    configure(hints.path());
    std::string hinted = record("hinted.test", {{3, 4}, {31, 32}});
    std::string tail = record("tail.test", {{2, 7}});
    // Between two good records stand one with 31 scores, one short of a full set, and a line of
    // 5000 characters. The load must pass over both and still find tail.test, hence 2 records.
    write_file(hints.file("x.taxoras"), hinted +
                                            "\nshort.test\t1,2,3,4,5,6,7,8,9,10,11,12,13,14,"
                                            "15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,"
                                            "30,31\n" +
                                            std::string(5000, 'y') + tail + "\n");
    // Neither name may be read as a hint file: one has more text after .taxoras, the other has the
    // suffix in upper case.
    write_file(hints.file("old.taxoras.bak"), record("bak.test", {}));
    write_file(hints.file("upper.TAXORAS"), record("upper.test", {}));
    {
        CapturedLog log(LOGLEVEL_ADVICE | LOGLEVEL_ERROR);
        section.taxora_filetocache_insert();
        EXPECT_TRUE(log.has("Taxoras: read from " + hints.file("x.taxoras") + ", records: 2"));
        // The section's own cache file does not exist on the first load, which is logged and does
        // not undo the hints already read.
        EXPECT_TRUE(log.has("in taxora_filetocache_insert, failed to open ccs cache: " +
                            hints.file("taxoras.cache")));
    }
    for (const char* site : {"short.test", "bak.test", "upper.test"})
        EXPECT_EQ(section.tx_cache_count(site), 0) << site;

    answer = adult_and_news().bytes;
    int scores[TAXORA_SCORES];
    // A miss here asks the service and caches the answer, giving a third entry that came from
    // neither file.
    ASSERT_TRUE(section.tx_cache_search("adultsite.test", scores));
    // Sites the file could not give back whole are left out, not cut.
    int zeros[TAXORA_SCORES] = {};
    section.update_tx_cache("two words", zeros);
    section.update_tx_cache(std::string(1000, 'l').c_str(), zeros);

    // The shutdown paths write it too; records go bucket by bucket.
    ASSERT_NE(subsystem_hooks.taxora_write, nullptr);
    subsystem_hooks.taxora_write();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"hinted.test", hinted},
        {"tail.test", tail},
        {"adultsite.test", record("adultsite.test", {{1, 80}, {21, 5}})}};
    // The dump follows bucket order, so the expected records are sorted by key. The sort is
    // stable, which keeps entries of one bucket in the order they were added.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return tx_cache_key(8111, a.first.c_str()) < tx_cache_key(8111, b.first.c_str());
    });
    std::string dumped;
    for (const auto& [site, text] : expected)
        dumped += text;
    EXPECT_EQ(read_file(hints.file("taxoras.cache")), dumped);
    // A non-zero result from access means the file is absent: the .new file used while writing
    // must not be left behind.
    EXPECT_NE(access(hints.file("taxoras.cache.new").c_str(), F_OK), 0);
    EXPECT_FALSE(section.taxora_dnstofile_insert()) << "nothing added since";

    // A restart loads the hints and the file, each site once, and rewrites
    // the same bytes.
    TAXORAS_Section restarted;
    taxoras_section = &restarted;
    ASSERT_EQ(item_load(restarted, TAXORAS_RULES, {{TAXORAS_RULE_ENABLED, "false"}},
                        {{TAXORAS_ENABLED, "true"}, {TAXORAS_HINTS_DIR, hints.path()}}, 1),
              1);
    {
        CapturedLog log(LOGLEVEL_ADVICE);
        restarted.taxora_filetocache_insert();
        EXPECT_TRUE(log.has("Taxoras: read from " + hints.file("taxoras.cache") + ", records: 3"));
    }
    // hinted.test now stands in both the hint file and the dumped cache file, and must still be
    // loaded once.
    EXPECT_EQ(restarted.tx_cache_count("hinted.test"), 1);
    // Loading alone gives the section something to write, unlike the repeated dump above that had
    // nothing new.
    EXPECT_TRUE(restarted.taxora_dnstofile_insert());
    EXPECT_EQ(read_file(hints.file("taxoras.cache")), dumped);
    ASSERT_TRUE(restarted.tx_cache_search("HINTED.test", scores));
    EXPECT_EQ(scores[3], 4);
    EXPECT_EQ(scores[31], 32);
    // The one query was for adultsite.test before the first dump; the sites loaded from files
    // needed none.
    EXPECT_EQ(queries, 1);
}

TEST_F(TaxorasTest, BadDirectoriesAndFailedWritesKeepTheOldFile)
{
    TempDir hints;
    int scores[TAXORA_SCORES] = {};
    // Gives the dumps something to write, so a false result below comes from the directory or the
    // file and not from an empty cache.
    section.update_tx_cache("a.test", scores);

    // Refused, and said once per configuration, not at every minute's dump.
    std::string refusal = "Taxoras: hints directory: relative/hints, is not an absolute path";
    {
        CapturedLog log(LOGLEVEL_ERROR);
        configure("relative/hints");
        section.taxora_filetocache_insert();
        EXPECT_FALSE(section.taxora_dnstofile_insert());
        EXPECT_TRUE(log.has(refusal));
    }
    {
        CapturedLog log(LOGLEVEL_ERROR);
        // The configuration is unchanged, so the dump fails again without a message. Loading the
        // same value once more makes the refusal be logged again.
        EXPECT_FALSE(section.taxora_dnstofile_insert());
        EXPECT_FALSE(log.has(refusal));
        configure("relative/hints");
        EXPECT_FALSE(section.taxora_dnstofile_insert());
        EXPECT_TRUE(log.has(refusal));
    }

    // A hint file that does not open is logged and passed over. The new
    // file is never written through a link; the old one stays.
    configure(hints.path());
    write_file(hints.file("taxoras.cache"), "old");
    // Both links point to names that do not exist. Reading x.taxoras therefore fails with error 2,
    // while creating taxoras.cache.new through its link would make the file elsewhere.
    ASSERT_EQ(symlink(hints.file("gone").c_str(), hints.file("x.taxoras").c_str()), 0);
    ASSERT_EQ(symlink(hints.file("elsewhere").c_str(), hints.file("taxoras.cache.new").c_str()), 0);
    {
        CapturedLog log(LOGLEVEL_ERROR | LOGLEVEL_ADVICE);
        section.taxora_filetocache_insert();
        EXPECT_TRUE(log.has("[system: open_1:2:No such file or directory], in "
                            "taxora_filetocache_insert, failed to open private cache: " +
                            hints.file("x.taxoras")));
        // The text "old" is no complete record, so the file opens but yields none.
        EXPECT_TRUE(log.has("Taxoras: read from " + hints.file("taxoras.cache") + ", records: 0"));
        EXPECT_FALSE(section.taxora_dnstofile_insert());
        EXPECT_TRUE(log.has("Taxoras: failed to create " + hints.file("taxoras.cache.new")));
    }
    // The old content and the absence of elsewhere together show that the failed dump touched
    // neither the current file nor the link's target.
    EXPECT_EQ(read_file(hints.file("taxoras.cache")), "old");
    EXPECT_NE(access(hints.file("elsewhere").c_str(), F_OK), 0);

    // What was not written is written by the next dump, into a directory
    // made for it.
    std::string missing = hints.file("made/here");
    configure(missing);
    {
        CapturedLog log(LOGLEVEL_ERROR);
        section.taxora_filetocache_insert();
        EXPECT_TRUE(log.has("Taxoras: hints directory: " + missing + ", does not exist"));
    }
    // a.test was added at the start and is still waiting after the failed dumps; those must not
    // have marked it as written.
    EXPECT_TRUE(section.taxora_dnstofile_insert());
    EXPECT_EQ(read_file(missing + "/taxoras.cache"), record("a.test", {}));
    struct stat status;
    ASSERT_EQ(stat((missing + "/taxoras.cache").c_str(), &status), 0);
    // Neither group nor others may have write permission on the new file.
    EXPECT_EQ(status.st_mode & 0022, 0u);
}

TEST_F(TaxorasTest, FeedHostsAreLookedUpOnceAndTheFileDeleted)
{
    TempDir dir;
    // txfeed is a process-wide character array, so its text is copied here and written back at the
    // end.
    std::string saved = txfeed;
    snprintf(txfeed, sizeof txfeed, "%s", dir.file("access.log.txfeed").c_str());
    // Four lines are counted: an empty one, the site, the site again ending in CR LF, and a last
    // one without a line end.
    write_file(txfeed, "\nadultsite.test\nadultsite.test\r\nnone.test");
    answer = adult_and_news().bytes;
    known = "adultsite.test";
    {
        CapturedLog log(LOGLEVEL_ADVICE | LOGLEVEL_ERROR);
        get_access_log_url();
        EXPECT_TRUE(log.has(std::string("Taxoras: read from txfeed:") + txfeed + ", records: 4"));
        EXPECT_TRUE(log.has("Taxoras: failed to lookup site: none.test"));
    }
    // Two queries for four lines: the empty line is not looked up, and the repeated site is found
    // in the cache, which needs its carriage return removed first.
    EXPECT_EQ(asked, (std::vector<std::string>{"adultsite.test.cat.zelvantor.test",
                                               "none.test.cat.zelvantor.test"}));
    EXPECT_EQ(section.tx_cache_count("adultsite.test"), 1);
    EXPECT_NE(access(txfeed, F_OK), 0);
    {
        CapturedLog log(LOGLEVEL_ERROR);
        // The first run deleted the file, so a second run finds nothing to open and logs that.
        get_access_log_url();
        EXPECT_TRUE(
            log.has(std::string("in get_access_log_url, failed to open txfeed: ") + txfeed));
    }
    snprintf(txfeed, sizeof txfeed, "%s", saved.c_str());
}

TEST_F(TaxorasTest, PageShowsTheScoresOfEachSite)
{
    CGIMap args;
    // Without a domain argument the page is just the form, with refresh preset to yes.
    std::string form = page_text(args);
    for (const char* part :
         {"<form action=\"taxora\" method=\"POST\">",
          "<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">Hostname</td>",
          "Enter the comma separated list of domains to identify Taxora",
          "name=\"domain\" size=\"125\"", "name=\"refresh\" value=\"yes\" checked",
          "name=\"refresh\" value=\"no\">", "value=\"Submit\""})
        EXPECT_NE(form.find(part), std::string::npos) << part;

    answer = adult_and_news().bytes;
    known = "adultsite.test";
    // The list has an empty piece in the middle and one at the end, which must not become sites,
    // and a name with markup characters, which must be escaped.
    args["domain"] = "adultsite.test,,<b>.test,";
    args["refresh"] = "yes";
    std::string page = page_text(args);
    // Builds the expected row of 16 score cells from slot first on: 0 shows slots 0 to 15 and 16
    // shows slots 16 to 31, with 0 where slots names no score.
    auto row = [](const char* lead, int first, std::map<int, int> slots) {
        std::string text = std::string("<tr><td>") + lead + "</td>";
        for (int slot = first; slot < first + 16; slot++)
            text += "<td>" + std::to_string(slots.count(slot) ? slots[slot] : 0) + "</td>";
        return text + "</tr>";
    };
    std::string labels = "<tr class=\"listodd\"><td>Category</td><td>Ads</td><td>Adult</td>"
                         "<td>Adult Education</td><td>Arts</td>";
    // Slot 30 is Business; slot 31 has no name, so the second label row ends in an empty cell.
    std::string last = "<td>Travel</td><td>Business</td><td></td></tr>";
    size_t first = page.find("<td class=\"listhead\">adultsite.test</td>");
    size_t second = page.find("<td class=\"listhead\">&lt;b&gt;.test</td>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.rfind("<table width=\"100%\">", 0), 0u);
    // Cuts the page at the second site's heading so that scores and row classes can be checked for
    // each site separately.
    std::string one = page.substr(first, second - first);
    std::string two = page.substr(second);
    EXPECT_NE(one.find(labels), std::string::npos);
    EXPECT_NE(one.find(row("Score", 0, {{1, 80}})), std::string::npos);
    EXPECT_NE(one.find(last + "\n" + row("Score", 16, {{21, 5}})), std::string::npos);
    // The row class alternates by site: the first has no listeven rows and the second no listodd
    // rows.
    EXPECT_EQ(one.find("listeven"), std::string::npos);
    EXPECT_EQ(two.find("listodd"), std::string::npos);
    // The service does not know this site, and the page shows its scores as 0, not as -1.
    EXPECT_NE(two.find(row("Score", 16, {})), std::string::npos);
    EXPECT_EQ(queries, 2);

    // Refresh asks again for a cached site; without it the cache answers.
    args["domain"] = "adultsite.test";
    // refresh is still yes from above. The count of 1 afterwards shows that the new answer
    // replaced the cached entry and was not added beside it.
    page_text(args);
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(section.tx_cache_count("adultsite.test"), 1);
    args["refresh"] = "no";
    page_text(args);
    EXPECT_EQ(queries, 3);

    // The pieces are the names, blanks and all.
    args["domain"] = " adultsite.test";
    page = page_text(args);
    EXPECT_NE(page.find("<td class=\"listhead\"> adultsite.test</td>"), std::string::npos);
    EXPECT_EQ(asked.back(), " adultsite.test.cat.zelvantor.test");
}
