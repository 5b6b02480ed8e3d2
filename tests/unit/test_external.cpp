// The external-program runner: words without a shell, the environment of
// template variables only, no inherited descriptors, input on standard input
// or in a temporary file, exit statuses, and the run time limit.
#include "external.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "misc.h"
#include "section_types.h"
#include "test_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string text_of(const Filebuf* buffer)
{
    return buffer->size > 0 ? std::string(buffer->data, size_t(buffer->size)) : "";
}

std::unique_ptr<Filebuf> buffer_of(const std::string& text)
{
    auto buffer = std::make_unique<Filebuf>();
    buffer->Add(text.data(), int(text.size()));
    return buffer;
}

struct RUN {
    bool started = false;
    std::string output;
    int status = -2;
};

class ExternalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        connection = connection_new();
    }
    void TearDown() override
    {
        connection_free(connection);
        signal(SIGPIPE, saved_pipe_);
    }

    // Every connection may run a program for this long.
    void run_limit_set(int seconds)
    {
        general_.entry_add({{GENERAL_TIMEOUT, std::to_string(seconds)}});
    }

    // Every connection's download buffer size.
    void download_cap_set(uint64_t bytes)
    {
        general_.entry_add({{GENERAL_MAXDBUFFER, std::to_string(bytes)}});
    }

    void tempdir_set(const std::string& path)
    {
        GeneralSection& general = general_.section();
        ASSERT_EQ(
            section_values_load(general, fields_xml(general.globals, {{GENERAL_TEMPDIR, path}}), 0),
            1);
    }

    RUN run(const std::string& command, const std::string& input = "",
            int mode = EXTERNAL_INPUT_STDIN, CONNECTION_T* on = nullptr)
    {
        std::unique_ptr<Filebuf> in = input.empty() ? nullptr : buffer_of(input);
        RUN result;
        std::unique_ptr<Filebuf> out(
            external_exec(on ? on : connection, command.c_str(), in.get(), mode, &result.status));
        result.started = out != nullptr;
        if (out) result.output = text_of(out.get());
        return result;
    }

    CONNECTION_T* connection = nullptr;
    CapturedLog log{LOGLEVEL_DEBUG};
    TempDir dir;

private:
    GeneralScope general_;
    sighandler_t saved_pipe_ = SIG_DFL;
};

} // namespace

TEST_F(ExternalTest, OutputAndExitStatusOfTheProgram)
{
    struct Case {
        std::string command;
        std::string output;
        int status;
    } cases[] = {
        // A bare name is found in the default path although the environment
        // has no PATH; quotes group words without a shell.
        {"sh -c 'printf hello; exit 3'", "hello", 3},
        {"/bin/echo one \"two  three\" four\\ five", "one two  three four five\n", 0},
        {"sh -c 'kill -TERM $$'", "", 128 + SIGTERM},
        // A program that cannot be executed ends the child with status 1.
        {"/nonexistent/program", "", 1},
        {"no-such-program-anywhere", "", 1},
    };
    for (const Case& c : cases) {
        RUN result = run(c.command);
        EXPECT_TRUE(result.started) << c.command;
        EXPECT_EQ(result.output, c.output) << c.command;
        EXPECT_EQ(result.status, c.status) << c.command;
    }
    EXPECT_TRUE(log.has("debug: executing sh -c 'printf hello; exit 3'"));
}

TEST_F(ExternalTest, EmptyCommandLineRunsNothing)
{
    RUN result = run("   ");
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.status, 0);
}

TEST_F(ExternalTest, EnvironmentHoldsOnlyTheTemplateVariables)
{
    ASSERT_EQ(setenv("ZV_PROXY_OWN", "leak", 1), 0);
    connection->variables["URL"] = "http://example.test/a b";
    connection->variables["CLIENT[user-agent]"] = "curl";
    connection->variables["EMPTY"] = "";
    RUN result = run("/usr/bin/env");
    unsetenv("ZV_PROXY_OWN");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "CLIENT[user-agent]=curl\nEMPTY=\nURL=http://example.test/a b\n");
}

TEST_F(ExternalTest, WithoutAConnectionTheEnvironmentIsEmpty)
{
    std::unique_ptr<Filebuf> out(external_exec(nullptr, "/usr/bin/env", nullptr, 0, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size, 0);
}

TEST_F(ExternalTest, OnlyTheStandardDescriptorsReachTheProgram)
{
    // A descriptor of the proxy's that is not close-on-exec, as a client
    // socket might be.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 100), 100);
    close(leaked);
    // ls lists the shell's descriptors, not its own: it is not the last
    // command, so the shell forks it.
    RUN result = run("sh -c 'ls /proc/$$/fd | tr \"\\n\" \" \"; readlink /proc/$$/fd/0; true'");
    close(100);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.rfind("0 1 2 pipe:[", 0), 0u) << result.output;
}

