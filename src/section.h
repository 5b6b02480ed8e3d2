// The configuration sections: typed fields declared by the section file,
// item lists, the registry of sections and their locks.
#pragma once

#include <pthread.h>
#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "regexp.h"
#include "values.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

constexpr int SECTION_RWLOCK = 0;
constexpr int SECTION_MUTEX = 1;

// The section file in force: start-up's, or an add-on module's while its
// entry point runs.
extern tinyxml2::XMLDocument* sectionxml;

// Reads one of the system's XML files. The section file and module files are
// read with white space condensed, so "<type>\n INT\n</type>" holds "INT";
// configuration files keep their texts byte for byte. Null on failure, with
// the parser's description in error.
std::unique_ptr<tinyxml2::XMLDocument>
xml_document_read(const char* path, std::string* error,
                  tinyxml2::Whitespace whitespace = tinyxml2::COLLAPSE_WHITESPACE);

// The parser's message of a document that did not parse, with its line:
// "line 3: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=access".
std::string xml_error_text(const tinyxml2::XMLDocument& document);

class XmlElement;

// A configuration that a section refuses while loading it: a field's text
// that its type refuses, or values its update() could not build rules from.
// Logged before it is thrown. Deliberately not a ConfigError: the places that
// skip a field or a section on ConfigError must not swallow it.
struct FlawedValue {
};

// A message for a configuration page, formatted into at most
// INTERFACE_ERROR_MAX characters. Offered to add-on modules.
class InterfaceError
{
public:
    static constexpr size_t INTERFACE_ERROR_MAX = 8095;

    explicit InterfaceError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The select lists of one section, by name.
using SelectLists = std::map<std::string, StringSelectVector>;

// One typed value; copies are member-wise.
class Field
{
public:
    enum {
        INT = 0,
        UINT = 1,
        BOOL = 2,
        STRING = 3,
        STRING_SELECT_ONE = 4,
        STRING_SELECT_MANY = 5,
        STRING_LIST = 6,
        IP_RANGE_LIST = 7,
        PORT_RANGE_LIST = 8,
        UNIQUE_IDENTIFIER = 9, // reserved: no type text declares it
        STRING_RANGE = 10,
        INT_RANGE = 11,
        FILE_SIZE = 12,
        MULTILINE_STRING = 13,
        LONG_FILE_SIZE = 14,
        DOUBLE = 15,
    };

    bool enabled = true;
    std::string name;
    int type = STRING;
    std::string comment;
    std::string desc;
    int size = 0;
    int min = 0;
    int max = 0;
    bool optional = false;
    bool active = false;
    int value = 0;
    int value2 = 0;
    uint64_t uvalue = 0; // UINT (32-bit values) and FILE_SIZE (bytes)
    uint64_t lvalue = 0;
    std::string raw;
    StringList strings;
    IpRangeList ips;
    PortRangeList ports;
    StringSelectVector options;
    StringSelectVector options2;
    double dvalue = 0;
    // What the feature reading the field needs of its text beyond its type;
    // checked wherever the text is taken (loads and forms), so a value the
    // feature cannot use never reaches it.
    enum Check { CHECK_NONE, CHECK_PORT, CHECK_PORT_OR_NONE, CHECK_ADDRESS, CHECK_EXPRESSION };
    int check = CHECK_NONE;
    bool required = false; // an empty text is refused

    // The code of a type text; any other text is a section-file defect and
    // ends the process.
    static int type_get(const char* text);
    // The type text of a code, for messages.
    static const char* type_text(int type);
    // The words after "<label> must be " in error lines.
    std::string nature() const;
    // The option values joined with ",".
    std::string possible_values() const;

    // Loads the field from its child of the cursor's element; false, and
    // the field untouched, when there is no such child (the caller gives it
    // its declared default). A disabled field is left as it is. ConfigError:
    // an optional field with a bad "active" (raw already set). FlawedValue:
    // a text the type refuses, logged first.
    bool load(const XmlElement& cursor);
    void error_log(const XmlElement& cursor, const ConfigError& error) const;
    // Appends the field's element to parent, enabled or not.
    void save(tinyxml2::XMLElement* parent) const;
    // Parses raw into the typed members; ConfigError when the type refuses
    // it, ValueRefused when its check does.
    void raw_parse();
    // Switches an optional field off and empties its lists (a multiple
    // choice loses its choices too). Offered to add-on modules.
    void zero();
    // The refusal's line on a page: the label, " must be ", the nature and
    // the reason when there is one.
    std::string refusal(const ConfigError& error) const;

