// The general and ftp sections, and the shipped example configuration.
#include "general.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "connection.h"
#include "global.h"
#include "misc.h"
#include "network.h"
#include "seams.h"
#include "section_types.h"
#include "xml.h"

namespace
{

const std::string SECTION_FILE = std::string(ZV_SOURCE_DIR) + "/data/section.xml";
const std::string EXAMPLE_CONFIG = std::string(ZV_SOURCE_DIR) + "/data/zelvantor.xml";

using VALUES = std::map<std::string, std::string>;

// The elements of one item or of the globals, with their texts.
std::string elements(const VALUES& values)
{
    // Names and values go in as they are, without escaping, so a value must not hold markup
    // characters such as < or &. The map sorts the elements by name and holds each name once, so
    // neither a repeated element nor a chosen order can be made here.
    std::string text;
    for (const auto& [name, value] : values)
        text += "<" + name + ">" + value + "</" + name + ">";
    return text;
}

// What the per-connection getters answer, by field name.
using READINGS = std::map<std::string, long>;

// Gathering the answers in one map lets a test compare all the getters at once and see which one
// differs. The last two keys are probes, not fields: one asks about port 25, the other about the
// type text/html.
READINGS readings(GeneralSection& section, const CONNECTION_T* connection)
{
    return {
        {"ctimeout", section.ctimeout_get(connection)},
        {"timeout", section.timeout_get(connection)},
        {"keeptimeout", section.keeptimeout_get(connection)},
        {"maxdbuffer", section.maxdbuffer_get(connection)},
        {"maxubuffer", section.maxubuffer_get(connection)},
        {"bufferwait", section.bufferwait_get(connection)},
        {"compressout", section.compressout_get(connection)},
        {"compressin", section.compressin_get(connection)},
        {"x_forwarded_for", section.xforwardedfor_get(connection)},
        {"via", section.via_get(connection)},
        {"port 25", section.cportrange_check(connection, 25)},
        {"text/html", section.encodemime_check(connection, "text/html")},
    };
}

// Without an entry every port may be connected to, so the port 25 probe answers 1, while no type
// is compressed, so text/html answers 0.
const READINGS BUILT_IN = {
    {"ctimeout", 60},       {"timeout", 60},   {"keeptimeout", 60}, {"maxdbuffer", 0},
    {"maxubuffer", 0},      {"bufferwait", 0}, {"compressout", 0},  {"compressin", 0},
    {"x_forwarded_for", 0}, {"via", 0},        {"port 25", 1},      {"text/html", 0},
};

// An entry whose every value differs from the built-in ones and from the
// other entries made with another base.
VALUES distinct_entry(int base, const std::string& profiles, bool enabled = true)
{
    // The numbers run from base + 1 to base + 7, so bases must lie at least 7 apart to share none.
    // Base 30 gives 31 to 37, with 37 as its one connect port. The parity of the base flips
    // compressin, x_forwarded_for and the expression, so an odd and an even base differ in these
    // too.
    return {
        {"enabled", enabled ? "true" : "false"},
        {"profiles", profiles},
        {"ctimeout", std::to_string(base + 1)},
        {"timeout", std::to_string(base + 2)},
        {"keeptimeout", std::to_string(base + 3)},
        {"maxdbuffer", std::to_string(base + 4) + "K"},
        {"maxubuffer", std::to_string(base + 5) + "K"},
        {"bufferwait", std::to_string(base + 6)},
        {"connect_ports", std::to_string(base + 7)},
        {"encodemime", base % 2 ? "^text/" : "^image/"},
        {"compressout", "true"},
        {"compressin", base % 2 ? "true" : "false"},
        {"x_forwarded_for", base % 2 ? "false" : "true"},
        {"via", "true"},
    };
}

READINGS distinct_readings(int base)
{
    // This must be kept in step with distinct_entry. The K suffix multiplies by 1024, so base 30
    // reads 34 * 1024 = 34816 for maxdbuffer. Port 25 is expected to be refused, which rules out
    // base 18, whose single port would be 25. The text/html probe fits the odd bases, whose
    // expression is "^text/".
    return {
        {"ctimeout", base + 1},
        {"timeout", base + 2},
        {"keeptimeout", base + 3},
        {"maxdbuffer", (base + 4) * 1024},
        {"maxubuffer", (base + 5) * 1024},
        {"bufferwait", base + 6},
        {"compressout", 1},
        {"compressin", base % 2 ? 1 : 0},
        {"x_forwarded_for", base % 2 ? 0 : 1},
        {"via", 1},
        {"port 25", 0},
        {"text/html", base % 2 ? 1 : 0},
    };
}

// Puts the section's hooks back as they were.
class HookScope
{
public:
    // The hooks are copied by value, but of the general section just the pointer is kept. This
    // object does not own that section.
    HookScope() : saved_(subsystem_hooks), saved_general_(general_section) {}
    ~HookScope()
    {
        subsystem_hooks = saved_;
        general_section = saved_general_;
    }

private:
    SUBSYSTEM_HOOKS saved_;
    GeneralSection* saved_general_;
};

// The "general" section of the shipped section file, with entries made by
// the test, and a connection to ask about.
class GeneralTest : public ::testing::Test
{
protected:
    // Appends an entry, loaded as the configuration file would give it.
    void add(const VALUES& values)
    {
        // The element name is taken from the section's own declaration, so the helper follows a
        // renamed subsection.
        const std::string& entries = section.subsections[GENERAL_ENTRIES].name;
        // A failed fatal assertion leaves this helper but not the test that called it, which then
        // goes on without the entry.
        ASSERT_EQ(section_values_load(
                      section, "<" + entries + ">" + elements(values) + "</" + entries + ">", 0),
                  1);
    }
    // The tests call this after changing the entries and before asking a per-connection getter.
    // The process-wide values need no such step.
    void rebuild() { general.rebuild(); }
    // A comma separates the names, so "guest,staff" puts the connection in two profiles.
    void profiles(const std::string& list) { connection.profiles = StringList(list, ','); }

