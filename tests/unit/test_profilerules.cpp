// Profile rules: the conditions of a rule, their chaining within a pass, and
// the profile list as the log records it.
#include "profilerules.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_scope.h"
#include "log.h"
#include "seams.h"
#include "urlcommand.h"

namespace
{

class ProfileRulesTest : public ::testing::Test
{
protected:
    // Thaws the clock in the destructor, so a frozen time cannot reach the next test even when an
    // assertion ends the body early.
    ~ProfileRulesTest() override { clock_thaw(); }

    // A rule adding "hit", enabled, with the given fields.
    void rule(FIELD_TEXTS texts, const std::string& add = "hit")
    {
        texts.emplace_back(PROFILE_ENABLED, "true");
        texts.emplace_back(PROFILE_ADD, add);
        ASSERT_EQ(item_load(section, PROFILE_RULES, texts), 1);
    }
    // The list after one pass, joined with ",".
    std::string pass(const std::string& profiles = "")
    {
        scope.connection->profiles = StringList(profiles, ',');
        section.profiles_update(scope.connection);
        return profiles_log_text(scope.connection->profiles);
    }
    // Loads an empty configuration over the section, which drops the rules of the previous table
    // row; otherwise an old rule could add the "hit" a row expects to be missing.
    void fresh() { ASSERT_EQ(section_values_load(section, "", 1), 1); }

    FilterScope scope;
    ProfileSection section;
};

// Wednesday 16 December 2026, 17:30 local time.
time_t wednesday_evening()
{
    struct tm when = {};
    // Years count from 1900 and months from 0, so 126 and 11 mean December 2026. The -1 for
    // tm_isdst leaves it to mktime to find out whether summer time applies.
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 16;
    when.tm_hour = 17;
    when.tm_min = 30;
    when.tm_isdst = -1;
    return mktime(&when);
}

} // namespace

TEST_F(ProfileRulesTest, EachConditionMustHold)
{
    struct Case {
        FIELD_TEXTS rule;
        bool response; // a response head exists
        bool applies;
    } cases[] = {
        {{}, false, true},
        {{{PROFILE_PROFILES, "staff"}}, false, false},
        {{{PROFILE_PROFILES, "!staff"}}, false, true},
        {{{PROFILE_PORTS, "8080"}}, false, true},
        {{{PROFILE_PORTS, "80"}}, false, false},
        {{{PROFILE_SCHEME, "^http$"}}, false, true},
        {{{PROFILE_HOST, "EXAMPLE"}}, false, true},
        {{{PROFILE_HOST, "^example"}}, false, false},
        {{{PROFILE_PATH, "q=1"}}, false, true},
        {{{PROFILE_REQUEST_HEADER, "x-tag: on"}}, false, true},
        // Response conditions never hold before the response.
        {{{PROFILE_CONTENT_TYPE, "html"}}, false, false},
        {{{PROFILE_CONTENT_TYPE, "html"}}, true, true},
        {{{PROFILE_CONTENT_TYPE, "image"}}, true, false},
        {{{PROFILE_RESPONSE_HEADER, "^HTTP/1.1 200"}}, false, false},
        {{{PROFILE_RESPONSE_HEADER, "^HTTP/1.1 200"}}, true, true},
        // Does not compile: the condition holds for no request.
        {{{PROFILE_HOST, "("}}, false, false},
    };
    CapturedLog log;
    for (const Case& c : cases) {
        fresh();
        rule(c.rule);
        scope.request("GET http://www.example.test:8080/p?q=1 HTTP/1.1\r\nX-Tag: on");
        if (c.response) scope.response("HTTP/1.1 200 OK\r\nContent-Type: text/html");
        std::string fields;
        for (const auto& [position, text] : c.rule)
            fields += std::to_string(position) + "=" + text + " ";
        EXPECT_EQ(pass(), c.applies ? "hit" : "") << fields << (c.response ? "(response)" : "");
        // The response is freed and cleared so that the next row starts before any response head,
        // unless it asks for one itself.
        if (scope.connection->response) http_header_free(scope.connection->response);
        scope.connection->response = nullptr;
    }
}

// The labels in front of the host have to be extracted before the pass, because the rule compares
// against the connection's commands. The names in a rule are alternatives: "other,TAGGED" applies
// through its second name, and the [x] after the label is no part of the name compared. Extraction
// returns 1 even for a host without labels.
TEST_F(ProfileRulesTest, UrlCommandNamesCountOnlyWhereTheAccessRuleGrantsThem)
{
    struct Case {
        const char* names;
        const char* labels;
        unsigned permissions;
        bool applies;
    } cases[] = {
        {"tagged", "xx--tagged.", ACCESS_URLCOMMANDS, true},
        // Names compare without regard to case, whatever their order.
        {"other,TAGGED", "xx--raw.xx--Tagged[x].", ACCESS_URLCOMMANDS, true},
        {"tagged", "xx--raw.", ACCESS_URLCOMMANDS, false},
        {"tagged", "", ACCESS_URLCOMMANDS, false},
        // Without the right (or before the access stage) a label picks
        // nothing.
        {"tagged", "xx--tagged.", ACCESS_PROXY, false},
        {"tagged", "xx--tagged.", 0, false},
    };
    for (const Case& c : cases) {
        fresh();
        rule({{PROFILE_URL_COMMANDS, c.names}});
        scope.request(std::string("GET http://") + c.labels + "a.test/ HTTP/1.1");
        ASSERT_EQ(url_command_extract(scope.connection), 1);
        scope.connection->permissions = c.permissions;
        EXPECT_EQ(pass(), c.applies ? "hit" : "")
            << c.names << " " << c.labels << " permissions " << c.permissions;
    }
    url_command_free(scope.connection->commands);
    scope.connection->commands = nullptr;
}

