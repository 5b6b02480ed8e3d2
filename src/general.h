// The proxy's general settings ("general": its host name, temporary
// directory, text line length, server pool, and per-connection entries chosen
// by profile) and the FTP gateway's settings ("ftp").
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "regexp.h"
#include "section.h"
#include "values.h"

struct CONNECTION_T;

// Field positions of an entry item.
enum {
    GENERAL_ENABLED,
    GENERAL_COMMENT,
    GENERAL_PROFILES,
    GENERAL_CTIMEOUT,
    GENERAL_TIMEOUT,
    GENERAL_KEEPTIMEOUT,
    GENERAL_MAXDBUFFER,
    GENERAL_MAXUBUFFER,
    GENERAL_BUFFERWAIT,
    GENERAL_CPORTRANGE,
    GENERAL_ENCODEMIME,
    GENERAL_COMPRESSOUT,
    GENERAL_COMPRESSIN,
    GENERAL_XFORWARDEDFOR,
    GENERAL_VIA,
};

// One entry of per-connection settings.
struct General {
    int enabled;
    std::string comment;
    StringList profiles;
    int ctimeout;
    int timeout;
    int keeptimeout;
    uint64_t maxdbuffer;
    uint64_t maxubuffer;
    int bufferwait;
    PortRangeList cportrange;
    std::string encodemime;
    int compressout;
    int compressin;
    int xforwardedfor;
    int via;
    // The Content-Type expression, case-insensitive; null when the text is
    // empty or does not compile. Each copy owns its own.
    regex_t* encodemime_re;

    explicit General(const Item& item);
    General(const General& other);
    General& operator=(const General&) = delete;
    ~General();
};

// Positions of the global fields, and of the item list of entries.
enum {
    GENERAL_HOSTNAME,
    GENERAL_TEMPDIR,
    GENERAL_LINELENGTH,
    GENERAL_POOLSIZE,
    GENERAL_POOLTIMEOUT,
};
enum { GENERAL_ENTRIES };

class GeneralSection : public Section
{
public:
    GeneralSection();
    // Rebuilds the entries, one per item, disabled ones included.
    void update() override;

    // The first enabled entry whose profiles fit the connection's, or null.
    // The caller holds the read lock.
    const General* find(const CONNECTION_T* connection) const;

    // Per connection, under the read lock; the built-in value when no entry
    // fits.
    int ctimeout_get(const CONNECTION_T* connection);
    int timeout_get(const CONNECTION_T* connection);
    int keeptimeout_get(const CONNECTION_T* connection);
    uint64_t maxdbuffer_get(const CONNECTION_T* connection);
    uint64_t maxubuffer_get(const CONNECTION_T* connection);
    int bufferwait_get(const CONNECTION_T* connection);
    int compressout_get(const CONNECTION_T* connection);
    int compressin_get(const CONNECTION_T* connection);
    int xforwardedfor_get(const CONNECTION_T* connection);
    int via_get(const CONNECTION_T* connection);
    // 1 when CONNECT may reach the port.
    int cportrange_check(const CONNECTION_T* connection, int port);
    // 1 when a response of this Content-Type may be compressed for the
    // client; 0 for none (null).
    int encodemime_check(const CONNECTION_T* connection, const char* content_type);

    // Process-wide settings.
    int linelength_get();
    int poolsize_get();
    int pooltimeout_get();
    // This proxy's name: the -H value when given, else the configured one.
    std::string hostname_get();

    // The global values themselves, kept current by every load and edit;
    // read them under the read lock.
    const std::string* hostname;
    const std::string* tempdir;
    const int* linelength;
    const int* poolsize;
    const int* pooltimeout;

private:
    template <typename T>
    T entry_get(const CONNECTION_T* connection, T General::*member, T fallback);

    std::list<General> entries;
};

// Positions of the global fields.
enum {
    FTP_PASSIVE,
    FTP_TIMEOUT,
    FTP_USER,
    FTP_PASSWORD,
    FTP_SORTORDER,
    FTP_SORTFIELD,
};

class FtpSection : public Section
{
public:
    FtpSection();
    // Nothing to rebuild: the settings are read where they live.
    void update() override {}

    // 1 for PASV data connections, 0 for PORT.
    int passive_get();
    int timeout_get();
    // 0 ascending, 1 descending.
    int sortorder_get();
    // 0 server order, 1 name, 2 size, 3 date.
    int sortfield_get();

    // Read under the read lock.
    const int* passive;
    const int* timeout;
    const std::string* user;
    const std::string* password;
    const int* sortorder;
    const int* sortfield;
};

// Built by start-up; null before.
extern GeneralSection* general_section;
extern FtpSection* ftp_section;
