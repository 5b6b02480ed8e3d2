// What the link parser costs next to relaying a page: a 1 MiB HTML page is
// fed to HTMLStream in 1 KiB and in 64 KiB pieces (with img and a callbacks
// registered, as the prefetch rules register them), and the same pieces are
// relayed through a socketpair (one write and the reads that drain it per
// piece, as the proxy moves a body). Prints the median of several runs and
// the ratio; then the parse of 8 MiB, whose time per MiB should match 1 MiB
// (the parser scans each byte once).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hstream.h"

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

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double parse_time(const std::string& text, size_t piece)
{
    auto start = std::chrono::steady_clock::now();
    auto* stream = new HTMLStream(text.size() + 1);
    stream->Callback("img", count, nullptr);
    stream->Callback("a", count, nullptr);
    for (size_t at = 0; at < text.size(); at += piece)
        stream->Add(text.data() + at, int(std::min(piece, text.size() - at)));
    stream->Add(nullptr, 0);
    delete stream;
    return seconds_since(start);
}

double relay_time(const std::string& text, size_t piece)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int room = int(2 * piece);
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::vector<char> block(piece);
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t length = std::min(piece, text.size() - at);
        if (write(fds[0], text.data() + at, length) != ssize_t(length)) return -1;
        for (size_t got = 0; got < length;) {
            ssize_t n = read(fds[1], block.data(), length - got);
            if (n <= 0) return -1;
            got += size_t(n);
        }
    }
    double took = seconds_since(start);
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
    const std::string one = page(MIB);
    printf("1 MiB page, median of %d runs\n", RUNS);
    printf("%-8s %12s %12s %16s\n", "piece", "relay ms", "parse ms", "parse / relay");
    for (size_t piece : {size_t(1024), size_t(65536)}) {
        double relay = measure(relay_time, one, piece);
        double parse = measure(parse_time, one, piece);
        printf("%-8s %12.3f %12.3f %16.2f\n", piece == 1024 ? "1 KiB" : "64 KiB", relay * 1e3,
               parse * 1e3, parse / relay);
    }
    const std::string eight = page(8 * MIB);
    double per_mib_one = measure(parse_time, one, 65536);
    double per_mib_eight = measure(parse_time, eight, 65536) / 8;
    printf("parse per MiB: 1 MiB page %.3f ms, 8 MiB page %.3f ms (ratio %.2f)\n",
           per_mib_one * 1e3, per_mib_eight * 1e3, per_mib_eight / per_mib_one);
    printf("callbacks: %d\n", tags_seen);
    return 0;
}
