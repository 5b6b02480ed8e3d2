// URL commands: the labels taken out of hosts, Host lines, paths and
// Referers; the redirect that carries a page's commands to its objects; the
// URLs they are put back into; their pages; and the pipeline honouring them
// only with the right to.
#include "urlcommand.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "pipeline_scope.h"
#include "registry.h"
#include "request.h"
#include "section_types.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "threads.h"
#include "worker_scope.h"

namespace
{

// Holds copies as plain strings, so a test can compare them after the parsed list and its buffer
// are freed.
struct Parsed {
    std::vector<std::string> commands; // "name" or "name[options]"
    std::string rest;
};

// Runs url_command_parse on a private copy and reads back both of its results: the list it returns
// and the text it leaves in the buffer. Missing options give "name" and empty ones "name[]", so
// the two cases stay apart in the comparison.
Parsed parse(const std::string& text)
{
    Parsed parsed;
    // The parser takes the labels out of the buffer it is given, so it needs writable memory. The
    // same pointer shows the remainder afterwards.
    char* copy = xstrdup(text.c_str());
    url_command_t** list = url_command_parse(copy);
    // The list ends with a null entry, and the list pointer itself may be null, so both are tested
    // before an entry is read.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
        parsed.commands.push_back(list[i]->options != nullptr
                                      ? std::string(list[i]->name) + "[" + list[i]->options + "]"
                                      : std::string(list[i]->name));
    url_command_free(list);
    parsed.rest = copy;
    free(copy);
    return parsed;
}

TEST(UrlCommandParse, LabelsAreTakenOffTheFrontUpToEachDot)
{
    // Each row gives the input, the commands taken and the text left over. In
    // "xx--template[proxy.pac].a.test" the label stops at the dot after "proxy", which leaves
    // "template[proxy" with no closing bracket: the command is "template" without options, and
    // "pac].a.test" remains.
    struct Case {
        const char* text;
        std::vector<std::string> commands;
        const char* rest;
    } cases[] = {
        {"xx--fresh.xx--template[blocked].example.com",
         {"fresh", "template[blocked]"},
         "example.com"},
        {"XX--BYPASS[-f].a.test", {"BYPASS[-f]"}, "a.test"},
        // No dot after the label: nothing is taken.
        {"xx--fresh", {}, "xx--fresh"},
        {"xx--fresh.xx--raw", {"fresh"}, "xx--raw"},
        // The label ends at its first dot, inside brackets or not.
        {"xx--template[proxy.pac].a.test", {"template"}, "pac].a.test"},
        // A '[' without ']' inside the label: no options.
        {"xx--template[blocked.a.test", {"template"}, "a.test"},
        {"xx--template[].a.test", {"template[]"}, "a.test"},
        {"a.xx--fresh.test", {}, "a.xx--fresh.test"},
        // Control characters never travel in a command.
        {"xx--fresh.xx--raw[a\r\nb].a.test", {"fresh"}, "xx--raw[a\r\nb].a.test"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, since all rows share the same two checks.
        SCOPED_TRACE(c.text);
        Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.commands, c.commands);
        EXPECT_EQ(parsed.rest, c.rest);
    }
}

TEST(UrlCommandList, FindIgnoresCaseAndCreateWritesTheLabelsBack)
{
    // An array rather than a pointer to a literal, because parsing changes the text in place.
    char text[] = "xx--BYPASS[-f].xx--fresh.xx--bypass[+w].a.test";
    url_command_t** list = url_command_parse(text);
    // The list holds two bypass commands, "-f" and "+w". The search returns the first, whatever
    // the case of its name.
    url_command_t* found = url_command_find(list, "bypass");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->options, "-f");
    EXPECT_EQ(url_command_find(list, "raw"), nullptr);
    EXPECT_EQ(url_command_find(nullptr, "raw"), nullptr);
    // Each label is written back with its case, its brackets and its closing dot, so the result
    // can be put straight in front of a host name. Duplicates and order are kept.
    char* labels = url_command_create(list);
    EXPECT_STREQ(labels, "xx--BYPASS[-f].xx--fresh.xx--bypass[+w].");
    free(labels);
    // A null list still yields a string that the caller frees, not a null pointer.
    labels = url_command_create(nullptr);
    EXPECT_STREQ(labels, "");
    free(labels);
    url_command_free(list);
}

