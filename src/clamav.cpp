/*
 * Scans a held response body with a ClamAV daemon and answers the client with a block page when
 * the daemon names a virus. check_and_block copies the template name and the daemon's address and
 * port under the section's read lock, and releases the lock before any network work. scan then
 * connects, sends the body as one INSTREAM request and passes the answer line to
 * clamav_verdict_parse. The verdict is recorded on the connection before it is acted on. Both
 * callbacks go through clamav_section, so it must be set before they run.
 */
#include "clamav.h"

#include <cstring>
#include <memory>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "registry.h"
#include "socket.h"

ClamAVSection* clamav_section = nullptr;

namespace
{

const ScannerKind CLAMAV_KIND = {
    "ClamAV",        "ClamAV",       200,
    CLAMAV_TEMPLATE, LOGLEVEL_DEBUG, "ClamAV: cached file already checked for viruses",
};

constexpr int CLAMAV_LINE_MAX = 1024;

// What one scan needs, copied under the read lock.
struct ClamAVTarget {
    std::string template_name;
    std::string address;
    int port = 0;
};

// An address starting with '/' is taken as a Unix socket path, for which port and timeout play no
// part; anything else is a TCP host. Null means the connect failed and the advice line is already
// logged.
std::unique_ptr<Socket> daemon_connect(const ClamAVTarget& target, int timeout)
{
    int fd;
    if (target.address[0] == '/') {
        fd = scanner_unix_connect(target.address);
        if (fd < 0)
            putlog(LOGLEVEL_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s",
                   target.address.c_str());
    } else {
        fd = net_connect(target.address.c_str(), target.port, timeout);
        if (fd < 0)
            putlog(LOGLEVEL_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
                   target.address.c_str(), target.port);
    }
    return fd < 0 ? nullptr : std::make_unique<Socket>(fd);
}

ScanVerdict scan(const ClamAVTarget& target, const Filebuf* body, int ctimeout, int timeout,
                 std::string* virus)
{
    // With no address set there is nothing to connect to, which counts as a scan error, not as a
    // clean body.
    if (target.address.empty()) return SCAN_ERROR;
    std::unique_ptr<Socket> daemon = daemon_connect(target, ctimeout);
    if (!daemon) return SCAN_ERROR;
    Filebuf request;
    // The request is complete before the first byte is sent, so a single write under one time-out
    // covers it.
    clamav_instream_build(&request, body->data, body->size);
    if (daemon->WriteFilebuf(&request, timeout) < 0) {
        putlog(LOGLEVEL_ADVICE, "ClamAV: Please Verify the Socket Write Permissions");
        return SCAN_ERROR;
    }
    char line[CLAMAV_LINE_MAX];
    if (daemon->GetLine(line, sizeof line, timeout) <= 0) {
        putlog(LOGLEVEL_ADVICE, "ClamAV: Please Verify the Socket Read Permissions");
        return SCAN_ERROR;
    }
    return clamav_verdict_parse(line, virus);
}

// Shifting puts the highest byte first whatever the host's byte order: 65536 (0x00010000) goes out
// as 00 01 00 00.
void chunk_length_add(Filebuf* out, uint32_t length)
{
    const char bytes[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
    out->Add(bytes, sizeof bytes);
}

} // namespace

ClamAVSection::ClamAVSection()
    : ScannerSection("clamav", CLAMAV_KIND),
      address(&globals.at(CLAMAV_ADDRESS, Field::STRING).raw),
      port(&globals.at(CLAMAV_PORT, Field::INT).value)
{
    processors.Add(clamav_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(clamav_buffcheck, PROCESSOR_BUFFCHECK);
}

int ClamAVSection::check_and_block(CONNECTION_T* connection, Filebuf* body)
{
    ClamAVTarget target;
    {
        ReadLock lock(*this);
        const ScannerEntry* entry = find(connection);
        // No matching entry means no scan: nothing is recorded or logged.
        if (entry == nullptr) return 0;
        target.template_name = template_choose(*entry);
        target.address = *address;
        target.port = *port;
    }
    std::string virus;
    ScanVerdict verdict = scan(target, body, general_section->ctimeout_get(connection),
                               general_section->timeout_get(connection), &virus);
    scan_verdict_record(connection, verdict);
    switch (verdict) {
    case SCAN_CLEAN:
        putlog(LOGLEVEL_DEBUG, "ClamAV: no viruses found");
        return 0;
    case SCAN_VIRUS:
        putlog(LOGLEVEL_ANTIVIRUS, "ClamAV: detected %s virus", virus.c_str());
        return block(connection, target.template_name, virus.c_str());
    // An error leaves the switch for the log line below and returns 0, as a clean verdict does.
    case SCAN_ERROR:
        break;
    }
    putlog(LOGLEVEL_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
    return 0;
}

int clamav_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return clamav_section->check_match(connection);
}

int clamav_respcheck(CONNECTION_T* connection, Filebuf* body)
{
    return clamav_section->check_and_block(connection, body);
}

void clamav_instream_build(Filebuf* out, const char* data, int size, int chunk_max)
{
    // The 'n' form: the daemon ends its answer with a newline.
    out->Add("nINSTREAM\n", 10);
    // With size 150000 and chunk_max 65536 the chunks are 65536, 65536 and 18928 bytes. A size of
    // 0 skips the loop and sends just the command and the end chunk. chunk_max must be above 0, or
    // the loop would not advance.
    for (int at = 0; at < size; at += chunk_max) {
        int length = size - at < chunk_max ? size - at : chunk_max;
        chunk_length_add(out, static_cast<uint32_t>(length));
        out->Add(data + at, length);
    }
    chunk_length_add(out, 0);
}

// "stream: OK" has two words and is clean; "stream: Eicar FOUND" has three and sets *virus to
// "Eicar". A blank line has none and is an error. *virus is written for the three-word answer
// alone.
ScanVerdict clamav_verdict_parse(const char* line, std::string* virus)
{
    std::vector<std::string> words;
    const char* blanks = " \t\r\n";
    // Blanks are skipped before every test of the loop, so a word has at least one character, and
    // a line end left on the line adds no word.
    for (const char* at = line + strspn(line, blanks); *at != '\0'; at += strspn(at, blanks)) {
        size_t length = strcspn(at, blanks);
        words.emplace_back(at, length);
        at += length;
    }
    if (words.size() == 2) return SCAN_CLEAN;
    if (words.size() != 3) return SCAN_ERROR;
    *virus = words[1];
    return SCAN_VIRUS;
}
