/*
 * Handles commands written as labels in front of a host name, such as "xx--bypass[a].example.com",
 * and builds HTML pages that show the state of a request. Extraction removes the labels from the
 * request in place and leaves the list on the connection, where lookups, the bypass bits and the
 * rewriting of a Location read it. Commands that come from the Referer alone turn a GET into a
 * redirect to the same object with the labels in its URL. The list is an array ended by a null
 * pointer; the connection owns it, and the next extraction frees it.
 */
#include "urlcommand.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "templates.h"
#include "url.h"

namespace
{

constexpr char LABEL_START[] = "xx--";
// sizeof counts the terminator of the array, hence the minus one: 4 characters.
constexpr size_t LABEL_START_LENGTH = sizeof LABEL_START - 1;

struct HeapText {
    void operator()(char* text) const { free(text); }
};
using TEXT = std::unique_ptr<char, HeapText>;

size_t list_length(url_command_t** list)
{
    size_t n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    return n;
}

url_command_t** list_append(url_command_t** list, url_command_t* command)
{
    size_t n = list_length(list);
    // Room for the new entry and the closing null pointer: the first append to a null list
    // allocates 2 slots. The block may move, so the caller must go on with the returned pointer;
    // the list now owns command.
    list = static_cast<url_command_t**>(xrealloc(list, (n + 2) * sizeof *list));
    list[n] = command;
    list[n + 1] = nullptr;
    return list;
}

// The label must begin with LABEL_START, which url_command_parse has checked. "xx--bypass[ac]"
// gives name "bypass" and options "ac". Options stay null without a bracket or without the closing
// one, whereas "[]" gives an empty string, a difference that bypass_check acts on. Text after the
// "]" is dropped.
url_command_t* label_read(const char* label, size_t length)
{
    const char* name = label + LABEL_START_LENGTH;
    const char* end = label + length;
    const char* open = static_cast<const char*>(memchr(name, '[', size_t(end - name)));
    auto* command = static_cast<url_command_t*>(xmalloc(sizeof(url_command_t)));
    command->options = nullptr;
    if (open == nullptr) {
        command->name = xstrndup(name, size_t(end - name));
        return command;
    }
    command->name = xstrndup(name, size_t(open - name));
    const char* close = static_cast<const char*>(memchr(open + 1, ']', size_t(end - open - 1)));
    if (close != nullptr) command->options = xstrndup(open + 1, size_t(close - open - 1));
    return command;
}

// Labels decoded from a Referer or a path could carry line breaks into a
// Location line or the log.
bool has_control(const char* label, size_t length)
{
    // The cast keeps bytes from 0x80 up from turning negative and passing for control characters
    // where char is signed.
    for (size_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(label[i]) < 0x20 || label[i] == 0x7f) return true;
    return false;
}

void text_replace(char** member, const std::string& text)
{
    // text must not refer to the old member, which is freed before the copy is made. Callers that
    // pass a piece of it are fine, because the std::string for the argument is built before the
    // call.
    free(*member);
    *member = xstrdup(text.c_str());
}

// Commands out of the Host line, or else out of the first path segment of
// an origin-form request, which is dropped when it held some.
url_command_t** origin_form_commands(HEADER* request)
{
    // When there is a Host line the path is not looked at, even if the line holds no commands. The
    // parse shortens host_header itself.
    if (request->host_header != nullptr) return url_command_parse(request->host_header);
    const char* file = request->file;
    if (file == nullptr || file[0] != '/') return nullptr;
    const char* next = strchr(file + 1, '/');
    if (next == nullptr) return nullptr;
    // "/xx--raw./index.html" gives the segment "xx--raw.", and the file becomes "/index.html". The
    // dot is needed, since a label without one is not parsed. Decoding works on a copy, so a first
    // segment without commands leaves the path as it was.
    TEXT segment(url_decode_plus_kept(file + 1, size_t(next - file - 1)));
    url_command_t** commands = url_command_parse(segment.get());
    if (commands != nullptr) text_replace(&request->file, next);
    return commands;
}

url_command_t** request_commands(HEADER* request)
{
    if (request->type == HEADER_TRANSPARENT) return origin_form_commands(request);
    if (request->host == nullptr) return nullptr;
    url_command_t** commands = url_command_parse(request->host);
    // Needed only when labels were taken out, because the host in the request has then changed.
    if (commands != nullptr) header_complete(request);
    return commands;
}

// The text of a URL after its labels were decoded and taken out, safe in a
// header again: bytes that a URL cannot carry as they are, and '%', are
// escaped; the characters that give the URL its shape stay.
std::string referer_encode(const char* text)
{
    // '%' is in the set because the text has been decoded: a bare '%' left in it could be read as
    // the start of an escape. "a b%" becomes "a%20b%25".
    static const char UNSAFE[] = "%\"<>\\^`{|} ";
    std::string encoded;
    for (const char* p = text; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f || strchr(UNSAFE, c) != nullptr) {
            // Holds '%', two digits and the terminator. c is unsigned, so 0xE9 prints as "E9" and
            // not as a sign-extended number that would not fit.
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        } else {
            encoded += static_cast<char>(c);
        }
    }
    return encoded;
}

