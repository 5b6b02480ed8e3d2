/*
 * Has a Sophie daemon check response bodies for viruses and blocks those in which it reports one.
 * sophie_respcheck leads to check_and_block, which copies the settings under the read lock, then
 * scans without it through unix_scan or tcp_scan, depending on whether the address begins with
 * '/'. Both save the body to a ScanFile; the Unix mode sends the daemon only the path, the TCP
 * mode sends name, size and then the bytes. The reply line becomes a ScanVerdict, which is
 * recorded before it is acted on.
 */
#include "sophie.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "network.h"
#include "registry.h"
#include "socket.h"
#include "wrappers.h"

// Both processor callbacks use this pointer without a test, so it must be set before either can
// run.
SophieSection* sophie_section = nullptr;

namespace
{

const ScannerKind SOPHIE_KIND = {
    "Sophie",        "Sophie",           200,
    SOPHIE_TEMPLATE, LOGLEVEL_ANTIVIRUS, "cached file already checked for viruses",
};

constexpr size_t SOPHIE_PATH_MAX = 64;
// The path line the Unix daemon reads is 62 bytes at most; a longer path
// would lose its newline and leave the daemon waiting.
constexpr size_t SOPHIE_PATH_LINE_MAX = 61;
// The most taken from a Unix reply; the buffer for it is one byte larger to hold the NUL.
constexpr int SOPHIE_REPLY_MAX = 512;
// Room for a TCP reply line with its NUL: GetLine cuts a longer line to 255 characters.
constexpr int SOPHIE_LINE_MAX = 256;
constexpr int SOPHIE_BLOCK = 512;
// 128 blocks of 512 bytes make batches of 65536 bytes, a quarter of what a socket may hold behind
// a slow peer.
constexpr int SOPHIE_BLOCKS_PER_WRITE = 128;
// The daemon reads the file as another user.
constexpr mode_t SOPHIE_FILE_MODE = 0644;

// What one scan needs, copied under the read lock.
struct SophieTarget {
    std::string template_name;
    std::string address; // a socket path when it begins with '/'
    int port = 0;
};

// Times of one scan, in seconds.
struct SophieWaits {
    // Used by the TCP mode only; the Unix connect is given no time-out.
    int connect;
    // Covers all the talk with the daemon after connecting, as one deadline and not per read or
    // write.
    int io;
};

// Connects before saving the body, so an unreachable daemon costs no file. The daemon opens the
// file by its path, so the file has to exist until the reply is in.
ScanVerdict unix_scan(const SophieTarget& target, const Filebuf* body, int timeout,
                      std::string* virus)
{
    int fd = scanner_unix_connect(target.address);
    if (fd < 0) {
        putlog(LOGLEVEL_ANTIVIRUS, "connection to Sophie daemon failed");
        return SCAN_ERROR;
    }
    Socket daemon(fd);
    ScanFile file;
    // The path is measured only once save has succeeded. 61 characters and the newline make the 62
    // bytes the daemon reads.
    if (!file.save(body, SOPHIE_PATH_MAX, SOPHIE_FILE_MODE) ||
        file.path().size() > SOPHIE_PATH_LINE_MAX)
        return SCAN_ERROR;
    // Started after the body is saved, so that writing a large file does not use up the daemon's
    // time.
    Deadline deadline(timeout);
    std::string line = file.path() + "\n";
    if (daemon.Write(line.data(), int(line.size()), deadline) < 0)
        putlog(LOGLEVEL_ANTIVIRUS, "cann't write into socket");
    daemon.Flush(deadline);
    char reply[SOPHIE_REPLY_MAX + 1];
    int n = daemon.Read(reply, SOPHIE_REPLY_MAX, deadline);
    // End of stream without a reply, an error and a time-out all make the scan an error, never a
    // clean result.
    if (n <= 0) return SCAN_ERROR;
    reply[n] = '\0';
    return sophie_unix_reply_read(reply, virus);
}

// The file's bytes in blocks; false when one cannot be sent. Blocks are
// held and leave a batch at a time: one system call per block would cost
// more than the scan.
bool file_send(Socket* daemon, const std::string& path, const Deadline& deadline)
{
    int fd = s_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOGLEVEL_ANTIVIRUS, "cannot open file");
        return false;
    }
    char block[SOPHIE_BLOCK];
    bool sent = true;
    for (int held = 0;;) {
        ssize_t n = read(fd, block, sizeof block);
        // A read interrupted by a signal has taken nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) sent = false;
        if (n <= 0) break;
        // Blocks 1 to 127 of a batch are only held; the 128th goes through Write, which sends the
        // held ones ahead of it and so keeps the file's order.
        if (++held < SOPHIE_BLOCKS_PER_WRITE) {
            daemon->Hold(block, int(n));
            continue;
        }
        held = 0;
        if (daemon->Write(block, int(n), deadline) < 0) {
            sent = false;
            break;
        }
    }
    close(fd);
    // Sends what the last, incomplete batch still holds: a file of 1000 bytes is held as 512 and
    // 488 and first leaves here. After a failure this pass is skipped.
    if (sent && daemon->Write(nullptr, -1, deadline) < 0) sent = false;
    daemon->Flush(deadline);
    return sent;
}

// A connected descriptor to the daemon's host and port, or -1.
int tcp_connect(const SophieTarget& target, int timeout)
{
    HOSTENT* host = p_gethostbyname(target.address.c_str());
    if (host == nullptr) {
        putlog(LOGLEVEL_ANTIVIRUS, "Unknown host %s \n", target.address.c_str());
        return -1;
    }
    char address[INET_ADDRSTRLEN];
    // The address is turned into text in a local buffer, so the lookup result can be freed before
    // connecting.
    inet_ntop(AF_INET, host->addr, address, sizeof address);
    hostent_free(host);
    int fd = net_connect(address, target.port, timeout);
    if (fd < 0) putlog(LOGLEVEL_ANTIVIRUS, "connection to Sophie failed");
    return fd;
}

