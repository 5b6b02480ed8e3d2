/*
 * Supplies string, array, template-variable, time, digest and file-mode helpers. Arrays grow by
 * reallocation, so a caller goes on with the returned pointer and drops the one it passed in.
 * Template text runs through variables_replace, which has variable_read resolve each '@' sequence
 * and collects the result in a second buffer. The VariableMap behind it joins a deque of entries,
 * a hash index of pointers into that deque and an order by name made on demand; clear() mostly
 * retires entries instead of dropping them. The process shares gmtoffset, which utc_time adds and
 * local_mktime takes off again.
 */
#include "misc.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filebuf.h"
#include "mem.h"
#include "seams.h"

int gmtoffset = 0;
int BLOCKSIZE = 8192;

namespace
{

void* realloc_or_die(void* block, size_t size)
{
    void* grown = xrealloc(block, size);
    ASSERT_ALLOC(grown, size);
    return grown;
}

// Appends a string the array takes over.
char** array_push(char** a, char* owned)
{
    // The length is counted afresh at each push, so building an array costs quadratic time. The
    // new block needs n + 2 slots: the old entries, the new one and the closing null. A null array
    // has n = 0 and gets two.
    size_t n = static_cast<size_t>(array_length(a));
    char** grown = static_cast<char**>(realloc_or_die(a, (n + 2) * sizeof(char*)));
    grown[n] = owned;
    grown[n + 1] = nullptr;
    return grown;
}

// The slot beyond entries is for the null that ends the array.
char** array_alloc(size_t entries)
{
    size_t size = (entries + 1) * sizeof(char*);
    auto** a = static_cast<char**>(xmalloc(size));
    ASSERT_ALLOC(a, size);
    return a;
}

} // namespace

// ---- Bounded strings

