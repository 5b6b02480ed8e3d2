#include "xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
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

bool (*config_fetch)(const char* url, std::string* body, std::string* error) = nullptr;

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
    auto made = std::make_unique<XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    made->InsertEndChild(made->NewDeclaration());
    made->InsertEndChild(made->NewElement(CONFIG_ROOT));
    return made;
}

// A root child that names no section is most likely a typo of one.
void unknown_sections_log(const XMLDocument& loaded)
{
    std::set<std::string> reported;
    for (const XMLElement* child = loaded.FirstChildElement(CONFIG_ROOT)->FirstChildElement();
         child; child = child->NextSiblingElement()) {
        if (Section::map.count(child->Name()) != 0) continue;
        if (reported.insert(child->Name()).second)
            putlog(LOGLEVEL_WARNING, "configuration: unknown section %s ignored", child->Name());
    }
}

// Every section in registry order; false when a flawed value ended the
// load. A section that throws ConfigError keeps what it loaded so far.
bool sections_load(XMLDocument* loaded, int replace)
{
    unknown_sections_log(*loaded);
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
    // Start-up ends on a 0 itself, with the reason logged.
    return loaded ? 1 : 0;
}

// As many links as the kernel follows in one path.
constexpr int SYMLINK_HOPS_MAX = 40;

// The file a save replaces: the end of a chain of symbolic links, even one
// that does not exist yet, so that the rename does not turn a link into a
// file. False on a loop.
bool save_target(const char* path, std::string* target)
{
    std::string current = path;
    for (int hop = 0; hop < SYMLINK_HOPS_MAX; hop++) {
        char link[PATH_MAX];
        ssize_t length = readlink(current.c_str(), link, sizeof link - 1);
        if (length < 0) {
            // Not a link (or not there): this is the file.
            *target = current;
            return true;
        }
        link[length] = '\0';
        size_t slash = current.rfind('/');
        current = link[0] == '/' || slash == std::string::npos
                      ? std::string(link)
                      : current.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    return false;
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

void save_error_log(const char* path, const char* reason)
{
    putlog(LOGLEVEL_ERROR, "configuration not saved to %s: %s", path, reason);
}

// Replaces the file at path with data as a whole or not at all: written to
// a temporary file beside it, synced and renamed over it. A new file gets
// mode 0600, a replaced one keeps its mode and, where it can, its owner;
// anything but a regular file is left alone. Errors are logged.
bool file_replace(const char* path, const char* data, size_t length)
{
    if (*path == '\0') {
        putlog(LOGLEVEL_ERROR, "configuration not saved: no file name");
        return false;
    }
    std::string target;
    if (!save_target(path, &target)) {
        save_error_log(path, errno_text(errno).c_str());
        return false;
    }
    struct stat previous;
    bool replacing = stat(target.c_str(), &previous) == 0;
    if (replacing && !S_ISREG(previous.st_mode)) {
        save_error_log(path, "not a regular file");
        return false;
    }
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directory + "." + base + ".XXXXXX";

    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        save_error_log(path, errno_text(errno).c_str());
        return false;
    }
    // Only root may give a file away: for anyone else this is a no-op or
    // refused, and the file stays the saver's.
    if (replacing) (void)fchown(fd, previous.st_uid, previous.st_gid);
    mode_t mode = replacing ? (previous.st_mode & 07777) : 0600;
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
        save_error_log(path, errno_text(error).c_str());
        return false;
    }
    directory_sync(directory);
    return true;
}

} // namespace

// A name is a URL when nothing of that name exists on disk and splitting
// it at ':', empty pieces dropped, gives two pieces or more.
bool config_name_is_url(const char* name)
{
    struct stat status;
    if (lstat(name, &status) == 0) return false;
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

const XMLElement* XmlElement::child(const std::string& field) const
{
    return element ? element->FirstChildElement(field.c_str()) : nullptr;
}

std::string XmlElement::string_read(const std::string& field) const
{
    const XMLElement* found = child(field);
    const char* text = found ? found->GetText() : nullptr;
    return text ? text : "";
}

bool XmlElement::check_active(const std::string& field) const
{
    const XMLElement* found = child(field);
    if (found == nullptr) throw ConfigError();
    const char* active = found->Attribute("active");
    if (active == nullptr || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}

std::unique_ptr<XMLDocument> config_document_parse(const char* text, std::string* error)
{
    auto parsed = std::make_unique<XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (parsed->Parse(text) != tinyxml2::XML_SUCCESS) {
        *error = xml_error_text(*parsed);
        return nullptr;
    }
    if (!root_check(*parsed, error)) return nullptr;
    return parsed;
}

int config_load(int replace, const char* name)
{
    if (config_name_is_url(name)) return config_url_load(name, replace);
    std::string error;
    std::unique_ptr<XMLDocument> parsed =
        xml_document_read(name, &error, tinyxml2::PRESERVE_WHITESPACE);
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
    if (url == nullptr) {
        putlog(LOGLEVEL_ERROR, "configuration %s not loaded: no such file, and not a URL", name);
        return 0;
    }
    if (config_fetch == nullptr) {
        // A configuration can name programs to run: one from the network is
        // taken only with a signature, and there is no key to check one.
        putlog(LOGLEVEL_ERROR,
               "configuration from %s refused: a configuration by URL must be signed, and no "
               "sync key is set",
               url->host);
        return 0;
    }
    std::string body;
    std::string why;
    if (!config_fetch(cut.c_str(), &body, &why)) {
        // The URL may carry a password: only its host goes to the log.
        putlog(LOGLEVEL_ERROR, "configuration from %s %s", url->host,
               why.empty() ? "not loaded: no answer, or an answer other than 200" : why.c_str());
        return 0;
    }
    std::string error;
    std::unique_ptr<XMLDocument> parsed = config_document_parse(body.c_str(), &error);
    if (parsed == nullptr) {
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
