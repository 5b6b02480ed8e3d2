/*
 * Has a local daemon scan a response body and blocks the response when a virus is reported.
 * check_and_block copies the matching entry's settings under the read lock, saves the body to a
 * temporary file, asks the daemon about that file and parses the answer into a verdict. The
 * verdict is recorded before any block page is made. The processor callbacks reach the section
 * through the global fprot_section, so it must be set before they run.
 */
#include "fprot.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "connection.h"
#include "fetch.h"
#include "filebuf.h"
#include "log.h"
#include "regexp.h"
#include "registry.h"
#include "url.h"

FProtSection* fprot_section = nullptr;

namespace
{

const ScannerKind FPROT_KIND = {
    "F-Prot",       "f-prot",           202,
    FPROT_TEMPLATE, LOGLEVEL_ANTIVIRUS, "cached file already checked for viruses",
};

// The buffers of the request URL and of the temporary file's path.
constexpr size_t FPROT_TEXT_MAX = 1024;

// The option words after the archive one, in bit order.
constexpr struct {
    int bit;
    const char* word;
} FPROT_WORDS[] = {
    {FPROT_OPTION_PACKED, "-packed%20"},       {FPROT_OPTION_AI, "-ai%20"},
    {FPROT_OPTION_NOHEUR, "-noheur%20"},       {FPROT_OPTION_NOMACRO, "-nomacro%20"},
    {FPROT_OPTION_ONLYMACRO, "-onlymacro%20"},
};

// What one scan needs, copied under the read lock.
struct FProtTarget {
    // Strings of its own, so that nothing here points into the entry once the lock is released.
    std::string template_name;
    std::string options;
};

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;
using ResponsePtr = std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)>;

// The first daemon port that answers; null when none does or the request
// cannot be made.
ResponsePtr daemon_ask(const std::string& path, const std::string& options)
{
    // Ports are tried in ascending order, at most five fetches. The first non-null response ends
    // the search, and its content is not looked at here.
    for (int port = FPROT_PORT_FIRST; port <= FPROT_PORT_LAST; port++) {
        char text[FPROT_TEXT_MAX];
        snprintf(text, sizeof text, "http://127.0.0.1:%d%s?%s-remote-dtd%%20", port, path.c_str(),
                 options.c_str());
        UrlPtr url(url_parse(text), url_free);
        // The texts differ only in the port number, so a failed parse ends the search instead of
        // trying the next port.
        if (!url) return ResponsePtr(nullptr, httpresponse_free);
        ResponsePtr response(http_fetch(url.get(), nullptr), httpresponse_free);
        if (response) return response;
    }
    putlog(LOGLEVEL_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
    return ResponsePtr(nullptr, httpresponse_free);
}

// The declaration with its internal subset; compiled once, shared by every
// thread.
const regex_sub_t* doctype_pattern()
{
    // A local static is initialised once even when several threads arrive together. A null result
    // would be kept too, and fprot_answer_parse then skips the replacement.
    static const regex_sub_t* pattern = reg_sub_compile("<!DOCTYPE[^\\]]*\\]>", 1);
    return pattern;
}

// For a text node Value() is the text, for an element its tag name. The result is never null, so
// it can go straight to strcasecmp; an element without children gives "".
const char* first_child_value(const tinyxml2::XMLElement* element)
{
    const tinyxml2::XMLNode* child = element->FirstChild();
    return child != nullptr && child->Value() != nullptr ? child->Value() : "";
}

} // namespace

FProt::FProt(const Item& item)
    : ScannerEntry(item), archive_depth(item.field(FPROT_ARCHIVE_DEPTH, Field::INT).value),
      options(item.field(FPROT_OPTIONS, Field::INT).value)
{
}

