// The configuration document: reading it from a file or a URL into the
// sections, and writing the sections back.
#pragma once

#include <tinyxml2.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

// The configuration document; null before the first load. Guarded by
// documentlock, which is taken before any section lock.
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern std::mutex documentlock;
extern time_t documentsynctime;

// The root element of the configuration document.
constexpr char CONFIG_ROOT[] = "zelvantor";

// Fetches url into body; false on no response or a status other than 200,
// or with why in error when the fetcher knows better ("refused: ...").
// Set only where a fetched configuration's signature can be checked against
// a sync key; while it is unset every URL load is refused.
extern bool (*config_fetch)(const char* url, std::string* body, std::string* error);

// 1 when loaded, 0 when not (the reason logged). replace non-zero empties
// every item list first. replace 3 is start-up's load, where a flawed value
// or rules a section refuses end the process; in any other load they fail
// that load with no lock left held. Root elements that name no section are
// logged.
int config_load(int replace, const char* name);
// A name that nothing on disk bears and that splits at ':' into two
// non-empty pieces or more is a URL.
bool config_name_is_url(const char* name);
int config_url_load(const char* name, int replace);
// Rebuilds the document from the sections; the caller holds documentlock.
// With no document yet, a fresh one is made.
void config_xml_build();
// Writes the rebuilt document to path atomically; false when not written,
// and then the file at path is as it was. Symbolic links are followed to
// the file they name, existing or not; a target that exists and is not a
// regular file is refused. A new file gets mode 0600, a replaced one keeps
// its mode and, where the saver may, its owner.
bool config_save(const char* path);

// Parses a configuration received as text (a URL's body, a master's copy)
// the way files are read; null when it is not well-formed or its root is not
// "zelvantor", with the reason in error.
std::unique_ptr<tinyxml2::XMLDocument> config_document_parse(const char* text, std::string* error);

// The root "zelvantor" and then its child named name; ConfigError when there
// is no such child. A missing document or root is a programming error here
// (loads refuse such documents) and ends the process.
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument* document, const std::string& name);

// A cursor over the elements of one section in the document.
class XmlElement
{
public:
    tinyxml2::XMLElement* element = nullptr; // null: none selected
    std::string section;
    std::string name; // the item element name, "" for the section element

    // The section's element; ConfigError when it has none.
    XmlElement(tinyxml2::XMLDocument* document, const std::string& section);
    // The first item element called name of the section's element, if any.
    XmlElement(tinyxml2::XMLDocument* document, const std::string& section,
               const std::string& name);

    bool full() const { return element != nullptr; }
    // On to the next sibling of the same name; false when there is none.
    bool next();
    // The first child named field, or null.
    const tinyxml2::XMLElement* child(const std::string& field) const;
    // The text of the child named field, as written; "" when missing or
    // empty.
    std::string string_read(const std::string& field) const;
    // The child's "active" attribute: absent or "true" is true, "false" is
    // false (any case). ConfigError for a missing child or another value.
    bool check_active(const std::string& field) const;
    const std::string& section_get() const { return section; }
    const std::string& element_get() const { return name; }
};
