/*
 * Turns the text of configuration fields into numbers, sizes, addresses, ranges and lists, and
 * throws ConfigError for text it refuses. A range list splits its text at commas with StringList
 * and builds one range from each piece, whose constructor converts the bounds through
 * address_to_int or port_read. Lookups then compare integers and don't read the range text again.
 */
#include "values.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "log.h"

namespace
{

// strtol in base 10 over the whole text; the empty text reads as 0.
long decimal_read(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    long number = strtol(begin, &end, 10);
    // strtol stops at the first character it can't use, so an end short of the full length means
    // leftovers: "12x" and "12 " are refused, " 12" reads as 12.
    if (end != begin + text.size()) throw ConfigError();
    return number;
}

uint64_t unit_multiplier(const std::string& unit)
{
    struct UNIT {
        const char* word;
        uint64_t multiplier;
    };
    // The "bit" words multiply like the others: settings have always been
    // written that way.
    static const UNIT units[] = {
        {"", 1},
        {"k", 1ULL << 10},
        {"kb", 1ULL << 10},
        {"kbit", 1ULL << 10},
        {"m", 1ULL << 20},
        {"mb", 1ULL << 20},
        {"mbit", 1ULL << 20},
        {"g", 1ULL << 30},
        {"gb", 1ULL << 30},
        {"gbit", 1ULL << 30},
    };
    for (const UNIT& known : units) {
        if (strcasecmp(unit.c_str(), known.word) == 0) return known.multiplier;
    }
    throw ConfigError();
}

// A number of bytes, then optional blanks and a unit word; what follows the
// word is ignored.
uint64_t filesize_read(const std::string& text)
{
    const char* p = text.c_str();
    // strtoull itself would accept a sign and turn "-1" into a huge size, so the first character
    // has to be a digit. Empty text fails here too.
    if (!isdigit(static_cast<unsigned char>(*p))) throw ConfigError();
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(p, &end, 10);
    if (errno == ERANGE) throw ConfigError();
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    const char* word = end;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        end++;
    uint64_t multiplier = unit_multiplier(std::string(word, static_cast<size_t>(end - word)));
    // Dividing the limit keeps the test itself from overflowing: with unit g the largest number is
    // 2^62 / 2^30 = 4294967296, and one more is refused.
    if (number > FILESIZE_MAX / multiplier) throw ConfigError();
    return number * multiplier;
}

int port_read(const std::string& text)
{
    long port = decimal_read(text);
    // Checked as a long, before the narrowing to int could bring a large value into range.
    if (port < 1 || port > 65535) throw ConfigError();
    return static_cast<int>(port);
}

// One range per comma-separated piece; a refused piece leaves the list as it
// was.
template <typename RANGE> void ranges_append(std::vector<RANGE>& list, const std::string& text)
{
    std::vector<RANGE> ranges;
    // An empty inner piece still reaches the constructor: IpRange takes it as the whole address
    // space, PortRange refuses it.
    for (const std::string& piece : StringList(text, ','))
        ranges.emplace_back(piece);
    list.insert(list.end(), ranges.begin(), ranges.end());
}

} // namespace

int string_to_int(const std::string& text)
{
    // Numbers beyond int saturate instead of being refused: where long has 64 bits, "3000000000"
    // gives 2147483647.
    return static_cast<int>(std::clamp<long>(decimal_read(text), INT_MIN, INT_MAX));
}

uint32_t string_to_uint(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(begin, &end, 10);
    if (end != begin + text.size()) throw ConfigError();
    if (errno == ERANGE) return UINT32_MAX;
    const char* first = begin;
    while (isspace(static_cast<unsigned char>(*first)))
        first++;
    // strtoull negates in 64 bits, so "-2" arrives as 2^64 - 2. Undoing that gives the magnitude
    // 2, which fits, and the final cast yields 4294967294; without this step it would saturate to
    // 4294967295.
    unsigned long long magnitude = *first == '-' ? 0 - number : number;
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(number);
}

double string_to_double(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    double number = strtod(begin, &end);
    if (end != begin + text.size()) throw ConfigError();
    return number;
}

uint64_t string_to_filesize(const std::string& text)
{
    return filesize_read(text);
}

uint64_t string_to_longfilesize(const std::string& text)
{
    return filesize_read(text);
}

namespace
{

// An octet as decimal_read takes it; the digits of a client's address,
// which come with every request, without a copy and a call.
long octet_read(std::string_view octet)
{
    // Up to three plain digits can't overflow and need no strtol. Signs, blanks and longer forms
    // such as "0001" go to decimal_read, so both paths agree.
    bool digits =
        !octet.empty() && octet.size() <= 3 &&
        std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return decimal_read(std::string(octet));
    long number = 0;
    for (char c : octet)
        number = number * 10 + (c - '0');
    return number;
}

} // namespace

