/*
 * Parses Cookie and Set-Cookie values, decides through allow and deny rules whether a cookie line
 * passes, and draws a page of one exchange's cookies. A value goes through CookieHeader::Parse
 * into pairs and attributes, which Cookie::matches compares with a rule and Build turns back into
 * text. Creating a CookieSection installs the filter hook, which reaches check through the
 * cookie_section pointer; update fills the two rule lists that check reads. The page parses the
 * header lines itself and does not ask the rules.
 */
#include "cookies.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "urlcommand.h"

bool (*cookie_filter_check)(int direction, CONNECTION_T* connection,
                            CookieHeader& cookie) = nullptr;
CookieSection* cookie_section = nullptr;

namespace
{

// Servers write the expiry in the old Netscape form, with a two-digit year,
// or in the HTTP date form.
constexpr const char* EXPIRY_FORMATS[] = {
    "%a, %d-%b-%Y %H:%M:%S GMT",
    "%a, %d-%b-%y %H:%M:%S GMT",
    "%a, %d %b %Y %T GMT",
};
constexpr const char* EXPIRY_OUTPUT_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";
// The strftime buffers are one larger, for the terminator. A result that did not fit would give
// length 0, and the strings built from that length would be empty.
constexpr size_t EXPIRY_TEXT_MAX = 63;

bool parse_expiry(const std::string& text, struct tm* expiry)
{
    for (const char* format : EXPIRY_FORMATS) {
        // Started afresh for each format, so fields filled by a failed attempt do not leak into
        // the next; expiry is written on success alone.
        struct tm parsed = {};
        // strptime returns where it stopped, so text left over after the format does not make the
        // match fail.
        if (strptime(text.c_str(), format, &parsed) != nullptr) {
            *expiry = parsed;
            return true;
        }
    }
    return false;
}

Cookie::RANGE range_read(const Item& item, size_t position)
{
    const Field& field = item.field(position, Field::INT_RANGE);
    return {field.active, field.value, field.value2};
}

// Sets both ends of one window field, shifted by offset. For years the offset is 1900, so a rule's
// 2024 to 2026 becomes 124 to 126; an inactive range leaves both ends zeroed, as the rule was
// created.
void bound_set(tm_partial::PAIR* start, tm_partial::PAIR* end, const Cookie::RANGE& range,
               int offset)
{
    if (!range.active) return;
    *start = {1, range.first - offset};
    *end = {1, range.second - offset};
}

// The hook stays installed when the section is destroyed, so a null cookie_section has to be
// handled here: the cookie passes.
bool cookie_filter_run(int direction, CONNECTION_T* connection, CookieHeader& cookie)
{
    return cookie_section == nullptr || cookie_section->check(direction, connection, cookie);
}

void text_add(Filebuf* page, const std::string& text)
{
    // Added by length and not through Addf, so a '%' in a cookie's name or path is not taken as a
    // format.
    page->Add(text.data(), static_cast<int>(text.size()));
}

void row_add(Filebuf* page, const std::string& name, const std::string& value)
{
    text_add(page, "<tr><td>" + name + "</td><td>" + value + "</td></tr>\n");
}

// One cookie line's block. Values stay hidden: the page is served under the
// site's own name, where its scripts could read what it shows.
void cookie_block_add(Filebuf* page, const HTTP_HEADER& line, bool received)
{
    CookieHeader cookie(line.value);
    page->Addf("<tr><td align=\"center\"><table class=\"dialog\">\n"
               "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">%s</td></tr>\n",
               received ? "Received cookie" : "Sent cookie");
    if (received) {
        if (cookie.expires_set) {
            char stamp[EXPIRY_TEXT_MAX + 1];
            // This text is rebuilt from the parsed time, so it goes in without html, unlike the
            // domain, path and names taken from the header.
            size_t length = strftime(stamp, sizeof(stamp), EXPIRY_OUTPUT_FORMAT, &cookie.expiry);
            row_add(page, "Expires", std::string(stamp, length));
        }
        if (!cookie.domain.empty()) row_add(page, "Domain", html(cookie.domain));
        if (!cookie.path.empty()) row_add(page, "Path", html(cookie.path));
    }
    for (const auto& pair : cookie.pairs)
        row_add(page, html(pair.first), "*****");
    page->Addf("</table></td></tr> <tr><td><br></td></tr>\n");
}

void cookie_blocks_add(Filebuf* page, const HEADER* head, const char* name, const char* name2,
                       bool received)
{
    // Either head may be absent; the page then has no blocks for that side.
    if (head == nullptr) return;
    for (const HTTP_HEADER& line : head->headers)
        if (line.name == name || line.name == name2) cookie_block_add(page, line, received);
}

} // namespace

