// Test helpers for configuration sections: a section class without rules,
// a scope that puts a section file in force, one that puts a general section
// in force, and checks of a section file's declarations against the
// positions and types the code reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "general.h"
#include "log.h"
#include "misc.h"
#include "seams.h"
#include "section.h"
#include "test_support.h"

// A section with no rules of its own: builds any declaration.
class PlainSection : public Section
{
public:
    explicit PlainSection(const std::string& name, int lockkind = SECTION_RWLOCK)
        : Section(name, lockkind)
    {
    }
    void update() override { updates++; }

    int updates = 0;
};

// For the length of a test: the file at path is the section file in force,
// and the registry is put back as it was; the sections built through the
// scope are destroyed with it.
class SectionFileScope
{
public:
    explicit SectionFileScope(const std::string& path)
        : previous_xml_(sectionxml), previous_map_(Section::map)
    {
        std::string error;
        document_ = xml_document_read(path.c_str(), &error);
        EXPECT_NE(document_, nullptr) << path << ": " << error;
        sectionxml = document_.get();
    }
    ~SectionFileScope()
    {
        Section::map = previous_map_;
        sectionxml = previous_xml_;
    }
    SectionFileScope(const SectionFileScope&) = delete;
    SectionFileScope& operator=(const SectionFileScope&) = delete;

    bool loaded() const { return document_ != nullptr; }

    PlainSection& build(const std::string& name, int lockkind = SECTION_RWLOCK)
    {
        built_.push_back(std::make_unique<PlainSection>(name, lockkind));
        return *built_.back();
    }

    // The names of the sections the file declares, in document order.
    std::vector<std::string> declared() const
    {
        std::vector<std::string> names;
        const tinyxml2::XMLElement* root =
            document_ ? document_->FirstChildElement("section") : nullptr;
        for (const tinyxml2::XMLElement* declaration = root ? root->FirstChildElement() : nullptr;
             declaration; declaration = declaration->NextSiblingElement()) {
            names.push_back(declaration->Name());
        }
        return names;
    }

private:
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    tinyxml2::XMLDocument* previous_xml_;
    std::map<std::string, Section*> previous_map_;
    std::vector<std::unique_ptr<PlainSection>> built_;
};

// For the length of a test: the shipped section file is in force and a
// general section built from it is general_section; the section pointer and
// the line-length hook the section installs are put back at the end.
class GeneralScope
{
public:
    GeneralScope()
        : file_(ZV_SOURCE_DIR "/data/section.xml"), saved_section_(general_section),
          saved_linelength_(subsystem_hooks.linelength_get)
    {
        general_section = &section_;
    }
    ~GeneralScope()
    {
        general_section = saved_section_;
        subsystem_hooks.linelength_get = saved_linelength_;
    }
    GeneralScope(const GeneralScope&) = delete;
    GeneralScope& operator=(const GeneralScope&) = delete;

    GeneralSection& section() { return section_; }
    // Loads one more entry, enabled, with the given fields; the globals take
    // their declared defaults.
    void entry_add(FIELD_TEXTS texts)
    {
        texts.emplace_back(GENERAL_ENABLED, "true");
        EXPECT_EQ(item_load(section_, GENERAL_ENTRIES, texts), 1);
    }
    // Rebuilds the entries from the items, as the end of a load does.
    void rebuild()
    {
        WriteLock lock(section_);
        section_.update();
    }

private:
    SectionFileScope file_;
    GeneralSection* saved_section_;
    int (*saved_linelength_)();
    GeneralSection section_;
};

// The types of a field list, by position, against what the code expects.
inline void expect_field_types(const FieldVector& fields, const std::vector<int>& expected,
                               const std::string& where)
{
    EXPECT_EQ(fields.size(), expected.size()) << where << ": number of fields";
    for (size_t i = 0; i < fields.size() && i < expected.size(); i++) {
        EXPECT_EQ(fields[i].type, expected[i])
            << where << " field " << i << " (" << fields[i].name << ") is "
            << Field::type_text(fields[i].type) << ", the code reads "
            << Field::type_text(expected[i]);
    }
}

// Checks a section's declared field types by position: its globals, then
// each subsection's template in declaration order.
inline void expect_section_types(const Section& section, const std::vector<int>& globals,
                                 const std::vector<std::vector<int>>& subsections)
{
    expect_field_types(section.globals, globals, section.name + " globals");
    EXPECT_EQ(section.subsections.size(), subsections.size())
        << section.name << ": number of subsections";
    for (size_t k = 0; k < section.subsections.size() && k < subsections.size(); k++) {
        const Subsection& subsection = section.subsections[k];
        expect_field_types(subsection.fields, subsections[k],
                           section.name + " subsection " + std::to_string(k) + " (" +
                               subsection.name + ")");
    }
}

// A list given by named positions, so a table says which field or item list
// of the code it means: the values in position order, whatever order they
// are stated in. A position left out, stated twice or past the end keeps the
// filler, which no declaration matches.
template <typename T> struct AT_POSITION {
    size_t position;
    T value;
};

