/*
 * Tests the wrappers around system calls that create descriptors, the recovery from a full
 * descriptor table and the creation of nested directories. The wrappers call through the table
 * syscalls, so a test can put a fake into one slot that fails with queued errors and then passes
 * calls on to the real function. The recovery hooks are replaced by ones that note their names,
 * and the log goes to a file in a temporary directory. Queue, counter and hook record are globals,
 * so start_case() has to clear them before each case that counts calls or reads the log.
 */
#include "wrappers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "log.h"
#include "seams.h"
#include "test_support.h"

namespace
{

// The real calls, saved before a failing fake takes a seam slot.
SYSCALLS real_calls;
// Errors the next calls through an injected slot fail with, front first.
std::deque<int> injected_errors;
// Counts failed and passed-on calls alike, so 2 means one attempt and one retry.
int injected_calls = 0;
// Which recovery hooks ran, in order.
std::vector<std::string> hook_calls;

// Stands in for one slot of the table. A slot holds a plain function pointer, which can't carry
// state, so the errors come from the global queue and the slot is a template argument: each slot
// gets a function of its own.
template <auto Slot, typename Result, typename... Args> Result failing_call(Args... args)
{
    injected_calls++;
    if (!injected_errors.empty()) {
        errno = injected_errors.front();
        injected_errors.pop_front();
        // The failure value follows the type of the call: null for fopen and opendir, -1 for those
        // that return a descriptor.
        if constexpr (std::is_pointer_v<Result>)
            return nullptr;
        else
            return -1;
    }
    // Must go through the saved table. The slot in syscalls holds this very function, and calling
    // that would recurse without end.
    return (real_calls.*Slot)(args...);
}

// The parameter has no name because only its type is used: from it the compiler works out the
// result and argument types of the slot.
template <auto Slot, typename Result, typename... Args>
void inject_into(Result (*SYSCALLS::*)(Args...))
{
    syscalls.*Slot = failing_call<Slot, Result, Args...>;
}

// Puts a fake that fails with the given errors, then calls the real one, in
// the seam slot.
template <auto Slot> void inject(std::initializer_list<int> errors)
{
    // Replaces errors left over from an earlier injection. With {ENFILE} the first call fails and
    // the second reaches the real function.
    injected_errors.assign(errors);
    inject_into<Slot>(Slot);
}

std::string errno_text(int err)
{
    // This form of strerror_r returns a pointer that need not point into buffer, so the returned
    // pointer is used. The string is copied before buffer goes away.
    char buffer[128];
    return strerror_r(err, buffer, sizeof(buffer));
}

const char RECOVERY_LINE[] = "error: failure opening file descriptor, attempting to free resources";

bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // -1 has every bit set, so without the first test a failed fcntl() would look like a
    // descriptor with the flag.
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A loopback listener and one client connected to it, waiting to be accepted.
struct PENDING_CONNECTION {
    int listener = -1;
    int client = -1;

    // Calls the system directly and not through the wrappers. If a step fails, client stays -1,
    // which tests check before they accept.
    PENDING_CONNECTION()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one. getsockname() then writes it into
        // address, which connect() uses.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Succeeds before anyone accepts, because the system completes connections for a listening
        // socket and queues them.
        if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(client);
            client = -1;
        }
    }
    ~PENDING_CONNECTION()
    {
        if (client != -1) close(client);
        if (listener != -1) close(listener);
    }
};

class Wrappers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before start_case(), which overwrites the hooks.
        saved_hooks = subsystem_hooks;
        start_case();
    }

    void TearDown() override
    {
        syscalls_reset();
        subsystem_hooks = saved_hooks;
        // Takes the log off the file in dir before dir is destroyed with the fixture.
        log_to("");
    }

    // Fresh seams, hooks and log, for each case of a table.
    void start_case()
    {
        syscalls_reset();
        // Copied right after the reset, so that it holds the real functions. A fake left in it
        // would end up calling itself.
        real_calls = syscalls;
        injected_errors.clear();
        injected_calls = 0;
        hook_calls.clear();
        subsystem_hooks.client_pool_clean = [] { hook_calls.push_back("client"); };
        subsystem_hooks.server_pool_clean = [] { hook_calls.push_back("server"); };
        // The log lets go of the file before it is removed. Otherwise it could go on writing to
        // the deleted file, and log() would not see the lines.
        log_to("");
        unlink(dir.file("native.log").c_str());
        log_to(dir.file("native.log"));
    }

    std::string log() const { return native_log(dir); }

    TempDir dir;
    SUBSYSTEM_HOOKS saved_hooks{};
};

