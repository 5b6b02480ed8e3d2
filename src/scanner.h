// The family of virus-scanner sections: entries chosen by profile, the
// processor that asks for the body to be held whole, the choice of the virus
// page and the block step. Each scanner adds only its daemon conversation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "section.h"
#include "values.h"

class Filebuf;
struct CONNECTION_T;

// Field positions common to every scanner entry.
enum { SCANNER_ENABLED, SCANNER_COMMENT, SCANNER_PROFILES, SCANNER_TEMPLATE };
// Position of the global field every scanner section starts with, and of
// the entry list.
enum { SCANNER_GLOBAL_ENABLED };
enum { SCANNER_ENTRIES };

// One scanner entry; copies of its item's values.
struct ScannerEntry {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string template_name;

    explicit ScannerEntry(const Item& item);
    virtual ~ScannerEntry() = default;
};

// What one member of the family shows and logs.
struct ScannerKind {
    const char* avscanner;   // the AVSCANNER template variable
    const char* filter_name; // LogEntry::filter_name of a block
    int status;              // status of the virus page
    size_t template_field;   // global field of the default template
    int checked_level;       // level of the "already checked" line
    const char* checked_line;
};

// How a scan ended. The response passes on anything but a virus; only a
// real clean verdict lets the cache skip later scans of the object.
enum ScanVerdict { SCAN_CLEAN, SCAN_VIRUS, SCAN_ERROR };

class ScannerSection : public Section
{
public:
    // Rebuilds the entries, one per item, disabled ones included.
    void update() override;

    // The first enabled entry fitting the connection's profiles; none when
    // the section is off or the request bypasses the antivirus check. The
    // caller holds the read lock.
    const ScannerEntry* find(const CONNECTION_T* connection) const;
    // 1 when the body should be held for scanning.
    int check_match(CONNECTION_T* connection);
    // The page for a virus: the entry's template, else the section's
    // default, else "virus". The caller holds the read lock.
    std::string template_choose(const ScannerEntry& entry) const;
    // Sets the page variables and log fields of a found virus and sends the
    // page; a template that cannot be sent falls back to "virus". 1.
    int block(CONNECTION_T* connection, const std::string& template_name, const char* virus);
    // The same where the daemon may give no name: a null virus leaves
    // VIRUSNAME unset, a null reason the log entry's reason.
    int block(CONNECTION_T* connection, const std::string& template_name, const char* virus,
              const char* reason);

    // Read under the read lock.
    const int* enabled;
    const std::string* default_template;
    std::list<std::unique_ptr<ScannerEntry>> entries;

protected:
    ScannerSection(const char* name, const ScannerKind& kind);
    // One entry of an item; a scanner whose entries hold more makes its own.
    virtual std::unique_ptr<ScannerEntry> entry_make(const Item& item) const;

private:
    const ScannerKind& kind_;
};

// The longest Unix socket path a scanner uses; a longer one is cut there.
constexpr size_t SCANNER_SOCKET_PATH_MAX = 107;
// A connected non-blocking descriptor to a daemon's Unix socket, or -1. A
// local connect completes at once or not at all, so it never waits.
int scanner_unix_connect(const std::string& path);

// A body saved for a daemon that reads it from disk: "zvXXXXXX" in the
// general section's temporary directory, removed when this goes.
class ScanFile
{
public:
    ScanFile() = default;
    ~ScanFile();
    ScanFile(const ScanFile&) = delete;
    ScanFile& operator=(const ScanFile&) = delete;

    // Makes the file, its path formatted into path_max bytes (a directory
    // too long for them leaves no unique part, so no file), gives it mode
    // and saves the body whole; false when no file is left.
    bool save(const Filebuf* body, size_t path_max, mode_t mode = 0600);
    const std::string& path() const { return path_; }
    // Removes the file now.
    void remove();

private:
    std::string path_;
};

// 1 when the connection serves a cached object that was found clean when it
// was stored, and is not storing it anew.
int scanner_cached_clean(const CONNECTION_T* connection);

// Records a scan's verdict on the connection's present response.
void scan_verdict_record(CONNECTION_T* connection, ScanVerdict verdict);
// 1 when some scanner found the response clean and none failed.
int scan_found_clean(const CONNECTION_T* connection);
