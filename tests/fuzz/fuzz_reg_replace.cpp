// Input: one byte of options, then the pattern and the replacement template,
// each ended by a NUL byte, then the body (which may hold NUL bytes). An
// options byte with bit 0x80 set means no template (the matches are deleted).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "filebuf.h"
#include "regexp.h"

namespace
{

constexpr size_t PATTERN_MAX = 256;
constexpr size_t BODY_MAX = 65536;

// The next NUL-ended field, or false when the input has none left.
bool take_field(const uint8_t** data, size_t* size, std::string* field)
{
    const void* end = memchr(*data, '\0', *size);
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - *data);
    field->assign(reinterpret_cast<const char*>(*data), length);
    *data += length + 1;
    *size -= length + 1;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    int flags = data[0];
    data++;
    size--;
    std::string pattern;
    std::string replacement;
    if (!take_field(&data, &size, &pattern) || !take_field(&data, &size, &replacement)) return 0;
    if (pattern.size() > PATTERN_MAX || size > BODY_MAX) return 0;

    // The system's bits: caseless, multiline, dotall, extended, ungreedy.
    int options = (flags & 0x0f) | ((flags & 0x10) ? 0x200 : 0);
    regex_sub_t* sub = reg_sub_compile(pattern.c_str(), options);
    if (sub == nullptr) return 0;
    VARIABLE_MAP variables = {{"USERNAME", "bob"}, {"URL", "http://h/$1\\"}};
    Filebuf body;
    if (size > 0) body.Add(reinterpret_cast<const char*>(data), static_cast<int>(size));
    reg_replace(&body, sub, (flags & 0x80) ? nullptr : replacement.c_str(), &variables);
    string_replace(&body, pattern.c_str(), replacement.c_str());
    reg_sub_free(sub);
    return 0;
}
