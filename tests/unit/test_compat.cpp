/*
 * Runs the p_ wrappers for name lookup, mremap, the environment and poll against the real system.
 * Lookups that need known answers run in a child process, which mounts its own hosts file over
 * /etc/hosts in a private namespace and so leaves the parent's resolver alone. The child reports
 * through its exit status: 0 for success, SKIPPED when the namespace is refused, otherwise a
 * failure count. The environment test uses a child too, because it clears every variable.
 */
#include "compat.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace
{

constexpr int SKIPPED = 77;

std::string dotted(const HOSTENT* host)
{
    // Read as unsigned, since a signed char would print address bytes above 127 as negative
    // numbers.
    const unsigned char* a = reinterpret_cast<const unsigned char*>(host->addr);
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The address a name resolves to, "" when it does not.
std::string resolve(const char* name)
{
    HOSTENT* host = p_gethostbyname(name);
    if (host == nullptr) return "";
    // The text is built before the host is freed. A length other than 4 is not IPv4 and becomes a
    // string that matches no expected address.
    std::string address = host->len == 4 ? dotted(host) : "bad length";
    hostent_free(host);
    return address;
}

// Puts our own hosts file in place of /etc/hosts, and resolution from files
// only, for this process alone (a private mount namespace); false where the
// system does not allow it.
bool private_resolver(const TempDir& dir, const std::string& hosts)
{
    write_file(dir.file("hosts"), hosts);
    write_file(dir.file("nsswitch.conf"), "hosts: files\n");
    // A mount namespace alone needs CAP_SYS_ADMIN. The second attempt adds a user namespace, in
    // which an unprivileged process holds that capability if the system permits it.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Must come before the bind mounts: where / is shared, they would otherwise spread to the
    // namespace the child came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                 nullptr) == 0;
}

// Each alias takes 20 to 23 bytes with its leading space. 300 of them make 6490 bytes, past 1 KiB
// but well below 64 KiB; 4000 make 90890, past the bound.
std::string aliases(int count)
{
    std::string line;
    for (int i = 0; i < count; i++)
        line += " alias" + std::to_string(i) + ".example.test";
    return line;
}

// Names of the fixture: one answer far above the first 1 KiB buffer, one
// above the 64 KiB bound. The resolver reads the whole file into its buffer
// while it scans, so the oversized line comes last.
const std::string HOSTS = "10.7.8.9 small.test\n"
                          "10.1.2.3 big.test" +
                          aliases(300) +
                          "\n"
                          "10.4.5.6 huge.test" +
                          aliases(4000) + "\n";

struct LOOKUP {
    const char* name;
    const char* address; // "" when it does not resolve
};
const LOOKUP LOOKUPS[] = {
    {"small.test", "10.7.8.9"},
    {"big.test", "10.1.2.3"},
    {"huge.test", ""},
    {"unknown.invalid", ""},
};

// Runs body (which returns a failure count) with the fixture resolver in a
// child process.
void expect_with_fixture_resolver(const std::function<int()>& body)
{
    TempDir dir;
    CHILD_RESULT result = run_in_child(
        [&] {
            if (!private_resolver(dir, HOSTS)) _exit(SKIPPED);
            // _exit ends the child without running the exit handlers it inherited from the test
            // program.
            _exit(body());
        },
        60);
    // GTEST_SKIP returns from this helper only, so a calling test should have nothing left to do
    // after it.
    if (result.exited && result.status == SKIPPED) GTEST_SKIP() << "no private mount namespace";
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
}

} // namespace

TEST(Compat, GethostbynameResolvesLocalhostAndRefusesUnknownNames)
{
    EXPECT_EQ(resolve("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve("no-such-host.invalid"), "");
    EXPECT_EQ(p_gethostbyname(nullptr), nullptr);
    hostent_free(nullptr);
}

TEST(Compat, GethostbynameGrowsItsBufferUpTo64KiB)
{
    expect_with_fixture_resolver([] {
        // Failures are counted and printed to stderr, because an expectation that fails in the
        // child would not be recorded in the parent.
        int failures = 0;
        for (const LOOKUP& lookup : LOOKUPS) {
            std::string address = resolve(lookup.name);
            if (address != lookup.address) {
                fprintf(stderr, "%s: \"%s\"\n", lookup.name, address.c_str());
                failures++;
            }
        }
        return failures;
    });
}

TEST(Compat, GethostbynameIsSafeFromSeveralThreads)
{
    expect_with_fixture_resolver([] {
        constexpr int THREADS = 8;
        constexpr int ROUNDS = 50;
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; t++) {
            workers.emplace_back([&wrong, t] {
                for (int i = 0; i < ROUNDS; i++) {
                    // The offset t makes neighbouring threads start on different names, so a
                    // result shared between threads would show up as another name's address.
                    const LOOKUP& lookup = LOOKUPS[(i + t) % std::size(LOOKUPS)];
                    if (resolve(lookup.name) != lookup.address) wrong++;
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        return wrong.load();
    });
}

TEST(Compat, MremapMayMoveAndKeepsTheContent)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // A neighbour mapped right after the first page forces a move on growth.
    char* block = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block, MAP_FAILED);
    ASSERT_EQ(munmap(block + page, page), 0);
    char* neighbour = static_cast<char*>(mmap(block + page, page, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
    ASSERT_EQ(neighbour, block + page);
    // Eight bytes include the terminating zero that the string comparison below relies on.
    memcpy(block, "content", 8);

    char* grown = static_cast<char*>(p_mremap(block, page, 16 * page));
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_STREQ(grown, "content");
    // Touches the last byte, to show that the grown block is usable up to its end.
    grown[16 * page - 1] = 'x';
    // This is the largest multiple of the page size, too large to map. The failed call leaves the
    // old mapping in place, so it is still released below.
    EXPECT_EQ(p_mremap(grown, page, SIZE_MAX & ~(page - 1)), MAP_FAILED);
    munmap(grown, 16 * page);
    munmap(neighbour, page);
}

TEST(Compat, EnvironmentAndPollCallsPassTheirResultsThrough)
{
    CHILD_RESULT result = run_in_child([] {
        int failures = 0;
        failures += p_setenv("ZV_COMPAT", "one", 1) != 0;
        // With overwrite 0 the call succeeds but keeps the existing value, so the next line still
        // expects "one".
        failures += p_setenv("ZV_COMPAT", "two", 0) != 0;
        failures += strcmp(getenv("ZV_COMPAT"), "one") != 0;
        failures += p_setenv("", "x", 1) != -1;
        failures += p_clearenv() != 0;
        failures += getenv("ZV_COMPAT") != nullptr || getenv("PATH") != nullptr;
        _exit(failures);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    struct pollfd waiting = {fds[0], POLLIN, 0};
    // With no data and a time-out of 0, poll returns 0 at once. After the write the 1000 ms are
    // only an upper limit.
    EXPECT_EQ(p_poll(&waiting, 1, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(p_poll(&waiting, 1, 1000), 1);
    EXPECT_TRUE(waiting.revents & POLLIN);
    close(fds[0]);
    close(fds[1]);
}
