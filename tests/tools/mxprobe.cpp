// Prints the category scores the proxy's MX lookup finds for a name, as
// "count score0,...,score31", through the system resolver: a check of a
// test's name server before the proxy relies on it.
#include <cstdio>

#include "taxoras.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    int scores[TAXORA_SCORES] = {};
    printf("%d ", getmx(scores, argv[1]));
    for (int slot = 0; slot < TAXORA_SCORES; slot++)
        printf(slot > 0 ? ",%d" : "%d", scores[slot]);
    printf("\n");
    return 0;
}
