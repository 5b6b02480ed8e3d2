// url_parse on arbitrary text: no crash, no read past the end, and every URL
// it accepts is well-formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "url.h"

namespace
{

bool host_is_clean(const char* host)
{
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host); *c; ++c) {
        if (*c < 0x21 || *c > 0x7f || (*c >= 'A' && *c <= 'Z')) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    URL* url = url_parse(text.c_str());
    if (url == nullptr) return 0;
    if (url->port < 0 || url->port > 65535 || !host_is_clean(url->host) || url->path[0] != '/' ||
        strlen(url->path) > 16382 || urlcmp(url, url) != 1)
        abort();
    free(url_create(url));
    url_free(url);
    return 0;
}
