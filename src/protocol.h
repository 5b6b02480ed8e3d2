// The handlers of URL schemes that add-on modules serve, tried by the
// request pipeline before its own "http" and "ftp" handlers. Filled before
// the listeners are served and only read afterwards, so it has no lock.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;

// Serves the whole request on the connection; never -1, which the registry
// keeps for "no handler".
using PROTOCOL_HANDLER = int (*)(CONNECTION_T* connection);

struct Protocol {
    std::string scheme; // compared byte for byte: register it in lower case
    PROTOCOL_HANDLER handler;
};

class Protocols
{
public:
    // 1 when appended; 0 when the handler is already registered, for any
    // scheme (nothing changes then).
    int Add(PROTOCOL_HANDLER handler, const char* scheme);
    // 1 when the handler's entry was removed, 0 when it had none.
    int Remove(PROTOCOL_HANDLER handler);
    // The result of the first handler registered for exactly this scheme;
    // -1 when there is none.
    int Execute(const char* scheme, CONNECTION_T* connection) const;

private:
    std::vector<Protocol> list;
};

extern Protocols protocols;
