// The templates section and the built-in pages: look-up by name and profile,
// file and program templates, the fallback to the built-in page, variables
// (escaped in HTML pages), and the answer send writes to the client.
#include "templates.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "section_types.h"
#include "socket.h"
#include "test_support.h"

namespace
{

// What one send put on the wire, split at the blank line.
struct ANSWER {
    // Holds the status line and the header lines, each with its closing CRLF; if no blank line
    // came, whatever did arrive is here and body is empty.
    std::string head;
    std::string body;

    // Looks for the line between two CRLFs, so a header that merely starts or ends with the text
    // does not match. The status line has no CRLF before it and is never found here; tests compare
    // it with rfind(..., 0) instead.
    bool has_line(const std::string& line) const
    {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// Collects bytes until the socket stays silent for 200 ms, closes or fails. A call on a connection
// that remains open therefore takes at least 200 ms, also where a test expects nothing to arrive.
std::string read_available(int fd)
{
    std::string got;
    char bytes[16384];
    for (;;) {
        pollfd watch = {fd, POLLIN, 0};
        // Zero is the time-out and -1 an error; both end the reading with what has been collected
        // so far.
        if (poll(&watch, 1, 200) != 1) break;
        ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        // A closed other end also makes poll report the socket, and recv then gives 0; without
        // this exit the loop would spin.
        if (n <= 0) break;
        got.append(bytes, size_t(n));
    }
    return got;
}

std::string text_of(const Filebuf* buffer)
{
    // The data pointer is used only when there are bytes, so an empty buffer need not have one.
    return buffer->size > 0 ? std::string(buffer->data, size_t(buffer->size)) : "";
}

// Exact, case-sensitive search of the table, which ends at the row with a null name. Tests that
// ask for a page in another spelling have to pass the table's own spelling here.
const PAGE& row(const std::string& name)
{
    for (const PAGE* page = PAGES; page->name != nullptr; page++)
        if (name == page->name) return *page;
    // Marks the test as failed without stopping it; the first row is then returned only because a
    // reference must refer to something.
    ADD_FAILURE() << "no built-in page " << name;
    return PAGES[0];
}

std::string content_of(const PAGE& page)
{
    // A negative length marks text that ends at its NUL and is measured here. A length of 0 or
    // more is taken as it stands, since image data may contain zero bytes: tinygif gives 43 bytes,
    // empty gives none.
    return std::string(page.content, page.length < 0 ? strlen(page.content) : size_t(page.length));
}

// A built-in HTML page as get makes it: the style sheet in front, @URL@
// given the value url (the only variable of the pages these tests use).
std::string styled(const std::string& name, const std::string& url = "")
{
    std::string text = content_of(row(name));
    // Only the first marker is replaced, 5 being the length of "@URL@". The value goes in
    // unescaped, so a caller has to pass it in the form expected in the page; a page without the
    // marker stays as it is.
    size_t at = text.find("@URL@");
    if (at != std::string::npos) text.replace(at, 5, url);
    return content_of(row("interface.css")) + text;
}

// One template item, by field: ITEM("blocked", "page.html").status(403).
struct ITEM {
    ITEM(std::string name_text, std::string file_text)
        : name(std::move(name_text)), file(std::move(file_text))
    {
    }
    // The comma operator assigns first and then yields the item itself, which lets the setters be
    // chained in one expression.
    ITEM& status(int value) { return code = value, *this; }
    ITEM& program() { return kind = TEMPLATE_KIND_PROGRAM, *this; }
    // Accepts numbers that no section file can express; add stores these in a second step.
    ITEM& of_kind(int value) { return kind = value, *this; }
    ITEM& parsed() { return parsable = 1, *this; }
    ITEM& typed(std::string value) { return mime = std::move(value), *this; }
    ITEM& only(std::string value) { return profiles = std::move(value), *this; }
    ITEM& disabled() { return enabled = 0, *this; }

    std::string name;
    std::string file;
    // Loaded with the item even if status() was not called, so such an item carries 200 rather
    // than no status.
    int code = 200;
    // Also serves add as an index into its list of kind names.
    int kind = TEMPLATE_KIND_FILE;
    int parsable = 0;
    // Left empty, a file is sent as text/plain.
    std::string mime;
    // Left empty, the item applies to connections of whatever profile; otherwise the connection
    // must have the profile named.
    std::string profiles;
    int enabled = 1;
};

// Gives each test a section without items and a connection whose client is one end of a socket
// pair. What the section sends can then be read from the other end, peer, with no network or
// second thread involved.
class TemplatesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Writing to a socket whose other end is closed raises SIGPIPE, which by default ends the
        // whole test process. The earlier handler is kept so that TearDown can put it back.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The connection's Socket gets the other descriptor; this one belongs to the fixture, and
        // TearDown closes it.
        peer = fds[1];
        connection = connection_new();
        connection->ip = xstrdup("192.0.2.7");
        connection->client = new Socket(fds[0]);
        directory_set(dir.path());
    }

