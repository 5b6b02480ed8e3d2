/*
 * Applies the redirect rules to one connection. The section's entry point picks the text to match,
 * either the request's URL or the response's Location, and walks the rules in order under the read
 * lock. A matching rule turns that text into a new URL, which is then stored as the Location, sent
 * to the client as a 302, or split into the request's scheme, host and path. The string helpers at
 * the top decide where scheme, authority and path begin, and the matching and the applying steps
 * both rely on them.
 */
#include "redirect.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "profiles.h"
#include "url.h"
#include "urlcommand.h"

RedirectSection* redirect_section = nullptr;

namespace
{

constexpr size_t NONE = std::string::npos;

// Takes ownership of a malloc'd string: the text is copied and the original freed, so the caller
// must not use the pointer again.
std::string taken(char* text)
{
    std::string result(text_or_empty(text));
    free(text);
    return result;
}

// Where "://" ends the scheme; NONE when the text has none before its first
// '/' (a bare path that carries a URL in its query is no absolute URL).
size_t scheme_end(const std::string& text)
{
    size_t found = text.find("://");
    if (found == NONE || text.find('/') < found) return NONE;
    return found;
}

size_t authority_start(const std::string& text)
{
    size_t scheme = scheme_end(text);
    return scheme == NONE ? 0 : scheme + 3;
}

// The first '/' of the path: after the authority, or the text's first.
size_t path_start(const std::string& text)
{
    return text.find('/', authority_start(text));
}

// What may not stand in a head unencoded: it would end the line, split a
// request line, or hide between words.
bool unsafe_byte(char c)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as below 0x21; as it is they pass unencoded.
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte == 0x7F;
}

std::string unsafe_encoded(const std::string& text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!unsafe_byte(c)) {
            out += c;
            continue;
        }
        // The high four bits give the first digit and the low four the second: a blank, 0x20,
        // becomes "%20".
        unsigned char byte = static_cast<unsigned char>(c);
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

void member_replace(char*& member, const std::string& value)
{
    free(member);
    member = xstrdup(value.c_str());
}

// The text the rules match: the Location, or the request's URL without its
// port (just the path when the request names no host). False: nothing to
// match in this mode.
bool url_text(const CONNECTION_T* connection, int mode, std::string* url)
{
    if (mode == REDIRECT_MODE_LOCATION) {
        const HEADER* response = connection->response;
        if (response == nullptr || response->location == nullptr) return false;
        *url = response->location;
        return true;
    }
    const HEADER* request = connection->request;
    if (request == nullptr) return false;
    if (request->host != nullptr && request->host[0] != '\0')
        *url = std::string(text_or_empty(request->proto)) + "://" + request->host +
               text_or_empty(request->file);
    else
        *url = text_or_empty(request->file);
    return true;
}

void location_replace(CONNECTION_T* connection, const std::string& result)
{
    HEADER* response = connection->response;
    // Logged before the replacement, which frees the old Location. The response and its Location
    // are known to be non-null here, because url_text fails otherwise.
    putlog(LOGLEVEL_REDIRECT, "302 redirect for %s to %s", response->location, result.c_str());
    member_replace(response->location, result);
}

// The client's own URL commands stay in front of the host it is sent to.
std::string location_with_commands(const CONNECTION_T* connection, const std::string& result)
{
    // A result that starts with '/' names no host to put the labels in front of, so it is sent as
    // it is.
    if (connection->commands == nullptr || result.empty() || result[0] == '/') return result;
    std::string labels = taken(url_command_create(connection->commands));
    std::string location = result;
    location.insert(authority_start(result), labels);
    return location;
}

void redirect_answer(CONNECTION_T* connection, const std::string& url, const std::string& result)
{
    putlog(LOGLEVEL_REDIRECT, "sent 302 redirect for request for %s to %s", url.c_str(),
           result.c_str());
    // A body still unread cannot stay on a connection kept open.
    if (connection->flags & CONNECTION_POSTSTREAM) connection->keepalive_client = 0;
    std::unique_ptr<HEADER, void (*)(HEADER*)> head(header_new(), http_header_free);
    head->type = HEADER_RESPONSE;
    head->code = 302;
    // An explicit length of 0 tells the client that the answer ends with its head, so it need not
    // wait for a body.
    head->flags |= HEADER_LENGTH;
    head->content_length = 0;
    head->location = xstrdup(location_with_commands(connection, result).c_str());
    header_send(head.get(), connection, NET_SIDE_CLIENT, HEADER_MODE_CLIENT);
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_MISS);
    entry.set_peercode(DIRECT);
    entry.peer = "zelvantor";
    entry.size = 0;
    entry.status = 302;
}

void request_rewrite(CONNECTION_T* connection, const Redirect& rule, const std::string& url,
                     const std::string& result)
{
    HEADER* request = connection->request;
    size_t scheme = scheme_end(result);
    if (scheme != NONE) member_replace(request->proto, lower(result.substr(0, scheme)));
    size_t authority = authority_start(result);
    size_t path = result.find('/', authority);
    bool bare_path = !result.empty() && result[0] == '/';
    if (!bare_path)
        member_replace(request->host,
                       lower(result.substr(authority, path == NONE ? NONE : path - authority)));
    member_replace(request->file, path == NONE ? "/" : result.substr(path));
    // A port of -1 in the rule keeps the request's port.
    if (rule.port != -1) request->port = rule.port;
    // With no host there is no absolute URL to build, so the request keeps its type and only its
    // path has changed.
    if (request->host == nullptr || request->host[0] == '\0') {
        putlog(LOGLEVEL_REDIRECT, "request for %s to %s", url.c_str(), request->file);
        return;
    }
    // A tunnel stays a tunnel, to wherever it now goes.
    if (request->type != HEADER_CONNECT) request->type = HEADER_PROXY;
    // A parent, the cache and the logs go by the URL, not by its parts.
    header_complete(request);
    putlog(LOGLEVEL_REDIRECT, "request for %s to %s://%s%s", url.c_str(), request->proto,
           request->host, request->file);
}

} // namespace

