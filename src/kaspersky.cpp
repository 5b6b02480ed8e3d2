/*
 * Has response bodies scanned for viruses by an outside daemon and turns its answer into a pass or
 * a block page. The constructor registers two callbacks: kaspersky_buffcheck asks check_match
 * about the connection, and kaspersky_respcheck runs check_and_block on the body. From there
 * scan() saves the body, sends the file's path and lets replies_read work through the answer, with
 * kaspersky_reply_read judging each line. The virus name comes back through a string pointer
 * handed down that chain.
 */
#include "kaspersky.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection.h"
#include "general.h"
#include "log.h"
#include "registry.h"
#include "socket.h"

KasperskySection* kaspersky_section = nullptr;

namespace
{

const ScannerKind KASPERSKY_KIND = {
    "Kaspersky",        "Kaspersky",        200,
    KASPERSKY_TEMPLATE, LOGLEVEL_ANTIVIRUS, "cached file already checked for viruses",
};

// The daemon reads the path from a line of its own width.
constexpr size_t KASPERSKY_PATH_MAX = 64;
constexpr int KASPERSKY_LINE_MAX = 1024;
// A longer virus name is cut to this many characters before it reaches the log and the block page.
constexpr size_t KASPERSKY_NAME_MAX = 127;

// What one scan needs, copied under the read lock.
struct KasperskyTarget {
    std::string template_name;
    std::string socket_path;
};

// Reads reply lines up to the verdict; no line (the daemon closed, failed or
// went silent) is an error, never a clean file.
ScanVerdict replies_read(Socket* daemon, const Deadline& deadline, std::string* virus)
{
    char line[KASPERSKY_LINE_MAX];
    for (;;) {
        if (daemon->GetLine(line, sizeof line, deadline) <= 0) return SCAN_ERROR;
        switch (kaspersky_reply_read(line, virus)) {
        case KASPERSKY_MORE:
            // Continues the for loop, not the switch: progress lines and the line naming the virus
            // settle nothing, so the next line is read.
            continue;
        case KASPERSKY_CLEAN:
            return SCAN_CLEAN;
        case KASPERSKY_INFECTED:
            return SCAN_VIRUS;
        case KASPERSKY_UNKNOWN:
            // Cuts the line ending so the log message stays on one line; without one, this only
            // rewrites the terminating NUL.
            line[strcspn(line, "\r\n")] = '\0';
            putlog(LOGLEVEL_WARNING, "unknown response from Kaspersky daemon: %s", line);
            return SCAN_CLEAN;
        }
    }
}

ScanVerdict scan(const KasperskyTarget& target, const Filebuf* body, int timeout,
                 std::string* virus)
{
    int fd = scanner_unix_connect(target.socket_path);
    if (fd < 0) {
        putlog(LOGLEVEL_ANTIVIRUS, "connection to Kaspersky daemon failed");
        return SCAN_ERROR;
    }
    Socket daemon(fd);
    // The daemon is given a path, not the bytes, so this object has to stay in scope until the
    // verdict has been read.
    ScanFile file;
    if (!file.save(body, KASPERSKY_PATH_MAX)) return SCAN_ERROR;
    // One deadline covers the command, all replies and the closing QUIT; it is not restarted for
    // each line.
    Deadline deadline(timeout);
    std::string command = "SCAN xmQPRSTUWabcdefghi " + file.path() + "\r\n";
    // Stays an error when the command cannot be written, as no reply is read then.
    ScanVerdict verdict = SCAN_ERROR;
    if (daemon.Write(command.data(), int(command.size()), deadline) >= 0) {
        daemon.Flush(deadline);
        verdict = replies_read(&daemon, deadline, virus);
    }
    daemon.Write("QUIT\r\n", 6, deadline);
    daemon.Flush(deadline);
    return verdict;
}

} // namespace

KasperskySection::KasperskySection()
    : ScannerSection("kaspersky", KASPERSKY_KIND),
      socket_path(&globals.at(KASPERSKY_SOCKET, Field::STRING).raw)
{
    processors.Add(kaspersky_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(kaspersky_buffcheck, PROCESSOR_BUFFCHECK);
}

int KasperskySection::check_and_block(CONNECTION_T* connection, Filebuf* body)
{
    // Settings are copied so that the read lock is gone before the scan, which may last as long as
    // the timeout; a slow daemon then does not hold up a configuration change.
    KasperskyTarget target;
    {
        ReadLock lock(*this);
        const ScannerEntry* entry = find(connection);
        if (entry == nullptr) return 0;
        target.template_name = template_choose(*entry);
        target.socket_path = *socket_path;
    }
    std::string virus;
    ScanVerdict verdict = scan(target, body, general_section->timeout_get(connection), &virus);
    scan_verdict_record(connection, verdict);
    switch (verdict) {
    case SCAN_CLEAN:
        putlog(LOGLEVEL_ANTIVIRUS, "no viruses detected by Kaspersky");
        return 0;
    case SCAN_VIRUS:
        putlog(LOGLEVEL_ANTIVIRUS, "detected %s virus with Kaspersky", virus.c_str());
        return block(connection, target.template_name, virus.c_str());
    case SCAN_ERROR:
        break;
    }
    putlog(LOGLEVEL_ANTIVIRUS, "error checking file for viruses");
    return 0;
}

int kaspersky_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return kaspersky_section->check_match(connection);
}

int kaspersky_respcheck(CONNECTION_T* connection, Filebuf* body)
{
    return kaspersky_section->check_and_block(connection, body);
}

KasperskyReply kaspersky_reply_read(const char* line, std::string* virus)
{
    char* after = nullptr;
    // For "322 EICAR /tmp/x" the code is 322 and after points at the blank, so the name starts at
    // "E" and has length 5. The result is still KASPERSKY_MORE, because only a later 230 line
    // reports the infection. A line without leading digits gives code 0 and falls to the default.
    long code = strtol(line, &after, 10);
    switch (code) {
    case 201:
    case 321:
    case 325:
        return KASPERSKY_MORE;
    case 322: {
        // "322 NAME /path": the name runs from one character after the code
        // to the first blank.
        const char* name = *after != '\0' ? after + 1 : after;
        size_t length = strcspn(name, " \t\r\n");
        *virus = std::string(name, length < KASPERSKY_NAME_MAX ? length : KASPERSKY_NAME_MAX);
        return KASPERSKY_MORE;
    }
    case 220:
        return KASPERSKY_CLEAN;
    case 230:
        return KASPERSKY_INFECTED;
    default:
        return KASPERSKY_UNKNOWN;
    }
}