// A dialogue in strict order: announce name and size, wait for "OK", send the bytes, read the
// verdict line. The size must match the saved file, since it is stated before the bytes go out.
ScanVerdict tcp_scan(const SophieTarget& target, const Filebuf* body, SophieWaits waits,
                     std::string* virus)
{
    int fd = tcp_connect(target, waits.connect);
    if (fd < 0) return SCAN_ERROR;
    Socket daemon(fd);
    ScanFile file;
    struct stat status;
    if (!file.save(body, SOPHIE_PATH_MAX, SOPHIE_FILE_MODE) ||
        stat(file.path().c_str(), &status) != 0)
        return SCAN_ERROR;
    Deadline deadline(waits.io);
    const std::string& path = file.path();
    // For a file /tmp/abc of 1000 bytes the line is "abc/1000". Without a slash in the path, rfind
    // gives npos, and npos + 1 is 0, so the whole path is used.
    std::string line = path.substr(path.rfind('/') + 1) + "/" +
                       std::to_string(static_cast<long long>(status.st_size)) + "\n";
    if (daemon.Write(line.data(), int(line.size()), deadline) < 0)
        putlog(LOGLEVEL_ANTIVIRUS, "write: %s", strerror(errno));
    daemon.Flush(deadline);
    char reply[SOPHIE_LINE_MAX];
    // Only the first two characters are compared, so the line ending does not matter; the buffer
    // is looked at only when GetLine delivered something.
    if (daemon.GetLine(reply, sizeof reply, deadline) <= 0 || strncmp(reply, "OK", 2) != 0) {
        putlog(LOGLEVEL_ANTIVIRUS, "'OK' not returned from Sophie");
        return SCAN_ERROR;
    }
    if (!file_send(&daemon, path, deadline)) return SCAN_ERROR;
    if (daemon.GetLine(reply, sizeof reply, deadline) <= 0) return SCAN_ERROR;
    return sophie_tcp_reply_read(reply, virus);
}

// Both modes name a virus from the third character of a reply led by '1'.
ScanVerdict reply_read(const std::string& reply, const char* error_lead, std::string* virus)
{
    // "1:Name" yields "Name", the second character being skipped whatever it is; a bare "1" is
    // still a virus, with an empty name. The test for '1' comes first, and error_lead is looked
    // for only in other replies.
    if (reply[0] == '1') {
        *virus = reply.size() > 2 ? reply.substr(2) : "";
        return SCAN_VIRUS;
    }
    return reply.compare(0, strlen(error_lead), error_lead) == 0 ? SCAN_ERROR : SCAN_CLEAN;
}

} // namespace

// The members point at values inside globals rather than copying them, so they must be read under
// the section's lock.
SophieSection::SophieSection()
    : ScannerSection("sophie", SOPHIE_KIND),
      socket_path(&globals.at(SOPHIE_SOCKET, Field::STRING).raw),
      host(&globals.at(SOPHIE_HOST, Field::STRING).raw),
      port(&globals.at(SOPHIE_PORT, Field::INT).value)
{
    processors.Add(sophie_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(sophie_buffcheck, PROCESSOR_BUFFCHECK);
}

int SophieSection::check_and_block(CONNECTION_T* connection, Filebuf* body)
{
    SophieTarget target;
    {
        // Held only while settings are copied: a scan may last for the full time-outs. The entry
        // pointer must not be used after this block.
        ReadLock lock(*this);
        const ScannerEntry* entry = find(connection);
        if (entry == nullptr) return 0;
        target.template_name = template_choose(*entry);
        // A socket path that is set takes precedence, and host and port are then ignored.
        target.address = socket_path->empty() ? *host : *socket_path;
        target.port = socket_path->empty() ? *port : 0;
    }
    SophieWaits waits = {general_section->ctimeout_get(connection),
                         general_section->timeout_get(connection)};
    bool unix_mode = target.address[0] == '/';
    std::string virus;
    ScanVerdict verdict = unix_mode ? unix_scan(target, body, waits.io, &virus)
                                    : tcp_scan(target, body, waits, &virus);
    scan_verdict_record(connection, verdict);
    switch (verdict) {
    case SCAN_CLEAN:
        putlog(LOGLEVEL_ANTIVIRUS, unix_mode ? "no viruses detected by Sophie" : "No virus Found");
        return 0;
    case SCAN_VIRUS:
        putlog(LOGLEVEL_ANTIVIRUS, "detected %s virus with Sophie", virus.c_str());
        return block(connection, target.template_name, virus.c_str());
    // An error ends with the same 0 as a clean body; the recorded verdict and the log line are
    // what tell them apart.
    case SCAN_ERROR:
        break;
    }
    putlog(LOGLEVEL_ANTIVIRUS, "error checking file for viruses");
    return 0;
}

int sophie_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return sophie_section->check_match(connection);
}

int sophie_respcheck(CONNECTION_T* connection, Filebuf* body)
{
    return sophie_section->check_and_block(connection, body);
}

ScanVerdict sophie_unix_reply_read(const char* reply, std::string* virus)
{
    // Cuts at the first newline, as one read may bring more than the verdict line. Here an error
    // is led by "-1", while in the TCP mode a "-" is enough.
    return reply_read(std::string(reply, strcspn(reply, "\n")), "-1", virus);
}

ScanVerdict sophie_tcp_reply_read(const char* line, std::string* virus)
{
    // Removing '\r' as well keeps it out of the virus name: "1:Name\r\n" gives "Name".
    return reply_read(std::string(line, strcspn(line, "\r\n")), "-", virus);
}
