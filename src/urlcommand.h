// URL commands: labels "xx--name." or "xx--name[options]." in front of a
// host name that ask the proxy to treat one request in a special way (skip
// the cache, answer with a template, show the heads exchanged...). They are
// taken out of the request before anything looks at its host, and carried
// over to the objects of a page through its Referer.
#pragma once

#include "filebuf.h"
#include "section.h"

struct CONNECTION_T;
struct dir_t;

// One command; both texts are heap copies owned by the record.
struct URL_COMMAND {
    char* name;    // after "xx--", up to '[' or the end of the label
    char* options; // between '[' and ']'; NULL when the label has none
};
using url_command_t = URL_COMMAND;

// Lists of commands are NULL-terminated arrays; NULL is the empty list.

// Takes the leading labels out of text, in place: the commands in order, or
// NULL when text starts with none. A label with no '.' after it, or with a
// control character in it, ends the parsing and stays in text.
url_command_t** url_command_parse(char* text);
// Fills the connection's commands from its request (host, Host line or first
// path segment) and its Referer, which loses its labels. 1: go on; 0: the
// client was redirected to the URL with the Referer's commands in front of
// its host, and the request ends.
int url_command_extract(CONNECTION_T* connection);
// The first command of that name (any case), or NULL.
url_command_t* url_command_find(url_command_t** list, const char* name);
// Whether the connection's request carries the command; *options, when
// given, its option text (NULL for none).
bool url_command(const CONNECTION_T* connection, const char* name, const char** options = nullptr);
// The labels again, in order ("" for none); a new string.
char* url_command_create(url_command_t** list);
// A new absolute URL for url (absolute, a path, or relative to the request)
// with the connection's commands in front of its host; at most
// URL_COMMAND_URL_MAX characters.
char* url_command_add(CONNECTION_T* connection, const char* url);
void url_command_free(url_command_t** list);
// One line per command.
void url_command_log(url_command_t** list);

constexpr int URL_COMMAND_URL_MAX = 4095;

// The pages the commands answer with. Each sends the whole answer to the
// client and fills the request's log entry; writing the records is the
// caller's.

// The frame every command page shares: the title (already safe for HTML),
// then the interface's style sheet; the page's content follows.
void page_start(CONNECTION_T* connection, Filebuf* page, const std::string& title);
// Sends the page (text/html) as the whole answer.
void page_finish(CONNECTION_T* connection, Filebuf* page, int status);
// A command's page: the head, the title, content and the page's end.
void command_page_send(CONNECTION_T* connection, const std::string& title,
                       const std::string& content, int status);
// The request's host and path run together, as the page titles show them,
// safe for HTML.
std::string request_place(const CONNECTION_T* connection);

// A page that shows which rule of a filter decides the request instead of
// answering it: the words its title starts with, and its closing text.
struct RULE_MATCH_PAGE {
    const char* title;
    const char* closing;
};
// Builds the page that shows the refusing rule's item; "None" when the
// request passes, and the default rule (rule null) when nothing allowed it.
void rule_match_page(CONNECTION_T* connection, const RULE_MATCH_PAGE& kind, bool refused,
                     const Item* rule, Filebuf* page);
// Sends a page that rule_match_page built.
void rule_match_send(CONNECTION_T* connection, Filebuf* page);
// Builds and sends the page of a request that nothing refuses.
void rule_match_none(CONNECTION_T* connection, const RULE_MATCH_PAGE& kind);
// The page of the rule of section that decides the request: its check runs
// under the section's read lock, nothing is logged or set, and the page goes
// out with the lock given up, so a slow client holds no section.
template <typename SECTION>
void rule_match_show(CONNECTION_T* connection, SECTION& section, const RULE_MATCH_PAGE& kind)
{
    Filebuf page;
    {
        ReadLock lock(section);
        const auto* rule = section.check(connection);
        rule_match_page(connection, kind, rule != nullptr, rule != nullptr ? rule->item : nullptr,
                        &page);
    }
    rule_match_send(connection, &page);
}
// The tree the connection's HTML parser built, a row per node in document
// order, each child indented under its parent.
void show_htmltree(CONNECTION_T* connection);
// The request head and the response head, as received.
void show_headers(CONNECTION_T* connection);
// The connection's template variables in name order, credentials masked.
void show_variables(CONNECTION_T* connection);
// The connection's profiles in list order.
void show_profiles(CONNECTION_T* connection);
// The connection's remaining download and upload allowances.
void limits_show(CONNECTION_T* connection);
// A body as text, up to its first NUL byte; the body is left as it was.
void show_filebuf(CONNECTION_T* connection, Filebuf* body);
// The keyword score of a held body, as a signed number.
void score_show(CONNECTION_T* connection, int score);
// An FTP directory's page: its entries in the order given, with the sort
// arrows, and the form of the actions on the directory.
void show_dirlist(CONNECTION_T* connection, const dir_t* list);
// Answers a command whose page shows the response head as it came, before
// anything acts on it; false when the request carries none.
bool url_command_head_page(CONNECTION_T* connection);
// The response's Location (the caller has found it a redirect) takes the
// request's commands along.
void url_command_location_carry(CONNECTION_T* connection);

// Applies the "bypass" URL command's letters to the connection's bypass word,
// when the permission word allows it.
void bypass_check(CONNECTION_T* connection);
// The letters of one "bypass" option text applied to a bypass word.
unsigned bypass_apply(unsigned bypass, const char* options);
