/*
 * Builds sections from small XML declarations and checks their fields, select lists, subsections,
 * items, registry and locks. Most tests write the fixture into a TempDir, open it with a
 * SectionFileScope and call build, which also enters the section in Section::map. What must stop
 * the process runs in a child through run_debug_logged, and expect_assertion then judges its exit
 * status, its output and the native log. The lock tests bring their threads into a known order
 * with atomic flags and short sleeps before they check who got in.
 */
#include "section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "section_types.h"
#include "test_support.h"

namespace
{

// Every kind of field, select lists and templates declared twice, and
// subsections with a disabled flag and an undeclared template.
const char* const fixture = R"(<?xml version="1.0"?>
<section>
  <sample>
    <comment>Sample settings</comment>
    <desc>Every kind of field</desc>
    <select>
      <answer>
        <yes><comment>Yes</comment><desc>Agree</desc></yes>
        <no><value>TRUE</value></no>
      </answer>
      <colour><red/><green><value>true</value></green></colour>
      <colour><cyan/><magenta><value>yes</value></magenta><yellow><value>True</value></yellow></colour>
    </select>
    <global>
      <count n="0"><comment>Count</comment><value>
          42
        </value><type>INT</type><desc/></count>
      <limit n="1"><comment>Limit</comment><value>4000000000</value><type>UINT</type><desc>Upper bound</desc></limit>
      <on n="2"><comment>On</comment><value>TRUE</value><type>BOOL</type><desc/><optional>True</optional><enabled>no</enabled></on>
      <label n="3"><comment>Label</comment><value>hello  world</value><type>STRING</type><desc/></label>
      <answer n="4"><comment>Answer</comment><value>answer</value><type>STRING_SELECT_ONE</type><desc/></answer>
      <colours n="5"><comment>Colours</comment><value>colour</value><type>STRING_SELECT_MANY</type><desc/></colours>
      <names n="6"><comment>Names</comment><value>a,b</value><type>STRING_LIST</type><desc/></names>
      <clients n="7"><comment>Clients</comment><value>10.0.0.0-10.255.255.255</value><type>IP_RANGE_LIST</type><desc/></clients>
      <ports n="8"><comment>Ports</comment><value>80,443</value><type>PORT_RANGE_LIST</type><desc/></ports>
      <answers n="9"><comment>Answers</comment><value>answer</value><type>STRING_RANGE</type><desc/></answers>
      <hours n="10"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
      <size n="11"><comment>Size</comment><value>10K</value><type>FILE_SIZE</type><desc/></size>
      <note n="12"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/></note>
      <big n="13"><comment>Big</comment><value>5g</value><type>LONG_FILE_SIZE</type><desc/></big>
      <ratio n="14"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
      <lost n="15"><comment>Lost</comment><value>nosuchlist</value><type>STRING_SELECT_ONE</type><desc/></lost>
    </global>
    <template>
      <rule>
        <host n="0"><comment>Host</comment><value/><type>STRING</type><desc/></host>
        <port n="1"><comment>Port</comment><value>8080</value><type>INT</type><desc/></port>
      </rule>
      <other><flag n="0"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag></other>
      <rule>
        <host n="0"><comment>Host</comment><value>later</value><type>STRING</type><desc/></host>
        <port n="1"><comment>Port</comment><value>3128</value><type>INT</type><desc/></port>
        <active n="2"><comment>Active</comment><value>true</value><type>BOOL</type><desc/></active>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allowed</comment><template>rule</template><desc>Allowed hosts</desc></allow>
      <deny><comment>Denied</comment><template>other</template><desc>Denied hosts</desc><enabled>FALSE</enabled></deny>
      <orphan><comment>Orphan</comment><template>nosuch</template><desc>No fields</desc><enabled>TRUE</enabled></orphan>
    </subsection>
  </sample>
  <access><comment>Access</comment><desc>Who may use the proxy</desc><global/></access>
  <Taxoras><comment>Categories</comment><desc>Site categories</desc><global/></Taxoras>
  <cache><comment>Cache</comment><desc>Stored objects</desc><global/></cache>
</section>
)";

// A fixture file in dir.
std::string fixture_file(const TempDir& dir, const std::string& text = fixture)
{
    // The name is fixed, so a second call with the same directory replaces the first file. The
    // returned path is good for as long as dir exists.
    std::string path = dir.file("section.xml");
    write_file(path, text);
    return path;
}

// A section "s" whose global list holds the given field declarations.
std::string one_section(const std::string& globals, const std::string& rest = "")
{
    // The comment and desc are filled in because a section without text in either is refused; a
    // test can then break one thing at a time. rest lands after the global list, where templates
    // and subsections go.
    return "<section><s><comment>S</comment><desc>S</desc><global>" + globals + "</global>" + rest +
           "</s></section>";
}

// The number gives both the element name and the n attribute, so field(0, ...) followed by
// field(2, ...) makes a gap in the positions. The value is pasted in unescaped and must be valid
// as XML text.
std::string field(int n, const std::string& type, const std::string& value)
{
    std::string name = "f" + std::to_string(n);
    return "<" + name + " n=\"" + std::to_string(n) + "\"><comment>F</comment><value>" + value +
           "</value><type>" + type + "</type><desc/></" + name + ">";
}

// Runs body in a child with the native log in dir (debug lines included).
CHILD_RESULT run_debug_logged(const TempDir& dir, const std::function<void()>& body)
{
    // The level is raised inside the child, so the parent's own loglevel stays as it was.
    return run_logged(dir, [&] {
        loglevel = LOGLEVEL_DEFAULT | LOGLEVEL_DEBUG;
        body();
    });
}

// dir must be the one the child logged to. A failed assertion counts as an orderly exit with
// status 1, not as death by a signal, and it leaves two traces: the notice in the output and a
// line in the log that names src/section.cpp.
void expect_assertion(const CHILD_RESULT& result, const TempDir& dir, const std::string& why)
{
    std::string log = read_file(dir.file("native.log"));
    EXPECT_TRUE(result.exited) << why;
    EXPECT_EQ(result.status, 1) << why;
    EXPECT_NE(result.out.find("System Unstable: Please Restart"), std::string::npos) << why;
    EXPECT_NE(log.find("ASSERTION: src/section.cpp:"), std::string::npos) << why << "\n" << log;
}

