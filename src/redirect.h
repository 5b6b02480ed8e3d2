// Redirect rules ("redirect"): rewrite a request's URL before it is routed,
// answer a request with a 302 of the proxy's own, or rewrite the Location of
// a server's redirect. The first rule that matches is the only one applied.
#pragma once

#include <list>
#include <string>

#include "misc.h"
#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

enum { REDIRECT_ENABLED };
enum { REDIRECT_RULES };
enum {
    REDIRECT_RULE_ENABLED,
    REDIRECT_RULE_COMMENT,
    REDIRECT_RULE_PROFILES,
    REDIRECT_RULE_EXPRESSION,
    REDIRECT_RULE_REPLACEMENT,
    REDIRECT_RULE_PORT,
    REDIRECT_RULE_SEND_REDIRECT,
    REDIRECT_RULE_FLAGS,
    REDIRECT_RULE_APPLIES_TO,
};
// Redirect::flags
constexpr int REDIRECT_ENCODE_PATH = 0x1;
constexpr int REDIRECT_DECODE_URL = 0x2;
constexpr int REDIRECT_DECODE_PATH = 0x4;
// Redirect::applies_to
enum { REDIRECT_TO_LOCATION, REDIRECT_TO_REQUEST, REDIRECT_TO_BOTH };
// The modes of redirect_do.
enum { REDIRECT_MODE_REQUEST = 0, REDIRECT_MODE_LOCATION = 1 };

// What a rule makes of a URL text.
enum class REDIRECT_OUTCOME {
    no_match,
    // The result would put a blank or a control byte into a host: the rule
    // is refused (logged).
    refused,
    rewritten,
};

// One rule.
struct Redirect {
    int enabled = 0;
    std::string comment;
    StringList profiles;
    RulePattern expression;
    std::string replacement;
    int port = -1;
    int send_redirect = 0;
    int flags = 0;
    int applies_to = REDIRECT_TO_LOCATION;

    explicit Redirect(const Item& item);
    bool applies(int mode) const;
    // The new URL for url in *result. Variables in the template go in as
    // they are; blanks and control bytes of the result's path are
    // percent-encoded.
    REDIRECT_OUTCOME rewrite(const std::string& url, VARIABLE_MAP* variables,
                             std::string* result) const;
};

class RedirectSection : public Section
{
public:
    RedirectSection();
    // Rebuilds the rules, one per item in item order.
    void update() override;
    // Mode REDIRECT_MODE_REQUEST works on the request (rewritten in place, or
    // answered with a 302), REDIRECT_MODE_LOCATION on the response's
    // Location. 1 only when the 302 answer went to the client (its log entry
    // filled): the caller ends the request. Takes the read lock.
    int redirect_do(CONNECTION_T* connection, int mode);

private:
    const int* enabled;
    std::list<Redirect> rules;
};

// Built by start-up; null before.
extern RedirectSection* redirect_section;

// redirect_do, when the section is built: 0 when it is not.
int redirect_section_do(CONNECTION_T* connection, int mode);