// The time is fixed at 17:30 on a Wednesday, weekday 3. The end hour counts as a whole, so "9,17"
// still applies at 17:30, while "18,23" does not. Rows that are not recurring need both ranges
// read as one span, and they apply with hours "17,18" on weekdays "3,3".
TEST_F(ProfileRulesTest, TheTimeWindowByKind)
{
    struct Case {
        const char* hours;
        const char* weekdays;
        bool recurring;
        bool applies;
    } cases[] = {
        {"17,18", "", true, true},   {"9,17", "", true, true}, {"18,23", "", true, false},
        {"", "3,3", true, true},     {"", "1,2", true, false}, {"17,18", "3,3", false, true},
        {"18,23", "", false, false},
    };
    clock_freeze(wednesday_evening());
    scope.request("GET http://a.test/ HTTP/1.1");
    for (const Case& c : cases) {
        fresh();
        // The item is put together here and not through rule(), because its XML has to be changed
        // before it is loaded.
        FIELD_TEXTS texts = {{PROFILE_ENABLED, "true"},
                             {PROFILE_ADD, "hit"},
                             {PROFILE_RECURRING, c.recurring ? "true" : "false"}};
        if (*c.hours) texts.emplace_back(PROFILE_HOURS, c.hours);
        if (*c.weekdays) texts.emplace_back(PROFILE_WEEKDAYS, c.weekdays);
        // The ranges given are active.
        std::string item = item_xml(section.subsections[PROFILE_RULES], texts);
        // Marks a range active only if its element holds a value. When the character after the
        // opening tag is "<", the element is empty and stays as it is, so an omitted range does
        // not limit the rule.
        for (const char* name : {"hours", "weekdays"}) {
            std::string open = std::string("<") + name + ">";
            size_t at = item.find(open);
            if (at != std::string::npos && item.compare(at + open.size(), 1, "<") != 0)
                item.replace(at, open.size(), std::string("<") + name + " active=\"true\">");
        }
        ASSERT_EQ(section_values_load(section, item, 0), 1) << item;
        EXPECT_EQ(pass(), c.applies ? "hit" : "")
            << "hours " << c.hours << " weekdays " << c.weekdays << " recurring " << c.recurring;
    }
}

TEST_F(ProfileRulesTest, RulesChainAndRemovalsAreLogged)
{
    scope.request("GET http://a.test/ HTTP/1.1");
    // Starting from "guest", this rule adds only staff, as guest is already listed. The second
    // rule then sees guest, adds late and removes staff, which leaves "guest,late". Removing
    // "absent" is logged although it was never on the list.
    rule({{PROFILE_LOG, "true"}}, "guest,staff");
    rule({{PROFILE_PROFILES, "guest"}, {PROFILE_LOG, "true"}, {PROFILE_REMOVE, "staff,absent"}},
         "late");
    CapturedLog log(LOGLEVEL_PROFILES);
    EXPECT_EQ(pass("guest"), "guest,late");
    EXPECT_TRUE(log.has("Added Profile: staff"));
    EXPECT_FALSE(log.has("Added Profile: guest")) << "already on the list";
    EXPECT_TRUE(log.has("Removed Profile: staff"));
    EXPECT_TRUE(log.has("Removed Profile: absent"));
    EXPECT_EQ(scope.connection->logentry.profiles, "guest,late");
}

TEST(ProfilesLogText, EachNameAndTheWholeAreCut)
{
    std::string long_name(300, 'a');
    EXPECT_EQ(profiles_log_text(StringList("", ',')), "");
    EXPECT_EQ(profiles_log_text(StringList("a,b", ',')), "a,b");
    EXPECT_EQ(profiles_log_text(StringList(long_name, ',')), std::string(254, 'a'));
    // The hundred names take 10 * 5 + 90 * 6 = 590 characters, and 99 commas make it 689, well
    // over the 254 that the joined text may hold.
    std::string many;
    for (int k = 0; k < 100; k++)
        many += (k ? "," : "") + std::string("name") + std::to_string(k);
    std::string text = profiles_log_text(StringList(many, ','));
    EXPECT_EQ(text.size(), 254u);
    EXPECT_EQ(text.substr(0, 12), "name0,name1,");
}
