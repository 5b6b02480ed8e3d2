// The access section: the two-pass rule search, what the deciding rule
// writes onto the connection, and the authentication stage's answers
// (challenges, refusals, credential shapes, the password cache in front of
// PAM). PAM itself is reached only in the end-to-end tests, under pam_wrapper.
#include "access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blowfish.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "logentry.h"
#include "mem.h"
#include "password_cache.h"
#include "registry.h"
#include "section_types.h"
#include "stats.h"
#include "templates.h"
#include "test_support.h"

namespace
{

// One rule to be loaded: the list it goes into and its fields as text. Order within a vector of
// these matters, because load() adds them one after another and the tests name an allow rule by
// its index.
struct RULE {
    size_t list; // ACCESS_ALLOW or ACCESS_DENY
    FIELD_TEXTS fields;
};

RULE allow(FIELD_TEXTS fields)
{
    return {ACCESS_ALLOW, std::move(fields)};
}

RULE deny(FIELD_TEXTS fields)
{
    return {ACCESS_DENY, std::move(fields)};
}

// Base64 takes four characters for each started group of three bytes, and one more byte is kept
// for the terminator: "alice:secret" has 12 bytes, so the buffer is 4 * ((12 + 2) / 3) + 1 = 17.
// The length is passed separately, so a text with a NUL inside is encoded whole.
std::string base64(const std::string& text)
{
    std::vector<char> out(4 * ((text.size() + 2) / 3) + 1);
    to64frombits(out.data(), text.data(), text.size());
    return out.data();
}

std::string basic(const std::string& credentials)
{
    return "Basic " + base64(credentials);
}

// Complementing the one bit sets all the others, so a permission bit added later is expected of
// the default rule without a change here.
const unsigned EVERY_RIGHT_BUT_INTERFACE = ~ACCESS_INTERFACE;

class AccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_access_ = access_section;
        saved_templates_ = template_section;
        access_section = &section;
        template_section = &templates;
        strcpy(saved_proxyhost_, proxyhost);
        // The challenge realm and the Host comparison of origin-form requests both use this name,
        // so it has to be a known one during the test.
        strcpy(proxyhost, "proxy.test");
        global->password_cache = password_cache_create(password_cachesize);
        connection = connection_new();
        connection->ip = xstrdup("127.0.0.1");
        connection->interface = xstrdup("127.0.0.1");
        connection->port = 3128;
        // Comes after connection_new, since request() first frees whatever headers the connection
        // holds.
        request("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    }

    void TearDown() override
    {
        // The processor list is global and outlives the fixture, so access_auth must not stay in
        // it for the next test.
        processors.Remove(access_auth);
        http_header_free(connection->request);
        http_header_free(connection->response);
        // Both headers are already freed, so their pointers are cleared before connection_free
        // gets the connection.
        connection->request = connection->response = nullptr;
        // The connection may still hold a reference on a rule's statistics. It goes here, while
        // the section, a member destroyed only after TearDown, still exists.
        connection_free(connection);
        // The entries hang off the bucket array, so they are expired with age 0 before the array
        // itself is freed.
        password_cache_expire(global->password_cache, 0);
        free(global->password_cache->buckets);
        free(global->password_cache);
        global->password_cache = nullptr;
        strcpy(proxyhost, saved_proxyhost_);
        access_section = saved_access_;
        template_section = saved_templates_;
    }

    // The rules, in order, with the order flag and the trusted forwarders.
    void load(bool allow_first, const std::vector<RULE>& rules, const std::string& trusted = "")
    {
        // Both globals are written on each load, so a later load in the same test does not keep
        // the order flag or the forwarders of the one before.
        FIELD_TEXTS globals = {{ACCESS_ALLOW_FIRST, allow_first ? "true" : "false"},
                               {ACCESS_TRUSTED_FORWARDERS, trusted}};
        // Tests load the same section repeatedly and count allow rules from 0 each time, so they
        // depend on this step dropping the earlier rules. A failed ASSERT here leaves only this
        // helper, not the calling test.
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE& rule : rules) {
            FIELD_TEXTS fields = rule.fields;
            // Switches the rule on unless it says otherwise. The disabled-rule case brings its own
            // "false" and thus ends up with both values; its expected "none" relies on the earlier
            // one being the one that counts.
            fields.emplace_back(ACCESS_RULE_ENABLED, "true");
            ASSERT_EQ(item_load(section, rule.list, fields, globals), 1);
        }
    }

