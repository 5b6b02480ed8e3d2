// The "profiles" section: rules that add names to a request's profile list
// and remove them, by what the request, its response and the time of day
// show.
#pragma once

#include <list>
#include <string>

#include "misc.h"
#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

// Field positions of a rule.
enum {
    PROFILE_ENABLED,
    PROFILE_COMMENT,
    PROFILE_LOG,
    PROFILE_PROFILES,
    PROFILE_SCHEME,
    PROFILE_HOST,
    PROFILE_PATH,
    PROFILE_CONTENT_TYPE,
    PROFILE_PORTS,
    PROFILE_URL_COMMANDS,
    PROFILE_PROXY_HOST,
    PROFILE_REQUEST_HEADER,
    PROFILE_RESPONSE_HEADER,
    PROFILE_MONTHS,
    PROFILE_DAYS,
    PROFILE_WEEKDAYS,
    PROFILE_HOURS,
    PROFILE_MINUTES,
    PROFILE_RECURRING,
    PROFILE_ADD,
    PROFILE_REMOVE,
};
enum { PROFILE_RULES };

// One rule.
struct Profile {
    int enabled;
    std::string comment;
    int log;
    StringList profiles;
    RuleExpression scheme;
    RuleExpression host;
    RuleExpression path;
    RuleExpression content_type;
    PortRangeList ports;
    StringList url_commands;
    RuleExpression proxy_host;
    RuleExpression request_header;
    RuleExpression response_header;
    int recurring;
    StringList add;
    StringList remove;
    TimeWindow window;

    explicit Profile(const Item& item);
};

class ProfileSection : public Section
{
public:
    ProfileSection();
    // Rebuilds the rules, one per item in item order, disabled ones included.
    void update() override;

    // One pass of the rules over the connection, in order, each seeing the
    // list as the rules before it left it; then the second site-category
    // pass, and the list into the log entry.
    void profiles_update(CONNECTION_T* connection);

private:
    bool applies(const Profile& rule, const CONNECTION_T* connection, const struct tm& now) const;

    std::list<Profile> rules;
};

// Built by start-up; null before.
extern ProfileSection* profile_section;

// The pass, when the section is built.
void profiles_update(CONNECTION_T* connection);

// The profile list as the log records it: names joined with ",", each and
// the whole cut at 254 characters.
std::string profiles_log_text(const StringList& profiles);