// One wrapper that creates a descriptor: how to make its seam fail, how to
// call it on the fixture's directory, and the line a failed retry logs.
struct OPENING_CASE {
    const char* name;
    void (*inject)(std::initializer_list<int> errors);
    // Calls the wrapper; returns the descriptor (or -1) and a closer for it.
    std::pair<int, std::function<void()>> (*open)(const TempDir& dir);
    // The text without the leading "error: " and the line end, which the test that expects it
    // adds.
    std::string (*failure_line)(const TempDir& dir, int err);
};

// s_accept has no entry here: it needs a waiting client, and it logs a full table before the
// retry, while these wrappers log a failure only when the retry fails too.
const OPENING_CASE opening_cases[] = {
    {"s_open", inject<&SYSCALLS::open>,
     [](const TempDir& dir) -> std::pair<int, std::function<void()>> {
         // Without O_EXCL this also opens an "f" left by an earlier case, so all the cases can
         // share one directory.
         int fd = s_open(dir.file("f").c_str(), O_CREAT | O_RDWR, 0600);
         return {fd, [fd] { close(fd); }};
     },
     [](const TempDir& dir, int err) {
         return "[system: open:" + std::to_string(err) + ":" + errno_text(err) +
                "], in s_open, failed to open file " + dir.file("f");
     }},
    {"s_open64", inject<&SYSCALLS::open64>,
     [](const TempDir& dir) -> std::pair<int, std::function<void()>> {
         int fd = s_open64(dir.file("f").c_str(), O_CREAT | O_RDWR, 0600);
         return {fd, [fd] { close(fd); }};
     },
     [](const TempDir& dir, int err) {
         return "[system: open64:" + std::to_string(err) + ":" + errno_text(err) +
                "], in s_open64, failed to open file " + dir.file("f");
     }},
    {"s_fopen", inject<&SYSCALLS::fopen>,
     [](const TempDir& dir) -> std::pair<int, std::function<void()>> {
         FILE* file = s_fopen(dir.file("f").c_str(), "w");
         // fileno() must not be given a null pointer, so a failure returns early with a closer
         // that does nothing.
         if (file == nullptr) return {-1, [] {}};
         // fclose() closes the descriptor as well, so the closer works on the FILE and the
         // descriptor must not be closed separately.
         return {fileno(file), [file] { fclose(file); }};
     },
     [](const TempDir&, int err) {
         return "[system: fopen:" + std::to_string(err) + ":" + errno_text(err) +
                "], in s_fopen, unable to open file";
     }},
    {"s_opendir", inject<&SYSCALLS::opendir>,
     [](const TempDir& dir) -> std::pair<int, std::function<void()>> {
         DIR* handle = s_opendir(dir.path().c_str());
         if (handle == nullptr) return {-1, [] {}};
         return {dirfd(handle), [handle] { closedir(handle); }};
     },
     [](const TempDir&, int err) {
         return "[system: opendir:" + std::to_string(err) + ":" + errno_text(err) +
                "], in s_opendir, unable to open directory";
     }},
    {"s_socket", inject<&SYSCALLS::socket>,
     [](const TempDir&) -> std::pair<int, std::function<void()>> {
         int fd = s_socket(AF_INET, SOCK_STREAM, 0);
         return {fd, [fd] { close(fd); }};
     },
     [](const TempDir&, int err) {
         return "[system: socket:" + std::to_string(err) + ":" + errno_text(err) +
                "], in s_socket unable to create socket";
     }},
};

TEST_F(Wrappers, FullDescriptorTableFreesIdleConnectionsAndRetriesOnce)
{
    for (const OPENING_CASE& c : opening_cases) {
        // ENFILE means that the table of the whole system is full, EMFILE that of this process.
        // Both must lead to the same recovery.
        for (int err : {ENFILE, EMFILE}) {
            SCOPED_TRACE(std::string(c.name) + " " + errno_text(err));
            start_case();
            c.inject({err});
            auto [fd, closer] = c.open(dir);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(close_on_exec(fd));
            closer();
            // One failed call and one retry. The retry succeeds, so the log has the recovery line
            // but no "[system: " line.
            EXPECT_EQ(injected_calls, 2);
            EXPECT_EQ(hook_calls, (std::vector<std::string>{"client", "server"}));
            std::string text = log();
            EXPECT_NE(text.find(RECOVERY_LINE), std::string::npos) << text;
            EXPECT_EQ(text.find("[system: "), std::string::npos) << text;
        }
    }
}

