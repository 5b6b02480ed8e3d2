/*
 * Checks Base64 coding, the Blowfish cipher with its text form and key cache, and MD5, using known
 * vectors, round trips and threads. The key slots in box and the pointers bf_P and bf_S are shared
 * state under blowfish_lock. blowfish_init selects the schedule that enciphering and deciphering
 * then use, so tests that call it directly hold the lock over the whole sequence. The text form
 * calls are made without holding it. Exhausting memory ends the process, so that test runs in a
 * child.
 */
#include "blowfish.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace
{

using HeapText = std::unique_ptr<char, decltype(&free)>;

// The result is a heap string that the caller must free, which the pointer's deleter does. The key
// and text are passed as C strings, so a NUL inside either would end it there.
HeapText encrypt(const std::string& key, const std::string& text)
{
    return HeapText(blowfish_encrypt(key.c_str(), text.c_str()), free);
}

HeapText decrypt(const std::string& key, const std::string& text)
{
    return HeapText(blowfish_decrypt(key.c_str(), text.c_str()), free);
}

std::string encode(const std::string& bytes)
{
    // Four characters for each started group of three bytes, plus the terminator: 4 bytes give 4 *
    // ((4 + 2) / 3) + 1 = 9.
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 1);
    to64frombits(out.data(), bytes.data(), bytes.size());
    return out.data();
}

// Empties the key cache so a test sees slots fill from the first one.
void clear_key_cache()
{
    // The lock is taken here, so a caller must not hold it already: a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> guard(blowfish_lock);
    for (BLOWFISH_BOX*& slot : box) {
        if (slot == nullptr) continue;
        free(slot->key);
        free(slot);
        slot = nullptr;
    }
    // These point into a slot's schedule and would dangle once the slots are freed.
    bf_P = nullptr;
    bf_S = nullptr;
}

uint32_t big_endian(const unsigned char* bytes)
{
    // The casts come before the shifts because a byte promoted to int could not hold a set top bit
    // shifted by 24. Bytes 01 23 45 67 give 0x01234567.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

} // namespace

TEST(Base64, EncodesRfc4648Vectors)
{
    struct Case {
        // Held as a std::string so that a case can contain a NUL byte.
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {std::string(1, '\0'), "AA=="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.bytes), c.expected) << c.expected;
}

