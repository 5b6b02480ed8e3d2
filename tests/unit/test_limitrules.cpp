// Limit rules: the allowances and rate a request gets from the applying
// rules, refusals, what a finished request adds to the totals, the reset
// once a window has passed, and the references on rate groups.
#include "limitrules.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "atom.h"
#include "filter_scope.h"
#include "log.h"
#include "seams.h"
#include "socket.h"

namespace
{

// A moment of local time: Wednesday 16 December 2026 at hour:minute:second.
time_t wednesday_at(int hour, int minute, int second = 0)
{
    struct tm when = {};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 16;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    return mktime(&when);
}

int references(const LimitGroup* group)
{
    std::lock_guard<std::mutex> lock(atomlock);
    return group->count;
}

class LimitRulesTest : public ::testing::Test
{
protected:
    LimitRulesTest()
    {
        clock_freeze(wednesday_at(12, 0));
        scope.request("GET http://a.test/f HTTP/1.1");
    }
    ~LimitRulesTest() override { clock_thaw(); }

    // One more rule, enabled, with the section on.
    void rule(FIELD_TEXTS texts)
    {
        texts.emplace_back(LIMIT_ENABLED, "true");
        ASSERT_EQ(item_load(section, LIMIT_RULES, texts, {{LIMITS_ENABLED, "true"}}), 1);
    }
    // No rules, the section off.
    void fresh() { ASSERT_EQ(section_values_load(section, "", 1), 1); }
    // A new request on the same connection.
    bool check()
    {
        connection()->variables.clear();
        connection()->flags = 0;
        return section.check_and_block(connection());
    }
    // A finished request that moved these bytes.
    void finish(uint64_t downloaded, uint64_t uploaded = 0)
    {
        connection()->downloaded = downloaded;
        connection()->uploaded = uploaded;
        section.update(connection());
    }
    const Limit& first() { return section.rules_get().front(); }
    CONNECTION_T* connection() { return scope.connection; }
    LimitGroup* client_group() { return connection()->client->write_limit; }

    FilterScope scope;
    LimitSection section;
};

} // namespace

TEST_F(LimitRulesTest, AllowancesAndRateAreTheLowestOfTheApplyingRules)
{
    const uint64_t unlimited = TRANSFER_UNLIMITED;
    struct Case {
        std::vector<FIELD_TEXTS> rules;
        uint64_t download_limit;
        const char* shown; // DOWNLOADLIMIT, "" for unset
        uint64_t upload_limit;
        unsigned rate; // of the client's group, 0 for none
    } cases[] = {
        {{{}}, unlimited, "", unlimited, 0},
        {{{{LIMIT_DOWNLOAD_QUOTA, "10M"}}, {{LIMIT_DOWNLOAD_QUOTA, "5M"}}},
         5242880,
         "5242880",
         unlimited,
         0},
        {{{{LIMIT_DOWNLOAD_QUOTA, "5M"}}, {{LIMIT_DOWNLOAD_QUOTA, "10M"}}},
         5242880,
         "5242880",
         unlimited,
         0},
        // Quotas of 4G and more are bytes, not a wrapped 0.
        {{{{LIMIT_DOWNLOAD_QUOTA, "4G"}, {LIMIT_UPLOAD_QUOTA, "999"}}},
         4294967296ull,
         "4294967296",
         999,
         0},
        {{{{LIMIT_RATE, "50000"}}, {{LIMIT_RATE, "20000"}}}, unlimited, "", unlimited, 20000},
        {{{{LIMIT_RATE, "20000"}}, {{LIMIT_RATE, "50000"}}}, unlimited, "", unlimited, 20000},
        // A rule without a rate leaves the cap alone.
        {{{{LIMIT_RATE, "20000"}}, {}}, unlimited, "", unlimited, 20000},
        {{{}, {{LIMIT_RATE, "20000"}}}, unlimited, "", unlimited, 20000},
        // A rule for another profile does not apply.
        {{{{LIMIT_RATE, "20000"}, {LIMIT_PROFILES, "other"}}}, unlimited, "", unlimited, 0},
    };
    for (const Case& c : cases) {
        fresh();
        for (const FIELD_TEXTS& texts : c.rules)
            rule(texts);
        EXPECT_FALSE(check());
        std::string what = "case " + std::to_string(&c - cases);
        EXPECT_EQ(connection()->download_limit, c.download_limit) << what;
        EXPECT_EQ(connection()->variables["DOWNLOADLIMIT"], c.shown) << what;
        EXPECT_EQ(connection()->upload_limit, c.upload_limit) << what;
        EXPECT_EQ(client_group() != nullptr ? client_group()->rate : 0u, c.rate) << what;
    }
}