TEST_F(Wrappers, FailedRetryIsLoggedWithTheRetrysError)
{
    for (const OPENING_CASE& c : opening_cases) {
        SCOPED_TRACE(c.name);
        start_case();
        // Two different errors, so that the log and errno show which attempt they come from: both
        // must give EMFILE, the error of the retry. ENFILE must not be logged as a failure.
        c.inject({ENFILE, EMFILE});
        auto [fd, closer] = c.open(dir);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_EQ(injected_calls, 2);
        EXPECT_EQ(hook_calls, (std::vector<std::string>{"client", "server"}));
        std::string text = log();
        size_t recovery = text.find(RECOVERY_LINE);
        size_t failure = text.find("error: " + c.failure_line(dir, EMFILE) + "\n");
        EXPECT_NE(recovery, std::string::npos) << text;
        EXPECT_NE(failure, std::string::npos) << text;
        EXPECT_LT(recovery, failure);
        EXPECT_EQ(text.find(c.failure_line(dir, ENFILE)), std::string::npos) << text;
    }
}

TEST_F(Wrappers, OtherErrorsFailQuietlyWithoutRetry)
{
    for (const OPENING_CASE& c : opening_cases) {
        SCOPED_TRACE(c.name);
        start_case();
        // Only a full table starts the recovery. With EACCES there is one call, no hook and no log
        // line, and the caller learns the reason from errno.
        c.inject({EACCES});
        auto [fd, closer] = c.open(dir);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(injected_calls, 1);
        EXPECT_TRUE(hook_calls.empty());
        EXPECT_EQ(log(), "");
    }
}

