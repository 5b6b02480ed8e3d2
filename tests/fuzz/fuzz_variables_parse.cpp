// Template variables in pages and rewrite templates.
#include <cstddef>
#include <cstdint>

#include "filebuf.h"
#include "misc.h"

// Substitutes a fixed table of three variables into a buffer holding the raw input, NUL bytes
// included; empty input returns before any buffer exists.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    VARIABLE_MAP variables = {{"USERNAME", "bob"}, {"HTTP_HOST", "example.test"}, {"A", "@@x@"}};
    Filebuf buffer;
    buffer.Add(reinterpret_cast<const char*>(data), static_cast<int>(size));
    variables_parse(&variables, &buffer);
    return 0;
}
