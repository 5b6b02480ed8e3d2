// The configuration pages of a section: its fields shown and read back as
// forms, its items with their action links, and the actions they post.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cgimap.h"
#include "filebuf.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "section.h"
#include "xml.h"

namespace
{

// Measures the text itself, for the long literals. The direct Add() calls pass a length counted by
// hand, so a changed literal needs its number changed too: the closing "</td></tr>\n" counts 11.
void text_add(Filebuf* out, const char* text)
{
    out->Add(text, static_cast<int>(strlen(text)));
}

// The mask works in both directions: pages write it in place of a stored password, and
// Field::read() takes the same text coming back as "unchanged". Both uses must keep the same text.
constexpr char SECRET_SHOWN[] = "********";

// Builds the form names of field n: "F3" for its value, "F3_active" for its switch, "F3_2" for the
// second half of a range, "F3_" plus the option's value for a checkbox. Writing and reading both
// build names here, which is how a posted value finds its field again.
std::string key(int n, const char* suffix = "")
{
    return "F" + std::to_string(n) + suffix;
}

const char* row_class(bool odd)
{
    return odd ? "entryfieldodd" : "entryfieldeven";
}

// "" for none: the decimal value of "id" otherwise.
bool id_get(const CGIMap& args, int* id)
{
    const std::string& text = args.get("id");
    // Without an id, *id stays untouched. A text that is no number still counts as one: atoi()
    // turns "abc" into 0, and the caller's search of the items decides whether that id exists.
    if (text.empty()) return false;
    *id = atoi(text.c_str());
    return true;
}

// Writes table rows only, so the caller must have a two-column table open.
void errors_display(Filebuf* out, const StringList& errors)
{
    for (const std::string& line : errors)
        out->Addf("<tr><td colspan=\"2\" class=\"error\">%s</td></tr>\n", html(line, 1).c_str());
}

void options_radio(Filebuf* out, const Field& field, int n)
{
    for (const StringSelect& option : field.options)
        out->Addf("<span title=\"%s\">%s</span><input type=\"radio\" name=\"%s\" value=\"%s\"%s> ",
                  html(option.comment + ": " + option.desc, 0).c_str(),
                  html(option.comment, 1).c_str(), key(n).c_str(), html(option.value, 0).c_str(),
                  option.selected ? " checked" : "");
}

// Each box has its own name and no value attribute. Browsers then post "on" for a checked box and
// nothing for a clear one, which is what select_many_read() tests.
void options_checkboxes(Filebuf* out, const Field& field, int n)
{
    out->Add("<table>", 7);
    for (const StringSelect& option : field.options)
        out->Addf("<tr><td title=\"%s\">%s</td><td><input type=\"checkbox\" name=\"%s\"%s></td>"
                  "</tr>",
                  html(option.comment + ": " + option.desc, 0).c_str(),
                  html(option.comment, 1).c_str(), html(key(n, "_") + option.value, 0).c_str(),
                  option.selected ? " checked" : "");
    out->Add("</table>", 8);
}

// chosen is a position in options, not a value; one outside the list marks no option. The browser
// posts the option's value, and Field::read() turns it back into a position.
void options_choice(Filebuf* out, const StringSelectVector& options, const std::string& name,
                    int chosen)
{
    out->Addf("<select name=\"%s\">", name.c_str());
    for (size_t i = 0; i < options.size(); i++)
        out->Addf("<option value=\"%s\"%s>%s</option>", html(options[i].value, 0).c_str(),
                  static_cast<int>(i) == chosen ? " selected" : "",
                  html(options[i].comment, 1).c_str());
    out->Add("</select>", 9);
}

void text_input(Filebuf* out, const std::string& name, int size, const std::string& value,
                const char* type = "text")
{
    // size sets the visible width only, 20 when the field declares none; it does not limit the
    // length of the posted text.
    out->Addf("<input type=\"%s\" name=\"%s\" size=\"%d\" value=\"%s\">", type, name.c_str(),
              size > 0 ? size : 20, html(value, 0).c_str());
}

void input_write(Filebuf* out, const Field& field, int n)
{
    switch (field.type) {
    case Field::BOOL: {
        // Judged by raw, not by value: only these two spellings check Yes, and any other text, an
        // empty one included, checks No.
        bool yes = field.raw == "true" || field.raw == "TRUE";
        out->Addf("Yes:<input type=\"radio\" name=\"%s\" value=\"true\"%s> "
                  "No:<input type=\"radio\" name=\"%s\" value=\"false\"%s>",
                  key(n).c_str(), yes ? " checked" : "", key(n).c_str(), yes ? "" : " checked");
        return;
    }
    case Field::STRING_SELECT_ONE:
        options_radio(out, field, n);
        return;
    case Field::STRING_SELECT_MANY:
        options_checkboxes(out, field, n);
        return;
    case Field::STRING_RANGE:
        options_choice(out, field.options, key(n), field.value);
        out->Add(" to ", 4);
        options_choice(out, field.options2, key(n, "_2"), field.value2);
        return;
    case Field::INT_RANGE:
        // raw keeps both bounds in one text, such as "5,10", so the two inputs are filled from the
        // parsed numbers.
        text_input(out, key(n), field.size, std::to_string(field.value));
        out->Add(" to ", 4);
        text_input(out, key(n, "_2"), field.size, std::to_string(field.value2));
        return;
    case Field::MULTILINE_STRING:
        out->Addf("<textarea name=\"%s\" cols=\"80\" rows=\"8\">%s</textarea>", key(n).c_str(),
                  html(field.raw, 0).c_str());
        return;
    default:
        if (field.secret())
            text_input(out, key(n), field.size, field.raw.empty() ? "" : SECRET_SHOWN, "password");
        else
            text_input(out, key(n), field.size, field.raw);
        return;
    }
}

// Rebuilds the choice from nothing, because a cleared box is simply absent from the form. With
// options a, b and c and the boxes of a and c checked, value becomes 1 | 4 = 5, strings holds a
// and c, and raw is "a,c".
void select_many_read(Field& field, const CGIMap& args, int n)
{
    field.raw.clear();
    field.strings.clear();
    field.value = 0;
    for (size_t i = 0; i < field.options.size(); i++) {
        StringSelect& option = field.options[i];
        option.selected = args.get(key(n, "_") + option.value) == "on";
        if (!option.selected) continue;
        field.value |= 1 << i;
        field.strings.push_back(option.value);
        if (!field.raw.empty()) field.raw += ',';
        field.raw += option.value;
    }
}

// The couple of a range field: the second value after a ",".
std::string couple_read(const CGIMap& args, int n)
{
    // Posted "5" and "10" give "5,10". Two empty inputs give ",", so the result is never an empty
    // text.
    return args.get(key(n)) + "," + args.get(key(n, "_2"));
}

regex_t* pattern_compile(const std::string& text)
{
    // Null stands for "no pattern given", which Item::match() lets through. Letter case is
    // ignored.
    return text.empty() ? nullptr : reg_compile(text.c_str(), REG_ICASE);
}

using Pattern = std::unique_ptr<regex_t, void (*)(regex_t*)>;

void pattern_free(regex_t* re)
{
    if (re != nullptr) reg_free(re);
}

// Every shift of one item. The item that moves takes a new id; the one it
// changes places with keeps its own.
void item_shift(std::list<Item>& items, std::list<Item>::iterator item,
                const std::string& direction)
{
    // Each branch inserts the copy before it erases the original: list iterators survive an
    // insertion, so item still points at the entry to copy and remove. Moving C up in A, B, C
    // gives A, C', B, C and then A, C', B. An item already at the end it should move towards stays
    // as it is and keeps its id.
    if (direction == "up" && item != items.begin()) {
        auto previous = std::prev(item);
        items.insert(previous, *item);
        items.erase(item);
    } else if (direction == "down" && std::next(item) != items.end()) {
        // Insertion goes before a position, so passing one neighbour takes a step of two: B in A,
        // B, C is copied before the end, giving A, C, B'. The test above guarantees that a next
        // item exists, so the step cannot run past the end.
        auto after = std::next(item, 2);
        items.insert(after, *item);
        items.erase(item);
    } else if (direction == "top" && item != items.begin()) {
        items.push_front(*item);
        items.erase(item);
    } else if (direction == "bottom" && std::next(item) != items.end()) {
        items.push_back(*item);
        items.erase(item);
    }
}

void sync_time_set()
{
    std::lock_guard<std::mutex> lock(documentlock);
    documentsynctime = clock_now();
}

// Applies one action to the section, whose write lock is held; false when
// nothing was applied and update() need not run.
bool action_apply(Section& section, Subsection* subsection, const CGIMap& args, StringList* errors)
{
    const std::string& action = args.get("action");
    if (action == "global") {
        // The form is read into a copy, so one refused field leaves all the globals as they were.
        // The assignment back works element by element, which keeps the pointers that feature code
        // holds into the globals.
        FieldVector copy(section.globals);
        *errors = copy.read(args);
        if (errors->empty()) section.globals = copy;
        // True even when fields were refused; update() then runs again on unchanged values.
        return true;
    }
    if (action == "add") {
        if (subsection == nullptr) return false;
        // This item serves only to read the form. push_back() copies it, so the entry in the list
        // has a different id from the one made here.
        Item item(*subsection);
        *errors = item.read(args);
        if (errors->empty()) subsection->items.push_back(item);
        return true;
    }
    // Every other action names an item; without one nothing changes, so a
    // stray action never applies an empty global form.
    int id = 0;
    std::list<Item>::iterator found;
    // found may be used only when exists ends up true; without a subsection it is never set.
    bool exists = subsection != nullptr && id_get(args, &id);
    if (exists) {
        found = std::find_if(subsection->items.begin(), subsection->items.end(),
                             [id](const Item& item) { return item.id_get() == id; });
        exists = found != subsection->items.end();
    }
    if (!exists) {
        errors->push_back("Entry ID doesn't exist");
        return false;
    }
    std::list<Item>& items = subsection->items;
    if (action == "delete") {
        items.erase(found);
    } else if (action == "edit") {
        // The working copy has an id of its own, but assigning it to *found keeps the entry's id,
        // so links to the entry still work after an edit.
        Item copy(*found);
        *errors = copy.read(args);
        if (errors->empty()) *found = copy;
    } else if (action == "clone") {
        // The copy goes in front of the original and takes a new id; the original keeps its own.
        items.insert(found, *found);
    } else if (action == "shift") {
        item_shift(items, found, args.get("direction"));
    }
    // An action that no branch knows also ends here when its item exists: nothing has changed, yet
    // update() runs.
    return true;
}

} // namespace