// pthread_cond_timedwait takes a point in time and not a duration, and measures it on
// CLOCK_REALTIME unless the condition was set up otherwise.
timespec deadline_after(std::chrono::milliseconds delay)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanoseconds of a timespec must stay below one second, so the excess is carried over.
    // With 980000000 on the clock and a delay of 50 ms the sum is 1030000000, which gives one
    // second more and 30000000 ns.
    long long ns = now.tv_nsec + std::chrono::nanoseconds(delay).count();
    return {now.tv_sec + static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

TEST(Section, FieldsTakeTheirDeclaredDefaults)
{
    // Declared before the scope, so the directory with the section file is destroyed after it.
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    EXPECT_EQ(section.comment, "Sample settings");
    EXPECT_EQ(section.desc, "Every kind of field");

    // Which member receives the number depends on the type: INT and BOOL use value, UINT and
    // FILE_SIZE use uvalue, and the others leave both at 0. The select types and STRING_RANGE keep
    // an empty raw, as their declared value names a select list and is not a default.
    struct Expected {
        const char* name;
        int type;
        int size;
        const char* raw;
        int value;
        uint32_t uvalue;
    };
    // 4000000000 is above the largest 32-bit int, 2147483647, and so belongs in uvalue. "10K" is
    // 10 times 1024, or 10240.
    const Expected expected[] = {
        {"count", Field::INT, 20, "42", 42, 0}, // white space condensed
        {"limit", Field::UINT, 20, "4000000000", 0, 4000000000u},
        {"on", Field::BOOL, 20, "TRUE", 1, 0},
        {"label", Field::STRING, 80, "hello world", 0, 0},
        {"answer", Field::STRING_SELECT_ONE, 0, "", 0, 0},
        {"colours", Field::STRING_SELECT_MANY, 0, "", 0, 0},
        {"names", Field::STRING_LIST, 80, "a,b", 0, 0},
        {"clients", Field::IP_RANGE_LIST, 80, "10.0.0.0-10.255.255.255", 0, 0},
        {"ports", Field::PORT_RANGE_LIST, 80, "80,443", 0, 0},
        {"answers", Field::STRING_RANGE, 0, "", 0, 0},
        {"hours", Field::INT_RANGE, 20, "0,23", 0, 0},
        {"size", Field::FILE_SIZE, 20, "10K", 0, 10240},
        {"note", Field::MULTILINE_STRING, 20, "", 0, 0},
        {"big", Field::LONG_FILE_SIZE, 20, "5g", 0, 0},
        {"ratio", Field::DOUBLE, 20, "0.5", 0, 0},
        {"lost", Field::STRING_SELECT_ONE, 0, "", 0, 0},
    };
    // Stops the test on a wrong count, since the loop indexes the globals by the length of the
    // table.
    ASSERT_EQ(section.globals.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        const Field& field = section.globals[i];
        const Expected& want = expected[i];
        EXPECT_EQ(field.name, want.name);
        EXPECT_EQ(field.type, want.type) << want.name;
        EXPECT_EQ(field.size, want.size) << want.name;
        EXPECT_EQ(field.raw, want.raw) << want.name;
        EXPECT_EQ(field.value, want.value) << want.name;
        EXPECT_EQ(field.value2, 0) << want.name;
        EXPECT_EQ(field.uvalue, want.uvalue) << want.name;
        EXPECT_FALSE(field.active) << want.name;
        // The field at position 2 is the one that declares optional and enabled. The others show
        // what holds when those elements are absent: enabled and not optional.
        EXPECT_EQ(field.enabled, i != 2) << want.name;
        EXPECT_EQ(field.optional, i == 2) << want.name;
    }
    EXPECT_EQ(section.globals[1].desc, "Upper bound");
    // The default "0,23" is split at the comma into the two ends of the range, while raw keeps the
    // text.
    EXPECT_EQ(section.globals[10].min, 0);
    EXPECT_EQ(section.globals[10].max, 23);
    // "5g" is 5 times 1024 to the third power, more than 32 bits hold, so this type has a 64-bit
    // member of its own. The suffix counts in lower case too.
    EXPECT_EQ(section.globals[13].lvalue, 5368709120ull);
    // Lists and doubles wait for the first load.
    EXPECT_TRUE(section.globals[6].strings.empty());
    EXPECT_TRUE(section.globals[7].ips.empty());
    EXPECT_TRUE(section.globals[8].ports.empty());
    EXPECT_EQ(section.globals[14].dvalue, 0.0);
    // The declared value names a select list that does not exist. The section is built all the
    // same, with nothing to choose from.
    EXPECT_TRUE(section.globals[15].options.empty());
}

TEST(Section, SelectListsAreCopiedWithTheirDeclaredChoices)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");

    // The options keep the order of the declaration. "no" has neither comment nor desc, which
    // shows what stands in for each, and its value TRUE makes it the selected one.
    const StringSelectVector& answer = section.globals[4].options;
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].value, "yes");
    EXPECT_EQ(answer[0].comment, "Yes");
    EXPECT_EQ(answer[0].desc, "Agree");
    EXPECT_FALSE(answer[0].selected);
    EXPECT_EQ(answer[1].value, "no");
    EXPECT_EQ(answer[1].comment, "no"); // the label defaults to the value
    EXPECT_EQ(answer[1].desc, "");
    EXPECT_TRUE(answer[1].selected);

    // The list declared later under the same name counts; only "true" in
    // some case chooses an option.
    const StringSelectVector& colours = section.globals[5].options;
    // Three options, not five: the second colour list takes the place of the first and is not
    // merged with it. Magenta declares "yes", which does not select it.
    ASSERT_EQ(colours.size(), 3u);
    EXPECT_EQ(colours[0].value, "cyan");
    EXPECT_FALSE(colours[1].selected);
    EXPECT_TRUE(colours[2].selected);

    // A range has two copies of its list, each with flags of its own.
    Field& range = section.globals[9];
    ASSERT_EQ(range.options.size(), 2u);
    ASSERT_EQ(range.options2.size(), 2u);
    // Clearing one copy must not reach the other, nor the field at position 4, which was filled
    // from the same declared list.
    range.options.reset();
    EXPECT_TRUE(range.options2[1].selected);
    EXPECT_TRUE(section.globals[4].options[1].selected);
}

