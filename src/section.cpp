#include "section.h"

#include <arpa/inet.h>
#include <sched.h>
#include <strings.h>
#include <sys/rseq.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "mem.h"
#include "wrappers.h"
#include "xml.h"

using tinyxml2::XMLElement;

tinyxml2::XMLDocument* sectionxml = nullptr;

std::map<std::string, Section*>& Section::map = *new std::map<std::string, Section*>;

std::atomic<int> Item::count{0};

namespace
{

// The field this thread last read by position: rules read their fields that
// way while update() builds them, so when update() refuses a value, this
// names the item and field it was reading.
struct FIELD_READ {
    const FieldVector* fields = nullptr;
    size_t position = 0;
};
thread_local FIELD_READ field_last_read;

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

// The integer and size types, read alike from a declaration's default and
// from a configuration; false for the other types. ConfigError when the
// text is not one.
bool number_parse(Field& field, const std::string& text)
{
    switch (field.type) {
    case Field::INT:
        field.value = string_to_int(text);
        return true;
    case Field::UINT:
        field.uvalue = string_to_uint(text);
        return true;
    case Field::FILE_SIZE:
        field.uvalue = string_to_filesize(text);
        return true;
    case Field::LONG_FILE_SIZE:
        field.lvalue = string_to_longfilesize(text);
        return true;
    default:
        return false;
    }
}

// The defaults that construction parses; the other types wait for a load.
// A default BOOL is anything but "true" for false, and an INT_RANGE default
// gives the bounds that loaded values must lie within.
void default_parse(Field& field)
{
    if (number_parse(field, field.raw)) return;
    if (field.type == Field::BOOL) {
        field.value = strcasecmp(field.raw.c_str(), "true") == 0;
    } else if (field.type == Field::INT_RANGE) {
        Couple bounds(field.raw);
        field.min = string_to_int(bounds.first());
        field.max = string_to_int(bounds.second());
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

// The configuration file's BOOL texts; the section file is more lenient.
bool bool_text_read(const std::string& raw)
{
    if (raw == "true" || raw == "TRUE") return true;
    if (raw == "false" || raw == "FALSE") return false;
    throw ConfigError();
}

// Options whose value is among the chosen ones are selected; value gets one
// bit per selected option.
void options_choose(Field& field)
{
    field.value = 0;
    for (size_t i = 0; i < field.options.size(); i++) {
        StringSelect& option = field.options[i];
        option.selected = field.strings.has(option.value);
        if (option.selected && i < 32) field.value |= static_cast<int>(1u << i);
    }
}

// Texts that are kept as written, white space and all; the other types are
// read without the white space around them, so an indented
// "<port>\n 8080\n</port>" still reads as 8080.
bool is_text(int type)
{
    return type == Field::STRING || type == Field::MULTILINE_STRING || type == Field::STRING_LIST ||
           type == Field::STRING_SELECT_ONE || type == Field::STRING_SELECT_MANY;
}

std::string blanks_trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Parses raw into the typed members; ConfigError when the type refuses it.
void raw_parse(Field& field)
{
    const std::string text = is_text(field.type) ? field.raw : blanks_trimmed(field.raw);
    if (number_parse(field, text)) return;
    switch (field.type) {
    case Field::BOOL:
        field.value = bool_text_read(text);
        break;
    case Field::STRING_SELECT_ONE:
        // An undeclared value chooses nothing and keeps the old index.
        for (size_t i = 0; i < field.options.size(); i++) {
            field.options[i].selected = field.options[i].value == field.raw;
            if (field.options[i].selected) field.value = static_cast<int>(i);
        }
        break;
    case Field::STRING_SELECT_MANY:
        field.strings = StringList(field.raw, ',');
        options_choose(field);
        break;
    case Field::STRING_LIST:
        field.strings = StringList(field.raw, ',');
        break;
    case Field::IP_RANGE_LIST:
        field.ips = IpRangeList(text);
        break;
    case Field::PORT_RANGE_LIST:
        field.ports = PortRangeList(text);
        break;
    case Field::STRING_RANGE: {
        Couple couple(text);
        field.value = field.options.case_indexof(couple.first());
        field.value2 = field.options2.case_indexof(couple.second());
        break;
    }
    case Field::INT_RANGE: {
        Couple couple(text);
        int first = string_to_int(couple.first());
        int second = string_to_int(couple.second());
        // Either order is fine; both must lie within the bounds.
        if (first < field.min || first > field.max || second < field.min || second > field.max)
            throw ConfigError();
        field.value = first;
        field.value2 = second;
        break;
    }
    case Field::DOUBLE:
        field.dvalue = string_to_double(text);
        break;
    default:
        break;
    }
}

// What a field's check refuses, after its type has taken the text.
void value_check(const Field& field)
{
    std::string text = blanks_trimmed(field.raw);
    if (text.empty()) {
        if (field.required) throw ValueRefused("it is empty");
        return;
    }
    switch (field.check) {
    case Field::CHECK_PORT:
    case Field::CHECK_PORT_OR_NONE:
        if (field.value == -1 && field.check == Field::CHECK_PORT_OR_NONE) return;
        if (field.value < 1 || field.value > 65535)
            throw ValueRefused(text + " is outside 1-65535");
        return;
    case Field::CHECK_ADDRESS: {
        in_addr address;
        // Strictly a dotted quad: "127.1" or a name would bind elsewhere
        // than the administrator thinks.
        if (inet_pton(AF_INET, field.raw.c_str(), &address) != 1)
            throw ValueRefused("\"" + field.raw + "\" does not parse");
        return;
    }
    case Field::CHECK_EXPRESSION: {
        std::string problem = reg_check(field.raw.c_str());
        if (!problem.empty()) throw ValueRefused(problem);
        return;
    }
    default:
        return;
    }
}

// The reason a refusal gives, after lead; "" when it gives none.
std::string refusal_reason(const ConfigError& error, const char* lead)
{
    const auto* refused = dynamic_cast<const ValueRefused*>(&error);
    return refused != nullptr ? lead + refused->reason : std::string();
}

} // namespace

std::unique_ptr<tinyxml2::XMLDocument> xml_document_read(const char* path, std::string* error,
                                                         tinyxml2::Whitespace whitespace)
{
    FILE* file = s_fopen(path, "r");
    if (file == nullptr) {
        *error = std::string("cannot open ") + path + ": " + errno_text(errno);
        return nullptr;
    }
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, whitespace);
    tinyxml2::XMLError result = document->LoadFile(file);
    fclose(file);
    if (result != tinyxml2::XML_SUCCESS) {
        *error = xml_error_text(*document);
        return nullptr;
    }
    return document;
}

std::string xml_error_text(const tinyxml2::XMLDocument& document)
{
    std::string text = "line " + std::to_string(document.ErrorLineNum()) + ": " +
                       tinyxml2::XMLDocument::ErrorIDToName(document.ErrorID());
    // The description ends in the detail, after the line number's colon.
    const char* description = document.ErrorStr();
    const char* detail = description != nullptr ? strstr(description, "Line number=") : nullptr;
    if (detail != nullptr) detail = strchr(detail, ':');
    if (detail != nullptr && detail[1] == ' ' && detail[2] != '\0')
        text += std::string(", ") + (detail + 2);
    return text;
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
    switch (check) {
    case CHECK_PORT:
        return "a port from 1 to 65535";
    case CHECK_PORT_OR_NONE:
        return "a port from 1 to 65535, or -1 for none";
    case CHECK_ADDRESS:
        return "an IPv4 address such as 192.0.2.1";
    case CHECK_EXPRESSION:
        return "a regular expression";
    default:
        break;
    }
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

bool Field::load(const XmlElement& cursor)
{
    if (!enabled) return true;
    if (cursor.child(name) == nullptr) return false;
    raw = cursor.string_read(name);
    if (optional) {
        active = cursor.check_active(name);
        // Switched off: the parsed value keeps what it had.
        if (!active) return true;
    }
    try {
        raw_parse();
    } catch (const ConfigError& error) {
        error_log(cursor, error);
        throw FlawedValue();
    }
    return true;
}

void Field::raw_parse()
{
    ::raw_parse(*this);
    value_check(*this);
}

void Field::zero()
{
    if (optional) active = false;
    strings.clear();
    ips = IpRangeList();
    ports = PortRangeList();
    if (type != STRING_SELECT_MANY) return;
    raw.clear();
    value = 0;
    for (StringSelect& option : options)
        option.selected = false;
}

std::string Field::refusal(const ConfigError& error) const
{
    return comment + " must be " + nature() + refusal_reason(error, ": ");
}

void Field::error_log(const XmlElement& cursor, const ConfigError& error) const
{
    // The line tells one item of a list from the others.
    const XMLElement* element = cursor.child(name);
    int line = element != nullptr ? element->GetLineNum() : 0;
    putlog(LOGLEVEL_ERROR,
           "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s "
           "(line %d%s)",
           cursor.section_get().c_str(), cursor.element_get().c_str(), name.c_str(),
           nature().c_str(), raw.c_str(), line, refusal_reason(error, ": ").c_str());
}

void Field::save(XMLElement* parent) const
{
    XMLElement* element = parent->InsertNewChildElement(name.c_str());
    if (optional) element->SetAttribute("active", active ? "true" : "false");
    tinyxml2::XMLText* text = element->InsertNewText(raw.c_str());
    // The parser drops a text of white space alone; in CDATA it stays.
    if (!raw.empty() && blanks_trimmed(raw).empty()) text->SetCData(true);
}

FieldVector::FieldVector(const XMLElement* element, const SelectLists& selectlists)
{
    parse(element, selectlists);
}

FieldVector& FieldVector::operator=(const FieldVector& other)
{
    // Nothing can point into an empty vector yet.
    if (fields_.empty()) {
        fields_ = other.fields_;
        return *this;
    }
    ASSERT(other.fields_.size() == fields_.size());
    for (size_t i = 0; i < fields_.size(); i++)
        fields_[i] = other.fields_[i];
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

void FieldVector::save(XMLElement* parent) const
{
    for (const Field& field : fields_)
        field.save(parent);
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
    field_last_read = {this, position};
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

Item::Item(const Subsection& subsection, const XmlElement& element) : Item(subsection)
{
    for (Field& field : fields) {
        try {
            field.load(element);
        } catch (const ConfigError&) {
            // An optional field without element or with a bad switch keeps
            // its template value.
        }
    }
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
        // Many threads hold these mutexes for a few instructions each (the
        // cache's several times per hit): spinning a little costs less than
        // sleeping and being woken.
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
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
    declared_globals = globals;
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
        subsections.emplace_back(enabled, name, child->Name(), subsection_comment, subsection_desc,
                                 fields != templates.end() ? fields->second : FieldVector());
    }
}

Section::~Section()
{
    if (lockkind != SECTION_RWLOCK) pthread_mutex_destroy(&mutex);
}

void Section::load(tinyxml2::XMLDocument* document, int replace)
{
    // Without an element the section keeps what it has and update() does
    // not run.
    XmlElement cursor(document, name);
    WriteLock lock(*this);

    // Loaded into copies first, so that a flawed value leaves the section
    // as it was; the copies are assigned element by element, which keeps
    // the pointers feature code holds into the globals.
    FieldVector loaded = globals;
    for (size_t i = 0; i < loaded.size(); i++) {
        Field& field = loaded[i];
        try {
            // A field the file predates takes its declared default.
            if (!field.load(cursor)) field = declared_globals[i];
        } catch (const ConfigError&) {
            globals = loaded;
            putlog(LOGLEVEL_ERROR,
                   "configuration of section %s stopped at field %s: its \"active\" is neither "
                   "true nor false",
                   name.c_str(), field.name.c_str());
            throw;
        }
    }

    std::vector<std::list<Item>> lists(subsections.size());
    for (size_t k = 0; k < subsections.size(); k++) {
        const Subsection& subsection = subsections[k];
        for (XmlElement element(document, name, subsection.name); element.full(); element.next()) {
            Item item(subsection, element);
            // The stored copy takes a new id.
            lists[k].push_back(item);
        }
    }

    // The values in force are kept aside until update() has taken the new
    // ones; items move between lists, so they keep their ids.
    FieldVector previous = globals;
    std::vector<std::list<Item>> previous_items(subsections.size());
    std::vector<size_t> kept(subsections.size());
    globals = loaded;
    for (size_t k = 0; k < subsections.size(); k++) {
        std::list<Item>& items = subsections[k].items;
        if (replace) previous_items[k].splice(previous_items[k].end(), items);
        kept[k] = items.size();
        items.splice(items.end(), lists[k]);
    }
    try {
        field_last_read = {};
        update();
        return;
    } catch (const ConfigError&) {
        refusal_log();
    }
    globals = previous;
    for (size_t k = 0; k < subsections.size(); k++) {
        std::list<Item>& items = subsections[k].items;
        items.erase(std::next(items.begin(), static_cast<long>(kept[k])), items.end());
        items.splice(items.begin(), previous_items[k]);
    }
    try {
        update();
    } catch (const ConfigError&) {
        // The values in force were refused too: only at start-up, before
        // their first update(), and start-up ends on the refusal anyway.
    }
    throw FlawedValue();
}

void Section::refusal_log() const
{
    const FIELD_READ read = field_last_read;
    std::string where;
    const Field* field = nullptr;
    if (read.fields == &globals && read.position < globals.size()) {
        field = &globals[read.position];
    }
    for (const Subsection& subsection : subsections) {
        size_t number = 0;
        for (const Item& item : subsection.items) {
            number++;
            if (read.fields != &item.fields || read.position >= item.fields.size()) continue;
            field = &item.fields[read.position];
            where = subsection.name + " (item " + std::to_string(number) + ")";
        }
    }
    if (field == nullptr) {
        putlog(LOGLEVEL_ERROR,
               "flawed XML file, section %s: its rules refuse the configuration; the section "
               "keeps its previous one",
               name.c_str());
        return;
    }
    putlog(LOGLEVEL_ERROR,
           "flawed XML file, section %s, element %s: %s is refused by the section's rules, given "
           "value %s; the section keeps its previous configuration",
           name.c_str(), where.c_str(), field->name.c_str(), field->raw.c_str());
}

void Section::save(tinyxml2::XMLDocument* document)
{
    ReadLock lock(*this);
    XMLElement* element;
    try {
        element = section_select(document, name);
    } catch (const ConfigError&) {
        element = document->FirstChildElement(CONFIG_ROOT)->InsertNewChildElement(name.c_str());
    }
    // Elements that name no field and no subsection go.
    element->DeleteChildren();
    globals.save(element);
    for (const Subsection& subsection : subsections) {
        for (const Item& item : subsection.items) {
            item.fields.save(element->InsertNewChildElement(subsection.name.c_str()));
        }
    }
}

namespace
{

// The read locks this thread holds: a few at a time, so a scan costs less
// than any map. A nested read lock only counts here.
struct READ_HOLD {
    const SectionRwLock* lock;
    unsigned depth;
    unsigned slot;
};
constexpr unsigned READ_HOLDS_MAX = 64;
thread_local READ_HOLD read_holds[READ_HOLDS_MAX];
thread_local unsigned read_hold_count = 0;

READ_HOLD* read_hold_find(const SectionRwLock* lock)
{
    for (unsigned i = 0; i < read_hold_count; i++) {
        if (read_holds[i].lock == lock) return &read_holds[i];
    }
    return nullptr;
}

// A power of two, at least the CPUs: a CPU's readers meet only each other.
unsigned slot_count()
{
    static const unsigned count = [] {
        long cpus = sysconf(_SC_NPROCESSORS_CONF);
        unsigned slots = 1;
        while (slots < 256 && slots < cpus)
            slots *= 2;
        return slots;
    }();
    return count;
}

// The kernel keeps the thread's CPU in the rseq area glibc registers: read
// there, every read lock saves a call.
unsigned this_cpu()
{
    if (__rseq_size == 0) return static_cast<unsigned>(sched_getcpu());
    const auto* area = reinterpret_cast<const volatile struct rseq*>(
        static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
    return area->cpu_id;
}

unsigned slot_of_this_cpu()
{
    return this_cpu() & (slot_count() - 1);
}

// Readers hold their locks for microseconds: a pending writer spins a
// little, then yields, then sleeps ever longer up to a millisecond.
void backoff(unsigned waits)
{
    if (waits < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    if (waits < 80) {
        sched_yield();
        return;
    }
    unsigned shift = std::min(waits - 80, 10u);
    struct timespec pause = {0, 1000L << shift};
    nanosleep(&pause, nullptr);
}

// How long a pending writer waits for the readers before it lets them pass
// and tries again: a reader nested in another section's lock may be waiting
// for that section's writer, which waits for a reader of this one.
constexpr unsigned DRAIN_WAITS = 90;

} // namespace

SectionRwLock::SectionRwLock() : slots_(new SLOT[slot_count()]) {}

SectionRwLock::~SectionRwLock()
{
    pthread_mutex_destroy(&writer_mutex_);
}

bool SectionRwLock::write_held() const
{
    return pthread_equal(writer_owner_.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void SectionRwLock::read_lock()
{
    if (READ_HOLD* hold = read_hold_find(this)) {
        hold->depth++;
        return;
    }
    ASSERT(!write_held());
    ASSERT(read_hold_count < READ_HOLDS_MAX);
    unsigned slot = slot_of_this_cpu();
    // Against the writer's flag-then-counts, count-then-flag: one of the
    // two sees the other.
    for (;;) {
        slots_[slot].readers.fetch_add(1);
        if (!writer_.load()) break;
        slots_[slot].readers.fetch_sub(1, std::memory_order_release);
        pthread_mutex_lock(&writer_mutex_);
        pthread_mutex_unlock(&writer_mutex_);
    }
    read_holds[read_hold_count++] = {this, 1, slot};
}

bool SectionRwLock::drained(unsigned max_waits) const
{
    for (unsigned i = 0; i < slot_count(); i++) {
        for (unsigned waits = 0; slots_[i].readers.load() != 0; waits++) {
            if (waits == max_waits) return false;
            backoff(waits);
        }
    }
    return true;
}

void SectionRwLock::write_lock()
{
    ASSERT(!write_held() && read_hold_find(this) == nullptr);
    for (unsigned attempt = 0; !write_attempt(DRAIN_WAITS); attempt++)
        backoff(80 + std::min(attempt, 10u));
}

bool SectionRwLock::write_trylock()
{
    return write_attempt(0);
}

bool SectionRwLock::write_attempt(unsigned max_waits)
{
    if (max_waits == 0 ? pthread_mutex_trylock(&writer_mutex_) != 0
                       : pthread_mutex_lock(&writer_mutex_) != 0)
        return false;
    writer_.store(true);
    if (!drained(max_waits)) {
        writer_.store(false);
        pthread_mutex_unlock(&writer_mutex_);
        return false;
    }
    writer_owner_.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

void SectionRwLock::unlock()
{
    if (write_held()) {
        writer_owner_.store(pthread_t{}, std::memory_order_relaxed);
        writer_.store(false, std::memory_order_release);
        pthread_mutex_unlock(&writer_mutex_);
        return;
    }
    READ_HOLD* hold = read_hold_find(this);
    ASSERT(hold != nullptr);
    if (--hold->depth > 0) return;
    slots_[hold->slot].readers.fetch_sub(1, std::memory_order_release);
    *hold = read_holds[--read_hold_count];
}

bool Section::mutex_held() const
{
    return pthread_equal(mutex_owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// The owner is noted so that taking the mutex twice ends the process
// instead of hanging; a spinning mutex does not check that itself.
void Section::mutex_take()
{
    ASSERT(!mutex_held());
    int result = pthread_mutex_lock(&mutex);
    ASSERT(result == 0);
    mutex_owner.store(pthread_self(), std::memory_order_relaxed);
}

void Section::read_lock()
{
    if (lockkind != SECTION_RWLOCK) return mutex_take();
    rwlock.read_lock();
}

void Section::write_lock()
{
    if (lockkind != SECTION_RWLOCK) return mutex_take();
    rwlock.write_lock();
}

void Section::unlock()
{
    if (lockkind == SECTION_RWLOCK) return rwlock.unlock();
    ASSERT(mutex_held());
    mutex_owner.store(pthread_t{}, std::memory_order_relaxed);
    int result = pthread_mutex_unlock(&mutex);
    ASSERT(result == 0);
}

void Section::mutex_lock()
{
    ASSERT(lockkind == SECTION_MUTEX);
    mutex_take();
}

int Section::cond_wait(pthread_cond_t* cond)
{
    return cond_timedwait(cond, nullptr);
}

int Section::cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline)
{
    ASSERT(lockkind == SECTION_MUTEX && mutex_held());
    mutex_owner.store(pthread_t{}, std::memory_order_relaxed);
    int result = deadline != nullptr ? pthread_cond_timedwait(cond, &mutex, deadline)
                                     : pthread_cond_wait(cond, &mutex);
    mutex_owner.store(pthread_self(), std::memory_order_relaxed);
    return result;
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

void Section::field_check_set(int subsection, size_t position, int check, bool required)
{
    auto mark = [&](FieldVector& fields) {
        ASSERT(position < fields.size());
        Field& field = fields[position];
        field.check = check;
        field.required = required;
    };
    if (subsection < 0) {
        mark(globals);
        mark(declared_globals);
        return;
    }
    ASSERT(static_cast<size_t>(subsection) < subsections.size());
    mark(subsections[static_cast<size_t>(subsection)].fields);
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

Item* ItemList::find(const std::string& key)
{
    for (Item& item : *this)
        for (const Field& field : item.fields)
            if (field.type == Field::UNIQUE_IDENTIFIER && field.raw == key) return &item;
    return nullptr;
}

InterfaceError::InterfaceError(const char* format, ...)
{
    char text[INTERFACE_ERROR_MAX + 1];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    message_ = text;
}
