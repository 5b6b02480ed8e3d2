// Cookie header values: parsed into their pairs and attributes, and built
// back into text.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

struct CONNECTION_T;

// One Cookie or Set-Cookie value.
class CookieHeader
{
public:
    CookieHeader() = default;
    explicit CookieHeader(const std::string& value);

    void Parse(const std::string& value);
    // Pairs in their order, then domain, path, expires and version; empty
    // without pairs.
    std::string Build() const;

    bool expires_set = false;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;
    std::string path;
    struct tm expiry = {};
};

// The cookie rules' verdict on one cookie line: direction 0 for a response's
// Set-Cookie, 1 for a request's Cookie; true lets it pass. Null until the
// rules are loaded: every cookie passes.
extern bool (*cookie_filter_check)(int direction, CONNECTION_T* connection, CookieHeader& cookie);
