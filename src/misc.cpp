#include "misc.h"

#include <cstring>

#include "mem.h"

int gmtoffset = 0;
int BLOCKSIZE = 8192;

char* s_strncpy(char* dst, const char* src, size_t size)
{
    if (size == 0) return dst;
    size_t length = s_strnlen(src, size - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
    return dst;
}

char* s_strncat(char* dst, const char* src, size_t size)
{
    if (size == 0) return dst;
    size_t length = s_strnlen(dst, size - 1);
    s_strncpy(dst + length, src, size - length);
    return dst;
}

size_t s_strnlen(const char* s, size_t n) { return strnlen(s, n); }
