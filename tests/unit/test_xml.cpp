/*
 * Drives the loading and saving of the XML configuration through files in a temporary directory
 * and checks the field values, item lists, log lines and saved text that result. A test declares
 * its sections from a section file through SectionFileScope, loads a document made by the string
 * helpers, and reads the outcome from the section objects. The ConfigFile fixture sets aside the
 * globals that a load changes and puts them back afterwards; ConfigFileSections adds three
 * sections built beforehand. Checks that need an exit status or a file size limit run their load
 * or save in a child process through run_logged.
 */
#include "xml.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "global.h"
#include "log.h"
#include "seams.h"
#include "section.h"
#include "section_types.h"
#include "test_support.h"

namespace
{

// "alpha" sorts before "sample" and "zulu" after it, so a load reaches them
// in that order; "zulu" is a mutex section.
const char* const fixture = R"(<?xml version="1.0"?>
<section>
  <alpha>
    <comment>Alpha</comment><desc>First</desc>
    <global>
      <level n="0"><comment>Level</comment><value>1</value><type>INT</type><desc/></level>
    </global>
  </alpha>
  <sample>
    <comment>Sample</comment><desc>Globals and two item lists</desc>
    <global>
      <count n="0"><comment>Count</comment><value>7</value><type>INT</type><desc/></count>
      <switch n="1"><comment>Switch</comment><value>false</value><type>BOOL</type><desc/><optional>true</optional></switch>
      <hidden n="2"><comment>Hidden</comment><value>kept</value><type>STRING</type><desc/><enabled>false</enabled></hidden>
      <label n="3"><comment>Label</comment><value>x</value><type>STRING</type><desc/></label>
    </global>
    <template>
      <rule>
        <host n="0"><comment>Host</comment><value/><type>STRING</type><desc/></host>
        <port n="1"><comment>Port</comment><value>8080</value><type>INT</type><desc/><optional>true</optional></port>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>Allowed</desc></allow>
      <deny><comment>Deny</comment><template>rule</template><desc>Denied</desc></deny>
    </subsection>
  </sample>
  <zulu>
    <comment>Zulu</comment><desc>Last</desc>
    <global>
      <level n="0"><comment>Level</comment><value>1</value><type>INT</type><desc/></level>
    </global>
  </zulu>
</section>
)";

std::string configuration(const std::string& sections)
{
    return "<?xml version=\"1.0\"?>\n<zelvantor>" + sections + "</zelvantor>\n";
}

// Builds one subsection entry: item("allow", "a") gives an allow element with host a and port 1.
// Passing "" as port leaves the port element out. The texts go in unescaped, so a caller can pass
// CDATA, attributes or further elements.
std::string item(const std::string& subsection, const std::string& host,
                 const std::string& port = "<port>1</port>")
{
    return "<" + subsection + "><host>" + host + "</host>" + port + "</" + subsection + ">";
}

// The fixture's "sample" element; its optional global "switch" is given,
// since without it the section would stop loading there.
std::string sample(const std::string& inner)
{
    // What the caller adds comes after the switch, even the count that is declared before it. That
    // works because fields are found by element name, not by their place in the file.
    return "<sample><switch>true</switch>" + inner + "</sample>";
}

// Host is field 0 because the template gives it n="0". The order of the list is kept, so a
// comparison also checks the order of the items.
std::vector<std::string> hosts(const Subsection& subsection)
{
    std::vector<std::string> names;
    for (const Item& entry : subsection.items)
        names.push_back(entry.fields[0].raw);
    return names;
}

// Ids tell items that were kept from items that were built again: a reload of the same text gives
// equal hosts but new ids.
std::vector<int> ids(const Subsection& subsection)
{
    std::vector<int> found;
    for (const Item& entry : subsection.items)
        found.push_back(entry.id_get());
    return found;
}

// Keeps the process-wide configuration state of one test apart from the
// others: the document, its time stamp, the slave flag, the fetch seam and
// the native log.
class ConfigFile : public ::testing::Test
{
protected:
    // Moving the document out leaves the global null, so a test starts without one, while the
    // other globals are just copied and keep their values. The log goes to the test's own
    // directory, so a search in it finds lines of this test alone.
    void SetUp() override
    {
        saved_document_ = std::move(document);
        saved_synctime_ = documentsynctime;
        saved_slave_ = slave;
        saved_fetch_ = config_fetch;
        log_to(dir_.file("native.log"));
    }

    // Runs while dir_ still exists, since members are destroyed after TearDown. The last
    // assignment frees whatever document the test left in the global and gives ownership of the
    // earlier one back.
    void TearDown() override
    {
        log_to("");
        clock_thaw();
        config_fetch = saved_fetch_;
        slave = saved_slave_;
        documentsynctime = saved_synctime_;
        document = std::move(saved_document_);
    }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_.file(name);
        write_file(path, text);
        return path;
    }

    // Passes replace on as the mode: 1 and 3 empty the item lists of a section being loaded, 0
    // appends to them. The result is 1 for a load that went through and 0 for a failed one.
    // Repeated calls rewrite the same conf.xml. The temporary path lives until the call has
    // returned, so the pointer stays valid.
    int load(int replace, const std::string& sections)
    {
        return config_load(replace, write("conf.xml", configuration(sections)).c_str());
    }

    // Reads the whole log again at each call, lines of earlier loads in the same test included, so
    // a test that counts messages must allow for those already there.
    std::string log() const { return read_file(dir_.file("native.log")); }

    TempDir dir_;

private:
    // Owns the earlier document for the length of the test; null when there was none.
    std::unique_ptr<tinyxml2::XMLDocument> saved_document_;
    time_t saved_synctime_ = 0;
    int saved_slave_ = 0;
    // Takes its type from the seam itself, so a change of the seam's signature needs no change
    // here.
    decltype(config_fetch) saved_fetch_ = nullptr;
};

// The fixture's three sections.
class ConfigFileSections : public ConfigFile
{
protected:
    // The base part goes first, so the globals are set aside and the log is redirected before a
    // section is built. The three pointers come from references that the scope hands out and are
    // meant for use until TearDown resets it.
    void SetUp() override
    {
        ConfigFile::SetUp();
        scope_ = std::make_unique<SectionFileScope>(write("section.xml", fixture));
        alpha_ = &scope_->build("alpha");
        sample_ = &scope_->build("sample");
        zulu_ = &scope_->build("zulu", SECTION_MUTEX);
    }

    // Undoes SetUp in reverse: the scope goes first, then the base restores the globals and the
    // earlier document.
    void TearDown() override
    {
        scope_.reset();
        ConfigFile::TearDown();
    }

    // The indexes follow the order inside the fixture's subsection element: allow is 0 and deny is
    // 1.
    Subsection& allow() { return sample_->subsections[0]; }
    Subsection& deny() { return sample_->subsections[1]; }

    std::unique_ptr<SectionFileScope> scope_;
    PlainSection* alpha_ = nullptr;
    PlainSection* sample_ = nullptr;
    // Built with SECTION_MUTEX, so expect_no_lock_held goes through its mutex branch for this
    // section.
    PlainSection* zulu_ = nullptr;
};

