// The registry of scheme handlers: order, one entry per handler, exact
// scheme match.
#include "protocol.h"

#include <gtest/gtest.h>

namespace
{

int first_handler(CONNECTION_T*)
{
    return 1;
}
int second_handler(CONNECTION_T*)
{
    return 2;
}

TEST(Protocols, AnEmptyRegistryServesNoScheme)
{
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Execute("", nullptr), -1);
    EXPECT_EQ(registry.Remove(first_handler), 0);
}

TEST(Protocols, AHandlerIsRegisteredOnceWhateverTheScheme)
{
    Protocols registry;
    EXPECT_EQ(registry.Add(first_handler, "gopher"), 1);
    EXPECT_EQ(registry.Add(first_handler, "wais"), 0);
    EXPECT_EQ(registry.Execute("wais", nullptr), -1);
    EXPECT_EQ(registry.Remove(first_handler), 1);
    EXPECT_EQ(registry.Remove(first_handler), 0);
    EXPECT_EQ(registry.Execute("gopher", nullptr), -1);
}

TEST(Protocols, TheEarliestHandlerOfASchemeServesItUntilRemoved)
{
    Protocols registry;
    registry.Add(first_handler, "gopher");
    registry.Add(second_handler, "gopher");
    EXPECT_EQ(registry.Execute("gopher", nullptr), 1);
    registry.Remove(first_handler);
    EXPECT_EQ(registry.Execute("gopher", nullptr), 2);
}

TEST(Protocols, SchemesMatchByteForByte)
{
    Protocols registry;
    registry.Add(first_handler, "gopher");
    registry.Add(second_handler, "WAIS");
    // The request parser lower-cases the scheme, so a capitalised
    // registration is never reached.
    EXPECT_EQ(registry.Execute("GOPHER", nullptr), -1);
    EXPECT_EQ(registry.Execute("wais", nullptr), -1);
    EXPECT_EQ(registry.Execute("gophe", nullptr), -1);
    EXPECT_EQ(registry.Execute("gopher", nullptr), 1);
}

} // namespace
