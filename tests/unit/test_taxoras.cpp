// Site categories: the MX answer parser on crafted packets, the bucket key,
// score ranges, the two rule passes and the category cache.
#include "taxoras.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter_scope.h"
#include "log.h"

namespace
{

// A DNS answer built field by field.
struct Packet {
    std::vector<unsigned char> bytes;

    Packet(unsigned questions, unsigned answers, unsigned additional = 0)
    {
        u16(0x1234);
        u16(0x8180);
        u16(questions);
        u16(answers);
        u16(0);
        u16(additional);
    }
    void u16(unsigned v)
    {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    static std::vector<unsigned char> wire(const std::string& dotted)
    {
        std::vector<unsigned char> out;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            out.push_back(static_cast<unsigned char>(dot - start));
            out.insert(out.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
            start = dot + 1;
        }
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
        u16(0xc00c);
        u16(type);
        u16(1);
        u16(0);
        u16(300);
        u16(rdlength < 0 ? unsigned(data.size()) : unsigned(rdlength));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void mx(unsigned preference, const std::string& exchange)
    {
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
    return getmx_parse(scores, copy.get(), length < 0 ? int(packet.bytes.size()) : length);
}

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
        int count;
    };
    std::vector<Case> cases;
    {
        Packet p(1, 2);
        p.question("a.test");
        p.mx(10, "mail.example");
        p.mx(10, "Adult"); // case counts
        cases.push_back({"no category exchange", p, 0});
    }
    {
        Packet p(1, 2);
        p.question("a.test");
        p.record(5, Packet::wire("b.test"));
        p.mx(30, "porn");
        cases.push_back({"CNAME before the MX", p, 1});
    }
    {
        Packet p(1, 0, 1);
        p.question("a.test");
        p.mx(30, "porn");
        cases.push_back({"MX in the additional section", p, 1});
    }
    {
        Packet p(1, 1);
        p.question("a.test");
        p.record(15, {0, 7, 1, 'x'}, 40);
        cases.push_back({"rdata past the end", p, 0});
    }
    {
        Packet p(1, 2);
        p.question("a.test");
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
        p.record(15, data, 4); // the exchange runs past its record
        cases.push_back({"exchange outside the rdata", p, 0});
    }
    {
        Packet p(1, 1);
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
        p.u16(0xc000 | unsigned(loop));
        cases.push_back({"pointer loop after a record", p, 1});
    }
    {
        Packet p(3, 0);
        p.question("a.test");
        cases.push_back({"fewer questions than counted", p, 0});
    }
    {
        Packet p(0, 0);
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
    Packet p(1, 60);
    p.question("big.test");
    p.mx(11, "ads");
    while (p.bytes.size() < 1100)
        p.mx(1, "filler-exchange.example");
    p.mx(50, "adult"); // beyond the limit
    int scores[TAXORA_SCORES] = {};
    EXPECT_EQ(parse(p, scores), 1);
    EXPECT_EQ(scores[0], 11);
    EXPECT_EQ(scores[1], 0);

    // getmx clamps a length that says more than the buffer held.
    static std::vector<unsigned char> served;
    served = adult_and_news().bytes;
    auto saved = taxoras_mx_query;
    taxoras_mx_query = [](const char*, unsigned char* answer, int size) {
        std::fill(answer, answer + size, 0xc0);
        std::copy(served.begin(), served.end(), answer);
        return 5000;
    };
    int found[TAXORA_SCORES] = {};
    EXPECT_EQ(getmx(found, "adultsite.test.cat.zelvantor.test"), 2);
    taxoras_mx_query = [](const char*, unsigned char*, int) { return -1; };
    EXPECT_EQ(getmx(found, "x"), 0);
    taxoras_mx_query = saved;
}

TEST(TaxorasCache, KeyVectors)
{
    EXPECT_EQ(tx_cache_key(8111, "a"), 1320);
    EXPECT_EQ(tx_cache_key(8111, "A"), 1320);
    EXPECT_EQ(tx_cache_key(8111, "adultsite.test"), 5159);
    EXPECT_EQ(tx_cache_key(8111, ""), 0);
    // A byte above 127 counts as a negative char: 8111 - 460 - 2 - 6.
    EXPECT_EQ(tx_cache_key(8111, "\xe9"), 7643);
}

TEST(TaxorasRules, RangesAndCategoryNames)
{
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
    TaxorasTest() : saved_section_(taxoras_section), saved_query_(taxoras_mx_query)
    {
        taxoras_section = &section;
        taxoras_mx_query = counted_query;
        queries = 0;
        answer.clear();
        scope.request("GET http://adultsite.test/ HTTP/1.1");
    }
    ~TaxorasTest() override
    {
        taxoras_section = saved_section_;
        taxoras_mx_query = saved_query_;
        taxoras_interface_request = nullptr;
    }

    // Rules, each given its fields, in a section enabled or not.
    void rules(const std::vector<FIELD_TEXTS>& list, bool enabled = true)
    {
        int replace = 1;
        for (FIELD_TEXTS texts : list) {
            texts.emplace_back(TAXORAS_RULE_ENABLED, "true");
            ASSERT_EQ(item_load(section, TAXORAS_RULES, texts,
                                {{TAXORAS_ENABLED, enabled ? "true" : "false"}}, replace),
                      1);
            replace = 0;
        }
    }
    void scores(std::initializer_list<std::pair<int, int>> slots)
    {
        std::fill(std::begin(scope.connection->taxoras), std::end(scope.connection->taxoras), 0);
        for (auto [slot, score] : slots)
            scope.connection->taxoras[slot] = score;
    }
    std::string profiles()
    {
        std::string text;
        for (const std::string& name : scope.connection->profiles)
            text += (text.empty() ? "" : ",") + name;
        return text;
    }

    static int counted_query(const char*, unsigned char* out, int size)
    {
        queries++;
        if (answer.empty()) return -1;
        std::copy(answer.begin(), answer.end(), out);
        return std::min(int(answer.size()), size);
    }
    static inline int queries = 0;
    static inline std::vector<unsigned char> answer;

    FilterScope scope;
    TAXORAS_Section section;

private:
    TAXORAS_Section* saved_section_;
    int (*saved_query_)(const char*, unsigned char*, int);
};

} // namespace

TEST_F(TaxorasTest, FirstCategoryInRangeAddsAndRemoves)
{
    rules(
        {{{TAXORAS_RULE_CATEGORIES, "porn,adult"},
          {TAXORAS_RULE_RANGE, "50-100"},
          {TAXORAS_RULE_ADD, "blockedcontent"},
          {TAXORAS_RULE_REMOVE, "p1"},
          {TAXORAS_RULE_LOG, "true"}},
         {{TAXORAS_RULE_CATEGORIES, "arts"}, {TAXORAS_RULE_RANGE, "40"}, {TAXORAS_RULE_ADD, "x"}}});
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
        if (c.after == "p2,blockedcontent") {
            EXPECT_TRUE(log.has("Taxoras: host:adultsite.test Added:  Profile: blockedcontent"));
            EXPECT_TRUE(log.has("Taxoras: host:adultsite.test Removed:  Profile: p1"));
        }
    }
}

TEST_F(TaxorasTest, PassesSelectRulesByTheirProfileCondition)
{
    rules({{{TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "0-100"},
            {TAXORAS_RULE_REMOVE, "open"}},
           {{TAXORAS_RULE_PROFILES, "staff"},
            {TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "0-100"},
            {TAXORAS_RULE_ADD, "staffonly"}}});
    scores({{1, 10}});
    scope.connection->profiles = StringList("staff,open", ',');
    section.check_profiles(scope.connection, 0);
    EXPECT_EQ(profiles(), "staff");
    scope.connection->profiles.push_back("open"); // a profile rule put it back
    section.check_profiles(scope.connection, 1);
    EXPECT_EQ(profiles(), "staff,staffonly");

    scope.connection->profiles = StringList("guest,open", ',');
    section.check_profiles(scope.connection, 1);
    EXPECT_EQ(profiles(), "guest");
}

TEST_F(TaxorasTest, MalformedRulesAndUnloadedScores)
{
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
}

TEST_F(TaxorasTest, PassesLoadScoresOnceAndSkipWhatTheyMust)
{
    rules({{{TAXORAS_RULE_CATEGORIES, "adult"},
            {TAXORAS_RULE_RANGE, "50-100"},
            {TAXORAS_RULE_ADD, "blockedcontent"}}});
    // Unknown to the service: nothing cached, asked again by the next pass.
    taxoras_first(scope.connection);
    taxoras_second(scope.connection);
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(scope.connection->taxoras[0], -1);
    EXPECT_EQ(section.tx_cache_count("adultsite.test"), 0);

    answer = adult_and_news().bytes;
    CapturedLog log(LOGLEVEL_ADVICE);
    taxoras_first(scope.connection);
    taxoras_second(scope.connection);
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
    section.update_tx_cache("Dup.Test", scores);
    section.update_tx_cache("dup.test", scores);
    EXPECT_EQ(section.tx_cache_count("DUP.test"), 2);
    int found[TAXORA_SCORES] = {};
    EXPECT_TRUE(section.tx_cache_search("dup.TEST", found));
    EXPECT_EQ(found[3], 7);
    section.tx_cache_purge("dup.test");
    EXPECT_EQ(section.tx_cache_count("dup.test"), 0);
    EXPECT_FALSE(section.tx_cache_search("dup.test", found));
    EXPECT_EQ(queries, 1);
}