    // This must stay above the section reference: members are initialised in the order of their
    // declaration, and the reference is taken from this object.
    GeneralScope general;
    GeneralSection& section = general.section();
    CONNECTION_T connection;
};

} // namespace

TEST_F(GeneralTest, WithoutAMatchingEntryTheBuiltInValuesHold)
{
    rebuild();
    EXPECT_EQ(readings(section, &connection), BUILT_IN) << "no entry at all";

    // Each of the two entries fails for one reason: the first asks for a profile the guest lacks,
    // the second has no profile condition but is disabled.
    add(distinct_entry(10, "staff"));
    add(distinct_entry(20, "", false));
    rebuild();
    profiles("guest");
    EXPECT_EQ(readings(section, &connection), BUILT_IN)
        << "an entry for other profiles and a disabled one";
    // The built-in rule is not limited to the probe's port 25; it holds up to 65535, the highest
    // port number.
    EXPECT_EQ(section.cportrange_check(&connection, 443), 1);
    EXPECT_EQ(section.cportrange_check(&connection, 65535), 1);
}

TEST_F(GeneralTest, TheFirstEnabledMatchingEntryDecidesEveryGetter)
{
    add(distinct_entry(10, "", false)); // would fit, but disabled
    add(distinct_entry(20, "staff"));   // other profiles
    add(distinct_entry(30, "!staff"));  // the one that decides
    add(distinct_entry(41, ""));        // fits too, but later
    rebuild();

    // For a guest the first entry drops out as disabled and the second for its profile, so
    // "!staff" is the first to fit. The entry of base 41 would fit as well, and its readings would
    // show if a later entry could win.
    profiles("guest");
    EXPECT_EQ(readings(section, &connection), distinct_readings(30));
    // 30 + 7 is 37, the one port of this entry, and its even base gives it the expression
    // "^image/".
    EXPECT_EQ(section.cportrange_check(&connection, 37), 1);
    EXPECT_EQ(section.encodemime_check(&connection, "image/png"), 1);

    // One matching name in the list is enough for the staff entry, which also stands before the
    // "!staff" one, so the decision moves to base 20.
    profiles("guest,staff");
    EXPECT_EQ(readings(section, &connection), distinct_readings(20));
}

