#include "regexp.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "mem.h"

// Callers pass 1 for case-insensitive rule patterns; glibc's <regex.h> would
// read that bit as REG_EXTENDED.
static_assert(REG_ICASE == 1, "PCRE2's POSIX header is required");

namespace
{

// Every match runs under these bounds, so a pattern that backtracks badly over
// a large body fails (as no match) instead of holding a worker and the read
// lock of its section.
constexpr uint32_t MATCH_LIMIT = 1000000;
constexpr uint32_t DEPTH_LIMIT = 1000000;
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;
// The match limit bounds the work from one start position only: "\s*$" on a
// large run of blanks costs a scan to the end from each of them. A callout at
// every start position ends a call that has run this long.
constexpr auto MATCH_TIME_LIMIT = std::chrono::seconds(2);

// A clock read costs about as much as trying one start position of a plain
// pattern, so only every so many start positions look at it.
constexpr unsigned CALLOUTS_PER_CLOCK_READ = 64;

thread_local std::chrono::steady_clock::time_point match_deadline;
thread_local unsigned callouts_since_clock_read;

void match_time_start()
{
    match_deadline = std::chrono::steady_clock::now() + MATCH_TIME_LIMIT;
    callouts_since_clock_read = 0;
}

int match_time_callout(pcre2_callout_block*, void*)
{
    if (++callouts_since_clock_read < CALLOUTS_PER_CLOCK_READ) return 0;
    callouts_since_clock_read = 0;
    return std::chrono::steady_clock::now() < match_deadline ? 0 : PCRE2_ERROR_CALLOUT;
}

// The pattern with that callout at its start, after the settings that must
// open a pattern ("(*UTF)", "(*LIMIT_MATCH=10)", ...).
std::string with_start_callout(const char* pattern)
{
    const char* rest = pattern;
    while (rest[0] == '(' && rest[1] == '*') {
        size_t length = strspn(rest + 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_=0123456789");
        if (rest[2 + length] != ')') break;
        rest += length + 3;
    }
    return std::string(pattern, rest) + "(?C)" + rest;
}

// The whole match and 15 groups.
constexpr uint32_t MATCH_PAIRS = 16;

struct OPTION {
    char letter;
    int bit;
    uint32_t pcre2;
};

// The system's option letters and bits, and PCRE2's options for them.
constexpr OPTION option_table[] = {
    {'i', 0x1, PCRE2_CASELESS}, {'m', 0x2, PCRE2_MULTILINE},  {'s', 0x4, PCRE2_DOTALL},
    {'x', 0x8, PCRE2_EXTENDED}, {'u', 0x200, PCRE2_UNGREEDY},
};

uint32_t native_options(int bits)
{
    uint32_t translated = 0;
    for (const auto& option : option_table)
        if (bits & option.bit) translated |= option.pcre2;
    return translated;
}

pcre2_match_context* limits_context_new()
{
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    ASSERT(context != nullptr);
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    pcre2_set_callout(context, match_time_callout, nullptr);
    return context;
}

// A POSIX-interface pattern has no room for settings of its own.
pcre2_match_context* posix_limits()
{
    static pcre2_match_context* const context = limits_context_new();
    return context;
}

void compile_failed(const char* pattern)
{
    putlog(LOGLEVEL_ERROR, "failed to compile regular expression: %s (%s)", pattern,
           reg_check(pattern).c_str());
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Match data belongs to one call: the compiled patterns are shared by workers.
MatchData match_data_new(uint32_t pairs)
{
    MatchData data(pcre2_match_data_create(pairs, nullptr));
    ASSERT(data != nullptr);
    return data;
}

int sub_search(const regex_sub_t* sub, const char* subject, size_t length, pcre2_match_data* data)
{
    return pcre2_match(sub->code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data,
                       sub->extra);
}

// The record of a search's result; NULL for no match, an error, or more
// groups than the match data has room for (0).
regmatch_sub_t* match_record(int rc, pcre2_match_data* data)
{
    if (rc <= 0) return nullptr;
    auto* match = static_cast<regmatch_sub_t*>(xmalloc(sizeof(regmatch_sub_t)));
    ASSERT_ALLOC(match, sizeof(regmatch_sub_t));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    match->start = static_cast<int>(ovector[0]);
    match->end = static_cast<int>(ovector[1]);
    match->count = rc;
    PCRE2_UCHAR** list = nullptr;
    int listed = pcre2_substring_list_get(data, &list, nullptr);
    ASSERT(listed == 0);
    match->substrings = reinterpret_cast<char**>(list);
    return match;
}

void append(Filebuf* buffer, const char* bytes, size_t n)
{
    if (n > 0) buffer->Add(bytes, static_cast<int>(n));
}

void append(Filebuf* buffer, const std::string& text)
{
    append(buffer, text.data(), text.size());
}

char escaped(char c)
{
    switch (c) {
    case 'a':
        return '\a';
    case 'e':
        return '\x1b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c;
    }
}

// One piece of a read template: literal text, or a match's group.
struct TEMPLATE_PIECE {
    int group; // -1: text
    std::string text;
};
using TEMPLATE = std::vector<TEMPLATE_PIECE>;

void text_piece_add(TEMPLATE* pieces, const std::string& text)
{
    if (text.empty()) return;
    if (pieces->empty() || pieces->back().group != -1) pieces->push_back({-1, ""});
    pieces->back().text += text;
}

// Reads a replacement template in one pass: "@NAME@" is the variable's value,
// "$n" group n (':' to '?' give 10 to 15), a backslash escapes the next
// character. A value goes in as it is, never read again, so text from a
// request cannot name groups or escape its way to control characters.
TEMPLATE template_read(const char* replacement, VARIABLE_MAP* variables)
{
    TEMPLATE pieces;
    int length = static_cast<int>(strlen(replacement));
    VARIABLE_MAP none;
    for (int i = 0; i < length; i++) {
        char c = replacement[i];
        bool last = i + 1 == length;
        if (c == '@') {
            std::string value;
            int taken = variable_read(variables != nullptr ? variables : &none, replacement, length,
                                      i, &value);
            text_piece_add(&pieces, value);
            i += taken - 1;
        } else if (c == '$') {
            if (last) {
                text_piece_add(&pieces, "$");
                continue;
            }
            char next = replacement[++i];
            int group = static_cast<unsigned char>(next) - '0';
            if (next == '$')
                text_piece_add(&pieces, "$");
            else if (group >= 0 && group < static_cast<int>(MATCH_PAIRS))
                pieces.push_back({group, ""});
        } else if (c == '\\') {
            if (!last) text_piece_add(&pieces, std::string(1, escaped(replacement[++i])));
        } else {
            text_piece_add(&pieces, std::string(1, c));
        }
    }
    return pieces;
}

// The template with the match's groups put in; a group past the match's
// last is empty.
std::string substitute(const regmatch_sub_t* match, const TEMPLATE& pieces)
{
    std::string out;
    int count = match != nullptr ? match->count : 0;
    for (const TEMPLATE_PIECE& piece : pieces) {
        if (piece.group < 0)
            out += piece.text;
        else if (piece.group < count)
            out += match->substrings[piece.group];
    }
    return out;
}

struct SPAN {
    size_t start;
    size_t end;
};

// Rebuilds the buffer with every span that find reports replaced by what
// insert appends. Spans are looked for in the first `searchable` bytes, each
// search in the text after the previous span; the bytes past them are kept.
// Returns the number of spans; without any the buffer is left alone.
template <typename Find, typename Insert>
int replace_spans(Filebuf* buffer, size_t searchable, Find find, Insert insert)
{
    const char* content = buffer->data != nullptr ? buffer->data : "";
    size_t total = static_cast<size_t>(buffer->size);
    Filebuf result;
    int count = 0;
    size_t position = 0;
    SPAN span;
    while (find(content + position, searchable - position, &span)) {
        append(&result, content + position, span.start);
        insert(&result);
        count++;
        position += span.end;
        if (span.end == span.start) {
            // The same empty match would be found again here: step over a byte.
            if (position == searchable) break;
            append(&result, content + position, 1);
            position++;
        }
    }
    if (count == 0) return 0;
    append(&result, content + position, total - position);
    buffer->Swap(&result);
    return count;
}

} // namespace

std::string reg_check(const char* pattern)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                      &code, &offset, nullptr);
    if (compiled != nullptr) {
        pcre2_code_free(compiled);
        return "";
    }
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(code, message, sizeof message) < 0) message[0] = 0;
    return std::string(reinterpret_cast<const char*>(message)) + " at offset " +
           std::to_string(offset);
}

