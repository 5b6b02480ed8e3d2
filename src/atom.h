// The reference count of records shared by several connections.
#pragma once

#include <mutex>

// Guards every Atom count; innermost of all locks.
extern std::mutex atomlock;

class Atom
{
public:
    Atom() = default;
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;
    // A record freed while still referenced is a fatal fault.
    ~Atom();

    // Both under atomlock.
    Atom* New();
    // 1 when this dropped the last reference: the caller frees the record.
    int Delete();

    int count = 1;
};
