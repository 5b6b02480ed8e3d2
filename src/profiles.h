// Profiles: the names on a connection's profile list by which rules of every
// section choose the connections they apply to.
#pragma once

#include "values.h"

// Whether a rule's profile list fits a connection's. An empty list fits
// every connection; "!name" fits a connection without that profile. In a
// mixed list the first entry, in rule order, that names a profile of the
// connection decides; when none does, the list fits only if it holds a
// negated entry.
bool profile_find(const StringList& connection_profiles, const StringList& rule_profiles);