FProtSection::FProtSection() : ScannerSection("fprot", FPROT_KIND)
{
    processors.Add(fprot_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(fprot_buffcheck, PROCESSOR_BUFFCHECK);
}

// The static_cast in check_and_block relies on the section's entries being made here as FProt.
std::unique_ptr<ScannerEntry> FProtSection::entry_make(const Item& item) const
{
    return std::make_unique<FProt>(item);
}

int FProtSection::check_and_block(CONNECTION_T* connection, Filebuf* body)
{
    if (scanner_cached_clean(connection)) return 0;
    FProtTarget target;
    {
        // Covers only the lookup and the copies, so a slow daemon does not keep a writer waiting.
        // entry must not be used after this block.
        ReadLock lock(*this);
        const auto* entry = static_cast<const FProt*>(find(connection));
        if (entry == nullptr) return 0;
        target.template_name = template_choose(*entry);
        target.options = fprot_options_build(entry->options, entry->archive_depth);
    }
    ScanFile file;
    if (!file.save(body, FPROT_TEXT_MAX)) {
        scan_verdict_record(connection, SCAN_ERROR);
        return 0;
    }
    ResponsePtr response = daemon_ask(file.path(), target.options);
    // The daemon gets the path, not the bytes, so the file has to stay until daemon_ask has
    // returned. Removing it here covers every return below.
    file.remove();
    FPROT_FINDING finding;
    ScanVerdict verdict = response ? fprot_answer_parse(response->body, &finding) : SCAN_ERROR;
    scan_verdict_record(connection, verdict);
    if (verdict == SCAN_CLEAN) putlog(LOGLEVEL_ANTIVIRUS, "no viruses detected by F-Prot");
    if (verdict != SCAN_VIRUS) return 0;
    // An infected summary without a detected element is blocked as "unknown"; a detected element
    // without a name takes the path below with a null name.
    if (!finding.detected) {
        putlog(LOGLEVEL_ANTIVIRUS, "detected unknown virus with F-Prot");
        return block(connection, target.template_name, nullptr, "unknown");
    }
    // A detection without a name is blocked without one.
    const char* name = finding.name ? finding.name->c_str() : nullptr;
    if (name != nullptr) putlog(LOGLEVEL_ANTIVIRUS, "detected %s virus with F-Prot", name);
    return block(connection, target.template_name, name, name);
}

int fprot_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return fprot_section->check_match(connection);
}

int fprot_respcheck(CONNECTION_T* connection, Filebuf* body)
{
    return fprot_section->check_and_block(connection, body);
}

std::string fprot_options_build(int options, int archive_depth)
{
    std::string text;
    // Handled apart from the table because it carries a number: options 0x3 with depth 5 give
    // "-archive=5%20-packed%20".
    if (options & FPROT_OPTION_ARCHIVE) text += "-archive=" + std::to_string(archive_depth) + "%20";
    for (const auto& word : FPROT_WORDS)
        if (options & word.bit) text += word.word;
    return text;
}

ScanVerdict fprot_answer_parse(Filebuf* answer, FPROT_FINDING* finding)
{
    if (const regex_sub_t* pattern = doctype_pattern())
        reg_replace(answer, pattern, nullptr, nullptr);
    // Measured after the replacement, which edits the answer in place. strnlen stops at size, so
    // no final NUL is needed, and a null buffer counts as 0 and skips Parse.
    size_t length = answer->data != nullptr ? strnlen(answer->data, size_t(answer->size)) : 0;
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLElement* results = nullptr;
    const tinyxml2::XMLElement* summary = nullptr;
    if (length > 0 && document.Parse(answer->data, length) == tinyxml2::XML_SUCCESS)
        results = document.FirstChildElement("fprot-results");
    if (results != nullptr) summary = results->FirstChildElement("summary");
    // An empty answer, malformed XML, another root element and a missing summary all end here,
    // since each leaves summary null.
    if (summary == nullptr) {
        putlog(LOGLEVEL_ANTIVIRUS, "error parsing F-Prot result XML");
        return SCAN_ERROR;
    }
    if (strcasecmp(first_child_value(summary), "infected") != 0) return SCAN_CLEAN;
    const tinyxml2::XMLElement* detected = results->FirstChildElement("detected");
    finding->detected = detected != nullptr;
    const tinyxml2::XMLElement* name =
        detected != nullptr ? detected->FirstChildElement("name") : nullptr;
    // detected is already set, so a detection without name text leaves name empty and the caller
    // can still tell it from no detection.
    if (name != nullptr && name->GetText() != nullptr) finding->name = name->GetText();
    return SCAN_VIRUS;
}