TEST_F(GeneralTest, UpdateReplacesTheEntries)
{
    add(distinct_entry(30, ""));
    rebuild();
    EXPECT_EQ(readings(section, &connection), distinct_readings(30));

    // add() appends, so without clearing the list the old entry would stay first and go on
    // deciding.
    section.subsections[GENERAL_ENTRIES].items.clear();
    add(distinct_entry(41, ""));
    rebuild();
    EXPECT_EQ(readings(section, &connection), distinct_readings(41));

    // An empty list must bring the built-in values back and not leave those of the last entry in
    // force.
    section.subsections[GENERAL_ENTRIES].items.clear();
    rebuild();
    EXPECT_EQ(readings(section, &connection), BUILT_IN);
}

TEST_F(GeneralTest, BufferSizesOfFourGigabytesAndMoreKeepTheirValue)
{
    // Read in 32 bits, "4G" was 0 (no limit) and "5g" one gigabyte.
    add({{"enabled", "true"}, {"maxdbuffer", "4G"}, {"maxubuffer", "5g"}});
    rebuild();
    // 4G is 4 * 1073741824 = 4294967296, one more than the largest 32-bit number. The lower-case
    // suffix of the other value counts the same, 5 * 1073741824 = 5368709120.
    EXPECT_EQ(section.maxdbuffer_get(&connection), 4294967296ull);
    EXPECT_EQ(section.maxubuffer_get(&connection), 5368709120ull);
}

TEST_F(GeneralTest, ElementsTheFileLeavesOutTakeTheirDeclaredDefaults)
{
    // The host name in proxyhost outranks the configured one, so it is emptied for this test to
    // let the section's own value show, and put back at the end.
    char saved[sizeof proxyhost];
    memcpy(saved, proxyhost, sizeof proxyhost);
    proxyhost[0] = '\0';
    // The line length is first moved away from its default. Just so can the second load, which
    // leaves the element out, prove that 80 is set again and not merely left untouched.
    ASSERT_EQ(section_values_load(section, "<line_length>120</line_length>"), 1);
    ASSERT_EQ(section.linelength_get(), 120);
    ASSERT_EQ(section_values_load(section, "<host_name>x</host_name><entry><ctimeout>5</ctimeout>"
                                           "<compressout>true</compressout></entry>"),
              1);
    EXPECT_EQ(section.hostname_get(), "x");
    EXPECT_EQ(*section.tempdir, "/tmp");
    EXPECT_EQ(section.linelength_get(), 80);
    EXPECT_EQ(section.poolsize_get(), 20);
    EXPECT_EQ(section.pooltimeout_get(), 30);
    // An entry without most of its BOOL fields: disabled, as declared.
    ASSERT_EQ(section.subsections[GENERAL_ENTRIES].items.size(), 1u);
    // Fields are reached by their position in the declaration along with their type. Position 3
    // holds the 5 given for ctimeout and position 11 the given compressout, while position 4 was
    // left out and takes its default of 60. Adding or moving a field in the section file shifts
    // these numbers.
    const Item& entry = section.subsections[GENERAL_ENTRIES].items.front();
    EXPECT_EQ(entry.field(0, Field::BOOL).value, 0);
    EXPECT_EQ(entry.field(0, Field::BOOL).raw, "false");
    EXPECT_EQ(entry.field(4, Field::INT).value, 60);
    EXPECT_EQ(entry.field(3, Field::INT).value, 5);
    EXPECT_EQ(entry.field(11, Field::BOOL).value, 1);
    memcpy(proxyhost, saved, sizeof proxyhost);
}

TEST_F(GeneralTest, ConnectPortsFollowTheEntrysRanges)
{
    // The list mixes a single port with a range whose two ends both count. The ports 442 and 8445
    // below lie just outside.
    add({{"enabled", "true"}, {"profiles", "tunnels"}, {"connect_ports", "443,8443-8444"}});
    // An empty port list refuses nothing, and this entry has no profile condition. It stands
    // second, so that it does not take the tunnels connection from the entry above.
    add({{"enabled", "true"}, {"connect_ports", ""}});
    rebuild();

    profiles("tunnels");
    for (int port : {443, 8443, 8444})
        EXPECT_EQ(section.cportrange_check(&connection, port), 1) << port;
    for (int port : {25, 442, 8445})
        EXPECT_EQ(section.cportrange_check(&connection, port), 0) << port;

    // Without the tunnels profile the first entry no longer fits, and port 25, refused a moment
    // ago, is now allowed by the second.
    profiles("");
    for (int port : {25, 443, 65535})
        EXPECT_EQ(section.cportrange_check(&connection, port), 1) << port;
}

