// The "limits" section: rules that, inside a time window and for the
// profiles they name, block requests, cap the requests and the bytes
// downloaded and uploaded, and cap the download rate. A rule's totals are
// shared by every connection it applies to, grow after each request inside
// its window and fall to 0 once the window has passed.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "rulelists.h"
#include "section.h"
#include "values.h"

class LimitGroup;
struct CONNECTION_T;

// Global field positions.
enum { LIMITS_ENABLED };

// Field positions of a rule.
enum {
    LIMIT_ENABLED,
    LIMIT_COMMENT,
    LIMIT_PROFILES,
    LIMIT_BLOCK,
    LIMIT_PAGE,
    LIMIT_MONTHS,
    LIMIT_DAYS,
    LIMIT_WEEKDAYS,
    LIMIT_HOURS,
    LIMIT_MINUTES,
    LIMIT_DOWNLOAD_QUOTA,
    LIMIT_UPLOAD_QUOTA,
    LIMIT_REQUEST_QUOTA,
    LIMIT_RATE,
    LIMIT_RECURRING,
    LIMIT_FLAGS,
};
enum { LIMIT_RULES };

// Limit::flags, in the order of the options.
constexpr unsigned LIMIT_COUNT_CACHED = 0x1;
constexpr unsigned LIMIT_NO_ACCOUNTING = 0x2;
constexpr unsigned LIMIT_SHARED_RATE = 0x4;

// One rule. Quotas and the rate are 0 for none; the rate is in bytes per
// second. The totals count what was done inside the window and never wrap.
class Limit
{
public:
    explicit Limit(const Item& item);
    // A copy shares the rule's group (one more reference).
    Limit(const Limit& other);
    Limit& operator=(const Limit&) = delete;
    ~Limit();

    bool enabled;
    std::string comment;
    StringList profiles;
    bool block;
    std::string page;
    TimeWindow window;
    uint64_t download_quota;
    uint64_t upload_quota;
    uint64_t request_quota;
    unsigned rate;
    unsigned flags;

    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    uint64_t requests = 0;

    // With LIMIT_SHARED_RATE: the one group of every connection the rule
    // applies to; else null.
    LimitGroup* group = nullptr;
};

class LimitSection : public Section
{
public:
    LimitSection();
    // Rebuilds the rules from the items, with all totals at 0; a rule whose
    // window is empty is logged, and never applies.
    void update() override;

    // At the start of each request: clears the request's counts, allowances
    // and rate, then tests the rules. True when the request was refused: its
    // page is sent (the connection is to close) and the log entry names the
    // refusal; the caller writes the records.
    bool check_and_block(CONNECTION_T* connection);
    // After each request: adds it to the totals of the rules that apply now.
    void update(CONNECTION_T* connection);
    // Zeroes the totals of the rules whose window does not hold now.
    void reset();

    // The rules in item order, read under the section's lock.
    const std::list<Limit>& rules_get() const { return rules; }

private:
    const int* enabled = nullptr;
    std::list<Limit> rules;
};

// Built by start-up; null before.
extern LimitSection* limit_section;

// check_and_block when the section is built; else only the clearing.
bool limits_check_and_block(CONNECTION_T* connection);
// update(connection) when the section is built.
void limits_update(CONNECTION_T* connection);
// The 1-second timer job.
void limits_reset(void*);
