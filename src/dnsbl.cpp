/*
 * Refuses a request when a DNS blacklist zone answers for its site with one of the configured
 * addresses. The section registers dnsbl_reqcheck as a request-check processor, which calls
 * check_and_block; that takes the read lock and lets check build the query name, resolve it and
 * compare the answer. An empty string means "not listed" all the way through, so a failed lookup
 * lets the request pass.
 */
#include "dnsbl.h"

#include <arpa/inet.h>

#include <memory>

#include "compat.h"
#include "connection.h"
#include "dnscache.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "registry.h"
#include "templates.h"

DnsblSection* dnsbl_section = nullptr;

namespace
{

// The query must fit a 1024-byte buffer with its terminator and a spare.
constexpr size_t QUERY_MAX = 1022;

// The first address of name as a dotted quad; "" when it does not resolve.
std::string first_address(const std::string& name)
{
    // The record is freed on return, after the address has been copied out as text.
    std::unique_ptr<HOSTENT, void (*)(HOSTENT*)> host(net_dns(name.c_str()), hostent_free);
    char text[INET_ADDRSTRLEN];
    if (host == nullptr || inet_ntop(AF_INET, host->addr, text, sizeof text) == nullptr) return "";
    return text;
}

} // namespace

std::string dnsbl_query_name(const std::string& host, const std::string& zone)
{
    // "www.evil.test." names the same site as "www.evil.test"; taken as it
    // stands it would look up "test." and slip past the list.
    std::string site = host;
    if (!site.empty() && site.back() == '.') site.pop_back();
    size_t last = site.rfind('.');
    // With the only dot at position 0, last - 1 would wrap round and search the whole string,
    // hence the second test.
    if (last != std::string::npos && last > 0) {
        size_t second = site.rfind('.', last - 1);
        // For "a.b.evil.test" the second dot from the end is the one before "evil", so "evil.test"
        // remains, and the zone "bl.test" gives "evil.test.bl.test".
        if (second != std::string::npos) site.erase(0, second + 1);
    }
    std::string name = site + "." + zone;
    return name.size() <= QUERY_MAX ? name : "";
}

DnsblSection::DnsblSection()
    : Section("dnsbl", SECTION_RWLOCK), enabled(&globals.at(DNSBL_ENABLED, Field::BOOL).value),
      template_name(&globals.at(DNSBL_TEMPLATE, Field::STRING).raw),
      zone(&globals.at(DNSBL_ZONE, Field::STRING).raw),
      addresses(&globals.at(DNSBL_ADDRESSES, Field::IP_RANGE_LIST).ips)
{
    processors.Add(dnsbl_reqcheck, PROCESSOR_REQCHECK);
}

std::string DnsblSection::check(CONNECTION_T* connection)
{
    const char* host = connection->request != nullptr ? connection->request->host : nullptr;
    // The cheap tests come first, so a request that cannot be refused costs no lookup.
    if (*enabled != 1 || (connection->bypass & BYPASS_DNSBL) || zone->empty() ||
        addresses->empty() || host == nullptr || *host == '\0')
        return "";
    std::string name = dnsbl_query_name(host, *zone);
    if (name.empty()) return "";
    std::string address = first_address(name);
    // Resolving is not enough: an answer outside the configured addresses lets the request pass.
    if (address.empty() || !addresses->has(address)) return "";
    return address;
}

int DnsblSection::check_and_block(CONNECTION_T* connection)
{
    // check expects the lock to be held. It stays held through the lookup and the sending of the
    // page, as the template name is read from the settings too.
    ReadLock lock(*this);
    std::string address = check(connection);
    if (address.empty()) return 0;
    // A non-empty address implies that check saw a request with a host, so the host can be logged
    // below. The variables are set before the template is sent.
    connection->variables["FILTER"] = "URL BlackList";
    connection->variables["DNSBL_IP"] = address;
    // A refusal ends the connection.
    connection->keepalive_client = 0;
    const char* name = template_name->empty() ? "blocked" : template_name->c_str();
    if (template_section != nullptr) template_section->send(name, connection, 404);
    putlog(LOGLEVEL_DNSBL, "domain %s is blacklisted", connection->request->host);
    connection->logentry.filter_name = "dnsbl";
    connection->logentry.filter_reason = address;
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf*)
{
    // The constructor registers this function, so dnsbl_section must be assigned before the first
    // request is checked.
    return dnsbl_section->check_and_block(connection);
}