TEST(Section, SubsectionsCopyTheirNamedTemplate)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    ASSERT_EQ(section.subsections.size(), 3u);

    // A subsection without an enabled element is enabled. It starts without items; its fields are
    // the pattern that new items are built from.
    const Subsection& allow = section.subsections[0];
    EXPECT_TRUE(allow.enabled);
    EXPECT_EQ(allow.section, "sample");
    EXPECT_EQ(allow.name, "allow");
    EXPECT_EQ(allow.comment, "Allowed");
    EXPECT_EQ(allow.desc, "Allowed hosts");
    EXPECT_TRUE(allow.items.empty());
    // The template declared later under the same name counts.
    ASSERT_EQ(allow.fields.size(), 3u);
    // The first template called rule has two fields and the default port 8080. Three fields,
    // "later" and 3128 can only come from the second.
    EXPECT_EQ(allow.fields[0].raw, "later");
    EXPECT_EQ(allow.fields[1].value, 3128);

    // Being disabled does not keep a subsection from receiving its template.
    EXPECT_FALSE(section.subsections[1].enabled);
    EXPECT_EQ(section.subsections[1].fields.size(), 1u);
    // A template name that matches nothing gives a subsection without fields and does not stop the
    // start.
    EXPECT_TRUE(section.subsections[2].enabled);
    EXPECT_TRUE(section.subsections[2].fields.empty());

    // The lookup returns the element inside section.subsections itself, not a copy, and compares
    // names with regard to case. An unknown name gives null.
    EXPECT_EQ(section.subsection_get("deny"), &section.subsections[1]);
    EXPECT_EQ(section.subsection_get("Deny"), nullptr);
    EXPECT_EQ(section.subsection_get("none"), nullptr);
}

TEST(Section, RegistryIsInBytewiseOrderAndTheLatestOfANameCounts)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    // The loop runs over a copy because erasing from the map being walked would invalidate the
    // iterator in use. Emptying the registry first lets the test compare the whole order and the
    // exact size.
    std::map<std::string, Section*> before = Section::map;
    for (const auto& [name, section] : before)
        Section::map.erase(name);

    PlainSection& sample = scope.build("sample");
    PlainSection& access = scope.build("access");
    PlainSection& taxoras = scope.build("Taxoras");
    std::vector<std::string> order;
    for (const auto& entry : Section::map)
        order.push_back(entry.first);
    // Upper case sorts before lower case by byte value, T being 0x54 and a 0x61, although Taxoras
    // is built last.
    EXPECT_EQ(order, (std::vector<std::string>{"Taxoras", "access", "sample"}));
    EXPECT_EQ(Section::map["access"], &access);
    EXPECT_EQ(Section::map["Taxoras"], &taxoras);

    // Building a name again redirects its entry to the new section, so the map still has three
    // entries.
    PlainSection& again = scope.build("sample");
    EXPECT_EQ(Section::map["sample"], &again);
    EXPECT_NE(&again, &sample);
    EXPECT_EQ(Section::map.size(), 3u);
}

TEST(Section, EveryItemConstructionAndCopyTakesANewId)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    Subsection& allow = section.subsections[0];

    // An item takes the names of its section and subsection and a copy of the template fields,
    // defaults included.
    Item built(allow);
    EXPECT_EQ(built.section, "sample");
    EXPECT_EQ(built.subsection, "allow");
    ASSERT_EQ(built.fields.size(), 3u);
    EXPECT_EQ(built.fields[0].raw, "later");

    // The id is the one thing the copy constructor does not copy: the new item draws a fresh and
    // higher number.
    Item copy(built);
    EXPECT_GT(copy.id_get(), built.id_get());
    // push_back stores a copy, so the stored item has an id that neither built nor copy has. Code
    // that needs the id must read it from the list after inserting.
    allow.items.push_back(built);
    allow.items.push_back(Item(allow));
    int stored = allow.items.front().id_get();
    EXPECT_NE(stored, built.id_get());
    EXPECT_NE(stored, copy.id_get());
    EXPECT_NE(allow.items.back().id_get(), stored);

    // Assignment edits an item in place under its id.
    copy.fields[0].raw = "edited";
    // Assignment takes over the fields but leaves the id of the target alone. Anyone who
    // remembered the number still finds the item after an edit.
    allow.items.front() = copy;
    EXPECT_EQ(allow.items.front().id_get(), stored);
    EXPECT_EQ(allow.items.front().fields[0].raw, "edited");

    // The search covers the subsections of the section and gives both the subsection and the
    // iterator, which is what erasing or replacing an item needs. The result tests false when no
    // item has the id.
    ItemLocation found = section.item_iterator_get(stored);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.subsection, &allow);
    EXPECT_EQ(found.item, allow.items.begin());
    EXPECT_EQ(section.item_get(allow.items.back().id_get()), &allow.items.back());
    // The built item was copied into the list: its own id is not there.
    EXPECT_FALSE(section.item_iterator_get(built.id_get()));
    EXPECT_EQ(section.item_get(built.id_get()), nullptr);
}

