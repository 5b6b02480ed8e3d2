#include "xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "global.h"
#include "log.h"
#include "mem.h"
#include "seams.h"
#include "section.h"
#include "url.h"
#include "values.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::unique_ptr<XMLDocument> document;
std::mutex documentlock;
time_t documentsynctime = 0;

bool (*config_fetch)(const char* url, std::string* body) = nullptr;

namespace
{

// A URL given for loading is cut to this many characters.
constexpr size_t URL_LENGTH_MAX = 254;

// A well-formed document of another kind must not replace the
// configuration: loading it would end the process.
bool root_check(const XMLDocument& parsed, std::string* error)
{
    if (parsed.FirstChildElement(CONFIG_ROOT) != nullptr) return true;
    *error = std::string("the root element is not \"") + CONFIG_ROOT + "\"";
    return false;
}

std::unique_ptr<XMLDocument> fresh_document()
{
    auto made = std::make_unique<XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    made->InsertEndChild(made->NewDeclaration());
    made->InsertEndChild(made->NewElement(CONFIG_ROOT));
    return made;
}

// Every section in registry order; false when a flawed value ended the
// load. A section that throws ConfigError keeps what it loaded so far.
bool sections_load(XMLDocument* loaded, int replace)
{
    for (auto& entry : Section::map) {
        try {
            entry.second->load(loaded, replace);
        } catch (const ConfigError&) {
        } catch (const FlawedValue&) {
            return false;
        }
    }
    return true;
}

// Makes a parsed document the configuration and loads every section from
// it. After a flawed value the previous document stays, the sections loaded
// before the flawed one keep their new values, and start-up ends.
int document_install(std::unique_ptr<XMLDocument> parsed, int replace, bool stamp)
{
    bool loaded;
    {
        std::lock_guard<std::mutex> lock(documentlock);
        std::swap(document, parsed);
        loaded = sections_load(document.get(), replace);
        if (!loaded) std::swap(document, parsed);
        // Even a load that stopped part-way has changed sections.
        if (stamp && !slave) documentsynctime = clock_now();
    }
    // Start-up does not run on a half-loaded configuration.
    ASSERT(loaded || replace != 3);
    return loaded ? 1 : 0;
}

// The file a save replaces: the target of a symbolic link rather than the
// link, so that the rename does not turn the link into a file.
std::string save_target(const char* path)
{
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return path;
    std::string target = resolved;
    free(resolved);
    return target;
}

// Fsyncs a directory, so that a rename in it survives a crash. Best effort:
// the file is in place whether this works or not.
void directory_sync(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Replaces the file at path with data as a whole or not at all: written to
// a temporary file beside it, synced and renamed over it. A new file gets
// mode 0600, a replaced one keeps its mode. Errors are logged.
bool file_replace(const char* path, const char* data, size_t length)
{
    if (*path == '\0') {
        putlog(LOGLEVEL_ERROR, "configuration not saved: no file name");
        return false;
    }
    std::string target = save_target(path);
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directory + "." + base + ".XXXXXX";

    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        putlog(LOGLEVEL_ERROR, "configuration not saved to %s: %s", path,
               errno_text(error).c_str());
        return false;
    }
    struct stat previous;
    mode_t mode = stat(target.c_str(), &previous) == 0 ? (previous.st_mode & 07777) : 0600;
    bool written = fchmod(fd, mode) == 0 && log_write_all(fd, data, length) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), target.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        putlog(LOGLEVEL_ERROR, "configuration not saved to %s: %s", path,
               errno_text(error).c_str());
        return false;
    }
    directory_sync(directory);
    return true;
}

} // namespace

// A name is a URL when splitting it at ':', empty pieces dropped, gives two
// pieces or more.
bool config_name_is_url(const char* name)
{
    int pieces = 0;
    bool in_piece = false;
    for (const char* c = name; *c != '\0'; c++) {
        if (*c == ':') {
            in_piece = false;
        } else if (!in_piece) {
            in_piece = true;
            pieces++;
        }
    }
    return pieces >= 2;
}

XMLElement* section_select(XMLDocument* from, const std::string& name)
{
    XMLElement* root = from ? from->FirstChildElement(CONFIG_ROOT) : nullptr;
    ASSERT(root != nullptr);
    XMLElement* element = root->FirstChildElement(name.c_str());
    if (element == nullptr) throw ConfigError();
    return element;
}

XmlElement::XmlElement(XMLDocument* from, const std::string& section)
    : element(section_select(from, section)), section(section)
{
}

XmlElement::XmlElement(XMLDocument* from, const std::string& section, const std::string& name)
    : section(section), name(name)
{
    element = section_select(from, section)->FirstChildElement(name.c_str());
}

bool XmlElement::next()
{
    if (element != nullptr) element = element->NextSiblingElement(name.c_str());
    return element != nullptr;
}

std::string XmlElement::string_read(const std::string& field) const
{
    const XMLElement* child = element ? element->FirstChildElement(field.c_str()) : nullptr;
    const char* text = child ? child->GetText() : nullptr;
    return text ? text : "";
}

bool XmlElement::check_active(const std::string& field) const
{
    const XMLElement* child = element ? element->FirstChildElement(field.c_str()) : nullptr;
    if (child == nullptr) throw ConfigError();
    const char* active = child->Attribute("active");
    if (active == nullptr || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}

std::unique_ptr<XMLDocument> config_document_parse(const char* text, std::string* error)
{
    auto parsed = std::make_unique<XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    if (parsed->Parse(text) != tinyxml2::XML_SUCCESS) {
        const char* description = parsed->ErrorStr();
        *error = description ? description : "";
        return nullptr;
    }
    if (!root_check(*parsed, error)) return nullptr;
    return parsed;
}

int config_load(int replace, const char* name)
{
    if (config_name_is_url(name)) return config_url_load(name, replace);
    std::string error;
    std::unique_ptr<XMLDocument> parsed = xml_document_read(name, &error);
    if (parsed == nullptr || !root_check(*parsed, &error)) {
        putlog(LOGLEVEL_ERROR, "configuration file %s not loaded: %s", name, error.c_str());
        return 0;
    }
    return document_install(std::move(parsed), replace, true);
}

int config_url_load(const char* name, int replace)
{
    std::string cut(name, strnlen(name, URL_LENGTH_MAX));
    std::unique_ptr<URL, void (*)(URL*)> url(url_parse(cut.c_str()), url_free);
    if (url == nullptr) return 0;
    std::string body;
    if (config_fetch == nullptr || !config_fetch(cut.c_str(), &body)) return 0;
    std::string error;
    std::unique_ptr<XMLDocument> parsed = config_document_parse(body.c_str(), &error);
    if (parsed == nullptr) {
        // The URL may carry a password: only its host goes to the log.
        putlog(LOGLEVEL_ERROR, "configuration from %s not loaded: %s", url->host, error.c_str());
        return 0;
    }
    return document_install(std::move(parsed), replace, false);
}

void config_xml_build()
{
    // A slave without a configuration file has no document before its
    // first sync.
    if (document == nullptr || document->FirstChildElement(CONFIG_ROOT) == nullptr)
        document = fresh_document();
    for (auto& entry : Section::map)
        entry.second->save(document.get());
}

bool config_save(const char* path)
{
    std::lock_guard<std::mutex> lock(documentlock);
    config_xml_build();
    tinyxml2::XMLPrinter printer;
    document->Print(&printer);
    return file_replace(path, printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
