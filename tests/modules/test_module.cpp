// An add-on module for the module tests, built under several names: it
// declares the section "audit", logs every request its REQCHECK processor
// sees, and uses the operations the proxy offers to modules. ZV_MODULE names
// the module; ZV_MODULE_FAILS makes its entry point register and then fail;
// ZV_MODULE_NO_ENTRY leaves the entry point out.
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "registry.h"
#include "section.h"

#define ZV_JOIN(a, b) a##b
#define ZV_ENTRY(name) ZV_JOIN(name, _load)

namespace
{

class AuditSection : public Section
{
public:
    AuditSection() : Section("audit", SECTION_RWLOCK) {}
    void update() override
    {
        Field field = globals[1];
        std::string shown;
        for (const std::string& word : field.strings)
            StringList::display(word, shown);
        field.zero();
        putlog(LOGLEVEL_MODULE, "audit: words %s zeroed to %zu", shown.c_str(),
               field.strings.size());
    }
};

[[maybe_unused]] int module_reqcheck(CONNECTION_T* connection, Filebuf*)
{
    putlog(LOGLEVEL_MODULE, "audit: checked %s", connection->request->url);
    return 0;
}

} // namespace

#ifndef ZV_MODULE_NO_ENTRY
extern "C" bool ZV_ENTRY(ZV_MODULE)()
{
    processors.Add(module_reqcheck, PROCESSOR_REQCHECK);
#ifdef ZV_MODULE_FAILS
    return false;
#else
    auto* section = new AuditSection();
    Filebuf row;
    section->display_enabled(&row);
    std::string copied;
    StringList::get_strlist("kept", copied);
    bool found = section->subsections[0].items.find("none") != nullptr;
    try {
        throw InterfaceError("audit: ready, %s, found %d", copied.c_str(), found);
    } catch (const InterfaceError& error) {
        putlog(LOGLEVEL_MODULE, "%s, row %d", error.message().c_str(), row.size > 0);
    }
    return true;
#endif
}
#endif