// A connection whose request is parsed from head, with a client socket
// whose other end the test reads.
class Extract : public ::testing::Test
{
protected:
    void SetUp() override { connection_ = socketpair_connection(&client_, 1); }
    // The fixture releases the commands, the request and the client socket itself, before the
    // connection that points to them. The client pointer is cleared after the delete so that
    // connection_free does not meet a dangling one.
    void TearDown() override
    {
        url_command_free(connection_->commands);
        http_header_free(connection_->request);
        delete connection_->client;
        connection_->client = nullptr;
        connection_free(connection_);
    }

    // Can be called several times in one test: the old request is freed and replaced, and the
    // commands seen afterwards are those of the latest request alone. The result is 1 when the
    // request may go on and 0 when a redirect has been written to the client.
    int extract(const std::string& head)
    {
        http_header_free(connection_->request);
        connection_->request = http_header_parse_request(head.c_str());
        // An ASSERT macro returns without a value, so it cannot be used in a function that returns
        // int.
        EXPECT_NE(connection_->request, nullptr) << head;
        connection_->keepalive_client = 0;
        int result = url_command_extract(connection_);
        // Pushes any buffered redirect out to the socket, where received() can read it from the
        // other end.
        connection_->client->Flush(2);
        return result;
    }

    // Joins the command names with commas in list order, leaving the options out. A null list
    // gives an empty string.
    std::string names() const
    {
        std::string all;
        for (size_t i = 0; connection_->commands && connection_->commands[i]; i++)
            all += std::string(all.empty() ? "" : ",") + connection_->commands[i]->name;
        return all;
    }

    std::string received() { return client_.Rest(); }

    RuntimeScope runtime_;
    TestClient client_;
    CONNECTION_T* connection_ = nullptr;
};

// Both the URL and the Host line carry a fresh label, yet it is listed once: the URL's labels are
// the ones that count. The rebuilt URL keeps port 8080 and the query.
TEST_F(Extract, AnAbsoluteUrlLosesItsLabelsAndIsRebuilt)
{
    EXPECT_EQ(extract("GET http://xx--fresh.xx--template[blocked].a.test:8080/p?q HTTP/1.1\r\n"
                      "Host: xx--fresh.a.test\r\n\r\n"),
              1);
    EXPECT_EQ(names(), "fresh,template");
    EXPECT_STREQ(connection_->request->host, "a.test");
    EXPECT_STREQ(connection_->request->url, "http://a.test:8080/p?q");
    EXPECT_EQ(received(), "");
}

