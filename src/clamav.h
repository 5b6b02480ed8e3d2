// The "clamav" section: held response bodies are streamed to a ClamAV
// daemon (clamd) over TCP or its Unix socket, and a reported virus answers
// the client with the virus page.
#pragma once

#include <string>

#include "scanner.h"

class Filebuf;
struct CONNECTION_T;

// Positions of the global fields.
enum { CLAMAV_ENABLED, CLAMAV_ADDRESS, CLAMAV_PORT, CLAMAV_TEMPLATE };

// Bytes of body per INSTREAM chunk.
constexpr int CLAMAV_CHUNK_MAX = 65536;

class ClamAVSection : public ScannerSection
{
public:
    // Registers clamav_respcheck, then clamav_buffcheck.
    ClamAVSection();

    // 1 when a virus was found and the page sent.
    int check_and_block(CONNECTION_T* connection, Filebuf* body);

    // Read under the read lock.
    const std::string* address;
    const int* port;
};

int clamav_buffcheck(CONNECTION_T* connection, Filebuf* body);
int clamav_respcheck(CONNECTION_T* connection, Filebuf* body);

// The daemon's INSTREAM request for size bytes of data: the command, the
// data in chunks of at most chunk_max bytes each led by its 4-byte big-endian
// length, and the zero-length chunk that ends it.
void clamav_instream_build(Filebuf* out, const char* data, int size,
                           int chunk_max = CLAMAV_CHUNK_MAX);
// Reads a verdict line: two words clean, three a virus named by the second
// (into *virus), any other count an error.
ScanVerdict clamav_verdict_parse(const char* line, std::string* virus);

// Built by start-up; null before.
extern ClamAVSection* clamav_section;