// Every lock a load takes can be taken again.
void expect_no_lock_held()
{
    EXPECT_TRUE(documentlock.try_lock()) << "documentlock";
    documentlock.unlock();
    for (auto& [name, section] : Section::map) {
        // The section's lockkind decides which of its two locks is tried. A try does not wait, so
        // a lock left behind shows up as a failed check instead of hanging the test. Asking for
        // the write lock also reveals a read lock that was not given back.
        bool free = section->lockkind == SECTION_RWLOCK
                        ? section->rwlock.write_trylock()
                        : pthread_mutex_trylock(&section->mutex) == 0;
        EXPECT_TRUE(free) << "lock of section " << name;
        // Gives back just what was taken above, with the call that fits the kind of lock; a
        // section whose lock was not free is left as it is.
        if (free && section->lockkind == SECTION_RWLOCK) section->rwlock.unlock();
        if (free && section->lockkind != SECTION_RWLOCK) pthread_mutex_unlock(&section->mutex);
    }
}

// ---- loading by type ------------------------------------------------------

struct TYPE_CASE {
    const char* type;
    const char* declared; // the default, the select list's name or the bounds
    const char* text;     // as it stands in the configuration file
    // True when the load must return 0, must not update the section and must log the refusal.
    bool flawed;
    // Looks at the field after the load. It is null for the refused texts, where the result, the
    // update count and the log line say enough.
    std::function<void(const Field&)> check;
};

// A section "t" with one field "f" of the given type; the select list
// "answer" offers yes, no and maybe.
std::string one_field_section(const std::string& type, const std::string& declared)
{
    // The declared text lands in the value element whatever its meaning: "0" is a default,
    // "answer" names the select list and "1,10" gives bounds. The order of the list sets the
    // option indexes on which the expected values rest: yes is 0, no is 1, maybe is 2.
    return "<section><t><comment>T</comment><desc>T</desc>"
           "<select><answer><yes/><no/><maybe/></answer></select>"
           "<global><f n=\"0\"><comment>F</comment><value>" +
           declared + "</value><type>" + type + "</type><desc/></f></global></t></section>";
}

// Runs a table of texts through a real load, one freshly built section per row, and checks the
// typed value or the refusal.
TEST_F(ConfigFile, EachTypeLoadsItsTextOrRefusesItAsFlawed)
{
    // Gives both ends of a range in the order they were written. For STRING_RANGE they are option
    // indexes, so "MAYBE,yes" is (2, 0). A first end above the second is accepted, as in INT_RANGE
    // "5,2"; what matters there is that both lie within the bounds 1 and 10.
    auto range_of = [](const Field& f) { return std::make_pair(f.value, f.value2); };
    // Several rows sit at the edge of a number type. 4000000000 is above the signed 32-bit maximum
    // of 2147483647 but fits unsigned. Size suffixes are binary and taken in either case: 10K is
    // 10 * 1024 = 10240 and 5g is 5 * 2^30 = 5368709120, which needs more than 32 bits. 4294967297
    // is 2^32 + 1 and would pass for 1 if it were cut to 32 bits, so that row must be refused.
    const std::vector<TYPE_CASE> cases = {
        {"INT", "0", "-12", false, [](const Field& f) { EXPECT_EQ(f.value, -12); }},
        // White space around a typed value is not part of it; raw keeps it.
        {"INT", "0", "\n   42\n  ", false,
         [](const Field& f) {
             EXPECT_EQ(f.value, 42);
             EXPECT_EQ(f.raw, "\n   42\n  ");
         }},
        {"INT", "0", "12abc", true, nullptr},
        {"UINT", "0", "4000000000", false,
         [](const Field& f) { EXPECT_EQ(f.uvalue, 4000000000u); }},
        {"UINT", "0", "x", true, nullptr},
        {"BOOL", "false", "TRUE", false, [](const Field& f) { EXPECT_EQ(f.value, 1); }},
        {"BOOL", "true", "false", false, [](const Field& f) { EXPECT_EQ(f.value, 0); }},
        {"BOOL", "false", "True", true, nullptr},
        {"BOOL", "false", "yes", true, nullptr},
        {"STRING", "", "a b", false, [](const Field& f) { EXPECT_EQ(f.raw, "a b"); }},
        // Texts are kept byte for byte.
        {"STRING", "", "foo  bar", false, [](const Field& f) { EXPECT_EQ(f.raw, "foo  bar"); }},
        {"STRING", "", " a\n  b ", false, [](const Field& f) { EXPECT_EQ(f.raw, " a\n  b "); }},
        {"STRING_LIST", "", " a, b ", false,
         [](const Field& f) {
             // Compared with a list made from the same untrimmed text, so the blanks around the
             // pieces must reach the StringList as they stand.
             EXPECT_EQ(f.strings, (StringList{" a, b ", ','}));
         }},
        {"MULTILINE_STRING", "", "line", false, [](const Field& f) { EXPECT_EQ(f.raw, "line"); }},
        {"STRING_SELECT_ONE", "answer", "no", false,
         [](const Field& f) {
             // "no" is the second option, hence index 1, and the selected flags must agree with
             // that index.
             EXPECT_EQ(f.value, 1);
             EXPECT_FALSE(f.options[0].selected);
             EXPECT_TRUE(f.options[1].selected);
         }},
        // Matched exactly; nothing chosen and no error otherwise.
        {"STRING_SELECT_ONE", "answer", "NO", false,
         [](const Field& f) {
             // The value 0 is also the index of yes, so the number alone cannot tell "nothing
             // chosen" from "yes chosen". The loop over the selected flags settles it.
             EXPECT_EQ(f.value, 0);
             for (const StringSelect& option : f.options)
                 EXPECT_FALSE(option.selected);
         }},
        {"STRING_SELECT_MANY", "answer", "maybe,other,yes", false,
         [](const Field& f) {
             // Bit i stands for option i, whatever the order in the text: yes sets 1 << 0 and
             // maybe sets 1 << 2, together 0b101. The name "other" is not on the list and sets no
             // bit, yet it stays in strings.
             EXPECT_EQ(f.value, 0b101);
             EXPECT_EQ(f.strings, (StringList{"maybe,other,yes", ','}));
             EXPECT_TRUE(f.options[0].selected);
             EXPECT_FALSE(f.options[1].selected);
         }},
        {"STRING_LIST", "", "a,,b", false,
         [](const Field& f) {
             EXPECT_EQ(f.strings, (StringList{"a,,b", ','}));
         }},
        {"IP_RANGE_LIST", "", "10.0.0.1-10.0.0.5", false,
         [](const Field& f) {
             // One address inside the range and the first one past its end.
             EXPECT_TRUE(f.ips.has("10.0.0.3"));
             EXPECT_FALSE(f.ips.has("10.0.0.6"));
         }},
        {"IP_RANGE_LIST", "", "10.0.0", true, nullptr},
        {"PORT_RANGE_LIST", "", "80-90", false,
         [](const Field& f) {
             // 91 is the first port past the range, so an end taken one too far would show.
             EXPECT_TRUE(f.ports.has(85));
             EXPECT_FALSE(f.ports.has(91));
         }},
        {"PORT_RANGE_LIST", "", "0-80", true, nullptr},
        // Range options are matched in any case.
        {"STRING_RANGE", "answer", "MAYBE,yes", false,
         [&](const Field& f) { EXPECT_EQ(range_of(f), std::make_pair(2, 0)); }},
        {"STRING_RANGE", "answer", "yes,never", true, nullptr},
        {"INT_RANGE", "1,10", "5,2", false,
         [&](const Field& f) { EXPECT_EQ(range_of(f), std::make_pair(5, 2)); }},
        {"INT_RANGE", "1,10", "1,10", false,
         [&](const Field& f) { EXPECT_EQ(range_of(f), std::make_pair(1, 10)); }},
        {"INT_RANGE", "1,10", "0,5", true, nullptr},
        {"INT_RANGE", "1,10", "5,11", true, nullptr},
        {"INT_RANGE", "1,10", "5", true, nullptr},
        {"FILE_SIZE", "0", "10K", false, [](const Field& f) { EXPECT_EQ(f.uvalue, 10240u); }},
        {"FILE_SIZE", "0", "4G", false, [](const Field& f) { EXPECT_EQ(f.uvalue, 4294967296ull); }},
        {"FILE_SIZE", "0", "5g", false, [](const Field& f) { EXPECT_EQ(f.uvalue, 5368709120ull); }},
        {"FILE_SIZE", "0", "4294967297G", true, nullptr},
        {"FILE_SIZE", "0", "10q", true, nullptr},
        {"LONG_FILE_SIZE", "0", "5g", false,
         [](const Field& f) { EXPECT_EQ(f.lvalue, 5368709120ull); }},
        {"DOUBLE", "0", "0.25", false, [](const Field& f) { EXPECT_DOUBLE_EQ(f.dvalue, 0.25); }},
        {"DOUBLE", "0", "quarter", true, nullptr},
    };
    for (const TYPE_CASE& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " \"" + c.text + "\"");
        // Declared inside the loop, so "t" is built anew for a row and its scope ends before the
        // next row builds "t" again. The updates counter therefore starts from 0 and the expected
        // count is 0 or 1.
        SectionFileScope scope(write("section.xml", one_field_section(c.type, c.declared)));
        PlainSection& section = scope.build("t");
        int result = load(1, std::string("<t><f>") + c.text + "</f></t>");
        // The load's result and the update count are checked together: a refused text must not
        // reach update(), and an accepted one must reach it once.
        EXPECT_EQ(result, c.flawed ? 0 : 1);
        EXPECT_EQ(section.updates, c.flawed ? 0 : 1);
        if (c.check) c.check(section.globals[0]);
        if (c.flawed) {
            // Builds the expected line from the field's own nature(), so the wording per type is
            // not repeated in the table. Nothing stands between "element" and the colon because f
            // is a global field; for an item the subsection's name goes there.
            std::string line = "flawed XML file, section t, element : f must be " +
                               section.globals[0].nature() + ", but it is given value " + c.text +
                               " (line 2)\n";
            EXPECT_NE(log().find(line), std::string::npos) << log();
        }
    }
}

