// The daemon's entry point; start-up lives in the library, where tests reach it.
#include "startup.h"

int main(int argc, char** argv)
{
    startup_main(argc, argv);
}