    void TearDown() override
    {
        delete connection->client;
        // Cleared before connection_free, so that the connection does not reach it with a pointer
        // to a deleted object.
        connection->client = nullptr;
        connection_free(connection);
        close(peer);
        signal(SIGPIPE, saved_pipe_);
    }

    // The directory global, kept by every later load.
    void directory_set(const std::string& path)
    {
        // Remembered because add and items_clear load the section again and have to name the
        // directory each time. The final 0 of the load keeps the present items, where items_clear
        // passes 1.
        directory_ = path;
        ASSERT_EQ(section_values_load(
                      section, fields_xml(section.globals, {{TEMPLATES_DIRECTORY, path}}), 0),
                  1);
    }

    // Takes every item away; the directory stays.
    void items_clear()
    {
        // Replaces the items by those of a document that has none. The directory is written into
        // the same document so that the reload does not lose it.
        ASSERT_EQ(section_values_load(
                      section, fields_xml(section.globals, {{TEMPLATES_DIRECTORY, directory_}}), 1),
                  1);
    }

    // Appends the item (replace 0), or makes it the only one (replace 1).
    void add(const ITEM& spec, int replace = 0)
    {
        // The order must follow the values of TEMPLATE_KIND_FILE and TEMPLATE_KIND_PROGRAM, as
        // spec.kind indexes this array.
        static const char* const kinds[] = {"file", "program"};
        // Guards that index: kind 5 would read past the two names. Such an item is loaded as
        // "file" first and gets its real number afterwards.
        bool declared = spec.kind == TEMPLATE_KIND_FILE || spec.kind == TEMPLATE_KIND_PROGRAM;
        ASSERT_EQ(item_load(section, 0,
                            {{TEMPLATE_ENABLED, spec.enabled ? "true" : "false"},
                             {TEMPLATE_PROFILES, spec.profiles},
                             {TEMPLATE_NAME, spec.name},
                             {TEMPLATE_FILE, spec.file},
                             {TEMPLATE_MIME, spec.mime},
                             {TEMPLATE_CODE, std::to_string(spec.code)},
                             {TEMPLATE_TYPE, declared ? kinds[spec.kind] : "file"},
                             {TEMPLATE_PARSABLE, spec.parsable ? "true" : "false"}},
                            {{TEMPLATES_DIRECTORY, directory_}}, replace),
                  1);
        if (declared) return;
        // No file gives an undeclared kind; only an edit of the stored item does.
        WriteLock lock(section);
        // The item just loaded is the last one, whether it was appended or replaced the others, so
        // back() finds it. The change and the update that follows it both happen under the write
        // lock.
        section.subsections[0]
            .items.back()
            .fields.at(TEMPLATE_TYPE, Field::STRING_SELECT_ONE)
            .value = spec.kind;
        section.update();
    }

