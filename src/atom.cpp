/*
 * Leaves locking to the callers, who hold atomlock around New and Delete.
 */
#include "atom.h"

#include "mem.h"

std::mutex atomlock;

Atom::~Atom()
{
    ASSERT(count == 0);
}

Atom* Atom::New()
{
    count++;
    return this;
}

int Atom::Delete()
{
    count--;
    return count == 0 ? 1 : 0;
}