// A leading "+ " is skipped and a carriage return ends the text, so "YWJj\r\nrest" gives 3 bytes.
// A line end with nothing before it gives 0, while an empty text gives -1. A group that is short
// or has a character outside the alphabet gives -1 and leaves the groups before it decoded.
TEST(Base64, DecodesValidTextAndRejectsMalformedGroupsKeepingEarlierBytes)
{
    struct Case {
        const char* text;
        int expected;
        std::string bytes; // what out holds afterwards, also on -1
    } cases[] = {
        {"Zg==", 1, "f"},
        {"Zm8=", 2, "fo"},
        {"Zm9v", 3, "foo"},
        {"Zm9vYg==", 4, "foob"},
        {"Zm9vYmE=", 5, "fooba"},
        {"Zm9vYmFy", 6, "foobar"},
        {"YWJj", 3, "abc"},
        {"AA==", 1, std::string(1, '\0')},
        {"+ QQ==", 1, "A"},
        {"YWJj\r\nrest", 3, "abc"},
        {"Zg==Zm8=", 1, "f"}, // nothing is read past a padded group
        {"\rYWJj", 0, ""},
        {"+ \r", 0, ""},
        {"", -1, ""},
        {"+ ", -1, ""},
        {"QQ", -1, ""},
        {"YWJ", -1, ""},
        {"Q===", -1, ""},
        {"YWJjQQ", -1, "abc"},
        {"YWJj!!!!", -1, "abc"},
        {"YWJj\x80QQQ", -1, "abc"},
        {"Zm9v YWJj", -1, "foo"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The fill makes a missing terminator show up at out[kept], on failure as well as on
        // success.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(from64tobits(out, c.text, sizeof(out)), c.expected) << c.text;
        size_t kept = c.bytes.size();
        EXPECT_EQ(std::string(out, kept), c.bytes) << c.text;
        EXPECT_EQ(out[kept], '\0') << c.text;
    }
}

TEST(Base64, DecodingStopsAtTheOutputSize)
{
    std::string text;
    // Each group decodes to "AAA", 12000 bytes in all, so a block of 8192 keeps 8191 of them and
    // the terminator.
    for (int i = 0; i < 4000; i++)
        text += "QUFB";
    // Exactly sized heap blocks, so any write past the end is caught.
    std::vector<char> out(8192);
    EXPECT_EQ(from64tobits(out.data(), text.c_str(), out.size()), -1);
    EXPECT_EQ(strlen(out.data()), 8191u);
    EXPECT_EQ(std::string(out.data()), std::string(8191, 'A'));

    std::vector<char> fits(4);
    EXPECT_EQ(from64tobits(fits.data(), "YWJj", fits.size()), 3);
    EXPECT_STREQ(fits.data(), "abc");
    // Three decoded bytes need four with the terminator. A size of 3 keeps "ab" and reports -1.
    std::vector<char> short_by_one(3);
    EXPECT_EQ(from64tobits(short_by_one.data(), "YWJj", short_by_one.size()), -1);
    EXPECT_STREQ(short_by_one.data(), "ab");
    // Room for the terminator alone is enough for a text of no bytes, but not for the single byte
    // of "QQ==".
    std::vector<char> one(1);
    EXPECT_EQ(from64tobits(one.data(), "\r", one.size()), 0);
    EXPECT_EQ(from64tobits(one.data(), "QQ==", one.size()), -1);
    EXPECT_EQ(one[0], '\0');
    // A size of 0 leaves no room even for the terminator, so nothing may be written.
    char untouched = 'X';
    EXPECT_EQ(from64tobits(&untouched, "QQ==", 0), -1);
    EXPECT_EQ(untouched, 'X');
}

TEST(Base64, RandomBytesSurviveTheRoundTrip)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 64; n++) {
        std::string bytes(n, '\0');
        for (char& b : bytes)
            b = static_cast<char>(rng());
        std::string text = encode(bytes);
        char out[65];
        int decoded = from64tobits(out, text.c_str(), sizeof(out));
        if (n == 0) {
            EXPECT_EQ(decoded, -1); // the empty text is not a credential
            continue;
        }
        ASSERT_EQ(decoded, static_cast<int>(n));
        EXPECT_EQ(std::string(out, n), bytes);
    }
}