TEST_F(GeneralTest, EncodemimeMatchesTheContentTypeCaseInsensitively)
{
    struct CASE {
        std::string encodemime;
        const char* content_type;
        int compressible;
    };
    // The first expression has two branches: "^text/" must stand at the start of the type, while
    // "javascript" may stand anywhere, which is why application/javascript fits. A missing content
    // type, given as null, and an empty one are both answered with 0.
    const CASE cases[] = {
        {"^text/|javascript", "text/html", 1},
        {"^text/|javascript", "TEXT/HTML; charset=utf-8", 1},
        {"^text/|javascript", "application/javascript", 1},
        {"^text/|javascript", "image/png", 0},
        {"^text/|javascript", "", 0},
        {"^text/|javascript", nullptr, 0},
        // No expression: nothing is compressed.
        {"", "text/html", 0},
        {"", "", 0},
        // One that does not compile counts as none.
        {"(", "text/html", 0},
    };
    for (const CASE& c : cases) {
        // The first matching entry decides, so the entry of the case before has to go, or its
        // expression would be tested again.
        section.subsections[GENERAL_ENTRIES].items.clear();
        add({{"enabled", "true"}, {"encodemime", c.encodemime}});
        rebuild();
        // The message swaps a null type for a text, because a null character pointer must not be
        // written to a stream.
        EXPECT_EQ(section.encodemime_check(&connection, c.content_type), c.compressible)
            << "\"" << c.encodemime << "\" on " << (c.content_type ? c.content_type : "(none)");
    }
}

TEST_F(GeneralTest, AnEntryCopyOwnsItsExpression)
{
    add({{"enabled", "true"}, {"encodemime", "^text/"}});
    // The original lives on the heap so that it can be destroyed in the middle of the test, while
    // the copy is still in use.
    auto original = std::make_unique<General>(section.subsections[GENERAL_ENTRIES].items.front());
    General copy(*original);
    EXPECT_NE(copy.encodemime_re, original->encodemime_re);
    // With a shared expression the copy would now hold a freed one, and the matches below would
    // read released memory.
    original.reset();
    ASSERT_NE(copy.encodemime_re, nullptr);
    // A result of 0 means that the text matches, anything else that it does not.
    EXPECT_EQ(reg_exec(copy.encodemime_re, "text/plain"), 0);
    EXPECT_NE(reg_exec(copy.encodemime_re, "image/gif"), 0);
}

TEST_F(GeneralTest, ProcessWideGettersSeeAChangedValueAtOnce)
{
    // The declared defaults are checked first, so that the new values below are known to come from
    // the edit.
    EXPECT_EQ(section.linelength_get(), 80);
    EXPECT_EQ(section.poolsize_get(), 20);
    EXPECT_EQ(section.pooltimeout_get(), 30);
    EXPECT_EQ(*section.tempdir, "/tmp");

    {
        // As a configuration page edits the globals: without update().
        WriteLock lock(section);
        section.globals[GENERAL_HOSTNAME].raw = "proxy.example.lan";
        section.globals[GENERAL_TEMPDIR].raw = "/var/tmp/zv";
        section.globals[GENERAL_LINELENGTH].value = 120;
        section.globals[GENERAL_POOLSIZE].value = 5;
        section.globals[GENERAL_POOLTIMEOUT].value = 7;
    }
    EXPECT_EQ(section.linelength_get(), 120);
    EXPECT_EQ(section.poolsize_get(), 5);
    EXPECT_EQ(section.pooltimeout_get(), 7);
    EXPECT_EQ(*section.tempdir, "/var/tmp/zv");
    // This holds as long as proxyhost is empty, since a name given there would be returned
    // instead.
    EXPECT_EQ(section.hostname_get(), "proxy.example.lan");

    // Text made safe for HTML wraps at the section's line length.
    ASSERT_NE(subsystem_hooks.linelength_get, nullptr);
    // The hook takes no section as an argument, yet it must answer with the 120 set above, so it
    // has to reach this very section.
    EXPECT_EQ(subsystem_hooks.linelength_get(), 120);
}

