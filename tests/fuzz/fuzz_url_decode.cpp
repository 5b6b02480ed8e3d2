// url_decode on bytes without a final NUL (it must stay inside n), and the
// url_encode/url_decode round trip for text without '+'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    free(url_decode(bytes, size));

    std::string text(bytes, strnlen(bytes, size));
    char* encoded = url_encode(bytes, size);
    char* decoded = url_decode(encoded, strlen(encoded));
    if (text.find('+') == std::string::npos && text != decoded) abort();
    free(decoded);
    free(encoded);
    return 0;
}
