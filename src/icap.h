// The "icap" section: requests and held response bodies are handed to ICAP
// services (REQMOD and RESPMOD, without preview) and their answers applied.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "values.h"

class Filebuf;
struct CONNECTION_T;

// Field positions of an ICAP item.
enum {
    ICAP_ENABLED,
    ICAP_COMMENT,
    ICAP_PROFILES,
    ICAP_HOST,
    ICAP_PATH,
    ICAP_PORT,
    ICAP_MODES,
};
// Position of the global field, and of the service list.
enum { ICAP_GLOBAL_ENABLED };
enum { ICAP_SERVICES };

// Bits of a service's modes.
constexpr int ICAP_MODE_REQMOD = 1;
constexpr int ICAP_MODE_RESPMOD = 2;

// One ICAP service; copies of its item's values.
struct ICAP {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string host;
    std::string path;
    int port;
    int modes;

    // Also registers the section's processors, once for all entries, so
    // they run after every other processor of their stages.
    explicit ICAP(const Item& item);
};

// The offsets of an Encapsulated value; -1 for a part that is absent.
struct ENCAPSULATION {
    int req_hdr = -1;
    int res_hdr = -1;
    int req_body = -1;
    int res_body = -1;
    int null_body = -1;
};

class ICAPSection : public Section
{
public:
    ICAPSection();
    // Rebuilds the services, one per item, disabled ones included.
    void update() override;

    // 1 when a usable service has one of the mode bits for the connection.
    int check_match(CONNECTION_T* connection, int modes);
    // Hands the message to the first usable service for the mode; 0 when
    // none applies, else protocol_icap's result.
    int process(CONNECTION_T* connection, Filebuf* body, int mode);
    // One ICAP exchange; 1 when a reply was applied, 0 on every failure and
    // on a 204, 4xx or 5xx reply (the message is left as it was).
    int protocol_icap(CONNECTION_T* connection, Filebuf* body, int mode, const std::string& host,
                      const std::string& path, int port);
    static ENCAPSULATION encapsulation_parse(const char* value);

    // Read under the read lock.
    const int* enabled;
    std::list<ICAP> services;

private:
    // The first usable service; the caller holds the read lock.
    const ICAP* find(const CONNECTION_T* connection, int modes) const;
};

int icap_buffcheck(CONNECTION_T* connection, Filebuf* body);
// 1 when the service answered the request itself: the connection's
// response is the answer and body its content.
int icap_reqmod(CONNECTION_T* connection, Filebuf* body);
int icap_respmod(CONNECTION_T* connection, Filebuf* body);

// Built by start-up; null before.
extern ICAPSection* icap_section;