    // The configuration pages. A password field is never shown: its input
    // holds "********", and posting it empty (or unchanged) keeps the value.
    bool secret() const;
    // Reads field n from the form; ConfigError for a refused value.
    void read(const CGIMap& args, int n);
    // The read-only row of an item; true when a row was written.
    bool display(Filebuf* out, bool odd) const;
    // The form input row; true when a row was written.
    bool dialog_display(Filebuf* out, const CGIMap& args, int n, bool odd) const;
};

// Fields by position. The storage is never resized once built, so feature
// code may keep pointers to members of its global fields for good.
class FieldVector
{
public:
    FieldVector() = default;
    FieldVector(const tinyxml2::XMLElement* element, const SelectLists& selectlists);
    FieldVector(const FieldVector& other) = default;
    // Element by element, between vectors of one length; an empty vector
    // (one nothing can point into yet) takes a copy.
    FieldVector& operator=(const FieldVector& other);

    // Builds the fields of a field-declaration list; only an empty vector
    // may be built.
    void parse(const tinyxml2::XMLElement* element, const SelectLists& selectlists);

    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    Field& operator[](size_t position) { return fields_[position]; }
    const Field& operator[](size_t position) const { return fields_[position]; }
    // The field at a position, which must hold the type the reading code
    // expects: a section file out of step with its code stops the start.
    Field& at(size_t position, int type);
    const Field& at(size_t position, int type) const;

    std::vector<Field>::iterator begin() { return fields_.begin(); }
    std::vector<Field>::iterator end() { return fields_.end(); }
    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }

    void save(tinyxml2::XMLElement* parent) const;

    // Reads every field from the form in position order: one line per
    // refused field.
    StringList read(const CGIMap& args);
    void display(Filebuf* out) const;
    void dialog_display(Filebuf* out, const CGIMap& args) const;

private:
    void position_check(size_t position, int type) const;

    std::vector<Field> fields_;
};

class Subsection;

// One configured entry. Every construction and every copy takes a new id
// from the process-wide counter; assignment keeps the id. Moving is copying
// here, so an item put into a list carries a new id.
class Item
{
public:
    static std::atomic<int> count;

    std::string section;
    std::string subsection;
    FieldVector fields;

    // A new item holding the subsection's template fields.
    explicit Item(const Subsection& subsection);
    // The same, loaded field by field from an item element: a field without
    // element or that throws ConfigError keeps its template value.
    // FlawedValue passes.
    Item(const Subsection& subsection, const XmlElement& element);
    Item(const Item& other);
    Item& operator=(const Item& other);

    int id_get() const { return id; }
    StringList read(const CGIMap& args) { return fields.read(args); }
    // The item's table with its action links.
    void display(Filebuf* out, bool withshift) const;
    // Some field whose name the name pattern and whose raw text the value
    // pattern match (a null pattern matches everything).
    bool match(const regex_t* namepattern, const regex_t* valuepattern) const;
    // Field k of this item, of the type the rule reads it as.
    const Field& field(size_t position, int type) const { return fields.at(position, type); }

private:
    int id;
};

// The items of one subsection, in order.
class ItemList : public std::list<Item>
{
public:
    using std::list<Item>::list;
    using std::list<Item>::operator=;

    // The item whose UNIQUE_IDENTIFIER field holds the raw text key; null
    // when there is none. Offered to add-on modules.
    Item* find(const std::string& key);
};

// One list of items of a section.
class Subsection
{
public:
    bool enabled;
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    ItemList items;
    FieldVector fields; // the template every new item starts from

    Subsection(bool enabled, const std::string& section, const std::string& name,
               const std::string& comment, const std::string& desc, const FieldVector& fields);
};

// Where an item stands: its subsection and its place in the list.
struct ItemLocation {
    Subsection* subsection = nullptr; // null: not found
    std::list<Item>::iterator item;

    explicit operator bool() const { return subsection != nullptr; }
};

// The read-write lock of a SECTION_RWLOCK section. Every request takes a
// score of read locks, so readers count on slots of their own CPU, each on
// its own cache line, instead of bouncing one shared count between cores.
// Writers go one at a time through a mutex: a reader that meets a pending
// writer waits on that mutex, and the writer waits for the slots to drain.
// A thread may nest read locks (a pending writer does not block the inner
// ones); it may not take the write lock while it holds either lock, nor a
// read lock while it writes: that ends the process instead of hanging.
class SectionRwLock
{
public:
    SectionRwLock();
    ~SectionRwLock();
    SectionRwLock(const SectionRwLock&) = delete;
    SectionRwLock& operator=(const SectionRwLock&) = delete;

    void read_lock();
    void write_lock();
    // False when another thread holds either lock.
    bool write_trylock();
    // Releases whichever of the two the thread holds.
    void unlock();
    bool write_held() const;

private:
    struct alignas(64) SLOT {
        std::atomic<long> readers{0};
    };

    // Holds the writer mutex and raises the flag; false, with both let go,
    // when the readers did not leave within max_waits (0: the mutex is
    // only tried).
    bool write_attempt(unsigned max_waits);
    bool drained(unsigned max_waits) const;

