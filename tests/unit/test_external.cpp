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
#include "filter_scope.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "section_types.h"
#include "test_support.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset the limits checked
// below.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An empty buffer gives "" without reading its data pointer.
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

// Outcome of one run. started is true when external_exec returned a buffer, so it is false for a
// program that ran and was then killed. status begins at -2, which shows up in a comparison if
// external_exec left it unset.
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
        // Writing input to a program that has closed its standard input raises SIGPIPE, which by
        // default would end the whole test process. The old handler is put back in TearDown.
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

    // Wraps external_exec and takes ownership of the buffer it returns. Empty input is passed as a
    // null buffer, not as an empty one, and a null "on" means the fixture's connection, so a run
    // without any connection has to call external_exec directly.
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

// A normal exit gives the program's own status, and death by a signal gives 128 plus its number,
// so SIGTERM, 15, becomes 143. A program that cannot be executed still counts as started, with
// empty output and status 1.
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

// Blanks alone yield no word to execute. The status must not be 0, or a caller that looks at the
// status alone would take it for success.
TEST_F(ExternalTest, EmptyCommandLineRunsNothing)
{
    RUN result = run("   ");
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.status, 0);
}

TEST_F(ExternalTest, EnvironmentHoldsOnlyTheTemplateVariables)
{
    // Put into the test process's own environment, where a child would inherit it unless the
    // runner supplies a fresh one. The exact comparison below would then show an extra line.
    ASSERT_EQ(setenv("ZV_PROXY_OWN", "leak", 1), 0);
    connection->variables["URL"] = "http://example.test/a b";
    connection->variables["CLIENT[user-agent]"] = "curl";
    connection->variables["EMPTY"] = "";
    RUN result = run("/usr/bin/env");
    unsetenv("ZV_PROXY_OWN");
    EXPECT_EQ(result.status, 0);
    // The lines come in order of variable name, a name with brackets passes unchanged, and an
    // empty value is still handed over as "EMPTY=".
    EXPECT_EQ(result.output, "CLIENT[user-agent]=curl\nEMPTY=\nURL=http://example.test/a b\n");
}

TEST_F(ExternalTest, WithoutAConnectionTheEnvironmentIsEmpty)
{
    // Called directly because run() replaces a null connection. The null status pointer also shows
    // that a caller may leave the status out.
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
    // dup2 does not copy the close-on-exec flag, so descriptor 100 would survive into the program
    // unless the runner closes it.
    ASSERT_EQ(dup2(leaked, 100), 100);
    close(leaked);
    // ls lists the shell's descriptors, not its own: it is not the last
    // command, so the shell forks it. No pipeline: the shell would hold one
    // end of its pipe while ls looks.
    RUN result = run("sh -c 'ls /proc/$$/fd; readlink /proc/$$/fd/0; true'");
    close(100);
    EXPECT_EQ(result.status, 0);
    // rfind at position 0 tests for a prefix. ls sorts by text, so a leaked 100 would be listed
    // between 1 and 2 and break it. Descriptor 0 is a pipe even though no input was given.
    EXPECT_EQ(result.output.rfind("0\n1\n2\npipe:[", 0), 0u) << result.output;
}

TEST_F(ExternalTest, InputOnStandardInputIsFedWhileOutputIsRead)
{
    // Far more than a pipe holds, both ways at once.
    std::string input;
    // cat writes as it reads. If all the input were written before any output was read, both pipes
    // would fill, cat would block on its output, and the two sides would wait for each other
    // forever.
    for (int i = 0; input.size() < 600000; i++)
        input += "line " + std::to_string(i) + "\n";
    RUN result = run("cat", input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, input);
}

TEST_F(ExternalTest, AProgramThatStopsReadingStillHasItsOutputRead)
{
    // One mebibyte, more than a pipe holds by default, so the runner is still writing when the
    // program stops reading. That failed write must end the feeding and not the run.
    std::string input(1 << 20, 'x');
    RUN early = run("head -c 10", input);
    EXPECT_EQ(early.output, std::string(10, 'x'));
    // The shell closes its standard input before it prints, so the output can arrive while input
    // is still undelivered.
    RUN closed = run("sh -c 'exec 0<&-; printf answer'", input);
    EXPECT_EQ(closed.output, "answer");
    EXPECT_EQ(closed.status, 0);
}

