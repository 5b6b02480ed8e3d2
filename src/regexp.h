// Regular expressions: yes/no rule patterns through PCRE2's POSIX interface,
// and natively compiled patterns that rewrite text with the system's own
// replacement templates. Compiled patterns are read-only once made and may be
// shared between threads; every match uses its own match data.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#include <pcre2posix.h>

#include <string>

#include "misc.h"

class Filebuf;

struct regex_sub_t {
    pcre2_code* code;
    // The settings every match of this pattern runs with (match, depth and
    // heap limits); PCRE2 studies the pattern itself while compiling.
    pcre2_match_context* extra;
};

struct regmatch_sub_t {
    int start;
    int end;
    // The whole match plus the groups up to the last one that took part.
    int count;
    // PCRE2's substring list: index 0 the whole match, then the groups
    // (a group that did not take part is an empty string).
    char** substrings;
};

regex_t* reg_compile(const char* pattern, int flags);
// "" when the pattern compiles; else PCRE2's message and the offset, as
// "missing closing parenthesis at offset 4".
std::string reg_check(const char* pattern);
int reg_exec(const regex_t* re, const char* text);
void reg_free(regex_t* re);

regex_sub_t* reg_sub_compile(const char* pattern, int options);
void reg_sub_free(regex_sub_t* sub);
regmatch_sub_t* reg_sub_exec(const regex_sub_t* sub, const char* text);
void reg_sub_match_free(regmatch_sub_t* match);
char* reg_sub_parse(const regmatch_sub_t* match, const char* replacement, VARIABLE_MAP* variables);
int reg_replace(Filebuf* buffer, const regex_sub_t* sub, const char* replacement,
                VARIABLE_MAP* variables);

// Replaces every occurrence of a literal needle (NULL replacement deletes);
// returns the number replaced. An empty needle is refused (0, unchanged).
int string_replace(Filebuf* buffer, const char* needle, const char* replacement);
int pcre_options(const char* letters);