template <typename T>
std::vector<T> by_position(std::initializer_list<AT_POSITION<T>> entries, const T& filler)
{
    std::vector<T> list(entries.size(), filler);
    for (const AT_POSITION<T>& entry : entries)
        if (entry.position < list.size()) list[entry.position] = entry.value;
    return list;
}

// No field type: what a field list's check reports as "unknown".
constexpr int NO_TYPE = -1;

inline std::vector<int> types_at(std::initializer_list<AT_POSITION<int>> fields)
{
    return by_position(fields, NO_TYPE);
}

inline std::vector<std::vector<int>>
subsections_at(std::initializer_list<AT_POSITION<std::vector<int>>> subsections)
{
    return by_position(subsections, std::vector<int>{NO_TYPE});
}

// One row of a table of sections: its name and the types the code reads.
struct SECTION_TYPES {
    std::string name;
    std::vector<int> globals;
    std::vector<std::vector<int>> subsections;
};

// Builds each section of the table from the section file at path and checks
// its types.
inline void expect_section_file_types(const std::string& path,
                                      const std::vector<SECTION_TYPES>& table)
{
    SectionFileScope scope(path);
    if (!scope.loaded()) return;
    std::vector<std::string> declared = scope.declared();
    for (const SECTION_TYPES& row : table) {
        if (std::find(declared.begin(), declared.end(), row.name) == declared.end()) {
            ADD_FAILURE() << path << " declares no section " << row.name;
            continue;
        }
        expect_section_types(scope.build(row.name), row.globals, row.subsections);
    }
}

// Why a field's default would not load back from a saved configuration;
// empty when it would. Select fields must name a declared list.
inline std::string field_default_problem(const Field& field)
{
    auto refuses = [&field](auto parser) {
        try {
            parser(field.raw);
            return false;
        } catch (const ConfigError&) {
            return true;
        }
    };
    bool refused = false;
    switch (field.type) {
    case Field::INT:
        refused = refuses(string_to_int);
        break;
    case Field::UINT:
        refused = refuses(string_to_uint);
        break;
    case Field::DOUBLE:
        refused = refuses(string_to_double);
        break;
    case Field::FILE_SIZE:
        refused = refuses(string_to_filesize);
        break;
    case Field::LONG_FILE_SIZE:
        refused = refuses(string_to_longfilesize);
        break;
    case Field::BOOL:
        // What the configuration file accepts, not only what the section
        // file tolerates: a saved default must load again.
        refused = field.raw != "true" && field.raw != "false" && field.raw != "TRUE" &&
                  field.raw != "FALSE";
        break;
    case Field::IP_RANGE_LIST:
        refused = refuses([](const std::string& t) { return IpRangeList(t); });
        break;
    case Field::PORT_RANGE_LIST:
        refused = refuses([](const std::string& t) { return PortRangeList(t); });
        break;
    case Field::INT_RANGE:
        if (field.min > field.max) return "bounds in reverse order";
        break;
    case Field::STRING_SELECT_ONE:
    case Field::STRING_SELECT_MANY:
    case Field::STRING_RANGE:
        if (field.options.empty()) return "no options (an undeclared select list?)";
        break;
    default:
        break;
    }
    if (refused) return "not " + field.nature();
    if (field.type == Field::STRING_SELECT_ONE) {
        int chosen = 0;
        for (const StringSelect& option : field.options)
            chosen += option.selected;
        if (chosen > 1) return "more than one option chosen by default";
    }
    return "";
}

inline void expect_field_defaults(const FieldVector& fields, const std::string& where)
{
    for (size_t i = 0; i < fields.size(); i++) {
        EXPECT_EQ(field_default_problem(fields[i]), "")
            << where << " field " << i << " (" << fields[i].name << ", "
            << Field::type_text(fields[i].type) << ") default \"" << fields[i].raw << "\"";
    }
}

// Builds every section the file at path declares and checks every field's
// default against its own type. Construction runs in a child first, so a
// defect that would stop the start is reported with its log line.
inline void expect_section_file_valid(const std::string& path)
{
    TempDir dir;
    CHILD_RESULT child = run_logged(dir, [&] {
        SectionFileScope scope(path);
        if (!scope.loaded()) _exit(3);
        for (const std::string& name : scope.declared())
            scope.build(name);
        _exit(0);
    });
    ASSERT_TRUE(child.exited && child.status == 0) << path << " does not build:\n"
                                                   << native_log(dir);

    SectionFileScope scope(path);
    std::vector<std::string> declared = scope.declared();
    EXPECT_FALSE(declared.empty()) << path << " declares no section";
    for (const std::string& name : declared) {
        PlainSection& section = scope.build(name);
        expect_field_defaults(section.globals, name + " globals");
        for (const Subsection& subsection : section.subsections) {
            expect_field_defaults(subsection.fields, name + " subsection " + subsection.name);
        }
    }
}
