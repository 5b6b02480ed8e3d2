#include "modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "global.h"
#include "log.h"
#include "section.h"
#include "wrappers.h"

namespace
{

// Paths and the entry point's name are cut to this many characters.
constexpr size_t MODULE_TEXT_MAX = 254;

// The module's section file is the one in force while its entry point runs;
// the previous one comes back on every path.
class SectionFileSwap
{
public:
    explicit SectionFileSwap(tinyxml2::XMLDocument* document) : saved_(sectionxml)
    {
        sectionxml = document;
    }
    ~SectionFileSwap() { sectionxml = saved_; }
    SectionFileSwap(const SectionFileSwap&) = delete;
    SectionFileSwap& operator=(const SectionFileSwap&) = delete;

private:
    tinyxml2::XMLDocument* saved_;
};

// Code that runs inside the proxy must be what root or the proxy's own user
// put there: owned by one of them and writable by nobody else.
bool trusted(const char* path, const struct stat& status)
{
    bool owner = status.st_uid == 0 || status.st_uid == geteuid();
    if (owner && !(status.st_mode & (S_IWGRP | S_IWOTH))) return true;
    putlog(LOGLEVEL_MODULE | LOGLEVEL_SECURITY,
           "module: %s skipped: it must be owned by root or the proxy's user and not writable by "
           "group or others",
           path);
    return false;
}

bool trusted_path(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0) return true; // a missing file fails where it is opened
    return trusted(path, status);
}

std::string cut(std::string text)
{
    if (text.size() > MODULE_TEXT_MAX) text.resize(MODULE_TEXT_MAX);
    return text;
}

// The module name of a file name, or "" when the file is no module: the text
// after the last '.' must be exactly "so".
std::string module_name(const std::string& file)
{
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || file.compare(dot, std::string::npos, ".so") != 0) return "";
    std::string name = file.substr(0, dot);
    if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
    return name;
}

using SectionPointers = std::map<std::string, Section*>;

// A module section named like one that was there replaces it in the map; the
// one it replaced keeps its processors but is never loaded again.
void replaced_sections_log(const SectionPointers& before, const char* path)
{
    for (const auto& [name, section] : Section::map) {
        auto earlier = before.find(name);
        if (earlier != before.end() && earlier->second != section)
            putlog(LOGLEVEL_WARNING, "module: %s replaces the section %s", path, name.c_str());
    }
}

} // namespace

bool module_load(const char* name, const char* path, const char* xmlpath)
{
    void* object = dlopen(path, RTLD_GLOBAL | RTLD_LAZY);
    if (object == nullptr) {
        putlog(LOGLEVEL_MODULE, "error: %s failed to load %s", dlerror(), path);
        return false;
    }
    std::string entry_name = cut(std::string(name) + "_load");
    dlerror();
    auto entry = reinterpret_cast<bool (*)()>(dlsym(object, entry_name.c_str()));
    if (entry == nullptr) {
        const char* reason = dlerror();
        putlog(LOGLEVEL_MODULE, "error: %s loading %s ",
               reason != nullptr ? reason : "no entry point", path);
        return false;
    }
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> document = xml_document_read(xmlpath, &error);
    if (document == nullptr) {
        putlog(LOGLEVEL_ERROR, "module: Error: %s when parsing %s", error.c_str(), xmlpath);
        dlclose(object);
        return false;
    }
    SectionPointers before = Section::map;
    bool loaded;
    {
        SectionFileSwap swap(document.get());
        loaded = entry();
    }
    replaced_sections_log(before, path);
    // What the entry point registered stays registered, so its code stays
    // mapped even when it reported failure.
    if (loaded)
        putlog(LOGLEVEL_MODULE, "loaded %s", path);
    else
        putlog(LOGLEVEL_MODULE, "error: failed to load %s", path);
    return loaded;
}

void modules_load()
{
    DIR* directory = s_opendir(moduledir);
    if (directory == nullptr) {
        putlog(LOGLEVEL_MODULE, "error: cannot read module directory %s", moduledir);
        return;
    }
    struct stat directory_status;
    if (fstat(dirfd(directory), &directory_status) != 0 || !trusted(moduledir, directory_status)) {
        closedir(directory);
        return;
    }
    while (const struct dirent* entry = readdir(directory)) {
        std::string file = entry->d_name;
        if (file == "." || file == "..") continue;
        std::string name = module_name(file);
        if (name.empty()) continue;
        std::string path = cut(std::string(moduledir) + file);
        std::string xmlpath = cut(std::string(moduledir) + name + ".xml");
        struct stat status;
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!trusted(path.c_str(), status) || !trusted_path(xmlpath.c_str())) continue;
        module_load(name.c_str(), path.c_str(), xmlpath.c_str());
    }
    closedir(directory);
}
