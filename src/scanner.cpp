/*
 * Common ground for virus scanning: choosing whether a response needs a scan, blocking it,
 * recording verdicts, and reaching a scanner through a Unix socket or a temporary file.
 * check_match looks for an entry that fits the connection's profiles and then lets a clean mark in
 * the cache spare the scan. Verdicts gather as bits in the connection, where scan_found_clean
 * reads them. A ScanFile owns its file on disk from a successful save until remove or its
 * destruction.
 */
#include "scanner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "profiles.h"
#include "templates.h"
#include "wrappers.h"

ScannerEntry::ScannerEntry(const Item& item)
    : enabled(item.field(SCANNER_ENABLED, Field::BOOL).value),
      comment(item.field(SCANNER_COMMENT, Field::STRING).raw),
      profiles(item.field(SCANNER_PROFILES, Field::STRING_LIST).strings),
      template_name(item.field(SCANNER_TEMPLATE, Field::STRING).raw)
{
}

ScannerSection::ScannerSection(const char* name, const ScannerKind& kind)
    : Section(name, SECTION_RWLOCK),
      enabled(&globals.at(SCANNER_GLOBAL_ENABLED, Field::BOOL).value),
      default_template(&globals.at(kind.template_field, Field::STRING).raw), kind_(kind)
{
    ASSERT(subsections.size() > SCANNER_ENTRIES);
}

void ScannerSection::update()
{
    entries.clear();
    for (const Item& item : subsections[SCANNER_ENTRIES].items)
        entries.push_back(entry_make(item));
    rules_note(entries.empty());
}

std::unique_ptr<ScannerEntry> ScannerSection::entry_make(const Item& item) const
{
    return std::make_unique<ScannerEntry>(item);
}

// Takes no lock: the caller holds the read lock for as long as it uses the result, which points
// into entries and dies when update clears them.
const ScannerEntry* ScannerSection::find(const CONNECTION_T* connection) const
{
    if (*enabled == 0 || (connection->bypass & BYPASS_ANTIVIRUS)) return nullptr;
    for (const auto& entry : entries)
        if (entry->enabled && profile_find(connection->profiles, entry->profiles))
            return entry.get();
    return nullptr;
}

int ScannerSection::check_match(CONNECTION_T* connection)
{
    if (unruled()) return 0;
    // Only the yes or no leaves the locked block, not the entry, so the cache lookup and the
    // logging can run without the lock.
    bool found;
    {
        ReadLock lock(*this);
        found = find(connection) != nullptr;
    }
    if (!found) return 0;
    if (scanner_cached_clean(connection)) {
        putlog(kind_.checked_level, "%s", kind_.checked_line);
        return 0;
    }
    return 1;
}

std::string ScannerSection::template_choose(const ScannerEntry& entry) const
{
    // The most specific name wins: the entry's own, then the section's, then the built-in "virus",
    // so the result is never empty.
    if (!entry.template_name.empty()) return entry.template_name;
    if (!default_template->empty()) return *default_template;
    return "virus";
}

int ScannerSection::block(CONNECTION_T* connection, const std::string& template_name,
                          const char* virus)
{
    // The virus name doubles as the logged reason; a null one leaves both VIRUSNAME and the reason
    // as they were.
    return block(connection, template_name, virus, virus);
}

int ScannerSection::block(CONNECTION_T* connection, const std::string& template_name,
                          const char* virus, const char* reason)
{
    connection->variables["AVSCANNER"] = kind_.avscanner;
    if (virus != nullptr) connection->variables["VIRUSNAME"] = virus;
    LogEntry& entry = connection->logentry;
    entry.filter_name = kind_.filter_name;
    if (reason != nullptr) entry.filter_reason = reason;
    // The response is blocked whatever the page: a missing template must
    // not leave the client without an answer.
    if (template_section->send(template_name.c_str(), connection, kind_.status) == 0 &&
        template_name != "virus")
        template_section->send("virus", connection, kind_.status);
    return 1;
}

int scanner_cached_clean(const CONNECTION_T* connection)
{
    // While the connection has CONNECTION_STORING set, the cache's clean mark is not consulted, so
    // the body is still due for a scan.
    return connection->cachemap != nullptr && !(connection->flags & CONNECTION_STORING) &&
           cache_section != nullptr &&
           (cache_section->flag_get(connection->cachemap) & CACHE_CLEAN);
}

void scan_verdict_record(CONNECTION_T* connection, ScanVerdict verdict)
{
    if (verdict == SCAN_CLEAN) connection->scan_verdicts |= SCAN_VERDICT_CLEAN;
    if (verdict == SCAN_ERROR) connection->scan_verdicts |= SCAN_VERDICT_ERROR;
}

int scan_found_clean(const CONNECTION_T* connection)
{
    // Equality, not a bit test: a clean verdict next to an error does not count as clean, and
    // neither does having no verdict at all.
    return connection->scan_verdicts == SCAN_VERDICT_CLEAN ? 1 : 0;
}

int scanner_unix_connect(const std::string& path)
{
    // Being non-blocking, the connect below fails at once when the listener's queue is full
    // instead of waiting. The caller gets a non-blocking descriptor and must close it.
    int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so a path shorter than the limit is already terminated.
    strncpy(address.sun_path, path.c_str(), SCANNER_SOCKET_PATH_MAX);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ScanFile::~ScanFile()
{
    remove();
}

void ScanFile::remove()
{
    // An empty path means there is no file to delete; clearing it afterwards makes a second call,
    // such as the destructor's, do nothing.
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

bool ScanFile::save(const Filebuf* body, size_t path_max, mode_t mode)
{
    std::string directory;
    if (general_section != nullptr) {
        ReadLock lock(*general_section);
        directory = *general_section->tempdir;
    }
    std::vector<char> name(path_max);
    // path_max includes the terminator: with "/tmp" the name takes 13 characters and needs 14. A
    // smaller limit cuts into the X's, mkostemp rejects the template and save returns false.
    snprintf(name.data(), path_max, "%s/%s", directory.c_str(), "zvXXXXXX");
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    path_ = name.data();
    // A body cut short on disk would be scanned as if it were whole.
    bool saved = body->Save(fd) == body->size && (mode == 0600 || fchmod(fd, mode) == 0);
    // A write error may surface only at close, so a failure here also discards the file.
    if (close(fd) != 0) saved = false;
    if (!saved) {
        unlink(path_.c_str());
        path_.clear();
    }
    return saved;
}