// The commands of the Referer, which loses them; NULL when it has none.
url_command_t** referer_commands(HEADER* request)
{
    if (request->referer == nullptr) return nullptr;
    const char* after = strstr(request->referer, "://");
    after = after != nullptr ? after + 3 : request->referer;
    // Decoded first, since the brackets of a label may arrive as "%5B" and "%5D". It is a copy, so
    // a Referer without commands keeps its exact text.
    TEXT rest(url_decode_plus_kept(after, strlen(after)));
    url_command_t** commands = url_command_parse(rest.get());
    if (commands == nullptr) return nullptr;
    text_replace(&request->referer,
                 std::string(text_or_empty(request->proto)) + "://" + referer_encode(rest.get()));
    return commands;
}

// The request's authority for a new URL: the host and port, or else the
// Host line, which carries its own port when it names one.
std::string request_authority(const HEADER* request)
{
    if (request->host != nullptr)
        return std::string(request->host) + ":" + std::to_string(request->port);
    std::string host(text_or_empty(request->host_header));
    // A colon is taken as the sign of a written port, and the line is then used unchanged.
    // "example.com" on port 8080 becomes "example.com:8080".
    if (host.find(':') != std::string::npos) return host;
    return host + ":" + std::to_string(request->port);
}

void redirect_send(CONNECTION_T* connection, url_command_t** commands)
{
    const HEADER* request = connection->request;
    TEXT labels(url_command_create(commands));
    std::string location = std::string(text_or_empty(request->proto)) + "://" + labels.get() +
                           request_authority(request) + text_or_empty(request->file);
    std::unique_ptr<HEADER, void (*)(HEADER*)> head(header_new(), http_header_free);
    head->type = HEADER_RESPONSE;
    head->code = 302;
    // The explicit length of 0 tells the client that no body follows, so it need not wait for one.
    head->flags |= HEADER_LENGTH;
    head->content_length = 0;
    head->location = xstrdup(location.c_str());
    header_send(head.get(), connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
}

void text_add(Filebuf* page, const std::string& text)
{
    // Added by length and not through a format, so a '%' in a name or a header is kept as text.
    page->Add(text.data(), static_cast<int>(text.size()));
}

} // namespace

std::string escaped(const char* text)
{
    return html(text, 0);
}

// The title goes into the markup as given, so callers must pass it escaped, as request_place does
// for the host and the path.
void page_start(CONNECTION_T* connection, Filebuf* page, const std::string& title)
{
    text_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                   "<html><head><title>" +
                       title + "</title></head><body>\n");
    if (template_section != nullptr) template_section->insert(connection, page, "interface.css");
}

void page_finish(CONNECTION_T* connection, Filebuf* page, int status)
{
    page->type = xstrdup("text/html");
    // A body still unread cannot stay on a connection kept open.
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;
    page_send(connection, page, status);
}

