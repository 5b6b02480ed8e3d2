// A slave instance taking its configuration from a master's "/xml" page,
// and the shared sync key that signs what the master sends.
#pragma once

#include <ctime>
#include <string>

// The response header that carries a signed configuration's signature.
constexpr char SYNC_SIGNATURE_HEADER[] = "X-Config-Signature";

// Reads the sync key from path; false (the reason on stderr) when the file
// cannot be read, is not a regular file, is readable by group or others, or
// holds no key. Once a key is held, configurations by URL are fetched and
// taken only when signed with it.
bool sync_key_load(const char* path);
bool sync_key_held();

// The hex HMAC-SHA256 under the sync key of the Last-Modified value, a line
// feed and the body; "" when no key is held.
std::string sync_signature(const std::string& last_modified, const std::string& body);
// Whether signature is the one of last_modified and body; false without a key.
bool sync_signature_check(const std::string& last_modified, const std::string& body,
                          const char* signature);

// Whether the section called name is taken: when take (-S) is not empty it
// must name it, and skip (-E) must not; comma lists, any case.
bool sync_section_selected(const std::string& name, const char* take, const char* skip);

// A Last-Modified value "%a, %d %b %Y %T GMT" as a time; false when it does
// not read so.
bool sync_time_parse(const char* text, time_t* when);

// The timer job: one sync with the master when the process is a slave.
void config_sync(void* arg);