// Compares the two message forms in full: a global field has an empty place before the colon, an
// item's field has its subsection's name there.
TEST_F(ConfigFile, FlawedValueMessageNamesSectionItemElementFieldNatureAndText)
{
    SectionFileScope scope(write("section.xml", fixture));
    scope.build("sample");
    EXPECT_EQ(load(1, "<sample><count>abc</count></sample>"), 0);
    // The port ends in the letter o, so a number followed by something else must be refused whole
    // and not be read as 8.
    EXPECT_EQ(load(1, sample(item("deny", "h", "<port>8o</port>"))), 0);
    std::string text = log();
    EXPECT_NE(text.find("flawed XML file, section sample, element : count must be an integer, "
                        "but it is given value abc (line 2)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("flawed XML file, section sample, element deny: port must be an "
                        "integer, but it is given value 8o (line 2)\n"),
              std::string::npos)
        << text;
}

TEST_F(ConfigFile, SelectManyReloadKeepsOnlyTheBitsOfTheNewText)
{
    SectionFileScope scope(write("section.xml", one_field_section("STRING_SELECT_MANY", "answer")));
    PlainSection& section = scope.build("t");
    ASSERT_EQ(load(1, "<t><f>yes,no</f></t>"), 1);
    EXPECT_EQ(section.globals[0].value, 0b011);
    // The first text set yes and no, 0b01 | 0b10 = 0b011. The new one names no alone, so 0b010
    // must remain; a load that just added bits to the old value would still give 0b011.
    ASSERT_EQ(load(1, "<t><f>no</f></t>"), 1);
    const Field& f = section.globals[0];
    EXPECT_EQ(f.value, 0b010);
    EXPECT_EQ(f.strings, (StringList{"no", ','}));
    EXPECT_FALSE(f.options[0].selected);
    EXPECT_TRUE(f.options[1].selected);
}

// ---- sections, items and optional fields -----------------------------------

TEST_F(ConfigFileSections, ReplaceEmptiesTheItemListsWhileAppendKeepsTheItemsPresent)
{
    // Covers the three modes in one run, each step starting from the lists that the step before
    // left.
    std::string two = sample(item("allow", "a") + item("allow", "b"));
    ASSERT_EQ(load(1, two), 1);
    EXPECT_EQ(hosts(allow()), (std::vector<std::string>{"a", "b"}));
    std::vector<int> first_ids = ids(allow());

    ASSERT_EQ(load(0, sample(item("allow", "c") + item("allow", "d"))), 1);
    EXPECT_EQ(hosts(allow()), (std::vector<std::string>{"a", "b", "c", "d"}));
    std::vector<int> appended = ids(allow());
    // Equal hosts would also come from building a and b again; equal ids show that the first two
    // items are the ones loaded earlier.
    EXPECT_EQ(std::vector<int>(appended.begin(), appended.begin() + 2), first_ids);

    // Start-up's mode replaces too; items of another subsection may come
    // between those of one.
    ASSERT_EQ(load(3, sample(item("allow", "e") + item("deny", "x") + item("allow", "f"))), 1);
    EXPECT_EQ(hosts(allow()), (std::vector<std::string>{"e", "f"}));
    EXPECT_EQ(hosts(deny()), (std::vector<std::string>{"x"}));
    // Three loads, three updates: appending runs update() just as replacing does.
    EXPECT_EQ(sample_->updates, 3);
}

