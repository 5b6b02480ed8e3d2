// The daemon's entry point. Start-up and the accept loop come with the
// command line; until then the binary prints its version line.
#include <cstdio>

#include "version.h"

int main()
{
    printf("%s - VERSION - %s - BUILD - %d\n", ZV_VARIANT, ZV_RELEASE, ZV_BUILD);
    return 0;
}
