/*
 * Keeps the settings that depend on a connection's profiles, along with proxy-wide and FTP
 * globals. update rebuilds the entry list from the configuration items; the per-connection getters
 * take the read lock, use the first enabled entry that fits and copy one field out, or return a
 * fixed fallback. Integer globals are read atomically without the lock, through pointers taken
 * once in the constructors.
 */
#include "general.h"

#include "connection.h"
#include "global.h"
#include "mem.h"
#include "profiles.h"
#include "seams.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

namespace
{

// What a connection gets when no entry fits it.
constexpr int DEFAULT_TIMEOUT = 60;

// Null stands for no pattern, and encodemime_check then answers 0. Otherwise the entry owns the
// result and frees it in its destructor. Case is ignored, so the pattern text/html fits Text/HTML.
regex_t* encodemime_compile(const std::string& text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REG_ICASE);
}

// Text made safe for HTML is wrapped at the configured line length once the
// section exists.
int linelength_hook()
{
    // The constructor installs this hook before general_section can have been assigned, so the
    // null test covers the time in between with 0.
    return general_section ? general_section->linelength_get() : 0;
}

} // namespace

// The pattern is compiled from the member encodemime, so that member must stay declared ahead of
// encodemime_re: members are initialised in declaration order, not in the order written here.
General::General(const Item& item)
    : enabled(item.field(GENERAL_ENABLED, Field::BOOL).value),
      comment(item.field(GENERAL_COMMENT, Field::STRING).raw),
      profiles(item.field(GENERAL_PROFILES, Field::STRING_LIST).strings),
      ctimeout(item.field(GENERAL_CTIMEOUT, Field::INT).value),
      timeout(item.field(GENERAL_TIMEOUT, Field::INT).value),
      keeptimeout(item.field(GENERAL_KEEPTIMEOUT, Field::INT).value),
      maxdbuffer(item.field(GENERAL_MAXDBUFFER, Field::FILE_SIZE).uvalue),
      maxubuffer(item.field(GENERAL_MAXUBUFFER, Field::FILE_SIZE).uvalue),
      bufferwait(item.field(GENERAL_BUFFERWAIT, Field::INT).value),
      cportrange(item.field(GENERAL_CPORTRANGE, Field::PORT_RANGE_LIST).ports),
      encodemime(item.field(GENERAL_ENCODEMIME, Field::STRING).raw),
      compressout(item.field(GENERAL_COMPRESSOUT, Field::BOOL).value),
      compressin(item.field(GENERAL_COMPRESSIN, Field::BOOL).value),
      xforwardedfor(item.field(GENERAL_XFORWARDEDFOR, Field::BOOL).value),
      via(item.field(GENERAL_VIA, Field::BOOL).value), encodemime_re(encodemime_compile(encodemime))
{
}

// Compiles the pattern afresh instead of copying the pointer, because each entry frees its own and
// a shared one would be freed twice. A field added to the struct must be added here too, or copies
// will lack its value.
General::General(const General& other)
    : enabled(other.enabled), comment(other.comment), profiles(other.profiles),
      ctimeout(other.ctimeout), timeout(other.timeout), keeptimeout(other.keeptimeout),
      maxdbuffer(other.maxdbuffer), maxubuffer(other.maxubuffer), bufferwait(other.bufferwait),
      cportrange(other.cportrange), encodemime(other.encodemime), compressout(other.compressout),
      compressin(other.compressin), xforwardedfor(other.xforwardedfor), via(other.via),
      encodemime_re(encodemime_compile(encodemime))
{
}

General::~General()
{
    if (encodemime_re) reg_free(encodemime_re);
}

GeneralSection::GeneralSection()
    : Section("general", SECTION_RWLOCK),
      hostname(&globals.at(GENERAL_HOSTNAME, Field::STRING).raw),
      tempdir(&globals.at(GENERAL_TEMPDIR, Field::STRING).raw),
      linelength(&globals.at(GENERAL_LINELENGTH, Field::INT).value),
      poolsize(&globals.at(GENERAL_POOLSIZE, Field::INT).value),
      pooltimeout(&globals.at(GENERAL_POOLTIMEOUT, Field::INT).value)
{
    // update indexes subsections with GENERAL_ENTRIES, so that position has to exist.
    ASSERT(subsections.size() > GENERAL_ENTRIES);
    subsystem_hooks.linelength_get = linelength_hook;
}

