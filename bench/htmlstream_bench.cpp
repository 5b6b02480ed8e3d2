// What the link parser costs next to relaying a page: a 1 MiB HTML page is
// fed to HTMLStream in 1 KiB and in 64 KiB pieces (with img and a callbacks
// registered, as the prefetch rules register them), and the same pieces are
// relayed through a socketpair (one write and the reads that drain it per
// piece, as the proxy moves a body). Prints the median CPU time of several
// runs and the ratio; then the parse time per MiB of 4 and 8 MiB pages. A
// MiB of the larger pages costs two to three times what one of the 1 MiB
// page does, so linear growth (the parser scans each byte once) shows as the
// 8 MiB page's time per MiB matching the 4 MiB page's.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "hstream.h"
#include "mem.h"

namespace
{

constexpr int RUNS = 15;
constexpr size_t MIB = 1 << 20;

std::string page(size_t size)
{
    std::string text = "<html><head><title>bench</title></head><body>\n";
    for (int n = 0; text.size() < size; n++) {
        std::string i = std::to_string(n);
        text += "<div class=\"item\"><a href=\"/page/" + i + ".html\">Item " + i +
                "</a> <img src=\"/img/" + i + ".png\" alt=\"picture " + i + "\"><!-- note " + i +
                " --><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
                "eiusmod tempor incididunt ut labore et dolore magna aliqua.</p></div>\n";
    }
    text.resize(size);
    return text;
}

int tags_seen = 0;

void count(HTMLStream*, htmlstream_node*, void*)
{
    tags_seen++;
}

// The thread's CPU time, user and system: on a busy machine the wall clock
// mostly measures the other processes.
double cpu_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double parse_time(const std::string& text, size_t piece)
{
    double start = cpu_seconds();
    auto* stream = new HTMLStream(text.size() + 1);
    stream->Callback("img", count, nullptr);
    stream->Callback("a", count, nullptr);
    for (size_t at = 0; at < text.size(); at += piece)
        stream->Add(text.data() + at, int(std::min(piece, text.size() - at)));
    stream->Add(nullptr, 0);
    delete stream;
    return cpu_seconds() - start;
}

double relay_time(const std::string& text, size_t piece)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int room = int(2 * piece);
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::vector<char> block(piece);
    double start = cpu_seconds();
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t length = std::min(piece, text.size() - at);
        if (write(fds[0], text.data() + at, length) != ssize_t(length)) return -1;
        for (size_t got = 0; got < length;) {
            ssize_t n = read(fds[1], block.data(), length - got);
            if (n <= 0) return -1;
            got += size_t(n);
        }
    }
    double took = cpu_seconds() - start;
    close(fds[0]);
    close(fds[1]);
    return took;
}

double measure(double (*run)(const std::string&, size_t), const std::string& text, size_t piece)
{
    std::vector<double> times;
    for (int i = 0; i < RUNS; i++)
        times.push_back(run(text, piece));
    return median(times);
}

} // namespace

int main()
{
    // As the daemon runs: large buffers are mapped, so they grow in place.
    allocator_tune();
    const std::string one = page(MIB);
    printf("1 MiB page, median of %d runs\n", RUNS);
    printf("%-8s %12s %12s %16s\n", "piece", "relay ms", "parse ms", "parse / relay");
    for (size_t piece : {size_t(1024), size_t(65536)}) {
        double relay = measure(relay_time, one, piece);
        double parse = measure(parse_time, one, piece);
        printf("%-8s %12.3f %12.3f %16.2f\n", piece == 1024 ? "1 KiB" : "64 KiB", relay * 1e3,
               parse * 1e3, parse / relay);
    }
    // Parsed in 64 KiB pieces; the daemon's parser stops at 4 MiB unless the
    // download buffer size is larger.
    double one_mib = measure(parse_time, one, 65536);
    double four_mib = measure(parse_time, page(4 * MIB), 65536) / 4;
    double eight_mib = measure(parse_time, page(8 * MIB), 65536) / 8;
    printf("parse per MiB of a 1 MiB page: %.3f ms\n", one_mib * 1e3);
    printf("parse per MiB of a 4 MiB page: %.3f ms (%.2f x that of 1 MiB)\n", four_mib * 1e3,
           four_mib / one_mib);
    printf("parse per MiB of an 8 MiB page: %.3f ms (%.2f x that of 4 MiB; linear: about 1)\n",
           eight_mib * 1e3, eight_mib / four_mib);
    printf("callbacks: %d\n", tags_seen);
    return 0;
}