// Covers the two places an origin-form request can carry labels. The Host line loses its label but
// keeps its port, and the path is then left untouched.
TEST_F(Extract, AnOriginFormRequestTakesThemFromItsHostLineOrElseItsFirstSegment)
{
    EXPECT_EQ(extract("GET /a/b HTTP/1.1\r\nHost: xx--raw.a.test:81\r\n\r\n"), 1);
    EXPECT_EQ(names(), "raw");
    EXPECT_STREQ(connection_->request->host_header, "a.test:81");
    EXPECT_STREQ(connection_->request->file, "/a/b");

    // Without a Host line: the first segment, decoded, goes when it held any.
    EXPECT_EQ(extract("GET /xx--raw%2Exx--fresh./img/x.png HTTP/1.0\r\n\r\n"), 1);
    // The %2E decodes to a dot, so the segment reads "xx--raw.xx--fresh." and both labels are
    // closed by a dot. The whole segment then leaves the path.
    EXPECT_EQ(names(), "raw,fresh");
    EXPECT_STREQ(connection_->request->file, "/img/x.png");
    EXPECT_EQ(extract("GET /plain/x.png HTTP/1.0\r\n\r\n"), 1);
    // Also shows that the commands of the request before do not linger on the connection.
    EXPECT_EQ(names(), "");
    EXPECT_STREQ(connection_->request->file, "/plain/x.png");
    // A path with no second '/' is left alone.
    EXPECT_EQ(extract("GET /xx--raw.x HTTP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(names(), "");
    EXPECT_STREQ(connection_->request->file, "/xx--raw.x");
}

// A page opened with a label refers to objects without it. The request host matches the Referer's
// host once the label is off, so the client is sent to the same URL with the label in front, and
// its next request carries the command itself.
TEST_F(Extract, AGetWhoseRefererCarriesCommandsIsRedirectedToTheUrlWithThem)
{
    EXPECT_EQ(extract("GET http://127.0.0.1:8081/img.png HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n"
                      "Referer: http://xx--headers.127.0.0.1:8081/p.html\r\n"
                      "Connection: close\r\n\r\n"),
              0);
    EXPECT_EQ(received(), "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
                          "Location: http://xx--headers.127.0.0.1:8081/img.png\r\n"
                          "Connection: close\r\nProxy-Connection: close\r\n\r\n");
    // The redirected request gets no commands of its own, since they arrive with the request that
    // follows the redirect.
    EXPECT_EQ(names(), "");

    // An origin-form request's Host line gives the authority, its port kept.
    EXPECT_EQ(extract("GET /img.png HTTP/1.1\r\nHost: a.test:8081\r\n"
                      "Referer: http://xx--raw[x].a.test:8081/p.html\r\n\r\n"),
              0);
    std::string bytes = received();
    EXPECT_NE(bytes.find("\r\nLocation: http://xx--raw[x].a.test:8081/img.png\r\n"),
              std::string::npos)
        << bytes;
}

// Clients commonly repeat a redirected POST as a GET, so a POST takes the Referer's commands
// directly. In the first request the Referer names port 8081 and the request names none, and the
// commands are still taken over.
TEST_F(Extract, TheRefererLosesItsCommandsWhichGoWithoutRedirectWhereTheyCannot)
{
    // A POST takes them over.
    EXPECT_EQ(extract("POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\n"
                      "Referer: http://xx--headers.a.test:8081/p%20q.html?x=1\r\n"
                      "Content-Length: 0\r\n\r\n"),
              1);
    EXPECT_EQ(names(), "headers");
    // The Referer is put together again without the label. Its port and query stay, and the space
    // in the path is still written as %20.
    EXPECT_STREQ(connection_->request->referer, "http://a.test:8081/p%20q.html?x=1");
    EXPECT_EQ(received(), "");

    // The request's own commands win over the Referer's.
    EXPECT_EQ(extract("GET http://xx--fresh.a.test/ HTTP/1.1\r\n"
                      "Referer: http://xx--headers.a.test/\r\n\r\n"),
              1);
    // A request with its own labels is neither redirected nor given more commands, but its Referer
    // is still stripped.
    EXPECT_EQ(names(), "fresh");
    EXPECT_STREQ(connection_->request->referer, "http://a.test/");

    // Labels decoded out of the Referer cannot smuggle a line break in.
    EXPECT_EQ(extract("POST http://a.test/ HTTP/1.1\r\n"
                      "Referer: http://xx--raw.a.test/%0d%0aX:%20y\r\n"
                      "Content-Length: 0\r\n\r\n"),
              1);
    // The decoded line break is encoded again on the way back, which the capital letters in %0D%0A
    // show. A raw one would start a new header line in the request sent on.
    EXPECT_STREQ(connection_->request->referer, "http://a.test/%0D%0AX:%20y");
    EXPECT_EQ(extract("GET http://a.test/img HTTP/1.1\r\n"
                      "Referer: http://xx--raw[%0d%0aSet-Cookie:%20a=b].a.test/\r\n\r\n"),
              1);
    // Once decoded, the options hold a line break, so the label is refused as a command. With no
    // command to carry there is no redirect either, and the result is 1.
    EXPECT_EQ(names(), "");
    EXPECT_EQ(received(), "");
}

TEST_F(Extract, ALocationTakesTheCommandsInFrontOfItsHost)
{
    // Called for what it leaves on the connection: url_command_add takes the labels from the
    // commands, and the host, port and directory from the request.
    extract("GET http://xx--raw.xx--template[x].a.test:8080/dir/page.html HTTP/1.1\r\n\r\n");
    struct Case {
        const char* location;
        const char* expected;
    } cases[] = {
        {"https://b.test/x", "http://xx--raw.xx--template[x].b.test/x"},
        {"/other/y", "http://xx--raw.xx--template[x].a.test:8080/other/y"},
        {"next.html?a=1", "http://xx--raw.xx--template[x].a.test:8080/dir/next.html?a=1"},
    };
    // An absolute URL keeps its own host and comes out as http even when it was https. A path
    // starting with a slash gets the request's host and port, and a relative name also gets the
    // directory of the request, so "next.html" lands under /dir/.
    for (const Case& c : cases) {
        char* url = url_command_add(connection_, c.location);
        EXPECT_STREQ(url, c.expected);
        free(url);
    }
    // A path too long for the limit is cut, not refused: the result has exactly
    // URL_COMMAND_URL_MAX characters, not counting the terminator.
    std::string long_path(5000, 'p');
    char* url = url_command_add(connection_, ("/" + long_path).c_str());
    EXPECT_EQ(strlen(url), size_t(URL_COMMAND_URL_MAX));
    free(url);
}

// The path and the header value come from the client and are printed into HTML, so each must
// appear escaped. The page function is called directly, which is why the request needs no label.
TEST_F(Extract, CommandPagesAreSafeHtml)
{
    extract("GET http://a.test/<p> HTTP/1.1\r\nX-Note: <script>\r\n\r\n");
    show_headers(connection_);
    connection_->client->Flush(2);
    std::string page = received();
    // Calling rfind with position 0 matches only at the very start, so this is a "starts with"
    // test. The other tests use the same form.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<title>HTTP headers to/from a.test/&lt;p&gt;</title>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("X-Note: &lt;script&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

// ---- the pipeline honouring the commands ----

std::string checked_host;

// Stops every request before it leaves, noting where it would have gone.
int stop_before_route(CONNECTION_T* connection, Filebuf*)
{
    // The host may be null, and assigning a null pointer to a std::string is undefined.
    checked_host = connection->request->host != nullptr ? connection->request->host : "";
    return 1;
}

// Serves whole requests with a hook that ends each one at the request check. An empty checked_host
// after a request therefore means it was answered before that check, and a filled one shows the
// host it would have gone to.
class Pipeline : public ::testing::Test
{
protected:
    Pipeline()
    {
        // The host is a global shared by the tests, so a value from an earlier one must not
        // remain. This body runs after the members are built, and the destructor body unhooks
        // before they go.
        checked_host.clear();
        processors.Add(stop_before_route, PROCESSOR_REQCHECK);
    }
    ~Pipeline() override { processors.Remove(stop_before_route); }

    std::string serve(const std::string& text) { return pipeline_.serve(text); }
    // Sets the access rights given to the requests served next, so one test can compare the same
    // request with and without ACCESS_URLCOMMANDS.
    static void grant(unsigned word) { PipelineScope::granted() = word; }

    // Declared before the pipeline, so the log capture is in place first and outlives it.
    CapturedLog log_{LOGLEVEL_URLCOMMAND};
    PipelineScope pipeline_;
};

TEST_F(Pipeline, ATemplateCommandAnswersWithThatPageOnlyWithTheRight)
{
    const std::string request = "GET http://xx--template[noaccess].example.test/ HTTP/1.0\r\n\r\n";
    grant(ACCESS_PROXY | ACCESS_URLCOMMANDS);
    std::string page = serve(request);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Access denied"), std::string::npos);
    // This has to come before the second request, which fills in the host.
    EXPECT_EQ(checked_host, "");
    EXPECT_TRUE(log_.has("URL command: command: template, options: noaccess")) << log_.text();

    // Without it the label is gone and the request goes on to the host.
    grant(ACCESS_PROXY);
    // No page is written, and the hook stops the request without an answer, so the client receives
    // nothing.
    EXPECT_EQ(serve(request), "");
    EXPECT_EQ(checked_host, "example.test");
}

TEST_F(Pipeline, TemplateCommandsWithoutOrWithAnUnknownName)
{
    grant(ACCESS_PROXY | ACCESS_URLCOMMANDS);
    std::string page = serve("GET http://xx--template[tinygif].x.test/ HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: image/gif\r\nContent-Length: 43\r\n"), std::string::npos)
        << page;
    // A template command without options falls back to the page titled "Error".
    page = serve("GET http://xx--template.x.test/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<title>Error</title>"), std::string::npos) << page;
    // A name no page bears: nothing at all.
    EXPECT_EQ(serve("GET http://xx--template[nosuch].x.test/ HTTP/1.0\r\n\r\n"), "");
}

// Answered before the request is checked or sent anywhere.
TEST_F(Pipeline, TheLimitsProfilesAndCacheCommandsAnswerWithTheirPage)
{
    grant(ACCESS_PROXY | ACCESS_URLCOMMANDS);
    const std::pair<const char*, const char*> cases[] = {
        {"limits", "<title>Transfer limits for x.test/&lt;p&gt;</title>"},
        {"profiles", "<title>Active profiles for x.test/&lt;p&gt;</title>"},
        {"cache", "<title>Cache information for http://x.test:80/&lt;p&gt;</title>"},
    };
    // The path <p> goes into each title and must be escaped there. The cache title shows a full
    // URL with port 80 written out, though the request left the port off.
    for (const auto& [name, title] : cases) {
        SCOPED_TRACE(name);
        std::string page =
            serve(std::string("GET http://xx--") + name + ".x.test/<p> HTTP/1.0\r\n\r\n");
        EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
        EXPECT_NE(page.find(title), std::string::npos) << page;
        EXPECT_EQ(checked_host, "");
    }
}

// The page reports a decision of None for this URL, again with the path escaped in its title.
TEST_F(Pipeline, TheFilterCommandAnswersWithTheDecisionInsteadOfTheCheck)
{
    grant(ACCESS_PROXY | ACCESS_URLCOMMANDS);
    std::string page = serve("GET http://xx--filter.x.test/<b> HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<title>URL filter match for x.test/&lt;b&gt;</title>"), std::string::npos)
        << page;
    EXPECT_NE(page.find(">None</td>"), std::string::npos) << page;
    EXPECT_EQ(checked_host, "") << "no request check ran";
}