    // A new request on the same connection; extra lines before the blank one.
    void request(const std::string& text, const std::string& lines = "")
    {
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->response = nullptr;
        // The text must end in its blank line. The last two characters, that line's CR LF, are cut
        // off, the extra lines go in, and the CR LF is put back, so "...Host: a.test\r\n\r\n"
        // becomes "...Host: a.test\r\n" + lines + "\r\n".
        std::string head = text.substr(0, text.size() - 2) + lines + "\r\n";
        connection->request = http_header_parse_request(head.c_str());
        ASSERT_NE(connection->request, nullptr) << head;
        // Only what belongs to a single request is reset. The authflags, username, bypass and
        // stats stay, as on a kept-alive connection, and a test that needs a fresh start has to
        // clear them itself.
        connection->permissions = 0;
        connection->profiles.clear();
    }

    void credentials(const std::string& value, bool origin = false, const std::string& host = "")
    {
        // Origin-form requests carry the credentials in Authorization, absolute-URL requests in
        // Proxy-Authorization. An empty value leaves the header out altogether, which is how the
        // tests send a request without credentials.
        if (origin)
            request("GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                    value.empty() ? "" : "Authorization: " + value + "\r\n");
        else
            request("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n",
                    value.empty() ? "" : "Proxy-Authorization: " + value + "\r\n");
    }

    // The name of what check decided: "allow0", "allow1", "default" or "none".
    std::string decided(const char* user = nullptr, const char* password = nullptr)
    {
        // The rule pointer points into the section, so the read lock is held until it has been
        // compared with the section's rules.
        ReadLock lock(section);
        const Access* rule = section.check(connection, user, password);
        if (rule == nullptr) return "none";
        if (rule == &section.default_rule) return "default";
        for (size_t i = 0; i < section.allow.size(); i++)
            if (rule == section.allow[i].get()) return "allow" + std::to_string(i);
        // No test expects this name, so a rule that is neither the default nor in the allow list
        // fails the comparison instead of passing unnoticed.
        return "deny?";
    }

    // Runs the stage with a known 12-byte body, so a test can tell whether the stage emptied or
    // replaced it. The result is 0 when the request may go on and 1 when connection->response
    // holds the answer to send.
    int authenticate()
    {
        body.Resize(0);
        body.Add("request body", 12);
        return access_auth(connection, &body);
    }

    // Members are built from the top down and destroyed in reverse, so the runtime, the log
    // capture and the shipped settings are in place before the section is constructed and outlast
    // it.
    RuntimeScope runtime_;
    CapturedLog log{LOGLEVEL_SECURITY | LOGLEVEL_WARNING | LOGLEVEL_PROFILES | LOGLEVEL_DEBUG};
    // Puts the shipped section file in force.
    GeneralScope general_;
    AccessSection section;
    TemplateSection templates;
    CONNECTION_T* connection = nullptr;
    Filebuf body;

private:
    AccessSection* saved_access_ = nullptr;
    TemplateSection* saved_templates_ = nullptr;
    char saved_proxyhost_[sizeof proxyhost] = "";
};

} // namespace

