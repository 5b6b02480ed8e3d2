// Decoding of bodies that arrive from servers: gzip and deflate, under a cap.
#include <cstddef>
#include <cstdint>

#include "filebuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    for (int gzip = 0; gzip <= 1; gzip++) {
        Filebuf buffer;
        buffer.Add(reinterpret_cast<const char*>(data), static_cast<int>(size));
        buffer.Uncompress(gzip, 1 << 20);
    }
    return 0;
}