// An origin on loopback that answers one request with a scripted response
// and keeps the head it got.
class ScriptedOrigin
{
public:
    // The socket is bound and listening before the thread starts, so the port is known and a
    // client may connect as soon as the constructor returns. The connection waits in the backlog
    // until serve() accepts it.
    explicit ScriptedOrigin(std::string response) : response_(std::move(response))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, and getsockname then writes the chosen one
        // into the same address.
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes the thread if it still waits for a client. The descriptor
    // is closed only after the join, since the thread uses it until then.
    ~ScriptedOrigin()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    // The thread holds a pointer to this object, and the object owns a descriptor, so a copy would
    // break both.
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    int port = 0;
    // Filled by the thread before it sends the response, so tests look at it after the client has
    // its answer.
    std::string head;

private:
    void serve()
    {
        // Waits at most five seconds, so a test whose request never reaches the origin fails
        // instead of hanging in the destructor's join.
        struct pollfd watch = {listener_, POLLIN, 0};
        if (poll(&watch, 1, 5000) != 1) return;
        int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[4096];
        struct pollfd input = {peer, POLLIN, 0};
        // The blank line may be split over two reads, so the search covers everything gathered so
        // far. A timeout, an error or an early close ends the loop too, and the response is still
        // sent.
        while (head.find("\r\n\r\n") == std::string::npos && poll(&input, 1, 5000) == 1) {
            ssize_t got = read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, size_t(got));
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the whole test program.
        send(peer, response_.data(), response_.size(), MSG_NOSIGNAL);
        close(peer);
    }

