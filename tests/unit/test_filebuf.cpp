#include "filebuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"
#include "test_support.h"

namespace
{

std::string content(const Filebuf& buffer)
{
    return buffer.data == nullptr ? std::string() : std::string(buffer.data, buffer.size);
}

void set_content(Filebuf* buffer, const std::string& bytes)
{
    buffer->Resize(0);
    buffer->Add(bytes.data(), static_cast<int>(bytes.size()));
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// Bytes that deflate cannot shrink much, the same on every run.
std::string noise(size_t n)
{
    std::string bytes(n, '\0');
    uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string coded(const std::string& plain, int gzip)
{
    Filebuf buffer;
    set_content(&buffer, plain);
    EXPECT_EQ(buffer.Compress(gzip), 1);
    return content(buffer);
}

std::string le32(uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; i++)
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

uint32_t crc_of(const std::string& bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Runs a command on a file holding input ("{}" in command is its path) and
// returns what it printed; tool_status gets its exit status.
int tool_status = -1;
std::string tool(std::string command, const std::string& input)
{
    TempDir dir;
    write_file(dir.file("in.bin"), input);
    command.replace(command.find("{}"), 2, dir.file("in.bin"));
    command += " > " + dir.file("out.bin") + " 2>/dev/null";
    int status = system(command.c_str());
    tool_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return read_file(dir.file("out.bin"));
}

const char* const PY_INFLATE_RAW =
    "python3 -c 'import sys,zlib; "
    "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read(), -15))' {}";
const char* const PY_DEFLATE_ZLIB =
    "python3 -c 'import sys,zlib; "
    "sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\").read(), 6))' {}";
const char* const PY_DEFLATE_RAW =
    "python3 -c 'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
    "sys.stdout.buffer.write(c.compress(open(sys.argv[1],\"rb\").read())+c.flush())' {}";

// A gzip member with every optional header field around our deflate data;
// header_crc_delta spoils the header checksum.
std::string gzip_with_all_fields(const std::string& plain, int header_crc_delta)
{
    std::string member("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);
    member += std::string("\x06\x00"
                          "ab\x02\x00xy",
                          8);                 // FEXTRA: one 2-byte subfield
    member += std::string("name.txt\0", 9);   // FNAME
    member += std::string("a comment\0", 10); // FCOMMENT
    uint32_t header_crc = (crc_of(member) + header_crc_delta) & 0xffff;
    member += static_cast<char>(header_crc & 0xff);
    member += static_cast<char>(header_crc >> 8);
    member += coded(plain, 0);
    member += le32(crc_of(plain)) + le32(static_cast<uint32_t>(plain.size()));
    return member;
}

// 100 MiB of zeros as a gzip body of about 100 KiB.
const std::string& decode_bomb()
{
    static const std::string bomb = [] {
        Filebuf buffer;
        buffer.Resize(100 << 20);
        memset(buffer.data, 0, buffer.size);
        buffer.Compress(1);
        return content(buffer);
    }();
    return bomb;
}

#ifndef ZV_SANITIZED
// Limits the child's address space to what it uses now plus extra bytes.
void limit_address_space(size_t extra)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t used_kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) used_kib = std::stoul(line.substr(7));
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = used_kib * 1024 + extra;
    setrlimit(RLIMIT_AS, &limit);
}
#endif

} // namespace

TEST(FilebufCapacity, GrowsInWholeStepsAndShrinksOnlyPastOneStepUnused)
{
    struct Case {
        const char* name;
        std::function<void(Filebuf*)> steps;
        int size;
        unsigned capacity;
    } cases[] = {
        {"new buffer", [](Filebuf*) {}, 0, 0},
        {"resize 0 allocates nothing", [](Filebuf* b) { b->Resize(0); }, 0, 0},
        {"one byte", [](Filebuf* b) { b->Add("x", 1); }, 1, 65536},
        {"one step exactly", [](Filebuf* b) { b->Resize(65536); }, 65536, 65536},
        {"one byte past a step", [](Filebuf* b) { b->Resize(65537); }, 65537, 131072},
        {"add 1 then 65536",
         [](Filebuf* b) {
             b->Add("x", 1);
             b->Add(std::string(65536, 'y').data(), 65536);
         },
         65537, 131072},
        {"then resize 10 shrinks",
         [](Filebuf* b) {
             b->Resize(65537);
             b->Resize(10);
         },
         10, 65536},
        {"exactly one step unused stays",
         [](Filebuf* b) {
             b->Resize(131072);
             b->Resize(65536);
         },
         65536, 131072},
        {"one byte more than a step unused shrinks",
         [](Filebuf* b) {
             b->Resize(131072);
             b->Resize(65535);
         },
         65535, 65536},
        {"resize 0 keeps the storage",
         [](Filebuf* b) {
             b->Resize(200000);
             b->Resize(0);
         },
         0, 262144},
        {"trim everything keeps the storage",
         [](Filebuf* b) {
             b->Resize(200000);
             b->Trim(200000);
         },
         0, 262144},
        {"shorten to the size",
         [](Filebuf* b) {
             b->Add("hello", 5);
             b->Shorten();
         },
         5, 5},
        {"shorten then grow rounds again",
         [](Filebuf* b) {
             b->Add("hello", 5);
             b->Shorten();
             b->Add("!", 1);
         },
         6, 65536},
    };
    for (const auto& c : cases) {
        Filebuf buffer;
        c.steps(&buffer);
        EXPECT_EQ(buffer.size, c.size) << c.name;
        EXPECT_EQ(buffer.capacity, c.capacity) << c.name;
        EXPECT_EQ(buffer.data != nullptr, c.capacity != 0) << c.name;
    }
}

TEST(FilebufCapacity, AddKeepsEveryByteAcrossGrowth)
{
    std::string expected = noise(300000);
    Filebuf buffer;
    for (size_t at = 0; at < expected.size(); at += 7001) {
        size_t piece = std::min<size_t>(7001, expected.size() - at);
        buffer.Add(expected.data() + at, static_cast<int>(piece));
    }
    EXPECT_EQ(content(buffer), expected);
    EXPECT_EQ(buffer.capacity, 327680u);
}

TEST(FilebufCapacity, GrowthPastIntMaxIsAFatalAllocationFailure)
{
    CHILD_RESULT child = run_in_child([] {
        daemonize = 0;
        // A buffer claiming almost INT_MAX bytes: the check must come before
        // any allocation or copy.
        Filebuf buffer;
        buffer.data = static_cast<char*>(malloc(16));
        buffer.capacity = 16;
        buffer.size = INT_MAX - 10;
        buffer.Add(std::string(100, 'x').data(), 100);
        puts("survived");
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.out.find("Failed to allocate 2147549184 bytes of memory"), std::string::npos)
        << child.out;
    EXPECT_EQ(child.out.find("survived"), std::string::npos);
}

TEST(FilebufCapacity, FailedGrowthIsFatal)
{
#ifdef ZV_SANITIZED
    GTEST_SKIP() << "needs a real allocation failure";
#else
    CHILD_RESULT child = run_in_child([] {
        daemonize = 0;
        limit_address_space(64 << 20);
        Filebuf buffer;
        buffer.Resize(256 << 20);
        puts("survived");
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.out.find("Failed to allocate 268435456 bytes of memory"), std::string::npos)
        << child.out;
    EXPECT_EQ(child.out.find("survived"), std::string::npos);
#endif
}

TEST(FilebufEdit, TrimDropsLeadingBytesAndPastTheSizeIsFatal)
{
    Filebuf buffer;
    set_content(&buffer, "hello world");
    buffer.Trim(6);
    EXPECT_EQ(content(buffer), "world");
    buffer.Trim(0);
    EXPECT_EQ(content(buffer), "world");

    CHILD_RESULT child = run_in_child([] {
        daemonize = 0;
        Filebuf small;
        small.Add("abc", 3);
        small.Trim(4);
        puts("survived");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.out.find("ASSERTION:"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("survived"), std::string::npos);
}

TEST(FilebufEdit, ReplaceSplicesTextAndMovesTheTail)
{
    struct Case {
        const char* before;
        int from;
        int to;
        const char* text;
        const char* after;
    } cases[] = {
        {"hello world", 0, 5, "howdy", "howdy world"},            // same length
        {"hello world", 6, 11, "there, all", "hello there, all"}, // grows at the end
        {"hello world", 0, 5, "hi", "hi world"},                  // shrinks
        {"hello world", 5, 5, ",", "hello, world"},               // pure insertion
        {"hello world", 5, 11, "", "hello"},                      // pure deletion
        {"", 0, 0, "new", "new"},                                 // into an empty buffer
        {"", 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        Filebuf buffer;
        set_content(&buffer, c.before);
        buffer.Replace(c.from, c.to, c.text);
        EXPECT_EQ(content(buffer), c.after) << c.before << " [" << c.from << "," << c.to << ")";
    }
}

TEST(FilebufEdit, ReplaceThatShrinksTheStorageKeepsTheTail)
{
    // 200000 bytes (capacity 262144) down to 50001 bytes: the storage is
    // reallocated to 65536, so the tail must already be in place.
    std::string original = noise(200000);
    Filebuf buffer;
    set_content(&buffer, original);
    buffer.Replace(0, 150000, "x");
    EXPECT_EQ(buffer.capacity, 65536u);
    EXPECT_EQ(content(buffer), "x" + original.substr(150000));
}

TEST(FilebufEdit, SwapTakesTheOtherContentAndLeavesItEmpty)
{
    Filebuf mine;
    set_content(&mine, "mine");
    mine.type = xstrdup("text/html");
    auto* other = new Filebuf;
    set_content(other, noise(70000));
    char* other_data = other->data;

    mine.Swap(other);
    EXPECT_EQ(mine.data, other_data);
    EXPECT_EQ(mine.size, 70000);
    EXPECT_EQ(mine.capacity, 131072u);
    EXPECT_STREQ(mine.type, "text/html"); // the type stays with its owner
    EXPECT_EQ(other->data, nullptr);
    EXPECT_EQ(other->size, 0);
    EXPECT_EQ(other->capacity, 0u);
    delete other;

    mine.Swap(nullptr);
    EXPECT_EQ(mine.data, nullptr);
    EXPECT_EQ(mine.size, 0);
    EXPECT_EQ(mine.capacity, 0u);
}

TEST(FilebufLease, SpareComesBackEmptyAndANestedUseGetsItsOwn)
{
    Filebuf* first = nullptr;
    {
        FilebufLease outer;
        first = outer.get();
        outer->Add("outer", 5);
        outer->type = xstrdup("text/plain");
        FilebufLease inner;
        EXPECT_NE(inner.get(), outer.get());
        inner->Add("inner", 5);
        EXPECT_EQ(content(*outer.get()), "outer");
    }
    {
        FilebufLease again;
        EXPECT_EQ(again.get(), first);
        EXPECT_EQ(again->size, 0);
        EXPECT_EQ(again->type, nullptr);
        EXPECT_EQ(again->capacity, 65536u); // one step is kept
        again->Resize(200000);
    }
    FilebufLease after_growth;
    EXPECT_EQ(after_growth->capacity, 0u); // more than one step is not
    // Each thread has a spare of its own.
    Filebuf* other = nullptr;
    std::thread([&] {
        FilebufLease there;
        other = there.get();
    }).join();
    EXPECT_NE(other, after_growth.get());
}

TEST(FilebufEdit, DupCopiesExactly)
{
    Filebuf empty;
    empty.Resize(100);
    empty.Resize(0);
    Filebuf* copy = empty.Dup();
    EXPECT_EQ(copy->data, nullptr);
    EXPECT_EQ(copy->size, 0);
    EXPECT_EQ(copy->capacity, 0u);
    delete copy;

    Filebuf five;
    set_content(&five, std::string("he\0lo", 5));
    five.type = xstrdup("text/plain");
    copy = five.Dup();
    EXPECT_EQ(copy->capacity, 5u);
    EXPECT_EQ(content(*copy), std::string("he\0lo", 5));
    EXPECT_NE(copy->data, five.data);
    EXPECT_EQ(copy->type, nullptr);
    delete copy;
}

TEST(FilebufEdit, AddfCutsAt8191BytesWithoutANul)
{
    Filebuf buffer;
    buffer.Addf("%d-%s", 42, "x");
    EXPECT_EQ(content(buffer), "42-x");

    std::string long_text(10000, 'x');
    buffer.Resize(0);
    buffer.Addf("%s", long_text.c_str());
    EXPECT_EQ(buffer.size, 8191);
    EXPECT_EQ(content(buffer), long_text.substr(0, 8191));

    std::string fits(8191, 'y');
    buffer.Resize(0);
    buffer.Add("ab", 2);
    buffer.Addf("%s", fits.c_str());
    EXPECT_EQ(content(buffer), "ab" + fits);
}

TEST(FilebufEdit, ToStackSplitsAtNewlines)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\nb", {"a", "b"}},
        {"single", {"single"}},
        {"\n", {""}},
        {"", {""}},
        {std::string("ab\0cd\nef", 8), {"ab", "ef"}}, // a NUL ends that line's text
    };
    for (const auto& c : cases) {
        Filebuf buffer;
        buffer.Resize(1); // storage even for the empty text
        set_content(&buffer, c.text);
        STACK_T* first = buffer.to_stack();
        std::vector<std::string> lines;
        const STACK_T* previous = nullptr;
        for (const STACK_T* line = first; line != nullptr; line = line->next) {
            EXPECT_EQ(line->prev, previous);
            lines.push_back(line->line);
            previous = line;
        }
        EXPECT_EQ(lines, c.lines) << to_hex(c.text);
        stack_free(first);
    }
    Filebuf no_storage;
    EXPECT_EQ(no_storage.to_stack(), nullptr);
}

TEST(FilebufFile, SaveTruncatesAndReadAppendsInBlocks)
{
    TempDir dir;
    std::string path = dir.file("body");
    static int open_flags;
    static mode_t open_mode;
    syscalls.open = [](const char* p, int flags, mode_t mode) {
        open_flags = flags;
        open_mode = mode;
        return ::open(p, flags, mode);
    };

    Filebuf buffer;
    std::string long_text = noise(100000);
    set_content(&buffer, long_text);
    EXPECT_EQ(buffer.Save(path.c_str()), 100000);
    set_content(&buffer, "short");
    EXPECT_EQ(buffer.Save(path.c_str()), 5);
    int save_flags = open_flags;
    mode_t save_mode = open_mode;
    EXPECT_EQ(read_file(path), "short");

    write_file(path, long_text);
    int saved_blocksize = BLOCKSIZE;
    BLOCKSIZE = 7;
    Filebuf loaded;
    loaded.Add("head:", 5);
    int appended = loaded.Read(path.c_str());
    BLOCKSIZE = saved_blocksize;
    int read_flags = open_flags;
    syscalls_reset();

    EXPECT_EQ(save_flags & (O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC),
              O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_EQ(save_mode, 0644u);
    EXPECT_EQ(read_flags & (O_ACCMODE | O_CLOEXEC), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(appended, 100000);
    EXPECT_EQ(content(loaded), "head:" + long_text);

    EXPECT_EQ(loaded.Read(dir.file("missing").c_str()), -1);
    EXPECT_EQ(loaded.size, 100005);
    EXPECT_EQ(buffer.Save(dir.file("no/such/dir").c_str()), -1);
}

TEST(FilebufFile, SaveToADescriptorWritesEverythingDespiteInterruptedWrites)
{
    // A pipe drained slowly while a timer interrupts the blocked writer: each
    // write returns a part (or EINTR), and Save must go on to the end.
    CHILD_RESULT child = run_in_child([] {
        static std::atomic<int> interrupts{0};
        struct sigaction action {
        };
        action.sa_handler = [](int) { interrupts++; };
        sigaction(SIGALRM, &action, nullptr); // no SA_RESTART
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) _exit(3);
        std::string body = noise(1 << 20);
        std::string received;
        std::thread reader([&] {
            sigset_t alarm_only;
            sigemptyset(&alarm_only);
            sigaddset(&alarm_only, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
            char chunk[4096];
            for (;;) {
                ssize_t n = read(fds[0], chunk, sizeof(chunk));
                if (n <= 0) break;
                received.append(chunk, n);
                usleep(200);
            }
        });
        struct itimerval every_ms = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
        Filebuf buffer;
        set_content(&buffer, body);
        int written = buffer.Save(fds[1]);
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        close(fds[1]);
        reader.join();
        printf("written=%d same=%d interrupted=%d\n", written, received == body ? 1 : 0,
               interrupts.load() > 0 ? 1 : 0);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "written=1048576 same=1 interrupted=1\n");
}

TEST(FilebufCoding, CompressGivesTheExactBytes)
{
    struct Case {
        std::string plain;
        int gzip;
        const char* hex;
    } cases[] = {
        {"", 1,
         "1f8b0800000000000003"
         "0300"
         "0000000000000000"},
        {"hello", 1, "1f8b0800000000000003cb48cdc9c9070086a6103605000000"},
        {"hello", 0, "cb48cdc9c90700"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(coded(c.plain, c.gzip)), c.hex) << c.plain;
}

TEST(FilebufCoding, RoundTripsGiveBackTheSameBytes)
{
    std::string samples[] = {"", "hello", std::string("a\0b\0\n", 5), std::string(200000, 'z'),
                             noise(1 << 20)};
    for (int gzip : {1, 0}) {
        for (const auto& plain : samples) {
            Filebuf buffer;
            set_content(&buffer, plain);
            buffer.type = xstrdup("text/html");
            ASSERT_EQ(buffer.Compress(gzip), 1);
            ASSERT_EQ(buffer.Uncompress(gzip), 1) << gzip << " " << plain.size();
            EXPECT_EQ(content(buffer), plain) << gzip << " " << plain.size();
            EXPECT_STREQ(buffer.type, "text/html");
        }
    }
}

TEST(FilebufCoding, OurCodingsDecodeWithGzipAndPython)
{
    std::string plain = noise(50000) + std::string(50000, 'a');
    EXPECT_EQ(tool("gzip -dc {}", coded(plain, 1)), plain);
    EXPECT_EQ(tool_status, 0);
    EXPECT_EQ(tool(PY_INFLATE_RAW, coded(plain, 0)), plain);
    EXPECT_EQ(tool_status, 0);
}

TEST(FilebufCoding, DecodesWhatGzipAndPythonMake)
{
    std::string plain = noise(30000) + std::string(70000, 'b');
    struct Case {
        const char* name;
        std::string coded;
        const char* content_encoding;
    } cases[] = {
        {"gzip -c with a file name", tool("gzip -c {}", plain), "gzip"},
        {"gzip -n", tool("gzip -9 -n -c {}", plain), "gzip"},
        {"gzip -1 as x-gzip", tool("gzip -1 -c {}", plain), "x-gzip"},
        {"python zlib-wrapped deflate", tool(PY_DEFLATE_ZLIB, plain), "deflate"},
        {"python raw deflate", tool(PY_DEFLATE_RAW, plain), "Deflate"},
    };
    for (const auto& c : cases) {
        ASSERT_GT(c.coded.size(), 18u) << c.name;
        Filebuf buffer;
        set_content(&buffer, c.coded);
        EXPECT_EQ(buffer.DecodeAs(c.content_encoding), 1) << c.name;
        EXPECT_EQ(content(buffer), plain) << c.name;
    }
    // The file-name form really carries FNAME.
    EXPECT_EQ(cases[0].coded[3] & 0x08, 0x08);

    Filebuf raw_only;
    set_content(&raw_only, cases[3].coded);
    EXPECT_EQ(raw_only.Uncompress(0), 0) << "gzip 0 is bare deflate only";
    set_content(&raw_only, cases[4].coded);
    EXPECT_EQ(raw_only.Uncompress(0), 1);
    EXPECT_EQ(content(raw_only), plain);
}

TEST(FilebufCoding, GzipHeaderFieldsAreReadAndChecked)
{
    std::string plain = "every optional header field";
    Filebuf buffer;
    set_content(&buffer, gzip_with_all_fields(plain, 0));
    EXPECT_EQ(buffer.Uncompress(1), 1);
    EXPECT_EQ(content(buffer), plain);

    std::string reserved_flag = coded(plain, 1);
    reserved_flag[3] = '\x20';
    std::string bad_method = coded(plain, 1);
    bad_method[2] = '\x07';
    std::string bad_magic = coded(plain, 1);
    bad_magic[1] = '\x8c';
    for (const auto& bad : {gzip_with_all_fields(plain, 1), reserved_flag, bad_method, bad_magic}) {
        CapturedLog log(LOGLEVEL_DEBUG);
        set_content(&buffer, bad);
        EXPECT_EQ(buffer.Uncompress(1), 0) << to_hex(bad.substr(0, 10));
        EXPECT_EQ(content(buffer), bad);
        EXPECT_TRUE(log.has("error: zlib: data error\n")) << log.text();
    }
}

TEST(FilebufCoding, DamagedGzipFailsAndKeepsTheContent)
{
    std::string plain = noise(20000);
    std::string good = coded(plain, 1);
    std::string bad_crc = good;
    bad_crc[good.size() - 8] ^= 1;
    std::string bad_length = good;
    bad_length[good.size() - 4] ^= 1;
    std::string trailing_garbage = good + "garbage";
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"corrupted CRC", bad_crc, "error: zlib: data error\n"},
        {"corrupted length", bad_length, "error: zlib: data error\n"},
        {"cut short", good.substr(0, good.size() - 100), "error: zlib: buffer error\n"},
        {"no trailer", good.substr(0, good.size() - 8), "error: zlib: buffer error\n"},
        {"garbage after the member", trailing_garbage, "error: zlib: data error\n"},
    };
    for (const auto& c : cases) {
        CapturedLog log(LOGLEVEL_DEBUG);
        Filebuf buffer;
        set_content(&buffer, c.bytes);
        EXPECT_EQ(buffer.Uncompress(1), 0) << c.name;
        EXPECT_EQ(content(buffer), c.bytes) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << ": " << log.text();
    }
}

TEST(FilebufCoding, ShortGzipFailsSilently)
{
    CapturedLog log(LOGLEVEL_DEBUG);
    Filebuf buffer;
    set_content(&buffer, coded("", 1).substr(0, 17));
    EXPECT_EQ(buffer.Uncompress(1), 0);
    EXPECT_EQ(buffer.size, 17);
    EXPECT_EQ(log.text(), "");
}

TEST(FilebufCoding, GzipMembersInSeriesDecodeWhole)
{
    Filebuf buffer;
    set_content(&buffer, coded("first, ", 1) + coded("", 1) + coded("second", 1));
    EXPECT_EQ(buffer.Uncompress(1), 1);
    EXPECT_EQ(content(buffer), "first, second");
}

TEST(FilebufCoding, RawDeflateMustEndWithTheStream)
{
    std::string raw = coded(noise(5000), 0);
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"empty", "", "error: zlib: buffer error\n"},
        {"cut short", raw.substr(0, raw.size() / 2), "error: zlib: buffer error\n"},
        {"bytes after the end", raw + "x", "error: zlib: data error\n"},
        {"not deflate", std::string(40, '\xff'), "error: zlib: data error\n"},
    };
    for (const auto& c : cases) {
        CapturedLog log(LOGLEVEL_DEBUG);
        Filebuf buffer;
        set_content(&buffer, c.bytes);
        EXPECT_EQ(buffer.Uncompress(0), 0) << c.name;
        EXPECT_EQ(content(buffer), c.bytes) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << ": " << log.text();
    }
}

TEST(FilebufCoding, DecodingStopsAtTheLimit)
{
    std::string plain(100000, 'q');
    for (int gzip : {1, 0}) {
        Filebuf buffer;
        set_content(&buffer, coded(plain, gzip));
        EXPECT_EQ(buffer.Uncompress(gzip, plain.size()), 1) << "exactly the limit is kept";
        EXPECT_EQ(content(buffer), plain);

        CapturedLog log(LOGLEVEL_DEBUG);
        std::string small = coded(plain, gzip);
        set_content(&buffer, small);
        EXPECT_EQ(buffer.Uncompress(gzip, plain.size() - 1), 0);
        EXPECT_EQ(content(buffer), small);
        EXPECT_TRUE(log.has("error: decoded body exceeds the limit of 99999 bytes\n"))
            << log.text();
    }
    Filebuf deflate;
    set_content(&deflate, tool(PY_DEFLATE_ZLIB, plain));
    EXPECT_EQ(deflate.DecodeAs("deflate", 1000), 0);
}

TEST(FilebufCoding, DecodeBombStopsAtTheLimit)
{
    CapturedLog log(LOGLEVEL_DEBUG);
    Filebuf buffer;
    set_content(&buffer, decode_bomb());
    EXPECT_LT(buffer.size, 200000);
    EXPECT_EQ(buffer.Uncompress(1, 8 << 20), 0);
    EXPECT_EQ(content(buffer), decode_bomb());
    EXPECT_TRUE(log.has("error: decoded body exceeds the limit of 8388608 bytes\n")) << log.text();
}

TEST(FilebufCoding, DecodeBombNeverGrowsMemoryPastTheDefaultLimit)
{
#ifdef ZV_SANITIZED
    GTEST_SKIP() << "needs a real address-space limit";
#else
    const std::string& bomb = decode_bomb();
    auto decode_with_room = [&](uint64_t limit) {
        return run_in_child([&] {
            daemonize = 0;
            limit_address_space(96 << 20);
            Filebuf buffer;
            set_content(&buffer, bomb);
            printf("result=%d\n", buffer.Uncompress(1, limit));
        });
    };
    CHILD_RESULT capped = decode_with_room(DECODE_LIMIT_DEFAULT);
    EXPECT_EQ(capped.status, 0);
    EXPECT_NE(capped.out.find("error: decoded body exceeds the limit of 67108864 bytes\n"),
              std::string::npos)
        << capped.out;
    EXPECT_NE(capped.out.find("result=0"), std::string::npos) << capped.out;
    // The same room is too small without the cap: the limit above is what held.
    CHILD_RESULT uncapped = decode_with_room(200 << 20);
    EXPECT_EQ(uncapped.status, 1);
    EXPECT_NE(uncapped.out.find("Failed to allocate"), std::string::npos) << uncapped.out;
#endif
}

TEST(FilebufCoding, ZlibErrorMessages)
{
    struct Case {
        int code;
        const char* line;
    } cases[] = {
        {Z_NEED_DICT, "error: zlib: dictionary error\n"},
        {Z_BUF_ERROR, "error: zlib: buffer error\n"},
        {Z_MEM_ERROR, "error: zlib: memory error\n"},
        {Z_DATA_ERROR, "error: zlib: data error\n"},
        {Z_STREAM_ERROR, "error: zlib: stream error\n"},
        {0, "error: zlib: unknown error 0\n"},
        {-6, "error: zlib: unknown error -6\n"},
    };
    for (const auto& c : cases) {
        CapturedLog log(LOGLEVEL_DEBUG);
        zlib_error(c.code);
        std::string text = log.text();
        EXPECT_EQ(text.substr(text.find("] ") + 2), c.line) << c.code;
    }
}

TEST(FilebufEncoding, ChoosesGzipBeforeDeflateAndSkipsRefusedCodings)
{
    struct Case {
        const char* accept_encoding;
        const char* coding;
    } cases[] = {
        {"deflate, gzip", "gzip"},
        {"GZIP", "gzip"},
        {"x-gzip", "gzip"},
        {"deflate", "deflate"},
        {"gzip, deflate, br", "gzip"},
        {"identity", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
        {"gzip;q=0, deflate", "deflate"},
        {"gzip; q=0.000, deflate;q=0.5", "deflate"},
        {"gzip;Q=0.", nullptr},
        {"gzip;q=0,deflate;q=0", nullptr},
        {"gzip;level=1;q=0", nullptr},
        {"gzip;q=0.001", "gzip"},
        {"gzip;q=1", "gzip"},
        {"gzip;q=0, x-gzip", "gzip"},
    };
    for (const auto& c : cases) {
        const char* chosen = encoding_choose(c.accept_encoding);
        if (c.coding == nullptr)
            EXPECT_EQ(chosen, nullptr) << c.accept_encoding;
        else
            EXPECT_STREQ(chosen, c.coding) << c.accept_encoding;
    }
}

TEST(FilebufEncoding, EncodeForCodesWithTheChosenCoding)
{
    std::string plain = "<html>" + std::string(5000, 'w') + "</html>";
    struct Case {
        const char* accept_encoding;
        const char* coding;
        int gzip;
    } cases[] = {{"deflate, gzip", "gzip", 1}, {"deflate", "deflate", 0}};
    for (const auto& c : cases) {
        CapturedLog log(LOGLEVEL_DEBUG);
        Filebuf buffer;
        set_content(&buffer, plain);
        EXPECT_STREQ(buffer.EncodeFor(c.accept_encoding), c.coding);
        EXPECT_TRUE(log.has(std::string("debug: ") + c.coding + " encoded file\n")) << log.text();
        EXPECT_EQ(content(buffer), coded(plain, c.gzip));
    }
    CapturedLog log(LOGLEVEL_DEBUG);
    Filebuf buffer;
    set_content(&buffer, plain);
    EXPECT_EQ(buffer.EncodeFor("identity"), nullptr);
    EXPECT_EQ(content(buffer), plain);
    EXPECT_EQ(log.text(), "");
}

TEST(FilebufEncoding, DecodeAsLogsWhatItDid)
{
    std::string plain = "decoded body";
    struct Case {
        const char* content_encoding;
        std::string bytes;
        int result;
        const char* line;
    } cases[] = {
        {"gzip", coded(plain, 1), 1, "debug: decompressed gzip encoded file\n"},
        {"deflate", coded(plain, 0), 1, "debug: decompressed deflate encoded file\n"},
        {"GZIP", coded(plain, 0), 0, "error: failed to decompress gzip encoded content\n"},
        {"deflate", coded(plain, 1), 0, "error: failed to decompress deflate encoded content\n"},
        {"br", coded(plain, 1), 0, "warning: unhandled content encoding: br\n"},
    };
    for (const auto& c : cases) {
        CapturedLog log(LOGLEVEL_DEBUG);
        Filebuf buffer;
        set_content(&buffer, c.bytes);
        EXPECT_EQ(buffer.DecodeAs(c.content_encoding), c.result) << c.content_encoding;
        EXPECT_EQ(content(buffer), c.result ? plain : c.bytes) << c.content_encoding;
        EXPECT_TRUE(log.has(c.line)) << c.content_encoding << ": " << log.text();
    }
}