bool Field::secret() const
{
    // The name alone decides, by its ending, and only for STRING fields: "proxypassword" and
    // "password" are masked, "passwordfile" is not. Renaming a field in the section file can
    // therefore expose or hide its text.
    const std::string suffix = "password";
    return type == STRING && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void Field::read(const CGIMap& args, int n)
{
    if (!enabled) return;
    if (optional) {
        // A cleared box is not posted, so its absence switches the field off. The return comes
        // before any value is touched, and the old text is still there when the field is switched
        // on again.
        active = args.get(key(n, "_active")) == "on";
        if (!active) return;
    }
    const std::string& text = args.get(key(n));
    switch (type) {
    case UNIQUE_IDENTIFIER:
        return;
    case BOOL:
        raw = text;
        value = text == "true";
        return;
    case STRING_SELECT_ONE:
        for (StringSelect& option : options)
            option.selected = false;
        break;
    case STRING_SELECT_MANY:
        select_many_read(*this, args, n);
        return;
    case STRING_RANGE:
        options.reset();
        options2.reset();
        raw = couple_read(args, n);
        // The single "=" is meant: each option's flag takes the result of the comparison, and the
        // position that matches goes into value. With options low, mid, high and "mid" posted,
        // only mid is selected and value is 1.
        for (size_t i = 0; i < options.size(); i++)
            if ((options[i].selected = options[i].value == args.get(key(n)))) value = i;
        for (size_t i = 0; i < options2.size(); i++)
            if ((options2[i].selected = options2[i].value == args.get(key(n, "_2")))) value2 = i;
        return;
    case INT_RANGE:
        // Joined first because raw_parse() reads both bounds from raw. A refusal leaves here as a
        // ConfigError for FieldVector::read() to collect.
        raw = couple_read(args, n);
        raw_parse();
        return;
    default:
        break;
    }
    // A password field shows only a mask: empty or the mask keeps it.
    if (secret() && (text.empty() || text == SECRET_SHOWN)) return;
    // Stored before it is parsed, so after a refusal raw already holds the refused text. The
    // dialog relies on this to show the text again, and it is why callers read forms into a copy.
    raw = text;
    if (type == MULTILINE_STRING) strings.clear();
    raw_parse();
}

bool Field::display(Filebuf* out, bool odd) const
{
    // An optional field is shown whenever it is active, even with an empty text; any other field
    // needs a text to get a row.
    if (!enabled || (optional && !active) || (!optional && raw.empty())) return false;
    std::string shown = secret() ? SECRET_SHOWN : html(raw, 1);
    out->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td></tr>\n", row_class(odd),
              html(comment, 1).c_str(), shown.c_str());
    return true;
}

