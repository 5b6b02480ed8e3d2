// The web interface: requests for the interface host, its login, its menu
// and the table of its pages.
#pragma once

#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct HEADER;

// The reserved host name the interface answers under.
extern const char interfacehost[];

// True when the request is for the interface; a request that names the
// interface host only in its Host line becomes an absolute-URL request.
bool interface_request(CONNECTION_T* connection);
// Answers the request completely.
void interface_handle_request(CONNECTION_T* connection);
// 1 when the Referer is one of the interface's own pages and no Origin line
// names another, else 0 (logged).
int interface_check_referer(CONNECTION_T* connection);
// True when the caller may see the pages; then a Set-Cookie line may have
// been added to response. False: the login form was appended to page.
bool interface_login(CONNECTION_T* connection, CGIMap& args, HEADER* response, Filebuf* page);
// Sends a generated page as the whole answer.
void interface_send_response(CONNECTION_T* connection, Filebuf* page);
int interface_stylesheet(CONNECTION_T* connection, Filebuf* page);

// The login token for a user and password, valid until expiry (epoch
// seconds), and its check at time now.
std::string interface_token(const std::string& user, const std::string& password, long expiry);
bool interface_token_valid(const std::string& token, const std::string& user,
                           const std::string& password, long now);

using PAGE_HANDLER = void (*)(Filebuf* page, CGIMap& args, CONNECTION_T* connection);

struct INTERFACE_PAGE {
    const char* path;
    PAGE_HANDLER handler; // null: the page is not built into this proxy yet
};

// The pages in menu order, ended by a row whose path is null.
extern INTERFACE_PAGE pages[];

// The rows of pages that the page path runs: the path up to the '?' at
// question (std::string::npos: none) compared without regard to case.
bool interface_page_matches(const char* row, const std::string& path, size_t question);

void interface_page_config(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_save(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_load(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_stats(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