std::string request_place(const CONNECTION_T* connection)
{
    const HEADER* request = connection->request;
    return escaped(request->host) + escaped(request->file);
}

// Wraps content in the head from page_start and the closing tags, and sends it at once. Both title
// and content are taken as HTML, so text from the request must be escaped before it is put into
// them.
void command_page_send(CONNECTION_T* connection, const std::string& title,
                       const std::string& content, int status)
{
    Filebuf page;
    page_start(connection, &page, title);
    text_add(&page, content + "</body></html>\n");
    page_finish(connection, &page, status);
}

namespace
{

// Credentials in the head are masked: the page may be served to a frame of
// the visited site.
std::string head_row(const char* title, const HEADER* head)
{
    // A missing head, or one without its raw text, shows as an empty box.
    std::string text = head != nullptr && head->raw != nullptr ? header_masked(head->raw) : "";
    return std::string("<tr><th class=\"dialoghead\">") + title + "</th></tr><tr><td><pre>" +
           escaped(text.c_str()) + "</pre></td></tr>";
}

// What a rule-match page says when nothing allowed the request, so no rule
// of the section's own refused it.
constexpr char RULE_MATCH_DEFAULT[] = "Default rule: no allow rule matches";

// The rows under a rule-match page's heading: the refusing rule's item, or
// a line saying why there is none.
void decision_rows(Filebuf* page, bool refused, const Item* rule)
{
    // Three outcomes: "None" when the request was not refused, the default text when it was
    // refused without an item, and otherwise the item itself below.
    if (!refused || rule == nullptr) {
        text_add(page, std::string("<tr><td align=\"center\" colspan=\"2\">") +
                           (refused ? RULE_MATCH_DEFAULT : "None") + "</td></tr>\n");
        return;
    }
    // The item comes as a table of its own.
    text_add(page, "<tr><td colspan=\"2\">");
    rule->display(page, false);
    text_add(page, "</td></tr>\n");
}

// A header variable ("CLIENT[cookie]") keeps its credentials masked.
std::string variable_value_masked(const std::string& name, const std::string& value)
{
    // For "CLIENT[cookie]" open is 6 and the size 14, so the substring starts at 7 and is 6 long:
    // "cookie". A name without brackets returns its value unchanged, and the find result is tested
    // first, so back() is not called on an empty name.
    size_t open = name.find('[');
    if (open == std::string::npos || name.back() != ']') return value;
    return header_value_masked(name.substr(open + 1, name.size() - open - 2), value);
}

std::string html_cell(const std::string& text, int flags)
{
    return "<td>" + html(text, flags) + "</td>";
}

const char* row_class(size_t n)
{
    return n % 2 == 0 ? "listeven" : "listodd";
}

std::string size_text(uint64_t n)
{
    TEXT text(filesize(n));
    return text.get();
}

} // namespace

// Consumes labels from the front of text, which must be writable.
// "xx--raw.xx--bypass[a].example.com" gives two commands and leaves "example.com". The first label
// without a dot or with a control character ends the loop and stays in the text. Since a label
// ends at its first dot, options cannot contain one. The result is null when nothing was taken.
url_command_t** url_command_parse(char* text)
{
    url_command_t** list = nullptr;
    while (text != nullptr && strncasecmp(text, LABEL_START, LABEL_START_LENGTH) == 0) {
        char* dot = strchr(text, '.');
        if (dot == nullptr || has_control(text, size_t(dot - text))) break;
        list = list_append(list, label_read(text, size_t(dot - text)));
        // Source and target overlap, hence memmove; the extra byte carries the terminator along.
        memmove(text, dot + 1, strlen(dot + 1) + 1);
    }
    return list;
}

