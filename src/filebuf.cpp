#include "filebuf.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "mem.h"
#include "misc.h"
#include "wrappers.h"

namespace
{

constexpr uint64_t GROWTH_STEP = 65536;
constexpr int CODING_STEP = 8192;
constexpr int ADDF_AREA = FILEBUF_ADDF_MAX + 1;

// zlib window bits: negative for bare deflate data, +16 for the gzip wrapper.
constexpr int RAW_WINDOW = -15;
constexpr int ZLIB_WINDOW = 15;
constexpr int GZIP_WINDOW = 15 + 16;
constexpr int DEFLATE_LEVEL = 9;
constexpr int DEFLATE_MEMLEVEL = 9;

// Magic, method deflate, no flags, no time, no extra flags, Unix.
constexpr unsigned char GZIP_HEADER[] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
constexpr int GZIP_TRAILER_SIZE = 8;
// Shorter content is not even tried: a header and a trailer alone take 18 bytes.
constexpr int GZIP_MIN_SIZE = 18;

// A coding pass stopped because its output would pass its limit (not a zlib code).
constexpr int CODED_TOO_LARGE = -100;

uint64_t round_to_step(uint64_t n)
{
    return (n + GROWTH_STEP - 1) / GROWTH_STEP * GROWTH_STEP;
}

// No buffer grows past an int, whatever limit the caller gives.
uint64_t decode_cap(uint64_t limit)
{
    return limit < INT_MAX ? limit : INT_MAX;
}

void append_le32(Filebuf* buffer, uint32_t value)
{
    char bytes[4];
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    buffer->Add(bytes, sizeof(bytes));
}

// Runs one zlib coder over the stream's input while it answers Z_OK, appending
// its output to out in CODING_STEP pieces; returns its last code, or
// CODED_TOO_LARGE before out would pass limit.
template <typename Step> int zlib_pump(z_stream* stream, Step step, Filebuf* out, uint64_t limit)
{
    unsigned char area[CODING_STEP];
    int rc;
    do {
        stream->next_out = area;
        stream->avail_out = sizeof(area);
        rc = step(stream);
        int produced = static_cast<int>(sizeof(area) - stream->avail_out);
        if (static_cast<uint64_t>(out->size) + produced > limit) return CODED_TOO_LARGE;
        out->Add(reinterpret_cast<char*>(area), produced);
    } while (rc == Z_OK);
    return rc;
}

void coding_failed(int rc, const char* what, uint64_t limit)
{
    if (rc == CODED_TOO_LARGE)
        putlog(LOGLEVEL_ERROR, "%s body exceeds the limit of %llu bytes", what,
               static_cast<unsigned long long>(limit));
    else
        zlib_error(rc);
}

// 1 when a decoding pass ended well; otherwise logs why it did not.
int decode_result(int rc, uint64_t cap)
{
    if (rc == Z_STREAM_END) return 1;
    coding_failed(rc, "decoded", cap);
    return 0;
}

// The two-byte zlib header: deflate, a window of at most 32 KiB, check bits.
bool zlib_wrapped(const char* data, int size)
{
    if (size < 2) return false;
    unsigned cmf = static_cast<unsigned char>(data[0]);
    unsigned flg = static_cast<unsigned char>(data[1]);
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// "0", "0." and "0.000" are zero; any other qvalue is not.
bool zero_qvalue(std::string_view value)
{
    if (value.empty() || value[0] != '0') return false;
    if (value.size() == 1) return true;
    return value[1] == '.' && value.find_first_not_of('0', 2) == std::string_view::npos;
}

// parameters: what follows the first ';' of an Accept-Encoding entry.
bool refused_by_weight(std::string_view parameters)
{
    while (!parameters.empty()) {
        size_t semicolon = parameters.find(';');
        std::string_view parameter = blanks_trim(parameters.substr(0, semicolon));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=')
            return zero_qvalue(blanks_trim(parameter.substr(2)));
        if (semicolon == std::string_view::npos) break;
        parameters.remove_prefix(semicolon + 1);
    }
    return false;
}

// Whether an entry of the Accept-Encoding value names the coding (as a
// case-insensitive part of its coding token) without giving it q=0.
bool coding_accepted(const char* accept_encoding, const char* name)
{
    std::string_view rest(accept_encoding);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        size_t semicolon = entry.find(';');
        std::string coding(entry.substr(0, semicolon));
        if (s_strcasestr(coding.c_str(), name) != nullptr &&
            (semicolon == std::string_view::npos ||
             !refused_by_weight(entry.substr(semicolon + 1))))
            return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

Filebuf::~Filebuf()
{
    free(data);
    free(type);
}

void Filebuf::set_size(uint64_t n)
{
    uint64_t wanted = round_to_step(n);
    // Sizes are ints: growing past one is a failed allocation like any other.
    if (n > INT_MAX) assert_alloc_fail(__FILE__, __LINE__, __func__, wanted);
    bool refit = data == nullptr || capacity < n || capacity > n + GROWTH_STEP;
    if (refit && n != 0) {
        auto* block = static_cast<char*>(xrealloc(data, wanted));
        ASSERT_ALLOC(block, wanted);
        data = block;
        capacity = static_cast<unsigned>(wanted);
    }
    size = static_cast<int>(n);
}

namespace
{
thread_local Filebuf spare_buffer;
thread_local bool spare_taken = false;
} // namespace

FilebufLease::FilebufLease() : buffer(&spare_buffer), spare(!spare_taken)
{
    if (spare)
        spare_taken = true;
    else
        buffer = new Filebuf;
}

FilebufLease::~FilebufLease()
{
    if (!spare) {
        delete buffer;
        return;
    }
    if (buffer->capacity > GROWTH_STEP)
        buffer->Swap(nullptr);
    else
        buffer->Resize(0);
    free(buffer->type);
    buffer->type = nullptr;
    spare_taken = false;
}

void Filebuf::Resize(int n)
{
    ASSERT(n >= 0);
    set_size(static_cast<uint64_t>(n));
}

void Filebuf::Add(const char* bytes, int n)
{
    ASSERT(n >= 0);
    if (n == 0) return;
    int old_size = size;
    set_size(static_cast<uint64_t>(old_size) + n);
    memcpy(data + old_size, bytes, n);
}

void Filebuf::Addf(const char* format, ...)
{
    char area[ADDF_AREA];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(area, sizeof(area), format, args);
    va_end(args);
    // A format that cannot be formatted appends nothing.
    if (n < 0) return;
    Add(area, n < ADDF_AREA ? n : FILEBUF_ADDF_MAX);
}

void Filebuf::Trim(int n)
{
    ASSERT(n >= 0 && n <= size);
    if (n == 0) return;
    memmove(data, data + n, size - n);
    set_size(size - n);
}

void Filebuf::Replace(int from, int to, const char* text)
{
    ASSERT(0 <= from && from <= to && to <= size);
    size_t length = text == nullptr ? 0 : strlen(text);
    int old_size = size;
    int tail = old_size - to;
    uint64_t new_size = static_cast<uint64_t>(old_size) - (to - from) + length;
    // Grow before moving the tail up; shrink only after moving it down, since
    // shrinking may reallocate and drop the bytes past the new size.
    if (new_size > static_cast<uint64_t>(old_size)) set_size(new_size);
    if (tail > 0) memmove(data + from + length, data + to, tail);
    if (length > 0) memcpy(data + from, text, length);
    if (new_size < static_cast<uint64_t>(old_size)) set_size(new_size);
}

void Filebuf::Swap(Filebuf* other)
{
    if (other == this) return;
    free(data);
    data = nullptr;
    size = 0;
    capacity = 0;
    if (other == nullptr) return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = nullptr;
    other->size = 0;
    other->capacity = 0;
}

Filebuf* Filebuf::Dup() const
{
    auto* copy = new Filebuf;
    if (size == 0) return copy;
    copy->data = static_cast<char*>(xmalloc(size));
    ASSERT_ALLOC(copy->data, static_cast<size_t>(size));
    memcpy(copy->data, data, size);
    copy->size = size;
    copy->capacity = size;
    return copy;
}

void Filebuf::Shorten()
{
    if (capacity <= static_cast<unsigned>(size)) return;
    if (size == 0) {
        free(data);
        data = nullptr;
        capacity = 0;
        return;
    }
    auto* block = static_cast<char*>(xrealloc(data, size));
    ASSERT_ALLOC(block, static_cast<size_t>(size));
    data = block;
    capacity = size;
}

int Filebuf::Save(int fd) const
{
    // One write may take only part (a signal, a pipe or socket that is full).
    int written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        written += static_cast<int>(n);
    }
    return written;
}

int Filebuf::Save(const char* path) const
{
    int fd = s_open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return -1;
    int written = Save(fd);
    if (close(fd) != 0) written = -1;
    return written;
}

int Filebuf::Read(const char* path)
{
    int fd = s_open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    int old_size = size;
    std::vector<char> block(BLOCKSIZE);
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        Add(block.data(), static_cast<int>(n));
    }
    close(fd);
    return size - old_size;
}

STACK_T* Filebuf::to_stack() const
{
    if (data == nullptr) return nullptr;
    STACK_T* first = nullptr;
    STACK_T* last = nullptr;
    const char* line = data;
    const char* end = data + size;
    do {
        auto* newline = static_cast<const char*>(memchr(line, '\n', end - line));
        const char* line_end = newline != nullptr ? newline : end;
        auto* entry = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
        ASSERT_ALLOC(entry, sizeof(STACK_T));
        entry->line = xstrndup(line, line_end - line);
        entry->prev = last;
        if (last != nullptr)
            last->next = entry;
        else
            first = entry;
        last = entry;
        line = newline != nullptr ? newline + 1 : end;
    } while (line < end);
    return first;
}

int Filebuf::Compress(int gzip)
{
    z_stream stream{};
    int rc = deflateInit2(&stream, DEFLATE_LEVEL, Z_DEFLATED, RAW_WINDOW, DEFLATE_MEMLEVEL,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    Filebuf coded;
    if (gzip) coded.Add(reinterpret_cast<const char*>(GZIP_HEADER), sizeof(GZIP_HEADER));
    stream.next_in = reinterpret_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    // Leaves room for the trailer within an int.
    const uint64_t limit = INT_MAX - GZIP_TRAILER_SIZE;
    rc = zlib_pump(
        &stream, [](z_stream* s) { return deflate(s, Z_FINISH); }, &coded, limit);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        coding_failed(rc, "encoded", limit);
        return 0;
    }
    if (gzip) {
        append_le32(&coded, crc32(0, reinterpret_cast<const Bytef*>(data), size));
        append_le32(&coded, static_cast<uint32_t>(size));
    }
    Swap(&coded);
    return 1;
}

// Inflates the whole content with the given wrapper into a new buffer of at
// most limit bytes and, at the stream's end, replaces the content by it.
// Returns Z_STREAM_END on success, else the failing code; logs nothing.
int Filebuf::inflate_content(int window_bits, uint64_t limit)
{
    z_stream stream{};
    int rc = inflateInit2(&stream, window_bits);
    if (rc != Z_OK) return rc;
    stream.next_in = reinterpret_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    bool members = window_bits == GZIP_WINDOW;
    auto step = [members](z_stream* s) {
        int code = inflate(s, Z_NO_FLUSH);
        // A gzip body may be a series of members.
        if (code == Z_STREAM_END && members && s->avail_in > 0) code = inflateReset(s);
        return code;
    };
    Filebuf decoded;
    rc = zlib_pump(&stream, step, &decoded, limit);
    if (rc == Z_STREAM_END && stream.avail_in > 0) rc = Z_DATA_ERROR;
    inflateEnd(&stream);
    if (rc == Z_STREAM_END) Swap(&decoded);
    return rc;
}

int Filebuf::Uncompress(int gzip, uint64_t limit)
{
    if (gzip && size < GZIP_MIN_SIZE) return 0;
    uint64_t cap = decode_cap(limit);
    return decode_result(inflate_content(gzip ? GZIP_WINDOW : RAW_WINDOW, cap), cap);
}

// Servers send "deflate" both zlib-wrapped, as the standard has it, and bare.
int Filebuf::uncompress_deflate(uint64_t limit)
{
    uint64_t cap = decode_cap(limit);
    int rc = Z_DATA_ERROR;
    if (zlib_wrapped(data, size)) rc = inflate_content(ZLIB_WINDOW, cap);
    if (rc != Z_STREAM_END && rc != CODED_TOO_LARGE) rc = inflate_content(RAW_WINDOW, cap);
    return decode_result(rc, cap);
}

const char* Filebuf::EncodeFor(const char* accept_encoding)
{
    const char* coding = encoding_choose(accept_encoding);
    if (coding == nullptr) return nullptr;
    if (!Compress(strcmp(coding, "gzip") == 0)) {
        putlog(LOGLEVEL_ERROR, "failed to %s encoded file", coding);
        return nullptr;
    }
    putlog(LOGLEVEL_DEBUG, "%s encoded file", coding);
    return coding;
}

int Filebuf::DecodeAs(const char* content_encoding, uint64_t limit)
{
    const char* value = content_encoding != nullptr ? content_encoding : "";
    bool gzip = s_strcasestr(value, "gzip") != nullptr;
    if (!gzip && s_strcasestr(value, "deflate") == nullptr) {
        putlog(LOGLEVEL_WARNING, "unhandled content encoding: %s", value);
        return 0;
    }
    const char* coding = gzip ? "gzip" : "deflate";
    int decoded = gzip ? Uncompress(1, limit) : uncompress_deflate(limit);
    if (!decoded) {
        putlog(LOGLEVEL_ERROR, "failed to decompress %s encoded content", coding);
        return 0;
    }
    putlog(LOGLEVEL_DEBUG, "decompressed %s encoded file", coding);
    return 1;
}

const char* encoding_choose(const char* accept_encoding)
{
    if (accept_encoding == nullptr) return nullptr;
    for (const char* coding : {"gzip", "deflate"})
        if (coding_accepted(accept_encoding, coding)) return coding;
    return nullptr;
}

void zlib_error(int code)
{
    struct ZLIB_MESSAGE {
        int code;
        const char* text;
    };
    static constexpr ZLIB_MESSAGE messages[] = {
        {Z_NEED_DICT, "zlib: dictionary error"}, {Z_BUF_ERROR, "zlib: buffer error"},
        {Z_MEM_ERROR, "zlib: memory error"},     {Z_DATA_ERROR, "zlib: data error"},
        {Z_STREAM_ERROR, "zlib: stream error"},
    };
    for (const auto& message : messages) {
        if (message.code == code) {
            putlog(LOGLEVEL_ERROR, "%s", message.text);
            return;
        }
    }
    putlog(LOGLEVEL_ERROR, "zlib: unknown error %d", code);
}
