/*
 * Serves the proxy's built-in web pages. interface_request recognises a request for them, and
 * interface_handle_request picks the answer: a template, a refusal, a redirect, the configuration
 * as XML or an HTML page. For HTML the arguments are read first, and only when the Referer passes;
 * then the login is checked, then the handler from the page table appends to one buffer. The head
 * goes out after the page is built, since it carries the page's length and the login cookie. The
 * server keeps no list of logins: the cookie holds an expiry and a MAC over it, the user name and
 * the password.
 */
#include "interface.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "cachepages.h"
#include "cgimap.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_http.h"
#include "seams.h"
#include "section.h"
#include "socket.h"
#include "statuspages.h"
#include "sync.h"
#include "taxoras.h"
#include "templates.h"
#include "urlblacklist.h"
#include "version.h"
#include "xml.h"

// Compared with the request's host when the client uses the proxy as such, and with the first path
// segment or the Host header when the request is transparent.
const char interfacehost[] = "zelvantor.config";

namespace
{

// The text is not taken as a format, so markup with a bare percent sign, such as width="100%",
// must go through here and not through Addf.
void text_add(Filebuf* out, const char* text)
{
    out->Add(text, static_cast<int>(strlen(text)));
}

// In seconds. The token and the cookie's expires both use it, so browser and proxy let the login
// lapse at the same moment.
constexpr long LOGIN_LIFETIME = 3600;
constexpr char DOCTYPE[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

size_t host_length()
{
    return strlen(interfacehost);
}

bool starts_nocase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool equals_nocase(const std::string& text, const char* other)
{
    return strcasecmp(text.c_str(), other) == 0;
}

// Before the general section exists the proxyhost value is used, so this can be called early.
std::string proxy_host_name()
{
    if (general_section == nullptr) return proxyhost;
    return general_section->hostname_get().substr(0, 255);
}

// True when url begins with "http://" and the interface host or the proxy
// host name, ended by ':' or '/'; with bare, also by the end of the text (an
// Origin holds no path).
bool own_url(const char* url, bool bare)
{
    for (const std::string& host : {std::string(interfacehost), proxy_host_name()}) {
        char prefix[128];
        snprintf(prefix, sizeof(prefix), "http://%s", host.c_str());
        size_t length = std::min<size_t>(strlen(prefix), 126);
        // An empty host name would leave only the scheme as prefix, so it is passed over.
        if (host.empty() || strncasecmp(url, prefix, length) != 0) continue;
        // The prefix with the interface host is 23 characters, so url[23] decides: '/' is the
        // interface itself, while the '.' in "zelvantor.config.other" shows a foreign host that
        // merely begins the same.
        char next = url[length];
        if (next == ':' || next == '/' || (bare && next == '\0')) return true;
    }
    return false;
}

// ---- login token ----

// Taken once per process: a restart ends every login.
const unsigned char* login_key()
{
    // call_once makes a thread that arrives during the first call wait until the key is filled, so
    // none signs with a half-written key.
    static unsigned char key[32];
    static std::once_flag taken;
    std::call_once(taken, [] {
        if (RAND_bytes(key, sizeof(key)) != 1) ASSERT(!"no random bytes for the login key");
    });
    return key;
}

std::string token_mac(const std::string& user, const std::string& password, long expiry)
{
    // The NUL bytes keep the fields apart: without them user "ab" with password "c" and user "a"
    // with password "bc" would give the same MAC. The expiry is covered too, so a client cannot
    // extend its own login.
    std::string data = user;
    data += '\0';
    data += password;
    data += '\0';
    data += std::to_string(expiry);
    std::string text = hmac_sha256_hex(login_key(), 32, data);
    // The buffer holds the password in clear, so it is wiped before its memory is given back.
    OPENSSL_cleanse(data.data(), data.size());
    return text;
}

// A login is asked for only when both values are set; with either one empty the pages open without
// it.
bool login_needed(const CONNECTION_T* connection)
{
    return !connection->login_user.empty() && !connection->login_password.empty();
}

// The value of the first "login" pair of the first line named exactly
// "Cookie"; "" when there is none.
std::string login_cookie(const CONNECTION_T* connection)
{
    for (const HTTP_HEADER& line : connection->request->headers) {
        if (line.name != "Cookie") continue;
        CookieHeader cookie(line.value);
        for (const auto& pair : cookie.pairs)
            if (pair.first == "login") return pair.second;
        return "";
    }
    return "";
}

// The token is checked against the connection's present user name and password, so changing either
// ends the logins made with the old ones. A request without the cookie fails because the token
// then has no dot.
bool cookie_login_holds(const CONNECTION_T* connection)
{
    return interface_token_valid(login_cookie(connection), connection->login_user,
                                 connection->login_password, clock_now());
}

// A fresh cookie on every page: the login lapses an hour after the last one.
void login_cookie_issue(const CONNECTION_T* connection, HEADER* response)
{
    time_t expiry = clock_now() + LOGIN_LIFETIME;
    // HttpOnly keeps scripts from reading the cookie, and with SameSite=Strict a browser does not
    // send it along with requests that start from another site.
    std::string value = "login=" +
                        interface_token(connection->login_user, connection->login_password,
                                        static_cast<long>(expiry)) +
                        "; path=/; expires=" + http_date(expiry, true) +
                        "; HttpOnly; SameSite=Strict";
    response->headers.push_back({1, "Set-Cookie", value});
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so the time does not tell how many
// leading characters were right. The sizes must be equal first, because it reads a.size() bytes
// from both.
bool same_text(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// failed: the last attempt named a wrong user or password.
void login_form(CONNECTION_T* connection, Filebuf* page, bool failed)
{
    // The form posts to the path that was asked for, so a successful login lands on that page. The
    // path comes from the client and is escaped for the attribute.
    page->Addf("<form action=\"%s\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr><td class=\"listhead\" colspan=\"2\">Web interface login</td></tr>\n"
               "%s"
               "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\">"
               "</td></tr>\n"
               "<tr><td>Password</td><td><input type=\"password\" name=\"password\" "
               "size=\"80\"></td></tr>\n"
               "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
               "value=\"Submit\"></td></tr>\n</table></form>\n",
               html(text_or_empty(connection->request->file), 0).c_str(),
               failed ? "<tr><td class=\"error\" colspan=\"2\">Wrong user name or password; "
                        "please try again.</td></tr>\n"
                      : "");
}

// A name from a form, fit for one log line.
std::string log_safe(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return safe;
}

// ---- sending ----

// The connection's response is the head being sent, for the writer.
class ResponseShown
{
public:
    // The head is borrowed, not owned, and must outlive this object; the destructor puts the
    // previous response back.
    ResponseShown(CONNECTION_T* connection, HEADER* head)
        : connection_(connection), previous_(connection->response)
    {
        connection_->response = head;
    }
    ~ResponseShown() { connection_->response = previous_; }
    ResponseShown(const ResponseShown&) = delete;
    ResponseShown& operator=(const ResponseShown&) = delete;

private:
    CONNECTION_T* connection_;
    HEADER* previous_;
};

// Sends the head. The interface's own cookie goes out as written: the cookie
// rules are for the sites the proxy relays, and must not undo the login.
void head_send(CONNECTION_T* connection, HEADER* head)
{
    // With no client to send to, the head is dropped without being rendered.
    if (connection->flags & CONNECTION_NOCLIENT) return;
    HTTP_HEADER_LIST own;
    // The cookie lines are moved out of the head, so the caller's head no longer has them
    // afterwards. erase returns the next line, which is why only the other branch steps forward.
    for (auto line = head->headers.begin(); line != head->headers.end();) {
        if (line->name == "Set-Cookie") {
            own.push_back(*line);
            line = head->headers.erase(line);
        } else {
            ++line;
        }
    }
    Filebuf written;
    {
        ResponseShown shown(connection, head);
        header_send_filebuf(&written, head, connection, HEADER_MODE_CLIENT);
    }
    // A rendered head ends with a blank line of two bytes; anything shorter has nothing to cut and
    // is not sent.
    if (written.size < 2) return;
    Filebuf out;
    // Before the blank line that ends the head.
    out.Add(written.data, written.size - 2);
    // For a head of 200 bytes, 198 were copied above; the cookie lines follow, and then the two
    // bytes that end the head.
    for (const HTTP_HEADER& line : own)
        out.Addf("%s: %s\r\n", line.name.c_str(), line.value.c_str());
    out.Add("\r\n", 2);
    net_filebuf_send(&out, connection, NET_SIDE_CLIENT);
}

void records_write(CONNECTION_T* connection, int status, uint64_t size, const char* mime)
{
    LogEntry& entry = connection->logentry;
    entry.status = status;
    entry.size = size;
    entry.mime = mime;
    entry.Write();
    entry.apache_Write();
}

// The page with its length: the head, then the body (none for HEAD).
void page_answer(CONNECTION_T* connection, HEADER* head, Filebuf* page)
{
    // The length has to be in the head before it is sent. It tells the client where the page ends,
    // so the connection can stay open for another request.
    head->flags |= HEADER_LENGTH;
    head->content_length = static_cast<uint64_t>(page->size);
    head_send(connection, head);
    http_send_body(connection, page);
    records_write(connection, head->code, page->size, text_or_empty(head->content_type));
}

using HeadPtr = std::unique_ptr<HEADER, void (*)(HEADER*)>;

// Sets only the type and the status; content type, caching and length are left to the caller.
HeadPtr response_new(int status)
{
    HeadPtr head(header_new(), http_header_free);
    head->type = HEADER_RESPONSE;
    head->code = status;
    return head;
}

void template_answer(CONNECTION_T* connection, const std::string& name)
{
    // send returns 0 when it could not answer, so an unknown name falls back to "nofile" with
    // status 404. If that is missing too the client got nothing: the connection is closed and no
    // log entry is written.
    if (template_section->send(name.c_str(), connection, 200) == 0 &&
        template_section->send("nofile", connection, 404) == 0) {
        connection->keepalive_client = 0;
        return;
    }
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

void noaccess_answer(CONNECTION_T* connection)
{
    // Here the log entries are written even when the template could not be sent, so a refused
    // request still leaves a record.
    if (template_section->send("noaccess", connection, 403) == 0) connection->keepalive_client = 0;
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

void redirect_answer(CONNECTION_T* connection)
{
    HeadPtr head = response_new(302);
    // The location has no scheme and no leading slash, so from "/zelvantor.config" it leads to
    // "/zelvantor.config/". The closing slash is what makes the menu's relative links, such as
    // "stats", stay below the interface's segment.
    head->location = xstrdup((std::string(interfacehost) + "/").c_str());
    Filebuf empty;
    page_answer(connection, head.get(), &empty);
}

// The configuration document, built under documentlock and sent after it;
// it has no length, so the connection closes behind it.
void xml_answer(CONNECTION_T* connection)
{
    std::string text;
    time_t modified;
    {
        // The text and its time are taken under the same lock, so they belong together. The
        // sending waits until it is released, as a slow client would otherwise hold up every other
        // user of the document.
        std::lock_guard<std::mutex> lock(documentlock);
        config_xml_build();
        tinyxml2::XMLPrinter printer;
        document->Print(&printer);
        text = printer.CStr();
        modified = documentsynctime;
    }
    connection->keepalive_client = 0;
    HeadPtr head = response_new(200);
    // The same string goes into Last-Modified and into the signature; formatting the time twice or
    // differently would make the signature fail to match the header.
    std::string stamp = http_date(modified);
    head->last_modified = xstrdup(stamp.c_str());
    head->content_type = xstrdup("text/xml");
    head->cache_control = xstrdup("no-cache");
    // Slaves take only a signed document.
    if (sync_key_held())
        head->headers.push_back({1, SYNC_SIGNATURE_HEADER, sync_signature(stamp, text)});
    head_send(connection, head.get());
    Filebuf body;
    body.Add(text.data(), static_cast<int>(text.size()));
    http_send_body(connection, &body);
    records_write(connection, 200, text.size(), "text/xml");
}

// The body of a POST as text; a streamed body is read from the client now,
// and once it is read whole the connection may be kept (keepalive).
std::string post_body(CONNECTION_T* connection, int keepalive)
{
    if (connection->flags & CONNECTION_POSTSTREAM) {
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(connection, NET_SIDE_CLIENT));
        // A form cut short or past the upload buffer is not taken in part.
        if (!body || (connection->flags & CONNECTION_FAILED)) return "";
        // Until this point keepalive_client is 0, as interface_handle_request set it, so the
        // failed read above leaves the connection to close.
        connection->keepalive_client = keepalive;
        return std::string(body->data, body->size);
    }
    // Without the stream flag the body is already in memory, or null when the request had none,
    // which gives no arguments.
    Filebuf* body = connection->request_body;
    return body != nullptr ? std::string(body->data, body->size) : "";
}

// The page's arguments when the Referer allows them: the query of a GET,
// the body of a POST. question is where the query starts in path.
void arguments_read(CONNECTION_T* connection, const std::string& path, CGIMap* args,
                    size_t* question, int keepalive)
{
    // On a refused Referer args stays empty and question stays npos. A GET for "/config?section=x"
    // is then compared with its query still attached, matches no row, and shows the menu alone.
    if (!interface_check_referer(connection)) return;
    // Every method other than POST is read like a GET, with its arguments in the query.
    if (strcasecmp(text_or_empty(connection->request->method), "POST") != 0) {
        *question = path.find('?');
        if (*question == std::string::npos) return;
        const char* query = path.c_str() + *question + 1;
        if (*query != '\0')
            putlog(LOGLEVEL_DEBUG, "cgi arguments: %s", cgi_arguments_masked(query).c_str());
        args->parse(query);
        return;
    }
    std::string body = post_body(connection, keepalive);
    args->parse(body.c_str());
}

void menu_write(Filebuf* page)
{
    // The link names are the page table's paths without the slash, so a new page needs an entry in
    // both. The null pairs fill the last row, so that each row has four cells.
    static const char* const MENU[4][4][2] = {
        {{"connections", "Active connections"},
         {"stats", "Statistics"},
         {"dnscache", "DNS cache"},
         {"headers", "Show headers"}},
        {{"cache", "View cache entries"},
         {"pool", "Connection pool"},
         {"prefetch", "Prefetch queue"},
         {"urlbl", "URL blacklist"}},
        {{"config", "Config"},
         {"log", "View log entries"},
         {"save", "Save settings"},
         {"load", "Load settings"}},
        {{"taxora", "Test Taxoras"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
    };
    text_add(page, "<table class=\"menu\" width=\"100%\">\n"
                   "<tr><td class=\"topmenu\" colspan=\"4\">Top Menu</td></tr>\n");
    for (const auto& row : MENU) {
        page->Add("<tr>", 4);
        for (const auto& link : row) {
            if (link[0] != nullptr)
                page->Addf("<td><a href=\"%s\">%s</a></td>", link[0], link[1]);
            else
                page->Add("<td></td>", 9);
        }
        page->Add("</tr>\n", 6);
    }
    text_add(page, "</table>\n");
}

void pages_run(Filebuf* page, CGIMap& args, CONNECTION_T* connection, const std::string& path,
               size_t question)
{
    // The table ends at the row with a null path. There is no break after a match, so two rows
    // with the same path would both write to the page.
    for (const INTERFACE_PAGE* row = pages; row->path != nullptr; row++)
        if (row->handler != nullptr && interface_page_matches(row->path, path, question))
            row->handler(page, args, connection);
}

void html_answer(CONNECTION_T* connection, const std::string& path, int keepalive)
{
    HeadPtr head = response_new(200);
    head->headers.push_back({1, "Date", http_date(clock_now())});
    head->content_type = xstrdup("text/html");
    head->cache_control = xstrdup("no-cache");

    // The arguments must be read before the login check, because the login form's user name and
    // password arrive in them.
    CGIMap args;
    size_t question = std::string::npos;
    arguments_read(connection, path, &args, &question, keepalive);

    Filebuf page;
    text_add(&page, DOCTYPE);
    page.Addf("<html><head><title>%s %s web interface for %s</title></head>\n", ZV_VARIANT,
              ZV_RELEASE, html(proxy_host_name(), 0).c_str());
    text_add(&page, "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    template_section->insert(connection, &page, "tooltip");
    template_section->insert(connection, &page, "interfacehead");
    text_add(&page, "<table width=\"100%\"><tr><td align=\"center\">\n");
    // The user's own statistics are shown without a login and without the menu; a connection with
    // no statistics gets an empty page.
    if (equals_nocase(path, "/userstats")) {
        if (connection->stats != nullptr) connection->stats->Display(&page);
    } else if (interface_login(connection, args, head.get(), &page)) {
        menu_write(&page);
        pages_run(&page, args, connection, path, question);
    }
    text_add(&page, "</td></tr></table></body></html>\n");
    page_answer(connection, head.get(), &page);
}

// ---- pages ----

void bigdialog_message(Filebuf* page, const char* message)
{
    page->Addf("<table class=\"bigdialog\"><tr><td>%s</td></tr></table>\n", message);
}

void filename_form(Filebuf* page, const char* action, const char* title, bool overwrite)
{
    // The form posts back to the page that wrote it, which then finds a filename and does the
    // work. The field starts with the current configuration file, escaped for the attribute.
    page->Addf("<form action=\"%s\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr><td class=\"listhead\" colspan=\"2\">%s</td></tr>\n"
               "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" "
               "value=\"%s\"></td></tr>\n",
               action, title, html(configfile, 0).c_str());
    if (overwrite)
        text_add(page, "<tr><td>Overwrite</td><td>Yes: <input type=\"radio\" name=\"overwrite\" "
                       "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" "
                       "value=\"no\"></td></tr>\n");
    text_add(page, "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
                   "value=\"Submit\"></td></tr>\n</table></form>\n");
}

Section* section_find(const std::string& name)
{
    // Looked up with find, so a name made up by the client gives null and adds no entry to the
    // map.
    auto found = Section::map.find(name);
    return found != Section::map.end() ? found->second : nullptr;
}

void config_selector(Filebuf* page, const CGIMap& args)
{
    // What the forms sent is written back into the new ones, so it passes through html first. The
    // search form carries the chosen section in a hidden field; without one, interface_page_config
    // searches all sections.
    const std::string& chosen = args.get("section");
    text_add(page, "<table width=\"100%\"><tr><td>\n<table class=\"dialog\">"
                   "<tr><td class=\"listhead\">Select a Section to Configure</td></tr>\n"
                   "<tr><td><form action=\"config\" method=\"POST\"><select name=\"section\">"
                   "<option value=\"\">Select a section</option>\n");
    for (const auto& [name, section] : Section::map)
        page->Addf("<option value=\"%s\"%s>%s</option>\n", html(name, 0).c_str(),
                   name == chosen ? " selected" : "", html(section->comment_get(), 1).c_str());
    text_add(page, "</select> <input type=\"submit\" value=\"Submit\"></form></td></tr></table>\n"
                   "</td><td>\n");
    page->Addf("<table class=\"dialog\"><tr><td class=\"listhead\">Search entries</td></tr>\n"
               "<tr><td><form action=\"config\" method=\"POST\">"
               "<input type=\"hidden\" name=\"section\" value=\"%s\">"
               "Option: <input type=\"text\" name=\"matchname\" size=\"20\" value=\"%s\">"
               " Value: <input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"%s\"> "
               "<input type=\"submit\" value=\"Submit\"></form></td></tr></table>\n"
               "</td></tr></table>\n",
               html(chosen, 0).c_str(), html(args.get("matchname"), 0).c_str(),
               html(args.get("matchvalue"), 0).c_str());
}

} // namespace

// ---- recognising and serving ----

bool interface_request(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    size_t length = host_length();
    // A request made to the proxy as such names its host outright. The checks below are for
    // transparent requests, where the interface may show in the path or only in the Host header.
    if (request->type != HEADER_TRANSPARENT)
        return request->host != nullptr && strcasecmp(request->host, interfacehost) == 0;
    const char* file = text_or_empty(request->file);
    // The host name must end where the page path begins: "/IHx" is a site's
    // path, and treating it as the interface would redirect it for ever.
    if (file[0] == '/' && strncasecmp(file + 1, interfacehost, length) == 0 &&
        strchr("/?", file[1 + length]) != nullptr)
        return true;
    const char* host = request->host_header;
    if (host == nullptr) return false;
    const char* colon = strchr(host, ':');
    // The port is left out, so "zelvantor.config:8080" compares as 16 characters. Comparing the
    // sizes as well keeps out longer names with the same beginning.
    size_t host_size = colon != nullptr ? static_cast<size_t>(colon - host) : strlen(host);
    if (host_size != length || strncasecmp(host, interfacehost, length) != 0) return false;
    // Here the path holds no host segment. Changing the type tells interface_handle_request not to
    // cut one off.
    request->type = HEADER_PROXY;
    return true;
}

void interface_handle_request(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    bool direct = request->type == HEADER_TRANSPARENT;
    std::string path = text_or_empty(request->file);
    // A direct "/zelvantor.config/stats" loses 17 characters and becomes "/stats", the form that
    // the page table and the tests below expect.
    path.erase(0, direct ? std::min(path.size(), 1 + host_length()) : 0);
    // Body bytes left unread would be taken for the next request: the
    // connection closes unless a page reads them.
    int keepalive = connection->keepalive_client;
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;

    // The order of the cases matters: templates are answered before the permission test, so a
    // client without interface access still gets them, and the number 10 is the length of
    // "/template/".
    if (starts_nocase(path, "/template/")) {
        template_answer(connection, path.substr(10));
    } else if (!equals_nocase(path, "/userstats") &&
               !(connection->permissions & ACCESS_INTERFACE)) {
        noaccess_answer(connection);
    } else if (direct && (path.empty() || path[0] != '/')) {
        // After the cut a direct path can be empty or begin with '?', which means that the slash
        // after the host name was missing.
        redirect_answer(connection);
    } else if (equals_nocase(path, "/xml") &&
               (!login_needed(connection) || cookie_login_holds(connection))) {
        xml_answer(connection);
    } else {
        // A request for "/xml" that still needs a login comes here too, and so gets the login form
        // instead of the document.
        html_answer(connection, path, keepalive);
    }
}

int interface_check_referer(CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    if (request->referer == nullptr) {
        putlog_ip(LOGLEVEL_SECURITY, "", connection->ip, "web interface request without referer");
        return 0;
    }
    // Passed without bare: a Referer must have a ':' or '/' after the host name.
    if (!own_url(request->referer, false)) {
        putlog_ip(LOGLEVEL_SECURITY, "", connection->ip,
                  "web interface request from invalid referer (%s)", request->referer);
        return 0;
    }
    // A browser names the page that sent the request in Origin as well; a
    // foreign one there is a forged request whatever the Referer says.
    for (const HTTP_HEADER& line : request->headers) {
        // A request with no Origin line passes on its Referer alone, but each one present must
        // name an own host. The value "null", which browsers send for opaque origins, does not
        // begin with the scheme and is refused.
        if (strcasecmp(line.name.c_str(), "Origin") != 0 || own_url(line.value.c_str(), true))
            continue;
        putlog_ip(LOGLEVEL_SECURITY, "", connection->ip,
                  "web interface request from invalid origin (%s)", line.value.c_str());
        return 0;
    }
    return 1;
}

bool interface_login(CONNECTION_T* connection, CGIMap& args, HEADER* response, Filebuf* page)
{
    if (!login_needed(connection)) return true;
    // Either proof is enough, and both lead to a fresh cookie, so the hour starts again with every
    // page. The cookie comes first, so ordinary page requests need no user name in their
    // arguments.
    if (cookie_login_holds(connection) ||
        (same_text(args.get("username"), connection->login_user) &&
         same_text(args.get("password"), connection->login_password))) {
        login_cookie_issue(connection, response);
        return true;
    }
    // The login form posts both; a page asked for without them is no attempt.
    bool attempted = args.has("username") || args.has("password");
    if (attempted)
        putlog_ip(LOGLEVEL_SECURITY, "", connection->ip,
                  "web interface login failed for user \"%s\"",
                  log_safe(args.get("username")).c_str());
    // Only an attempt shows the error line; a lapsed cookie just brings up the plain form.
    login_form(connection, page, attempted);
    return false;
}

// The expiry stands in clear before the dot, because interface_token_valid needs it to compute the
// MAC again.
std::string interface_token(const std::string& user, const std::string& password, long expiry)
{
    return std::to_string(expiry) + "." + token_mac(user, password, expiry);
}

bool interface_token_valid(const std::string& token, const std::string& user,
                           const std::string& password, long now)
{
    size_t dot = token.find('.');
    // Refuses a token with no digits before the dot, and more than the 19 digits that the largest
    // 64-bit long has.
    if (dot == std::string::npos || dot == 0 || dot > 19) return false;
    // strtol would accept leading spaces and a sign, so anything but digits is refused beforehand.
    for (size_t i = 0; i < dot; i++)
        if (token[i] < '0' || token[i] > '9') return false;
    long expiry = strtol(token.c_str(), nullptr, 10);
    // A token is still good in the second it expires. If a client writes a later time before the
    // dot, it passes this test but fails the MAC below.
    if (expiry < now) return false;
    return same_text(token.substr(dot + 1), token_mac(user, password, expiry));
}

void interface_send_response(CONNECTION_T* connection, Filebuf* page)
{
    // Builds a head of its own, so a page sent this way carries no login cookie.
    HeadPtr head = response_new(200);
    head->content_type = xstrdup("text/html");
    head->cache_control = xstrdup("no-cache");
    page_answer(connection, head.get(), page);
}

int interface_stylesheet(CONNECTION_T* connection, Filebuf* page)
{
    return template_section->insert(connection, page, "interface.css");
}

bool interface_page_matches(const char* row, const std::string& path, size_t question)
{
    // For "/log?page=2" question is 4, so "/log" is compared. With npos the whole path is, and a
    // query in it keeps every row from matching.
    std::string compared = question == std::string::npos ? path : path.substr(0, question);
    return strcasecmp(compared.c_str(), row) == 0;
}

// ---- the page table ----

INTERFACE_PAGE pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {"/taxora", interface_page_taxora},
    {nullptr, nullptr},
};

void interface_page_stats(Filebuf* page, CGIMap&, CONNECTION_T*)
{
    if (global != nullptr) global->stats.Display(page);
}

void interface_page_config(Filebuf* page, CGIMap& args, CONNECTION_T* connection)
{
    config_selector(page, args);
    text_add(page, "<table width=\"100%\"><tr><td align=\"center\">\n");
    const std::string& name = args.get("section");
    // An unknown section name gives null just as an empty one does, but the search at the end runs
    // only for an empty name; an unknown one shows the selector alone.
    Section* section = name.empty() ? nullptr : section_find(name);
    if (!args.get("dialog").empty()) {
        if (section != nullptr) section->interface_dialog(page, args, connection, StringList());
    } else if (section != nullptr) {
        StringList errors;
        // The action runs before the section is shown, so the page displays the state after the
        // change.
        if (!args.get("action").empty()) errors = section->interface_action(page, args, connection);
        // Errors from a subsection entry bring its dialog up again with the messages, so the input
        // can be corrected; in the other cases the section's overview shows them.
        if (!errors.empty() && !args.get("subsection").empty())
            section->interface_dialog(page, args, connection, errors);
        else
            section->interface(page, args, connection, errors);
    } else if (name.empty() &&
               (!args.get("matchname").empty() || !args.get("matchvalue").empty())) {
        // A search with no section chosen goes through all sections, and each finds the match
        // terms in args itself.
        for (const auto& [each, found] : Section::map)
            found->interface(page, args, connection, StringList());
    }
    text_add(page, "</td></tr></table>\n");
}

void interface_page_load(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    const std::string& name = args.get("filename");
    if (name.empty()) {
        filename_form(page, "load", "Load settings", true);
        return;
    }
    // Only "yes" replaces the settings; a missing field counts as no, although the form has yes
    // selected.
    int replace = args.get("overwrite") == "yes" ? 1 : 0;
    bigdialog_message(page,
                      config_load(replace, name.c_str()) == 1 ? "File loaded" : "Load failed");
}

void interface_page_save(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    // The first visit brings no filename and gets the form; the form's POST comes back here with
    // one and saves.
    const std::string& name = args.get("filename");
    if (name.empty()) {
        filename_form(page, "save", "Save settings", false);
        return;
    }
    bigdialog_message(page, config_save(name.c_str()) ? "File saved" : "Saved failed");
}
