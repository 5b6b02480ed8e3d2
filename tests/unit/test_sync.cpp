// The sync key and the signature that the master puts on its configuration,
// the selection of sections (-S, -E) and the master's time stamp. A key once
// loaded stays for the process, so key tests run in a child.
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "xml.h"

namespace
{

const char STAMP[] = "Thu, 01 Jan 1970 00:00:10 GMT";
const char BODY[] = "<zelvantor/>";
// HMAC-SHA256 under "sekrit key" of STAMP, "\n" and BODY.
const char SIGNATURE[] = "893a8fc538e65e194416c0a8e2a5b696b455cdbb23f8d2cd19740866e1f9af76";

// The mode is set by chmod after writing because the umask can strip bits from the mode a new file
// gets; chmod gives exactly the bits a case asks for.
std::string key_file(const TempDir& dir, const char* name, const char* text, mode_t mode)
{
    std::string path = dir.file(name);
    FILE* file = fopen(path.c_str(), "w");
    fputs(text, file);
    fclose(file);
    chmod(path.c_str(), mode);
    return path;
}

TEST(SyncKey, RefusesExposedMissingOrEmptyFiles)
{
    TempDir dir;
    // The text in why is searched for in the child's standard error. 0640 and 0604 each add one
    // read bit beyond the owner's, so group and others are tested apart.
    struct CASE {
        std::string path;
        const char* why;
    } cases[] = {
        {key_file(dir, "group", "sekrit key\n", 0640), "readable by group or others"},
        {key_file(dir, "others", "sekrit key\n", 0604), "readable by group or others"},
        {key_file(dir, "empty", "\n", 0600), "empty"},
        {dir.path(), "not a regular file"},
        {dir.file("absent"), "No such file"},
    };
    for (const CASE& c : cases) {
        CHILD_RESULT result = run_in_child([&] {
            bool loaded = sync_key_load(c.path.c_str());
            // Status 0 means a full refusal: the load returned false, no key is held and
            // config_fetch is still null. If one of the three does not hold, the status is 1.
            _exit(loaded || sync_key_held() || config_fetch != nullptr ? 1 : 0);
        });
        EXPECT_TRUE(result.exited && result.status == 0) << c.path;
        EXPECT_NE(result.err.find(c.why), std::string::npos) << c.path << ": " << result.err;
    }
}

TEST(SyncKey, SignsLastModifiedAndBodyAndChecksInConstantForm)
{
    // These two checks run in the test process itself and need it to hold no key, so the load
    // below must stay in the child.
    EXPECT_EQ(sync_signature(STAMP, BODY), "") << "no key, no signature";
    EXPECT_FALSE(sync_signature_check(STAMP, BODY, SIGNATURE));
    TempDir dir;
    // The file ends in CR LF while SIGNATURE was made under the bare "sekrit key", so a line-end
    // byte kept in the key would change the digest.
    std::string path = key_file(dir, "key", "sekrit key\r\n", 0600);
    CHILD_RESULT result = run_in_child([&] {
        if (!sync_key_load(path.c_str()) || config_fetch == nullptr) _exit(2);
        std::string upper = SIGNATURE;
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // sizeof counts 64 hex digits and the terminator, 65 in all, so 63 digits are kept: a
        // correct prefix that is one digit short.
        std::string truncated(SIGNATURE, sizeof SIGNATURE - 2);
        std::string other_body = std::string(BODY) + " ";
        // The seven digits are, in order: exact and upper-case signature (1), then changed body,
        // stamp one second later, truncated, empty and null signature (0). That gives 1100000.
        printf("%s|%d%d%d%d%d%d%d\n", sync_signature(STAMP, BODY).c_str(),
               sync_signature_check(STAMP, BODY, SIGNATURE),
               sync_signature_check(STAMP, BODY, upper.c_str()),
               sync_signature_check(STAMP, other_body, SIGNATURE),
               sync_signature_check("Thu, 01 Jan 1970 00:00:11 GMT", BODY, SIGNATURE),
               sync_signature_check(STAMP, BODY, truncated.c_str()),
               sync_signature_check(STAMP, BODY, ""), sync_signature_check(STAMP, BODY, nullptr));
        // Without the flush the line could stay in the child's stdio buffer and be lost, depending
        // on how the child exits.
        fflush(stdout);
    });
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
    EXPECT_EQ(result.out, std::string(SIGNATURE) + "|1100000\n");
}

TEST(SyncSections, TakeAndSkipListsInAnyCaseSkipWins)
{
    // With take "access,Cache" and skip "cache", access is selected, cache is on both lists and
    // loses, and general is on neither and loses too, because a non-empty take list excludes what
    // it does not name.
    struct CASE {
        const char* name;
        const char* take;
        const char* skip;
        bool selected;
    } cases[] = {
        {"access", "", "", true},
        {"access", "access,Cache", "cache", true},
        {"cache", "access,Cache", "cache", false},
        {"general", "access,Cache", "cache", false},
        {"Cache", "CACHE", "", true},
        {"access", ",,", "", true},       // only empty pieces: take all
        {"access", ",access,", "", true}, // empty pieces dropped
        {"access", "", ",ACCESS", false},
        {"access", "acc", "", false}, // whole names only
        {"access", "accessx", "", false},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(sync_section_selected(c.name, c.take, c.skip), c.selected)
            << c.name << " take '" << c.take << "' skip '" << c.skip << "'";
}

TEST(SyncTime, LastModifiedReadsAsGmt)
{
    time_t when = 0;
    ASSERT_TRUE(sync_time_parse("Sun, 06 Nov 1994 08:49:37 GMT", &when));
    EXPECT_EQ(when, 784111777);
    // The rejected forms are an empty text, a missing zone, trailing text after GMT, a missing
    // weekday and a plain word.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x",
                            "06 Nov 1994 08:49:37 GMT", "yesterday"})
        EXPECT_FALSE(sync_time_parse(bad, &when)) << bad;
}

} // namespace