TEST(Section, ModuleOperationsFindZeroAndShow)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    Subsection& allow = section.subsections[0];
    allow.items.push_back(Item(allow));
    allow.items.push_back(Item(allow));
    // No type text declares a key field: a module sets one up itself.
    Field& key = allow.items.back().fields[0];
    // find looks at the raw text of the field of this type. The first item still holds "later" in
    // an ordinary STRING field, so searching for "later" finds nothing.
    key.type = Field::UNIQUE_IDENTIFIER;
    key.raw = "k1";
    EXPECT_EQ(allow.items.find("k1"), &allow.items.back());
    EXPECT_EQ(allow.items.find("later"), nullptr);

    // Everything zero should clear is set beforehand, or the checks would pass on a new field
    // anyway. The option itself stays in the list and just loses its selected flag.
    Field many;
    many.type = Field::STRING_SELECT_MANY;
    many.optional = many.active = true;
    many.raw = "a";
    many.value = 1;
    many.strings = StringList("a", ',');
    many.options.push_back(StringSelect("a", "", "", true));
    many.zero();
    EXPECT_FALSE(many.active);
    EXPECT_TRUE(many.raw.empty() && many.strings.empty() && many.value == 0);
    EXPECT_FALSE(many.options[0].selected);

    // A section whose first global is not "enabled" shows no switch.
    Filebuf row;
    // The first global of this section is count, so the call must leave the buffer untouched.
    section.display_enabled(&row);
    EXPECT_EQ(row.size, 0);
    // The formatted text is 10000 characters long and is cut to exactly the maximum, not refused.
    InterfaceError long_error("%s", std::string(10000, 'x').c_str());
    EXPECT_EQ(long_error.message().size(), InterfaceError::INTERFACE_ERROR_MAX);
}

TEST(Section, ItemIdsStayUniqueAcrossThreads)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    const Subsection& allow = section.subsections[0];
    constexpr int per_thread = 500;
    // Sized before the threads start, so the vectors do not move while threads hold references to
    // them. Each thread appends to its own vector and needs no lock; the shared template is just
    // read.
    std::vector<std::vector<int>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&allow, &list] {
            for (int i = 0; i < per_thread; i++)
                list.push_back(Item(allow).id_get());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // A set drops duplicates, so 4 threads with 500 items each must leave 2000 numbers. The items
    // die at once, which also shows that a released id is not handed out again.
    std::set<int> unique;
    for (const auto& list : ids)
        unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 4u * per_thread);
}

TEST(Section, GlobalFieldsKeepTheirStorageWhenAssigned)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("sample");
    // These addresses are taken before the assignment below and used after it. at checks the type
    // as well as the position before it returns the field.
    int* count = &section.globals.at(0, Field::INT).value;
    std::string* label = &section.globals.at(3, Field::STRING).raw;

    FieldVector edited = section.globals;
    edited[0].value = 7;
    edited[3].raw = "changed";
    // The assignment must write into the existing fields. If it swapped in the storage of edited
    // or allocated anew, count and label would be left pointing at freed memory.
    section.globals = edited;
    EXPECT_EQ(count, &section.globals[0].value);
    EXPECT_EQ(*count, 7);
    EXPECT_EQ(*label, "changed");
    // Reads through the same address as before, once for an int and once for a 64-bit size.
    EXPECT_EQ(section.atomic_read(count), 7);
    EXPECT_EQ(section.atomic_read(&section.globals[13].lvalue), 5368709120ull);
    EXPECT_EQ(section.name_get(), "sample");
    EXPECT_EQ(section.comment_get(), "Sample settings");
}

TEST(Section, ReadingAFieldAsAnotherTypeOrPositionStops)
{
    TempDir dir;
    std::string path = fixture_file(dir);
    struct Misread {
        size_t position;
        int type;
    };
    // Position 0 exists but is an INT, and position 16 is one past the last of the 16 globals.
    // Both end in the same assertion, so a wrong type is treated like a missing field.
    for (Misread misread : {Misread{0, Field::STRING}, Misread{16, Field::INT}}) {
        CHILD_RESULT result = run_debug_logged(dir, [&] {
            SectionFileScope scope(path);
            scope.build("sample").globals.at(misread.position, misread.type);
        });
        expect_assertion(result, dir, "position " + std::to_string(misread.position));
        EXPECT_NE(read_file(dir.file("native.log")).find("No field of type"), std::string::npos);
    }
}

