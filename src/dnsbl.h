// The DNS blacklist ("dnsbl"): refuses requests for sites whose registered
// domain a blacklist zone lists, with a block page.
#pragma once

#include <string>

#include "section.h"
#include "values.h"

struct CONNECTION_T;
class Filebuf;

// Positions of the global fields; the section has no rule lists.
enum { DNSBL_ENABLED, DNSBL_TEMPLATE, DNSBL_ZONE, DNSBL_ADDRESSES };

// The name looked up for a host under zone: the host's last two labels (a
// host with fewer than two dots whole), one trailing dot dropped first,
// then "." and the zone; "" when it would not fit the 1022 characters of
// a query.
std::string dnsbl_query_name(const std::string& host, const std::string& zone);

class DnsblSection : public Section
{
public:
    DnsblSection();
    // Its fields are read where they live: nothing to rebuild.
    void update() override {}

    // The listed address that refuses the request, "" when it passes. Looks
    // the site up but sends and records nothing. The caller holds the read
    // lock.
    std::string check(CONNECTION_T* connection);
    // 1 when the request was refused and its block page sent.
    int check_and_block(CONNECTION_T* connection);

private:
    const int* enabled;
    const std::string* template_name;
    const std::string* zone;
    const IpRangeList* addresses;
};

// Built by start-up; null before.
extern DnsblSection* dnsbl_section;

// The request-check processor: check_and_block.
int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf* unused);