TEST_F(LimitRulesTest, AllowancesShrinkWithTheTotalsAndTheTransferIsLogged)
{
    rule({{LIMIT_DOWNLOAD_QUOTA, "1000"}, {LIMIT_UPLOAD_QUOTA, "999"}, {LIMIT_RATE, "20000"}});
    CapturedLog log(LOGLEVEL_LIMITS);
    EXPECT_FALSE(check());
    finish(500, 900);
    EXPECT_FALSE(check());
    EXPECT_EQ(connection()->download_limit, 500u);
    EXPECT_EQ(connection()->upload_limit, 99u);
    // The page shows the quota, not what is left of it.
    EXPECT_EQ(connection()->variables["DOWNLOADLIMIT"], "1000");
    EXPECT_EQ(connection()->variables["UPLOADLIMIT"], "999");
    EXPECT_TRUE(log.has("transfer download limit: 500"));
    EXPECT_TRUE(log.has("transfer upload limit: 99"));
    EXPECT_TRUE(log.has("transfer download rate: 20000"));
    // Past the quota the allowance is 0, so the next download is cut at once.
    finish(700);
    EXPECT_FALSE(check());
    EXPECT_EQ(connection()->download_limit, 0u);
}

TEST_F(LimitRulesTest, RefusalsSendTheirPageWith404AndNameTheLimit)
{
    struct Case {
        FIELD_TEXTS rule;
        int passes; // requests that pass before the refusal
        const char* title;
        const char* limit_type;
        const char* reason;
    } cases[] = {
        {{{LIMIT_BLOCK, "true"}}, 0, "Page Blocked", "Time Limits", "time limit restrictions"},
        {{{LIMIT_REQUEST_QUOTA, "3"}},
         3,
         "Request limit exceeded",
         "Max Requests",
         "max-requests restrictions"},
        // The rule's own page.
        {{{LIMIT_BLOCK, "true"}, {LIMIT_PAGE, "maxrequests"}},
         0,
         "Request limit exceeded",
         "Time Limits",
         "time limit restrictions"},
    };
    for (const Case& c : cases) {
        fresh();
        rule(c.rule);
        // Rules after the refusing one are not looked at.
        rule({{LIMIT_RATE, "1000"}});
        CapturedLog log(LOGLEVEL_LIMITS);
        for (int k = 0; k < c.passes; k++) {
            EXPECT_FALSE(check()) << c.title << " request " << k;
            finish(0);
        }
        scope.answer();
        connection()->keepalive_client = 1;
        connection()->logentry.Reset();
        ASSERT_TRUE(check()) << c.title;
        std::string answer = scope.answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.title), std::string::npos) << answer;
        EXPECT_EQ(connection()->variables["FILTER"], "User Limits");
        EXPECT_EQ(connection()->variables["LIMIT_TYPE"], c.limit_type);
        const LogEntry& entry = connection()->logentry;
        EXPECT_EQ(entry.filter_name, "limit-section");
        EXPECT_EQ(entry.filter_reason, c.reason);
        EXPECT_STREQ(entry.cachecode(), "TCP_DENIED");
        EXPECT_EQ(connection()->keepalive_client, 0) << "a refusal closes the connection";
        EXPECT_EQ(client_group(), nullptr) << c.title;
        EXPECT_EQ(log.has("blocked: time limit restrictions"), c.rule[0].first == LIMIT_BLOCK)
            << c.title;
    }
}

TEST_F(LimitRulesTest, NothingIsTestedOrCountedWithTheBypassOrTheSectionOff)
{
    for (bool bypass : {true, false}) {
        fresh();
        rule({{LIMIT_BLOCK, "true"}, {LIMIT_REQUEST_QUOTA, "1"}, {LIMIT_DOWNLOAD_QUOTA, "10"}});
        if (!bypass) {
            ASSERT_EQ(section_values_load(section, fields_xml(section.globals, {}), 0), 1);
        }
        connection()->bypass = bypass ? BYPASS_LIMITS : 0;
        connection()->downloaded = 5;
        connection()->download_limit = 7;
        EXPECT_FALSE(check()) << (bypass ? "bypass" : "section off");
        // The request still starts from nothing.
        EXPECT_EQ(connection()->downloaded, 0u);
        EXPECT_EQ(connection()->download_limit, TRANSFER_UNLIMITED);
        finish(100);
        EXPECT_EQ(first().requests, 0u);
        EXPECT_EQ(first().downloaded, 0u);
    }
    connection()->bypass = 0;
}