TEST(Section, ConstructionLogsValidatingAtDebugLevel)
{
    TempDir dir;
    std::string path = fixture_file(dir);
    CHILD_RESULT result = run_debug_logged(dir, [&] {
        SectionFileScope scope(path);
        scope.build("access");
        // Ends the child with a status the parent can check, without running the destructors of
        // scope.
        _exit(0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(read_file(dir.file("native.log")).find("Validating Section: access\n"),
              std::string::npos);
}

TEST(Section, MalformedDeclarationsStopTheStart)
{
    // problem is a part of the logged line and not the whole of it, so a case names just the words
    // that tell its fault from the others.
    struct Malformed {
        const char* why;
        std::string text;
        const char* problem; // in the log line before the assertion
    };
    const std::string comment = "<comment>C</comment>";
    // Positions must count up from 0 without gaps: after n="0" the next field has to say 1, so a 2
    // is refused with the number that was expected. A comment of blanks counts as empty. An empty
    // value is allowed for a STRING, but the value element itself must be there, and a default
    // must parse as its type.
    const Malformed cases[] = {
        {"positions 0 then 2", one_section(field(0, "INT", "1") + field(2, "INT", "1")),
         "attribute \"n\" must be 1"},
        {"no n", one_section("<f><comment>F</comment><value/><type>INT</type><desc/></f>"),
         "attribute \"n\" must be 0"},
        {"type in lower case", one_section(field(0, "int", "1")), "unknown type \"int\""},
        {"reserved type", one_section(field(0, "UNIQUE_IDENTIFIER", "")), "unknown type"},
        {"empty field comment",
         one_section("<f n=\"0\"><comment/><value/><type>STRING</type><desc/></f>"),
         "no text in \"comment\""},
        {"blank field comment",
         one_section("<f n=\"0\"><comment>  </comment><value/><type>STRING</type><desc/></f>"),
         "no text in \"comment\""},
        {"no value", one_section("<f n=\"0\"><comment>F</comment><type>STRING</type><desc/></f>"),
         "no \"value\""},
        {"no desc", one_section("<f n=\"0\"><comment>F</comment><value/><type>STRING</type></f>"),
         "no \"desc\""},
        {"bad integer default", one_section(field(0, "INT", "abc")),
         "the default \"abc\" is not an integer"},
        {"bad range default", one_section(field(0, "INT_RANGE", "5")), "is not a couple"},
        {"bad size default", one_section(field(0, "FILE_SIZE", "10q")), "is not a file size"},
        {"no global", "<section><s><comment>S</comment><desc>S</desc></s></section>",
         "no \"global\""},
        {"no section comment", "<section><s><desc>S</desc><global/></s></section>",
         "no text in \"comment\""},
        {"no section desc", "<section><s><comment>S</comment><global/></s></section>",
         "no text in \"desc\""},
        {"no declaration", "<section><t><comment>S</comment><desc>S</desc><global/></t></section>",
         "no declaration of \"s\""},
        {"another root", "<sections><s><comment>S</comment><desc>S</desc><global/></s></sections>",
         "no root element"},
        {"subsection without template",
         one_section("", "<subsection><a><comment>A</comment><template/><desc>A</desc></a>"
                         "</subsection>"),
         "no text in \"template\""},
        {"bad template default",
         one_section("", "<template><t>" + field(0, "UINT", "x") + "</t></template>"),
         "is not a positive integer"},
    };
    for (const Malformed& c : cases) {
        // A fresh directory for each case keeps the log to one child, so a message left by an
        // earlier case cannot satisfy the search below.
        TempDir dir;
        std::string path = fixture_file(dir, c.text);
        CHILD_RESULT result = run_debug_logged(dir, [&] {
            SectionFileScope scope(path);
            // Asks for "s" in every case; the text that declares "t" fails for that reason alone.
            scope.build("s");
        });
        expect_assertion(result, dir, c.why);
        EXPECT_NE(read_file(dir.file("native.log")).find(c.problem), std::string::npos)
            << c.why << "\n"
            << read_file(dir.file("native.log"));
    }
}

TEST(Section, NatureTextsNameWhatAFieldAccepts)
{
    // One field serves the whole table with just its type changed. The options and the limits are
    // set throughout, so the rows also show which types leave them out of their text.
    Field field;
    field.options.emplace_back("yes", "Yes", "", false);
    field.options.emplace_back("no", "No", "", false);
    field.min = 1;
    field.max = 10;
    const std::pair<int, const char*> natures[] = {
        {Field::INT, "an integer"},
        {Field::UINT, "a positive integer"},
        {Field::BOOL, "true or false"},
        {Field::STRING, "a string"},
        {Field::STRING_SELECT_ONE, "a string among these values : yes,no"},
        {Field::STRING_SELECT_MANY, "a list of strings among these values : yes,no"},
        {Field::STRING_LIST, "a string list"},
        {Field::IP_RANGE_LIST, "an IP range list (see manual)"},
        {Field::PORT_RANGE_LIST, "a port range list (see manual)"},
        {Field::UNIQUE_IDENTIFIER, ""},
        {Field::STRING_RANGE, "a couple of strings among these values : yes,no"},
        {Field::INT_RANGE, "a couple of integers between 1 and 10 inclusive"},
        {Field::FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
        {Field::MULTILINE_STRING, "a multi-line string"},
        {Field::LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
        {Field::DOUBLE, "a floating point number"},
    };
    for (const auto& [type, nature] : natures) {
        field.type = type;
        EXPECT_EQ(field.nature(), nature) << type;
    }
    // With one option there is no comma, and with none the text is empty.
    field.options.pop_back();
    EXPECT_EQ(field.possible_values(), "yes");
    field.options.clear();
    EXPECT_EQ(field.possible_values(), "");
}

// The checks a feature puts on its fields, as loads and forms apply them
// through raw_parse: what passes, and the reason of what does not.
TEST(Section, FieldChecksRefuseWhatTheFeatureCannotUseAndSayWhy)
{
    // An empty or blank required value is reported as empty before the type is looked at, which is
    // why " " is not called a bad integer. Then the type parses, and the check comes last. -1
    // passes as "none" under CHECK_PORT_OR_NONE while -2 falls outside. An address needs four
    // parts, so the short form 127.1 is refused.
    struct Case {
        int type;
        int check;
        bool required;
        const char* raw;
        const char* reason; // null: accepted
    } cases[] = {
        {Field::INT, Field::CHECK_PORT, true, "1", nullptr},
        {Field::INT, Field::CHECK_PORT, true, "65535", nullptr},
        {Field::INT, Field::CHECK_PORT, true, "99999", "99999 is outside 1-65535"},
        {Field::INT, Field::CHECK_PORT, true, "0", "0 is outside 1-65535"},
        {Field::INT, Field::CHECK_PORT, true, "-1", "-1 is outside 1-65535"},
        {Field::INT, Field::CHECK_PORT_OR_NONE, true, "-1", nullptr},
        {Field::INT, Field::CHECK_PORT_OR_NONE, true, "-2", "-2 is outside 1-65535"},
        {Field::INT, Field::CHECK_PORT_OR_NONE, true, "", "it is empty"},
        {Field::INT, Field::CHECK_PORT_OR_NONE, true, " ", "it is empty"},
        // The type refuses first, without a reason of the check's.
        {Field::INT, Field::CHECK_PORT, true, "80x", ""},
        {Field::STRING, Field::CHECK_ADDRESS, false, "", nullptr},
        {Field::STRING, Field::CHECK_ADDRESS, true, "", "it is empty"},
        {Field::STRING, Field::CHECK_ADDRESS, false, "192.0.2.1", nullptr},
        {Field::STRING, Field::CHECK_ADDRESS, false, "1.2.3", "\"1.2.3\" does not parse"},
        {Field::STRING, Field::CHECK_ADDRESS, false, "127.1", "\"127.1\" does not parse"},
        {Field::STRING, Field::CHECK_ADDRESS, false, "localhost", "\"localhost\" does not parse"},
        {Field::STRING, Field::CHECK_ADDRESS, false, "1.2.3.256", "\"1.2.3.256\" does not parse"},
        {Field::STRING, Field::CHECK_EXPRESSION, false, "", nullptr},
        {Field::STRING, Field::CHECK_EXPRESSION, false, "^www\\.example\\.test$", nullptr},
        {Field::STRING, Field::CHECK_EXPRESSION, false, "([a-z",
         "missing terminating ] for character class at offset 5"},
        {Field::STRING, Field::CHECK_EXPRESSION, false, "a(b",
         "missing closing parenthesis at offset 3"},
        {Field::STRING, Field::CHECK_EXPRESSION, false, "*x",
         "quantifier does not follow a repeatable item at offset 0"},
        {Field::STRING, Field::CHECK_NONE, true, "", "it is empty"},
        {Field::STRING, Field::CHECK_NONE, false, "", nullptr},
    };
    CapturedLog log;
    for (const Case& c : cases) {
        // A new field for each case, so nothing parsed earlier can influence the result.
        Field field;
        field.type = c.type;
        field.check = c.check;
        field.required = c.required;
        field.comment = "Port";
        field.raw = c.raw;
        std::string refused;
        bool accepted = true;
        try {
            field.raw_parse();
        } catch (const ConfigError& error) {
            accepted = false;
            // The exception carries the reason and the field supplies its label and nature, so the
            // message is put together by the field that refused.
            refused = field.refusal(error);
        }
        EXPECT_EQ(accepted, c.reason == nullptr) << c.raw;
        if (c.reason == nullptr) continue;
        // For 99999 the whole line reads "Port must be a port from 1 to 65535: 99999 is outside
        // 1-65535". Without a reason the colon is left out as well, as for "80x", which the type
        // already refuses.
        std::string line = "Port must be " + field.nature();
        if (c.reason[0] != '\0') line += std::string(": ") + c.reason;
        EXPECT_EQ(refused, line) << c.raw;
    }
    // Checking an expression is no failure of the running rules.
    EXPECT_FALSE(log.has("failed to compile"));
}

TEST(Section, CheckedFieldsNameWhatTheyAccept)
{
    const std::pair<int, const char*> natures[] = {
        {Field::CHECK_PORT, "a port from 1 to 65535"},
        {Field::CHECK_PORT_OR_NONE, "a port from 1 to 65535, or -1 for none"},
        {Field::CHECK_ADDRESS, "an IPv4 address such as 192.0.2.1"},
        {Field::CHECK_EXPRESSION, "a regular expression"},
    };
    // The type is not set here: once a check is in place, its text is used instead of the one for
    // the type.
    Field field;
    for (const auto& [check, nature] : natures) {
        field.check = check;
        EXPECT_EQ(field.nature(), nature) << check;
    }
}

TEST(Section, TypeTextsAreExact)
{
    EXPECT_EQ(Field::type_get("INT"), Field::INT);
    EXPECT_EQ(Field::type_get("STRING_RANGE"), Field::STRING_RANGE);
    EXPECT_EQ(Field::type_get("DOUBLE"), Field::DOUBLE);
    TempDir dir;
    // A type text that differs just in case stops the process and does not fall back to some
    // default type. No section file is needed for this.
    CHILD_RESULT result = run_debug_logged(dir, [] { Field::type_get("Int"); });
    expect_assertion(result, dir, "type_get(\"Int\")");
}

TEST(Section, ReadersShareAnRwlockSection)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("access");
    std::atomic<bool> first_in{false};
    std::atomic<bool> second_in{false};
    // A plain bool is enough: the first thread writes it, and the main thread reads it after join,
    // which orders the two.
    bool overlapped = false;
    std::thread first([&] {
        ReadLock lock(section);
        first_in = true;
        // The first reader keeps its lock until the second is in. If readers shut each other out,
        // the deadline ends the wait and the test fails instead of hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!second_in && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        overlapped = second_in;
    });
    while (!first_in)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        ReadLock lock(section);
        second_in = true;
    }
    first.join();
    EXPECT_TRUE(overlapped);
}

TEST(Section, LocksExcludeWhereTheirKindSays)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    struct Exclusion {
        const char* why;
        int lockkind;
        bool holder_writes;
    };
    const Exclusion cases[] = {
        {"a writer excludes readers", SECTION_RWLOCK, true},
        {"readers exclude each other on the mutex", SECTION_MUTEX, false},
    };
    for (const Exclusion& c : cases) {
        PlainSection& section = scope.build("cache", c.lockkind);
        std::atomic<bool> entered{false};
        std::thread reader;
        {
            // Two pointers, of which one is filled, let either kind of lock be held to the end of
            // this block. Leaving the block releases it.
            std::unique_ptr<ReadLock> read;
            std::unique_ptr<WriteLock> write;
            if (c.holder_writes)
                write = std::make_unique<WriteLock>(section);
            else
                read = std::make_unique<ReadLock>(section);
            // The thread is started while the lock is held but joined after the block. Joining
            // inside would wait for a reader that waits for this very lock.
            reader = std::thread([&] {
                ReadLock lock(section);
                entered = true;
            });
            // Gives the reader time to reach the lock, so that entered would be true by now if the
            // lock let it through.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(entered) << c.why;
        }
        reader.join();
        EXPECT_TRUE(entered) << c.why;
    }
}

TEST(Section, MutexSectionsWaitOnConditionsWithTheirMutex)
{
    TempDir dir;
    SectionFileScope scope(fixture_file(dir));
    PlainSection& section = scope.build("cache", SECTION_MUTEX);
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    {
        MutexLock lock(section);
        // Nobody signals, so the wait can end just by the deadline. The mutex must be held on
        // entry, as for any condition wait.
        timespec deadline = deadline_after(std::chrono::milliseconds(50));
        EXPECT_EQ(section.cond_timedwait(&cond, &deadline), ETIMEDOUT);
    }
    // Not atomic, because both threads touch it under the section's mutex alone.
    bool ready = false;
    std::thread signaller;
    {
        MutexLock lock(section);
        // It can only set the flag once the wait has released the mutex.
        signaller = std::thread([&] {
            MutexLock inner(section);
            ready = true;
            pthread_cond_signal(&cond);
        });
        // A condition wait may return without a signal, so the flag decides and not the return.
        // The wait gives up the mutex while it sleeps and has it again when it returns.
        while (!ready)
            EXPECT_EQ(section.cond_wait(&cond), 0);
    }
    // The signaller may still be using the condition when the wait returns, so it is joined before
    // the condition is destroyed.
    signaller.join();
    pthread_cond_destroy(&cond);
}

TEST(Section, MutexCallsOnAnRwlockSectionStop)
{
    TempDir dir;
    std::string path = fixture_file(dir);
    // build without a lock kind gives a read-write section, which has no mutex for these calls to
    // take or to wait with.
    const std::pair<const char*, std::function<void(Section&)>> calls[] = {
        {"mutex_lock", [](Section& section) { section.mutex_lock(); }},
        {"cond_wait",
         [](Section& section) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             section.cond_wait(&cond);
         }},
        {"cond_timedwait",
         [](Section& section) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             timespec deadline = deadline_after(std::chrono::milliseconds(10));
             section.cond_timedwait(&cond, &deadline);
         }},
    };
    for (const auto& [name, call] : calls) {
        // C++17 does not let a lambda capture a structured binding by its name, so call is copied
        // into a variable of the closure.
        CHILD_RESULT result = run_debug_logged(dir, [&, call = call] {
            SectionFileScope scope(path);
            call(scope.build("access"));
        });
        expect_assertion(result, dir, name);
    }
}

