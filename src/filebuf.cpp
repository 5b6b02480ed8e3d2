#include "filebuf.h"

#include <cstdlib>

Filebuf::~Filebuf()
{
    free(data);
    free(type);
}
