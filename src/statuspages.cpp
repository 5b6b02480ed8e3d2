/*
 * Renders live state as HTML tables. A page handler copies shared state into local rows with owned
 * strings, lets go of the lock, and only then escapes the text and writes it through ListTable, so
 * that no lock is held while a table is formatted. Two parts differ: the headers page reads its
 * connection's request directly, and the connections page leaves its second half to the client
 * pool. The log and prefetch pages act on their arguments first, so that the listing below the
 * form can show the result.
 */
#include "statuspages.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgimap.h"
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "prefetch.h"
#include "regexp.h"
#include "seams.h"
#include "serverpool.h"
#include "threads.h"
#include "url.h"

namespace
{

using ReadGuard = PthreadGuard<pthread_rwlock_t, pthread_rwlock_rdlock, pthread_rwlock_unlock>;

// Building a std::string from a null pointer is undefined, so a field that may be unset goes
// through here; a null slot.ip becomes "NONE".
std::string text_or(const char* text, const char* none)
{
    return text != nullptr ? text : none;
}

// A list table whose data rows alternate from "listeven"; the cells are
// written as given, so the caller escapes them.
class ListTable
{
public:
    explicit ListTable(Filebuf* page) : page_(page) {}

    void open() { page_->Addf("<table class=\"list\">\n"); }
    void close() { page_->Addf("</table>\n"); }
    void head(const std::vector<std::string>& titles) { cells("listhead", titles); }
    void caption(const char* title, int columns)
    {
        page_->Addf("<tr class=\"listhead\"><td colspan=\"%d\" align=\"center\"><b>%s</b></td>"
                    "</tr>\n",
                    columns, title);
    }
    void row(const std::vector<std::string>& values)
    {
        // The first row is "listeven", the second "listodd". open() does not reset the flag, so a
        // second table from the same object carries on the alternation.
        cells(even_ ? "listeven" : "listodd", values);
        even_ = !even_;
    }

private:
    void cells(const char* kind, const std::vector<std::string>& values)
    {
        std::string line = std::string("<tr class=\"") + kind + "\">";
        for (const std::string& value : values)
            line += "<td>" + value + "</td>";
        line += "</tr>\n";
        // Added by length, not as an Addf format: a cell may hold a percent sign, as a URL with
        // %20 does, which would be taken as a conversion.
        page_->Add(line.data(), static_cast<int>(line.size()));
    }

    Filebuf* page_;
    bool even_ = true;
};

// Holds strings, not the slot's pointers: the rows are used after threadlistlock is released, when
// the slot may serve another request.
struct SLOT_COPY {
    unsigned clientid;
    int requests;
    std::string ip, method, url;
};

std::vector<SLOT_COPY> busy_slots()
{
    std::vector<SLOT_COPY> rows;
    MutexGuard lock(&threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        const THREAD_T& slot = threads[i];
        if (slot.state != THREAD_SERVING && slot.state != THREAD_PREFETCHING) continue;
        rows.push_back({slot.clientid, slot.requests, text_or(slot.ip, "NONE"),
                        text_or(slot.method, "NONE"), text_or(slot.url, "NONE")});
    }
    return rows;
}

void header_rows(ListTable* table, const char* title, const HTTP_HEADER_LIST& lines)
{
    table->open();
    table->caption(title, 2);
    table->head({"Type", "Value"});
    // The mask gets the raw value and the name to go by, and only its result is escaped; escaping
    // first would hand it altered text.
    for (const HTTP_HEADER& line : lines)
        table->row(
            {html(line.name.c_str()), html(header_value_masked(line.name, line.value).c_str())});
    table->close();
}

// The ring's capacity after the page's "clear" and "size" arguments.
int log_ring_apply(LOGBUFFER* ring, CGIMap& args)
{
    // The checkbox in log_form has no value attribute, so a browser sends "on" when it is ticked
    // and leaves it out otherwise.
    if (args["clear"] == "on") logbuffer_clear(ring);
    const std::string& size = args["size"];
    // An empty size and -1 both keep the capacity.
    if (!size.empty() && atoi(size.c_str()) != -1) logbuffer_resize(ring, atoi(size.c_str()));
    // Taken only now, since the two calls above are made with the ring unlocked. The capacity is
    // read back, not echoed from the argument, so the form shows what the ring really has.
    ReadGuard lock(&ring->lock);
    return ring->capacity;
}

// The ring's lines, newest first, that the pattern matches (all without one).
std::vector<std::string> log_lines(LOGBUFFER* ring, const regex_t* pattern)
{
    std::vector<std::string> lines;
    ReadGuard lock(&ring->lock);
    // reg_exec gives 0 for a match. Lines are copied because entries may go once the lock is
    // released.
    for (const LOGBUFFER_ENTRY* entry = ring->newest; entry != nullptr; entry = entry->older)
        if (pattern == nullptr || reg_exec(pattern, entry->line) == 0)
            lines.emplace_back(entry->line);
    return lines;
}

void log_form(Filebuf* page, const std::string& pattern, int capacity)
{
    // The pattern goes back into a quoted attribute of the form, so it is escaped first; the new
    // text is freed below.
    char* value = string_to_html(pattern.c_str(), 0);
    page->Addf("<form action=\"log\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr><td class=\"dialoghead\" colspan=\"2\">Regular expression match</td></tr>\n"
               "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" "
               "value=\"%s\"></td></tr>\n"
               "<tr><td>Log buffer size: </td><td><input type=\"text\" name=\"size\" "
               "size=\"10\" value=\"%d\"></td></tr>\n"
               "<tr><td>Clear: </td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n"
               "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
               "value=\"Submit\"></td></tr>\n</table></form>\n",
               value, capacity);
    free(value);
}

} // namespace