TEST_F(GeneralTest, TheCommandLineHostNameTakesPrecedence)
{
    // proxyhost is shared by the whole process, so the complete array is saved and put back to
    // keep the name out of other tests.
    char saved[sizeof proxyhost];
    memcpy(saved, proxyhost, sizeof proxyhost);
    {
        WriteLock lock(section);
        section.globals[GENERAL_HOSTNAME].raw = "configured.lan";
    }
    EXPECT_EQ(section.hostname_get(), "configured.lan");
    // The configured name stays in the globals; the getter prefers the other one as soon as it is
    // there, without a reload.
    s_strncpy(proxyhost, "given.lan", sizeof proxyhost);
    EXPECT_EQ(section.hostname_get(), "given.lan");
    memcpy(proxyhost, saved, sizeof proxyhost);
}

TEST(FtpSection, GettersReadTheLiveValues)
{
    // The scope is declared before the section, so it is also destroyed after it.
    SectionFileScope scope(SECTION_FILE);
    FtpSection ftp;
    EXPECT_EQ(ftp.passive_get(), 1);
    EXPECT_EQ(ftp.timeout_get(), 60);
    EXPECT_EQ(ftp.sortorder_get(), 0);
    EXPECT_EQ(ftp.sortfield_get(), 0);
    EXPECT_EQ(*ftp.user, "anonymous");
    EXPECT_EQ(*ftp.password, "anonymous@");

    // The element names come from the section's own fields. The sort settings are given as words
    // but read as the position of the option, counted from 0: "descending" is 1 and "date" is 3.
    // No update is called before the getters are asked.
    ASSERT_EQ(section_values_load(ftp, elements({{ftp.globals[FTP_PASSIVE].name, "false"},
                                                 {ftp.globals[FTP_TIMEOUT].name, "15"},
                                                 {ftp.globals[FTP_USER].name, "mirror"},
                                                 {ftp.globals[FTP_SORTORDER].name, "descending"},
                                                 {ftp.globals[FTP_SORTFIELD].name, "date"}})),
              1);
    EXPECT_EQ(ftp.passive_get(), 0);
    EXPECT_EQ(ftp.timeout_get(), 15);
    EXPECT_EQ(*ftp.user, "mirror");
    EXPECT_EQ(ftp.sortorder_get(), 1);
    EXPECT_EQ(ftp.sortfield_get(), 3);
}

// The example configuration.
namespace
{

bool active_text(const char* text)
{
    // Case does not matter, but other spellings of a truth value, such as "1" or "yes", do not
    // pass.
    return strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0;
}

bool option_named(const StringSelectVector& options, const std::string& name)
{
    // The comparison is exact, so a name that differs from the option in case alone counts as
    // unknown.
    for (const StringSelect& option : options) {
        if (option.value == name) return true;
    }
    return false;
}

// Why a configured text would not load as the field's value, or would load
// as something else than it says; empty when it loads.
std::string value_problem(const Field& declared, const std::string& text)
{
    // The check works on a copy, so the declared field keeps its own default text.
    Field field = declared;
    field.raw = text;
    try {
        switch (field.type) {
        case Field::STRING_SELECT_ONE:
            return option_named(field.options, text) ? "" : "names no option";
        case Field::STRING_SELECT_MANY:
            // Every piece between commas must name an option, and the first that does not is given
            // in the message.
            for (const std::string& piece : StringList(text, ',')) {
                if (!option_named(field.options, piece)) return "names no option " + piece;
            }
            return "";
        case Field::STRING_RANGE: {
            Couple couple(text);
            // The positions found are not used. Each half is looked up in its own option list, and
            // the text is turned down here just by a ConfigError.
            field.options.case_indexof(couple.first());
            field.options2.case_indexof(couple.second());
            return "";
        }
        case Field::INT_RANGE: {
            Couple couple(text);
            // Both ends are held against the field's limits one by one, and text that raises a
            // ConfigError ends in the handler below.
            for (const std::string& bound : couple) {
                int number = string_to_int(bound);
                if (number < field.min || number > field.max) return "not " + field.nature();
            }
            return "";
        }
        default:
            // The copy now carries the configured text as its raw value, so the check meant for
            // declared defaults judges this text instead.
            return field_default_problem(field);
        }
    } catch (const ConfigError&) {
        return "not " + field.nature();
    }
}

// Every enabled field of the list has an element whose text loads, and the
// element holds nothing else.
void expect_fields_load(const FieldVector& fields, const tinyxml2::XMLElement* element,
                        const std::string& where, const std::set<std::string>& lists = {})
{
    // The check runs both ways: this loop goes from the fields to their elements, the one at the
    // end from the elements back to the fields. The first finds what is absent or does not load,
    // the second finds names that are misspelt or no longer declared.
    for (const Field& field : fields) {
        const tinyxml2::XMLElement* given = element->FirstChildElement(field.name.c_str());
        if (given == nullptr) {
            // A disabled field is never loaded.
            EXPECT_FALSE(field.enabled) << where << ": no element " << field.name;
            continue;
        }
        // The attribute may be left out. When it is there, the field must be an optional one and
        // the text must be true or false.
        const char* active = given->Attribute("active");
        if (active) {
            EXPECT_TRUE(field.optional && active_text(active))
                << where << " " << field.name << ": active=\"" << active << "\"";
        }
        // An element without text gives a null pointer, which is taken as the empty string and
        // judged like any other value.
        std::string text = given->GetText() ? given->GetText() : "";
        EXPECT_EQ(value_problem(field, text), "")
            << where << " " << field.name << " (" << Field::type_text(field.type) << ") \"" << text
            << "\"";
    }
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        // Subsection names passed in lists are accepted beside the fields, as their items sit on
        // the same level as the globals.
        bool known = lists.count(child->Name()) != 0;
        for (const Field& field : fields)
            known = known || field.name == child->Name();
        EXPECT_TRUE(known) << where << ": element " << child->Name() << " is no field";
    }
}

} // namespace

