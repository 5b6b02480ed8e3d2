// The "fprot" section: held response bodies are saved in a temporary file
// that an F-Prot daemon on 127.0.0.1 (HTTP, ports 10200 to 10204) is asked
// to scan; its XML answer decides. The daemon's ports are fixed and it asks
// for no credentials, so any local user who binds one of them while it is
// down can answer for it.
#pragma once

#include <optional>
#include <string>

#include "scanner.h"

class Filebuf;
struct CONNECTION_T;

// Positions of the global fields.
enum { FPROT_ENABLED, FPROT_TEMPLATE };
// Positions of an entry's own item fields, after the common ones.
enum { FPROT_ARCHIVE_DEPTH = SCANNER_TEMPLATE + 1, FPROT_OPTIONS };

// The daemon's option bits.
enum {
    FPROT_OPTION_ARCHIVE = 0x1,
    FPROT_OPTION_PACKED = 0x2,
    FPROT_OPTION_AI = 0x4,
    FPROT_OPTION_NOHEUR = 0x8,
    FPROT_OPTION_NOMACRO = 0x10,
    FPROT_OPTION_ONLYMACRO = 0x20,
};

// The ports the daemon may listen on, tried in turn.
constexpr int FPROT_PORT_FIRST = 10200;
constexpr int FPROT_PORT_LAST = 10204;

// An entry with its scan options.
struct FProt : ScannerEntry {
    int archive_depth;
    int options;

    explicit FProt(const Item& item);
};

class FProtSection : public ScannerSection
{
public:
    // Registers fprot_respcheck, then fprot_buffcheck.
    FProtSection();

    // 1 when a virus was found and the page sent.
    int check_and_block(CONNECTION_T* connection, Filebuf* body);

protected:
    std::unique_ptr<ScannerEntry> entry_make(const Item& item) const override;
};

int fprot_buffcheck(CONNECTION_T* connection, Filebuf* body);
int fprot_respcheck(CONNECTION_T* connection, Filebuf* body);

// The option words of the request, each ended by an encoded blank ("%20"),
// in bit order.
std::string fprot_options_build(int options, int archive_depth);
// What an infected answer says of the virus: whether it names a detection,
// and the detection's name when it has one.
struct FPROT_FINDING {
    bool detected = false;
    std::optional<std::string> name;
};
// Reads the daemon's answer (its document type declaration is dropped
// first, in place): an error when it is no results document with a summary,
// clean unless the summary says infected; for a virus, *finding.
ScanVerdict fprot_answer_parse(Filebuf* answer, FPROT_FINDING* finding);

// Built by start-up; null before.
extern FProtSection* fprot_section;