TEST(Section, TakingOnesOwnLockAgainEndsTheProcessInsteadOfHanging)
{
    TempDir dir;
    std::string path = fixture_file(dir);
    // again is the second lock call on the thread that already has the section. On a mutex section
    // the read, write and mutex calls all take the one mutex, so mixing them collides just as
    // repeating one does.
    struct CASE {
        const char* what;
        int lockkind;
        std::function<void(Section&)> again;
    };
    const CASE cases[] = {
        {"mutex section, read twice", SECTION_MUTEX, [](Section& s) { s.read_lock(); }},
        {"mutex section, write then mutex", SECTION_MUTEX, [](Section& s) { s.mutex_lock(); }},
        {"rwlock section, write twice", SECTION_RWLOCK, [](Section& s) { s.write_lock(); }},
        {"rwlock section, write then read", SECTION_RWLOCK, [](Section& s) { s.read_lock(); }},
    };
    for (const CASE& c : cases) {
        CHILD_RESULT result = run_debug_logged(dir, [&] {
            SectionFileScope scope(path);
            Section& section = scope.build("access", c.lockkind);
            section.write_lock();
            c.again(section);
            // Reached only if the second call returned. Status 5 then differs from the 1 that
            // expect_assertion wants.
            _exit(5);
        });
        expect_assertion(result, dir, c.what);
    }
}