TEST_F(ExternalTest, InputAsATemporaryFileNamedLast)
{
    tempdir_set(dir.path());
    // The file's path is added as the last word. After the script of sh -c that word becomes $0,
    // so the program first prints the path and then the content of the file.
    RUN result = run("sh -c 'echo \"$0\"; cat \"$0\"'", "the body", EXTERNAL_INPUT_FILE);
    EXPECT_EQ(result.status, 0);
    size_t newline = result.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string path = result.output.substr(0, newline);
    // The file has to lie in the configured directory, with a name that begins with zv.
    EXPECT_EQ(path.rfind(dir.path() + "/zv", 0), 0u) << path;
    EXPECT_EQ(result.output.substr(newline + 1), "the body");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the input file is removed afterwards";
}

TEST_F(ExternalTest, NoTemporaryFileMeansNoRun)
{
    // The directory does not exist, so the input file cannot be created. The command must not run
    // without its input, hence no buffer comes back.
    tempdir_set(dir.file("missing"));
    RUN result = run("cat", "body", EXTERNAL_INPUT_FILE);
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(log.has("mkostemp"));
}

// The output is held to the download buffer size: a program that writes more
// is killed at once, not at its time limit.
TEST_F(ExternalTest, OutputPastTheDownloadBufferSizeKillsTheProgram)
{
    // The limit is inclusive: 4096 bytes pass whole with status 0, and the 4097th gets the program
    // killed, which gives status 128 + 9 = 137 and no buffer. "yes" would write without end, so
    // the time check shows that the kill does not wait.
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

// Three ways to outlast the limit: running with its output open, running with its output closed,
// and leaving behind a child that holds the output. So neither end of output nor exit of the
// program is enough to finish a run; both are needed.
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
        // Output read before the kill is dropped: the third program printed "started" and its
        // shell exited by itself, yet no buffer is returned and the status is that of a kill.
        EXPECT_FALSE(result.started) << c.command;
        EXPECT_EQ(result.status, 128 + SIGKILL) << c.command;
        // The limit is one second; the lower bound leaves some tolerance and the upper one stays
        // far below the 30 seconds of the sleeps.
        EXPECT_GE(took, 0.9) << c.command;
        EXPECT_LT(took, 3.0) << c.command;
    }
    EXPECT_TRUE(log.has("external: error: sleep 30 still running after 1 seconds, killed"));
    // The background sleep was killed with its group: gone, or a zombie
    // waiting for its new parent.
    std::string pid = read_file(pid_file);
    // echo ends the number with a newline, which would spoil the /proc path built from it.
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    ASSERT_FALSE(pid.empty());
    std::string state;
    // The signal may take a moment to show, so the state is polled for up to 50 * 20 ms, one
    // second. In /proc stat the state letter follows the command name in parentheses, so ") Z"
    // marks a zombie, and an empty text means the process is gone.
    for (int i = 0; i < 50; i++) {
        state = read_file("/proc/" + pid + "/stat");
        if (state.empty() || state.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

// Finishes well inside its two seconds, so a run that ends by itself keeps its output and its own
// exit status.
TEST_F(ExternalTest, AProgramWithinTheLimitIsNotDisturbed)
{
    run_limit_set(2);
    RUN result = run("sh -c 'sleep 0.3; printf done'");
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output, "done");
    EXPECT_EQ(result.status, 0);
}

// ---------------------------------------------------------------------------
// The "external" section

namespace
{

// One rule for rules() to load. Tests fill it by position, so the order of the fields matters;
// what they leave out means a response program that reads standard input, with no profile named.
struct RULE {
    std::string command;
    int kinds = EXTERNAL_KIND_RESPONSE;
    bool authentication = false;
    std::string prepend = "";    // "request_header", "response_header", both with ','
    std::string input = "stdin"; // or "file"
    std::string profiles = "";
};

// Bit k of kinds selects names[k], so a value of 3 gives "request,response". The order of the
// array has to follow the bits of the EXTERNAL_KIND constants.
std::string kinds_text(int kinds)
{
    std::string text;
    const char* names[] = {"request", "response", "authentication"};
    for (int k = 0; k < 3; k++)
        if (kinds & (1 << k)) text += std::string(text.empty() ? "" : ",") + names[k];
    return text;
}

// Puts a section of its own behind external_section, which the external_ functions work on, and
// gives it back afterwards. A test loads rules, builds a request or an exchange, calls one of
// those functions and looks at scope.connection, body and the log.
class ExternalSectionTest : public ::testing::Test
{
protected:
    ExternalSectionTest() : saved_(external_section) { external_section = &section; }
    ~ExternalSectionTest() override { external_section = saved_; }

    // Loads the section's settings and then the rules in list order. Tests call it again within
    // one test and count on the newest list alone being in force. The enabled argument switches
    // the whole section; the rules themselves are always loaded as enabled.
    void rules(const std::vector<RULE>& list, bool enabled = true)
    {
        FIELD_TEXTS globals = {{EXTERNAL_ENABLED, enabled ? "true" : "false"}};
        ASSERT_EQ(section_values_load(section, fields_xml(section.globals, globals), 1), 1);
        for (const RULE& rule : list)
            ASSERT_EQ(
                item_load(section, 0,
                          {{EXTERNAL_RULE_ENABLED, "true"},
                           {EXTERNAL_RULE_PROFILES, rule.profiles},
                           {EXTERNAL_RULE_COMMAND, rule.command},
                           {EXTERNAL_RULE_INPUT, rule.input},
                           {EXTERNAL_RULE_KINDS, kinds_text(rule.kinds)},
                           {EXTERNAL_RULE_AUTHENTICATION, rule.authentication ? "true" : "false"},
                           {EXTERNAL_RULE_PREPEND, rule.prepend}},
                          globals),
                1);
    }
    // Sets up a finished exchange with a 200 text/plain response. The parameter hides the member
    // of the same name, hence this->body, and the buffer is emptied first because Add would append
    // to the previous body.
    void exchange(const std::string& request_head, const std::string& body = "server body")
    {
        scope.request(request_head);
        scope.response("HTTP/1.1 200 OK\r\nContent-Type: text/plain");
        this->body.Resize(0);
        this->body.Add(body.data(), int(body.size()));
    }
    // A request still on its way: no response yet.
    void request_only(const std::string& request_head, const std::string& body = "")
    {
        exchange(request_head, body);
        // exchange() has made a response, which must be freed and nulled here. Tests of the
        // request side can then take a response that appears later as the program's or a
        // refusal's.
        http_header_free(scope.connection->response);
        scope.connection->response = nullptr;
    }
    std::string body_text() const { return std::string(body.data, size_t(body.size)); }

    FilterScope scope;
    ExternalSection section;
    Filebuf body;
    CapturedLog log{LOGLEVEL_DEBUG | LOGLEVEL_EXTERNAL};
    TempDir dir;

private:
    ExternalSection* saved_;
};

// A program that prints what printf makes of text and exits with status.
std::string answering(const std::string& text, int status = 0)
{
    // Two layers of quoting meet here: the text stands in double quotes inside a single-quoted
    // script. It must therefore hold neither kind of quote, and no percent sign, which printf
    // would read as a format. A "\\r\\n" in the C++ source reaches printf as \r\n and becomes a
    // line end there.
    return "/bin/sh -c 'printf \"" + text + "\"; exit " + std::to_string(status) + "'";
}

} // namespace

// The exit status decides whether the printed head and body replace the response. A valid answer
// with status 1 leaves code 200 and the old body, yet its X-profiles line is taken over. Empty
// output and a response with the code 999 change nothing even with exit status 0.
TEST_F(ExternalSectionTest, AResponseProgramsAnswerAppliesOnlyWhenItExitsZero)
{
    struct Case {
        std::string command;
        int code;             // the response's status afterwards
        std::string body;     // and its body
        std::string profiles; // the connection's profiles afterwards
        std::string logged;
    } cases[] = {
        {answering("HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/html\\r\\n\\r\\n<p>no</p>"), 403,
         "<p>no</p>", "", "parsed with /bin/sh"},
        // A failing program changes nothing, but its identity lines count.
        {answering("HTTP/1.1 403 Forbidden\\r\\nX-profiles: staff, guests\\r\\n\\r\\nno", 1), 200,
         "server body", "staff,guests", "external parser sent X-profiles: staff, guests"},
        // A head alone keeps the body.
        {answering("HTTP/1.1 202 Accepted\\r\\n\\r\\n"), 202, "server body", "", "parsed with"},
        {"/bin/true", 200, "server body", "",
         "error: external parser sent null or invalid request headers"},
        {answering("HTTP/1.1 999 Odd\\r\\n\\r\\n"), 200, "server body", "",
         "error: external parser sent null or invalid response headers"},
    };
    for (const Case& c : cases) {
        rules({{c.command}});
        exchange("GET http://a.test/ HTTP/1.1");
        // Profiles stay on the connection from one case to the next, so those sent by the failing
        // program would otherwise appear in the later rows.
        scope.connection->profiles.clear();
        // The result is 1 in every row, whether or not the answer was applied, so the outcome has
        // to be read from the response and the body.
        EXPECT_EQ(external_respmod(scope.connection, &body), 1);
        EXPECT_EQ(scope.connection->response->code, c.code) << c.command;
        EXPECT_EQ(body_text(), c.body) << c.command;
        std::string profiles;
        for (const std::string& name : scope.connection->profiles)
            profiles += (profiles.empty() ? "" : ",") + name;
        EXPECT_EQ(profiles, c.profiles) << c.command;
        EXPECT_TRUE(log.has(c.logged)) << c.command << "\n" << log.text();
    }
}

TEST_F(ExternalSectionTest, IdentityLinesComeOnlyFromTheProgramNeverFromItsInput)
{
    // cat echoes the client's own head: its X-username must not reach the
    // program, or a client could name itself.
    rules({{"cat", EXTERNAL_KIND_REQUEST, false, "request_header"}});
    request_only("GET http://a.test/ HTTP/1.1\r\nX-username: boss\r\nX-Kept: 1");
    // cat returns the head it was given. Since X-Kept comes back and X-username does not, the line
    // was removed before the program saw it, and the username stays unset.
    EXPECT_EQ(external_reqmod(scope.connection, &body), 0);
    EXPECT_EQ(scope.connection->username, nullptr);
    EXPECT_EQ(std::string(scope.connection->request->raw).find("X-username"), std::string::npos);
    EXPECT_NE(std::string(scope.connection->request->raw).find("X-Kept: 1"), std::string::npos);

    // A program that names the user itself is believed, and the line is not
    // passed on.
    rules({{answering("GET http://a.test/ HTTP/1.1\\r\\nX-username: alice\\r\\n\\r\\n"),
            EXTERNAL_KIND_REQUEST}});
    request_only("GET http://a.test/ HTTP/1.1");
    external_reqmod(scope.connection, &body);
    ASSERT_NE(scope.connection->username, nullptr);
    EXPECT_STREQ(scope.connection->username, "alice");
    // X-username was the only header the program printed. It has been used for the connection and
    // removed, which leaves the request without headers.
    EXPECT_TRUE(scope.connection->request->headers.empty());
}

TEST_F(ExternalSectionTest, ARequestProgramRunsOncePerRequestAcrossBothPasses)
{
    std::string count = dir.file("runs");
    rules({{"/bin/sh -c 'echo run >> " + count + "; cat'", EXTERNAL_KIND_REQUEST, false,
            "request_header"}});
    request_only("GET http://a.test/ HTTP/1.1\r\nX-Seen: 1");
    // The authentication pass already runs the program, although the rule is not an authentication
    // rule. The later request pass has to notice that and not run it a second time, so the file
    // holds one line.
    EXPECT_EQ(external_auth(scope.connection, &body), 0);
    EXPECT_EQ(external_reqmod(scope.connection, &body), 0);
    EXPECT_EQ(read_file(count), "run\n");
    // The next request runs it again.
    scope.connection->requests++;
    // The requests counter was moved on by hand just before, so this counts as a new request on
    // the same connection and the file gains its second line.
    request_only("GET http://a.test/ HTTP/1.1");
    external_reqmod(scope.connection, &body);
    EXPECT_EQ(read_file(count), "run\nrun\n");
}

TEST_F(ExternalSectionTest, AnAuthenticationProgramRefusesWhenItFailsOrCannotRun)
{
    std::string count = dir.file("runs");
    // Status 2 makes the first rule refuse. The second rule would write "later" into the same
    // file, so the file's content shows both how often the first ran and that the second did not.
    rules({{"/bin/sh -c 'echo run >> " + count + "; exit 2'", EXTERNAL_KIND_REQUEST, true},
           {"/bin/sh -c 'echo later >> " + count + "'", EXTERNAL_KIND_REQUEST}});
    request_only("GET http://a.test/ HTTP/1.1");
    EXPECT_EQ(external_auth(scope.connection, &body), 1);
    // The flag stays on the connection and not on the request. It is what lets the next request be
    // refused without running the program again.
    EXPECT_TRUE(scope.connection->authflags & AUTH_EXTERNAL_FAILED);
    ASSERT_NE(scope.connection->response, nullptr);
    EXPECT_EQ(scope.connection->logentry.filter_name, "access-section");
    EXPECT_EQ(scope.connection->keepalive_client, 0);
    EXPECT_TRUE(log.has("Access Denied by Access Restrictions"));
    // No rule after it ran; the next request is refused without asking again.
    EXPECT_EQ(read_file(count), "run\n");
    // The refusal built a response. It is removed so that the second request starts without one,
    // as a real new request would.
    http_header_free(scope.connection->response);
    scope.connection->response = nullptr;
    scope.connection->requests++;
    EXPECT_EQ(external_auth(scope.connection, &body), 1);
    EXPECT_EQ(read_file(count), "run\n");

    // A program that could not be started (no input file) refuses this
    // request without marking the connection.
    GeneralSection& general = *general_section;
    ASSERT_EQ(
        section_values_load(
            general, fields_xml(general.globals, {{GENERAL_TEMPDIR, dir.file("missing")}}), 0),
        1);
    // The "file" input makes the run depend on the temporary directory, which has just been set to
    // a missing one. /bin/true would have succeeded, so the refusal can come only from the failure
    // to start it.
    rules({{"/bin/true", EXTERNAL_KIND_REQUEST, true, "", "file"}});
    // Clears the mark left by the first part. With it still set, the request would be refused from
    // memory and the new rule would not be tried at all.
    scope.connection->authflags = 0;
    http_header_free(scope.connection->response);
    scope.connection->response = nullptr;
    request_only("GET http://a.test/ HTTP/1.1");
    EXPECT_EQ(external_auth(scope.connection, &body), 1);
    EXPECT_FALSE(scope.connection->authflags & AUTH_EXTERNAL_FAILED);
}

// Goes through the reasons for holding a program back: section off, profile not matching, wrong
// kind, and bypass. external_respmod is also called directly after a failed match, because it has
// to hold back by itself and not rely on its caller having asked check_match first.
TEST_F(ExternalSectionTest, NothingRunsWhenOffBypassedOrOutOfProfile)
{
    std::string count = dir.file("runs");
    std::string command = "/bin/sh -c 'echo run >> " + count + "'";
    exchange("GET http://a.test/ HTTP/1.1");
    rules({{command}}, false);
    EXPECT_FALSE(section.check_match(scope.connection, EXTERNAL_KIND_RESPONSE));
    external_respmod(scope.connection, &body);
    // The rule asks for the profile staff, and the connection has been given no profile.
    rules({{command, EXTERNAL_KIND_RESPONSE, false, "", "stdin", "staff"}});
    EXPECT_FALSE(section.check_match(scope.connection, EXTERNAL_KIND_RESPONSE));
    external_respmod(scope.connection, &body);
    rules({{command}});
    EXPECT_EQ(external_buffcheck(scope.connection, &body), 1);
    // Asked twice on purpose: external_buffcheck only answers whether the body is wanted, so
    // repeating it gives the same result and runs nothing.
    EXPECT_EQ(external_buffcheck(scope.connection, &body), 1);
    EXPECT_FALSE(section.check_match(scope.connection, EXTERNAL_KIND_REQUEST));
    scope.connection->bypass |= BYPASS_EXTERNAL;
    EXPECT_EQ(external_buffcheck(scope.connection, &body), 0);
    external_respmod(scope.connection, &body);
    // The command would create the file on its first run, so an empty text covers all the calls
    // above.
    EXPECT_EQ(read_file(count), "");
}

// A name matches in any case and also with a blank before the colon, as in "X-Profiles : p". It
// must match as a whole, so X-usernames stays. A null head gives an empty text.
TEST(ExternalHead, IdentityLinesAreScrubbedWhateverTheirCase)
{
    EXPECT_EQ(external_head_scrubbed("GET / HTTP/1.1\r\nx-USERNAME: a\r\nHost: h\r\n"
                                     "X-Profiles : p\r\nX-usernames: kept\r\n\r\n"),
              "GET / HTTP/1.1\r\nHost: h\r\nX-usernames: kept\r\n\r\n");
    EXPECT_EQ(external_head_scrubbed(nullptr), "");
}