TEST_F(Wrappers, MissingFilesFailWithEnoentAndNoLogLine)
{
    std::string missing = dir.file("missing");
    EXPECT_EQ(s_open(missing.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_open64(missing.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_fopen(missing.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_opendir(missing.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(Wrappers, OpenedDescriptorsAreCloseOnExec)
{
    // Nothing is injected and start_case() is not called in the loop, so the empty log expected at
    // the end covers all these calls and the accept.
    for (const OPENING_CASE& c : opening_cases) {
        SCOPED_TRACE(c.name);
        auto [fd, closer] = c.open(dir);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(close_on_exec(fd));
        closer();
    }
    PENDING_CONNECTION pending;
    // Without a waiting client s_accept() would block, so the test stops here if the connection
    // was not made.
    ASSERT_GE(pending.client, 0);
    int accepted = s_accept(pending.listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(close_on_exec(accepted));
    close(accepted);
    EXPECT_EQ(log(), "");
}

TEST_F(Wrappers, AcceptOnANonSocketIsQuiet)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    // ENOTSOCK is passed on without a log line, unlike the EINVAL of the next test.
    EXPECT_EQ(s_accept(pipe_ends[0], nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_EQ(log(), "");
}

TEST_F(Wrappers, AcceptOnANonListeningSocketIsLogged)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The socket was neither bound nor set to listen, so accept() fails with EINVAL. This is
    // logged but is no sign of a full table, so no hook may run.
    EXPECT_EQ(s_accept(fd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    std::string expected = "error: [system: accept:" + std::to_string(EINVAL) + ":" +
                           errno_text(EINVAL) + "], in s_accept, unable to connect on a socket\n";
    EXPECT_NE(log().find(expected), std::string::npos) << log();
    EXPECT_TRUE(hook_calls.empty());
}

std::string accept_failure(int err)
{
    return "error: [system: accept:" + std::to_string(err) + ":" + errno_text(err) +
           "], in s_accept, unable to connect on a socket\n";
}

TEST_F(Wrappers, AcceptLogsAFullTableThenRecoversAndRetries)
{
    for (int err : {ENFILE, EMFILE}) {
        SCOPED_TRACE(errno_text(err));
        start_case();
        PENDING_CONNECTION pending;
        ASSERT_GE(pending.client, 0);
        inject<&SYSCALLS::accept>({err});
        int accepted = s_accept(pending.listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_TRUE(close_on_exec(accepted));
        close(accepted);
        EXPECT_EQ(hook_calls, (std::vector<std::string>{"client", "server"}));
        std::string text = log();
        size_t failure = text.find(accept_failure(err));
        size_t recovery = text.find(RECOVERY_LINE);
        EXPECT_NE(failure, std::string::npos) << text;
        EXPECT_NE(recovery, std::string::npos) << text;
        // The failure is logged before the recovery starts and although the retry succeeds, in
        // contrast to the opening wrappers.
        EXPECT_LT(failure, recovery);
    }
}

TEST_F(Wrappers, AcceptLogsEachFailureOfTheRetry)
{
    PENDING_CONNECTION pending;
    inject<&SYSCALLS::accept>({ENFILE, EMFILE});
    EXPECT_EQ(s_accept(pending.listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(injected_calls, 2);
    std::string text = log();
    size_t first = text.find(accept_failure(ENFILE));
    size_t recovery = text.find(RECOVERY_LINE);
    size_t second = text.find(accept_failure(EMFILE));
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, recovery);
    // This also proves that the recovery line was logged: npos is the largest size_t, so it could
    // not be less than second.
    EXPECT_LT(recovery, second);
}

TEST_F(Wrappers, PoolFailuresFlushOneHalfEach)
{
    client_pool_failure();
    EXPECT_EQ(hook_calls, std::vector<std::string>{"client"});
    server_pool_failure();
    // The record is not cleared between the two calls, so a single new entry shows that the second
    // call ran the server hook alone.
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"client", "server"}));
    std::string text = log();
    size_t client = text.find("error: flushing client pool, attempting to free resources\n");
    size_t server =
        text.find("error: flushing outbound connections, attempting to free resources\n");
    EXPECT_NE(client, std::string::npos) << text;
    EXPECT_NE(server, std::string::npos) << text;
    EXPECT_LT(client, server);
}

TEST_F(Wrappers, RecoveryWithoutPoolsOnlyLogs)
{
    // With no pools set up the hooks are null, and the three functions must skip them and still
    // return.
    subsystem_hooks.client_pool_clean = nullptr;
    subsystem_hooks.server_pool_clean = nullptr;
    fd_failure();
    client_pool_failure();
    server_pool_failure();
    EXPECT_NE(log().find(RECOVERY_LINE), std::string::npos);
}

bool is_directory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST_F(Wrappers, RecursiveDirectoryCreatesEveryStepAndToleratesExistingOnes)
{
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
    // The double and the trailing slash make empty steps, which must be skipped. "a" exists
    // already, so the first real step meets an existing directory.
    std::string path = dir.file("a//b/c/");
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
    EXPECT_TRUE(is_directory(dir.file("a/b/c")));
    struct stat info;
    ASSERT_EQ(stat(dir.file("a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0700, 0700u);
    // Only checks that no bit outside 0755 is set. An exact comparison would depend on the umask,
    // which may clear group and other bits.
    EXPECT_EQ(info.st_mode & 07777 & ~0755u, 0u);
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
    EXPECT_EQ(log(), "");
}

TEST_F(Wrappers, RelativeDirectoryPathsStartFromTheRoot)
{
    // Run from inside the temporary directory, so a path taken as relative
    // to the working directory would land elsewhere.
    int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Drops the leading slash, so the text looks relative but still names the same place when read
    // from the root.
    std::string relative = dir.file("x/y").substr(1);
    int result = create_recursive_directory(relative.c_str());
    // The working directory is put back before the result is checked, and the result waits in a
    // variable until then.
    EXPECT_EQ(fchdir(previous), 0);
    close(previous);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(is_directory(dir.file("x/y")));
    // If the path were taken as relative and the temporary directory lies below /tmp, the steps
    // would start with a new "tmp" in here.
    EXPECT_FALSE(is_directory(dir.file("tmp")));
}

TEST_F(Wrappers, RecursiveDirectoryFailureLogsTheWholePath)
{
    write_file(dir.file("file"), "in the way");
    // mkdir fails at file/sub, because "file" is a regular file, yet the log names the full path
    // that was asked for.
    std::string path = dir.file("file/sub/deeper");
    EXPECT_EQ(create_recursive_directory(path.c_str()), -1);
    std::string expected =
        "error: [system: mkdir:" + std::to_string(ENOTDIR) + ":" + errno_text(ENOTDIR) +
        "], in create_recursive_directory, failed to create directory " + path + "\n";
    EXPECT_NE(log().find(expected), std::string::npos) << log();
}

TEST_F(Wrappers, OverlongDirectoryPathCreatesNothing)
{
    std::string fits = dir.path();
    while (fits.size() < 255)
        fits += "/d";
    // The loop adds two characters at a time and may reach 256, so the path is cut to exactly 255.
    // The cut can leave a slash at the end; it becomes a letter, as the last step would otherwise
    // be empty.
    fits.resize(255);
    if (fits.back() == '/') fits.back() = 'e';
    std::string too_long = fits + "/f";
    // This path is 255 + 2 = 257 characters long, made of steps that are short themselves. "d"
    // must not exist afterwards, so the length is checked before the first directory is made.
    EXPECT_EQ(create_recursive_directory(too_long.c_str()), -1);
    EXPECT_FALSE(is_directory(dir.file("d")));
    std::string expected =
        "error: [system: mkdir:" + std::to_string(ENAMETOOLONG) + ":" + errno_text(ENAMETOOLONG) +
        "], in create_recursive_directory, failed to create directory " + too_long + "\n";
    EXPECT_NE(log().find(expected), std::string::npos) << log();

    // The path of 255 characters is accepted, which shows that the refusal above was due to length
    // alone.
    EXPECT_EQ(create_recursive_directory(fits.c_str()), 1);
    EXPECT_TRUE(is_directory(fits));
}

} // namespace
