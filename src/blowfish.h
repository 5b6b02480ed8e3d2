// Base64 for authentication headers, the Blowfish text form behind the
// interface's login cookie, and an MD5 context.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// Standard Base64 of n bytes, NUL-terminated; out holds at least
// 4 * ((n + 2) / 3) + 1 bytes.
void to64frombits(char* out, const void* bytes, size_t n);

// Decodes Base64 into out (outsize bytes, NUL-terminated whenever outsize > 0)
// and returns the byte count. A malformed group, or output that would not
// fit in outsize - 1 bytes, gives -1; the bytes decoded before it stay in out.
int from64tobits(char* out, const char* text, size_t outsize);

constexpr int BLOWFISH_SLOTS = 3;
constexpr int BF_P_WORDS = 18;

// One prepared key schedule and the key it was made from.
struct BLOWFISH_BOX {
    uint32_t P[BF_P_WORDS];
    uint32_t S[4][256];
    char* key;
    int length;
};

// The key cache; an empty slot is null.
extern BLOWFISH_BOX* box[BLOWFISH_SLOTS];
// The schedule in use.
extern uint32_t* bf_P;
extern uint32_t (*bf_S)[256];

// Guards the key cache and the schedule in use. blowfish_encrypt and
// blowfish_decrypt take it themselves; direct callers of blowfish_init,
// blowfish_encipher and blowfish_decipher hold it around their calls.
extern std::mutex blowfish_lock;

// The Blowfish text form of text under key, and its inverse; heap strings.
char* blowfish_encrypt(const char* key, const char* text);
char* blowfish_decrypt(const char* key, const char* text);

// Makes the schedule of the key's first length bytes current, preparing it
// into a cache slot when no slot holds it; slot is reused when all are full.
void blowfish_init(const char* key, int length, int slot);
// One 64-bit block in place with the current schedule.
void blowfish_encipher(uint32_t* left, uint32_t* right);
void blowfish_decipher(uint32_t* left, uint32_t* right);

constexpr int MD5_DIGEST_BYTES = 16;

struct MD5_CONTEXT {
    EVP_MD_CTX* evp;
};

void md5_starts(MD5_CONTEXT* context);
void md5_update(MD5_CONTEXT* context, const void* bytes, size_t n);
// Writes the digest and releases the context.
void md5_finish(MD5_CONTEXT* context, unsigned char digest[MD5_DIGEST_BYTES]);