bool Field::dialog_display(Filebuf* out, const CGIMap&, int n, bool odd) const
{
    if (!enabled) return false;
    out->Addf("<tr class=\"%s\"><td title=\"%s\">%s</td><td>", row_class(odd),
              html(comment + ": " + desc, 0).c_str(), html(comment, 1).c_str());
    if (optional)
        out->Addf("<input type=\"checkbox\" name=\"%s\"%s> active ", key(n, "_active").c_str(),
                  active ? " checked" : "");
    input_write(out, *this, n);
    out->Add("</td></tr>\n", 11);
    return true;
}

StringList FieldVector::read(const CGIMap& args)
{
    StringList errors;
    // A refused field does not stop the loop, so one submission reports all its refusals. By then
    // the accepted fields hold their new values, so a vector read with errors is partly changed
    // and must not be stored.
    for (size_t n = 0; n < fields_.size(); n++) {
        try {
            fields_[n].read(args, static_cast<int>(n));
        } catch (const ConfigError& error) {
            errors.push_back(fields_[n].refusal(error));
        }
    }
    return errors;
}

void FieldVector::display(Filebuf* out) const
{
    bool odd = false;
    // The shade changes only after a row was written, so the stripes still alternate when fields
    // are left out.
    for (const Field& field : fields_)
        if (field.display(out, odd)) odd = !odd;
}

