// String, array, time and template-variable helpers. Strings and arrays they
// return are heap copies owned by the caller (free / array_free).
#pragma once

#include <strings.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Filebuf;
struct STACK_T;

// Connection-failure codes of upstream set-up.
enum {
    ERR_UNKNOWN = -1,
    ERR_NOCONNECT = -2,
    ERR_NODNS = -3,
    ERR_BADAUTH = -4,
};

// One bound of a time window; a field takes part only when its set flag is 1.
struct tm_partial {
    struct PAIR {
        int set;
        int value;
    };
    PAIR year;   // years since 1900
    PAIR month;  // 0-11
    PAIR mday;   // 1-31
    PAIR wday;   // 0-6, Sunday 0
    PAIR hour;   // 0-23
    PAIR minute; // 0-59
};

// The template variables: name to text, read in name order. Entries stay
// in the order they came, found by a hash of their names; the order by name
// is made only when the map is read through. clear() keeps the entries with
// their names, out of use, so that the next request of a kept-alive client,
// which mostly brings the same names, finds them where the last one left
// them. A value's reference stays valid until clear(), as in a map.
class VariableMap
{
public:
    using value_type = std::pair<std::string, std::string>;

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = VariableMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator(const VariableMap* map, size_t at) : map_(map), at_(at) {}
        const value_type& operator*() const { return map_->entries_[map_->order_[at_]].pair; }
        const value_type* operator->() const { return &**this; }
        const_iterator& operator++()
        {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& other) const = default;

    private:
        const VariableMap* map_;
        size_t at_;
    };

    VariableMap() = default;
    VariableMap(std::initializer_list<value_type> entries);
    // The index points into the entries: a copy indexes its own, a move
    // takes them where they are.
    VariableMap(const VariableMap& other);
    VariableMap& operator=(const VariableMap& other);
    VariableMap(VariableMap&&) noexcept = default;
    VariableMap& operator=(VariableMap&&) noexcept = default;
    ~VariableMap() = default;

    // The value of name, entered empty when missing; *entered says whether
    // it was.
    std::string& enter(std::string_view name, bool* entered);
    std::string& operator[](std::string_view name)
    {
        bool entered;
        return enter(name, &entered);
    }
    const_iterator find(std::string_view name) const;
    size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    size_t size() const { return live_.size(); }
    bool empty() const { return live_.empty(); }
    void clear();
    const_iterator begin() const;
    const_iterator end() const { return {this, live_.size()}; }
    bool operator==(const VariableMap& other) const;

private:
    struct ENTRY {
        value_type pair;
        uint32_t number = 0; // its place in entries_
        bool live = false;   // in use; else only its name is kept
    };

    // The slot of index_ that holds name, or the empty one where it would go.
    size_t slot(std::string_view name) const;
    void index_grow();
    // order_ brought up to date with the entries in use.
    void sort() const;
    // Where name is in order_, which is up to date.
    size_t position(std::string_view name) const;

    std::deque<ENTRY> entries_;           // every one since the map was last emptied
    std::vector<ENTRY*> index_;           // all entries by hash of their names
    std::vector<uint32_t> live_;          // the entries in use, in the order they came
    mutable std::vector<uint32_t> order_; // the same by name
    mutable bool sorted_ = true;
};

using VARIABLE_MAP = VariableMap;

