/*
 * Keeps a list of scheme handlers, unique by handler, and dispatches a connection to the earliest
 * added entry whose scheme matches.
 */
#include "protocol.h"

#include <algorithm>

Protocols protocols;

namespace
{

auto of_handler(PROTOCOL_HANDLER handler)
{
    return [handler](const Protocol& entry) { return entry.handler == handler; };
}

} // namespace

int Protocols::Add(PROTOCOL_HANDLER handler, const char* scheme)
{
    // Only the handler is compared, so two handlers may share a scheme; the one added first then
    // serves it until it is removed.
    if (std::any_of(list.begin(), list.end(), of_handler(handler))) return 0;
    list.push_back({scheme != nullptr ? scheme : "", handler});
    return 1;
}

int Protocols::Remove(PROTOCOL_HANDLER handler)
{
    auto found = std::find_if(list.begin(), list.end(), of_handler(handler));
    if (found == list.end()) return 0;
    list.erase(found);
    return 1;
}

int Protocols::Execute(const char* scheme, CONNECTION_T* connection) const
{
    if (scheme == nullptr) return -1;
    for (const Protocol& entry : list)
        if (entry.scheme == scheme) return entry.handler(connection);
    return -1;
}