char* s_strncpy(char* dst, const char* src, size_t size)
{
    // With no room even for the terminator, dst stays untouched.
    if (size == 0) return dst;
    // At most size - 1 bytes of src are looked at, which leaves one for the terminator: "abcdef"
    // into size 4 becomes "abc".
    size_t length = s_strnlen(src, size - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
    return dst;
}

// size is the whole buffer of dst, not the room left in it. With "ab" in dst, "cdef" to add and
// size 5, three bytes remain, so the result is "abcd".
char* s_strncat(char* dst, const char* src, size_t size)
{
    if (size == 0) return dst;
    // When dst holds no terminator within size - 1 bytes, the copy below has one byte left and
    // only ends the string there.
    size_t length = s_strnlen(dst, size - 1);
    s_strncpy(dst + length, src, size - length);
    return dst;
}

size_t s_strnlen(const char* s, size_t n)
{
    return strnlen(s, n);
}

char* s_strcasestr(const char* haystack, const char* needle)
{
    size_t needle_length = strlen(needle);
    // The end of the haystack is tested after the comparison, so an empty needle matches at once,
    // even in an empty haystack. The inner loop cannot run past the end, because the terminator
    // differs from every needle character.
    for (const char* start = haystack;; start++) {
        size_t i = 0;
        while (i < needle_length && tolower(static_cast<unsigned char>(start[i])) ==
                                        tolower(static_cast<unsigned char>(needle[i])))
            i++;
        if (i == needle_length) return const_cast<char*>(start);
        if (*start == '\0') return nullptr;
    }
}

// Changes s in place and returns it. The cast to unsigned char is needed because tolower is
// undefined for negative values other than EOF.
char* string_tolower(char* s)
{
    for (char* p = s; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return s;
}

// Takes s over, which may be null, and returns the block that replaces it. text must not point
// into s, since the block may move before the copy.
char* string_append(char* s, const char* text)
{
    size_t old_length = s ? strlen(s) : 0;
    size_t text_length = strlen(text);
    size_t size = old_length + text_length + 1;
    char* grown = static_cast<char*>(realloc_or_die(s, size));
    memcpy(grown + old_length, text, text_length + 1);
    return grown;
}

// Splits at c without yielding empty fields between separators: ",a,,b" at ',' gives "a" and "b".
char** string_break(const char* s, char c)
{
    char** pieces = nullptr;
    const char* p = s;
    while (*p != '\0') {
        while (*p == c)
            p++;
        // Separators at the end of the text leave nothing to add.
        if (*p == '\0') break;
        const char* end = strchr(p, c);
        size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        pieces = array_push(pieces, xstrndup(p, length));
        p += length;
    }
    // Nothing but separators still yields one (empty) field.
    if (pieces == nullptr) pieces = array_push(nullptr, xstrdup(""));
    return pieces;
}

// Looks at no more than n characters and stops at the terminator. Tabs and control characters
// count as blank, since only a printable character other than a space makes the text non-empty.
int isempty(const char* s, int n)
{
    for (int i = 0; i < n && s[i] != '\0'; i++) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (isprint(ch) && ch != ' ') return 0;
    }
    return 1;
}

int isip(const char* s)
{
    if (*s == '\0') return 0;
    int dots = 0;
    for (const char* p = s; *p != '\0'; p++) {
        if (*p == '.')
            dots++;
        else if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    }
    return dots == 3;
}

namespace
{

// What inet_pton reads: four decimal parts up to 255, without leading zeros.
bool plain_dotted_quad(const char* s)
{
    for (int parts = 1;; parts++) {
        const char* start = s;
        int value = 0;
        // Three digits at most keep value small. A fourth is left for the test of the dot, which
        // fails: "1234.1.1.1" stops at the 4.
        while (*s >= '0' && *s <= '9' && s - start < 3)
            value = value * 10 + (*s++ - '0');
        long digits = s - start;
        if (digits == 0 || value > 255 || (digits > 1 && *start == '0')) return false;
        if (parts == 4) return *s == '\0';
        if (*s++ != '.') return false;
    }
}

// Whether inet_aton may read a number: it stops at a blank and fails at any
// other character that is not of a decimal, octal or hex part.
bool number_characters(const char* s)
{
    for (; *s != '\0' && !isspace(static_cast<unsigned char>(*s)); s++)
        if (!isxdigit(static_cast<unsigned char>(*s)) && *s != '.' && *s != 'x' && *s != 'X')
            return false;
    return true;
}

} // namespace

int isip_alias(const char* s)
{
    // Every request's host passes here: the common answers without the
    // library's parsers.
    if (plain_dotted_quad(s) || !number_characters(s)) return 0;
    // Scratch space for both parsers; its content is not used. "127.1" gets this far because it is
    // no dotted quad but has only number characters; inet_aton accepts it and inet_pton does not,
    // so the answer is 1.
    struct in_addr address;
    // inet_aton reads what the resolver reads as a number; inet_pton only
    // the four plain decimal parts.
    return inet_aton(s, &address) != 0 && inet_pton(AF_INET, s, &address) != 1;
}

// The result is a view into the caller's text and lives no longer than that text. Text of blanks
// alone gives an empty view.
std::string_view blanks_trim(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view line_take(std::string_view* text)
{
    size_t end = text->find('\n');
    // With "a\nb" the first call returns "a\n" and the second "b". An empty line comes back only
    // once the text is used up, so callers can end their loop on it.
    std::string_view line = text->substr(0, end == std::string_view::npos ? text->size() : end + 1);
    text->remove_prefix(line.size());
    return line;
}

// *size is written only on success. Letters count as digits for base 16 alone.
bool size_parse(std::string_view digits, int base, int64_t* size)
{
    if (digits.empty()) return false;
    int64_t value = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return false;
        // Tested before the multiplication, so value never overflows. In base 10,
        // 461168601842738790 may still take a 4, which gives exactly 2^62; for a 5 the quotient is
        // one lower and the text is refused.
        if (value > (BODY_SIZE_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    *size = value;
    return true;
}

namespace
{

// The characters that flag 4 escapes with a backslash, for text placed into
// script or pattern contexts.
constexpr const char HTML_BACKSLASHED[] = "';.?/\\[]{}()+*|$";

void html_add_char(std::string* out, char ch, int flags)
{
    // strchr also finds the terminating null, so ch must not be '\0'; html() stops before it. None
    // of the escaped characters is among the four turned into entities below, so the order of the
    // two steps loses nothing.
    if ((flags & 4) && strchr(HTML_BACKSLASHED, ch)) {
        char escaped[2] = {'\\', ch};
        out->append(escaped, 2);
        return;
    }
    switch (ch) {
    case '"':
        out->append("&quot;", 6);
        return;
    case '<':
        out->append("&lt;", 4);
        return;
    case '>':
        out->append("&gt;", 4);
        return;
    case '&':
        out->append("&amp;", 5);
        return;
    default:
        break;
    }
    if ((flags & 1) && ch == '\n')
        out->append("<br>", 4);
    else if ((flags & 2) && ch == ' ')
        out->append("&nbsp;", 6);
    else
        out->push_back(ch);
}

// The configured line length for breaking long words, 0 for none.
int html_line_length()
{
    // The hook may be unset; then words are not broken.
    if (subsystem_hooks.linelength_get == nullptr) return 0;
    int length = subsystem_hooks.linelength_get();
    return length < 1 ? 0 : length;
}

} // namespace

std::string html(const char* text, int flags)
{
    const char* s = text != nullptr ? text : "";
    // Pages escape thousands of short texts: a buffer of their own size.
    std::string out;
    out.reserve(strlen(s) + 16);
    // Only flags of exactly 1 break long words. Attribute text (0) and combined flags get no
    // inserted tags.
    int line_length = flags == 1 ? html_line_length() : 0;
    int count = 0;
    for (const char* p = s; *p != '\0'; p++) {
        // The count restarts at a space, and the space itself then counts as 1. It counts source
        // characters rather than output bytes, so a break cannot land inside an entity: with a
        // line length of 5, "abcdefg" becomes "abcde<br>fg".
        if (*p == ' ') count = 0;
        html_add_char(&out, *p, flags);
        count++;
        if (line_length > 0 && count % line_length == 0) out.append("<br>", 4);
    }
    return out;
}

char* string_to_html(const char* s, int flags)
{
    return xstrdup(html(s, flags).c_str());
}

std::string html(const std::string& text, int flags)
{
    return html(text.c_str(), flags);
}

namespace
{

constexpr size_t CMDLINE_WORD_MAX = 255;

// Characters past the limit are dropped, the word itself goes on.
void cmdline_add(std::string* word, char ch)
{
    if (word->size() < CMDLINE_WORD_MAX) *word += ch;
}

// An empty word (blanks, or an empty quoted part) is never entered.
void cmdline_flush(char*** words, std::string* word)
{
    if (!word->empty()) *words = array_add(*words, word->c_str());
    word->clear();
}

} // namespace

char** cmdline_parse(const char* text)
{
    char** words = array_alloc(0);
    std::string word;
    bool in_double = false;
    bool in_single = false;
    bool escape = false;
    for (const char* p = text; *p != '\0'; p++) {
        char ch = *p;
        // Each kind of quote opens only while the other is closed, so both flags are never set
        // together and a quote of the other kind is plain text. A backslash inside quotes is plain
        // text too.
        bool quoted = in_double || in_single;
        if (escape) {
            cmdline_add(&word, ch);
            escape = false;
        } else if (ch == '\\' && !quoted) {
            escape = true;
        } else if (ch == '"' && !in_single) {
            in_double = !in_double;
        } else if (ch == '\'' && !in_double) {
            in_single = !in_single;
        } else if (ch == ' ' && !quoted) {
            cmdline_flush(&words, &word);
        } else {
            cmdline_add(&word, ch);
        }
    }
    cmdline_flush(&words, &word);
    return words;
}

namespace
{

// The closing '@' of a name lies at most this far after the opening one.
constexpr int VARIABLE_REACH = 63;

// Offset of the '@' closing the name that starts after data[at], or -1.
int variable_end(const char* data, int size, int at)
{
    // The reach is cut at the last byte of the data. A closing '@' at offset 63 from the opening
    // one leaves at most 62 characters for the name.
    int last = at + VARIABLE_REACH < size - 1 ? at + VARIABLE_REACH : size - 1;
    for (int i = at + 1; i <= last; i++)
        if (data[i] == '@') return i;
    return -1;
}

// A value goes in as Addf puts it, at most its first 8191 bytes, escaped
// after the cut so that no entity is split.
void value_add(Filebuf* out, const std::string& value, bool html)
{
    if (!html) {
        out->Addf("%s", value.c_str());
        return;
    }
    Filebuf cut;
    cut.Addf("%s", value.c_str());
    // string_to_html reads up to a null, so one is added behind the cut bytes.
    cut.Add("", 1);
    char* escaped = string_to_html(cut.data, 0);
    out->Add(escaped, static_cast<int>(strlen(escaped)));
    free(escaped);
}

// html: values are made safe for an HTML page first.
void variables_replace(VARIABLE_MAP* map, Filebuf* buffer, bool html)
{
    // The result is built apart because data points into buffer while it is read. Inserted values
    // are not scanned again, so an '@' inside a value stays as it is. With NAME set to Bob, "Hi
    // @NAME@@@" becomes "Hi Bob@".
    Filebuf out;
    const char* data = buffer->data;
    int size = buffer->size;
    int i = 0;
    while (i < size) {
        if (data[i] != '@') {
            // Text up to the next '@' is copied as one run.
            const void* next = memchr(data + i, '@', static_cast<size_t>(size - i));
            int run_end = next ? static_cast<int>(static_cast<const char*>(next) - data) : size;
            out.Add(data + i, run_end - i);
            i = run_end;
            continue;
        }
        std::string value;
        // variable_read takes at least one byte, so the loop always moves on.
        i += variable_read(map, data, size, i, &value);
        if (!value.empty()) value_add(&out, value, html);
    }
    buffer->Swap(&out);
}

} // namespace

namespace
{

// What clear() keeps for the next request: a client's usual heads fit, a
// rare long one is not held for the rest of its connection.
constexpr size_t KEPT_ENTRIES_MAX = 128;
constexpr size_t KEPT_TEXT_MAX = 1024;
// A power of two, as every size of the index.
constexpr size_t INDEX_SLOTS_MIN = 64;

// Eight bytes at a time: a name is hashed at every lookup. The high half
// of the last product mixes every byte into the low bits the index uses.
uint64_t name_hash(std::string_view name)
{
    constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    const size_t size = name.size();
    // Starting from the size keeps short names apart that pack into the same word, such as "a" and
    // the same letter behind a zero byte.
    uint64_t hash = size;
    uint64_t word = 0;
    if (size < 8) {
        for (unsigned char c : name)
            word = word << 8 | c;
    } else {
        // Stops while one to eight bytes are still unread. A name of 12 bytes hashes bytes 0 to 7
        // here and 4 to 11 below; one of 8 skips the loop.
        for (size_t at = 0; at + 8 < size; at += 8) {
            memcpy(&word, name.data() + at, 8);
            hash = (hash ^ word) * MULTIPLIER;
        }
        // The last eight bytes, which may overlap the ones before.
        memcpy(&word, name.data() + size - 8, 8);
    }
    hash = (hash ^ word) * MULTIPLIER;
    return hash ^ (hash >> 32);
}

// Swapping with an empty string gives the memory back, which clear() on the string need not do.
void text_release_if_long(std::string* text)
{
    if (text->capacity() > KEPT_TEXT_MAX) std::string().swap(*text);
}

} // namespace

VariableMap::VariableMap(std::initializer_list<value_type> entries)
{
    // As in a map, a name given twice keeps its first value.
    for (const value_type& entry : entries)
        if (count(entry.first) == 0) (*this)[entry.first] = entry.second;
}

VariableMap::VariableMap(const VariableMap& other)
{
    *this = other;
}

VariableMap& VariableMap::operator=(const VariableMap& other)
{
    // Without this test the clear() below would empty the source of a self-assignment.
    if (this == &other) return *this;
    clear();
    // Copies only the entries in use, in the order they came. Names that other merely keeps are
    // left behind.
    for (uint32_t number : other.live_)
        (*this)[other.entries_[number].pair.first] = other.entries_[number].pair.second;
    return *this;
}

// Linear probing from the hash. The index must not be empty and its size must be a power of two
// for the mask to work; the search ends because enter() keeps at least half of the slots empty.
// Retired entries are found as well, so callers check live themselves.
size_t VariableMap::slot(std::string_view name) const
{
    size_t mask = index_.size() - 1;
    uint64_t hash = name_hash(name);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const ENTRY* held = index_[at];
        if (held == nullptr || held->pair.first == name) return at;
    }
}

void VariableMap::index_grow()
{
    std::vector<ENTRY*> old;
    old.swap(index_);
    // Sizes go from 0 to 64, then 128 and on by doubling. The mask changes with the size, so every
    // entry, retired ones included, has to be placed again.
    index_.assign(std::max<size_t>(INDEX_SLOTS_MIN, old.size() * 2), nullptr);
    for (ENTRY* held : old)
        if (held != nullptr) index_[slot(held->pair.first)] = held;
}

// Three cases: a name in use returns its value unchanged, a retired name is revived, and an
// unknown one gets a new entry.
std::string& VariableMap::enter(std::string_view name, bool* entered)
{
    // At most half full, kept names included: a probe ends soon at an empty
    // slot.
    if ((entries_.size() + 1) * 2 > index_.size()) index_grow();
    // Looked up only after any growth, which moves the slots. With 64 slots, the 32nd entry still
    // fits and the 33rd makes the index grow to 128.
    size_t at = slot(name);
    ENTRY* entry = index_[at];
    *entered = entry == nullptr || !entry->live;
    if (!*entered) return entry->pair.second;
    if (entry == nullptr) {
        // A deque does not move its elements when one is added at the end, so the pointers in
        // index_ and the references handed out stay valid.
        entry = &entries_.emplace_back();
        entry->pair.first.assign(name);
        entry->number = static_cast<uint32_t>(entries_.size() - 1);
        index_[at] = entry;
    }
    entry->live = true;
    // A revived entry still holds the text from before clear(), which must not show up as the new
    // value.
    entry->pair.second.clear();
    live_.push_back(entry->number);
    sorted_ = false;
    return entry->pair.second;
}

// Changes mutable members behind a const interface: the first ordered read after a name was
// entered is a write. Threads that share a map cannot rely on const alone.
void VariableMap::sort() const
{
    if (sorted_) return;
    order_ = live_;
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
        return entries_[a].pair.first < entries_[b].pair.first;
    });
    sorted_ = true;
}

// Needs order_ sorted and name in use; otherwise the result is merely where the name would go.
// find() sees to both.
size_t VariableMap::position(std::string_view name) const
{
    auto at = std::lower_bound(order_.begin(), order_.end(), name,
                               [this](uint32_t entry, std::string_view key) {
                                   return std::string_view(entries_[entry].pair.first) < key;
                               });
    return static_cast<size_t>(at - order_.begin());
}

// An iterator is a position in order_, while end() counts live_. A name entered during a walk puts
// the two out of step, so none may be entered until the walk is over.
VariableMap::const_iterator VariableMap::begin() const
{
    sort();
    return {this, 0};
}

VariableMap::const_iterator VariableMap::find(std::string_view name) const
{
    // slot() would compute its mask from size 0 and read outside the index.
    if (index_.empty()) return end();
    const ENTRY* entry = index_[slot(name)];
    if (entry == nullptr || !entry->live) return end();
    // Needed only because the result is an iterator. Alternating finds and new names sorts again
    // each time; operator[] looks a name up without sorting.
    sort();
    return {this, position(name)};
}

void VariableMap::clear()
{
    // Many names, or a long one, are not held for the rest of a connection.
    bool keep = entries_.size() <= KEPT_ENTRIES_MAX;
    // Retired entries need no visit: an earlier clear() has already dealt with their text.
    for (uint32_t number : live_) {
        ENTRY& entry = entries_[number];
        entry.live = false;
        if (entry.pair.first.capacity() > KEPT_TEXT_MAX) keep = false;
        text_release_if_long(&entry.pair.second);
    }
    live_.clear();
    order_.clear();
    sorted_ = true;
    if (keep) return;
    // The index points into the entries, so it must be emptied along with them. Up to 256 slots,
    // enough for the 128 entries that may be kept, it is wiped in place; a larger one is freed.
    entries_.clear();
    if (index_.size() > KEPT_ENTRIES_MAX * 2)
        std::vector<ENTRY*>().swap(index_);
    else
        std::fill(index_.begin(), index_.end(), nullptr);
}

// Compares names and values in name order, so the order of entry does not matter. Maps of
// different size are unequal.
bool VariableMap::operator==(const VariableMap& other) const
{
    return std::equal(begin(), end(), other.begin(), other.end());
}

// data[at] must be the '@'. Without a map a well-formed name still takes its bytes and yields an
// empty value, so it vanishes from the text.
int variable_read(VARIABLE_MAP* map, const char* data, int size, int at, std::string* value)
{
    value->clear();
    if (at + 1 < size && data[at + 1] == '@') {
        *value = "@";
        return 2;
    }
    int end = variable_end(data, size, at);
    if (end < 0) {
        // No name can close here: the sign is text, not a variable.
        *value = "@";
        return 1;
    }
    if (map != nullptr) {
        // operator[] enters an unknown name with an empty value, which
        // later readers of the map (program environments) rely on.
        *value = (*map)[std::string_view(data + at + 1, static_cast<size_t>(end - at - 1))];
    }
    return end - at + 1;
}

void variables_parse(VARIABLE_MAP* map, Filebuf* buffer)
{
    variables_replace(map, buffer, false);
}

void variables_parse_html(VARIABLE_MAP* map, Filebuf* buffer)
{
    variables_replace(map, buffer, true);
}

// ---- Arrays

int array_length(char** a)
{
    int n = 0;
    if (a != nullptr)
        while (a[n] != nullptr)
            n++;
    return n;
}

void array_free(char** a)
{
    if (a == nullptr) return;
    for (char** p = a; *p != nullptr; p++)
        free(*p);
    free(a);
}

char** array_add(char** a, const char* s)
{
    ASSERT(s != nullptr);
    return array_push(a, xstrdup(s));
}

// Removes every entry equal to s and closes the gaps in place. s must not be an entry of a itself,
// because it is compared again after a match was freed. Removing the last entry leaves an array
// that holds only the null, not a null pointer.
char** array_delete(char** a, const char* s)
{
    if (a == nullptr) return nullptr;
    size_t kept = 0;
    for (size_t i = 0; a[i] != nullptr; i++) {
        if (strcmp(a[i], s) == 0)
            free(a[i]);
        else
            a[kept++] = a[i];
    }
    a[kept] = nullptr;
    return static_cast<char**>(realloc_or_die(a, (kept + 1) * sizeof(char*)));
}

// Tells whether s is present (1 or 0), not where.
int array_find(char** a, const char* s)
{
    if (a == nullptr) return 0;
    for (char** p = a; *p != nullptr; p++)
        if (strcmp(*p, s) == 0) return 1;
    return 0;
}

// Copies the strings too, so both arrays are freed on their own. Null stays null.
char** array_dup(char** a)
{
    if (a == nullptr) return nullptr;
    size_t n = static_cast<size_t>(array_length(a));
    char** copy = array_alloc(n);
    for (size_t i = 0; i < n; i++)
        copy[i] = xstrdup(a[i]);
    copy[n] = nullptr;
    return copy;
}

char* array_merge(char** a, char c)
{
    // Null and empty arrays both give an empty string on the heap. The separator goes between
    // entries only: "a" and "b" with ',' give "a,b".
    std::string joined;
    for (int i = 0; a != nullptr && a[i] != nullptr; i++) {
        if (i > 0) joined += c;
        joined += a[i];
    }
    return xstrdup(joined.c_str());
}

// Any node of the list will do: it goes back to the first one and frees from there. Each node must
// own a line.
void stack_free(STACK_T* list)
{
    if (list == nullptr) return;
    while (list->prev != nullptr)
        list = list->prev;
    while (list != nullptr) {
        // Read before the node that holds it is freed.
        STACK_T* next = list->next;
        ASSERT(list->line != nullptr);
        free(list->line);
        free(list);
        list = next;
    }
}

// ---- Status and errors

const char* code_to_error(int code)
{
    // The result is a literal and must not be freed, unlike the heap strings of other helpers
    // here.
    switch (code) {
    case 200:
        return "OK";
    case 301:
        return "Document Moved";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
    case 407:
        return "Authentication required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Service Temporarily Unavailable";
    case 503:
        return "Connection Failed";
    default:
        return "Unknown";
    }
}

const char* error_to_template(int code)
{
    switch (code) {
    case ERR_NOCONNECT:
        return "noconnect";
    case ERR_NODNS:
        return "nodns";
    case ERR_BADAUTH:
        return "badauth";
    default:
        return "unknown";
    }
}

// ---- Time

long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so the product is computed in long long. Parts of a
    // millisecond are dropped.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

time_t utc_time(time_t* t)
{
    time_t now = clock_now() + gmtoffset;
    if (t != nullptr) *t = now;
    return now;
}

void local_time(time_t when, struct tm* out)
{
    // Each thread keeps its own last conversion, so the cache needs no lock. Calls for the same
    // second copy it.
    thread_local time_t converted = -1;
    thread_local struct tm local;
    if (when != converted) {
        localtime_r(&when, &local);
        converted = when;
    }
    *out = local;
}

time_t local_mktime(struct tm* tm)
{
    // mktime also normalises the caller's *tm and fills in its weekday and day of the year.
    return mktime(tm) - gmtoffset;
}

// The time from a to b, negative when b is earlier. Working in microseconds settles the borrow:
// from 1.900000 to 3.100500 is 1200500 microseconds, which gives 1200.
long long timeval_diff_ms(const struct timeval* a, const struct timeval* b)
{
    long long usec = (static_cast<long long>(b->tv_sec) - a->tv_sec) * 1000000LL +
                     (static_cast<long long>(b->tv_usec) - a->tv_usec);
    return usec / 1000;
}

// Only the sign means something, since the size is in seconds or in microseconds depending on
// which part differs.
long long timeval_cmp(const struct timeval* a, const struct timeval* b)
{
    if (a->tv_sec != b->tv_sec) return static_cast<long long>(a->tv_sec) - b->tv_sec;
    return static_cast<long long>(a->tv_usec) - b->tv_usec;
}

// Hours, minutes, seconds and hundredths: 3725 seconds and 500000 microseconds give "01:02:05.50".
// Hundredths are cut, not rounded, and hours may take more than two digits.
char* timeval_to_string(const struct timeval* duration)
{
    long long seconds = duration->tv_sec;
    long long hundredths = static_cast<long long>(duration->tv_usec) * 100 / 1000000;
    char text[96];
    snprintf(text, sizeof(text), "%.2lld:%.2lld:%.2lld.%.2lld", seconds / 3600, seconds % 3600 / 60,
             seconds % 60, hundredths);
    return xstrdup(text);
}

namespace
{

// Each field of a bound with the field of a broken-down time it is compared
// with, in comparison order.
struct TM_FIELD {
    tm_partial::PAIR tm_partial::*bound;
    int tm::*time;
};

// The order matters to bound_compare, which lets the first differing field decide, so larger units
// come first.
constexpr TM_FIELD TM_FIELDS[] = {
    {&tm_partial::year, &tm::tm_year}, {&tm_partial::month, &tm::tm_mon},
    {&tm_partial::mday, &tm::tm_mday}, {&tm_partial::wday, &tm::tm_wday},
    {&tm_partial::hour, &tm::tm_hour}, {&tm_partial::minute, &tm::tm_min},
};

// -1, 0 or 1 as tm lies before, on or after the bound, set fields only.
int bound_compare(const struct tm* tm, const tm_partial* bound)
{
    // For 10:05 against a bound of 9:30 the hour already decides and the minute is not looked at.
    // A bound with no field set gives 0 and so limits nothing.
    for (const TM_FIELD& field : TM_FIELDS) {
        const tm_partial::PAIR& pair = bound->*field.bound;
        int value = tm->*field.time;
        if (pair.set && value != pair.value) return value < pair.value ? -1 : 1;
    }
    return 0;
}

} // namespace

// Treats each bound as one point in time, both ends included: 10:05 lies within 9:30 to 17:00.
int in_absolutetimerange(const struct tm* tm, const tm_partial* start, const tm_partial* end)
{
    return bound_compare(tm, start) >= 0 && bound_compare(tm, end) <= 0;
}

// Holds each field to its own limits: 10:05 is outside 9:30 to 17:00 here, because minute 5 is
// below 30. A field whose lower limit exceeds its upper one, such as hours 22 to 6, matches
// nothing.
int in_alltimerange(const struct tm* tm, const tm_partial* start, const tm_partial* end)
{
    for (const TM_FIELD& field : TM_FIELDS) {
        int value = tm->*field.time;
        const tm_partial::PAIR& lower = start->*field.bound;
        const tm_partial::PAIR& upper = end->*field.bound;
        if (lower.set && value < lower.value) return 0;
        if (upper.set && value > upper.value) return 0;
    }
    return 1;
}

// Counts from 1, while tm_mon counts from 0, so a tm field needs one added.
const char* month_name(int n)
{
    static const char* const names[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
    return n >= 1 && n <= 12 ? names[n - 1] : "Invalid";
}

// Sunday is 1 here but 0 in tm_wday.
const char* weekday_name(int n)
{
    static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    return n >= 1 && n <= 7 ? names[n - 1] : "Invalid";
}

std::string http_date(time_t when, bool dashes)
{
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // A year gmtime cannot hold is no date: the epoch stands in for it.
    if (gmtime_r(&when, &tm) == nullptr) {
        time_t epoch = 0;
        gmtime_r(&epoch, &tm);
    }
    char text[64];
    snprintf(text, sizeof(text),
             dashes ? "%s, %02d-%s-%04d %02d:%02d:%02d GMT" : "%s, %02d %s %04d %02d:%02d:%02d GMT",
             DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return text;
}

// ---- Other

unsigned long long xpow(int n)
{
    if (n <= 0) return 1;
    // Past 63 the power does not fit; saturate rather than wrap to 0.
    if (n >= 64) return ULLONG_MAX;
    return 1ULL << n;
}

// Units are steps of 1024, with the largest tested first: 1536 gives "1.5 KB". The unit is chosen
// before rounding, so 1048575 still reads "1024.0 KB".
char* filesize(unsigned long long n)
{
    double value = static_cast<double>(n);
    const char* unit = "B";
    if (n >= 1073741824ULL) {
        value /= 1073741824.0;
        unit = "GB";
    } else if (n >= 1048576ULL) {
        value /= 1048576.0;
        unit = "MB";
    } else if (n >= 1024ULL) {
        value /= 1024.0;
        unit = "KB";
    }
    char text[64];
    snprintf(text, sizeof(text), "%.1f %s", value, unit);
    return xstrdup(text);
}

// 0 stands for any scheme without an entry here, https included.
int protocol_port(const char* scheme)
{
    if (strcasecmp(scheme, "http") == 0) return 80;
    if (strcasecmp(scheme, "ftp") == 0) return 21;
    return 0;
}

// out needs 33 bytes: 32 hex digits and the terminator.
void md5_string(const char* text, char* out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    int ok = EVP_Digest(text, strlen(text), digest, &digest_length, EVP_md5(), nullptr);
    ASSERT(ok == 1 && digest_length == 16);
    hex_string(digest, digest_length, out);
}

void hex_string(const unsigned char* bytes, size_t length, char* out)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        // The high half of the byte comes first, so 0x4f is written as "4f".
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 0xf];
    }
    out[2 * length] = '\0';
}