void interface_page_connections(Filebuf* page, CGIMap&, CONNECTION_T*)
{
    std::vector<SLOT_COPY> slots = busy_slots();
    ListTable table(page);
    table.open();
    table.caption("Transferring", 5);
    table.head({"Client ID", "IP", "Requests", "Method", "URL"});
    for (const SLOT_COPY& slot : slots)
        table.row({std::to_string(slot.clientid), html(slot.ip.c_str()),
                   std::to_string(slot.requests), html(slot.method.c_str()),
                   html(slot.url.c_str())});
    table.close();
    if (global == nullptr || global->clientpool == nullptr) return;
    // Closes a cell and a row that were not opened here and opens new ones, so the page has to be
    // placed inside a table cell that the surrounding markup ends.
    page->Addf("</td></tr><tr><td align=\"center\">\n");
    global->clientpool->show_connections(page);
}

void interface_page_dnscache(Filebuf* page, CGIMap&, CONNECTION_T*)
{
    struct ROW {
        std::string host, address;
        time_t added;
    };
    std::vector<ROW> rows;
    // One clock reading serves all rows, so their ages can be compared: with now at 1000, an entry
    // added at 940 shows 60.
    const time_t now = clock_now();
    if (global != nullptr && global->dnscache != nullptr) {
        MutexGuard lock(&global->dnscache_lock);
        const HASH_TABLE* table = global->dnscache;
        // Walks the chain of each bucket, so the rows come in hash order, not sorted by name or
        // age.
        for (int bucket = 0; bucket < table->size; bucket++)
            for (const HASH_ENTRY* entry = table->buckets[bucket]; entry != nullptr;
                 entry = entry->next)
                rows.push_back({entry->key, static_cast<const char*>(entry->data), entry->time});
    }
    ListTable table(page);
    table.open();
    table.head({"Hostname", "IP address", "Age"});
    for (const ROW& row : rows)
        table.row({html(row.host.c_str()), html(row.address.c_str()),
                   std::to_string(static_cast<long long>(now - row.added))});
    table.close();
}

void interface_page_headers(Filebuf* page, CGIMap&, CONNECTION_T* connection)
{
    // One alternation over both lists.
    ListTable table(page);
    // Needs a connection with its request set, whose lists stay unchanged during the call.
    header_rows(&table, "Unfiltered", connection->request->headers);
    header_rows(&table, "Filtered", connection->request->filtered);
}

void interface_page_log(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    LOGBUFFER* ring = global != nullptr ? global->logbuffer : nullptr;
    if (ring == nullptr) return;
    const std::string pattern = args["pattern"];
    log_form(page, pattern, log_ring_apply(ring, args));
    // Matching ignores case. A null pattern, be it from an empty argument or from reg_compile,
    // makes log_lines list everything.
    regex_t* compiled = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_ICASE);
    std::vector<std::string> lines = log_lines(ring, compiled);
    if (compiled != nullptr) reg_free(compiled);
    ListTable table(page);
    table.open();
    for (const std::string& line : lines)
        table.row({html(line.c_str())});
    table.close();
}

void interface_page_pool(Filebuf* page, CGIMap&, CONNECTION_T*)
{
    struct ROW {
        std::string protocol, host, user;
        int port;
        time_t added;
    };
    std::vector<ROW> rows;
    const time_t now = clock_now();
    if (global != nullptr && global->serverpool != nullptr) {
        MutexGuard lock(&global->serverpool->mutex);
        // Unset texts are replaced during the copy: a null user shows as "(none)", a null protocol
        // or host as an empty cell.
        for (const serverpool_t& entry : global->serverpool->list)
            rows.push_back({text_or(entry.protocol, ""), text_or(entry.host, ""),
                            text_or(entry.user, "(none)"), entry.port, entry.added});
    }
    ListTable table(page);
    table.open();
    table.head({"Protocol", "Host", "Port", "Username", "Age"});
    for (const ROW& row : rows)
        table.row({html(row.protocol.c_str()), html(row.host.c_str()), std::to_string(row.port),
                   html(row.user.c_str()),
                   std::to_string(static_cast<unsigned long>(now - row.added))});
    table.close();
}

void interface_page_prefetch(Filebuf* page, CGIMap& args, CONNECTION_T*)
{
    const std::string& wanted = args["queue"];
    URL* url = wanted.empty() ? nullptr : url_parse(wanted.c_str());
    // A URL given to queue_add is not freed here. The other branch covers a parsed URL with no
    // prefetch section to take it, and also a null url, which url_free is then called with.
    if (url != nullptr && prefetch_section != nullptr)
        prefetch_section->queue_add(url, nullptr, TRANSFER_UNLIMITED, 1);
    else
        url_free(url);
    page->Addf("<form action=\"prefetch\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr><td class=\"dialoghead\">Add URL to prefetch queue</td></tr>\n"
               "<tr><td><input type=\"text\" name=\"queue\" size=\"80\"></td></tr>\n"
               "<tr><td class=\"dialogfoot\"><input type=\"submit\" value=\"Submit\"></td>"
               "</tr>\n</table></form>\n");
    std::vector<std::string> queued;
    if (prefetch_section != nullptr) queued = prefetch_section->queued();
    ListTable table(page);
    table.open();
    for (const std::string& text : queued)
        table.row({html(text.c_str())});
    table.close();
}
