#include "logentry.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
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

// A record line is written piece by piece into a buffer made large enough
// first, as the printf format "%s" (a text up to a NUL), "%u", "%d", "%lld"
// and "%" PRIu64 would write them: lines are written for every request, and
// this is the cheaper way.
struct MILLIS {
    int value; // written as "%.3d"
};

// The most a number takes, sign included.
constexpr size_t NUMBER_ROOM = 21;

size_t piece_room(char)
{
    return 1;
}

size_t piece_room(const char* text)
{
    return strlen(text);
}

size_t piece_room(const std::string& text)
{
    return text.size();
}

template <typename NUMBER>
requires std::is_integral_v<NUMBER> size_t piece_room(NUMBER)
{
    return NUMBER_ROOM;
}

size_t piece_room(MILLIS)
{
    return NUMBER_ROOM;
}

void piece_put(char*& at, char c)
{
    *at++ = c;
}

void piece_put(char*& at, const char* text)
{
    size_t length = strlen(text);
    memcpy(at, text, length);
    at += length;
}

void piece_put(char*& at, const std::string& text)
{
    piece_put(at, text.c_str());
}

template <typename NUMBER>
requires std::is_integral_v<NUMBER>
void piece_put(char*& at, NUMBER value)
{
    at = std::to_chars(at, at + NUMBER_ROOM, value).ptr;
}

void piece_put(char*& at, MILLIS millis)
{
    if (millis.value >= 0 && millis.value < 10)
        piece_put(at, "00");
    else if (millis.value >= 0 && millis.value < 100)
        piece_put(at, '0');
    piece_put(at, millis.value);
}

// A thread's line of one kind: the buffer stays from one record to the
// next, so that a record costs no allocation.
struct RECORD_BUFFER {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// Room for the usual line; a buffer made larger for a long one is given
// back at the next record.
constexpr size_t RECORD_ROOM_USUAL = 1024;
constexpr size_t RECORD_ROOM_KEPT = 64 * 1024;

char* record_room(RECORD_BUFFER& buffer, size_t room)
{
    if (room > buffer.size || buffer.size > RECORD_ROOM_KEPT) {
        buffer.size = std::max(room, RECORD_ROOM_USUAL);
        buffer.data.reset(new char[buffer.size]);
    }
    return buffer.data.get();
}

template <typename... PIECES>
std::string_view record_line(RECORD_BUFFER& buffer, const PIECES&... pieces)
{
    char* line = record_room(buffer, (piece_room(pieces) + ...));
    char* at = line;
    (piece_put(at, pieces), ...);
    return {line, static_cast<size_t>(at - line)};
}

// Builds the line before it joins the file.
template <typename BUILD> void record_log_append(LogFile& log, BUILD build)
{
    // Set once at start-up: an unused log costs neither a line nor a lock.
    if (!log.used()) return;
    std::string_view line = build();
    log.Append(line.data(), line.size(), clock_now());
}

// The extended line's date.
const char* record_date(time_t when)
{
    thread_local SECOND_TEXT date;
    return second_text(&date, when, "[%d/%b/%Y:%H:%M:%S]");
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

std::string LogEntry::Build()
{
    return std::string(access_line());
}

std::string LogEntry::apache_Build()
{
    return std::string(extended_line());
}

std::string_view LogEntry::access_line()
{
    thread_local RECORD_BUFFER line;
    clock_timeval(&end);
    return record_line(line, '\n', static_cast<unsigned>(start.tv_sec), '.',
                       MILLIS{static_cast<int>(start.tv_usec / 1000)}, ' ',
                       timeval_diff_ms(&start, &end), ' ', client, ' ', cachecode(), '/', status,
                       ' ', size, ' ', method, ' ', url, ' ', username, ' ', peercode(), '/', peer,
                       ' ', mime);
}

std::string_view LogEntry::extended_line()
{
    thread_local RECORD_BUFFER line;
    clock_timeval(&end);
    return record_line(line, "\n\"", static_cast<unsigned>(start.tv_sec), '.',
                       MILLIS{static_cast<int>(start.tv_usec / 1000)}, '-', client_id, '-',
                       interface_ip, '-', interface_port, "\" ", timeval_diff_ms(&start, &end), ' ',
                       client, " \"", username, "\" \"", client_id, "\" ", record_date(end.tv_sec),
                       " \"", method, ' ', url, "\" ", status, ' ', size, " \"", referer, "\" \"",
                       useragent, "\" ", mime, " \"", filter_name, ' ', filter_reason, "\" \"",
                       profiles, "\" \"", interface_ip, ':', interface_port, '"');
}

void LogEntry::Write()
{
    record_log_append(access_log, [this] { return access_line(); });
}

void LogEntry::apache_Write()
{
    record_log_append(extended_log, [this] { return extended_line(); });
}

void logentry_request_rotation()
{
    access_log.RequestRotation();
    extended_log.RequestRotation();
}
