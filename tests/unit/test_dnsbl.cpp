// The DNS blacklist: the name it looks up, when it looks nothing up, and
// the refusal it sends and records.
#include "dnsbl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat.h"
#include "dnscache.h"
#include "filter_scope.h"
#include "global.h"
#include "hash.h"
#include "log.h"
#include "registry.h"

namespace
{

// Names the code under test asked for, in call order. The fixture and the table tests clear it, so
// a comparison sees the lookups of one case.
std::vector<std::string> queries;

// The zone bl.z lists evil.test (127.0.0.2) and answers grey.test with an
// address outside the listed ranges; nothing else resolves.
HOSTENT* fake_resolver(const char* name)
{
    queries.emplace_back(name);
    const char listed[4] = {127, 0, 0, 2};
    const char grey[4] = {10, 9, 9, 9};
    std::string asked(name);
    if (asked == "evil.test.bl.z") return hostent_new(listed);
    if (asked == "grey.test.bl.z") return hostent_new(grey);
    return nullptr;
}

class DnsblTest : public ::testing::Test
{
protected:
    DnsblTest() : saved_(dnsbl_section)
    {
        dnsbl_section = &section;
        queries.clear();
        globals("true", "", "bl.z", "127.0.0.2-127.0.0.255");
    }
    ~DnsblTest() override
    {
        // Has to happen while section still exists: members are destroyed after this body, and a
        // check left in processors would outlive the section it works on.
        processors.Remove(dnsbl_reqcheck);
        dnsbl_section = saved_;
    }

    // Reloads all four settings at once, so a test changes one by passing the other three again.
    // ASSERT_EQ needs a void function, and a failure leaves this helper, not the calling test.
    void globals(const std::string& enabled, const std::string& template_name,
                 const std::string& zone, const std::string& ranges)
    {
        ASSERT_EQ(section_values_load(section,
                                      fields_xml(section.globals, {{DNSBL_ENABLED, enabled},
                                                                   {DNSBL_TEMPLATE, template_name},
                                                                   {DNSBL_ZONE, zone},
                                                                   {DNSBL_ADDRESSES, ranges}}),
                                      1),
                  1);
    }
    // Returns the blacklisted address that section.check found, or "" when the request may pass.
    // The read lock is taken here because check is called directly; check_and_block is called
    // without one.
    std::string listed(const std::string& head)
    {
        scope.request(head);
        ReadLock lock(section);
        return section.check(scope.connection);
    }

    FilterScope scope;
    DnsblSection section;

private:
    DnsblSection* saved_;
    ResolverScope resolver_{fake_resolver};
};

} // namespace