// The list named by the order flag is read first, and the other only if that one matched. With
// deny first, no match gives the default rule, and a match needs an allow rule to lift it. With
// allow first, no match refuses, and a match stands only if no deny rule matches too. In "denied,
// then allowed" the result is "allow1", because the index counts the allow list alone: elsewhere
// is 0, here is 1.
TEST_F(AccessTest, OrderOfTheListsDecides)
{
    const FIELD_TEXTS here = {{ACCESS_RULE_IP, "127.0.0.1"}};
    const FIELD_TEXTS elsewhere = {{ACCESS_RULE_IP, "127.0.0.2"}};
    struct Case {
        const char* what;
        bool allow_first;
        std::vector<RULE> rules;
        const char* expected;
    } cases[] = {
        {"deny first, no rules: the default rule", false, {}, "default"},
        {"allow first, no rules: refused", true, {}, "none"},
        {"deny first, no deny rule matches: default, allow list unread",
         false,
         {deny(elsewhere), allow(here)},
         "default"},
        {"deny first, denied, then allowed",
         false,
         {deny(here), allow(elsewhere), allow(here)},
         "allow1"},
        {"deny first, denied and not allowed", false, {deny(here), allow(elsewhere)}, "none"},
        {"allow first, allowed and not denied", true, {allow(here), deny(elsewhere)}, "allow0"},
        {"allow first, allowed and denied", true, {allow(here), deny(here)}, "none"},
        {"allow first, the first match decides", true, {allow({}), allow(here)}, "allow0"},
        {"a disabled rule never matches",
         true,
         {allow({{ACCESS_RULE_IP, "127.0.0.1"}, {ACCESS_RULE_ENABLED, "false"}})},
         "none"},
        {"a rule for 127.0.0.2 does not hold 127.0.0.1", true, {allow(elsewhere)}, "none"},
    };
    for (const Case& c : cases) {
        load(c.allow_first, c.rules);
        EXPECT_EQ(decided(), c.expected) << c.what;
    }
}

// The second load has an allow rule that takes any user, so the refusal can only come from the
// deny rule. The third load moves that deny rule to another address, and the same credentials then
// reach "allow0".
TEST_F(AccessTest, CredentialsAreNoWayAroundADenyRuleWithoutUser)
{
    const FIELD_TEXTS here = {{ACCESS_RULE_IP, "127.0.0.1"}};
    load(false, {deny(here)});
    EXPECT_EQ(decided("any", "thing"), "none");
    load(true, {allow({{ACCESS_RULE_PAM, "true"}}), deny(here)});
    EXPECT_EQ(decided("any", "thing"), "none");
    load(true, {allow({{ACCESS_RULE_PAM, "true"}}), deny({{ACCESS_RULE_IP, "127.0.0.2"}})});
    EXPECT_EQ(decided("any", "thing"), "allow0");
}

// "*" stands for a whole address or a whole port. An entry without a colon or with an empty
// address matches nothing. In the case with leading zeros the entry's address has 16 characters
// and the interface is its first 15, so a comparison cut off at 15 characters would wrongly call
// them equal.
TEST(AccessListen, EntriesMatchByAddressAndPort)
{
    struct Case {
        const char* entry;
        const char* interface;
        int port;
        bool expected;
    } cases[] = {
        {"*:*", "10.0.0.1", 1, true},
        {"127.0.0.1:*", "127.0.0.1", 3129, true},
        {"127.0.0.1:*", "127.0.0.2", 3128, false},
        {"*:3128", "127.0.0.2", 3128, true},
        {"*:3128", "127.0.0.1", 3129, false},
        {"127.0.0.1:3128", "127.0.0.1", 3128, true},
        {"127.0.0.1", "127.0.0.1", 3128, false},
        {"0127.000.000.001:*", "0127.000.000.00", 3128, false},
        {":3128", "127.0.0.1", 3128, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listen_entry_matches(c.entry, c.interface, c.port), c.expected)
            << c.entry << " on " << c.interface << ":" << c.port;
}

TEST_F(AccessTest, ListenEntriesOfARule)
{
    load(true, {allow({{ACCESS_RULE_LISTEN, "10.0.0.1:80,127.0.0.1:*"}})});
    EXPECT_EQ(decided(), "allow0") << "one entry of the list is enough";
    connection->port = 8080;
    EXPECT_EQ(decided(), "allow0");
    free(connection->interface);
    connection->interface = xstrdup("127.0.0.2");
    EXPECT_EQ(decided(), "none");
}

TEST_F(AccessTest, ForwardedForCountsOnlyFromTrustedForwarders)
{
    const std::vector<RULE> rules = {allow({{ACCESS_RULE_IP, "10.9.0.0-10.9.255.255"}})};
    struct Case {
        const char* trusted;
        const char* forwarded;
        const char* expected;
    } cases[] = {
        {"", "10.9.1.2", "none"},
        {"10.0.0.1", "10.9.1.2", "none"},
        {"127.0.0.1", "10.9.1.2", "allow0"},
        {"127.0.0.1", "10.9.1.2, 10.9.1.3", "allow0"},
        {"127.0.0.1", "10.9.1.3, 192.168.0.1", "none"},
        {"127.0.0.1", "not an address", "none"},
        {"127.0.0.1", "10.9.1.999", "none"},
        {"127.0.0.1", "", "none"},
    };
    for (const Case& c : cases) {
        load(true, rules, c.trusted);
        request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
                std::string("X-Forwarded-For: ") + c.forwarded + "\r\n");
        EXPECT_EQ(decided(), c.expected) << c.trusted << " / " << c.forwarded;
    }
    // Without a usable client address no range holds, and nothing throws.
    free(connection->ip);
    connection->ip = xstrdup("");
    EXPECT_EQ(decided(), "none");
}