CookieHeader::CookieHeader(const std::string& value)
{
    Parse(value);
}

void CookieHeader::Parse(const std::string& value)
{
    // Everything is reset first, so an object can be parsed into again and an empty value leaves a
    // blank cookie.
    expires_set = false;
    version = 0;
    pairs.clear();
    domain.clear();
    path.clear();
    expiry = {};
    if (value.empty()) return;

    char** pieces = string_break(value.c_str(), ';');
    for (char** piece = pieces; *piece != nullptr; ++piece) {
        // Leading blanks and the '$' of old request attributes are dropped, so " $Path=/a" is read
        // as the path "/a".
        const char* start = *piece + strspn(*piece, " \t$");
        const char* equals = strchr(start, '=');
        // A piece without '=' or with nothing after it is skipped, so flags such as Secure are not
        // recorded. Only the first '=' splits: "a=b=c" is the name "a" with the text "b=c".
        if (equals == nullptr || equals[1] == '\0') continue;
        std::string name(start, static_cast<size_t>(equals - start));
        std::string text(equals + 1);
        if (strcasecmp(name.c_str(), "version") == 0) {
            version = atoi(text.c_str());
        } else if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = text;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = text;
        } else if (strcasecmp(name.c_str(), "expires") == 0 && parse_expiry(text, &expiry)) {
            expires_set = true;
        } else {
            // An unknown name, Max-Age for one, is kept as a pair. So is an expiry that no format
            // fits, which Build then writes back as it came.
            if (strcasecmp(name.c_str(), "expires") == 0)
                putlog(LOGLEVEL_WARNING, "failed to parse cookie expiry time: %s", text.c_str());
            pairs.emplace_back(std::move(name), std::move(text));
        }
    }
    array_free(pieces);
}

bool CookieHeader::Expired() const
{
    if (!expires_set) return true;
    // timegm may rewrite the fields it is given, so it gets a copy. It reads them as GMT, where
    // mktime would apply the local zone.
    struct tm gmt = expiry;
    return timegm(&gmt) >= clock_now();
}

std::string CookieHeader::Build() const
{
    if (pairs.empty()) return "";
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty()) text += "; ";
        text += name + "=" + value;
    }
    if (!domain.empty()) text += "; domain=" + domain;
    if (!path.empty()) text += "; path=" + path;
    if (expires_set) {
        char stamp[EXPIRY_TEXT_MAX + 1];
        size_t length = strftime(stamp, sizeof(stamp), EXPIRY_OUTPUT_FORMAT, &expiry);
        text += "; expires=" + std::string(stamp, length);
    }
    // Zero stands for no version as well as for text that atoi cannot read, so it is left out.
    if (version != 0) text += "; version=" + std::to_string(version);
    return text;
}

