// Both head parsers, the copy and the writer on arbitrary text: no crash, no
// read past the end, every head they accept names a clean host and port, a
// head with a bare CR or an oversized length is flagged malformed, and
// nothing from the input can add or split a line of what the writer sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "misc.h"

namespace
{

bool host_is_clean(const char* host)
{
    if (host == nullptr) return true;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host); *c; ++c) {
        if (*c <= 0x20 || *c == 0x7f || (*c >= 'A' && *c <= 'Z') || strchr("/\\?#@", *c))
            return false;
    }
    return true;
}

bool has_bare_cr(const char* text)
{
    for (const char* c = text; *c; ++c) {
        if (*c == '\r' && c[1] != '\n' && c[1] != '\0') return true;
    }
    return false;
}

// Every CR is followed by LF and every LF preceded by CR, and the text ends
// with the blank line.
bool lines_are_whole(const Filebuf& out)
{
    std::string text(out.data, static_cast<size_t>(out.size));
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0 &&
           text.find("\r\n\r\n") == text.size() - 4;
}

void check(HEADER* head, size_t input_size)
{
    if (head == nullptr) return;
    bool request = head->type != HEADER_RESPONSE;
    if (!host_is_clean(head->host)) abort();
    if (request && !(head->flags & HEADER_DEFAULTPORT) && head->host != nullptr &&
        (head->port < 1 || head->port > 65535))
        abort();
    if (head->raw == nullptr || (request && strlen(head->raw) > input_size)) abort();
    if ((head->flags & HEADER_LENGTH) && head->chunked && !request) abort();
    bool malformed = head->flags & HEADER_MALFORMED;
    if ((head->flags & HEADER_LENGTH) && !malformed &&
        head->content_length > static_cast<uint64_t>(BODY_SIZE_MAX))
        abort();
    // An HTTP/0.9 answer has no head of its own: its raw text is made up.
    if ((request || head->version != 0) && !malformed && has_bare_cr(head->raw)) abort();
    if (request && head->host_header != nullptr) {
        std::string host(head->host_header);
        if (isip_alias(host.substr(0, host.find(':')).c_str())) abort();
    }

    HEADER* copy = http_header_dup(head);
    CONNECTION_T connection;
    connection.request = copy;
    // 3 stands for any other mode: the common lines only.
    const int modes[] = {HEADER_MODE_SERVER, HEADER_MODE_PARENT, HEADER_MODE_CLIENT, 3};
    for (int mode : modes) {
        Filebuf out;
        header_send_filebuf(&out, copy, &connection, mode);
        if (!lines_are_whole(out)) abort();
    }
    connection.request = nullptr;
    http_header_free(copy);
    header_masked(head->raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    HEADER* request = http_header_parse_request(text.c_str());
    check(request, text.size());
    http_header_free(request);
    HEADER* response = http_header_parse_response(text.c_str());
    check(response, text.size());
    http_header_free(response);
    header_length(text.c_str(), static_cast<unsigned>(size));
    header_type(text.c_str(), static_cast<unsigned>(size));
    return 0;
}
