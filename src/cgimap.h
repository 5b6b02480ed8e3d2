// The arguments of a web-interface request (its query or its form body):
// names and values url-decoded.
#pragma once

#include <map>
#include <string>

class CGIMap
{
public:
    explicit CGIMap(const char* text = nullptr) { parse(text); }

    // Adds the name=value pairs of text, split at '&'; the last '=' of a
    // pair splits it, a pair without '=' adds nothing, a later name
    // overwrites an earlier one. NULL or empty text adds nothing.
    void parse(const char* text);

    // An absent name reads as "" (and is added).
    std::string& operator[](const std::string& name) { return values[name]; }
    // The same without adding it.
    const std::string& get(const std::string& name) const;
    bool has(const std::string& name) const { return values.count(name) != 0; }
    size_t size() const { return values.size(); }

private:
    void pair_add(const char* begin, const char* equals, const char* end);

    std::map<std::string, std::string> values;
};

// The text with the value of every argument named "password" replaced by
// "********", for log lines.
std::string cgi_arguments_masked(const char* text);

// A numeric argument: -1 for "", else its decimal value (0 without a number).
int xatoi(const std::string& text);