// Returns 1 when the request should go on and 0 when it has been answered with a redirect.
int url_command_extract(CONNECTION_T* connection)
{
    // Frees the list of an earlier request. The pointer is cleared at once, so the early return
    // below does not leave it dangling.
    url_command_free(connection->commands);
    connection->commands = nullptr;
    HEADER* request = connection->request;
    if (request == nullptr) return 1;
    connection->commands = request_commands(request);
    // Called even when the request has commands of its own, because it also strips the labels from
    // the Referer.
    url_command_t** from_referer = referer_commands(request);
    if (from_referer == nullptr) return 1;
    // Commands in the URL win over those of the Referer. This also ends the redirect sent below:
    // the repeated request carries the labels itself and returns here.
    if (connection->commands != nullptr) {
        url_command_free(from_referer);
        return 1;
    }
    // Other methods take the commands over directly, since a client may repeat a redirected
    // request as a GET without its body. With neither a host nor a Host line there is no authority
    // to redirect to.
    bool get = request->method != nullptr && strcmp(request->method, "GET") == 0;
    if (!get || (request->host == nullptr && request->host_header == nullptr)) {
        connection->commands = from_referer;
        return 1;
    }
    // The browser asks again for the object with the page's commands in its
    // URL, so every object of the page is fetched under them.
    redirect_send(connection, from_referer);
    url_command_free(from_referer);
    return 0;
}

url_command_t* url_command_find(url_command_t** list, const char* name)
{
    // Names are compared without regard to case, and when a command is given twice the first one
    // counts.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
        if (strcasecmp(list[i]->name, name) == 0) return list[i];
    return nullptr;
}

bool url_command(const CONNECTION_T* connection, const char* name, const char** options)
{
    url_command_t* found = url_command_find(connection->commands, name);
    // Written even when the command is absent, so the caller needs no initial value. The text
    // belongs to the connection's list and goes away with it.
    if (options != nullptr) *options = found != nullptr ? found->options : nullptr;
    return found != nullptr;
}

// The reverse of url_command_parse: each label is closed with its dot, so the result can stand
// directly before a host. An empty or null list gives "", not null. The caller frees the copy.
char* url_command_create(url_command_t** list)
{
    std::string labels;
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
        labels += LABEL_START;
        labels += list[i]->name;
        if (list[i]->options != nullptr) labels += std::string("[") + list[i]->options + "]";
        labels += '.';
    }
    return xstrdup(labels.c_str());
}

char* url_command_add(CONNECTION_T* connection, const char* url)
{
    const HEADER* request = connection->request;
    TEXT labels(url_command_create(connection->commands));
    std::string result = std::string(text_or_empty(request->proto)) + "://" + labels.get();
    const char* after = strstr(url, "://");
    if (after != nullptr) {
        result += after + 3;
    } else {
        result += std::string(text_or_empty(request->host)) + ":" + std::to_string(request->port);
        if (url[0] != '/') {
            std::string path(text_or_empty(request->file));
            size_t slash = path.rfind('/');
            // Keeps the directory with its slash, so "/a/b.html" leaves "/a/"; a file without any
            // slash counts as the root.
            result += slash != std::string::npos ? path.substr(0, slash + 1) : "/";
        }
        result += url;
    }
    if (result.size() > size_t(URL_COMMAND_URL_MAX)) result.resize(URL_COMMAND_URL_MAX);
    return xstrdup(result.c_str());
}

// Accepts null. The caller's pointer is not cleared, so it must be reset if it is used again, as
// url_command_extract does.
void url_command_free(url_command_t** list)
{
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
        free(list[i]->name);
        free(list[i]->options);
        free(list[i]);
    }
    free(list);
}

void url_command_log(url_command_t** list)
{
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
        if (list[i]->options != nullptr)
            putlog(LOGLEVEL_URLCOMMAND, "command: %s, options: %s", list[i]->name,
                   list[i]->options);
        else
            putlog(LOGLEVEL_URLCOMMAND, "command: %s", list[i]->name);
    }
}

// Fills page without sending it, so a caller can add to it before rule_match_send finishes it. A
// null rule is accepted and stands for the default rule when refused is set.
void rule_match_page(CONNECTION_T* connection, const RULE_MATCH_PAGE& kind, bool refused,
                     const Item* rule, Filebuf* page)
{
    std::string title = kind.title + request_place(connection);
    page_start(connection, page, title);
    text_add(page, "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">"
                   "<tr><td align=\"center\">\n<table class=\"dialog\">\n"
                   "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">" +
                       title + "</td></tr>\n");
    decision_rows(page, refused, rule);
    text_add(page, kind.closing);
}