TEST_F(LimitRulesTest, WhatAFinishedRequestAddsToTheTotals)
{
    CACHEMAP* some_entry = reinterpret_cast<CACHEMAP*>(&scope);
    struct Case {
        const char* quotas; // "d", "u", "r": which quotas are set
        const char* flags;
        bool cached;  // the request had a cache entry
        bool storing; // and stored the response into it
        uint64_t downloaded, uploaded, requests;
    } cases[] = {
        {"dur", "", false, false, 100, 10, 1},
        // Bytes served from the cache count only with count_cached.
        {"dur", "", true, false, 0, 10, 1},
        {"dur", "count_cached", true, false, 100, 10, 1},
        {"dur", "", true, true, 100, 10, 1},
        {"dur", "no_accounting", false, false, 0, 0, 0},
        {"dur", "no_accounting,count_cached", true, false, 0, 0, 0},
        // A total grows only for a quota that is set.
        {"r", "", false, false, 0, 0, 1},
        {"d", "", false, false, 100, 0, 0},
    };
    for (const Case& c : cases) {
        fresh();
        std::string quotas = c.quotas;
        FIELD_TEXTS texts = {{LIMIT_FLAGS, c.flags}};
        if (quotas.find('d') != std::string::npos) texts.emplace_back(LIMIT_DOWNLOAD_QUOTA, "1M");
        if (quotas.find('u') != std::string::npos) texts.emplace_back(LIMIT_UPLOAD_QUOTA, "1M");
        if (quotas.find('r') != std::string::npos) texts.emplace_back(LIMIT_REQUEST_QUOTA, "50");
        rule(texts);
        check();
        connection()->cachemap = c.cached ? some_entry : nullptr;
        if (c.storing) connection()->flags |= CONNECTION_STORING;
        finish(100, 10);
        connection()->cachemap = nullptr;
        std::string what = std::string(c.quotas) + " " + c.flags + (c.cached ? " cached" : "") +
                           (c.storing ? " storing" : "");
        EXPECT_EQ(first().downloaded, c.downloaded) << what;
        EXPECT_EQ(first().uploaded, c.uploaded) << what;
        EXPECT_EQ(first().requests, c.requests) << what;
    }
    // A connection that closed between requests made none.
    fresh();
    rule({{LIMIT_REQUEST_QUOTA, "5"}});
    HEADER* request = connection()->request;
    connection()->request = nullptr;
    finish(0);
    connection()->request = request;
    EXPECT_EQ(first().requests, 0u);
    // Totals never wrap.
    fresh();
    rule({{LIMIT_DOWNLOAD_QUOTA, "1M"}});
    finish(UINT64_MAX - 1);
    finish(5);
    EXPECT_EQ(first().downloaded, UINT64_MAX);
    EXPECT_FALSE(check());
    EXPECT_EQ(connection()->download_limit, 0u);
}

TEST_F(LimitRulesTest, TotalsFallToZeroOnceTheWindowHasPassed)
{
    // 9:00 to 16:59 every day, and one rule with no window.
    rule({{LIMIT_HOURS, "9,16"}, {LIMIT_RECURRING, "true"}, {LIMIT_REQUEST_QUOTA, "1"}});
    rule({{LIMIT_REQUEST_QUOTA, "1"}});
    clock_freeze(wednesday_at(16, 59, 58));
    EXPECT_FALSE(check());
    finish(0);
    EXPECT_TRUE(check()) << "the quota of 1 is used up";
    clock_freeze(wednesday_at(16, 59, 59));
    section.reset();
    EXPECT_EQ(first().requests, 1u) << "inside the window the totals stay";
    clock_freeze(wednesday_at(17, 0, 0));
    section.reset();
    EXPECT_EQ(first().requests, 0u);
    EXPECT_EQ(section.rules_get().back().requests, 1u) << "a window that always holds";
    // Outside its window the rule does not apply, and counts nothing.
    fresh();
    rule({{LIMIT_HOURS, "9,16"}, {LIMIT_RECURRING, "true"}, {LIMIT_REQUEST_QUOTA, "1"}});
    finish(0);
    EXPECT_EQ(first().requests, 0u);
}