    // A shell script in the test directory; its path.
    std::string script(const std::string& name, const std::string& body)
    {
        std::string path = dir.file(name);
        // The first line makes sh run the file, and the mode set next is what allows it to be
        // started by its path. Escapes such as \r in a body are left for the shell's printf to
        // turn into bytes.
        write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    // Sends the named page and splits what arrived; expected is the result wanted from the
    // section, 1 for a page sent and 0 for none. The reading starts only after the section's send
    // has returned, so an answer has to fit into the socket's buffer.
    ANSWER send(const char* name, int status = 200, int expected = 1)
    {
        EXPECT_EQ(section.send(name, connection, status), expected) << name;
        std::string wire = read_available(peer);
        size_t blank = wire.find("\r\n\r\n");
        if (blank == std::string::npos) return {wire, ""};
        // The head keeps the CRLF of its last header, which has_line needs to find that line, and
        // the body starts after all four bytes. With "A: b\r\n\r\nxy" the blank line is found at
        // 4: the head is "A: b\r\n", the body "xy".
        return {wire.substr(0, blank + 2), wire.substr(blank + 4)};
    }

    // Fetches the page without sending it. A missing page fails the test but gives an empty
    // string, so the caller's own comparison still runs.
    std::string page(const char* name, int* code = nullptr)
    {
        // The caller owns the buffer that get returns, so it is deleted on leaving.
        std::unique_ptr<Filebuf> got(section.get(connection, name, code));
        EXPECT_TRUE(got) << name;
        return got ? text_of(got.get()) : "";
    }

    TempDir dir;
    CapturedLog log{LOGLEVEL_TEMPLATE | LOGLEVEL_EXTERNAL};
    // Also puts the shipped section file in force.
    GeneralScope general_;
    TemplateSection section;
    CONNECTION_T* connection = nullptr;
    int peer = -1;

private:
    RuntimeScope runtime_;
    sighandler_t saved_pipe_ = SIG_DFL;
    // The directory last set, repeated in every load that add and items_clear make.
    std::string directory_;
};

} // namespace

TEST(PagesTest, EveryBuiltInPageHasItsTypeSizeAndFlag)
{
    // Listed in the order of the PAGES table, because the rows are compared by index and not
    // looked up by name.
    struct Case {
        const char* name;
        const char* type;
        int length; // -1: text
        int parsable;
        const char* magic;
    } cases[] = {
        {"unknown", "text/html", -1, 1, "<html>"},
        {"badrequest", "text/html", -1, 1, "<html>"},
        {"badresponse", "text/html", -1, 1, "<html>"},
        {"nodns", "text/html", -1, 1, "<html>"},
        {"nofile", "text/html", -1, 1, "<html>"},
        {"nocache", "text/html", -1, 1, "<html>"},
        {"noconnect", "text/html", -1, 1, "<html>"},
        {"blocked", "text/html", -1, 1, "<html>"},
        {"blacklisted", "text/html", -1, 1, "<html>"},
        {"virus", "text/html", -1, 1, "<html>"},
        {"badprotocol", "text/html", -1, 1, "<html>"},
        {"noaccess", "text/html", -1, 1, "<html>"},
        {"badauth", "text/html", -1, 1, "<html>"},
        {"downloadlimit", "text/html", -1, 1, "<html>"},
        {"uploadlimit", "text/html", -1, 1, "<html>"},
        {"maxrequests", "text/html", -1, 1, "<html>"},
        {"imgfilter", "text/html", -1, 1, "<html>"},
        {"downloading", "text/html", -1, 1, "<html>"},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", -1, 1, "function FindProxyForURL"},
        {"interfacehead", "text/html", -1, 1, "<table"},
        {"tinygif", "image/gif", 43, 0, "GIF89a"},
        {"logo1", "image/gif", 4554, 0, "GIF89a"},
        {"logo", "image/gif", 2768, 0, "GIF89a"},
        {"checkeredgif", "image/gif", 64, 0, "GIF89a"},
        {"tinyswf", "application/x-shockwave", 327, 0, "FWS"},
        {"empty", "text/plain", 0, 0, ""},
        {"uparrow", "image/gif", 96, 0, "GIF89a"},
        {"downarrow", "image/gif", 97, 0, "GIF89a"},
        {"interface.css", "text/plain", -1, 0, "<style"},
        {"tooltip", "text/plain", -1, 0, ""},
    };
    size_t rows = 0;
    while (PAGES[rows].name != nullptr)
        rows++;
    // Has to stop the test on a difference, since the loop below uses the table's row number to
    // index cases.
    ASSERT_EQ(rows, std::size(cases));
    for (size_t i = 0; i < rows; i++) {
        const PAGE& page = PAGES[i];
        const Case& c = cases[i];
        EXPECT_STREQ(page.name, c.name) << "row " << i;
        EXPECT_STREQ(page.type, c.type) << c.name;
        EXPECT_EQ(page.length, c.length) << c.name;
        EXPECT_EQ(page.parsable, c.parsable) << c.name;
        // A find limited to position 0 tests for a prefix. An empty magic matches any content, so
        // for those rows this line checks nothing.
        EXPECT_EQ(content_of(page).rfind(c.magic, 0), 0u) << c.name;
        // A binary image ends where its format says.
        if (c.length > 0 && strcmp(c.magic, "GIF89a") == 0) {
            // A GIF ends with the byte 0x3B, which is ';'. For tinygif, 43 bytes long, that is the
            // byte at index 42; a wrong length in the table would land elsewhere.
            EXPECT_EQ(page.content[c.length - 1], ';') << c.name;
        }
    }
    // The Flash file's header carries its own length.
    const PAGE& swf = row("tinyswf");
    uint32_t declared;
    // The length follows the three signature bytes and the version byte, stored low byte first. It
    // is copied because the address need not be aligned, and the comparison relies on a
    // little-endian machine.
    memcpy(&declared, swf.content + 4, 4);
    EXPECT_EQ(declared, 327u);
}

TEST(PagesTest, HtmlPagesCarryTheirTitles)
{
    struct Case {
        const char* name;
        const char* title;
        const char* variables;
    } cases[] = {
        {"unknown", "Error", ""},
        {"badrequest", "Bad Request", ""},
        {"badresponse", "Bad Response", ""},
        {"nodns", "DNS Lookup failed", "@HTTP_HOST@"},
        {"nofile", "File not found", "@HTTP_FILE@"},
        {"nocache", "Cache file not found", "@URL@"},
        {"noconnect", "Connection failed", "@HTTP_HOST@ @HTTP_PORT@"},
        {"blocked", "Page Blocked", "@URL@"},
        {"blacklisted", "Page blacklisted", "@CATEGORY@ @URL@"},
        {"virus", "Virus", "@AVSCANNER@ @URL@ @VIRUSNAME@"},
        {"badprotocol", "Protocol not implemented", ""},
        {"noaccess", "Access denied", ""},
        {"badauth", "Authorization failed", ""},
        {"downloadlimit", "Download transfer limit exceeded", "@DOWNLOADLIMIT@"},
        {"uploadlimit", "Upload transfer limit exceeded", "@UPLOADLIMIT@"},
        {"maxrequests", "Request limit exceeded", ""},
        {"imgfilter", "Possible pornographic image", "@IMAGESCORE@ @IMAGETHRESHOLD@"},
        {"downloading", "Download in progress", "@SIZE@ @TRANSFERRED@ @URL@"},
    };
    for (const Case& c : cases) {
        std::string text = content_of(row(c.name));
        EXPECT_NE(text.find(std::string("<title>") + c.title + "</title>"), std::string::npos)
            << c.name;
        std::string variables = c.variables;
        // Walks the names between spaces: "@HTTP_HOST@ @HTTP_PORT@" gives 0 to 11, then 12 to 23,
        // and stops at 24. An empty list skips the loop.
        for (size_t at = 0; at < variables.size();) {
            size_t end = variables.find(' ', at);
            // Without this, npos + 1 would wrap to 0 after the last name and the loop would start
            // over forever.
            if (end == std::string::npos) end = variables.size();
            EXPECT_NE(text.find(variables.substr(at, end - at)), std::string::npos) << c.name;
            at = end + 1;
        }
    }
}

TEST_F(TemplatesTest, BuiltInPageWithoutItemsGoesOutWithTheCallersStatus)
{
    // This is what the two keep-alive header lines expected below depend on.
    connection->keepalive_client = 1;
    ANSWER answer = send("noaccess", 403);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 ", 0), 0u) << answer.head;
    EXPECT_TRUE(answer.has_line("Content-Type: text/html"));
    EXPECT_TRUE(answer.has_line("Content-Length: " + std::to_string(answer.body.size())));
    EXPECT_TRUE(answer.has_line("Cache-Control: no-cache"));
    EXPECT_TRUE(answer.has_line("Connection: keep-alive"));
    EXPECT_TRUE(answer.has_line("Proxy-Connection: keep-alive"));
    // The interface style sheet in front of the page.
    EXPECT_EQ(answer.body, styled("noaccess"));
    EXPECT_TRUE(log.has("template: sent noaccess"));

    const LogEntry& entry = connection->logentry;
    EXPECT_EQ(entry.cache_code, TCP_MISS);
    EXPECT_EQ(entry.peer_code, DIRECT);
    EXPECT_EQ(entry.peer, "zelvantor");
    EXPECT_EQ(entry.status, 403);
    // The logged size counts the body alone, without the head.
    EXPECT_EQ(entry.size, answer.body.size());
    EXPECT_EQ(entry.mime, "text/html");
}

TEST_F(TemplatesTest, BinaryPagesGoOutByteForByte)
{
    // The last name differs from the table only in case, which shows that the section's look-up
    // ignores case.
    for (const char* name : {"tinygif", "logo", "tinyswf", "TinyGif"}) {
        ANSWER answer = send(name);
        // row compares exactly, so the mixed-case name is turned into the table's spelling before
        // the look-up.
        const PAGE& builtin = row(strcasecmp(name, "TinyGif") == 0 ? "tinygif" : name);
        EXPECT_EQ(answer.body, content_of(builtin)) << name;
        EXPECT_TRUE(answer.has_line(std::string("Content-Type: ") + builtin.type)) << name;
        EXPECT_TRUE(answer.has_line("Content-Length: " + std::to_string(builtin.length))) << name;
    }
}

TEST_F(TemplatesTest, EmptyPageHasNoBody)
{
    ANSWER answer = send("empty");
    EXPECT_TRUE(answer.has_line("Content-Length: 0"));
    EXPECT_TRUE(answer.has_line("Content-Type: text/plain"));
    EXPECT_EQ(answer.body, "");
}

TEST_F(TemplatesTest, ProxyAutoConfigurationNamesTheAddressTheClientReached)
{
    connection->variables["INTERFACE"] = "10.0.0.1";
    connection->variables["PORT"] = "3128";
    ANSWER answer = send("proxy.pac");
    EXPECT_EQ(answer.body, "function FindProxyForURL(url, host) {\n"
                           "   return \"PROXY 10.0.0.1:3128;DIRECT\"\n"
                           "}\n");
    EXPECT_TRUE(answer.has_line("Content-Type: application/x-ns-proxy-autoconfig"));
    // The length is that of the page after the variables are filled in: lines of 38, 39 and 2
    // bytes, newlines included.
    EXPECT_TRUE(answer.has_line("Content-Length: 79"));
}

TEST_F(TemplatesTest, UnknownNameSendsNothing)
{
    add(ITEM("error", ""));
    EXPECT_EQ(section.get(connection, "nosuch", nullptr), nullptr);
    // An item with an empty file only sets a status; there is no page to set it on.
    EXPECT_EQ(section.get(connection, "error", nullptr), nullptr);
    ANSWER answer = send("nosuch", 200, 0);
    EXPECT_EQ(answer.head, "");
    Filebuf out;
    // A failed insert reports 0 and leaves the buffer as it was, here empty.
    EXPECT_EQ(section.insert(connection, &out, "nosuch"), 0);
    EXPECT_EQ(out.size, 0);
}

TEST_F(TemplatesTest, StatusPageItemsThatComeAndGoAreFollowedAtOnce)
{
    // Without items a status's page is known absent without the lock; the
    // next item loaded must end that, and built-in pages stay.
    write_file(dir.file("nf.html"), "<p>not here</p>");
    // The order tests both directions: an absence remembered too long would hide the item in the
    // second and fourth turns, a page remembered too long would show up in the third.
    for (bool with_item : {false, true, false, true}) {
        if (with_item)
            add(ITEM("404", "nf.html"), 1);
        else
            items_clear();
        std::unique_ptr<Filebuf> page(section.get(connection, "404", nullptr));
        EXPECT_EQ(page != nullptr, with_item);
        std::unique_ptr<Filebuf> builtin(section.get(connection, "blocked", nullptr));
        EXPECT_NE(builtin, nullptr);
    }
}

TEST_F(TemplatesTest, NothingIsSentToAClientThatIsGone)
{
    connection->flags |= CONNECTION_NOCLIENT;
    ANSWER answer = send("noaccess", 403, 0);
    EXPECT_EQ(answer.head, "");
    // The log entry is left untouched too, not only the socket.
    EXPECT_EQ(connection->logentry.status, 0);
}

TEST_F(TemplatesTest, AnswerToAHeadRequestHasTheHeadOnly)
{
    connection->flags |= CONNECTION_HEAD;
    ANSWER answer = send("tinygif");
    // The length still tells the size of the body that a GET would bring, although no body
    // follows.
    EXPECT_TRUE(answer.has_line("Content-Length: 43"));
    EXPECT_EQ(answer.body, "");
}

TEST_F(TemplatesTest, SendLeavesTheConnectionsResponseInPlace)
{
    HEADER* response = header_new();
    connection->response = response;
    send("noaccess");
    EXPECT_EQ(connection->response, response);
    // The test made this header, so it frees it and clears the pointer before TearDown hands the
    // connection to connection_free.
    http_header_free(response);
    connection->response = nullptr;
}

TEST_F(TemplatesTest, FileTemplateFromTheDirectoryWithTheItemsStatus)
{
    write_file(dir.file("denied.html"), "<p>denied</p>");
    // The item's name matches in spite of its capitals, and its 403 takes precedence over the 200
    // passed to send.
    add(ITEM("NOACCESS", "denied.html").status(403).typed("text/html"));
    ANSWER answer = send("noaccess", 200);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 ", 0), 0u) << answer.head;
    EXPECT_TRUE(answer.has_line("Content-Type: text/html"));
    EXPECT_EQ(answer.body, "<p>denied</p>");
    EXPECT_EQ(connection->logentry.status, 403);
}

TEST_F(TemplatesTest, FilePathsAbsoluteOrInTheDirectory)
{
    TempDir other;
    write_file(other.file("abs.txt"), "absolute");
    write_file(dir.file("rel.txt"), "relative");
    // Neither item name has a built-in page, so a file that cannot be read gives no page at all
    // instead of a fallback.
    add(ITEM("a", other.file("abs.txt")));
    add(ITEM("b", "rel.txt"));
    EXPECT_EQ(page("a"), "absolute");
    EXPECT_EQ(page("b"), "relative");
    // Without a directory a relative name is taken as it stands.
    directory_set("");
    // The name is now relative to the working directory of the test, where the file is not
    // expected, so the look-up comes back empty.
    std::unique_ptr<Filebuf> missing(section.get(connection, "b", nullptr));
    EXPECT_EQ(missing, nullptr);
}

TEST_F(TemplatesTest, FileWithoutContentTypeIsPlainText)
{
    write_file(dir.file("page"), "text");
    add(ITEM("blocked", "page"));
    ANSWER answer = send("blocked");
    EXPECT_TRUE(answer.has_line("Content-Type: text/plain"));
    EXPECT_EQ(answer.body, "text");
}

TEST_F(TemplatesTest, ItemLimitedToAProfileServesOnlyThatProfile)
{
    write_file(dir.file("staff.html"), "staff page");
    add(ITEM("blocked", "staff.html").status(404).only("staff"));
    // The connection has no profile yet, so the item is passed over: neither its file nor its
    // status applies.
    EXPECT_EQ(page("blocked"), styled("blocked"));
    connection->profiles = StringList("staff", ',');
    // Starts at a value that is no status, so the check below shows that get has written it.
    int code = -1;
    EXPECT_EQ(page("blocked", &code), "staff page");
    EXPECT_EQ(code, 404);
}

TEST_F(TemplatesTest, FirstEnabledMatchingItemDecides)
{
    write_file(dir.file("one"), "one");
    write_file(dir.file("two"), "two");
    // The four items are tried in order: the first is disabled, the second has an empty name that
    // matches nothing here, the third matches without regard to case and decides, and the fourth
    // is not used.
    add(ITEM("blocked", "one").disabled());
    add(ITEM("", "one"));
    add(ITEM("Blocked", "two").status(451));
    add(ITEM("blocked", "one"));
    int code = -1;
    EXPECT_EQ(page("blocked", &code), "two");
    EXPECT_EQ(code, 451);
}

TEST_F(TemplatesTest, ItemWithoutAFileChangesOnlyTheStatus)
{
    add(ITEM("blocked", "").status(410));
    // The status comes from the item, 410 in place of the caller's 403, while the content is still
    // the built-in page.
    ANSWER answer = send("blocked", 403);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 410 ", 0), 0u) << answer.head;
    EXPECT_EQ(answer.body, styled("blocked"));
}

TEST_F(TemplatesTest, ItemOfAnUnknownKindGivesNoPage)
{
    write_file(dir.file("page"), "page");
    add(ITEM("blocked", "page").of_kind(5));
    // An unknown kind does not fall back to the built-in page, though "blocked" has one; a file
    // that is missing does.
    EXPECT_EQ(section.get(connection, "blocked", nullptr), nullptr);
}

TEST_F(TemplatesTest, MissingFileFallsBackToTheBuiltInPage)
{
    add(ITEM("noaccess", "gone.html").status(403).typed("text/html"));
    ANSWER answer = send("noaccess", 200);
    // The fallback replaces only the content; the status stays the one of the item whose file
    // could not be read.
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 ", 0), 0u) << answer.head;
    EXPECT_EQ(answer.body, styled("noaccess"));
    EXPECT_TRUE(log.has("gone.html"));
}

TEST_F(TemplatesTest, StyleSheetItemStylesTheBuiltInPages)
{
    write_file(dir.file("site.css"), "<style>site</style>");
    add(ITEM("interface.css", "site.css"));
    // The sheet placed in front of a built-in page follows the items as well, so the site's sheet
    // stands there instead of the built-in one, not in addition to it.
    EXPECT_EQ(page("badauth"), "<style>site</style>" + content_of(row("badauth")));
}

TEST_F(TemplatesTest, ProgramTemplateReplacesThePageWithItsBody)
{
    // The doubled backslashes reach the script as single ones, and its printf writes \211 as one
    // byte, the same byte that the expected string below contains.
    std::string program =
        script("png.sh", "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: image/png\\r\\n"
                         "X-Program: yes\\r\\n\\r\\n\\211PNG body'\n");
    add(ITEM("blocked", program).status(403).program());
    HEADER* response = header_new();
    connection->response = response;
    ANSWER answer = send("blocked");
    // The item's 403 overrides both the 200 in the program's own status line and the 200 that send
    // was called with.
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 ", 0), 0u) << answer.head;
    EXPECT_TRUE(answer.has_line("Content-Type: image/png"));
    // Of the program's headers the content type is taken over, while this one does not reach the
    // client.
    EXPECT_EQ(answer.head.find("X-Program"), std::string::npos);
    EXPECT_EQ(answer.body, "\211PNG body");
    // The program's head is its own: the connection's response stays.
    EXPECT_EQ(connection->response, response);
    http_header_free(response);
    connection->response = nullptr;
}

TEST_F(TemplatesTest, ProgramGetsTheVariablesAsItsEnvironment)
{
    std::string program =
        script("env.sh", "printf 'HTTP/1.0 200 OK\\r\\n\\r\\n'\nprintf '%s' \"$URL\"\n");
    add(ITEM("blocked", program).program());
    connection->variables["URL"] = "http://example.test/x";
    // The program reads the variable as $URL, and what it prints after its blank line becomes the
    // page.
    EXPECT_EQ(page("blocked"), "http://example.test/x");
}

TEST_F(TemplatesTest, FailingProgramFallsBackToTheBuiltInPage)
{
    // The last two programs write a complete head first, so only the limits set below can fail
    // them: one sleeps 30 s against 1 s allowed, the other writes 5000 bytes against 4096.
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"non-zero exit", script("fail.sh", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\nx'\nexit 2\n")},
        {"no head", script("nohead.sh", "printf 'just text'\n")},
        {"no output", script("silent.sh", "exit 0\n")},
        {"cannot start", dir.file("no-such-program")},
        {"past the time limit",
         script("slow.sh", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nsleep 30\n")},
        {"past the download buffer size",
         script("long.sh", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nhead -c 5000 /dev/zero\n")},
    };
    // Every connection may run a program for 1 s and take 4096 bytes from it.
    general_.entry_add({{GENERAL_TIMEOUT, "1"}, {GENERAL_MAXDBUFFER, "4096"}});
    for (const Case& c : cases) {
        // Replaces the item of the previous case; if it were appended, the earlier one would match
        // first and its program would run again.
        add(ITEM("blocked", c.command).status(403).program(), 1);
        int code = -1;
        EXPECT_EQ(page("blocked", &code), styled("blocked")) << c.what;
        // The failure costs the item its content but not its status.
        EXPECT_EQ(code, 403) << c.what;
    }
}

TEST_F(TemplatesTest, VariablesAreEscapedInHtmlPagesOnly)
{
    // Contains <, >, " and &, so each of the four replacements shows in the escaped form.
    connection->variables["URL"] = "http://x.test/<script>alert(\"&\")</script>";
    const std::string escaped =
        "http://x.test/&lt;script&gt;alert(&quot;&amp;&quot;)&lt;/script&gt;";

    std::string builtin = page("blocked");
    EXPECT_NE(builtin.find(escaped), std::string::npos);
    // Meaningful because the built-in page has no script element of its own; one found here could
    // come only from the variable.
    EXPECT_EQ(builtin.find("<script>"), std::string::npos);

    // Besides a set variable, this has "@@", which stands for a single @, and a variable that is
    // not set, which becomes nothing: the end turns into " @ .".
    write_file(dir.file("page.html"), "<p>@URL@ @@ @NONE@.</p>");
    write_file(dir.file("page.txt"), "@URL@ @@");
    write_file(dir.file("raw.html"), "@URL@");
    // The charset parameter after text/html must not keep the page from being treated as HTML.
    add(ITEM("html", "page.html").parsed().typed("text/html; charset=utf-8"));
    add(ITEM("text", "page.txt").parsed().typed("text/plain"));
    add(ITEM("raw", "raw.html").typed("text/html"));
    EXPECT_EQ(page("html"), "<p>" + escaped + " @ .</p>");
    EXPECT_EQ(page("text"), "http://x.test/<script>alert(\"&\")</script> @");
    // Being HTML is not enough: without the parsable flag the marker goes out as written.
    EXPECT_EQ(page("raw"), "@URL@");
}

TEST_F(TemplatesTest, InsertAppendsThePage)
{
    Filebuf out;
    out.Add("before|", 7);
    EXPECT_EQ(section.insert(connection, &out, "tinygif"), 1);
    // The bytes already in the buffer stay in front, and an image gets no style sheet before it.
    EXPECT_EQ(text_of(&out), "before|" + content_of(row("tinygif")));
    // insert only fills the buffer; nothing may have reached the client.
    EXPECT_EQ(read_available(peer), "");
}
