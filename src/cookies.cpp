#include "cookies.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "misc.h"

bool (*cookie_filter_check)(int direction, CONNECTION_T* connection,
                            CookieHeader& cookie) = nullptr;

namespace
{

// Servers write the expiry in the old Netscape form, with a two-digit year,
// or in the HTTP date form.
constexpr const char* EXPIRY_FORMATS[] = {
    "%a, %d-%b-%Y %H:%M:%S GMT",
    "%a, %d-%b-%y %H:%M:%S GMT",
    "%a, %d %b %Y %T GMT",
};
constexpr const char* EXPIRY_OUTPUT_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";
constexpr size_t EXPIRY_TEXT_MAX = 63;

bool parse_expiry(const std::string& text, struct tm* expiry)
{
    for (const char* format : EXPIRY_FORMATS) {
        struct tm parsed = {};
        if (strptime(text.c_str(), format, &parsed) != nullptr) {
            *expiry = parsed;
            return true;
        }
    }
    return false;
}

} // namespace

CookieHeader::CookieHeader(const std::string& value)
{
    Parse(value);
}

void CookieHeader::Parse(const std::string& value)
{
    expires_set = false;
    version = 0;
    pairs.clear();
    domain.clear();
    path.clear();
    expiry = {};
    if (value.empty()) return;

    char** pieces = string_break(value.c_str(), ';');
    for (char** piece = pieces; *piece != nullptr; ++piece) {
        const char* start = *piece + strspn(*piece, " \t$");
        const char* equals = strchr(start, '=');
        if (equals == nullptr || equals[1] == '\0') continue;
        std::string name(start, static_cast<size_t>(equals - start));
        std::string text(equals + 1);
        if (strcasecmp(name.c_str(), "version") == 0) {
            version = atoi(text.c_str());
        } else if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = text;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = text;
        } else if (strcasecmp(name.c_str(), "expires") == 0 && parse_expiry(text, &expiry)) {
            expires_set = true;
        } else {
            if (strcasecmp(name.c_str(), "expires") == 0)
                putlog(LOGLEVEL_WARNING, "failed to parse cookie expiry time: %s", text.c_str());
            pairs.emplace_back(std::move(name), std::move(text));
        }
    }
    array_free(pieces);
}

std::string CookieHeader::Build() const
{
    if (pairs.empty()) return "";
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty()) text += "; ";
        text += name + "=" + value;
    }
    if (!domain.empty()) text += "; domain=" + domain;
    if (!path.empty()) text += "; path=" + path;
    if (expires_set) {
        char stamp[EXPIRY_TEXT_MAX + 1];
        size_t length = strftime(stamp, sizeof(stamp), EXPIRY_OUTPUT_FORMAT, &expiry);
        text += "; expires=" + std::string(stamp, length);
    }
    if (version != 0) text += "; version=" + std::to_string(version);
    return text;
}
