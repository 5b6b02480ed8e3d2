#include "section.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "mem.h"
#include "wrappers.h"

using tinyxml2::XMLElement;

tinyxml2::XMLDocument* sectionxml = nullptr;

std::map<std::string, Section*>& Section::map = *new std::map<std::string, Section*>;

std::atomic<int> Item::count{0};

namespace {

struct TYPE_NAME {
    const char* text;
    int type;
};

const TYPE_NAME type_names[] = {
    {"INT", Field::INT},
    {"UINT", Field::UINT},
    {"BOOL", Field::BOOL},
    {"STRING", Field::STRING},
    {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY},
    {"STRING_LIST", Field::STRING_LIST},
    {"IP_RANGE_LIST", Field::IP_RANGE_LIST},
    {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST},
    {"STRING_RANGE", Field::STRING_RANGE},
    {"INT_RANGE", Field::INT_RANGE},
    {"FILE_SIZE", Field::FILE_SIZE},
    {"MULTILINE_STRING", Field::MULTILINE_STRING},
    {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE},
    {"DOUBLE", Field::DOUBLE},
};

// The form keys of the configuration pages are "F%d" in four characters.
constexpr int FIELDS_MAX = 1000;

// The type code of a type text, -1 for an unknown one (case matters).
int type_find(const char* text)
{
    for (const TYPE_NAME& known : type_names) {
        if (strcmp(known.text, text) == 0) return known.type;
    }
    return -1;
}

bool is_select(int type)
{
    return type == Field::STRING_SELECT_ONE || type == Field::STRING_SELECT_MANY ||
           type == Field::STRING_RANGE;
}

int input_width(int type)
{
    switch (type) {
    case Field::STRING:
    case Field::STRING_LIST:
    case Field::IP_RANGE_LIST:
    case Field::PORT_RANGE_LIST:
        return 80;
    case Field::STRING_SELECT_ONE:
    case Field::STRING_SELECT_MANY:
    case Field::STRING_RANGE:
        return 0;
    default:
        return 20;
    }
}

// "section/access/global/allow_first": where a defect lies.
std::string element_path(const XMLElement* element)
{
    std::string path = element->Name();
    for (const tinyxml2::XMLNode* parent = element->Parent(); parent && parent->ToElement();
         parent = parent->Parent()) {
        path = std::string(parent->Value()) + "/" + path;
    }
    return path;
}

// Every defect of a declaration ends the start; the log says where it lies.
void declaration_check(bool sound, const XMLElement* where, const std::string& problem)
{
    if (!sound && where == nullptr) {
        putlog(LOGLEVEL_ERROR, "Invalid section file: %s", problem.c_str());
    } else if (!sound) {
        putlog(LOGLEVEL_ERROR, "Invalid section declaration %s: %s", element_path(where).c_str(),
               problem.c_str());
    }
    ASSERT(sound);
}

// An element that must carry text: an empty one counts as missing.
const char* required_text(const XMLElement* parent, const char* name)
{
    const XMLElement* element = parent->FirstChildElement(name);
    const char* text = element ? element->GetText() : nullptr;
    declaration_check(text != nullptr && *text != '\0', parent,
                      std::string("no text in \"") + name + "\"");
    return text;
}

// An element that must be present but may be empty.
std::string present_text(const XMLElement* parent, const char* name)
{
    const XMLElement* element = parent->FirstChildElement(name);
    declaration_check(element != nullptr, parent, std::string("no \"") + name + "\"");
    const char* text = element->GetText();
    return text ? text : "";
}

// An element that may be left out; empty counts as left out.
const char* optional_text(const XMLElement* parent, const char* name)
{
    const XMLElement* element = parent->FirstChildElement(name);
    const char* text = element ? element->GetText() : nullptr;
    return text != nullptr && *text != '\0' ? text : nullptr;
}

bool optional_flag(const XMLElement* parent, const char* name, bool absent)
{
    const char* text = optional_text(parent, name);
    return text ? strcasecmp(text, "true") == 0 : absent;
}

bool position_matches(const char* n, int position)
{
    if (n == nullptr || *n == '\0') return false;
    try {
        return string_to_int(n) == position;
    } catch (const ConfigError&) {
        return false;
    }
}

// The defaults that construction parses; the other types wait for a load.
void default_parse(Field& field)
{
    switch (field.type) {
    case Field::INT:
        field.value = string_to_int(field.raw);
        break;
    case Field::UINT:
        field.uvalue = string_to_uint(field.raw);
        break;
    case Field::BOOL:
        field.value = strcasecmp(field.raw.c_str(), "true") == 0;
        break;
    case Field::INT_RANGE: {
        Couple bounds(field.raw);
        field.min = string_to_int(bounds.first());
        field.max = string_to_int(bounds.second());
        break;
    }
    case Field::FILE_SIZE:
        field.uvalue = string_to_filesize(field.raw);
        break;
    case Field::LONG_FILE_SIZE:
        field.lvalue = string_to_longfilesize(field.raw);
        break;
    default:
        break;
    }
}

Field field_declaration_read(const XMLElement* declaration, int position,
                             const SelectLists& selectlists)
{
    declaration_check(position < FIELDS_MAX, declaration, "more than 1000 fields");
    declaration_check(position_matches(declaration->Attribute("n"), position), declaration,
                      "attribute \"n\" must be " + std::to_string(position));
    Field field;
    field.enabled = optional_flag(declaration, "enabled", true);
    field.name = declaration->Name();
    field.comment = required_text(declaration, "comment");
    std::string value = present_text(declaration, "value");
    const char* type_text = required_text(declaration, "type");
    field.type = type_find(type_text);
    declaration_check(field.type >= 0, declaration,
                      std::string("unknown type \"") + type_text + "\"");
    field.optional = optional_flag(declaration, "optional", false);
    field.desc = present_text(declaration, "desc");
    field.size = input_width(field.type);
    if (is_select(field.type)) {
        // The value names a select list; an unknown name gives no options.
        auto list = selectlists.find(value);
        if (list != selectlists.end()) field.options = field.options2 = list->second;
    } else {
        field.raw = value;
    }
    bool parsed = true;
    try {
        default_parse(field);
    } catch (const ConfigError&) {
        parsed = false;
    }
    declaration_check(parsed, declaration,
                      "the default \"" + field.raw + "\" is not " + field.nature());
    return field;
}

SelectLists select_lists_read(const XMLElement* select)
{
    SelectLists lists;
    if (select == nullptr) return lists;
    for (const XMLElement* list = select->FirstChildElement(); list;
         list = list->NextSiblingElement()) {
        StringSelectVector options;
        for (const XMLElement* option = list->FirstChildElement(); option;
             option = option->NextSiblingElement()) {
            const char* comment = optional_text(option, "comment");
            const char* desc = optional_text(option, "desc");
            options.emplace_back(option->Name(), comment ? comment : option->Name(),
                                 desc ? desc : "", optional_flag(option, "value", false));
        }
        lists[list->Name()] = options;
    }
    return lists;
}

std::map<std::string, FieldVector> templates_read(const XMLElement* templates_element,
                                                  const SelectLists& selectlists)
{
    std::map<std::string, FieldVector> templates;
    if (templates_element == nullptr) return templates;
    for (const XMLElement* declaration = templates_element->FirstChildElement(); declaration;
         declaration = declaration->NextSiblingElement()) {
        // A name declared twice: the later list counts.
        templates.erase(declaration->Name());
        templates.emplace(declaration->Name(), FieldVector(declaration, selectlists));
    }
    return templates;
}

} // namespace