    std::unique_ptr<SLOT[]> slots_;
    // Read by every reader, written by writers only: apart from the slots.
    alignas(64) std::atomic<bool> writer_{false};
    pthread_mutex_t writer_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<pthread_t> writer_owner_{};
};

// The base of every feature section. Built once at start-up from its
// declaration and kept for the life of the process.
class Section
{
public:
    // Every section by name, in bytewise order; filled during start-up only
    // and read without a lock afterwards. It outlives the static destructors.
    static std::map<std::string, Section*>& map;

    SectionRwLock rwlock;
    pthread_mutex_t mutex;
    // The thread holding mutex, or none.
    std::atomic<pthread_t> mutex_owner{};
    int lockkind;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector globals;
    // The globals as declared: what a load gives a field without element.
    FieldVector declared_globals;
    std::vector<Subsection> subsections;

    // Rebuilds the feature's rules from its fields and items; always called
    // with the write lock held.
    virtual void update() = 0;

    // Whether the section's last update() found it without rules (in a
    // section that notes it): a request then passes it without its lock.
    bool unruled() const { return unruled_.load(std::memory_order_acquire); }

    // Loads the section from its element of the document and runs update();
    // replace non-zero first empties every item list. The caller holds
    // documentlock; this takes the write lock. A field without element takes
    // its declared default. ConfigError when the document has no element for
    // the section (nothing changes) or an optional global field has a bad
    // "active" (the fields before it keep their new values). FlawedValue,
    // logged first, for a text a type refuses or a ConfigError of update():
    // the section keeps its previous values and rules.
    void load(tinyxml2::XMLDocument* document, int replace);

    // The configuration page: the global form and every enabled subsection
    // with its items; errors from the last action are listed first.
    void interface(Filebuf* out, const CGIMap& args, CONNECTION_T* connection,
                   const StringList& errors);
    // The add or edit dialog of one subsection, or the errors in its place.
    void interface_dialog(Filebuf* out, const CGIMap& args, CONNECTION_T* connection,
                          StringList errors);
    // Applies the posted action; the lines of what was refused.
    StringList interface_action(Filebuf* out, const CGIMap& args, CONNECTION_T* connection);
    // Under the read lock, a row with the section's title and "on"/"off"
    // radio buttons named after the section, when its first global field is
    // "enabled"; nothing otherwise. Offered to add-on modules.
    void display_enabled(Filebuf* out);
    // Rewrites the section's element of the document from the current values,
    // under the read lock; an element the section lacks is appended.
    void save(tinyxml2::XMLDocument* document);
    // Leaves the entry in the registry: sections live as long as the process.
    virtual ~Section();

    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // The locks do not nest: a holder that takes its own section's mutex or
    // write lock again ends the process (the mutex notes its owner).
    void read_lock();
    void write_lock();
    void unlock();
    // Only on SECTION_MUTEX sections: the mutex and waits on it.
    void mutex_lock();
    bool mutex_held() const;
    int cond_wait(pthread_cond_t* cond);
    // Waits until an absolute CLOCK_REALTIME deadline: 0 or ETIMEDOUT.
    int cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline);

    // A single setting read under the read lock.
    template <typename T> T atomic_read(const T* p);
    std::string name_get();
    std::string comment_get();

    // Gives a global field (subsection -1) or a field of a subsection's items
    // the check its feature needs; called by the feature's constructor.
    void field_check_set(int subsection, size_t position, int check, bool required);

    // The caller holds the lock.
    Subsection* subsection_get(const std::string& name);
    ItemLocation item_iterator_get(int id);
    Item* item_get(int id);

protected:
    Section(const std::string& name, int lockkind);
    // Called by update() once its rules are built.
    void rules_note(bool none) { unruled_.store(none, std::memory_order_release); }

private:
    // Names the item and field update() was reading when it refused them.
    void refusal_log() const;
    void mutex_take();

    // False until an update() notes otherwise: the lock is then always taken.
    std::atomic<bool> unruled_{false};
};

// Holds one of a section's locks for the length of a scope.
template <void (Section::*take)()> class SectionGuard
{
public:
    explicit SectionGuard(Section& section) : section_(section) { (section_.*take)(); }
    ~SectionGuard() { section_.unlock(); }
    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

private:
    Section& section_;
};

using ReadLock = SectionGuard<&Section::read_lock>;
using WriteLock = SectionGuard<&Section::write_lock>;
// The mutex of a SECTION_MUTEX section, for waits on its conditions.
using MutexLock = SectionGuard<&Section::mutex_lock>;

template <typename T> T Section::atomic_read(const T* p)
{
    static_assert(std::is_integral_v<T>, "a single word");
    ReadLock lock(*this);
    return *p;
}