void rule_match_send(CONNECTION_T* connection, Filebuf* page)
{
    page_finish(connection, page, 200);
}

void rule_match_none(CONNECTION_T* connection, const RULE_MATCH_PAGE& kind)
{
    Filebuf page;
    rule_match_page(connection, kind, false, nullptr, &page);
    rule_match_send(connection, &page);
}

namespace
{

std::string htmltree_cell(const htmlstream_node* node)
{
    // A tag is shown with its attributes and text in quotes; a node with neither gives an empty
    // cell but still takes a row.
    if (node->tag != nullptr) {
        std::string cell = escaped(node->tag->name) + " ";
        for (const htmlstream_attr* attr = node->tag->attributes; attr != nullptr;
             attr = attr->next)
            cell += escaped(attr->name) + "=\"" + escaped(attr->value) + "\" ";
        return cell;
    }
    if (node->text != nullptr) {
        TEXT safe(string_to_html(node->text, 3));
        return "\"" + std::string(safe.get()) + "\"";
    }
    return "";
}

} // namespace

void show_htmltree(CONNECTION_T* connection)
{
    std::string content = "<table class=\"list\">\n";
    // Depth first without recursion: a deep tree needs no deep stack. The
    // stack holds the next sibling to visit at each level.
    std::vector<const htmlstream_node*> pending;
    const htmlstream_node* node =
        connection->htmlstream != nullptr ? connection->htmlstream->first : nullptr;
    while (node != nullptr) {
        // Each step down pushes one entry, so the size of the stack is the depth: a node two
        // levels down is indented by 72.
        content += "<tr><td><table><tr><td width=\"" + std::to_string(pending.size() * 36) +
                   "\"></td><td>" + htmltree_cell(node) + "</td></tr></table></td></tr>\n";
        if (node->child != nullptr) {
            // Pushed even when null, so that the stack keeps its match with the depth; the loop
            // below skips such entries on the way up. With A holding B and C, followed by D,
            // entering A pushes D, and after C it is popped.
            pending.push_back(node->next);
            node = node->child;
            continue;
        }
        node = node->next;
        while (node == nullptr && !pending.empty()) {
            node = pending.back();
            pending.pop_back();
        }
    }
    command_page_send(connection, "HTML tree for " + request_place(connection),
                      content + "</table>", 200);
}

void show_headers(CONNECTION_T* connection)
{
    std::string place = request_place(connection);
    std::string content = "<table class=\"bigdialog\">" +
                          head_row("Client header", connection->request) +
                          head_row("Server header", connection->response) + "</table>";
    command_page_send(connection, "HTTP headers to/from " + place, content, 200);
}

void show_variables(CONNECTION_T* connection)
{
    std::string content = "<table class=\"list\"><tr class=\"listhead\"><td><b>Name</b></td>"
                          "<td><b>Value</b></td></tr>\n";
    size_t n = 0;
    // Values are masked before they are escaped, so the credentials of a header variable do not
    // reach the page.
    for (const auto& [name, value] : connection->variables)
        content += std::string("<tr class=\"") + row_class(n++) + "\">" + html_cell(name, 3) +
                   html_cell(variable_value_masked(name, value), 3) + "</tr>\n";
    command_page_send(connection, "Variables for " + request_place(connection),
                      content + "</table>", 200);
}

void show_profiles(CONNECTION_T* connection)
{
    std::string content = "<table class=\"list\">\n";
    for (const std::string& name : connection->profiles)
        content += "<tr>" + html_cell(name, 0) + "</tr>\n";
    command_page_send(connection, "Active profiles for " + request_place(connection),
                      content + "</table>", 200);
}

