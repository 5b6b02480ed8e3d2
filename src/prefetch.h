// Prefetch ("prefetch"): while an HTML page is relayed, the links its rules
// name are queued, and prefetch threads fetch them into the cache as
// requests without a client, before anybody asks for them. A prefetched
// page may queue its own links, up to a depth limit.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "header.h"
#include "rulelists.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;
struct URL;
class HTMLStream;
struct htmlstream_node;

enum { PREFETCH_ENABLED, PREFETCH_THREADS, PREFETCH_QUEUE_SIZE, PREFETCH_HOST_LIMIT };
enum {
    PREFETCH_RULE_ENABLED,
    PREFETCH_COMMENT,
    PREFETCH_PROFILES,
    PREFETCH_TAG,
    PREFETCH_ATTRIBUTE,
    PREFETCH_URL,
    PREFETCH_SIZE_LIMIT,
    PREFETCH_MAX_DEPTH,
};

// One waiting URL; the queue is a list in arrival order.
struct PREFETCH_QUEUE {
    PREFETCH_QUEUE* next;
    unsigned clientid; // of the thread that queued it: its log lines carry it
    int depth;
    uint64_t limit;          // download limit; TRANSFER_UNLIMITED for none
    URL* url;                // owned
    HTTP_HEADER_LIST* lines; // request lines to send, owned; NULL: the default User-Agent
};

void prefetch_queue_free(PREFETCH_QUEUE* entry);

// One rule: links of this tag's attribute, when the URL expression holds.
struct Prefetch {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string tag;       // registered with its case; compared without it
    std::string attribute; // compared without case
    RuleExpression url;    // absent: every URL
    uint64_t size_limit;   // 0: none
    int max_depth;         // links only from pages of a lower depth; 0: no limit

    explicit Prefetch(const Item& item);
    // Tag and attribute are both set: otherwise the rule is never used.
    bool usable() const { return !tag.empty() && !attribute.empty(); }
};

// The link a tag node yields, with its download limit.
struct PREFETCH_LINK {
    URL* url = nullptr; // owned by the taker; NULL: none
    uint64_t limit = 0;
};

class PrefetchSection : public Section
{
public:
    PrefetchSection();
    // Frees what is still queued.
    ~PrefetchSection() override;
    void update() override;

    // Starts the configured number of prefetch threads; once, at start-up.
    void init_threads();
    // Attaches the connection's parser for the rules that fit an HTML
    // response (never one sent over TLS).
    void setup_callbacks(CONNECTION_T* connection);
    // The first link of the node that a rule takes; the mutex is taken here.
    PREFETCH_LINK link_take(CONNECTION_T* connection, const htmlstream_node* node);
    // Queues url or refuses it (logged); url is taken over in every case,
    // lines (may be NULL) are copied. The mutex must not be held.
    void queue_add(URL* url, const HTTP_HEADER_LIST* lines, uint64_t limit, int depth);
    // The head of the queue, waiting while it is empty; the caller owns it
    // and gives it back to fetched once its fetch is over.
    PREFETCH_QUEUE* queue_take();
    void fetched(const PREFETCH_QUEUE* entry);
    // The text of every queued URL, head first.
    std::vector<std::string> queued();

private:
    const int* enabled;
    const int* threads;
    const int* queue_size;
    const int* host_limit;
    pthread_cond_t cond;
    int queue_length = 0;
    PREFETCH_QUEUE* queue = nullptr;
    // Taken from the queue and not fetched yet: a link to one of them is
    // refused as a queued one is, since the cache holds nothing of it until
    // its answer comes.
    std::vector<const PREFETCH_QUEUE*> fetching;
    std::list<Prefetch> rules;
};

// Built by start-up; null before.
extern PrefetchSection* prefetch_section;

// The parser's callback for a tag node: queues the node's link once it
// passes the page's request checks. data is the page's connection.
void prefetch_callback(HTMLStream* stream, htmlstream_node* node, void* data);
// The body of each prefetch thread; never returns.
[[noreturn]] void prefetch_thread(PrefetchSection* section);
// Fetches one queued URL into the cache: 0 when it was cached already, 1
// after an attempt.
int protocol_prefetch(PREFETCH_QUEUE* entry);

// A link's URL as the page at request names it: a value with a ':' is
// absolute; one starting with '/' replaces the path; any other is taken
// relative to the page's directory (the path without its query, up to its
// last '/'). NULL when it does not parse or is empty.
URL* prefetch_link_resolve(const HEADER* request, const char* value);
// Only http and ftp URLs with a host are prefetched.
bool prefetch_url_usable(const URL* url);
// Whether the page's connection could request url: a usable URL that the URL
// filter, the DNS blacklist and the URL blacklist let pass with the
// connection's profiles and bypass word; nothing is sent or recorded.
bool prefetch_link_allowed(const CONNECTION_T* connection, const URL* url);
// The "prefetch" command: queues the request's own URL with its lines and
// download limit. False when the URL does not parse (nothing is answered).
bool prefetch_url_command(CONNECTION_T* connection);