// Clearing destroys the old entries and their patterns, so a pointer from find must not outlive
// the lock it was obtained under. No lock is taken here. Disabled items become entries too and are
// passed over by find.
void GeneralSection::update()
{
    entries.clear();
    for (const Item& item : subsections[GENERAL_ENTRIES].items)
        entries.emplace_back(item);
}

// List order decides: with a disabled first entry and two more that both fit, the second is
// returned. The caller holds the lock for as long as it uses the pointer.
const General* GeneralSection::find(const CONNECTION_T* connection) const
{
    for (const General& entry : entries) {
        if (entry.enabled && profile_find(connection->profiles, entry.profiles)) return &entry;
    }
    return nullptr;
}

// The member pointer picks the field, and the value is copied out while the lock is held. T is
// deduced from both the member and the fallback, so their types must agree; that is why the buffer
// limits pass uint64_t{0} and not a plain 0.
template <typename T>
T GeneralSection::entry_get(const CONNECTION_T* connection, T General::*member, T fallback)
{
    ReadLock lock(*this);
    const General* entry = find(connection);
    return entry ? entry->*member : fallback;
}

// The 60 applies only when no entry fits; a fitting entry's value is returned as it is, 0
// included.
int GeneralSection::ctimeout_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::ctimeout, DEFAULT_TIMEOUT);
}

int GeneralSection::timeout_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::timeout, DEFAULT_TIMEOUT);
}

int GeneralSection::keeptimeout_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::keeptimeout, DEFAULT_TIMEOUT);
}

// A result of 0 can mean that no entry fits or that the entry itself says 0; the caller cannot
// tell which.
uint64_t GeneralSection::maxdbuffer_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::maxdbuffer, uint64_t{0});
}

uint64_t GeneralSection::maxubuffer_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::maxubuffer, uint64_t{0});
}

int GeneralSection::bufferwait_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::bufferwait, 0);
}

int GeneralSection::compressout_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::compressout, 0);
}

int GeneralSection::compressin_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::compressin, 0);
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::xforwardedfor, 0);
}

int GeneralSection::via_get(const CONNECTION_T* connection)
{
    return entry_get(connection, &General::via, 0);
}

// With no fitting entry every port passes, whereas encodemime_check answers 0 in that case.
int GeneralSection::cportrange_check(const CONNECTION_T* connection, int port)
{
    ReadLock lock(*this);
    const General* entry = find(connection);
    return entry == nullptr || entry->cportrange.has(port);
}

int GeneralSection::encodemime_check(const CONNECTION_T* connection, const char* content_type)
{
    if (content_type == nullptr) return 0;
    // Held across the match because the pattern belongs to the entry, which update may destroy. A
    // reg_exec result of 0 means a match.
    ReadLock lock(*this);
    const General* entry = find(connection);
    return entry && entry->encodemime_re && reg_exec(entry->encodemime_re, content_type) == 0;
}

int GeneralSection::linelength_get()
{
    return atomic_read(linelength);
}

int GeneralSection::poolsize_get()
{
    return atomic_read(poolsize);
}

int GeneralSection::pooltimeout_get()
{
    return atomic_read(pooltimeout);
}

// A non-empty proxyhost wins over the configured name. The configured string is copied before the
// lock is released, since a string cannot be read atomically as the integers are.
std::string GeneralSection::hostname_get()
{
    if (proxyhost[0] != '\0') return proxyhost;
    ReadLock lock(*this);
    return *hostname;
}

// The selection fields are taken as integers, so they can be read atomically like the timeout.
// user and password point at strings and have no such getter here.
FtpSection::FtpSection()
    : Section("ftp", SECTION_RWLOCK), passive(&globals.at(FTP_PASSIVE, Field::BOOL).value),
      timeout(&globals.at(FTP_TIMEOUT, Field::INT).value),
      user(&globals.at(FTP_USER, Field::STRING).raw),
      password(&globals.at(FTP_PASSWORD, Field::STRING).raw),
      sortorder(&globals.at(FTP_SORTORDER, Field::STRING_SELECT_ONE).value),
      sortfield(&globals.at(FTP_SORTFIELD, Field::STRING_SELECT_ONE).value)
{
}

// Takes no connection, as one value serves all of them; the same goes for the getters below.
int FtpSection::passive_get()
{
    return atomic_read(passive);
}

int FtpSection::timeout_get()
{
    return atomic_read(timeout);
}

int FtpSection::sortorder_get()
{
    return atomic_read(sortorder);
}

int FtpSection::sortfield_get()
{
    return atomic_read(sortfield);
}
