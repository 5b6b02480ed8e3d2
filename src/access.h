// The access section: which clients may use the proxy and with which rights,
// Basic authentication (rule passwords or PAM) and the words the deciding
// rule writes onto the connection.
#pragma once

#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "regexp.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;
class Filebuf;
class Stats;

// Global fields of "access".
enum { ACCESS_ALLOW_FIRST = 0, ACCESS_TRUSTED_FORWARDERS = 1 };

// Fields of an allow or deny rule.
enum {
    ACCESS_RULE_ENABLED = 0,
    ACCESS_RULE_COMMENT = 1,
    ACCESS_RULE_LOG_PROFILES = 2,
    ACCESS_RULE_RESERVED = 3,
    ACCESS_RULE_LISTEN = 4,
    ACCESS_RULE_IP = 5,
    ACCESS_RULE_PAM = 6,
    ACCESS_RULE_USER = 7,
    ACCESS_RULE_PASSWORD = 8,
    ACCESS_RULE_PERMISSIONS = 9,
    ACCESS_RULE_BYPASS = 10,
    ACCESS_RULE_LOGIN_USER = 11,
    ACCESS_RULE_LOGIN_PASSWORD = 12,
    ACCESS_RULE_PROFILES = 13,
};

// The subsections of "access".
enum { ACCESS_ALLOW = 0, ACCESS_DENY = 1 };

// The longest user name or password, and identity, taken from a request.
constexpr size_t ACCESS_CREDENTIAL_MAX = 510;
// The most bytes of decoded credentials.
constexpr size_t ACCESS_DECODED_MAX = 8192;

// One allow or deny rule. Not copyable: it owns its compiled expression and
// one reference on its statistics set.
class Access
{
public:
    // The default rule: every right but the web interface, nothing bypassed,
    // no login, no profiles.
    Access();
    explicit Access(const Item& item);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    int enabled = 1;
    std::string comment;
    int log_profiles = 0;
    StringList reserved;
    StringList listen;
    IpRangeList ips;
    int pam = 0;
    std::string user;
    std::string password;
    unsigned permissions = 0;
    unsigned bypass = 0;
    std::string login_user;
    std::string login_password;
    StringList profiles;
    regex_t* user_expression = nullptr;  // PAM rules with a user only
    bool user_expression_broken = false; // that user did not compile: no user matches
    Stats* stats = nullptr;

    // Whether the rule asks the client for credentials.
    bool requires_credentials() const;
};

class AccessSection : public Section
{
public:
    AccessSection();
    // Builds the rules from the items; the write lock is held.
    void update() override;

    // The rule deciding for the connection with these credentials (both NULL
    // without): a rule of the lists, the default rule, or NULL when the client
    // is refused. The caller holds the read lock while it uses the rule.
    const Access* check(CONNECTION_T* connection, const char* user, const char* password);
    // Applies a rule to the connection (read lock held).
    void setup(CONNECTION_T* connection, const Access* rule);
    // The search and set-up for a request with credentials; takes the lock.
    void check_and_setup(CONNECTION_T* connection, char* user, char* password);
    // The same without credentials: false when the client is refused (logged,
    // its record marked).
    bool check_and_setup(CONNECTION_T* connection);
    // Logs a PAM result; codes that refuse the credentials themselves are
    // remembered as bad under key.
    void display_pam_msg(int code, char* key);

    // The client address the rules see: the last address of a trusted
    // forwarder's X-Forwarded-For, else the connecting address (lock held).
    std::string client_address(const CONNECTION_T* connection) const;

    std::vector<std::unique_ptr<Access>> allow;
    std::vector<std::unique_ptr<Access>> deny;
    Access default_rule;
    const int* allow_first;
    const IpRangeList* trusted_forwarders;

private:
    // The password of a PAM rule's credentials, through the password cache
    // and PAM; false (logged) when refused. Read lock held.
    bool pam_verify(CONNECTION_T* connection, char* user, char* password);
    // The first matching rule of list, or NULL; address is the client
    // address the rules see.
    const Access* first_match(const std::vector<std::unique_ptr<Access>>& list,
                              const CONNECTION_T* connection, const std::string& address,
                              const char* user, const char* password) const;
    bool matches(const Access& rule, bool denying, const CONNECTION_T* connection,
                 const std::string& address, const char* user, const char* password) const;
};

extern AccessSection* access_section;

// The PROCESSOR_AUTH stage: 1 when it prepared an answer (a challenge or the
// "noaccess" page) in the connection's response and body, 0 to go on.
int access_auth(CONNECTION_T* connection, Filebuf* body);
// The access stage's refusal: the "noaccess" page in the connection's
// response and body, the security line logged, keep-alive off.
void access_refusal_prepare(CONNECTION_T* connection, Filebuf* body);

// What the conversation function answers with.
struct PAM_TALK {
    const char* user;
    const char* password;
};

// The PAM result for the credentials through service pamfile, 0 when
// accepted. The only call into PAM.
int auth_pam(char* user, char* password);
// auth_pam on a thread of its own, waited for at most seconds: a module
// whose back-end never answers must not hold the worker. A call given up on
// answers PAM_AUTHINFO_UNAVAIL and finishes alone; while PAM_STRAYS_MAX of
// them are still running, logins are refused at once the same way.
int auth_pam_within(const char* user, const char* password, int seconds);
constexpr int PAM_STRAYS_MAX = 16;
int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* data);

// The text of a PAM result code, "" for a code without one.
std::string pam_code_text(int code);

// Whether one listen entry ("address:port", either may be "*") holds the
// local address and port a client connected to.
bool listen_entry_matches(const std::string& entry, const char* interface, int port);

// The client address an X-Forwarded-For value names: its last address,
// without blanks; empty when there is none.
std::string forwarded_client(const char* value);