void FieldVector::dialog_display(Filebuf* out, const CGIMap& args) const
{
    bool odd = false;
    // n counts disabled fields too. Were it to count rows instead, the names in the form would no
    // longer match the positions that read() uses.
    for (size_t n = 0; n < fields_.size(); n++)
        if (fields_[n].dialog_display(out, args, static_cast<int>(n), odd)) odd = !odd;
}

void Item::display(Filebuf* out, bool withshift) const
{
    std::string link =
        "config?section=" + html(section, 0) + "&amp;subsection=" + html(subsection, 0);
    text_add(out, "<table class=\"dialog\"><tr><td class=\"listhead\">Option</td>"
                  "<td class=\"listhead\">Value</td></tr>\n");
    fields.display(out);
    // Points into link, which must stay unchanged for the rest of the function.
    const char* base = link.c_str();
    out->Addf("<tr><td colspan=\"2\"><a href=\"%s&amp;dialog=show&amp;id=%d\">Edit</a> "
              "<a href=\"%s&amp;action=delete&amp;id=%d\">Delete</a> "
              "<a href=\"%s&amp;action=clone&amp;id=%d\">Clone</a>",
              base, id, base, id, base, id);
    if (withshift)
        for (const char* direction : {"up", "down", "top", "bottom"}) {
            // Turns "up" into "Up". Eight bytes hold the longest label, "Bottom", with its
            // terminator; snprintf() would cut a direction of more than seven letters.
            char label[8];
            snprintf(label, sizeof(label), "%c%s", direction[0] - 'a' + 'A', direction + 1);
            out->Addf(" <a href=\"%s&amp;action=shift&amp;id=%d&amp;direction=%s\">%s</a>", base,
                      id, direction, label);
        }
    out->Add("</td></tr></table>\n", 19);
}