TEST_F(ConfigFileSections, LoadedItemsTakeNewIdsAndTheirFieldsLoadOneByOne)
{
    // Four items differ in their optional port alone: given, left out, switched off in capitals,
    // and with a switch that is neither true nor false. The load still succeeds, since a bad
    // switch in an item concerns that field and does not stop the section.
    ASSERT_EQ(
        load(1, sample(item("allow", "plain", "<port>99</port>") + item("allow", "missing", "") +
                       item("allow", "off", "<port active=\"FALSE\">99</port>") +
                       item("allow", "bad", "<port active=\"maybe\">99</port>"))),
        1);
    // Pointers give the items an index for the checks below. No further load follows in this test,
    // so the items stay in place.
    std::vector<const Item*> loaded;
    for (const Item& entry : allow().items)
        loaded.push_back(&entry);
    ASSERT_EQ(loaded.size(), 4u);

    const Field& plain = loaded[0]->fields[1];
    EXPECT_TRUE(plain.active);
    EXPECT_EQ(plain.value, 99);
    // Without element or with a bad switch the template value stays.
    const Field& missing = loaded[1]->fields[1];
    EXPECT_FALSE(missing.active);
    EXPECT_EQ(missing.raw, "8080");
    EXPECT_EQ(missing.value, 8080);
    // A field that is switched off takes the file's text into raw, here 99, but its typed value
    // stays the template's 8080. Code that reads value must therefore look at active first.
    const Field& off = loaded[2]->fields[1];
    EXPECT_FALSE(off.active);
    EXPECT_EQ(off.raw, "99");
    EXPECT_EQ(off.value, 8080);
    const Field& bad = loaded[3]->fields[1];
    EXPECT_FALSE(bad.active);
    EXPECT_EQ(bad.value, 8080);

    // Four different ids, the highest still below Item::count, so the counter has moved past the
    // ids it gave out.
    std::vector<int> stored = ids(allow());
    std::set<int> distinct(stored.begin(), stored.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_LT(*distinct.rbegin(), Item::count.load());
}

// A global field, unlike an item's field, stops its section when the active attribute is bad: the
// fields after it and the items are not loaded, while the other sections go on.
TEST_F(ConfigFileSections, OptionalGlobalWithBadSwitchStopsThatSectionOnly)
{
    // Sets the state that must survive: count 5, label old and one allow item, with a valid
    // switch.
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha><sample><count>5</count>"
                      "<switch active=\"true\">true</switch><label>old</label>" +
                          item("allow", "a") + "</sample>"),
              1);
    int first_id = allow().items.front().id_get();
    // Neither "on" nor an empty attribute is a spelling of true or false, so both must stop the
    // section.
    const std::vector<std::string> stoppers = {"<switch active=\"on\">true</switch>",
                                               "<switch active=\"\">true</switch>"};
    size_t reports = 0;
    for (const std::string& stopper : stoppers) {
        SCOPED_TRACE(stopper);
        int updates = sample_->updates;
        // The result is 1 although sample stops halfway: a stopped section is logged but does not
        // fail the load, unlike a flawed value.
        EXPECT_EQ(load(1, "<alpha><level>3</level></alpha><sample><count>9</count>" + stopper +
                              "<label>new</label>" + item("allow", "b") +
                              "</sample><zulu><level>4</level></zulu>"),
                  1);
        // The field before the switch is loaded; the rest stays.
        EXPECT_EQ(sample_->globals[0].value, 9);
        // Fields load in the order of n: count (0) is already 9 when switch (1) stops the section,
        // so label (3) still has its old text and host b is not added.
        EXPECT_EQ(sample_->globals[3].raw, "old");
        // The same id as before, so the list was not emptied even though the mode was replace.
        EXPECT_EQ(ids(allow()), std::vector<int>{first_id});
        // A section that stopped is not updated, even though its count has changed.
        EXPECT_EQ(sample_->updates, updates);
        // Alpha comes before sample and zulu after it, so the two checks cover both sides of the
        // stop.
        EXPECT_EQ(alpha_->globals[0].value, 3);
        EXPECT_EQ(zulu_->globals[0].value, 4);
        std::string text = log();
        size_t found = 0;
        // Counts the matches by starting again one character after the last one. The log also
        // holds the lines of the earlier rounds, so the count must be 1 after the first stopper
        // and 2 after the second.
        for (size_t at = text.find("section sample stopped at field switch");
             at != std::string::npos;
             at = text.find("section sample stopped at field switch", at + 1))
            found++;
        EXPECT_EQ(found, ++reports);
        // Restores the starting state for the next stopper. The item is built again and has a new
        // id, which is why first_id is read once more.
        load(1, "<sample><count>5</count><switch>true</switch><label>old</label>" +
                    item("allow", "a") + "</sample>");
        first_id = allow().items.front().id_get();
    }
}

TEST_F(ConfigFileSections, SwitchedOffFieldKeepsItsValueAndDisabledFieldIsNotLoaded)
{
    // The hidden element is in the file, but its field is declared with enabled false, so the load
    // passes over it and the declared text remains.
    ASSERT_EQ(load(1, "<sample><switch>TRUE</switch><hidden>changed</hidden></sample>"), 1);
    EXPECT_TRUE(sample_->globals[1].active);
    EXPECT_EQ(sample_->globals[1].value, 1);
    EXPECT_EQ(sample_->globals[2].raw, "kept");

    ASSERT_EQ(load(1, "<sample><switch active=\"False\">false</switch></sample>"), 1);
    EXPECT_FALSE(sample_->globals[1].active);
    EXPECT_EQ(sample_->globals[1].raw, "false");
    // The declared default is false, so the 1 can come only from the load before: switching the
    // field off keeps the typed value it had, while raw shows the new text.
    EXPECT_EQ(sample_->globals[1].value, 1);
}

TEST_F(ConfigFileSections, SectionWithoutElementKeepsItsValuesAndIsNotUpdated)
{
    // Sample is absent altogether, which differs from an empty sample element: an absent section
    // is not touched, so its 7 comes from the build and its update count stays 0.
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha>"), 1);
    EXPECT_EQ(alpha_->updates, 1);
    EXPECT_EQ(sample_->updates, 0);
    EXPECT_EQ(sample_->globals[0].value, 7);
    EXPECT_EQ(log().find("stopped at field"), std::string::npos);
}

TEST_F(ConfigFileSections, ElementMissingFromTheFileTakesTheDeclaredDefault)
{
    ASSERT_EQ(load(1, sample("<count>5</count><label>set</label>")), 1);
    ASSERT_EQ(sample_->globals[0].value, 5);
    // A reload without them: the declared defaults, not the values before.
    ASSERT_EQ(load(1, "<sample/>"), 1);
    EXPECT_EQ(sample_->globals[0].value, 7);
    EXPECT_EQ(sample_->globals[0].raw, "7");
    EXPECT_EQ(sample_->globals[3].raw, "x");
    // An optional global without element is switched off, not a stop.
    EXPECT_FALSE(sample_->globals[1].active);
    EXPECT_EQ(sample_->updates, 2);
    EXPECT_EQ(log().find("stopped at field"), std::string::npos) << log();

    // An element present but empty is the empty text.
    ASSERT_EQ(load(1, sample("<label/>")), 1);
    // Two cases that are easy to confuse: a missing label gives the declared "x", an empty one
    // gives "".
    EXPECT_EQ(sample_->globals[3].raw, "");
}