// A null user asks which rule would apply before any credentials are known, so a rule with a user
// still matches and the stage can then challenge. With credentials, a rule without PAM compares
// user and password exactly, accepts any password if it has none, and does not match if it names
// no user. With PAM the user is an expression that ignores case, "^staff" holding "STAFFER" but
// not "xstaff", and the search leaves the password unchecked.
TEST_F(AccessTest, CredentialsOfRulesWithAndWithoutPam)
{
    struct Case {
        FIELD_TEXTS rule;
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {{{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}}, "bob", "pw", "allow0"},
        {{{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}}, "bob", "px", "none"},
        {{{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}}, "Bob", "pw", "none"},
        {{{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}}, "bob", "pwx", "none"},
        {{{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}}, nullptr, nullptr, "allow0"},
        {{{ACCESS_RULE_USER, "bob"}}, "bob", "anything", "allow0"},
        {{{ACCESS_RULE_USER, "bob"}}, "alice", "anything", "none"},
        {{}, "bob", "pw", "none"},
        {{}, nullptr, nullptr, "allow0"},
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "^staff"}}, "staff1", "x", "allow0"},
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "^staff"}}, "STAFFER", "x", "allow0"},
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "^staff"}}, "xstaff", "x", "none"},
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "^staff"}}, nullptr, nullptr, "allow0"},
        // An expression that does not compile matches nobody, not everybody.
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "(unclosed"}}, "anyone", "x", "none"},
        {{{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_USER, "(unclosed"}}, nullptr, nullptr, "none"},
        {{{ACCESS_RULE_PAM, "true"}}, "anyone", "x", "allow0"},
    };
    for (const Case& c : cases) {
        load(true, {allow(c.rule)});
        EXPECT_EQ(decided(c.user, c.password), c.expected)
            << (c.user ? c.user : "(none)") << ":" << (c.password ? c.password : "(none)")
            << " against " << section.allow[0]->user << "/" << section.allow[0]->password;
    }
}

TEST_F(AccessTest, DefaultRuleGivesEveryRightButTheInterfaceAnonymously)
{
    load(false, {});
    // request() is not called again before the stage runs, so only the stage itself can have
    // cleared this entry.
    connection->profiles.push_back("before");
    ASSERT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->permissions, EVERY_RIGHT_BUT_INTERFACE);
    EXPECT_EQ(connection->bypass, 0u);
    EXPECT_STREQ(connection->username, "anonymous@127.0.0.1");
    EXPECT_TRUE(connection->profiles.empty());
    EXPECT_EQ(connection->login_user, "");
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection->stats, section.default_rule.stats);
}