TEST(Blowfish, CipherMatchesPublishedVectors)
{
    struct Case {
        std::string key;
        std::string plain;
        const char* cipher; // hex
    } cases[] = {
        {std::string(8, '\0'), std::string(8, '\0'), "4EF997456198DD78"},
        {std::string(8, '\xff'), std::string(8, '\xff'), "51866FD5B85ECB8A"},
        {std::string("\x30\0\0\0\0\0\0\0", 8), std::string("\x10\0\0\0\0\0\0\x01", 8),
         "7D856F9A613063F2"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef", std::string(8, '\x11'), "61F9C3802281B096"},
        {"abcdefghijklmnopqrstuvwxyz", "BLOWFISH", "324ED0FEF413A203"},
    };
    // Held over the whole loop, because another blowfish_init in between would switch the schedule
    // that the next encipher or decipher uses.
    std::lock_guard<std::mutex> guard(blowfish_lock);
    for (const Case& c : cases) {
        const auto* plain = reinterpret_cast<const unsigned char*>(c.plain.data());
        uint32_t left = big_endian(plain);
        uint32_t right = big_endian(plain + 4);
        blowfish_init(c.key.data(), static_cast<int>(c.key.size()), 0);
        blowfish_encipher(&left, &right);
        char hex[17];
        snprintf(hex, sizeof(hex), "%08X%08X", left, right);
        EXPECT_STREQ(hex, c.cipher);
        // Both calls work in place, so deciphering the two words just produced must restore the
        // plain block.
        blowfish_decipher(&left, &right);
        EXPECT_EQ(left, big_endian(plain));
        EXPECT_EQ(right, big_endian(plain + 4));
    }
}

TEST(Blowfish, TextFormWritesTheRightWordFirstLowBitsFirst)
{
    // The enciphered block 324ED0FE F413A203 in the cookie alphabet.
    EXPECT_STREQ(encrypt("abcdefghijklmnopqrstuvwxyz", "BLOWFISH").get(), "16u2o1y1hHm.");
}

TEST(Blowfish, TextFormHasTwelveCharactersPerBlockAndIsDeterministic)
{
    struct Case {
        size_t length;
        // Each started block of 8 bytes gives 12 characters: 9 bytes make 2 blocks and 24
        // characters, 100 bytes make 13 blocks and 156.
        size_t expected;
    } cases[] = {{0, 0}, {1, 12}, {8, 12}, {9, 24}, {16, 24}, {17, 36}, {100, 156}};
    const char* alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (const Case& c : cases) {
        std::string text(c.length, 'u');
        HeapText first = encrypt("admin:secret", text);
        EXPECT_EQ(strlen(first.get()), c.expected) << c.length;
        EXPECT_EQ(strspn(first.get(), alphabet), c.expected) << c.length;
        EXPECT_STREQ(encrypt("admin:secret", text).get(), first.get()) << c.length;
    }
    EXPECT_STRNE(encrypt("admin:secret", "admin:secret").get(),
                 encrypt("admin:secreT", "admin:secret").get());
    // Identical blocks give identical characters: each block stands alone.
    HeapText repeated = encrypt("k", "abcdefghabcdefgh");
    EXPECT_EQ(std::string(repeated.get(), 12), std::string(repeated.get() + 12, 12));
}

TEST(Blowfish, DecryptReversesEncrypt)
{
    // Each text serves as its own key. The lengths cover a part of a block, exactly one block, and
    // 17 bytes, which fill two blocks and start a third.
    for (const char* text : {"a", "user:password", "exactly8", "0123456789abcdef0"}) {
        HeapText cipher = encrypt(text, text);
        EXPECT_STREQ(decrypt(text, cipher.get()).get(), text);
        EXPECT_STRNE(decrypt("another key", cipher.get()).get(), text);
    }
    EXPECT_STREQ(decrypt("k", "").get(), "");
    // Characters outside the alphabet read as its first one (value 0), and a
    // short last group as if filled with it.
    auto same_block = [](const char* text, const char* equivalent) {
        // Compares the eight bytes of the block and the one after them. memcmp is used because
        // deciphered bytes may include a NUL, where a string comparison would stop.
        return memcmp(decrypt("k", text).get(), decrypt("k", equivalent).get(), 9) == 0;
    };
    EXPECT_TRUE(same_block("!!!!!!!!!!!!", "............"));
    EXPECT_TRUE(same_block("abc", "abc........."));
}

TEST(Blowfish, KeyCacheFillsEmptySlotsThenReplacesTheFirst)
{
    // Must come before the guard below, since it takes the same lock.
    clear_key_cache();
    auto slot_key = [](int i) { return box[i] == nullptr ? std::string("-") : box[i]->key; };
    std::lock_guard<std::mutex> guard(blowfish_lock);
    blowfish_init("one", 3, 0);
    blowfish_init("two", 3, 0);
    blowfish_init("three", 5, 0);
    EXPECT_EQ(slot_key(0), "one");
    EXPECT_EQ(slot_key(1), "two");
    EXPECT_EQ(slot_key(2), "three");
    EXPECT_EQ(bf_P, box[2]->P);

    // The first three keys have filled the slots, so the fourth goes into slot 0 and the schedule
    // pointers move there.
    blowfish_init("four", 4, 0);
    EXPECT_EQ(slot_key(0), "four");
    EXPECT_EQ(bf_P, box[0]->P);
    EXPECT_EQ(bf_S, box[0]->S);

    // A hit only switches the schedule: slot 0 keeps the fourth key.
    BLOWFISH_BOX* second = box[1];
    blowfish_init("two", 3, 0);
    EXPECT_EQ(box[1], second);
    EXPECT_EQ(slot_key(0), "four");
    EXPECT_EQ(bf_P, second->P);
    EXPECT_EQ(bf_S, second->S);

    // The same text with another length is another key.
    blowfish_init("twofold", 3, 0);
    // Only the first three bytes of "twofold" count, so this is a hit on slot 1.
    EXPECT_EQ(bf_P, second->P);
    blowfish_init("two", 2, 0);
    // Length 2 makes the key "tw", which is a miss and replaces "four" in slot 0.
    EXPECT_EQ(slot_key(0), "tw");
    EXPECT_EQ(box[0]->length, 2);
}

TEST(Blowfish, ReplacedKeyGivesTheSameTextFormAsBefore)
{
    clear_key_cache();
    HeapText before = encrypt("first", "payload");
    // "first" sits in slot 0 and is pushed out by "fourth", so the last call has to build its
    // schedule again.
    for (const char* key : {"second", "third", "fourth", "fifth"})
        encrypt(key, "x");
    EXPECT_STREQ(encrypt("first", "payload").get(), before.get());
}

TEST(Blowfish, ConcurrentCallsWithManyKeysGiveTheSingleThreadedResults)
{
    // More keys than slots, so the threads keep replacing each other's schedules.
    const std::vector<std::string> keys = {"alpha", "beta", "gamma", "delta", "epsilon"};
    const std::string text = "user:a rather longer password";
    std::vector<std::string> expected;
    for (const std::string& key : keys)
        expected.push_back(encrypt(key, text).get());

    // The threads only count mismatches, so one expectation after the joins covers all 8 * 200 * 2
    // comparisons.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // Threads start at different keys and step through them: thread 3 in round 4 uses
                // key 7 % 5 = 2.
                size_t k = static_cast<size_t>(t + i) % keys.size();
                HeapText cipher = encrypt(keys[k], text);
                if (expected[k] != cipher.get()) wrong++;
                if (text != decrypt(keys[k], cipher.get()).get()) wrong++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Blowfish, FailedResultAllocationIsReportedAndFatal)
{
#ifdef ZV_SANITIZED
    GTEST_SKIP() << "needs real allocation failure";
#else
    CHILD_RESULT result = run_in_child([] {
        // About 48 MiB of text needs about 72 MiB of result.
        std::string text(48 << 20, 'x');
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        // Statuses 99 and 98 differ from the expected 1, so a failed setup and an allocation that
        // succeeded can be told apart. The first number in statm is the size of the address space
        // in pages.
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(99);
        fclose(statm);
        // The present size plus 16 MiB: small allocations still succeed, but the result of about
        // 72 MiB cannot.
        limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16 << 20);
        setrlimit(RLIMIT_AS, &limit);
        free(blowfish_encrypt("key", text.c_str()));
        _exit(98);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("MALLOC: MEMORY EXHAUSTED!: src/blowfish.cpp:"), std::string::npos)
        << result.err;
#endif
}

TEST(Md5, DigestsMatchRfc1321Vectors)
{
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        // Fed in uneven pieces: the digest must not depend on the split.
        MD5_CONTEXT context;
        md5_starts(&context);
        // Pieces grow as 1, 3, 5 and so on. The 26 letters go in as 1, 3, 5, 7, 9 and a last piece
        // cut to 1. An empty text makes no update at all.
        for (size_t at = 0, piece = 1; at < c.text.size(); at += piece, piece += 2)
            md5_update(&context, c.text.data() + at, std::min(piece, c.text.size() - at));
        unsigned char digest[MD5_DIGEST_BYTES];
        md5_finish(&context, digest);
        EXPECT_EQ(context.evp, nullptr);
        // Two digits for each byte and one terminator. Each snprintf below also writes a NUL,
        // which the next one overwrites.
        char hex[2 * MD5_DIGEST_BYTES + 1];
        for (int i = 0; i < MD5_DIGEST_BYTES; i++)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest) << c.text;
    }
}