TEST_F(ExternalTest, InputOnStandardInputIsFedWhileOutputIsRead)
{
    // Far more than a pipe holds, both ways at once.
    std::string input;
    for (int i = 0; input.size() < 600000; i++)
        input += "line " + std::to_string(i) + "\n";
    RUN result = run("cat", input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, input);
}

TEST_F(ExternalTest, AProgramThatStopsReadingStillHasItsOutputRead)
{
    std::string input(1 << 20, 'x');
    RUN early = run("head -c 10", input);
    EXPECT_EQ(early.output, std::string(10, 'x'));
    RUN closed = run("sh -c 'exec 0<&-; printf answer'", input);
    EXPECT_EQ(closed.output, "answer");
    EXPECT_EQ(closed.status, 0);
}

TEST_F(ExternalTest, InputAsATemporaryFileNamedLast)
{
    tempdir_set(dir.path());
    RUN result = run("sh -c 'echo \"$0\"; cat \"$0\"'", "the body", EXTERNAL_INPUT_FILE);
    EXPECT_EQ(result.status, 0);
    size_t newline = result.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string path = result.output.substr(0, newline);
    EXPECT_EQ(path.rfind(dir.path() + "/zv", 0), 0u) << path;
    EXPECT_EQ(result.output.substr(newline + 1), "the body");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the input file is removed afterwards";
}

TEST_F(ExternalTest, NoTemporaryFileMeansNoRun)
{
    tempdir_set(dir.file("missing"));
    RUN result = run("cat", "body", EXTERNAL_INPUT_FILE);
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(log.has("mkostemp"));
}

// The output is held to the download buffer size: a program that writes more
// is killed at once, not at its time limit.
TEST_F(ExternalTest, OutputPastTheDownloadBufferSizeKillsTheProgram)
{
    download_cap_set(4096);
    struct Case {
        std::string command;
        bool started;
    } cases[] = {
        {"head -c 4096 /dev/zero", true},
        {"head -c 4097 /dev/zero", false},
        {"yes", false},
    };
    for (const Case& c : cases) {
        Clock::time_point start = Clock::now();
        RUN result = run(c.command);
        EXPECT_EQ(result.started, c.started) << c.command;
        EXPECT_LT(seconds_since(start), 5.0) << c.command;
        if (c.started) {
            EXPECT_EQ(result.output, std::string(4096, '\0'));
            EXPECT_EQ(result.status, 0);
        } else {
            EXPECT_EQ(result.status, 128 + SIGKILL) << c.command;
            EXPECT_TRUE(
                log.has("external: error: " + c.command + " wrote more than 4096 bytes, killed"))
                << log.text();
        }
    }
}

TEST_F(ExternalTest, AProgramPastTheTimeLimitIsKilledWithWhatItStarted)
{
    run_limit_set(1);
    std::string pid_file = dir.file("pid");
    struct Case {
        std::string command;
    } cases[] = {
        {"sleep 30"},
        // Its output closed, still running.
        {"sh -c 'exec >&-; sleep 30'"},
        // Gone itself, but what it started holds the output open.
        {"sh -c 'sleep 30 & echo $! > " + pid_file + "; echo started'"},
    };
    for (const Case& c : cases) {
        Clock::time_point start = Clock::now();
        RUN result = run(c.command);
        double took = seconds_since(start);
        EXPECT_FALSE(result.started) << c.command;
        EXPECT_EQ(result.status, 128 + SIGKILL) << c.command;
        EXPECT_GE(took, 0.9) << c.command;
        EXPECT_LT(took, 3.0) << c.command;
    }
    EXPECT_TRUE(log.has("external: error: sleep 30 still running after 1 seconds, killed"));
    // The background sleep was killed with its group: gone, or a zombie
    // waiting for its new parent.
    std::string pid = read_file(pid_file);
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    ASSERT_FALSE(pid.empty());
    std::string state;
    for (int i = 0; i < 50; i++) {
        state = read_file("/proc/" + pid + "/stat");
        if (state.empty() || state.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST_F(ExternalTest, AProgramWithinTheLimitIsNotDisturbed)
{
    run_limit_set(2);
    RUN result = run("sh -c 'sleep 0.3; printf done'");
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output, "done");
    EXPECT_EQ(result.status, 0);
}