Cookie::Cookie(const Item& item)
    : enabled(item.field(COOKIE_ENABLED, Field::BOOL).value),
      comment(item.field(COOKIE_COMMENT, Field::STRING).raw),
      profiles(item.field(COOKIE_PROFILES, Field::STRING_LIST).strings),
      years(range_read(item, COOKIE_YEARS)), months(range_read(item, COOKIE_MONTHS)),
      days(range_read(item, COOKIE_DAYS)), weekdays(range_read(item, COOKIE_WEEKDAYS)),
      hours(range_read(item, COOKIE_HOURS)), minutes(range_read(item, COOKIE_MINUTES)),
      domain(item.field(COOKIE_DOMAIN, Field::STRING).raw),
      path(item.field(COOKIE_PATH, Field::STRING).raw),
      direction(item.field(COOKIE_DIRECTION, Field::STRING_SELECT_ONE).value),
      recurring(item.field(COOKIE_RECURRING, Field::BOOL).value)
{
    bound_set(&start.year, &end.year, years, 1900);
    bound_set(&start.month, &end.month, months, 0);
    bound_set(&start.mday, &end.mday, days, 0);
    bound_set(&start.wday, &end.wday, weekdays, 0);
    bound_set(&start.hour, &end.hour, hours, 0);
    bound_set(&start.minute, &end.minute, minutes, 0);
}

bool Cookie::matches(int cookie_direction, const CookieHeader& cookie) const
{
    if (direction != COOKIE_BOTH && direction != cookie_direction) return false;
    // A request's cookie carries no attributes to judge.
    if (cookie_direction != COOKIE_INCOMING) return true;
    // One active field is enough to demand an expiry; a rule with none goes straight to domain and
    // path.
    bool windowed = years.active || months.active || days.active || weekdays.active ||
                    hours.active || minutes.active;
    if (windowed) {
        // No expiry to place in the window: the rule is not about this cookie.
        if (!cookie.expires_set) return false;
        int inside = recurring ? in_alltimerange(&cookie.expiry, &start, &end)
                               : in_absolutetimerange(&cookie.expiry, &start, &end);
        if (!inside) return false;
    }
    // An attribute the cookie lacks is tested as an empty string.
    return domain.holds(cookie.domain.c_str()) && path.holds(cookie.path.c_str());
}

// The two pointers reach into globals, so check reads the settings where they live and update has
// only the lists to rebuild.
CookieSection::CookieSection()
    : Section("cookies-filtering", SECTION_RWLOCK),
      enabled(&globals.at(COOKIEFILTER_ENABLED, Field::BOOL).value),
      allow_first(&globals.at(COOKIEFILTER_ALLOW_FIRST, Field::BOOL).value)
{
    // update indexes subsections up to COOKIEFILTER_DENY, so both rule lists must exist.
    ASSERT(subsections.size() > COOKIEFILTER_DENY);
    cookie_filter_check = cookie_filter_run;
}

CookieSection::~CookieSection()
{
    // Cleared only while it still names this section, so destroying a replaced one leaves its
    // successor in use.
    if (cookie_section == this) cookie_section = nullptr;
}

void CookieSection::update()
{
    rule_list_build(&allow, subsections[COOKIEFILTER_ALLOW]);
    rule_list_build(&deny, subsections[COOKIEFILTER_DENY]);
}

bool CookieSection::check(int direction, CONNECTION_T* connection, CookieHeader& cookie)
{
    // Held until the verdict is in, since the rule lists are walked and must not be rebuilt
    // meanwhile.
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_COOKIES)) return true;
    auto verdict =
        rule_lists_decide(*allow_first != 0, allow, deny, connection->profiles,
                          [&](const Cookie& rule) { return rule.matches(direction, cookie); });
    return !verdict.refused;
}

void interface_cookies_show(CONNECTION_T* connection)
{
    Filebuf page;
    page_start(connection, &page, "Cookies for " + request_place(connection));
    page.Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">\n");
    cookie_blocks_add(&page, connection->request, "Cookie", "Cookie2", false);
    cookie_blocks_add(&page, connection->response, "Set-Cookie", "Set-Cookie2", true);
    page.Addf("</table></body></html>\n");
    page_finish(connection, &page, 200);
}
