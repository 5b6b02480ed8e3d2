/*
 * Splits "name=value" argument text into a map of decoded strings, and copies such text with
 * password values masked. Splitting comes before decoding, so an encoded "&" or "=" stays inside
 * its name or value.
 */
#include "cgimap.h"

#include <cstdlib>
#include <cstring>

#include "url.h"

namespace
{

std::string decoded(const char* begin, const char* end)
{
    char* text = url_decode(begin, static_cast<size_t>(end - begin));
    std::string result(text);
    free(text);
    return result;
}

// get returns a reference, so a missing name needs a string that outlives the call.
const std::string EMPTY;

} // namespace

void CGIMap::pair_add(const char* begin, const char* equals, const char* end)
{
    if (equals == nullptr) return;
    // A repeated name keeps its last value.
    values[decoded(begin, equals)] = decoded(equals + 1, end);
}

void CGIMap::parse(const char* text)
{
    if (text == nullptr) return;
    const char* begin = text;
    const char* equals = nullptr;
    for (const char* p = text;; p++) {
        // The last "=" wins: "a=b=c" gives the name "a=b" and the value "c".
        if (*p == '=') equals = p;
        if (*p != '&' && *p != '\0') continue;
        pair_add(begin, equals, p);
        if (*p == '\0') return;
        begin = p + 1;
        equals = nullptr;
    }
}

const std::string& CGIMap::get(const std::string& name) const
{
    auto found = values.find(name);
    return found != values.end() ? found->second : EMPTY;
}

std::string cgi_arguments_masked(const char* text)
{
    std::string masked;
    const char* begin = text;
    while (true) {
        const char* end = strchr(begin, '&');
        size_t length = end != nullptr ? static_cast<size_t>(end - begin) : strlen(begin);
        std::string pair(begin, length);
        size_t equals = pair.rfind('=');
        // The name is compared decoded, so "p%61ssword=x" is masked too.
        if (equals != std::string::npos && decoded(pair.data(), pair.data() + equals) == "password")
            pair = pair.substr(0, equals + 1) + "********";
        masked += pair;
        if (end == nullptr) return masked;
        masked += '&';
        begin = end + 1;
    }
}

int xatoi(const std::string& text)
{
    return text.empty() ? -1 : atoi(text.c_str());
}