TEST_F(AccessTest, SetupWritesTheRulesWordsProfilesLoginAndStatistics)
{
    load(true, {allow({{ACCESS_RULE_PERMISSIONS, "proxy,connect"},
                       {ACCESS_RULE_BYPASS, "filter,urlblacklist"},
                       {ACCESS_RULE_LOGIN_USER, "admin"},
                       {ACCESS_RULE_LOGIN_PASSWORD, "secret"},
                       {ACCESS_RULE_PROFILES, "p1,p2,p1"},
                       {ACCESS_RULE_LOG_PROFILES, "true"}})});
    // Bypass bits are added to those already there, hence three bits in the expectation below,
    // whereas permissions and profiles are replaced.
    connection->bypass = BYPASS_MIME; // from an earlier request
    connection->profiles.push_back("before");
    ASSERT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->permissions, ACCESS_PROXY | ACCESS_CONNECT);
    EXPECT_EQ(connection->bypass, BYPASS_MIME | BYPASS_FILTER | BYPASS_URLBL);
    EXPECT_EQ(connection->profiles, StringList("p1,p2", ','));
    EXPECT_TRUE(log.has("Added Profile: p1"));
    EXPECT_TRUE(log.has("Added Profile: p2"));
    EXPECT_EQ(connection->login_user, "admin");
    EXPECT_EQ(connection->login_password, "secret");

    // The connection keeps the set of the rule that decided, past a rebuild.
    Stats* stats = section.allow[0]->stats;
    EXPECT_EQ(connection->stats, stats);
    // One reference belongs to the rule and one to the connection.
    EXPECT_EQ(stats->count, 2);
    ASSERT_EQ(authenticate(), 0);
    EXPECT_EQ(stats->count, 2) << "the next request under the same rule holds one reference";
    {
        // update() rebuilds the rules and so needs the section's write lock. The block ends before
        // authenticate(), which has to read the section again. The rebuilt rule gets a new set,
        // leaving the connection as the sole holder of the old one.
        WriteLock lock(section);
        section.update();
    }
    EXPECT_EQ(stats->count, 1);
    // Moves the connection to the new set and gives up the last reference to the old one, so stats
    // must not be read from here on.
    ASSERT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->stats, section.allow[0]->stats) << "the old set dropped";
}

// The form of the request picks the challenge: an absolute URL gets 407 with Proxy-Authenticate,
// origin-form gets 401 with WWW-Authenticate, and the other header stays unset.
TEST_F(AccessTest, ChallengesForProxyAndOriginFormRequests)
{
    load(true, {allow({{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}})});
    ASSERT_EQ(authenticate(), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->code, 407);
    EXPECT_STREQ(connection->response->proxy_authenticate, "Basic realm=\"proxy.test\"");
    EXPECT_EQ(connection->response->www_authenticate, nullptr);
    EXPECT_TRUE(connection->response->flags & HEADER_LENGTH);
    EXPECT_EQ(connection->response->content_length, 0u);
    EXPECT_EQ(body.size, 0) << "a challenge has no body";
    // The client is expected to repeat the request with credentials, so a challenge leaves the
    // connection open, unlike the no-access page.
    EXPECT_EQ(connection->keepalive_client, 1);
    EXPECT_EQ(connection->logentry.url, "http://a.test:80/x");
    EXPECT_EQ(connection->logentry.method, "GET");

    credentials("", true, "proxy.test");
    ASSERT_EQ(authenticate(), 1);
    EXPECT_EQ(connection->response->code, 401);
    EXPECT_STREQ(connection->response->www_authenticate, "Basic realm=\"proxy.test\"");
    EXPECT_EQ(connection->response->proxy_authenticate, nullptr);
}

