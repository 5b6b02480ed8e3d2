#include "logentry.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "log.h"
#include "misc.h"
#include "seams.h"

char slogfile[256] = "";
char elogfile[256] = "";
int slogfd = -1;
int elogfd = -1;
int slogflg = 0;
int elogflg = 0;
pthread_mutex_t slogfile_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t elogfile_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// The last field has no closing quote; readers of existing logs expect it so.
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
    "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
    "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

namespace
{

constexpr const char* cache_names[] = {
    "TCP_HIT",          "TCP_MISS",         "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",      "TCP_IMS_MISS",     "TCP_DENIED",
    "UDP_HIT",          "UDP_MISS",         "UDP_HIT_OBJ",
    "UDP_DENIED",       "UDP_INVALID",
};

constexpr const char* peer_names[] = {
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

// Names are numbered from 1.
template <size_t N>
const char* code_name(const char* const (&names)[N], int code, const char* other)
{
    if (code < 1 || static_cast<size_t>(code) > N) return other;
    return names[code - 1];
}

LogFile access_log(slogfile, &slogfd, &slogflg, &slogfile_lock, access_legend);
LogFile extended_log(elogfile, &elogfd, &elogflg, &elogfile_lock, apache_legend);

// A record line is built by appending its pieces, as the printf format
// "%s" (a text up to a NUL), "%u", "%d", "%lld" and "%" PRIu64 would write
// them: lines are written for every request, and this is the cheaper way.
struct MILLIS {
    int value; // written as "%.3d"
};

void piece_append(std::string& line, char c)
{
    line.push_back(c);
}

void piece_append(std::string& line, const char* text)
{
    line.append(text);
}

void piece_append(std::string& line, const std::string& text)
{
    line.append(text.c_str());
}

template <typename NUMBER>
requires std::is_integral_v<NUMBER>
void piece_append(std::string& line, NUMBER value)
{
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, written.ptr);
}

void piece_append(std::string& line, MILLIS millis)
{
    if (millis.value >= 0 && millis.value < 10)
        line.append("00");
    else if (millis.value >= 0 && millis.value < 100)
        line.push_back('0');
    piece_append(line, millis.value);
}

template <typename... PIECES> std::string record_line(size_t capacity, const PIECES&... pieces)
{
    std::string line;
    line.reserve(capacity);
    (piece_append(line, pieces), ...);
    return line;
}

// Builds the line before it joins the file.
template <typename BUILD> void record_log_append(LogFile& log, BUILD build)
{
    // Set once at start-up: an unused log costs neither a line nor a lock.
    if (!log.used()) return;
    std::string line = build();
    log.Append(line.data(), line.size(), clock_now());
}

} // namespace

LogEntry::LogEntry() : client("-"), username("-"), useragent("-"), referer("-")
{
    Reset();
}

void LogEntry::Reset()
{
    cache_code = 0;
    peer_code = 0;
    clock_timeval(&start);
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    // Headers of the previous request on the connection must not be logged
    // for a request that does not carry them.
    useragent = "-";
    referer = "-";
    filter_name = "-";
    filter_reason = "-";
    profiles = "-";
}

const char* LogEntry::cachecode() const
{
    return code_name(cache_names, cache_code, "UNSPECIFIED");
}

const char* LogEntry::peercode() const
{
    return code_name(peer_names, peer_code, "NONE");
}

size_t LogEntry::line_capacity() const
{
    // The interface appears twice in the extended line.
    const std::string* texts[] = {&client,         &method,        &url,           &username,
                                  &peer,           &mime,          &useragent,     &referer,
                                  &filter_name,    &filter_reason, &profiles,      &interface_ip,
                                  &interface_port, &interface_ip,  &interface_port};
    size_t length = 1023;
    for (const std::string* text : texts)
        length += text->size();
    return length;
}

std::string LogEntry::Build()
{
    clock_timeval(&end);
    return record_line(line_capacity(), '\n', static_cast<unsigned>(start.tv_sec), '.',
                       MILLIS{static_cast<int>(start.tv_usec / 1000)}, ' ',
                       timeval_diff_ms(&start, &end), ' ', client, ' ', cachecode(), '/', status,
                       ' ', size, ' ', method, ' ', url, ' ', username, ' ', peercode(), '/', peer,
                       ' ', mime);
}

std::string LogEntry::apache_Build()
{
    clock_timeval(&end);
    time_t now = end.tv_sec;
    struct tm local;
    local_time(now, &local);
    char date[64];
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &local);

    return record_line(line_capacity(), "\n\"", static_cast<unsigned>(start.tv_sec), '.',
                       MILLIS{static_cast<int>(start.tv_usec / 1000)}, '-', client_id, '-',
                       interface_ip, '-', interface_port, "\" ", timeval_diff_ms(&start, &end), ' ',
                       client, " \"", username, "\" \"", client_id, "\" ", date, " \"", method, ' ',
                       url, "\" ", status, ' ', size, " \"", referer, "\" \"", useragent, "\" ",
                       mime, " \"", filter_name, ' ', filter_reason, "\" \"", profiles, "\" \"",
                       interface_ip, ':', interface_port, '"');
}

void LogEntry::Write()
{
    record_log_append(access_log, [this] { return Build(); });
}

void LogEntry::apache_Write()
{
    record_log_append(extended_log, [this] { return apache_Build(); });
}

void logentry_request_rotation()
{
    access_log.RequestRotation();
    extended_log.RequestRotation();
}
