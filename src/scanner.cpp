#include "scanner.h"

#include "cache.h"
#include "connection.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "profiles.h"
#include "templates.h"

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
        entries.emplace_back(item);
}

const ScannerEntry* ScannerSection::find(const CONNECTION_T* connection) const
{
    if (*enabled == 0 || (connection->bypass & BYPASS_ANTIVIRUS)) return nullptr;
    for (const ScannerEntry& entry : entries)
        if (entry.enabled && profile_find(connection->profiles, entry.profiles)) return &entry;
    return nullptr;
}

int ScannerSection::check_match(CONNECTION_T* connection)
{
    bool found;
    {
        ReadLock lock(*this);
        found = find(connection) != nullptr;
    }
    if (!found) return 0;
    if (connection->cachemap != nullptr && !(connection->flags & CONNECTION_STORING) &&
        cache_section != nullptr && (cache_section->flag_get(connection->cachemap) & CACHE_CLEAN)) {
        putlog(kind_.checked_level, "%s", kind_.checked_line);
        return 0;
    }
    return 1;
}

std::string ScannerSection::template_choose(const ScannerEntry& entry) const
{
    if (!entry.template_name.empty()) return entry.template_name;
    if (!default_template->empty()) return *default_template;
    return "virus";
}

int ScannerSection::block(CONNECTION_T* connection, const std::string& template_name,
                          const char* virus)
{
    connection->variables["AVSCANNER"] = kind_.avscanner;
    connection->variables["VIRUSNAME"] = virus;
    LogEntry& entry = connection->logentry;
    entry.filter_name = kind_.filter_name;
    entry.filter_reason = virus;
    // The response is blocked whatever the page: a missing template must
    // not leave the client without an answer.
    if (template_section->send(template_name.c_str(), connection, kind_.status) == 0 &&
        template_name != "virus")
        template_section->send("virus", connection, kind_.status);
    return 1;
}

void scan_verdict_record(CONNECTION_T* connection, ScanVerdict verdict)
{
    if (verdict == SCAN_CLEAN) connection->scan_verdicts |= SCAN_VERDICT_CLEAN;
    if (verdict == SCAN_ERROR) connection->scan_verdicts |= SCAN_VERDICT_ERROR;
}

int scan_found_clean(const CONNECTION_T* connection)
{
    return connection->scan_verdicts == SCAN_VERDICT_CLEAN ? 1 : 0;
}