// One connection goes through the whole exchange without its authflags being reset, so each step
// depends on the one before: wrong password, no credentials, right password, then none again.
TEST_F(AccessTest, RightCredentialsPassAndWrongOnesAreChallengedAgain)
{
    load(true, {allow({{ACCESS_RULE_USER, "bob"},
                       {ACCESS_RULE_PASSWORD, "pw"},
                       {ACCESS_RULE_PERMISSIONS, "proxy"}})});
    credentials(basic("bob:px"));
    EXPECT_EQ(authenticate(), 1);
    EXPECT_EQ(connection->response->code, 407);
    EXPECT_EQ(connection->username, nullptr) << "no identity before a check passed";

    credentials("");
    EXPECT_EQ(authenticate(), 1) << "the connection stays challenged";

    credentials(basic("bob:pw"));
    EXPECT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection->permissions, ACCESS_PROXY);
    EXPECT_STREQ(connection->username, "bob@127.0.0.1");
    EXPECT_FALSE(connection->authflags & AUTH_REQUIRED);
    EXPECT_TRUE(connection->authflags & AUTH_PROXY_CREDENTIALS_USED)
        << "the client's credentials were this proxy's, not a parent's";

    credentials("");
    EXPECT_EQ(authenticate(), 1) << "a rule with a password asks every request";
    EXPECT_FALSE(connection->authflags & AUTH_PROXY_CREDENTIALS_USED);
}

// The Host header is compared with proxyhost without regard to case or port, so "PROXY.test:3128"
// is this proxy. For another host the credentials are not counted, and the rule's password leads
// to a 401.
TEST_F(AccessTest, OriginFormCredentialsCountOnlyForThisHost)
{
    load(true, {allow({{ACCESS_RULE_USER, "bob"}, {ACCESS_RULE_PASSWORD, "pw"}})});
    struct Case {
        const char* host;
        int expected;
    } cases[] = {
        {"proxy.test", 0},
        {"PROXY.test:3128", 0},
        {"www.other.test", 1},
    };
    for (const Case& c : cases) {
        // Clears the challenge left by the previous case, so that the result depends on this host
        // alone.
        connection->authflags = 0;
        credentials(basic("bob:pw"), true, c.host);
        EXPECT_EQ(authenticate(), c.expected) << c.host;
        if (c.expected == 1) {
            EXPECT_EQ(connection->response->code, 401) << c.host;
        }
    }
    credentials(basic("bob:pw"), true, "proxy.test");
    EXPECT_FALSE(connection->authflags & AUTH_PROXY_CREDENTIALS_USED);
}

// Colons split the decoded text and empty pieces are skipped, so "alice::secret" gives two pieces
// and passes, while "alice:se:cret" gives three and does not. The scheme word is not compared, but
// the space after it is required. Without an earlier challenge, unusable credentials still return
// 0, yet with no permissions and no username, so those two show the outcome rather than the return
// value.
TEST_F(AccessTest, CredentialShapes)
{
    load(true, {allow({{ACCESS_RULE_USER, "alice"},
                       {ACCESS_RULE_PASSWORD, "secret"},
                       {ACCESS_RULE_PERMISSIONS, "proxy"}})});
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {
        {basic("alice:secret"), true},
        {basic("alice::secret"), true},
        {basic(":alice:secret:"), true},
        {basic("alice:secret") + "!!!!", true},
        {"Anything " + base64("alice:secret"), true},
        {basic("alice:se:cret"), false},
        {basic("alice"), false},
        {basic("alice:sec\nret"), false},
        {basic(std::string("alice:sec\0ret", 13)), false},
        {"Basic" + base64("alice:secret"), false},
        {"Basic " + std::string(12000, 'Q'), false},
    };
    for (const Case& c : cases) {
        connection->authflags = 0;
        // request() keeps the username, so a name accepted in one case would otherwise count as
        // accepted in the next.
        free(connection->username);
        connection->username = nullptr;
        credentials(c.value);
        EXPECT_EQ(authenticate(), 0) << c.value;
        EXPECT_EQ(connection->permissions, c.accepted ? ACCESS_PROXY : 0u) << c.value;
        EXPECT_EQ(connection->username != nullptr, c.accepted) << c.value;
    }
    // Unusable credentials on a challenged connection are challenged again.
    connection->authflags = AUTH_REQUIRED;
    credentials(basic("alice:se:cret"));
    EXPECT_EQ(authenticate(), 1);
}