uint32_t address_to_int(const std::string& text)
{
    size_t start = text.find_first_not_of(' ');
    std::string_view rest =
        start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
    // Split at the dots as a StringList would (no empty last piece), without
    // a list: every request's address comes here.
    uint32_t address = 0;
    int octets = 0;
    for (size_t at = 0; at < rest.size();) {
        size_t dot = rest.find('.', at);
        std::string_view octet = rest.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (++octets > 4) throw ConfigError();
        long number = octet_read(octet);
        if (number < 0 || number > 255) throw ConfigError();
        address = address * 256 + static_cast<uint32_t>(number);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (octets != 4) throw ConfigError();
    return address;
}

StringList::StringList(const std::string& text, char separator)
{
    parse(text, separator);
}

void StringList::parse(const std::string& text, char separator)
{
    size_t start = 0;
    // Ending once start reaches the size drops the empty piece after a last separator: "a,,b,"
    // gives "a", "" and "b".
    while (start < text.size()) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            push_back(text.substr(start));
            break;
        }
        push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool StringList::has(const std::string& s) const
{
    return std::find(begin(), end(), s) != end();
}

int StringList::show_p(const char* verb, const std::string& element)
{
    putlog(LOGLEVEL_PROFILES, "%s Profile: %s", verb, element.c_str());
    return 1;
}

void StringList::display(const std::string& element, std::string& buffer)
{
    buffer += element;
    buffer += ',';
}

void StringList::get_strlist(const std::string& element, std::string& buffer)
{
    buffer = element;
}

Couple::Couple(const std::string& text) : StringList(text, ',')
{
    // A trailing comma adds no piece: "a,b," passes, while "a," has one piece and is refused.
    if (size() != 2) throw ConfigError();
}

StringSelect::StringSelect(const std::string& value, const std::string& comment,
                           const std::string& desc, bool selected)
    : value(value), comment(comment), desc(desc), selected(selected)
{
}

void StringSelectVector::reset()
{
    for (StringSelect& option : *this)
        option.selected = false;
}

// The first match wins; an unknown name throws, so a returned index is valid.
int StringSelectVector::case_indexof(const std::string& name) const
{
    for (size_t i = 0; i < size(); i++) {
        if (strcasecmp((*this)[i].value.c_str(), name.c_str()) == 0) return static_cast<int>(i);
    }
    throw ConfigError();
}

IpRange::IpRange(const std::string& text)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        lowtext = hightext = text;
    } else {
        lowtext = text.substr(0, dash);
        hightext = text.substr(dash + 1);
    }
    // An open bound, or no text at all, reaches the end of the address space.
    if (lowtext.empty()) lowtext = "0.0.0.0";
    if (hightext.empty()) hightext = "255.255.255.255";
    low = address_to_int(lowtext);
    high = address_to_int(hightext);
}

bool IpRange::has(const std::string& address) const
{
    return holds(address_to_int(address));
}

bool IpRange::holds(uint32_t address) const
{
    return low <= address && address <= high;
}

IpRangeList::IpRangeList(const std::string& text)
{
    parse(text);
}

void IpRangeList::parse(const std::string& text)
{
    ranges_append(*this, text);
    // Reached only when the ranges were accepted. Ranges add up over several calls, while text
    // keeps just the last one.
    this->text = text;
}

bool IpRangeList::has(const std::string& address) const
{
    // Returns before the address is converted, so a malformed address throws ConfigError only when
    // there are ranges.
    if (empty()) return true;
    uint32_t number = address_to_int(address);
    return std::any_of(begin(), end(),
                       [number](const IpRange& range) { return range.holds(number); });
}

PortRange::PortRange(const std::string& text)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        low = high = port_read(text);
    } else {
        // Both bounds are needed here, unlike in IpRange: the empty half of "80-" reads as 0,
        // which port_read refuses.
        low = port_read(text.substr(0, dash));
        high = port_read(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(const std::string& text)
{
    parse(text);
}

void PortRangeList::parse(const std::string& text)
{
    // Empty text adds no range, so a list built from it accepts every port.
    ranges_append(*this, text);
}

bool PortRangeList::has(int port) const
{
    if (empty()) return true;
    return std::any_of(begin(), end(), [port](const PortRange& range) {
        return range.low <= port && port <= range.high;
    });
}