std::unique_ptr<tinyxml2::XMLDocument> xml_document_read(const char* path, std::string* error)
{
    FILE* file = s_fopen(path, "re");
    if (file == nullptr) {
        char reason[256];
        const char* why = strerror_r(errno, reason, sizeof(reason));
        *error = std::string("cannot open ") + path + ": " + why;
        return nullptr;
    }
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::COLLAPSE_WHITESPACE);
    tinyxml2::XMLError result = document->LoadFile(file);
    fclose(file);
    if (result != tinyxml2::XML_SUCCESS) {
        const char* description = document->ErrorStr();
        *error = description ? description : "";
        return nullptr;
    }
    return document;
}

int Field::type_get(const char* text)
{
    int type = type_find(text);
    ASSERT(type >= 0);
    return type;
}

const char* Field::type_text(int type)
{
    for (const TYPE_NAME& known : type_names) {
        if (known.type == type) return known.text;
    }
    return type == UNIQUE_IDENTIFIER ? "UNIQUE_IDENTIFIER" : "unknown";
}

std::string Field::nature() const
{
    switch (type) {
    case INT:
        return "an integer";
    case UINT:
        return "a positive integer";
    case BOOL:
        return "true or false";
    case STRING:
        return "a string";
    case STRING_SELECT_ONE:
        return "a string among these values : " + possible_values();
    case STRING_SELECT_MANY:
        return "a list of strings among these values : " + possible_values();
    case STRING_LIST:
        return "a string list";
    case IP_RANGE_LIST:
        return "an IP range list (see manual)";
    case PORT_RANGE_LIST:
        return "a port range list (see manual)";
    case STRING_RANGE:
        return "a couple of strings among these values : " + possible_values();
    case INT_RANGE: {
        char text[96];
        snprintf(text, sizeof(text), "a couple of integers between %d and %d inclusive", min, max);
        return text;
    }
    case FILE_SIZE:
    case LONG_FILE_SIZE:
        return "a file size (for example 120, 10K, 1M)";
    case MULTILINE_STRING:
        return "a multi-line string";
    case DOUBLE:
        return "a floating point number";
    default:
        return "";
    }
}

