// The "sophie" section: a Sophie daemon scans a temporary file holding the
// body. Over a Unix socket it is told the file's path and reads the file
// itself, so the file is made readable to all: the general section's
// temporary directory should then be one of its own, shared with the
// daemon's group only. Over TCP it is sent the file's bytes.
#pragma once

#include <string>

#include "scanner.h"

class Filebuf;
struct CONNECTION_T;

// Positions of the global fields.
enum { SOPHIE_ENABLED, SOPHIE_SOCKET, SOPHIE_HOST, SOPHIE_PORT, SOPHIE_TEMPLATE };

class SophieSection : public ScannerSection
{
public:
    // Registers sophie_respcheck, then sophie_buffcheck.
    SophieSection();

    // 1 when a virus was found and the page sent.
    int check_and_block(CONNECTION_T* connection, Filebuf* body);

    // Read under the read lock.
    const std::string* socket_path;
    const std::string* host;
    const int* port;
};

int sophie_buffcheck(CONNECTION_T* connection, Filebuf* body);
int sophie_respcheck(CONNECTION_T* connection, Filebuf* body);

// The verdict of the Unix daemon's reply ("1..." a virus named from its
// third character, "-1" an error, else clean), cut at its first newline.
ScanVerdict sophie_unix_reply_read(const char* reply, std::string* virus);
// The verdict of the TCP daemon's last line ('1' a virus named from its
// third character, '-' an error, else clean), without its line end.
ScanVerdict sophie_tcp_reply_read(const char* line, std::string* virus);

// Built by start-up; null before.
extern SophieSection* sophie_section;