regex_t* reg_compile(const char* pattern, int flags)
{
    auto* re = static_cast<regex_t*>(xmalloc(sizeof(regex_t)));
    ASSERT_ALLOC(re, sizeof(regex_t));
    if (regcomp(re, with_start_callout(pattern).c_str(), flags) != 0) {
        free(re);
        compile_failed(pattern);
        return nullptr;
    }
    return re;
}

int reg_exec(const regex_t* re, const char* text)
{
    // Not regexec: PCRE2's wrapper matches into the one match data kept in
    // the pattern, which workers sharing the pattern would overwrite.
    MatchData data = match_data_new(1);
    match_time_start();
    int rc = pcre2_match(static_cast<const pcre2_code*>(re->re_pcre2_code),
                         reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, 0,
                         data.get(), posix_limits());
    return rc >= 0 ? 0 : REG_NOMATCH;
}

void reg_free(regex_t* re)
{
    ASSERT(re != nullptr);
    regfree(re);
    free(re);
}

regex_sub_t* reg_sub_compile(const char* pattern, int options)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::string timed = with_start_callout(pattern);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(timed.c_str()), timed.size(),
                                     native_options(options), &error, &offset, nullptr);
    if (code == nullptr) {
        compile_failed(pattern);
        return nullptr;
    }
    auto* sub = static_cast<regex_sub_t*>(xmalloc(sizeof(regex_sub_t)));
    ASSERT_ALLOC(sub, sizeof(regex_sub_t));
    sub->code = code;
    sub->extra = limits_context_new();
    return sub;
}