std::string Field::possible_values() const
{
    std::string values;
    for (size_t i = 0; i < options.size(); i++) {
        if (i > 0) values += ',';
        values += options[i].value;
    }
    return values;
}

FieldVector::FieldVector(const XMLElement* element, const SelectLists& selectlists)
{
    parse(element, selectlists);
}

FieldVector& FieldVector::operator=(const FieldVector& other)
{
    ASSERT(other.fields_.size() == fields_.size());
    for (size_t i = 0; i < fields_.size(); i++) fields_[i] = other.fields_[i];
    return *this;
}

void FieldVector::parse(const XMLElement* element, const SelectLists& selectlists)
{
    ASSERT(fields_.empty());
    int position = 0;
    for (const XMLElement* declaration = element->FirstChildElement(); declaration;
         declaration = declaration->NextSiblingElement()) {
        fields_.push_back(field_declaration_read(declaration, position++, selectlists));
    }
}

Field& FieldVector::at(size_t position, int type)
{
    position_check(position, type);
    return fields_[position];
}

const Field& FieldVector::at(size_t position, int type) const
{
    position_check(position, type);
    return fields_[position];
}

void FieldVector::position_check(size_t position, int type) const
{
    bool sound = position < fields_.size() && fields_[position].type == type;
    if (!sound) {
        putlog(LOGLEVEL_ERROR, "No field of type %s at position %zu of %zu fields",
               Field::type_text(type), position, fields_.size());
    }
    ASSERT(sound);
}

Item::Item(const Subsection& subsection)
    : section(subsection.section), subsection(subsection.name), fields(subsection.fields),
      id(count.fetch_add(1))
{
}

Item::Item(const Item& other)
    : section(other.section), subsection(other.subsection), fields(other.fields),
      id(count.fetch_add(1))
{
}

Item& Item::operator=(const Item& other)
{
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
    return *this;
}

Subsection::Subsection(bool enabled, const std::string& section, const std::string& name,
                       const std::string& comment, const std::string& desc,
                       const FieldVector& fields)
    : enabled(enabled), section(section), name(name), comment(comment), desc(desc), fields(fields)
{
}