bool Item::match(const regex_t* namepattern, const regex_t* valuepattern) const
{
    // Both patterns must match the same field: name "port" with value "80" does not find an item
    // whose port is 443 and whose size is 80. Without patterns the first field matches, while an
    // item without fields never does.
    for (const Field& field : fields) {
        if (namepattern != nullptr && reg_exec(namepattern, field.name.c_str()) != 0) continue;
        // A password never shows, so it is never found by its value either.
        if (valuepattern != nullptr &&
            (field.secret() || reg_exec(valuepattern, field.raw.c_str()) != 0))
            continue;
        return true;
    }
    return false;
}

void Section::interface(Filebuf* out, const CGIMap& args, CONNECTION_T*, const StringList& errors)
{
    // Held for the whole page, so items and fields cannot change while they are being written out.
    ReadLock lock(*this);
    out->Addf("<h2>%s section</h2>\n<p>%s</p>\n", html(name, 1).c_str(), html(desc, 1).c_str());
    const std::string& matchname = args.get("matchname");
    const std::string& matchvalue = args.get("matchvalue");
    // A search by name or value lists matching items only, without the global form.
    if (!globals.empty() && matchname.empty() && matchvalue.empty()) {
        out->Addf("<form action=\"config\" method=\"POST\"><table class=\"dialog\">\n"
                  "<input type=\"hidden\" name=\"section\" value=\"%s\">"
                  "<input type=\"hidden\" name=\"action\" value=\"global\">\n",
                  html(name, 0).c_str());
        errors_display(out, errors);
        globals.dialog_display(out, args);
        text_add(out, "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
                      "</table></form>\n");
    }
    // Compiled once for all the items and freed on leaving the function, by whatever way.
    Pattern namepattern(pattern_compile(matchname), pattern_free);
    Pattern valuepattern(pattern_compile(matchvalue), pattern_free);
    for (const Subsection& subsection : subsections) {
        if (!subsection.enabled) continue;
        out->Addf("<h3 title=\"%s\">%s</h3>\n"
                  "<a href=\"config?section=%s&amp;subsection=%s&amp;dialog=show\">Add</a>\n",
                  html(subsection.desc, 0).c_str(), html(subsection.comment, 1).c_str(),
                  html(name, 0).c_str(), html(subsection.name, 0).c_str());
        for (const Item& item : subsection.items)
            if (item.match(namepattern.get(), valuepattern.get())) item.display(out, true);
    }
}

void Section::display_enabled(Filebuf* out)
{
    ReadLock lock(*this);
    // Only position 0 counts; a field named "enabled" further down gives no row. The buttons carry
    // the section's name instead of "F0", so one form can hold the rows of several sections.
    if (globals.empty() || globals[0].name != "enabled") return;
    bool on = globals[0].value == 1;
    std::string field = html(name, 0);
    out->Addf("<tr><td>%s</td><td><input type=\"radio\" name=\"%s\" value=\"on\"%s>on "
              "<input type=\"radio\" name=\"%s\" value=\"off\"%s>off</td></tr>\n",
              html(comment, 1).c_str(), field.c_str(), on ? " checked" : "", field.c_str(),
              on ? "" : " checked");
}