// A field added to a section file after a configuration was written: every
// type, BOOL included, takes its default instead of refusing the file.
TEST_F(ConfigFile, FieldAddedToTheSectionFileDoesNotBreakAnOlderFile)
{
    // The configuration below knows the field "old" alone; flag and size stand for the later
    // additions, among the globals as well as in the template.
    SectionFileScope scope(write("section.xml", R"(<section><t><comment>T</comment><desc>T</desc>
      <global>
        <old n="0"><comment>Old</comment><value>1</value><type>INT</type><desc/></old>
        <flag n="1"><comment>Flag</comment><value>true</value><type>BOOL</type><desc/></flag>
        <size n="2"><comment>Size</comment><value>1M</value><type>FILE_SIZE</type><desc/></size>
      </global>
      <template><rule>
        <old n="0"><comment>Old</comment><value/><type>STRING</type><desc/></old>
        <flag n="1"><comment>Flag</comment><value>true</value><type>BOOL</type><desc/></flag>
      </rule></template>
      <subsection><rule><comment>R</comment><template>rule</template><desc>R</desc></rule>
      </subsection></t></section>)"));
    PlainSection& section = scope.build("t");
    ASSERT_EQ(load(1, "<t><old>2</old><rule><old>a</old></rule></t>"), 1);
    EXPECT_EQ(section.globals[0].value, 2);
    EXPECT_EQ(section.globals[1].value, 1);
    // The default goes through the same conversion as a text from the file: 1M becomes 1 << 20 =
    // 1048576.
    EXPECT_EQ(section.globals[2].uvalue, 1u << 20);
    ASSERT_EQ(section.subsections[0].items.size(), 1u);
    const Item& rule = section.subsections[0].items.front();
    EXPECT_EQ(rule.fields[0].raw, "a");
    EXPECT_EQ(rule.fields[1].value, 1);
    // A defaulted item field has both forms, the typed value 1 and the raw text "true".
    EXPECT_EQ(rule.fields[1].raw, "true");
}

TEST_F(ConfigFileSections, TextsSurviveSaveAndReloadByteForByte)
{
    // Texts with doubled blanks, newlines, tabs or nothing but white space, which an XML round
    // trip that trims or collapses would change.
    const std::vector<std::string> texts = {"foo  bar", " a\n  b ", "\t", "   ", "a\n\n\nb"};
    for (const std::string& text : texts) {
        SCOPED_TRACE("\"" + text + "\"");
        // The parser drops a text of white space alone unless it is CDATA.
        std::string written = text.find_first_not_of(" \t\n") == std::string::npos
                                  ? "<![CDATA[" + text + "]]>"
                                  : text;
        // The same text goes into a global field and into an item's field, so both ways of writing
        // are covered.
        ASSERT_EQ(load(1, sample("<label>" + written + "</label>" + item("allow", written))), 1);
        std::string path = dir_.file("saved.xml");
        ASSERT_TRUE(config_save(path.c_str()));
        // Wipes the values between saving and reloading: the label falls back to its default and
        // the allow list is emptied. The checks below can then pass only on what was read from the
        // saved file.
        ASSERT_EQ(load(1, "<sample/>"), 1);
        ASSERT_EQ(config_load(1, path.c_str()), 1);
        EXPECT_EQ(sample_->globals[3].raw, text);
        ASSERT_EQ(allow().items.size(), 1u);
        EXPECT_EQ(allow().items.front().fields[0].raw, text);
    }
}

TEST_F(ConfigFileSections, RootChildNamingNoSectionIsLoggedOncePerLoad)
{
    // url-filter stands twice and must be reported once. Alpha with a capital is unknown too,
    // because section names are matched by exact case, while the known alpha must still load.
    ASSERT_EQ(load(1, "<url-filter><x/></url-filter><alpha><level>2</level></alpha>"
                      "<url-filter/><Alpha/>"),
              1);
    EXPECT_EQ(alpha_->globals[0].value, 2);
    std::string text = log();
    const std::string line = "configuration: unknown section url-filter ignored\n";
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    // Searches again from just past the first match, so a second report of the same name would be
    // found.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("configuration: unknown section Alpha ignored\n"), std::string::npos);
    EXPECT_EQ(text.find("unknown section alpha"), std::string::npos);
}

// Refuses, from update(), an allow item whose host is "refused", as rules
// refuse a pattern that does not compile; counts the rules it built.
class RefusingSection : public Section
{
public:
    explicit RefusingSection(const std::string& name) : Section(name, SECTION_RWLOCK) {}
    // Clears the rules before building them, so a throw leaves the list half made: with c, refused
    // and d it ends as just c. When the test finds a and b again after a refused load, update()
    // must have run once more over the restored items.
    void update() override
    {
        rules.clear();
        for (const Item& entry : subsections[0].items) {
            if (entry.field(0, Field::STRING).raw == "refused") throw ConfigError();
            rules.push_back(entry.field(0, Field::STRING).raw);
        }
    }
    std::vector<std::string> rules;
};

TEST_F(ConfigFile, RulesRefusedByUpdateFailTheLoadAndKeepThePreviousOnes)
{
    // The section is built by hand from the scope's file, since update() has to be one that can
    // throw.
    SectionFileScope scope(write("section.xml", fixture));
    RefusingSection section("sample");
    ASSERT_EQ(load(1, sample(item("allow", "a") + item("allow", "b"))), 1);
    std::vector<int> before = ids(section.subsections[0]);
    // Keeps the plain address: a refused load must leave the very same document in place, not an
    // equal copy.
    tinyxml2::XMLDocument* previous = document.get();

    // Both modes need the way back: replacing has emptied the old items, and appending has put new
    // ones behind them. The expected state is the same for both.
    for (int replace : {1, 0}) {
        SCOPED_TRACE(replace);
        EXPECT_EQ(load(replace, sample("<count>9</count>" + item("allow", "c") +
                                       item("allow", "refused") + item("allow", "d"))),
                  0);
        EXPECT_EQ(section.rules, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(hosts(section.subsections[0]), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(ids(section.subsections[0]), before);
        // The first load gave no count, so the value to return to is the declared 7, not the 9 of
        // the refused file.
        EXPECT_EQ(section.globals[0].value, 7);
        EXPECT_EQ(document.get(), previous);
        expect_no_lock_held();
    }
    // Items are numbered from 1 within their subsection. In the replacing load c is item 1 and
    // refused is item 2.
    EXPECT_NE(log().find("flawed XML file, section sample, element allow (item 2): host is "
                         "refused by the section's rules, given value refused; the section keeps "
                         "its previous configuration\n"),
              std::string::npos)
        << log();
}

// Start-up's mode fails the load and leaves the ending to start-up, which
// exits 1 without a fatal assertion.
TEST_F(ConfigFile, RulesRefusedByUpdateAtStartUpFailTheLoad)
{
    SectionFileScope scope(write("section.xml", fixture));
    RefusingSection section("sample");
    // Item numbers start again for each subsection: the deny item placed first does not count, so
    // the refused one is reported as item 1 of allow.
    std::string conf =
        write("conf.xml", configuration(sample(item("deny", "x") + item("allow", "refused"))));
    // The child turns the result into an exit status: 5 when config_load returned 0 and 6
    // otherwise. A load that ended the process by itself would not give 5. _exit leaves at once,
    // without running the exit handlers in the child.
    CHILD_RESULT child =
        run_logged(dir_, [&] { _exit(config_load(3, conf.c_str()) == 0 ? 5 : 6); });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 5);
    std::string text = native_log(dir_);
    EXPECT_NE(text.find("section sample, element allow (item 1): host is refused"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ASSERTION: "), std::string::npos) << text;
}

// ---- failed loads -----------------------------------------------------------

TEST_F(ConfigFileSections, FlawedValueAfterStartUpFailsTheLoadAndLeavesNoLockHeld)
{
    // Starting state with a document, one item and count 5, against which the failed load is
    // compared.
    ASSERT_EQ(load(1, sample("<count>5</count>" + item("allow", "a"))), 1);
    tinyxml2::XMLDocument* previous = document.get();
    int updates = sample_->updates;

    // The flaw is the last thing in sample, after a good count and a good item, so the section has
    // taken in new values by the time it is found. Zulu comes after it and must not be reached.
    EXPECT_EQ(load(1, "<alpha><level>2</level></alpha>" +
                          sample("<count>6</count>" + item("allow", "b") +
                                 item("allow", "c", "<port>abc</port>")) +
                          "<zulu><level>3</level></zulu>"),
              0);
    EXPECT_NE(log().find("flawed XML file, section sample, element allow: port must be an "
                         "integer, but it is given value abc"),
              std::string::npos);
    // Sections before the flawed one have their new values; it and the
    // ones after it stay as they were.
    EXPECT_EQ(alpha_->globals[0].value, 2);
    // 5 and not 6: a flawed value undoes its whole section, including the fields that were read
    // before it. A bad switch on a global behaves otherwise and leaves earlier fields loaded.
    EXPECT_EQ(sample_->globals[0].value, 5);
    EXPECT_EQ(hosts(allow()), std::vector<std::string>{"a"});
    EXPECT_EQ(sample_->updates, updates);
    EXPECT_EQ(zulu_->globals[0].value, 1);
    // Alpha already has new values, yet the document is still the old one, since a load replaces
    // it only on success.
    EXPECT_EQ(document.get(), previous);
    expect_no_lock_held();
}

TEST_F(ConfigFileSections, FlawedValueAtStartUpFailsTheLoadWithItsLine)
{
    // Mode 3 is start-up's. The load must report failure by its return value and leave the process
    // running, which the status 5 below shows.
    std::string conf = write("conf.xml", configuration("<sample>\n<count>abc</count></sample>"));
    CHILD_RESULT child =
        run_logged(dir_, [&] { _exit(config_load(3, conf.c_str()) == 0 ? 5 : 6); });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 5);
    EXPECT_EQ(child.out.find("System Unstable: Please Restart"), std::string::npos);
    std::string text = native_log(dir_);
    EXPECT_NE(text.find("flawed XML file, section sample, element : count must be an "
                        "integer, but it is given value abc (line "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ASSERTION: "), std::string::npos) << text;
}

TEST_F(ConfigFileSections, UnreadableMalformedOrForeignDocumentChangesNothing)
{
    ASSERT_EQ(load(1, sample("<count>5</count>" + item("allow", "a"))), 1);
    tinyxml2::XMLDocument* previous = document.get();
    // Three ways to fail before a section is touched: no file, a root that is not closed, and a
    // well-formed document with another root. The texts are written as they are, because
    // configuration() would supply a correct root.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"missing", ""},
        {"truncated", "<zelvantor><sample><count>6</count></sample>"},
        {"foreign", "<other><sample><count>6</count></sample></other>"},
    };
    for (const auto& [what, text] : refused) {
        SCOPED_TRACE(what);
        std::string path = dir_.file(what + ".xml");
        // An empty text marks the missing file, which is not created.
        if (!text.empty()) write_file(path, text);
        // Not even start-up's mode ends the process here: start-up decides.
        EXPECT_EQ(config_load(3, path.c_str()), 0);
        EXPECT_EQ(document.get(), previous);
        EXPECT_EQ(sample_->globals[0].value, 5);
        EXPECT_EQ(hosts(allow()), std::vector<std::string>{"a"});
    }
    EXPECT_NE(log().find("configuration file " + dir_.file("foreign.xml") +
                         " not loaded: the root element is not \"zelvantor\""),
              std::string::npos);
}

TEST_F(ConfigFileSections, FileLoadStampsTheTimeUnlessSlave)
{
    // A frozen clock makes the stamp an exact number to compare with.
    clock_freeze(1000000);
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha>"), 1);
    EXPECT_EQ(documentsynctime, 1000000);
    slave = 1;
    clock_freeze(2000000);
    ASSERT_EQ(load(1, "<alpha><level>3</level></alpha>"), 1);
    // The second load succeeds but runs with slave set, so the stamp keeps the time of the first,
    // 1000000, not the 2000000 the clock shows.
    EXPECT_EQ(documentsynctime, 1000000);
}

// ---- loading by URL ---------------------------------------------------------

std::string fetched_url;
// The two strings carry data across the fetch seam: the body to answer with goes in, the URL asked
// for comes out. The fixture does not reset them, so a test sets or clears them itself before
// relying on them.
std::string fetched_body;
// Answers with success whatever the URL and leaves the error text alone.
bool fetch_answers(const char* url, std::string* body, std::string*)
{
    fetched_url = url;
    *body = fetched_body;
    return true;
}
// Records the URL before failing, so a test can tell a failed fetch from one that was not tried.
bool fetch_fails(const char* url, std::string*, std::string*)
{
    fetched_url = url;
    return false;
}

TEST_F(ConfigFileSections, NameWithTwoColonSeparatedPiecesIsAUrl)
{
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha>"), 1);
    tinyxml2::XMLDocument* previous = document.get();
    config_fetch = fetch_answers;
    // Each source holds its own level: 9 comes from the fetcher, 8 and 5 from files written
    // further down. The value in alpha therefore tells which source was used.
    fetched_body = configuration("<alpha><level>9</level></alpha>");
    fetched_url.clear();

    // Not a URL either: the load fails before anything is fetched.
    EXPECT_EQ(config_load(1, "a:b"), 0);
    EXPECT_EQ(fetched_url, "");
    EXPECT_EQ(alpha_->globals[0].value, 2);
    EXPECT_EQ(document.get(), previous);

    EXPECT_NE(log().find("configuration a:b not loaded: no such file, and not a URL"),
              std::string::npos)
        << log();

    // A name that exists on disk is a file, whatever it holds.
    std::string odd = write("a:b.xml", configuration("<alpha><level>8</level></alpha>"));
    EXPECT_EQ(config_load(1, odd.c_str()), 1);
    EXPECT_EQ(fetched_url, "");
    EXPECT_EQ(alpha_->globals[0].value, 8);

    // One that does not is fetched.
    std::string gone = dir_.file("gone:b.xml");
    EXPECT_EQ(config_load(1, gone.c_str()), 1);
    EXPECT_EQ(fetched_url, gone);
    EXPECT_EQ(alpha_->globals[0].value, 9);

    // Empty pieces do not count: one piece is a file name.
    fetched_url.clear();
    std::string one_piece = write("c.xml:", configuration("<alpha><level>5</level></alpha>"));
    EXPECT_EQ(config_load(1, one_piece.c_str()), 1);
    EXPECT_EQ(alpha_->globals[0].value, 5);
    EXPECT_EQ(fetched_url, "");
}

TEST_F(ConfigFileSections, UrlLoadFailsCleanlyWithoutFetcherOrAnswerOrWellFormedBody)
{
    clock_freeze(1000000);
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha>"), 1);
    tinyxml2::XMLDocument* previous = document.get();
    const char* url = "http://127.0.0.1:1/conf.xml";

    // The failures come in the order in which a load would meet them: no fetcher, a fetcher
    // without an answer, then answers that cannot be used. None of them may change the document or
    // alpha.
    config_fetch = nullptr;
    EXPECT_EQ(config_load(1, url), 0);
    config_fetch = fetch_fails;
    EXPECT_EQ(config_load(1, url), 0);
    // Shows that the load reached the fetcher with the name unchanged.
    EXPECT_EQ(fetched_url, url);
    EXPECT_NE(log().find("configuration from 127.0.0.1 not loaded: no answer, or an answer "
                         "other than 200"),
              std::string::npos)
        << log();
    config_fetch = fetch_answers;
    // A root that is not closed, a foreign root, and no content at all.
    for (const std::string& body :
         {std::string("<zelvantor><alpha><level>9</level></alpha>"),
          std::string("<other><alpha><level>9</level></alpha></other>"), std::string("")}) {
        SCOPED_TRACE(body);
        fetched_body = body;
        EXPECT_EQ(config_load(1, url), 0);
    }
    EXPECT_EQ(document.get(), previous);
    EXPECT_EQ(alpha_->globals[0].value, 2);

    // A good body loads and leaves the time stamp alone.
    clock_freeze(2000000);
    fetched_body = configuration("<alpha>\n  <level> 9 </level>\n</alpha>");
    EXPECT_EQ(config_load(0, url), 1);
    EXPECT_EQ(alpha_->globals[0].value, 9);
    EXPECT_NE(document.get(), previous);
    // The clock stands at 2000000 by now, so the old 1000000 shows that a load by URL does not set
    // the stamp.
    EXPECT_EQ(documentsynctime, 1000000);

    // The name is cut to 254 characters before it is fetched.
    std::string long_url = "http://127.0.0.1/" + std::string(300, 'a');
    // The URL has 17 + 300 = 317 characters and is asked for with its first 254. The body left
    // from the load above is still good, hence the result 1. The arguments stand in the opposite
    // order to those of config_load.
    EXPECT_EQ(config_url_load(long_url.c_str(), 1), 1);
    EXPECT_EQ(fetched_url, long_url.substr(0, 254));
}

// ---- saving ----------------------------------------------------------------

std::unique_ptr<tinyxml2::XMLDocument> parse_saved(const std::string& path)
{
    std::string error;
    auto saved = xml_document_read(path.c_str(), &error);
    // A plain EXPECT, because the ASSERT macros need a function that returns void. On failure the
    // caller gets null, which saved_section accepts.
    EXPECT_NE(saved, nullptr) << error;
    return saved;
}

// The result points into saved, so the caller must keep that document alive while using it. A null
// document, a missing root and a missing section all give null.
const tinyxml2::XMLElement* saved_section(const tinyxml2::XMLDocument* saved, const char* name)
{
    const tinyxml2::XMLElement* root = saved ? saved->FirstChildElement("zelvantor") : nullptr;
    return root ? root->FirstChildElement(name) : nullptr;
}

// Element children by name, in document order; text and comments between them are passed over. The
// element must not be null.
std::vector<std::string> child_names(const tinyxml2::XMLElement* element)
{
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        names.push_back(child->Name());
    }
    return names;
}

TEST_F(ConfigFileSections, SavingWritesEveryFieldAndDropsUnknownElements)
{
    // Holds two unknown elements, note and extra, lacks the hidden field, and has both optional
    // fields switched off.
    ASSERT_EQ(load(1, "<sample><note>gone</note><count>5</count><switch active=\"false\">true"
                      "</switch><label>&lt;b&gt; &amp;</label>" +
                          item("allow", "a", "<port active=\"false\">2</port><extra/>") +
                          "</sample>"),
              1);
    std::string path = dir_.file("saved.xml");
    ASSERT_TRUE(config_save(path.c_str()));
    auto saved = parse_saved(path);
    const tinyxml2::XMLElement* sample = saved_section(saved.get(), "sample");
    ASSERT_NE(sample, nullptr);
    // Saving goes by the declared fields in order of n, followed by the items. Thus note
    // disappears and hidden, which the file lacked, appears between switch and label.
    EXPECT_EQ(child_names(sample),
              (std::vector<std::string>{"count", "switch", "hidden", "label", "allow"}));
    EXPECT_STREQ(sample->FirstChildElement("switch")->Attribute("active"), "false");
    // The switch is optional and carries its active attribute, while count is not optional and
    // gets none.
    EXPECT_EQ(sample->FirstChildElement("count")->Attribute("active"), nullptr);
    EXPECT_STREQ(sample->FirstChildElement("hidden")->GetText(), "kept");
    EXPECT_STREQ(sample->FirstChildElement("label")->GetText(), "<b> &");
    const tinyxml2::XMLElement* allowed = sample->FirstChildElement("allow");
    EXPECT_EQ(child_names(allowed), (std::vector<std::string>{"host", "port"}));
    EXPECT_STREQ(allowed->FirstChildElement("port")->Attribute("active"), "false");
    // Sections the loaded document lacked are appended.
    EXPECT_NE(saved_section(saved.get(), "alpha"), nullptr);
    EXPECT_NE(saved_section(saved.get(), "zulu"), nullptr);
    EXPECT_EQ(child_names(saved_section(saved.get(), "zulu")), std::vector<std::string>{"level"});

    // What was saved loads back to the same values.
    int port_value = allow().items.front().fields[1].value;
    ASSERT_EQ(config_load(1, path.c_str()), 1);
    EXPECT_EQ(sample_->globals[3].raw, "<b> &");
    EXPECT_FALSE(sample_->globals[1].active);
    EXPECT_EQ(allow().items.front().fields[1].value, port_value);
}

TEST_F(ConfigFileSections, WithoutDocumentSavingBuildsOneWithTheRoot)
{
    document.reset();
    std::string path = dir_.file("fresh.xml");
    ASSERT_TRUE(config_save(path.c_str()));
    // Saving without a document leaves the newly built one in the global.
    ASSERT_NE(document, nullptr);
    auto saved = parse_saved(path);
    // The sections appear in the order of their names, with the values they have at the moment,
    // here the declared defaults.
    EXPECT_EQ(child_names(saved->FirstChildElement("zelvantor")),
              (std::vector<std::string>{"alpha", "sample", "zulu"}));
    EXPECT_STREQ(saved_section(saved.get(), "sample")->FirstChildElement("count")->GetText(), "7");

    document.reset();
    // config_xml_build is called with documentlock already held by the caller. The guard is taken
    // after config_save has returned, since that call must be free to take the lock itself.
    std::lock_guard<std::mutex> lock(documentlock);
    config_xml_build();
    EXPECT_NE(section_select(document.get(), "zulu"), nullptr);
}

TEST_F(ConfigFileSections, SaveCreatesPrivateFilesKeepsModesAndFollowsLinks)
{
    // Under this mask a file created the usual way with 0666 would end up as 0644, so 0600 shows
    // that the save asks for a private mode itself. The mask belongs to the whole process and is
    // put back below.
    mode_t old_mask = umask(022);
    std::string fresh = dir_.file("fresh.xml");
    EXPECT_TRUE(config_save(fresh.c_str()));
    struct stat info;
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    chmod(fresh.c_str(), 0640);
    std::string link = dir_.file("link.xml");
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    // Replaces the content, so that finding the root element later proves the save through the
    // link reached this file.
    write_file(fresh, "old");
    EXPECT_TRUE(config_save(link.c_str()));
    umask(old_mask);
    // lstat looks at the link itself, stat at its target: the link must still be a link, and the
    // target must keep its 0640.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(fresh).find("<zelvantor>"), std::string::npos);

    // Missing directories are not created on the way; the save reports failure.
    EXPECT_FALSE(config_save(dir_.file("no/such/dir.xml").c_str()));
    EXPECT_FALSE(config_save(""));

    // Root saving another user's file leaves it theirs.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(fresh.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(config_save(fresh.c_str()));
        ASSERT_EQ(stat(fresh.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}

TEST_F(ConfigFileSections, SaveRefusesWhatIsNoRegularFileAndWritesThroughDanglingLinks)
{
    // Opening a fifo for writing waits until a reader comes, so the kind of the target has to be
    // known before it is opened in that way.
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string directory = dir_.file("dir.xml");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::vector<std::string> refused = {fifo, directory};
    // A device node of the test's own (root only), reached through a link.
    std::string device = dir_.file("null");
    // Creating a device node fails without the privilege; the device is then left out of the list
    // and the other targets are still checked. On Linux, major 1 with minor 3 is the null device.
    bool have_device = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    std::string to_device = dir_.file("null.xml");
    if (have_device && symlink("null", to_device.c_str()) == 0) refused.push_back(to_device);
    for (const std::string& target : refused) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(config_save(target.c_str()));
        EXPECT_NE(log().find("configuration not saved to " + target + ": not a regular file"),
                  std::string::npos);
    }
    struct stat info;
    // Refusing is not enough: the fifo and the device must still be what they were, which a save
    // that renames a new file over its target would undo.
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    if (have_device) {
        ASSERT_EQ(stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }

    // A link to a file not there yet, by a relative name, through a second link.
    std::string dangling = dir_.file("dangling.xml");
    // The chain is twice.xml to dangling.xml to sub/real.xml. Relative link texts count from the
    // directory of the link, not from the current directory, so the new file must appear under
    // dir_.
    ASSERT_EQ(symlink("sub/real.xml", dangling.c_str()), 0);
    std::string twice = dir_.file("twice.xml");
    ASSERT_EQ(symlink("dangling.xml", twice.c_str()), 0);
    // The directory is made but real.xml is not, so the chain ends at a name that does not exist
    // yet.
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
    EXPECT_TRUE(config_save(twice.c_str()));
    ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(twice.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_NE(read_file(dir_.file("sub/real.xml")).find("<zelvantor>"), std::string::npos);

    std::string loop = dir_.file("loop.xml");
    // A link to itself has no end, so following it must give up and the save must fail.
    ASSERT_EQ(symlink("loop.xml", loop.c_str()), 0);
    EXPECT_FALSE(config_save(loop.c_str()));
}

TEST_F(ConfigFileSections, FailedSaveLeavesTheOldFileByteIdentical)
{
    // A directory apart from dir_, which also holds the log, so that the listing at the end shows
    // just what the save left.
    TempDir target_dir;
    std::string target = target_dir.file("conf.xml");
    const std::string old = configuration("<alpha><level>2</level></alpha>");
    write_file(target, old);
    CHILD_RESULT child = run_logged(dir_, [&] {
        // Writes past 64 bytes fail with EFBIG instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is set in the child, so the parent's files are not affected. A document with
        // the three sections is longer than 64 bytes, so writing it cannot finish.
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(config_save(target.c_str()) ? 0 : 7);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 7);
    EXPECT_EQ(read_file(target), old);
    // The old content must be intact, and no partly written helper file may remain beside it.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(target_dir.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"conf.xml"});
}

TEST_F(ConfigFileSections, SavesAndLoadsRunTogetherWithoutHarm)
{
    std::string conf =
        write("conf.xml", configuration(sample("<count>5</count>" + item("allow", "a"))));
    std::string path = dir_.file("saved.xml");
    int loaded = 0;
    int saved = 0;
    // Loads and saves share the document and the section locks, so a wrong locking order could
    // hang here. The loader's counter is read after join, which makes the plain int sufficient.
    std::thread loader([&] {
        for (int i = 0; i < 50; i++)
            loaded += config_load(1, conf.c_str());
    });
    for (int i = 0; i < 50; i++)
        saved += config_save(path.c_str());
    loader.join();
    EXPECT_EQ(loaded, 50);
    EXPECT_EQ(saved, 50);
    // The final file has to parse as a whole, so saves that overlapped with loads did not leave it
    // mixed or cut.
    EXPECT_NE(parse_saved(path), nullptr);
    expect_no_lock_held();
}

// ---- the shipped files ------------------------------------------------------

struct FIELD_STATE {
    // The text and the switch are enough to compare two loads of the same declarations, since the
    // typed value follows from them and the template. The defaulted comparison goes member by
    // member.
    std::string raw;
    bool active;
    bool operator==(const FIELD_STATE&) const = default;
};
using FIELDS_STATE = std::vector<FIELD_STATE>;
struct SECTION_STATE {
    FIELDS_STATE globals;
    std::vector<std::vector<FIELDS_STATE>> items; // per subsection, per item
    bool operator==(const SECTION_STATE&) const = default;
};

// Copies the values out, so the result stays usable after the sections are gone.
FIELDS_STATE fields_state(const FieldVector& fields)
{
    FIELDS_STATE state;
    for (const Field& f : fields)
        state.push_back({f.raw, f.active});
    return state;
}

// Builds every section of the shipped section file, loads path into them,
// saves them to save_to when given, and returns their values.
std::map<std::string, SECTION_STATE> shipped_sections(const std::string& path,
                                                      const std::string& save_to = "")
{
    // The scope ends with the function, so a second call builds the sections afresh and cannot see
    // values left by the first. That is also why the states are returned as copies.
    SectionFileScope scope(ZV_SOURCE_DIR "/data/section.xml");
    std::vector<std::string> names = scope.declared();
    // The sections have to exist before the load, because a root child that names no section is
    // ignored.
    for (const std::string& name : names)
        scope.build(name);
    EXPECT_EQ(names.size(), 26u);
    EXPECT_EQ(config_load(1, path.c_str()), 1) << path;
    if (!save_to.empty()) {
        EXPECT_TRUE(config_save(save_to.c_str()));
    }
    std::map<std::string, SECTION_STATE> states;
    for (const std::string& name : names) {
        Section& section = *Section::map.at(name);
        SECTION_STATE& state = states[name];
        state.globals = fields_state(section.globals);
        for (const Subsection& subsection : section.subsections) {
            // Added even when the subsection has no items, so the position in the list stays the
            // subsection's index.
            state.items.emplace_back();
            for (const Item& entry : subsection.items)
                state.items.back().push_back(fields_state(entry.fields));
        }
    }
    return states;
}

TEST_F(ConfigFile, ShippedConfigurationSurvivesSaveAndReload)
{
    std::string shipped = ZV_SOURCE_DIR "/data/zelvantor.xml";
    if (access(shipped.c_str(), R_OK) != 0) GTEST_SKIP() << shipped << " is missing";
    std::string saved = dir_.file("saved.xml");

    // The order matters: the first call loads the shipped file and writes the copy that the second
    // call loads.
    std::map<std::string, SECTION_STATE> original = shipped_sections(shipped, saved);
    std::map<std::string, SECTION_STATE> reloaded = shipped_sections(saved);

    ASSERT_EQ(reloaded.size(), original.size());
    // Counts the items over the whole configuration, because two sides without items would compare
    // equal and prove nothing about saving them.
    size_t items = 0;
    for (const auto& [name, state] : original) {
        EXPECT_TRUE(reloaded[name] == state) << "section " << name << " differs after a save";
        for (const auto& list : state.items)
            items += list.size();
    }
    EXPECT_GT(items, 0u) << "the shipped configuration holds no item";
    // A section that stopped at the same field in both loads could still compare equal, so the log
    // is searched for stops as well.
    EXPECT_EQ(log().find("stopped at field"), std::string::npos) << log();
}

TEST_F(ConfigFileSections, AUrlLoadIsRefusedWhileNoSignatureCanBeChecked)
{
    ASSERT_EQ(load(1, "<alpha><level>2</level></alpha>"), 1);
    config_fetch = nullptr;
    EXPECT_EQ(config_load(1, "http://127.0.0.1:1/conf.xml"), 0);
    EXPECT_NE(log().find("error: configuration from 127.0.0.1 refused: a configuration by URL "
                         "must be signed, and no sync key is set"),
              std::string::npos)
        << log();
    EXPECT_EQ(alpha_->globals[0].value, 2);
}

} // namespace