    std::string response_;
    int listener_ = -1;
    std::thread thread_;
};

// The page shows the client's request as it was received, label included, while the origin is sent
// a Host line without it. The origin's four body bytes must not follow the head.
TEST(UrlCommandResponses, TheHeadersCommandShowsBothHeadsInsteadOfTheBody)
{
    PipelineScope pipeline;
    PipelineScope::granted() = ACCESS_PROXY | ACCESS_URLCOMMANDS;
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Tag: <i>\r\n\r\nbody");
    std::string page = pipeline.serve(
        "GET http://xx--headers.127.0.0.1:" + std::to_string(origin.port) + "/a HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Client header"), std::string::npos) << page;
    EXPECT_NE(page.find("GET http://xx--headers.127.0.0.1:"), std::string::npos) << page;
    EXPECT_NE(page.find("X-Tag: &lt;i&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("\r\n\r\nbody"), std::string::npos) << page;
    // The label never went to the origin.
    EXPECT_NE(origin.head.find("Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n"),
              std::string::npos)
        << origin.head;
}

// The origin answers with a bare path. The client gets a full URL with the label and the origin's
// port, so the command still applies to the page it is sent to.
TEST(UrlCommandResponses, ARedirectTakesTheCommandsAlong)
{
    PipelineScope pipeline;
    PipelineScope::granted() = ACCESS_PROXY | ACCESS_URLCOMMANDS;
    ScriptedOrigin origin("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
    std::string port = std::to_string(origin.port);
    std::string answer =
        pipeline.serve("GET http://xx--fresh.127.0.0.1:" + port + "/a HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find("\r\nLocation: http://xx--fresh.127.0.0.1:" + port + "/next\r\n"),
              std::string::npos)
        << answer;
}

// Each response command answers at its own point of the exchange: the head
// pages on the final head, "headers" after the head-only answers, "raw" and
// "htmltree" on a body that was held whole (here the hold limit is 0, so a
// body with a length is held only with "process").
TEST(UrlCommandResponses, EachCommandAnswersAtItsPlaceInTheExchange)
{
    // An interim head in front of the final one. The cookies and headers pages must be built from
    // the 200 that follows it.
    const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // This body has no stated length, so it is held whole even at a limit of 0, and htmltree can
    // answer without the process label.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n";
    struct CASE {
        std::string labels;
        std::string method;
        std::string origin;
        std::string answer_starts;
        std::string answer_has;
    };
    // The plain raw row has a length and no process label, so its body is not held and passes
    // through unchanged. The row with a zero byte gives its size, 43 (38 for the head and 5 for
    // the body), because the literal would otherwise end at that byte; the page then shows only
    // "ab".
    const CASE cases[] = {
        {"xx--cookies.", "GET", continued + ok, "HTTP/1.1 200 OK\r\n",
         "<title>Cookies for 127.0.0.1/a</title>"},
        {"xx--headers.", "GET", continued + ok, "HTTP/1.1 200 OK\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2"},
        {"xx--headers.", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", ""},
        {"xx--raw.xx--process.", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nb<dy",
         "HTTP/1.1 200 OK\r\n", "<title>Raw contents of 127.0.0.1/a</title>"},
        {"xx--raw.xx--process.", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nb<dy",
         "HTTP/1.1 200 OK\r\n", "<pre>b&lt;dy</pre>"},
        {"xx--raw.xx--process.", "GET",
         std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab\0cd", 43),
         "HTTP/1.1 200 OK\r\n", "<pre>ab</pre>"},
        {"xx--raw.", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 200 OK\r\n", "\r\n\r\nbody"},
        {"xx--htmltree.", "GET", chunked, "HTTP/1.1 200 OK\r\n",
         "<td width=\"0\"></td><td>\"body\"</td>"},
        {"xx--raw.", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 ", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.labels + " " + c.method + " " + c.origin);
        // A new pipeline and origin for each row, since the origin serves a single connection. The
        // origin is declared last and so is torn down first.
        PipelineScope pipeline;
        PipelineScope::granted() = ACCESS_PROXY | ACCESS_URLCOMMANDS;
        ScriptedOrigin origin(c.origin);
        std::string answer = pipeline.serve(c.method + " http://" + c.labels +
                                            "127.0.0.1:" + std::to_string(origin.port) +
                                            "/a HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.answer_has), std::string::npos) << answer;
        // Holds for every row: the text of the interim response must not reach the client, whether
        // as a head or inside a page.
        EXPECT_EQ(answer.find("Continue"), std::string::npos) << answer;
    }
}

} // namespace

TEST(UrlCommandBypass, LettersSetAfterPlusAndClearAfterMinus)
{
    // The minus clears the filter bit that was set and the plus then sets the rewrite bit, so only
    // BYPASS_REWRITE is left.
    EXPECT_EQ(bypass_apply(BYPASS_FILTER, "-f+w"), BYPASS_REWRITE);
    EXPECT_EQ(bypass_apply(BYPASS_FILTER, ""), BYPASS_FILTER);
    // With no sign in front, letters set their bits. The twelve letters match the twelve flags in
    // the order written, so "p" is BYPASS_FORWARD and "r" is BYPASS_REDIRECT.
    EXPECT_EQ(bypass_apply(0, "acdefhikmprw"),
              BYPASS_ANTIVIRUS | BYPASS_COOKIES | BYPASS_DNSBL | BYPASS_EXTERNAL | BYPASS_FILTER |
                  BYPASS_HEADER | BYPASS_ICAP | BYPASS_KEYWORD | BYPASS_MIME | BYPASS_FORWARD |
                  BYPASS_REDIRECT | BYPASS_REWRITE);
    EXPECT_EQ(bypass_apply(0, "xyz+-"), 0u) << "other characters are ignored";
    // One sign holds for all letters up to the next sign, so both f and h are cleared. The plus at
    // the end has no letter after it and changes nothing.
    EXPECT_EQ(bypass_apply(~0u, "-fh+"), ~0u & ~(BYPASS_FILTER | BYPASS_HEADER));
}

// The mask starts with a bit already set, so the test would notice it being cleared as well as new
// bits being added.
TEST(UrlCommandBypass, NothingChangesWithoutThePermission)
{
    CONNECTION_T* connection = connection_new();
    connection->bypass = BYPASS_MIME;
    connection->permissions = 0;
    bypass_check(connection);
    EXPECT_EQ(connection->bypass, BYPASS_MIME);
    connection_free(connection);
}