void limits_show(CONNECTION_T* connection)
{
    std::string title = "Transfer limits for " + request_place(connection);
    std::string content = "<table class=\"bigdialog\"><tr><td class=\"dialoghead\" "
                          "colspan=\"2\">" +
                          title + "</td></tr>\n<tr><td>Download limit</td><td>" +
                          size_text(connection->download_limit) +
                          "</td></tr>\n<tr><td>Upload limit</td><td>" +
                          size_text(connection->upload_limit) + "</td></tr>\n</table>";
    command_page_send(connection, title, content, 200);
}

void show_filebuf(CONNECTION_T* connection, Filebuf* body)
{
    // The buffer need not end in a zero byte, so the scan is bounded by size. A body with a zero
    // byte inside is shown only up to it.
    std::string text(body->data != nullptr ? body->data : "",
                     body->data != nullptr ? strnlen(body->data, size_t(body->size)) : 0);
    command_page_send(connection, "Raw contents of " + request_place(connection),
                      "<pre>" + escaped(text.c_str()) + "</pre>", 200);
}

void score_show(CONNECTION_T* connection, int score)
{
    std::string title = "Keyword score for " + request_place(connection);
    std::string content = "<table class=\"bigdialog\"><tr><th class=\"dialoghead\">" + title +
                          "</th></tr><tr><td align=\"center\">" + std::to_string(score) +
                          "</td></tr></table>";
    command_page_send(connection, title, content, 200);
}

namespace
{

// A name as one path step of a link: what would end the step or start a
// query or fragment is escaped.
std::string step_encode(const char* name)
{
    std::string out;
    for (const char* c = name; *c != '\0'; c++) {
        unsigned char ch = static_cast<unsigned char>(*c);
        // '%' is escaped too, or a file named "a%20b" would be asked for as "a b". "a b#1" becomes
        // "a%20b%231". Bytes from 0x80 up are left as they are.
        if (ch <= 0x20 || ch == 0x7f || ch == '%' || ch == '#' || ch == '?' || ch == '"') {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", ch);
            out += escape;
        } else {
            out += *c;
        }
    }
    return out;
}

std::string sort_arrows(const char* field)
{
    std::string images = std::string("http://") + interfacehost + "/template/";
    // A link that is only a query keeps the path of the listing and replaces its query. field goes
    // in unescaped, so it must be a plain word such as "size".
    return std::string(" <a href=\"?order=descending&amp;field=") + field + "\"><img src=\"" +
           images +
           "uparrow\" border=\"0\" alt=\"^\"></a><a href=\"?order=ascending&amp;field=" + field +
           "\"><img src=\"" + images + "downarrow\" border=\"0\" alt=\"v\"></a>";
}

std::string dirlist_row(const dir_t* entry, bool even)
{
    std::string name = escaped(entry->name);
    std::string size = "DIR";
    if (!entry->is_dir) {
        TEXT text(filesize(entry->size));
        size = text.get();
    }
    // The link is coded twice: step_encode for the URL, then escaped for the attribute, because
    // characters such as '&' pass the first step unchanged. The checkbox carries the name itself,
    // which the browser encodes when it submits the form.
    return std::string("<tr class=\"") + (even ? "listeven" : "listodd") +
           "\"><td><input type=\"checkbox\" name=\"filename\" value=\"" + name +
           "\"></td><td><a href=\"" + escaped(step_encode(entry->name).c_str()) + "\">" + name +
           "</a></td><td>" + size + "</td><td>" + http_date(entry->when) + "</td></tr>\n";
}

// Each pair holds the value sent as "action" and the label shown before its radio button.
constexpr const char* DIRLIST_ACTIONS[][2] = {
    {"delete", "Delete: "}, {"rename", "Rename: "},        {"mkdir", "Mkdir: "},
    {"rmdir", "Rmdir: "},   {"rematch", "Regexp match: "}, {"raw", "Raw command: "},
};

} // namespace

