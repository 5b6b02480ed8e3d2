// The "kaspersky" section: a Kaspersky daemon on a Unix socket is asked to
// scan a temporary file holding the body, and answers with numbered lines.
#pragma once

#include <string>

#include "scanner.h"

class Filebuf;
struct CONNECTION_T;

// Positions of the global fields.
enum { KASPERSKY_ENABLED, KASPERSKY_TEMPLATE, KASPERSKY_SOCKET };

class KasperskySection : public ScannerSection
{
public:
    // Registers kaspersky_respcheck, then kaspersky_buffcheck.
    KasperskySection();

    // 1 when a virus was found and the page sent.
    int check_and_block(CONNECTION_T* connection, Filebuf* body);

    // Read under the read lock.
    const std::string* socket_path;
};

int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf* body);
int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body);

// What one reply line says.
enum KasperskyReply { KASPERSKY_MORE, KASPERSKY_CLEAN, KASPERSKY_INFECTED, KASPERSKY_UNKNOWN };
// Reads one reply line by its leading code; a line naming the virus sets
// *virus.
KasperskyReply kaspersky_reply_read(const char* line, std::string* virus);

// Built by start-up; null before.
extern KasperskySection* kaspersky_section;
