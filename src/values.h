// The typed values of configuration fields and the parsers that read them
// from text. Every parser refuses a text by throwing ConfigError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Carries nothing: the caller knows which field it was reading and words the
// message itself.
struct ConfigError {
    virtual ~ConfigError() = default;
};

// A refusal that can say why ("99999 is outside 1-65535", PCRE2's message):
// the messages add the reason after the field's nature.
struct ValueRefused : ConfigError {
    std::string reason;
    explicit ValueRefused(std::string reason) : reason(std::move(reason)) {}
};

int string_to_int(const std::string& text);
// Like the 32-bit strtoul: a leading '-' negates modulo 2^32 and a magnitude
// beyond 32 bits reads as 4294967295.
uint32_t string_to_uint(const std::string& text);
double string_to_double(const std::string& text);
// The largest size a text may give: room to add and double sizes without
// overflow.
constexpr uint64_t FILESIZE_MAX = 1ULL << 62;
// A number of bytes with an optional unit k, m or g (kb, kbit, ... too), in
// 64 bits; a product past FILESIZE_MAX is refused. The two names serve the
// two field types, which read alike.
uint64_t string_to_filesize(const std::string& text);
uint64_t string_to_longfilesize(const std::string& text);
// A dotted quad in host order, first octet most significant.
uint32_t address_to_int(const std::string& text);

// An ordered list of strings; duplicates and empty strings are kept.
class StringList : public std::vector<std::string>
{
public:
    StringList() = default;
    StringList(const std::string& text, char separator);

    // Appends the pieces of text: inner empty pieces stay, a trailing
    // separator adds nothing, nothing is trimmed.
    void parse(const std::string& text, char separator);
    bool has(const std::string& s) const;

    // Per-element helpers for the profile code and add-on modules.
    static int show_p(const char* verb, const std::string& element);
    static void display(const std::string& element, std::string& buffer);
    static void get_strlist(const std::string& element, std::string& buffer);
};

// Exactly two comma-separated pieces.
class Couple : public StringList
{
public:
    explicit Couple(const std::string& text);
    std::string first() const { return (*this)[0]; }
    std::string second() const { return (*this)[1]; }
};

struct StringSelect {
    std::string value; // its name, and its text in the configuration file
    std::string comment;
    std::string desc;
    bool selected = false;

    StringSelect() = default;
    StringSelect(const std::string& value, const std::string& comment, const std::string& desc,
                 bool selected);
};

// Options in declaration order: an option's index is its position.
class StringSelectVector : public std::vector<StringSelect>
{
public:
    void reset();
    int case_indexof(const std::string& name) const;
};

// An inclusive range of IPv4 addresses; low above high holds nothing.
struct IpRange {
    std::string lowtext;
    uint32_t low = 0;
    std::string hightext;
    uint32_t high = 0;

    explicit IpRange(const std::string& text);
    bool has(const std::string& address) const;
    // The same for an address already converted with address_to_int.
    bool holds(uint32_t address) const;
};

class IpRangeList : public std::vector<IpRange>
{
public:
    std::string text; // the text last parsed

    IpRangeList() = default;
    explicit IpRangeList(const std::string& text);
    void parse(const std::string& text);
    // An empty list holds every address.
    bool has(const std::string& address) const;
};

// An inclusive range of ports 1..65535; low above high holds nothing.
struct PortRange {
    int low = 0;
    int high = 0;

    explicit PortRange(const std::string& text);
};

class PortRangeList : public std::vector<PortRange>
{
public:
    PortRangeList() = default;
    explicit PortRangeList(const std::string& text);
    void parse(const std::string& text);
    // An empty list holds every port.
    bool has(int port) const;
};