Redirect::Redirect(const Item& item)
    : enabled(item.field(REDIRECT_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(REDIRECT_RULE_COMMENT, Field::STRING).raw),
      profiles(item.field(REDIRECT_RULE_PROFILES, Field::STRING_LIST).strings),
      expression(item.field(REDIRECT_RULE_EXPRESSION, Field::STRING).raw),
      replacement(item.field(REDIRECT_RULE_REPLACEMENT, Field::STRING).raw),
      port(item.field(REDIRECT_RULE_PORT, Field::INT).value),
      send_redirect(item.field(REDIRECT_RULE_SEND_REDIRECT, Field::BOOL).value),
      flags(item.field(REDIRECT_RULE_FLAGS, Field::STRING_SELECT_MANY).value),
      applies_to(item.field(REDIRECT_RULE_APPLIES_TO, Field::STRING_SELECT_ONE).value)
{
}

bool Redirect::applies(int mode) const
{
    return applies_to == REDIRECT_TO_BOTH ||
           applies_to ==
               (mode == REDIRECT_MODE_REQUEST ? REDIRECT_TO_REQUEST : REDIRECT_TO_LOCATION);
}

REDIRECT_OUTCOME Redirect::rewrite(const std::string& url, VARIABLE_MAP* variables,
                                   std::string* result) const
{
    if (expression.compiled() == nullptr) return REDIRECT_OUTCOME::no_match;
    std::string subject =
        (flags & REDIRECT_DECODE_URL) ? taken(url_decode(url.c_str(), url.size())) : url;
    regmatch_sub_t* match = reg_sub_exec(expression.compiled(), subject.c_str());
    if (match == nullptr) return REDIRECT_OUTCOME::no_match;
    std::string text = taken(reg_sub_parse(match, replacement.c_str(), variables));
    // Freed only after the template is filled in, since the groups are read from the match.
    reg_sub_match_free(match);

    size_t path = path_start(text);
    // The path's first '/' stays outside the recoding, so its offset still holds afterwards. When
    // both flags are set, encoding wins and nothing is decoded.
    if (path != NONE && (flags & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH))) {
        std::string tail = text.substr(path + 1);
        char* changed = (flags & REDIRECT_ENCODE_PATH) ? url_encode(tail.c_str(), tail.size())
                                                       : url_decode(tail.c_str(), tail.size());
        text = text.substr(0, path + 1) + taken(changed);
    }
    std::string front = text.substr(0, path == NONE ? text.size() : path);
    for (char c : front) {
        if (unsafe_byte(c)) {
            putlog(LOGLEVEL_REDIRECT,
                   "rule %s refused for %s: its result puts a blank or a control character "
                   "before the path: %s",
                   expression.text().c_str(), url.c_str(), unsafe_encoded(front).c_str());
            return REDIRECT_OUTCOME::refused;
        }
    }
    *result = front + unsafe_encoded(text.substr(front.size()));
    return REDIRECT_OUTCOME::rewritten;
}

// The enabled member points at the value inside the globals, so redirect_do reads the current
// setting on each call rather than a copy made here.
RedirectSection::RedirectSection()
    : Section("redirect", SECTION_RWLOCK), enabled(&globals.at(REDIRECT_ENABLED, Field::BOOL).value)
{
    // update indexes subsections with REDIRECT_RULES, so that entry has to exist.
    ASSERT(subsections.size() > REDIRECT_RULES);
}

void RedirectSection::update()
{
    rule_list_build(&rules, subsections[REDIRECT_RULES]);
    // Must follow the rebuild, as it passes on whether the new list is empty.
    rules_note(rules.empty());
}

int RedirectSection::redirect_do(CONNECTION_T* connection, int mode)
{
    // Asked before the lock is taken, so a call that ends here doesn't wait for it.
    if (unruled()) return 0;
    // Held until the function returns, because the loop and the steps that apply a rule use
    // references into the list.
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_REDIRECT)) return 0;
    std::string url;
    if (!url_text(connection, mode, &url)) return 0;
    for (const Redirect& rule : rules) {
        if (!rule.enabled || !rule.applies(mode) || rule.expression.compiled() == nullptr ||
            !profile_find(connection->profiles, rule.profiles))
            continue;
        std::string result;
        REDIRECT_OUTCOME outcome = rule.rewrite(url, &connection->variables, &result);
        if (outcome == REDIRECT_OUTCOME::no_match) continue;
        // A refused rule still ends the search: later rules are not tried and the request or
        // Location stays unchanged.
        if (outcome == REDIRECT_OUTCOME::refused) return 0;
        // In this mode the rule's send_redirect and port play no part; just the Location text is
        // replaced.
        if (mode == REDIRECT_MODE_LOCATION) {
            location_replace(connection, result);
        } else if (rule.send_redirect) {
            redirect_answer(connection, url, result);
            return 1;
        } else {
            request_rewrite(connection, rule, url, result);
        }
        return 0;
    }
    return 0;
}

int redirect_section_do(CONNECTION_T* connection, int mode)
{
    return redirect_section != nullptr ? redirect_section->redirect_do(connection, mode) : 0;
}
