// The byte buffer of bodies, pages and files, with gzip and deflate coding.
#pragma once

#include <climits>
#include <cstdint>

struct STACK_T {
    STACK_T* next;
    STACK_T* prev;
    char* line;
};

// Decoded bodies are never grown past this without a configured limit.
constexpr uint64_t DECODE_LIMIT_DEFAULT = 64ull << 20;
// The most a Filebuf can hold.
constexpr uint64_t FILEBUF_SIZE_MAX = INT_MAX;
// The most one Addf appends.
constexpr int FILEBUF_ADDF_MAX = 8191;

// Holds bytes, not a terminated string. Storage grows in 64 KiB steps and
// shrinks only when more than 64 KiB would lie unused. `type` belongs to the
// buffer it was set on: Swap and Dup move and copy the content only.
struct CONNECTION_T;

class Filebuf
{
public:
    int size = 0;
    unsigned capacity = 0;
    char* data = nullptr;
    char* type = nullptr;

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    void Resize(int n);
    void Add(const char* bytes, int n);
    void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Trim(int n);
    void Replace(int from, int to, const char* text);
    void Swap(Filebuf* other);
    Filebuf* Dup() const;
    void Shorten();
    // Both return the bytes written, -1 on failure.
    int Save(int fd) const;
    int Save(const char* path) const;
    int Read(const char* path);
    STACK_T* to_stack() const;

    // gzip 1: a gzip member; 0: raw deflate. 1 on success, 0 with the
    // content kept on failure.
    int Compress(int gzip);
    // limit: the most decoded bytes kept; past it decoding fails.
    int Uncompress(int gzip, uint64_t limit = DECODE_LIMIT_DEFAULT);

    // Encode and Decode read the connection record and the general section,
    // so they are defined with the record (connection.cpp).
    // Codes a response body for the connection's client when its request
    // allows it and the general section asks for it; 1 when coded, with the
    // response's Content-Encoding set.
    int Encode(CONNECTION_T* connection);
    // Undoes the server's coding of the connection's response body, capped
    // at the general section's download buffer size; 1 when decoded.
    int Decode(CONNECTION_T* connection);

    // The coding cores behind Encode and Decode.
    // EncodeFor codes the content for a client's Accept-Encoding value and
    // returns the coding name used, or NULL when nothing was coded.
    const char* EncodeFor(const char* accept_encoding);
    // DecodeAs undoes a server's Content-Encoding value; 1 when decoded.
    int DecodeAs(const char* content_encoding, uint64_t limit = DECODE_LIMIT_DEFAULT);

private:
    void set_size(uint64_t n);
    int inflate_content(int window_bits, uint64_t limit);
    int uncompress_deflate(uint64_t limit);
};

// A buffer for one short use, such as a head passed through the
// processors: the thread's spare keeps its storage (up to one step) between
// uses, so a head does not cost a fresh 64 KiB allocation each time. A use
// nested in another gets a buffer of its own.
class FilebufLease
{
public:
    FilebufLease();
    ~FilebufLease();
    FilebufLease(const FilebufLease&) = delete;
    FilebufLease& operator=(const FilebufLease&) = delete;

    Filebuf* get() const { return buffer; }
    Filebuf* operator->() const { return buffer; }

private:
    Filebuf* buffer;
    bool spare;
};

// The coding a client's Accept-Encoding value asks for: "gzip" before
// "deflate", a coding given q=0 is refused; NULL for none.
const char* encoding_choose(const char* accept_encoding);

void zlib_error(int code);
