/*
 * Pulls the configuration from a master over HTTP and loads it into the running sections, taking
 * only a document whose HMAC-SHA256 signature, made with a shared key over the Last-Modified text
 * and the body, holds. sync_key_load comes first, at start-up, and also routes the configuration
 * loader's fetches through signed_fetch. A run of config_sync then fetches, compares the stamp
 * with documentsynctime, verifies, parses, loads, saves and records the stamp, in that order.
 */
#include "sync.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fetch.h"
#include "filebuf.h"
#include "global.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "url.h"
#include "values.h"
#include "xml.h"

namespace
{

// Set once at start-up, before any thread reads it.
std::string sync_key;

// A key file is a secret, not a document: a few lines at most.
constexpr size_t SYNC_KEY_MAX = 4096;

bool key_refused(const char* path, const char* reason)
{
    fprintf(stderr, "sync key file %s refused: %s\n", path, reason);
    return false;
}

std::string body_text(const HTTPRESPONSE* response)
{
    const Filebuf* body = response->body;
    if (body == nullptr || body->size == 0) return "";
    // Copied by size, not up to a zero byte, so the signature is computed over the whole body as
    // received.
    return std::string(body->data, static_cast<size_t>(body->size));
}

// The first matching header counts, in any case of letters. The pointer leads into the head and
// ends with the response; null means there is no signature.
const char* signature_of(const HEADER* head)
{
    for (const HTTP_HEADER& line : head->headers)
        if (strcasecmp(line.name.c_str(), SYNC_SIGNATURE_HEADER) == 0) return line.value.c_str();
    return nullptr;
}

bool response_signed(const HTTPRESPONSE* response, const std::string& body)
{
    const HEADER* head = response->header;
    // The null test must come first, since the date becomes a std::string. The date is signed
    // along with the body, so a changed date breaks the signature too.
    return head->last_modified != nullptr &&
           sync_signature_check(head->last_modified, body, signature_of(head));
}

using ResponsePtr = std::unique_ptr<HTTPRESPONSE, void (*)(HTTPRESPONSE*)>;
using UrlPtr = std::unique_ptr<URL, void (*)(URL*)>;

ResponsePtr fetch(const URL* url)
{
    return ResponsePtr(http_fetch(url, nullptr), httpresponse_free);
}

// The configuration loader's fetch once a key is held: a body is handed on
// only when its signature holds.
bool signed_fetch(const char* text, std::string* body, std::string* error)
{
    UrlPtr url(url_parse(text), url_free);
    if (url == nullptr) return false;
    ResponsePtr response = fetch(url.get());
    if (response == nullptr || response->header->code != 200) return false;
    std::string received = body_text(response.get());
    if (!response_signed(response.get(), received)) {
        *error = "refused: its signature does not hold";
        return false;
    }
    *body = std::move(received);
    return true;
}

bool name_listed(const std::string& name, const char* list)
{
    char** pieces = string_break(list, ',');
    bool found = false;
    // Whole pieces are compared, ignoring case: "Log" is found in "dns,log", but "lo" is not.
    // Empty pieces never match.
    for (size_t i = 0; pieces[i] != nullptr && !found; i++)
        found = pieces[i][0] != '\0' && strcasecmp(pieces[i], name.c_str()) == 0;
    array_free(pieces);
    return found;
}

// A list of nothing but commas is empty as well, so it does not count as a choice of sections.
bool list_empty(const char* list)
{
    char** pieces = string_break(list, ',');
    bool empty = true;
    for (size_t i = 0; pieces[i] != nullptr; i++)
        if (pieces[i][0] != '\0') empty = false;
    array_free(pieces);
    return empty;
}

// Loads the selected sections from document into the running sections; false
// when any of them failed (the others are loaded all the same).
bool sections_take(std::unique_ptr<tinyxml2::XMLDocument> taken)
{
    // Held through the loads, because the sections read the shared document. That document stays
    // replaced even when a section fails.
    std::lock_guard<std::mutex> lock(documentlock);
    document = std::move(taken);
    putlog(LOGLEVEL_SYNC, "syncronizing with %s:%d", masterhost, masterport);
    bool whole = true;
    for (auto& entry : Section::map) {
        if (!sync_section_selected(entry.first, syncsections, nosyncsections)) continue;
        try {
            entry.second->load(document.get(), 1);
            putlog(LOGLEVEL_SYNC, "syncronized section: %s", entry.first.c_str());
        } catch (const ConfigError&) {
            putlog(LOGLEVEL_ERROR, "sync: failed to syncronize section: %s ", entry.first.c_str());
            whole = false;
        } catch (const FlawedValue&) {
            putlog(LOGLEVEL_ERROR, "sync: failed to syncronize section: %s ", entry.first.c_str());
            whole = false;
        }
    }
    return whole;
}

// The whole sync but its final failure line; false when that line is due.
bool sync_run()
{
    std::string text = std::string("http://") + masterhost + ":" + std::to_string(masterport) +
                       "/" + interfacehost + "/xml";
    UrlPtr url(url_parse(text.c_str()), url_free);
    ASSERT(url != nullptr);
    ResponsePtr response = fetch(url.get());
    if (response == nullptr) {
        putlog(LOGLEVEL_ERROR, "sync: No Response from %s:%d", masterhost, masterport);
        return false;
    }
    const HEADER* head = response->header;
    if (head->code != 200) {
        putlog(LOGLEVEL_ERROR, "sync: %s:%d responded with %d", masterhost, masterport, head->code);
        return false;
    }
    time_t stamp = 0;
    if (head->last_modified == nullptr || !sync_time_parse(head->last_modified, &stamp)) {
        putlog(LOGLEVEL_ERROR, "sync: Cannot estimate last configuration update of %s", masterhost);
        return false;
    }
    {
        // The inner block ends this hold before sections_take locks the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(documentlock);
        // Tests equality, not order: a master whose stamp went back is still loaded.
        if (stamp == documentsynctime) {
            putlog(LOGLEVEL_DEBUG, "sync: already syncronized with %s:%d at %d", masterhost,
                   masterport, static_cast<int>(stamp));
            return true;
        }
    }
    std::string body = body_text(response.get());
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> taken;
    // Only a document signed with the key is parsed at all.
    if (response_signed(response.get(), body)) taken = config_document_parse(body.c_str(), &error);
    // Frees what head points to; stamp and body are copies and stay usable.
    response.reset();
    if (taken == nullptr) {
        putlog(LOGLEVEL_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
        return false;
    }
    // Nothing is saved or stamped in this case, so the next run takes the same document again.
    if (!sections_take(std::move(taken))) {
        putlog(LOGLEVEL_ERROR, "sync: failed to synchronize local configuration file %s",
               configfile);
        return false;
    }
    // A failed save gives true, so config_sync adds no line of its own, but the stamp is not
    // recorded and the next run repeats the work.
    if (!config_save(configfile)) {
        putlog(LOGLEVEL_ERROR, "sync: failed to synchronize local configuration file %s",
               configfile);
        return true;
    }
    putlog(LOGLEVEL_SYNC, "synchronized local configuration file %s", configfile);
    std::lock_guard<std::mutex> lock(documentlock);
    documentsynctime = stamp;
    return true;
}

} // namespace

bool sync_key_load(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return key_refused(path, strerror(errno));
    struct stat status;
    // Checked on the open descriptor, so the file examined is the one that is read.
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // Mode 0640 is refused for its group bit; 0600 passes.
    bool exposed = regular && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // The extra byte reveals an overlong file: a length of 4096 passes, while 4097 is refused.
    char text[SYNC_KEY_MAX + 1];
    ssize_t length = regular && !exposed ? read(fd, text, sizeof text) : 0;
    close(fd);
    if (!regular) return key_refused(path, "not a regular file");
    if (exposed) return key_refused(path, "readable by group or others");
    if (length < 0 || static_cast<size_t>(length) > SYNC_KEY_MAX)
        return key_refused(path, "cannot be read, or longer than 4096 bytes");
    std::string key(text, static_cast<size_t>(length));
    // Wipes the stack copy; a plain memset of a buffer not read again could be optimised away.
    OPENSSL_cleanse(text, sizeof text);
    // An editor's final line end is not part of the key.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    if (key.empty()) return key_refused(path, "empty");
    // Reached only when the checks have passed, so a refused file leaves the held key and
    // config_fetch as they were.
    sync_key = std::move(key);
    config_fetch = signed_fetch;
    return true;
}

bool sync_key_held()
{
    return !sync_key.empty();
}

std::string sync_signature(const std::string& last_modified, const std::string& body)
{
    if (sync_key.empty()) return "";
    // The newline separates the two parts: without it, "ab" with "c" and "a" with "bc" would give
    // the same signature.
    std::string data = last_modified + "\n" + body;
    return hmac_sha256_hex(sync_key.data(), sync_key.size(), data);
}

bool sync_signature_check(const std::string& last_modified, const std::string& body,
                          const char* signature)
{
    // Without a key sync_signature gives an empty text, which an empty signature would equal, so
    // this case must be refused before comparing.
    if (signature == nullptr || sync_key.empty()) return false;
    std::string expected = sync_signature(last_modified, body);
    // Any case of hex digits, compared in constant time.
    std::string given(signature);
    for (char& c : given)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The sizes come first, because CRYPTO_memcmp reads expected.size() bytes from both.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool sync_section_selected(const std::string& name, const char* take, const char* skip)
{
    // An empty take list admits any name, and skip wins over take: with take "a,b" and skip "b",
    // only "a" is selected.
    if (!list_empty(take) && !name_listed(name, take)) return false;
    return !name_listed(name, skip);
}

bool sync_time_parse(const char* text, time_t* when)
{
    // Zeroed because strptime sets only the fields its format names.
    struct tm broken {
    };
    const char* end = strptime(text, "%a, %d %b %Y %T GMT", &broken);
    // Text left over after GMT is refused, and *when is set only on success.
    if (end == nullptr || *end != '\0') return false;
    // The master writes its stamp in GMT.
    *when = timegm(&broken);
    return true;
}

void config_sync(void*)
{
    if (!slave) return;
    if (!sync_key_held()) {
        // An unsigned document could rewrite every rule and program.
        putlog(LOGLEVEL_ERROR, "sync: refused to syncronize with %s:%d: no sync key (-K)",
               masterhost, masterport);
        return;
    }
    // sync_run has logged the cause by now; this adds the closing line.
    if (!sync_run()) putlog(LOGLEVEL_ERROR, "sync: failed to syncronize with master");
}
