// The log page's ring controls (clear before resize, -1 and "" leave the
// size, a non-number turns the ring off) and its pattern filter.
#include <gtest/gtest.h>

#include <string>

#include "cgimap.h"
#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "statuspages.h"
#include "test_support.h"

namespace
{

// One request to the log page: its query string, the ring capacity the size field should then
// show, and how many list rows should appear.
struct LOG_CASE {
    const char* args;
    int capacity;
    int rows;
};

std::string log_page(const char* args)
{
    CGIMap map(args);
    Filebuf page;
    interface_page_log(&page, map, nullptr);
    // The length is passed explicitly, so the copy does not depend on a terminating null.
    return std::string(page.data, page.size);
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    // The search resumes one character past each hit, so overlapping matches count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

TEST(StatusPages, LogControlsAndFilter)
{
    const LOG_CASE cases[] = {
        {"", 10, 3},      {"pattern=BETA", 10, 1},   {"pattern=(", 10, 3}, {"size=-1", 10, 3},
        {"size=2", 2, 2}, {"clear=on&size=5", 5, 0}, {"clear=yes", 10, 3}, {"size=x", 0, 0},
    };
    // Rings are never freed: one serves every case.
    static LOGBUFFER* ring = logbuffer_new(10);
    for (const LOG_CASE& c : cases) {
        RuntimeScope runtime;
        logbuffer_clear(ring);
        // The previous case may have left the ring at 2, 5 or 0, so each round starts again from
        // 10.
        logbuffer_resize(ring, 10);
        global->logbuffer = ring;
        for (const char* line : {"alpha <1>", "beta", "gamma"})
            logbuffer_add(global->logbuffer, line);
        std::string page = log_page(c.args);
        EXPECT_NE(
            page.find("name=\"size\" size=\"10\" value=\"" + std::to_string(c.capacity) + "\""),
            std::string::npos)
            << c.args;
        EXPECT_EQ(count(page, "<tr class=\"list"), c.rows) << c.args;
        if (c.rows == 3) {
            // Only three-row cases are sure to list both lines, so order and escaping are checked
            // there.
            EXPECT_LT(page.find("gamma"), page.find("alpha &lt;1&gt;")) << "newest first";
            EXPECT_EQ(page.find("<1>"), std::string::npos);
        }
        // The ring is detached before the scope ends, because its destructor calls global_free and
        // later cases still need the ring.
        global->logbuffer = nullptr;
    }
}