// Bounded strings
char* s_strncpy(char* dst, const char* src, size_t size);
char* s_strncat(char* dst, const char* src, size_t size);
size_t s_strnlen(const char* s, size_t n);
char* s_strcasestr(const char* haystack, const char* needle);
// The text, or "" for none.
inline const char* text_or_empty(const char* text)
{
    return text != nullptr ? text : "";
}
// tolower of the C locale the daemon runs in, without a call per byte.
inline char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Field names, directives and tokens compare without case. Most names
// checked against a list differ in their length or first byte: no call then.
inline bool iequals(std::string_view text, std::string_view word)
{
    return text.size() == word.size() &&
           (word.empty() || ascii_lower(text[0]) == ascii_lower(word[0])) &&
           strncasecmp(text.data(), word.data(), word.size()) == 0;
}
inline bool istarts(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}
char* string_tolower(char* s);
char* string_append(char* s, const char* text);
char** string_break(const char* s, char c);
int isempty(const char* s, int n);
int isip(const char* s);
// 1 when the resolver would take s for an IPv4 address written another way
// than as a dotted quad ("2130706433", "127.1", "0x7f.0.0.1", "010.0.0.1"):
// such a host would slip past every rule written for the dotted quad.
int isip_alias(const char* s);
char* string_to_html(const char* s, int flags);
// string_to_html as a string: flags 1 in text cells, 0 in attributes; NULL is "".
std::string html(const char* text, int flags = 1);
std::string html(const std::string& text, int flags = 1);
char** cmdline_parse(const char* text);
void variables_parse(VARIABLE_MAP* map, Filebuf* buffer);
// The variable text that starts with the '@' at data[at]: the bytes it
// takes ("@@" 2, "@NAME@" its length, a lone '@' 1), with what stands in its
// place in *value ("@", or the variable's value: empty when unknown).
int variable_read(VARIABLE_MAP* map, const char* data, int size, int at, std::string* value);
// The same for a text/html page: every value is made safe for HTML as
// string_to_html with flags 0 does.
void variables_parse_html(VARIABLE_MAP* map, Filebuf* buffer);

// String arrays: NULL-terminated, NULL counts as empty.
int array_length(char** a);
void array_free(char** a);
char** array_add(char** a, const char* s);
char** array_delete(char** a, const char* s);
int array_find(char** a, const char* s);
char** array_dup(char** a);
char* array_merge(char** a, char c);
void stack_free(STACK_T* list);

// Status and errors
const char* code_to_error(int code);
const char* error_to_template(int code);

// Process-wide values that start-up sets: the local time zone's offset from
// GMT in seconds (added by utc_time, subtracted by local_mktime), and the
// size of one read.
extern int gmtoffset;
extern int BLOCKSIZE;

// Time
time_t utc_time(time_t* t);
time_t local_mktime(struct tm* tm);
// localtime_r, but at most once a second per thread: glibc takes one
// process-wide lock for every conversion, and every log line needs one.
void local_time(time_t when, struct tm* out);
long long timeval_diff_ms(const struct timeval* a, const struct timeval* b);
long long timeval_cmp(const struct timeval* a, const struct timeval* b);
// Milliseconds on a clock that never steps back, for deadlines.
long long monotonic_ms();
char* timeval_to_string(const struct timeval* duration);
int in_absolutetimerange(const struct tm* tm, const tm_partial* start, const tm_partial* end);
int in_alltimerange(const struct tm* tm, const tm_partial* start, const tm_partial* end);
const char* month_name(int n);
const char* weekday_name(int n);
// A time of the system clock (subtract gmtoffset from one of the program
// clock) as an HTTP date, "Thu, 29 Feb 2024 12:00:00 GMT", with English
// names whatever the locale; with dashes, as a cookie's expiry is written,
// "Thu, 29-Feb-2024 12:00:00 GMT".
std::string http_date(time_t when, bool dashes = false);

// The largest body or chunk size taken from a peer. Far above any real body,
// it leaves int64_t room for sums and for -1, "until the end of the stream".
constexpr int64_t BODY_SIZE_MAX = int64_t{1} << 62;
// A size written as digits of base 10 or 16, nothing else (no sign, no
// blanks); false for no digits or a value above BODY_SIZE_MAX.
bool size_parse(std::string_view digits, int base, int64_t* size);
// text without the blanks and tabs around it.
std::string_view blanks_trim(std::string_view text);
// The first line of *text with its '\n' (none for a last line without one),
// taken off *text.
std::string_view line_take(std::string_view* text);

// Other
unsigned long long xpow(int n);
char* filesize(unsigned long long n);
int protocol_port(const char* scheme);
void md5_string(const char* text, char* out);
// Lower-case hex digits of the bytes, two per byte, into out (2 * length + 1).
void hex_string(const unsigned char* bytes, size_t length, char* out);
// Lower-case hex HMAC-SHA256 of data under key.
std::string hmac_sha256_hex(const void* key, size_t key_length, std::string_view data);
int mode_parse(const char* text);
char* mode_create(int bits);