// The rule names no user, so the credentials match nothing. In a proxy request they are left alone
// and the client passes as anonymous. In an origin-form request to this host the same situation is
// a failed login and gets a 401.
TEST_F(AccessTest, CredentialsNoRuleTakesLeaveTheClientAnonymous)
{
    load(true, {allow({{ACCESS_RULE_PERMISSIONS, "proxy"}})});
    credentials(basic("parentuser:parentpw"));
    EXPECT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->permissions, ACCESS_PROXY);
    EXPECT_STREQ(connection->username, "anonymous@127.0.0.1");
    EXPECT_FALSE(connection->authflags & AUTH_PROXY_CREDENTIALS_USED)
        << "they may be meant for a parent";

    credentials(basic("bob:pw"), true, "proxy.test");
    EXPECT_EQ(authenticate(), 1) << "origin-form: nothing else they can be for";
    EXPECT_EQ(connection->response->code, 401);
    EXPECT_TRUE(log.has("security: authentication failed for bob@127.0.0.1"));
}

TEST_F(AccessTest, DefaultRuleNeverTakesAClaimedUserAsTheIdentity)
{
    load(false, {});
    credentials(basic("mallory:any"));
    EXPECT_EQ(authenticate(), 0);
    EXPECT_STREQ(connection->username, "anonymous@127.0.0.1");
    EXPECT_FALSE(log.has("authentication succeeded"));
}

// The only rule is for another address and names no user, so credentials could not help and no
// challenge is sent. The client gets a page with code 200, and the refusal shows in the log
// record's TCP_DENIED and filter fields instead.
TEST_F(AccessTest, RefusedClientGetsTheNoAccessPageAndAMarkedRecord)
{
    load(true, {allow({{ACCESS_RULE_IP, "127.0.0.2"}})});
    ASSERT_EQ(authenticate(), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->code, 200);
    EXPECT_STREQ(connection->response->cache_control, "no-cache");
    // Filebuf data comes with its size, so the string is built from both rather than relying on a
    // terminator.
    EXPECT_NE(std::string(body.data, body.size).find("<"), std::string::npos) << "the page";
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_TRUE(log.has("[IP:127.0.0.1] access policy has refused connection on port 3128"));
    EXPECT_TRUE(log.has("[IP:127.0.0.1] Access Denied by Access Restrictions"));
    const LogEntry& entry = connection->logentry;
    EXPECT_EQ(entry.cache_code, TCP_DENIED);
    EXPECT_EQ(entry.filter_name, "access-section");
    EXPECT_EQ(entry.filter_reason, "access policy restrictions");
    EXPECT_EQ(entry.url, "http://a.test:80/x");
}

TEST_F(AccessTest, OverlongPamCredentialsAreRefusedWithoutAskingPam)
{
    load(true, {allow({{ACCESS_RULE_PAM, "true"}})});
    // The limit is 510 characters for each part, so 511 is the first length refused. The pairs
    // exceed it once in the user and once in the password, with the other part kept to one
    // character.
    for (const std::string& pair : {std::string(511, 'u') + ":x", "u:" + std::string(511, 'p')}) {
        connection->authflags = 0;
        credentials(basic(pair));
        EXPECT_EQ(authenticate(), 1);
        EXPECT_EQ(connection->response->code, 407);
    }
    EXPECT_TRUE(log.has("security: [IP:127.0.0.1] authentication failed either username or "
                        "password is more than 510 characters"));
    EXPECT_FALSE(log.has("PAM authentication failed"));
}

TEST_F(AccessTest, PasswordCacheAnswersForPamBothWays)
{
    load(true, {allow({{ACCESS_RULE_PAM, "true"}, {ACCESS_RULE_PERMISSIONS, "proxy"}})});
    // The key is a digest of user and password together, so alice can have a bad and a good entry
    // side by side. Both are stored before any request, so that each one is answered from the
    // cache, and the final check finds no trace of PAM in the log.
    update_password_cache(password_cache_digest("alice", "wrong").c_str(), PASSWORD_CACHE_BAD);
    update_password_cache(password_cache_digest("alice", "secret").c_str(), PASSWORD_CACHE_GOOD);

    credentials(basic("alice:wrong"));
    EXPECT_EQ(authenticate(), 1);
    EXPECT_TRUE(log.has("security: authentication failed for alice@127.0.0.1 by cache"));

    credentials(basic("alice:secret"));
    EXPECT_EQ(authenticate(), 0);
    EXPECT_EQ(connection->permissions, ACCESS_PROXY);
    EXPECT_STREQ(connection->username, "alice@127.0.0.1");
    EXPECT_FALSE(log.has("PAM"));
}