TEST(DnsblQueryName, TheLastTwoLabelsOfTheHostUnderTheZone)
{
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {
        {"ww.a.b", "a.b.bl.z"},
        {"a.b", "a.b.bl.z"},
        {"x.a.b", "a.b.bl.z"},
        {"w.x.y.a.b", "a.b.bl.z"},
        {"loopback", "loopback.bl.z"},
        {"10.1.2.3", "2.3.bl.z"},
        // One trailing dot names the same site.
        {"www.evil.test.", "evil.test.bl.z"},
        {"evil.test.", "evil.test.bl.z"},
        {"loopback.", "loopback.bl.z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dnsbl_query_name(c.host, "bl.z"), c.name) << c.host;

    // The query must fit its 1022 characters.
    std::string zone(1018, 'z');
    // "a.b." is 4 characters and the zone 1018, so the name is exactly 1022 and passes. "ab.c."
    // makes it 1023, and the result is empty, not a shortened name.
    EXPECT_EQ(dnsbl_query_name("a.b", zone), "a.b." + zone);
    EXPECT_EQ(dnsbl_query_name("ab.c", zone), "");
}

// Each row takes away one condition for a lookup: the enabled setting, the zone, the ranges, the
// missing bypass, and the host in the request.
TEST_F(DnsblTest, NothingIsLookedUpWhenOffBypassedUnsetOrWithoutHost)
{
    struct Case {
        const char* enabled;
        const char* zone;
        const char* ranges;
        unsigned bypass;
        const char* request;
    } cases[] = {
        {"false", "bl.z", "127.0.0.2", 0, "GET http://www.evil.test/ HTTP/1.1"},
        {"true", "", "127.0.0.2", 0, "GET http://www.evil.test/ HTTP/1.1"},
        {"true", "bl.z", "", 0, "GET http://www.evil.test/ HTTP/1.1"},
        {"true", "bl.z", "127.0.0.2", BYPASS_DNSBL, "GET http://www.evil.test/ HTTP/1.1"},
        {"true", "bl.z", "127.0.0.2", 0, "GET /no-host HTTP/1.1"},
    };
    for (const Case& c : cases) {
        globals(c.enabled, "", c.zone, c.ranges);
        scope.connection->bypass = c.bypass;
        queries.clear();
        EXPECT_EQ(listed(c.request), "") << c.request << " zone " << c.zone;
        // An empty result alone would prove little, since an unlisted host gives "" as well. The
        // empty query list shows that the resolver was not reached.
        EXPECT_TRUE(queries.empty()) << c.enabled << " zone " << c.zone << " ranges " << c.ranges;
    }
}

TEST_F(DnsblTest, OnlyAnAnswerWithinTheRangesRefuses)
{
    struct Case {
        const char* request;
        const char* query;
        const char* listed;
    } cases[] = {
        {"GET http://www.evil.test/a HTTP/1.1", "evil.test.bl.z", "127.0.0.2"},
        {"GET http://x.evil.test/ HTTP/1.1", "evil.test.bl.z", "127.0.0.2"},
        {"GET http://www.evil.test./ HTTP/1.1", "evil.test.bl.z", "127.0.0.2"},
        {"CONNECT www.evil.test:443 HTTP/1.1", "evil.test.bl.z", "127.0.0.2"},
        {"GET http://www.grey.test/ HTTP/1.1", "grey.test.bl.z", ""},
        {"GET http://fine.test/ HTTP/1.1", "fine.test.bl.z", ""},
        {"GET http://127.0.0.1/ HTTP/1.1", "0.1.bl.z", ""},
    };
    for (const Case& c : cases) {
        // The first four rows ask for the same name. An answer still cached from the row before
        // would leave queries empty and fail the comparison below.
        hash_purge(global->dnscache, c.query);
        queries.clear();
        EXPECT_EQ(listed(c.request), c.listed) << c.request;
        EXPECT_EQ(queries, std::vector<std::string>{c.query}) << c.request;
    }
}

// An empty template name gives the "Page Blocked" page, and "noaccess" selects another page.
// Status, variables and log entry stay the same for both, and for CONNECT as well as GET.
TEST_F(DnsblTest, ARefusalSendsItsPageWith404AndRecordsTheAddress)
{
    struct Case {
        const char* request;
        const char* template_name;
        const char* title;
    } cases[] = {
        {"GET http://www.evil.test/x HTTP/1.1", "", "Page Blocked"},
        {"CONNECT www.evil.test:443 HTTP/1.1", "", "Page Blocked"},
        {"GET http://www.evil.test/x HTTP/1.1", "noaccess", "Access denied"},
    };
    CapturedLog log(LOGLEVEL_DNSBL);
    for (const Case& c : cases) {
        globals("true", c.template_name, "bl.z", "127.0.0.2");
        scope.request(c.request);
        // Set to 1 so that the 0 expected below can come only from the refusal, which ends the
        // client's keep-alive.
        scope.connection->keepalive_client = 1;
        EXPECT_EQ(section.check_and_block(scope.connection), 1) << c.request;
        FilterScope::SENT_PAGE sent = scope.page_sent();
        EXPECT_EQ(sent.status, "HTTP/1.1 404 Not Found") << c.request;
        EXPECT_EQ(sent.title, c.title) << c.request;
        EXPECT_EQ(scope.connection->keepalive_client, 0);
        EXPECT_EQ(scope.connection->variables["FILTER"], "URL BlackList");
        EXPECT_EQ(scope.connection->variables["DNSBL_IP"], "127.0.0.2");
        EXPECT_EQ(scope.connection->logentry.filter_name, "dnsbl");
        EXPECT_EQ(scope.connection->logentry.filter_reason, "127.0.0.2");
    }
    // The request's host, not the name looked up.
    EXPECT_TRUE(log.has("dnsbl: domain www.evil.test is blacklisted")) << log.text();

    // The refusals above left DNSBL_IP behind. Without clearing it, the count of 0 below could not
    // show that an address outside the ranges records nothing.
    scope.connection->variables.clear();
    scope.request("GET http://www.grey.test/ HTTP/1.1");
    EXPECT_EQ(section.check_and_block(scope.connection), 0);
    EXPECT_EQ(scope.answer(), "");
    EXPECT_EQ(scope.connection->variables.count("DNSBL_IP"), 0u);
}