std::string hmac_sha256_hex(const void* key, size_t key_length, std::string_view data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The call stands inside ASSERT, so that macro has to evaluate its argument in every build.
    ASSERT(HMAC(EVP_sha256(), key, static_cast<int>(key_length),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
                &length) != nullptr);
    char text[2 * EVP_MAX_MD_SIZE + 1];
    hex_string(mac, length, text);
    // A plain memset of an array that is not read again could be optimised away.
    OPENSSL_cleanse(mac, sizeof mac);
    return std::string(text, 2 * length);
}

namespace
{

// One rwx column group of a listing's mode text: its permission bits and
// the special letter of its execute column with the bits that letter adds.
struct MODE_COLUMNS {
    int read;
    int write;
    int execute;
    char special;
    int special_bits;
};

constexpr MODE_COLUMNS MODE_GROUPS[3] = {
    {0400, 0200, 0100, 's', 04000},
    {040, 020, 010, 'S', 02000},
    {04, 02, 01, 't', 01000},
};

} // namespace

// Reads text such as "-rw-r--r--", which gives 0644. The first character is skipped, anything
// after the tenth is ignored, and a shorter text gives 0, the same as no permissions.
int mode_parse(const char* text)
{
    if (s_strnlen(text, 10) < 10) return 0;
    int bits = 0;
    for (int g = 0; g < 3; g++) {
        const MODE_COLUMNS& group = MODE_GROUPS[g];
        // The three groups start at offsets 1, 4 and 7.
        const char* column = text + 1 + 3 * g;
        if (column[0] == 'r') bits |= group.read;
        if (column[1] == 'w') bits |= group.write;
        if (column[2] == 'x') bits |= group.execute;
        // The special letter takes the place of the 'x', so it sets the execute bit as well.
        if (column[2] == group.special) bits |= group.special_bits | group.execute;
    }
    return bits;
}

// Writes ten characters with '-' in first place whatever the bits say: 0644 gives "-rw-r--r--".
char* mode_create(int bits)
{
    char text[11];
    text[0] = '-';
    for (int g = 0; g < 3; g++) {
        const MODE_COLUMNS& group = MODE_GROUPS[g];
        char* column = text + 1 + 3 * g;
        column[0] = (bits & group.read) ? 'r' : '-';
        column[1] = (bits & group.write) ? 'w' : '-';
        // One column has to show both bits, so the special letter takes precedence over 'x'.
        if (bits & group.special_bits)
            column[2] = group.special;
        else
            column[2] = (bits & group.execute) ? 'x' : '-';
    }
    text[10] = '\0';
    return xstrdup(text);
}
