#include "profiles.h"

#include <gtest/gtest.h>

namespace
{

struct PROFILE_CASE {
    std::string rule;       // comma list, as configured
    std::string connection; // comma list
    bool fits;
};

} // namespace

TEST(ProfileFind, TheFirstEntryNamingAConnectionProfileDecides)
{
    const PROFILE_CASE cases[] = {
        // An empty rule list fits everybody.
        {"", "", true},
        {"", "guest", true},
        // Plain names: the connection must carry one of them, exactly.
        {"guest", "", false},
        {"guest", "guest", true},
        {"staff,guest", "other,guest", true},
        {"staff,guest", "other", false},
        {"Guest", "guest", false},
        // Negated names: the connection must carry none of them.
        {"!guest", "", true},
        {"!guest", "staff", true},
        {"!guest", "guest", false},
        {"!guest,!staff", "staff", false},
        // Mixed: rule order decides, and a list holding a negated entry fits
        // a connection that none of its entries names.
        {"guest,!staff", "guest", true},
        {"guest,!staff", "staff", false},
        {"guest,!staff", "", true},
        {"guest,!staff", "staff,guest", true},
        {"!staff,guest", "guest,staff", false},
        // Only a leading '!' negates.
        {"a!b", "a!b", true},
    };
    for (const PROFILE_CASE& c : cases) {
        EXPECT_EQ(profile_find(StringList(c.connection, ','), StringList(c.rule, ',')), c.fits)
            << "rule \"" << c.rule << "\", connection \"" << c.connection << "\"";
    }
}
