/*
 * Drives a configuration section through the same query strings a browser would post, and checks
 * the stored values, the returned errors and the HTML. The fixture XML is built into a section
 * with six global fields and one subsection, "allow", whose items follow the "rule" template. Form
 * inputs are named after the n attribute of a field, so F1 is the size among the globals but the
 * port in an item. Tests post through act(), render through shown(), and look at the result in the
 * section object that both share.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgimap.h"
#include "filebuf.h"
#include "section_types.h"
#include "xml.h"

namespace
{

// The order of the globals matters: the tests index section.globals by the n values, so 0 is the
// BOOL, 1 the FILE_SIZE, 3 the optional INT, 4 the password and 5 the list. In the template, field
// 0 is the host, 1 the port and 2 the password.
const char* const fixture = R"(<?xml version="1.0"?>
<section>
  <pages>
    <comment>Pages</comment>
    <desc>Fields for the dialogs</desc>
    <select><colour><red/><green/></colour></select>
    <global>
      <on n="0"><comment>On</comment><value>TRUE</value><type>BOOL</type><desc/></on>
      <size n="1"><comment>Size</comment><value>10K</value><type>FILE_SIZE</type><desc/></size>
      <label n="2"><comment>Label</comment><value>plain</value><type>STRING</type><desc/></label>
      <count n="3"><comment>Count</comment><value>7</value><type>INT</type><desc/><optional>true</optional></count>
      <login_password n="4"><comment>Password</comment><value>hidden1</value><type>STRING</type><desc/></login_password>
      <colours n="5"><comment>Colours</comment><value>colour</value><type>STRING_SELECT_MANY</type><desc/></colours>
    </global>
    <template>
      <rule>
        <host n="0"><comment>Host</comment><value/><type>STRING</type><desc/></host>
        <port n="1"><comment>Port</comment><value>80</value><type>INT</type><desc/></port>
        <password n="2"><comment>Password</comment><value/><type>STRING</type><desc/></password>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allowed</comment><template>rule</template><desc>Allowed hosts</desc></allow>
    </subsection>
  </pages>
</section>
)";

std::string text(const Filebuf& page)
{
    // A page that nothing was written to may have a null data pointer, which std::string must not
    // be given; the empty literal stands in for it.
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

class SectionPages : public ::testing::Test
{
protected:
    // Runs after dir, scope and section are initialised in the order of their declarations below.
    // The assignments then give two globals a known starting state, with raw text and parsed value
    // in agreement: 10K is 10 * 1024 = 10240.
    SectionPages() : scope(path()), section(scope.build("pages"))
    {
        section.globals[1].raw = "10K";
        section.globals[1].uvalue = 10240;
        section.globals[3].active = true;
        section.globals[3].raw = "7";
        section.globals[3].value = 7;
    }

    // Called from the constructor's initialiser list, so it may use nothing but dir, the one
    // member that exists by then.
    std::string path()
    {
        std::string file = dir.file("section.xml");
        write_file(file, fixture);
        return file;
    }

    // Adds an item with host h and returns its id.
    int item_add(const std::string& host)
    {
        Item item(section.subsections[0]);
        item.fields[0].raw = host;
        section.subsections[0].items.push_back(item);
        // The id is read from the element inside the list, because that is the one later actions
        // have to find.
        return section.subsections[0].items.back().id_get();
    }

    // Hosts in list order, which lets a test compare the whole sequence after a move in one line.
    std::vector<std::string> hosts()
    {
        std::vector<std::string> result;
        for (const Item& item : section.subsections[0].items)
            result.push_back(item.fields[0].raw);
        return result;
    }

    // Runs parallel to hosts(): the same index in both results means the same item.
    std::vector<int> ids()
    {
        std::vector<int> result;
        for (const Item& item : section.subsections[0].items)
            result.push_back(item.id_get());
        return result;
    }

    // Posts one action and returns its errors; an empty list means it was accepted. The page
    // buffer is needed for the call but its content is dropped.
    StringList act(const std::string& arguments)
    {
        CGIMap args(arguments.c_str());
        Filebuf page;
        return section.interface_action(&page, args, nullptr);
    }

    std::string shown(const std::string& arguments)
    {
        CGIMap args(arguments.c_str());
        Filebuf page;
        section.interface(&page, args, nullptr, StringList());
        return text(page);
    }

    // A global form with every field as it stands.
    std::string global_form(const std::string& changes)
    {
        // The changes go last because a repeated plain field takes its last value: "F2=plain"
        // followed by "F2=changed" posts "changed". Check boxes add up instead, so F5_red stays
        // ticked when a test appends F5_green.
        return "action=global&F0=true&F1=10K&F2=plain&F3_active=on&F3=7&F4=&F5_red=on&" + changes;
    }

    // Must stay the first member. scope is built from a file that path() writes into dir, and
    // section refers to something scope owns.
    TempDir dir;
    SectionFileScope scope;
    PlainSection& section;
};

TEST_F(SectionPages, RefusedGlobalValueChangesNoGlobalButUpdateRuns)
{
    // Zeroed first so that the check at the end can tell that the action set it.
    documentsynctime = 0;
    StringList errors = act(global_form("F2=changed&F1=10q"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Size must be a file size (for example 120, 10K, 1M)");
    // F2 was valid, yet it keeps its old text because F1 was refused: the form is applied as a
    // whole or not at all.
    EXPECT_EQ(section.globals[2].raw, "plain");
    EXPECT_EQ(section.globals[1].uvalue, 10240u);
    // The update counter and the sync time move even though the form was refused.
    EXPECT_EQ(section.updates, 1);
    EXPECT_NE(documentsynctime, 0);
}

TEST_F(SectionPages, ActionsWithoutAnItemNeverApplyTheGlobalForm)
{
    // Three of these lack a subsection and the last names one but gives no id. None of them may
    // fall through to the global form, where the missing inputs would be read as cleared values.
    for (const char* stray : {"action=clone", "action=delete", "action=edit&id=999999",
                              "action=shift&subsection=allow&direction=up"}) {
        StringList errors = act(stray);
        ASSERT_EQ(errors.size(), 1u) << stray;
        EXPECT_EQ(errors[0], "Entry ID doesn't exist") << stray;
        EXPECT_EQ(section.globals[0].value, 1) << stray;
        EXPECT_EQ(section.globals[2].raw, "plain") << stray;
    }
    EXPECT_EQ(section.updates, 0);
    // No action at all is not an error, unlike an action whose item cannot be found.
    EXPECT_TRUE(act("").empty());
}

TEST_F(SectionPages, GlobalFormReadsEveryKindOfInput)
{
    // F3 and its F3_active box are both missing, as a browser leaves out an unticked box. F5
    // arrives empty, which stands for a list with nothing ticked.
    EXPECT_TRUE(act("action=global&F0=false&F1=1M&F2=new&F4=&F5=").empty());
    EXPECT_EQ(section.globals[0].value, 0);
    EXPECT_EQ(section.globals[1].uvalue, 1048576u);
    EXPECT_EQ(section.globals[2].raw, "new");
    // Optional without its check box: off, keeping its value.
    EXPECT_FALSE(section.globals[3].active);
    EXPECT_EQ(section.globals[3].value, 7);
    // No box of the list ticked: empty.
    EXPECT_EQ(section.globals[5].raw, "");
    EXPECT_EQ(section.globals[5].value, 0);
    EXPECT_TRUE(act(global_form("F5_green=on")).empty());
    EXPECT_EQ(section.globals[5].raw, "red,green");
    // Each choice counts as its own bit, so red and green together give 1 + 2 = 3, and the raw
    // text joins the names with a comma.
    EXPECT_EQ(section.globals[5].value, 3);
}

TEST_F(SectionPages, PasswordsAreMaskedAndKeptWhenPostedEmptyOrMasked)
{
    std::string page = shown("");
    // The mask has a fixed text, and posting that same text back must count as no change, which
    // the loop below checks next to the empty value.
    EXPECT_NE(page.find("type=\"password\" name=\"F4\" size=\"80\" value=\"********\""),
              std::string::npos);
    EXPECT_EQ(page.find("hidden1"), std::string::npos);
    for (const char* kept : {"F4=", "F4=********"}) {
        EXPECT_TRUE(act(global_form(kept)).empty());
        EXPECT_EQ(section.globals[4].raw, "hidden1") << kept;
    }
    EXPECT_TRUE(act(global_form("F4=newpass")).empty());
    EXPECT_EQ(section.globals[4].raw, "newpass");
    // Nor is it found by its value.
    EXPECT_EQ(shown("matchvalue=newpass").find("Password"), std::string::npos);
}

TEST_F(SectionPages, ValuesAreEscapedInPagesAndDialogs)
{
    section.globals[2].raw = "<script>\"x\"";
    int id = item_add("<b>&");
    std::string page = shown("");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Both angle brackets and quotes have to be escaped here, since the value sits inside a quoted
    // attribute.
    EXPECT_NE(page.find("value=\"&lt;script&gt;&quot;x&quot;\""), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;"), std::string::npos);
    CGIMap args(("subsection=allow&id=" + std::to_string(id)).c_str());
    Filebuf dialog;
    section.interface_dialog(&dialog, args, nullptr, StringList());
    EXPECT_NE(text(dialog).find("value=\"&lt;b&gt;&amp;\""), std::string::npos);
    // An id in the arguments turns the dialog into an edit form; without one it becomes an add
    // form, as the next test shows.
    EXPECT_NE(text(dialog).find("name=\"action\" value=\"edit\""), std::string::npos);
}

TEST_F(SectionPages, DialogPresetsAndErrors)
{
    std::string page = shown("");
    // "TRUE" presets Yes.
    EXPECT_NE(page.find("value=\"true\" checked"), std::string::npos);
    CGIMap missing("subsection=allow&id=999999");
    Filebuf dialog;
    section.interface_dialog(&dialog, missing, nullptr, StringList());
    EXPECT_NE(text(dialog).find("Entry ID doesn't exist"), std::string::npos);
    // An unknown id yields the error alone, with no form that could be submitted for an item that
    // is gone.
    EXPECT_EQ(text(dialog).find("<form"), std::string::npos);
    CGIMap add("subsection=allow");
    Filebuf empty;
    section.interface_dialog(&empty, add, nullptr, StringList());
    EXPECT_NE(text(empty).find("name=\"action\" value=\"add\""), std::string::npos);
}

TEST_F(SectionPages, ItemActionsAddEditCloneShiftAndDelete)
{
    EXPECT_TRUE(act("action=add&subsection=allow&F0=p&F1=1").empty());
    EXPECT_TRUE(act("action=add&subsection=allow&F0=q&F1=2").empty());
    EXPECT_TRUE(act("action=add&subsection=allow&F0=r&F1=3").empty());
    // "x" is no INT, so the one error comes back and no fourth item appears.
    EXPECT_EQ(act("action=add&subsection=allow&F0=s&F1=x").size(), 1u);
    ASSERT_EQ(hosts(), (std::vector<std::string>{"p", "q", "r"}));
    std::vector<int> before = ids();
    // Prefixes the subsection and id that every action on an existing item needs.
    auto on = [](int id, const std::string& rest) {
        return "subsection=allow&id=" + std::to_string(id) + "&" + rest;
    };

    // Up of the second: Q, P, R; P keeps its id, Q takes a new one.
    EXPECT_TRUE(act(on(before[1], "action=shift&direction=up")).empty());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"q", "p", "r"}));
    EXPECT_EQ(ids()[1], before[0]);
    EXPECT_NE(ids()[0], before[1]);
    // Up of the first and down of the last move nothing.
    std::vector<int> now = ids();
    EXPECT_TRUE(act(on(now[0], "action=shift&direction=up")).empty());
    EXPECT_TRUE(act(on(now[2], "action=shift&direction=down")).empty());
    EXPECT_EQ(ids(), now);
    EXPECT_TRUE(act(on(now[2], "action=shift&direction=top")).empty());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"r", "q", "p"}));
    EXPECT_TRUE(act(on(ids()[0], "action=shift&direction=bottom")).empty());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"q", "p", "r"}));

    // Clone: the copy before its source, which keeps its id.
    int source = ids()[1];
    EXPECT_TRUE(act(on(source, "action=clone")).empty());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"q", "p", "p", "r"}));
    EXPECT_EQ(ids()[2], source);
    EXPECT_NE(ids()[1], source);

    EXPECT_TRUE(act(on(source, "action=edit&F0=edited&F1=9")).empty());
    EXPECT_EQ(hosts()[2], "edited");
    EXPECT_EQ(ids()[2], source);
    // F0 is valid but F1 is not, and the host stays "edited": a refused edit changes no field of
    // the item.
    EXPECT_EQ(act(on(source, "action=edit&F0=bad&F1=nine")).size(), 1u);
    EXPECT_EQ(hosts()[2], "edited");
    EXPECT_TRUE(act(on(source, "action=delete")).empty());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"q", "p", "r"}));
    // The id went with the item, so deleting it twice reports one error.
    EXPECT_EQ(act(on(source, "action=delete")).size(), 1u);
}

TEST_F(SectionPages, SearchShowsMatchingItemsAndHidesTheGlobalForm)
{
    item_add("10.0.0.1");
    item_add("110.1.1.1");
    std::string page = shown("matchvalue=^10[.]");
    EXPECT_EQ(page.find("action\" value=\"global\""), std::string::npos);
    EXPECT_NE(page.find("10.0.0.1"), std::string::npos);
    EXPECT_EQ(page.find("110.1.1.1"), std::string::npos);
    std::string all = shown("");
    EXPECT_NE(all.find("action\" value=\"global\""), std::string::npos);
    EXPECT_NE(all.find("110.1.1.1"), std::string::npos);
    EXPECT_NE(all.find("&amp;action=shift&amp;id="), std::string::npos);
}

TEST_F(SectionPages, SearchNeverFindsAnItemByItsPassword)
{
    int id = item_add("h1.test");
    for (Item& item : section.subsections[0].items)
        if (item.id_get() == id) item.fields[2].raw = "pw1";
    // Finding the item by its host first proves that it can be shown, so the empty result below is
    // due to the password and not to a broken search.
    EXPECT_NE(shown("matchvalue=h1").find("h1.test"), std::string::npos);
    std::string page = shown("matchvalue=pw1");
    EXPECT_EQ(page.find("h1.test"), std::string::npos);
    // Also holds for the search text itself: the page must not repeat it.
    EXPECT_EQ(page.find("pw1"), std::string::npos);
}

} // namespace
