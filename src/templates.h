// The pages the proxy answers with itself (block and error pages, the proxy
// auto-configuration file, the web interface's images and style sheet): the
// built-in pages by name, and the section "templates" that replaces them per
// profile with a file or a program's output, or only changes their status.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "values.h"

class Filebuf;
struct CONNECTION_T;

// The section's global fields by position.
enum { TEMPLATES_DIRECTORY = 0 };

// The fields of a template item by position.
enum {
    TEMPLATE_ENABLED = 0,
    TEMPLATE_COMMENT = 1,
    TEMPLATE_PROFILES = 2,
    TEMPLATE_NAME = 3,
    TEMPLATE_FILE = 4,
    TEMPLATE_MIME = 5,
    TEMPLATE_CODE = 6,
    TEMPLATE_TYPE = 7,
    TEMPLATE_PARSABLE = 8,
};

// Template::type
enum {
    TEMPLATE_KIND_FILE = 0,
    TEMPLATE_KIND_PROGRAM = 1,
};

// One built-in page. length is -1 for a NUL-terminated text, else the byte
// count of binary content.
struct PAGE {
    const char* name;
    const char* content;
    const char* type;
    int length;
    int parsable;
};

// The built-in pages, ended by a row whose name is NULL.
extern const PAGE PAGES[];

// One template item.
struct Template {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string name;
    std::string file; // a file name, or a program's command line
    std::string mime;
    int code;
    int type;
    int parsable;

    explicit Template(const Item& item);
};

class TemplateSection : public Section
{
public:
    TemplateSection();
    // Rebuilds the templates from the items, in item order.
    void update() override;

    // connection is never NULL: its profiles choose the item and its
    // variables fill the page.
    // The page of that name for the connection, in a new buffer the caller
    // deletes, its type the page's content type (NULL: none given); NULL when
    // there is no such page. When a template item decided the page and code
    // is not NULL, *code is the item's status.
    // A configured file that cannot be read, or a program that fails, gives
    // the built-in page of the name instead.
    Filebuf* get(CONNECTION_T* connection, const char* name, int* code);
    // Sends the page as the whole answer to the client: 1 when sent, 0 when
    // there is no such page or the client is gone (nothing is written then).
    // The status is the template item's, else the one given.
    int send(const char* name, CONNECTION_T* connection, int status);
    // Appends the page's bytes to out: 1, or 0 when there is no such page.
    int insert(CONNECTION_T* connection, Filebuf* out, const char* name);

    // Read under the read lock.
    const std::string* directory;

private:
    // get with the read lock held.
    Filebuf* page_get(CONNECTION_T* connection, const char* name, int* code);
    const Template* find(const CONNECTION_T* connection, const char* name) const;
    Filebuf* builtin_get(CONNECTION_T* connection, const char* name);
    Filebuf* file_get(const Template& item);
    Filebuf* program_get(CONNECTION_T* connection, const Template& item);

    std::list<Template> templates;
};

// Built by start-up; null before.
extern TemplateSection* template_section;

// Sends page as the whole answer: status, its type as the content type
// ("text/plain" when it has none), Cache-Control "no-cache", nothing of the
// body for a HEAD request; the log entry gets the page's status, size and
// type. Nothing is written when the client is gone.
void page_send(CONNECTION_T* connection, Filebuf* page, int status);