void Section::interface_dialog(Filebuf* out, const CGIMap& args, CONNECTION_T*, StringList errors)
{
    ReadLock lock(*this);
    Subsection* subsection = subsection_get(args.get("subsection"));
    // A missing subsection does not return here: its error is written by the table below. A
    // disabled one writes nothing at all.
    if (subsection == nullptr) {
        errors.push_back("No such subsection");
    } else if (!subsection->enabled) {
        return;
    }
    int id = 0;
    bool with_id = id_get(args, &id);
    const Item* item = nullptr;
    if (subsection != nullptr && with_id) {
        for (const Item& candidate : subsection->items)
            if (candidate.id_get() == id) item = &candidate;
        if (item == nullptr) errors.push_back("Entry ID doesn't exist");
    }
    const char* head = "<table class=\"dialog\"><tr><td class=\"listhead\">Option</td>"
                       "<td class=\"listhead\">Value</td></tr>\n";
    // Values the action refused come back in the form with their lines, to
    // be corrected rather than typed again.
    const std::string& action = args.get("action");
    // True for an add without an id, or an edit of an item that still exists. Any other failure,
    // such as a delete with an unknown id, has no form to return to and gets the error table
    // alone.
    bool refused = !errors.empty() && subsection != nullptr &&
                   ((action == "add" && !with_id) || (action == "edit" && item != nullptr));
    if (!errors.empty() && !refused) {
        text_add(out, head);
        errors_display(out, errors);
        text_add(out, "</table>\n");
        return;
    }
    // subsection cannot be null from here on: a null one has added an error, and refused is false
    // without a subsection.
    out->Addf("<form action=\"config\" method=\"POST\">%s"
              "<input type=\"hidden\" name=\"section\" value=\"%s\">"
              "<input type=\"hidden\" name=\"subsection\" value=\"%s\">",
              head, html(name, 0).c_str(), html(subsection->name, 0).c_str());
    if (item != nullptr) {
        out->Addf("<input type=\"hidden\" name=\"action\" value=\"edit\">"
                  "<input type=\"hidden\" name=\"id\" value=\"%d\">\n",
                  id);
    } else {
        text_add(out, "<input type=\"hidden\" name=\"action\" value=\"add\">\n");
    }
    // A copy, because the refused values are read into it below for showing; the stored item or
    // template must not take them, and only the read lock is held.
    FieldVector shown(item != nullptr ? item->fields : subsection->fields);
    if (refused) {
        errors_display(out, errors);
        // The refusals are listed already.
        shown.read(args);
    }
    shown.dialog_display(out, args);
    text_add(out, "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>"
                  "</table></form>\n");
}

StringList Section::interface_action(Filebuf*, const CGIMap& args, CONNECTION_T*)
{
    StringList errors;
    {
        // Covers the change, update() and a possible restoration in one hold, so no reader sees
        // new values with old rules.
        WriteLock lock(*this);
        const std::string& named = args.get("subsection");
        Subsection* subsection = named.empty() ? nullptr : subsection_get(named);
        if ((subsection != nullptr && !subsection->enabled) || args.get("action").empty())
            return errors;
        // Both snapshots must be taken before action_apply() changes anything; they are the only
        // way back when update() refuses the result.
        FieldVector previous_globals = globals;
        std::vector<std::list<Item>> previous_items;
        for (const Subsection& each : subsections)
            previous_items.push_back(each.items);
        if (!action_apply(*this, subsection, args, &errors)) return errors;
        try {
            update();
        } catch (const ConfigError&) {
            // The rules could not be built from the new values: the old ones
            // stay in force.
            refusal_log();
            // Restored only after refusal_log(), which has to find the refused values still in
            // place to name them. The assignment writes into the existing fields, so pointers to
            // them stay valid.
            globals = previous_globals;
            for (size_t k = 0; k < subsections.size(); k++)
                subsections[k].items = previous_items[k];
            errors.push_back("The section refused the new values; nothing was changed");
            try {
                // The refused run may have stopped halfway through its rules, so they are built
                // again from the restored values.
                update();
            } catch (const ConfigError&) {
            }
        }
    }
    // Runs after the write lock is released. Section::load() is entered with documentlock held and
    // then takes the write lock; taking the two in the opposite order here could leave both
    // threads waiting for each other.
    sync_time_set();
    return errors;
}