Section::Section(const std::string& name, int lockkind) : lockkind(lockkind), name(name)
{
    map[name] = this;
    if (lockkind != SECTION_RWLOCK) {
        pthread_mutex_init(&mutex, nullptr);
    } else {
        pthread_rwlock_init(&rwlock, nullptr);
    }
    putlog(LOGLEVEL_DEBUG, "Validating Section: %s", name.c_str());

    const XMLElement* root = sectionxml ? sectionxml->FirstChildElement("section") : nullptr;
    declaration_check(root != nullptr, nullptr, "no root element \"section\"");
    const XMLElement* declaration = root->FirstChildElement(name.c_str());
    declaration_check(declaration != nullptr, root, "no declaration of \"" + name + "\"");
    comment = required_text(declaration, "comment");
    desc = required_text(declaration, "desc");

    SelectLists selectlists = select_lists_read(declaration->FirstChildElement("select"));
    const XMLElement* global = declaration->FirstChildElement("global");
    declaration_check(global != nullptr, declaration, "no \"global\"");
    globals.parse(global, selectlists);
    std::map<std::string, FieldVector> templates =
        templates_read(declaration->FirstChildElement("template"), selectlists);

    const XMLElement* list = declaration->FirstChildElement("subsection");
    for (const XMLElement* child = list ? list->FirstChildElement() : nullptr; child;
         child = child->NextSiblingElement()) {
        const char* subsection_comment = required_text(child, "comment");
        const char* template_name = required_text(child, "template");
        const char* subsection_desc = required_text(child, "desc");
        bool enabled = optional_flag(child, "enabled", true);
        // A template that nothing declares gives the subsection no fields.
        auto fields = templates.find(template_name);
        subsections.emplace_back(enabled, name, child->Name(), subsection_comment,
                                 subsection_desc,
                                 fields != templates.end() ? fields->second : FieldVector());
    }
}

Section::~Section()
{
    if (lockkind != SECTION_RWLOCK) {
        pthread_mutex_destroy(&mutex);
    } else {
        pthread_rwlock_destroy(&rwlock);
    }
}

void Section::read_lock()
{
    int result = lockkind == SECTION_RWLOCK ? pthread_rwlock_rdlock(&rwlock)
                                            : pthread_mutex_lock(&mutex);
    ASSERT(result == 0);
}

void Section::write_lock()
{
    int result = lockkind == SECTION_RWLOCK ? pthread_rwlock_wrlock(&rwlock)
                                            : pthread_mutex_lock(&mutex);
    ASSERT(result == 0);
}

void Section::unlock()
{
    int result = lockkind == SECTION_RWLOCK ? pthread_rwlock_unlock(&rwlock)
                                            : pthread_mutex_unlock(&mutex);
    ASSERT(result == 0);
}

void Section::mutex_lock()
{
    ASSERT(lockkind == SECTION_MUTEX);
    int result = pthread_mutex_lock(&mutex);
    ASSERT(result == 0);
}

int Section::cond_wait(pthread_cond_t* cond)
{
    ASSERT(lockkind == SECTION_MUTEX);
    return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline)
{
    ASSERT(lockkind == SECTION_MUTEX);
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

std::string Section::name_get()
{
    ReadLock lock(*this);
    return name;
}

std::string Section::comment_get()
{
    ReadLock lock(*this);
    return comment;
}

Subsection* Section::subsection_get(const std::string& name)
{
    for (Subsection& subsection : subsections) {
        if (subsection.name == name) return &subsection;
    }
    return nullptr;
}

ItemLocation Section::item_iterator_get(int id)
{
    for (Subsection& subsection : subsections) {
        for (auto item = subsection.items.begin(); item != subsection.items.end(); ++item) {
            if (item->id_get() == id) return {&subsection, item};
        }
    }
    return {};
}

Item* Section::item_get(int id)
{
    ItemLocation location = item_iterator_get(id);
    return location ? &*location.item : nullptr;
}