TEST(Section, AReaderTakingTheWriteLockEndsTheProcessInsteadOfHanging)
{
    TempDir dir;
    std::string path = fixture_file(dir);
    CHILD_RESULT result = run_debug_logged(dir, [&] {
        SectionFileScope scope(path);
        Section& section = scope.build("access");
        // Two read locks in a row are allowed on one thread. The write lock after them would have
        // to wait for readers that cannot leave, as they are the caller itself.
        section.read_lock();
        section.read_lock();
        section.write_lock();
        _exit(5);
    });
    expect_assertion(result, dir, "read then write");
}

// ---- the read-write lock ----

namespace
{

// Runs body on each of count threads and joins them.
void run_threads(int count, const std::function<void(int)>& body)
{
    // The threads are joined before the function returns, so body may refer to local variables of
    // the caller.
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back(body, i);
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

TEST(SectionRwLock, ReadersNeverSeeAHalfDoneUpdate)
{
    SectionRwLock lock;
    // The writer keeps every entry equal to the first; a reader that saw a
    // write in progress would find them apart.
    std::vector<long> values(64, 0);
    std::atomic<bool> writing{true};
    std::atomic<long> torn{0}, reads{0};
    constexpr int READERS = 6, WRITES = 300;
    std::thread writer([&] {
        // Writes go on until the readers have read a while among them.
        for (long round = 1; round <= WRITES || reads < 1000; round++) {
            lock.write_lock();
            for (long& value : values)
                value = round;
            lock.unlock();
        }
        // Set after the last unlock; the readers loop until they see it.
        writing = false;
    });
    run_threads(READERS, [&](int) {
        while (writing) {
            lock.read_lock();
            long first = values.front();
            // A nested read lock goes through even with a writer waiting.
            lock.read_lock();
            // Counts the entries that differ from the first. An update to round 5 seen halfway
            // would show 5 at the front and 4 further back.
            for (long value : values)
                torn += value != first;
            // Read locks nest by count, so the two calls above need two unlocks before a writer
            // can enter.
            lock.unlock();
            lock.unlock();
            reads++;
        }
    });
    writer.join();
    EXPECT_EQ(torn, 0);
    // The threads are joined, so the values can be read without the lock. The last round is 300 or
    // later.
    EXPECT_GE(values.back(), WRITES);
}

TEST(SectionRwLock, AWaitingWriterLetsAHoldersNestedReadsThrough)
{
    SectionRwLock lock;
    std::atomic<bool> written{false};
    lock.read_lock();
    std::thread writer([&] {
        lock.write_lock();
        written = true;
        lock.unlock();
    });
    // Gives the writer time to queue behind the outer read lock, so the nested read below meets a
    // waiting writer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written);
    // If the waiting writer held off this read, the thread would wait for the writer and the
    // writer for the outer lock of this same thread.
    lock.read_lock();
    // Releases the inner lock alone; the writer has to stay out until the second unlock.
    lock.unlock();
    EXPECT_FALSE(written) << "the outer read lock is still held";
    lock.unlock();
    writer.join();
    EXPECT_TRUE(written);
}

TEST(SectionRwLock, WritersWaitingOnTwoLocksHeldCrosswiseDoNotDeadlock)
{
    // Each reader holds one lock and wants the other, and a writer waits
    // on each: a writer that held its readers off for good would close the
    // circle.
    SectionRwLock first, second;
    // The counters set the order: the writers start once both readers hold a lock, and the readers
    // ask for their second lock once both writers are about to wait.
    std::atomic<int> holding{0}, writers_started{0}, finished{0};
    auto reader = [&](SectionRwLock& held, SectionRwLock& wanted) {
        held.read_lock();
        holding++;
        while (writers_started < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A writer counts itself just before it calls write_lock, so this pause lets both of them
        // get into the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The circle would be: this reader waits behind the writer on wanted, that writer waits
        // for the other reader, and the other reader waits behind the writer on held, which waits
        // for this one.
        wanted.read_lock();
        wanted.unlock();
        held.unlock();
        finished++;
    };
    auto writer = [&](SectionRwLock& lock) {
        while (holding < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writers_started++;
        lock.write_lock();
        lock.unlock();
        finished++;
    };
    // The two readers get the locks in opposite order. std::thread copies its arguments, so
    // std::ref is needed to make the four threads share the same two locks.
    std::thread threads[] = {std::thread(reader, std::ref(first), std::ref(second)),
                             std::thread(reader, std::ref(second), std::ref(first)),
                             std::thread(writer, std::ref(first)),
                             std::thread(writer, std::ref(second))};
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(finished, 4);
}

TEST(SectionRwLock, TryingTheWriteLockFailsWhileAnotherThreadHoldsEither)
{
    SectionRwLock lock;
    // The first pass has a reader as the holder, the second a writer. Both use the same lock
    // object, so the second pass also shows that the first left it free.
    for (bool writes : {false, true}) {
        std::atomic<bool> held{false}, release{false};
        // The holder is a separate thread because the test is about a lock owned by someone else,
        // not about taking one's own lock again.
        std::thread holder([&] {
            writes ? lock.write_lock() : lock.read_lock();
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.unlock();
        });
        while (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(lock.write_trylock()) << (writes ? "writer" : "reader");
        release = true;
        // After the join the holder has surely unlocked, so the next try must succeed. It is an
        // ASSERT because the unlock further down requires that the lock was obtained.
        holder.join();
        ASSERT_TRUE(lock.write_trylock());
        EXPECT_TRUE(lock.write_held());
        lock.unlock();
        EXPECT_FALSE(lock.write_held());
    }
}

TEST(Section, FixtureDeclarationsMatchTheirTypeTables)
{
    TempDir dir;
    // For each section come the types of the globals in order of position, then one list for each
    // subsection. allow has the three types of the later rule template, and the last list is empty
    // because the template of orphan does not exist.
    expect_section_file_types(
        fixture_file(dir),
        {
            {"sample",
             {Field::INT, Field::UINT, Field::BOOL, Field::STRING, Field::STRING_SELECT_ONE,
              Field::STRING_SELECT_MANY, Field::STRING_LIST, Field::IP_RANGE_LIST,
              Field::PORT_RANGE_LIST, Field::STRING_RANGE, Field::INT_RANGE, Field::FILE_SIZE,
              Field::MULTILINE_STRING, Field::LONG_FILE_SIZE, Field::DOUBLE,
              Field::STRING_SELECT_ONE},
             {{Field::STRING, Field::INT, Field::BOOL}, {Field::BOOL}, {}}},
            {"access", {}, {}},
            {"Taxoras", {}, {}},
        });
}

TEST(Section, EveryDeclaredDefaultParsesWithItsOwnType)
{
    TempDir dir;
    std::string text = fixture;
    // The fixture's undeclared select list is deliberate; a real file has none.
    size_t lost = text.find("      <lost n=\"15\">");
    // The search text includes the indentation, so the whole line goes, and the + 1 takes its line
    // break along. With the line at 100 and its break at 180, 81 characters are erased. If the
    // fixture line is renamed, find gives npos and erase throws, which fails the test.
    text.erase(lost, text.find('\n', lost) + 1 - lost);
    expect_section_file_valid(fixture_file(dir, text));
}

TEST(Section, DefaultCheckFindsDefaultsThatWouldNotLoadBack)
{
    // The check is stricter than the build: "True" and "12 " are refused here, while "true" and
    // "FALSE" pass. An empty IP range list is a sound default, but an empty choice from a select
    // list without options is not.
    struct Case {
        int type;
        const char* raw;
        bool sound;
    };
    const Case cases[] = {
        {Field::BOOL, "true", true},
        {Field::BOOL, "FALSE", true},
        {Field::BOOL, "True", false},
        {Field::INT, "12", true},
        {Field::INT, "12 ", false},
        {Field::DOUBLE, "x", false},
        {Field::IP_RANGE_LIST, "", true},
        {Field::IP_RANGE_LIST, "10.0.0.1-10.0.0", false},
        {Field::PORT_RANGE_LIST, "0", false},
        {Field::LONG_FILE_SIZE, "1M", true},
        {Field::STRING_SELECT_ONE, "", false}, // no options
        {Field::STRING, "anything", true},
    };
    for (const Case& c : cases) {
        Field field;
        field.type = c.type;
        field.raw = c.raw;
        // An empty problem text means the default is sound.
        EXPECT_EQ(field_default_problem(field).empty(), c.sound)
            << Field::type_text(c.type) << " \"" << c.raw << "\"";
    }
    // The limits are set directly and raw stays empty, so it is the order of 5 and 1 that has to
    // be noticed.
    Field reversed;
    reversed.type = Field::INT_RANGE;
    reversed.min = 5;
    reversed.max = 1;
    EXPECT_FALSE(field_default_problem(reversed).empty());
}

TEST(Section, UnreadableSectionFileIsReportedWithTheParserText)
{
    TempDir dir;
    std::string error;
    std::string broken = dir.file("broken.xml");
    // The closing tag of section arrives while s is still open, so the parser blames the element
    // s.
    write_file(broken, "<section><s></section>");
    EXPECT_EQ(xml_document_read(broken.c_str(), &error), nullptr);
    // The line and the parser's own words, as one line names them.
    EXPECT_EQ(error, "line 1: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=s");
    // This file was never written. The same error string is passed again and must now hold the
    // system's text for a missing file.
    EXPECT_EQ(xml_document_read(dir.file("none.xml").c_str(), &error), nullptr);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}
