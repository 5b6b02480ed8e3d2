// The cookie filter ("cookies-filtering"): cookie header values parsed into
// their pairs and attributes, the rules that let each cookie line pass or
// drop it, and the "cookies" page that lists the cookies of one exchange.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "misc.h"
#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

// One Cookie or Set-Cookie value.
class CookieHeader
{
public:
    CookieHeader() = default;
    explicit CookieHeader(const std::string& value);

    void Parse(const std::string& value);
    // Pairs in their order, then domain, path, expires and version; empty
    // without pairs.
    std::string Build() const;
    // True when the cookie has no parsed expiry, or its expiry (GMT) is now
    // or later: the cookie is still live. For add-on modules.
    bool Expired() const;

    bool expires_set = false;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;
    std::string path;
    struct tm expiry = {};
};

// The cookie rules' verdict on one cookie line: direction 0 for a response's
// Set-Cookie, 1 for a request's Cookie; true lets it pass. Null until the
// rules are loaded: every cookie passes.
extern bool (*cookie_filter_check)(int direction, CONNECTION_T* connection, CookieHeader& cookie);

enum { COOKIEFILTER_ENABLED, COOKIEFILTER_ALLOW_FIRST };
enum { COOKIEFILTER_ALLOW, COOKIEFILTER_DENY };
enum {
    COOKIE_ENABLED,
    COOKIE_COMMENT,
    COOKIE_PROFILES,
    COOKIE_YEARS,
    COOKIE_MONTHS,
    COOKIE_DAYS,
    COOKIE_WEEKDAYS,
    COOKIE_HOURS,
    COOKIE_MINUTES,
    COOKIE_DOMAIN,
    COOKIE_PATH,
    COOKIE_DIRECTION,
    COOKIE_RECURRING,
};
// Cookie::direction; a cookie is judged as incoming or outgoing.
enum { COOKIE_INCOMING, COOKIE_OUTGOING, COOKIE_BOTH };

// One rule.
struct Cookie {
    // The expiry fields of a rule: an inactive one is not part of the window.
    struct RANGE {
        bool active = false;
        int first = 0;
        int second = 0;
    };

    int enabled = 0;
    std::string comment;
    StringList profiles;
    RANGE years, months, days, weekdays, hours, minutes;
    RuleExpression domain;
    RuleExpression path;
    int direction = COOKIE_INCOMING;
    int recurring = 0;
    // In broken-down time units (years since 1900, months 0-11).
    tm_partial start = {};
    tm_partial end = {};

    explicit Cookie(const Item& item);
    // Direction, and for an incoming cookie its expiry window, domain and
    // path; enabled and profiles are the search's.
    bool matches(int cookie_direction, const CookieHeader& cookie) const;
};

class CookieSection : public Section
{
public:
    CookieSection();
    ~CookieSection() override;
    // Rebuilds both lists, one rule per item in item order.
    void update() override;
    // True when the cookie may pass in that direction (COOKIE_INCOMING for a
    // response's Set-Cookie, COOKIE_OUTGOING for a request's Cookie). Takes
    // the read lock.
    bool check(int direction, CONNECTION_T* connection, CookieHeader& cookie);

private:
    const int* enabled;
    const int* allow_first;
    std::list<Cookie> allow;
    std::list<Cookie> deny;
};

// Built by start-up; null before.
extern CookieSection* cookie_section;

// The "cookies" page: the cookies the request sent and the response set,
// whatever the rules decide, with their values hidden. Sent as the whole
// answer once the response head is in.
void interface_cookies_show(CONNECTION_T* connection);