TEST(ExampleConfiguration, EveryFieldOfEverySectionLoadsAsItsType)
{
    SectionFileScope scope(SECTION_FILE);
    ASSERT_TRUE(scope.loaded());
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> config =
        xml_document_read(EXAMPLE_CONFIG.c_str(), &error);
    ASSERT_NE(config, nullptr) << error;
    const tinyxml2::XMLElement* root = config->FirstChildElement("zelvantor");
    ASSERT_NE(root, nullptr);

    std::vector<std::string> declared = scope.declared();
    // An element that no section declares is reported here; the loop after it covers the opposite
    // case, a declared section without an element.
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element;
         element = element->NextSiblingElement()) {
        EXPECT_NE(std::find(declared.begin(), declared.end(), element->Name()), declared.end())
            << "element " << element->Name() << " is no section";
    }
    for (const std::string& name : declared) {
        const tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
        if (element == nullptr) {
            // The failure is recorded and the loop goes on, so one run reports all absent sections
            // and the null element is not used.
            ADD_FAILURE() << "no element for section " << name;
            continue;
        }
        PlainSection& section = scope.build(name);
        // Without these names the check of the globals would report each item of a subsection as
        // an unknown element.
        std::set<std::string> lists;
        for (const Subsection& subsection : section.subsections)
            lists.insert(subsection.name);
        expect_fields_load(section.globals, element, name, lists);
        for (const Subsection& subsection : section.subsections) {
            // Every item of the subsection is checked, and a subsection without items passes.
            for (const tinyxml2::XMLElement* item =
                     element->FirstChildElement(subsection.name.c_str());
                 item; item = item->NextSiblingElement(subsection.name.c_str())) {
                expect_fields_load(subsection.fields, item, name + " " + subsection.name);
            }
        }
        // Filters, scanners and every other optional part start switched off.
        for (const Field& field : section.globals) {
            // Just sections with a BOOL global named "enabled" are held to this; the others have
            // no such switch to test.
            if (field.name != "enabled" || field.type != Field::BOOL) continue;
            const tinyxml2::XMLElement* enabled = element->FirstChildElement("enabled");
            const char* text = enabled ? enabled->GetText() : nullptr;
            // A missing or empty element leaves the text null, which this assertion accepts as an
            // argument and reports as different from "false".
            EXPECT_STREQ(text, "false") << name << " is switched on";
        }
    }
}