TEST(AccessPam, ResultTextsAndWhichOnesAreRemembered)
{
    EXPECT_EQ(pam_code_text(7), "[pam: 7: PAM_AUTH_ERR] Authentication failure");
    EXPECT_EQ(pam_code_text(26), "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ");
    EXPECT_EQ(pam_code_text(0), "");
    EXPECT_EQ(pam_code_text(33), "");
    // The text is matched as it stands in pam_code_text, spelling included, so the two have to
    // change together.
    EXPECT_NE(pam_code_text(10).find("authenticaiton module"), std::string::npos);

    RuntimeScope runtime;
    GeneralScope general;
    CapturedLog log(LOGLEVEL_ERROR);
    // This test has no fixture, so it makes the cache itself, after the runtime and settings
    // scopes, and takes it apart at the end in the same order as TearDown.
    global->password_cache = password_cache_create(password_cachesize);
    {
        AccessSection section;
        // Runs one past either end of the codes that have a text, since 0 and 33 gave an empty
        // string above. Each code gets a key of its own, so an entry stored for one cannot answer
        // for another.
        for (int code = 0; code <= 33; code++) {
            std::string key = "key" + std::to_string(code);
            section.display_pam_msg(code, key.data());
            // Only these results store a bad password. Code 9, for instance, is logged, as checked
            // below, but leaves no entry, so the same credentials are not refused from the cache
            // afterwards.
            bool remembered = code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
            EXPECT_EQ(check_password_cache(key.c_str()),
                      remembered ? PASSWORD_CACHE_BAD : PASSWORD_CACHE_NONE)
                << code;
        }
        processors.Remove(access_auth);
    }
    EXPECT_TRUE(log.has("security: system: [pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying "
                        "authentication service an not retrieve authentication information"));
    password_cache_expire(global->password_cache, 0);
    free(global->password_cache->buckets);
    free(global->password_cache);
    global->password_cache = nullptr;
}

// The talker does not look at the message style: the informational text is answered with the
// password just like the prompt.
TEST(AccessPam, TalkerAnswersEveryMessageWithThePassword)
{
    char user[] = "alice";
    char password[] = "secret";
    PAM_TALK talk = {user, password};
    pam_message prompt = {PAM_PROMPT_ECHO_OFF, "Password: "};
    pam_message info = {PAM_TEXT_INFO, "hello"};
    const pam_message* messages[] = {&prompt, &info};
    pam_response* responses = nullptr;
    ASSERT_EQ(auth_pam_talker(2, messages, &responses, &talk), PAM_SUCCESS);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(responses[i].resp, "secret");
        EXPECT_EQ(responses[i].resp_retcode, 0);
        // By the PAM convention the caller owns the answers, so each text is freed first and then
        // the array that holds them.
        free(responses[i].resp);
    }
    free(responses);
    // Both counts must be refused before any message is read, as the array holds just two
    // pointers.
    EXPECT_EQ(auth_pam_talker(0, messages, &responses, &talk), PAM_CONV_ERR);
    EXPECT_EQ(auth_pam_talker(PAM_MAX_NUM_MSG + 1, messages, &responses, &talk), PAM_CONV_ERR);
}

// Only the piece after the last comma is used, with the blanks around it removed. In " , " that
// piece is blank, and the result is empty rather than an earlier address.
TEST(AccessAddresses, TheLastForwardedAddressCounts)
{
    EXPECT_EQ(forwarded_client("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(forwarded_client("10.0.0.1, 10.0.0.2 "), "10.0.0.2");
    EXPECT_EQ(forwarded_client(" , "), "");
}
