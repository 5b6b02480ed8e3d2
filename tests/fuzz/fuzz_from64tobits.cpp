// from64tobits on any text into exactly sized buffers: it must stay inside
// them, terminate what it wrote, agree with a decode into a large buffer, and
// its output must come back through to64frombits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blowfish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    size_t outsize = data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::string text(bytes, strnlen(bytes, size - 1));

    std::vector<char> full(text.size() + 1);
    int full_count = from64tobits(full.data(), text.c_str(), full.size());
    if (full_count > static_cast<int>(text.size())) abort();

    std::vector<char> small(outsize);
    int count = from64tobits(small.data(), text.c_str(), outsize);
    if (outsize == 0) {
        if (count != -1) abort();
        return 0;
    }
    size_t kept = strlen(small.data());
    if (memcmp(small.data(), full.data(), kept) != 0) abort();
    if (full_count >= 0 && static_cast<size_t>(full_count) < outsize) {
        if (count != full_count || memcmp(small.data(), full.data(), count) != 0) abort();
    } else if (count != -1) {
        abort();
    }

    if (full_count > 0) {
        std::vector<char> encoded(4 * ((full_count + 2) / 3) + 1);
        to64frombits(encoded.data(), full.data(), full_count);
        std::vector<char> again(full_count + 1);
        if (from64tobits(again.data(), encoded.data(), again.size()) != full_count ||
            memcmp(again.data(), full.data(), full_count) != 0)
            abort();
    }
    return 0;
}