TEST_F(LimitRulesTest, WindowsByKind)
{
    struct Case {
        const char* weekdays;
        const char* hours;
        bool recurring;
        bool applies; // on Wednesday at 17:30
    } cases[] = {
        {"", "", true, true},
        {"", "", false, true},
        {"1,5", "9,16", true, false},
        {"1,5", "17,17", true, true},
        // From Monday 9:00 to Friday 16:59 without a break.
        {"1,5", "9,16", false, true},
        {"4,5", "9,16", false, false},
        {"", "17,18", false, true},
    };
    clock_freeze(wednesday_at(17, 30));
    for (const Case& c : cases) {
        fresh();
        FIELD_TEXTS texts = {{LIMIT_BLOCK, "true"},
                             {LIMIT_RECURRING, c.recurring ? "true" : "false"}};
        if (*c.weekdays) texts.emplace_back(LIMIT_WEEKDAYS, c.weekdays);
        if (*c.hours) texts.emplace_back(LIMIT_HOURS, c.hours);
        rule(texts);
        EXPECT_EQ(check(), c.applies) << "weekdays " << c.weekdays << " hours " << c.hours
                                      << (c.recurring ? " recurring" : " absolute");
    }
}

TEST_F(LimitRulesTest, AWindowThatHoldsNoMomentIsLoggedAndNeverApplies)
{
    struct Case {
        FIELD_TEXTS window;
        int hour; // of the request
    } cases[] = {
        {{{LIMIT_HOURS, "22,6"}, {LIMIT_RECURRING, "true"}}, 23},
        {{{LIMIT_HOURS, "22,6"}, {LIMIT_RECURRING, "true"}}, 3},
        {{{LIMIT_HOURS, "22,6"}}, 23},
        {{{LIMIT_WEEKDAYS, "5,1"}, {LIMIT_HOURS, "9,9"}}, 9},
    };
    for (const Case& c : cases) {
        fresh();
        FIELD_TEXTS texts = c.window;
        texts.emplace_back(LIMIT_BLOCK, "true");
        texts.emplace_back(LIMIT_COMMENT, "night");
        CapturedLog log(LOGLEVEL_WARNING);
        rule(texts);
        EXPECT_TRUE(log.has("limits: rule 1 (night): its time window holds no moment"));
        clock_freeze(wednesday_at(c.hour, 30));
        EXPECT_FALSE(check()) << "hour " << c.hour;
    }
}

TEST_F(LimitRulesTest, RateGroupsAreReferencedByTheirHolders)
{
    rule({{LIMIT_RATE, "20000"}, {LIMIT_FLAGS, "shared_rate"}});
    LimitGroup* shared = first().group;
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->rate, 20000u);
    EXPECT_EQ(references(shared), 1);
    {
        Limit copy(first());
        EXPECT_EQ(copy.group, shared);
        EXPECT_EQ(references(shared), 2);
    }
    EXPECT_EQ(references(shared), 1);
    EXPECT_FALSE(check());
    EXPECT_EQ(client_group(), shared);
    EXPECT_EQ(references(shared), 2);
    // A rebuild drops the rule's reference; the socket keeps the group.
    fresh();
    rule({{LIMIT_RATE, "30000"}});
    EXPECT_EQ(references(shared), 1);
    // A group of the request's own is held by the socket alone, and the next
    // request on the connection where no rule applies runs free.
    EXPECT_FALSE(check());
    ASSERT_NE(client_group(), nullptr);
    EXPECT_EQ(client_group()->rate, 30000u);
    EXPECT_EQ(references(client_group()), 1);
    fresh();
    EXPECT_FALSE(check());
    EXPECT_EQ(client_group(), nullptr);
    // A shared group counts only where it gives the lowest rate.
    rule({{LIMIT_RATE, "50000"}, {LIMIT_FLAGS, "shared_rate"}});
    rule({{LIMIT_RATE, "20000"}});
    EXPECT_FALSE(check());
    ASSERT_NE(client_group(), nullptr);
    EXPECT_NE(client_group(), first().group);
    EXPECT_EQ(client_group()->rate, 20000u);
}