void reg_sub_free(regex_sub_t* sub)
{
    if (sub == nullptr) return;
    pcre2_code_free(sub->code);
    pcre2_match_context_free(sub->extra);
    free(sub);
}

regmatch_sub_t* reg_sub_exec(const regex_sub_t* sub, const char* text)
{
    MatchData data = match_data_new(MATCH_PAIRS);
    match_time_start();
    return match_record(sub_search(sub, text, strlen(text), data.get()), data.get());
}

void reg_sub_match_free(regmatch_sub_t* match)
{
    if (match == nullptr) return;
    pcre2_substring_list_free(static_cast<PCRE2_SPTR*>(static_cast<void*>(match->substrings)));
    free(match);
}

char* reg_sub_parse(const regmatch_sub_t* match, const char* replacement, VARIABLE_MAP* variables)
{
    return xstrdup(substitute(match, template_read(replacement, variables)).c_str());
}

int reg_replace(Filebuf* buffer, const regex_sub_t* sub, const char* replacement,
                VARIABLE_MAP* variables)
{
    // Matching sees the content up to its first NUL byte, as one string.
    size_t searchable =
        buffer->data != nullptr ? strnlen(buffer->data, static_cast<size_t>(buffer->size)) : 0;
    // The variables are the same for every match: read the template once.
    TEMPLATE pieces = replacement != nullptr ? template_read(replacement, variables) : TEMPLATE();
    MatchData data = match_data_new(MATCH_PAIRS);
    // One time limit for the whole body; when it ends, the rest stays as it is.
    match_time_start();
    int rc = 0;
    auto find = [&](const char* text, size_t length, SPAN* span) {
        rc = sub_search(sub, text, length, data.get());
        if (rc <= 0) return false;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        *span = {ovector[0], ovector[1]};
        return true;
    };
    auto insert = [&](Filebuf* out) {
        if (replacement == nullptr) return;
        regmatch_sub_t* match = match_record(rc, data.get());
        append(out, substitute(match, pieces));
        reg_sub_match_free(match);
    };
    return replace_spans(buffer, searchable, find, insert);
}

int string_replace(Filebuf* buffer, const char* needle, const char* replacement)
{
    // An empty needle occurs everywhere and would never be used up.
    if (needle == nullptr || needle[0] == '\0') return 0;
    size_t needle_length = strlen(needle);
    size_t replacement_length = replacement != nullptr ? strlen(replacement) : 0;
    auto find = [&](const char* text, size_t length, SPAN* span) {
        const void* found = memmem(text, length, needle, needle_length);
        if (found == nullptr) return false;
        size_t at = static_cast<size_t>(static_cast<const char*>(found) - text);
        *span = {at, at + needle_length};
        return true;
    };
    auto insert = [&](Filebuf* out) { append(out, replacement, replacement_length); };
    return replace_spans(buffer, static_cast<size_t>(buffer->size), find, insert);
}

int pcre_options(const char* letters)
{
    int bits = 0;
    for (const char* c = letters; c != nullptr && *c != '\0'; c++)
        for (const auto& option : option_table)
            if (tolower(static_cast<unsigned char>(*c)) == option.letter) bits |= option.bit;
    return bits;
}
