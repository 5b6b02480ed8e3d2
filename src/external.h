// External programs: the runner that starts a program on a message and
// collects what it writes (template programs use it too), and the
// "external" section, whose rules run programs on requests and responses
// and to authenticate clients.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "values.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// How a program gets its input.
enum {
    EXTERNAL_INPUT_STDIN = 0, // on standard input
    EXTERNAL_INPUT_FILE = 1,  // in a temporary file named as the last argument
};

// Runs command, split into words without a shell (a first word without '/'
// is looked up in the system's default command path), with the connection's
// template variables as its whole environment (NULL: an empty one) and input
// (NULL: none) given as mode says. Standard error stays the proxy's; no other
// descriptor of the proxy reaches the program.
// The program may run for the general section's time-out for the connection;
// then it is killed with its process group and the run counts as failed.
// Its output may hold connection_download_cap bytes; a program that writes
// more is killed and logged. Everything it wrote on its standard output, in
// a new buffer the caller deletes; NULL when it could not be started or was
// killed. *status, when
// status is not NULL, receives its exit status: the exit code, 128 plus the
// signal's number when a signal ended it, -1 when it could not be learnt.
Filebuf* external_exec(CONNECTION_T* connection, const char* command, Filebuf* input, int mode,
                       int* status);

enum { EXTERNAL_ENABLED };
enum {
    EXTERNAL_RULE_ENABLED,
    EXTERNAL_RULE_COMMENT,
    EXTERNAL_RULE_PROFILES,
    EXTERNAL_RULE_COMMAND,
    EXTERNAL_RULE_INPUT,
    EXTERNAL_RULE_KINDS,
    EXTERNAL_RULE_AUTHENTICATION,
    EXTERNAL_RULE_PREPEND,
};

// The work a rule does, as a mask.
constexpr int EXTERNAL_KIND_REQUEST = 0x1;
constexpr int EXTERNAL_KIND_RESPONSE = 0x2;
constexpr int EXTERNAL_KIND_AUTHENTICATION = 0x4;
// The raw heads written before the body on a program's input.
constexpr int EXTERNAL_PREPEND_REQUEST = 0x1;
constexpr int EXTERNAL_PREPEND_RESPONSE = 0x2;

// One rule, in item order; disabled ones are kept.
struct External {
    int id = 0; // the item's, so a rule run once is known again
    int enabled = 0;
    std::string comment;
    StringList profiles;
    std::string command;
    int input = EXTERNAL_INPUT_STDIN;
    int kinds = 0;
    int authentication = 0;
    int prepend = 0;

    explicit External(const Item& item);
};

// What running the rules of one message decided.
enum class ExternalVerdict {
    passed,
    // An authentication rule refused the client now or earlier on the
    // connection, or could not run: the request must not go on.
    refused,
};

class ExternalSection : public Section
{
public:
    ExternalSection();
    // Rebuilds the rule list from subsection 0.
    void update() override;

    // Whether an enabled rule with the connection's profiles, a kind in
    // kinds and a command applies.
    bool check_match(CONNECTION_T* connection, int kinds);
    // Runs the applicable rules on the connection's message and body, each
    // at most once per request.
    ExternalVerdict process(CONNECTION_T* connection, Filebuf* body, int kinds);

private:
    bool applies(const External& rule, const CONNECTION_T* connection, int kinds) const;

    const int* enabled;
    std::list<External> rules;
};

// Built by start-up; null before.
extern ExternalSection* external_section;

// The section's processors.
int external_reqmod(CONNECTION_T* connection, Filebuf* body);
int external_respmod(CONNECTION_T* connection, Filebuf* body);
int external_auth(CONNECTION_T* connection, Filebuf* body);
int external_buffcheck(CONNECTION_T* connection, Filebuf* body);

// A program's answer: the parsed head (a response for a block starting
// "HTTP/", else a request) and the body after its blank line; head is null
// when the output holds no head that parses. Exposed for tests.
struct EXTERNAL_ANSWER {
    HEADER* head = nullptr;
    std::string body;
};
EXTERNAL_ANSWER external_answer_parse(const Filebuf* output);
// A raw head without its X-username and X-profiles lines: a client or an
// origin must not name itself through a program that echoes its input.
std::string external_head_scrubbed(const char* raw);
