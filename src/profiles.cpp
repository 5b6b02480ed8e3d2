/*
 * Decides whether a rule's profile list fits a connection's, stopping at the first entry that
 * names one of its profiles.
 */
#include "profiles.h"

#include <algorithm>
#include <string_view>

bool profile_find(const StringList& connection_profiles, const StringList& rule_profiles)
{
    if (rule_profiles.empty()) return true;
    bool negated_seen = false;
    for (const std::string& entry : rule_profiles) {
        bool negated = !entry.empty() && entry[0] == '!';
        negated_seen = negated_seen || negated;
        // Runs for every rule of every request: no copy of the name.
        std::string_view name = std::string_view(entry).substr(negated ? 1 : 0);
        if (std::find(connection_profiles.begin(), connection_profiles.end(), name) !=
            connection_profiles.end())
            return !negated;
    }
    // For a connection with only "a", the list "!b" gives true and "b" gives false.
    return negated_seen;
}