namespace
{

// For the length of a test: the configuration document is put back.
class DocumentScope
{
public:
    DocumentScope()
    {
        // Moving the document out leaves the global pointer null, so the test starts with none
        // loaded. Both ends of the scope hold documentlock while they touch the pointer.
        std::lock_guard<std::mutex> lock(documentlock);
        saved_ = std::move(document);
    }
    ~DocumentScope()
    {
        std::lock_guard<std::mutex> lock(documentlock);
        // The assignment also destroys the document that the test itself loaded.
        document = std::move(saved_);
    }

private:
    std::unique_ptr<tinyxml2::XMLDocument> saved_;
};

// The reference leads into the section's own list, so it must not be used after the items are
// cleared or loaded anew.
const Item& only_item(Section& section, const std::string& subsection)
{
    Subsection* list = section.subsection_get(subsection);
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(list->items.size(), 1u) << section.name << " " << subsection;
    return list->items.front();
}

} // namespace

TEST(ExampleConfiguration, LoadsAndServesThisMachineOnPort3128)
{
    // Locals are destroyed in reverse order, so with this one first the hooks and the section
    // pointer are put back last, after the sections below are gone.
    HookScope hooks;
    DocumentScope documents;
    SectionFileScope scope(SECTION_FILE);
    GeneralSection general;
    FtpSection ftp;
    std::map<std::string, PlainSection*> plain;
    for (const std::string& name : scope.declared()) {
        // The general and ftp sections already exist as their real classes above, so just the
        // remaining ones are built as plain sections, which count their updates.
        if (name != "general" && name != "ftp") plain[name] = &scope.build(name);
    }
    ASSERT_EQ(config_load(1, EXAMPLE_CONFIG.c_str()), 1);
    // One load must update each section exactly once, neither skipping it nor repeating it.
    for (const auto& [name, section] : plain)
        EXPECT_EQ(section->updates, 1) << name;

    const Item& listen = only_item(*plain["network"], "listen");
    EXPECT_EQ(listen.field(LISTEN_ENABLED, Field::BOOL).value, 1);
    EXPECT_EQ(listen.field(LISTEN_PORT, Field::INT).value, 3128);
    EXPECT_EQ(listen.field(LISTEN_ADDRESS, Field::STRING).raw, "127.0.0.1");

    Section& access = *plain["access"];
    EXPECT_EQ(access.globals.at(0, Field::BOOL).value, 1) << "a client no rule admits is refused";
    const Item& rule = only_item(access, "allow");
    EXPECT_EQ(rule.field(0, Field::BOOL).value, 1);
    // The neighbouring address is tried as well, to show that the rule admits this one address and
    // not the whole loopback range.
    EXPECT_TRUE(rule.field(5, Field::IP_RANGE_LIST).ips.has("127.0.0.1"));
    EXPECT_FALSE(rule.field(5, Field::IP_RANGE_LIST).ips.has("127.0.0.2"));
    // Bit k is option k: the web interface, proxy requests, CONNECT.
    EXPECT_EQ(rule.field(9, Field::STRING_SELECT_MANY).value, 0x1 | 0x2 | 0x10);
    EXPECT_EQ(rule.field(10, Field::STRING_SELECT_MANY).value, 0);
    EXPECT_TRUE(only_item(access, "allow").field(7, Field::STRING).raw.empty());

    // The connection has no profiles set, so these answers come from an entry that fits without
    // any.
    CONNECTION_T connection;
    // The built-in value is 60, so 30 shows that an entry of the file was found and used.
    EXPECT_EQ(general.ctimeout_get(&connection), 30);
    // 4u << 20 is 4 * 1048576 = 4194304 bytes, where the built-in value is 0.
    EXPECT_EQ(general.maxdbuffer_get(&connection), 4u << 20);
    EXPECT_EQ(general.cportrange_check(&connection, 443), 1);
    // Without a matching entry port 25 would be allowed, so this refusal also comes from the file.
    EXPECT_EQ(general.cportrange_check(&connection, 25), 0);
    EXPECT_EQ(general.via_get(&connection), 1);
    EXPECT_EQ(general.xforwardedfor_get(&connection), 0);
    EXPECT_EQ(general.linelength_get(), 80);
    EXPECT_EQ(ftp.passive_get(), 1);
    // The declared default is 0, so the 1 read here was set by the example file.
    EXPECT_EQ(ftp.sortfield_get(), 1);
}