void show_dirlist(CONNECTION_T* connection, const dir_t* list)
{
    const HEADER* request = connection->request;
    std::string path = escaped(request->file);
    TEXT links(path_to_url(text_or_empty(request->file)));
    // The form uses GET, so the ticked names, the action and the argument arrive as the query of a
    // new request for the same path. A null list still gives the heading and the form.
    std::string content =
        "<table class=\"ftphead\"><tr><td>" + std::string(links.get()) +
        "</td></tr></table>\n<form method=\"GET\" action=\"" + path +
        "\">\n<table class=\"list\">\n<tr class=\"dialoghead\"><td></td><td>Name" +
        sort_arrows("name") + "</td><td>Size" + sort_arrows("size") + "</td><td>Date" +
        sort_arrows("date") + "</td></tr>\n";
    bool even = true;
    for (const dir_t* entry = list; entry != nullptr; entry = entry->next, even = !even)
        content += dirlist_row(entry, even);
    content += "<tr class=\"dialogfoot\"><td colspan=\"4\">";
    for (const auto& [action, label] : DIRLIST_ACTIONS)
        content +=
            std::string(label) + "<input type=\"radio\" name=\"action\" value=\"" + action + "\"> ";
    content += "Argument: <input type=\"text\" name=\"argument\" size=\"80\"> "
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n";
    std::string title = "Directory listing for ftp://" + escaped(request->host) + ":" +
                        std::to_string(request->port) + path;
    command_page_send(connection, title, content, 200);
}

// True means that a page has been sent and the request is answered. When both commands are given,
// "variables" wins.
bool url_command_head_page(CONNECTION_T* connection)
{
    if (connection->commands == nullptr) return false;
    if (url_command(connection, "variables")) {
        show_variables(connection);
        return true;
    }
    if (url_command(connection, "mimeprofiles")) {
        show_profiles(connection);
        return true;
    }
    return false;
}

void url_command_location_carry(CONNECTION_T* connection)
{
    HEADER* response = connection->response;
    if (connection->commands == nullptr || response->location == nullptr) return;
    // Built before the old text is freed, because url_command_add reads from it. With the labels
    // in the Location, the commands hold for the request that follows the redirect too.
    char* carried = url_command_add(connection, response->location);
    free(response->location);
    response->location = carried;
}

namespace
{

unsigned bypass_bit(char letter)
{
    switch (letter) {
    case 'a':
        return BYPASS_ANTIVIRUS;
    case 'c':
        return BYPASS_COOKIES;
    case 'd':
        return BYPASS_DNSBL;
    case 'e':
        return BYPASS_EXTERNAL;
    case 'f':
        return BYPASS_FILTER;
    case 'h':
        return BYPASS_HEADER;
    case 'i':
        return BYPASS_ICAP;
    case 'k':
        return BYPASS_KEYWORD;
    case 'm':
        return BYPASS_MIME;
    case 'p':
        return BYPASS_FORWARD;
    case 'r':
        return BYPASS_REDIRECT;
    case 'w':
        return BYPASS_REWRITE;
    default:
        // An unknown letter, capitals among them, gives no bit, so bypass_apply leaves the value
        // as it is.
        return 0;
    }
}

} // namespace

void bypass_check(CONNECTION_T* connection)
{
    // Without the permission the command is ignored and the bypass bits stay unchanged.
    if (!(connection->permissions & ACCESS_BYPASS)) return;
    const char* options = nullptr;
    if (!url_command(connection, "bypass", &options)) return;
    // "xx--bypass" without options sets all bits. "xx--bypass[]" has an empty string instead of
    // null, so it changes nothing.
    connection->bypass = options == nullptr ? ~0u : bypass_apply(connection->bypass, options);
}

unsigned bypass_apply(unsigned bypass, const char* options)
{
    // Letters set bits until a '-' is met, and a sign holds for all letters up to the next one.
    // "a-ck+d" sets the antivirus bit, clears those for cookies and keywords, and sets the DNSBL
    // bit. Bits that are not named keep their value.
    bool setting = true;
    for (const char* p = options; *p != '\0'; p++) {
        if (*p == '+' || *p == '-') {
            setting = *p == '+';
            continue;
        }
        unsigned bit = bypass_bit(*p);
        bypass = setting ? bypass | bit : bypass & ~bit;
    }
    return bypass;
}
