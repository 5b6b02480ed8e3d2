// Command lines of external programs, as an administrator types them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    char** words = cmdline_parse(text.c_str());
    array_free(words);
    return 0;
}
