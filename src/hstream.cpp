/*
 * Builds a tree of text and tag nodes from HTML that arrives in pieces. Add appends the bytes to
 * the buffer and scan goes on from where it stopped: a '<' that opens no comment ends a run of
 * text, and the next '>' ends the tag. New nodes join the end of one top-level chain, and a
 * closing tag later folds the tail of that chain under an earlier node. The scan state consists of
 * offsets into the buffer, so the bytes already taken must stay in place.
 */
#include "hstream.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

namespace
{

constexpr int CALLBACK_BUCKETS = 16;
constexpr char COMMENT_OPEN[] = "<!--";
constexpr unsigned COMMENT_OPEN_LENGTH = 4;
constexpr int HTMLSTREAM_CLOSE_LOOKBACK = 1024;

struct CALLBACK_ENTRY {
    htmlstream_callback function;
    void* data;
};

htmlstream_node* node_new()
{
    // The zeroed memory matters: null links, null text and tag, and depth 0 are all tested or
    // relied on later.
    auto* node = static_cast<htmlstream_node*>(calloc(1, sizeof(htmlstream_node)));
    ASSERT_ALLOC(node, sizeof(htmlstream_node));
    return node;
}

char* text_copy(const std::string& text)
{
    char* copy = xstrndup(text.data(), text.size());
    ASSERT_ALLOC(copy, text.size() + 1);
    return copy;
}

// Reads one tag's bytes after its '<' with a quote state: the first token
// is the name; a later token waits for the next one as its value.
class TagReader
{
public:
    explicit TagReader(htmlstream_tag* tag) : tag_(tag), tail_(&tag->attributes) {}

    // For a href="x y" the blank ends the name "a", the '=' leaves "href" waiting, and the first
    // 'x' opens the value. The quoted blank is added to it, and the closing quote stores "x y".
    void byte(char c)
    {
        if (c == '"') {
            if (quoted_) separator();
            quoted_ = !quoted_;
            return;
        }
        if (c == ' ' || c == '=' || c == '>') {
            if (!quoted_)
                separator();
            else if (value_open_)
                value_ += c;
            return;
        }
        if (value_open_) {
            value_ += c;
        } else if (token_open_) {
            token_ += c;
        } else if (name_waiting_) {
            value_open_ = true;
            value_ = c;
        } else {
            token_open_ = true;
            token_ = c;
        }
    }

    // Ends whatever is open. A token and a value are not open at the same time, and with neither
    // open the call does nothing, so runs of blanks are harmless.
    void separator()
    {
        if (token_open_) {
            token_open_ = false;
            if (tag_->name == nullptr) {
                tag_->name = text_copy(token_);
            } else {
                name_waiting_ = true;
                attribute_name_ = token_;
            }
        }
        if (value_open_) {
            auto* attribute = static_cast<htmlstream_attr*>(calloc(1, sizeof(htmlstream_attr)));
            ASSERT_ALLOC(attribute, sizeof(htmlstream_attr));
            attribute->name = text_copy(attribute_name_);
            attribute->value = text_copy(value_);
            *tail_ = attribute;
            // Pointing at the last null link lets attributes be appended in source order without
            // walking the list.
            tail_ = &attribute->next;
            value_open_ = false;
            name_waiting_ = false;
        }
    }

private:
    htmlstream_tag* tag_;
    htmlstream_attr** tail_;
    bool quoted_ = false;
    bool token_open_ = false;
    bool value_open_ = false;
    bool name_waiting_ = false;
    std::string token_;
    std::string attribute_name_;
    std::string value_;
};

} // namespace

htmlstream_tag* htmlstream_tag_parse(const char* text, int length)
{
    if (length <= 1) return nullptr;
    auto* tag = static_cast<htmlstream_tag*>(calloc(1, sizeof(htmlstream_tag)));
    ASSERT_ALLOC(tag, sizeof(htmlstream_tag));
    TagReader reader(tag);
    for (int i = 1; i < length; i++)
        reader.byte(text[i]);
    // Ends a token or value still open when the text stops without a '>' or inside quotes: "<br"
    // still gives the name "br".
    reader.separator();
    if (tag->name == nullptr) {
        htmlstream_tag_free(tag);
        return nullptr;
    }
    return tag;
}

void htmlstream_tag_free(htmlstream_tag* tag)
{
    if (tag == nullptr) return;
    htmlstream_attr* attribute = tag->attributes;
    while (attribute != nullptr) {
        htmlstream_attr* next = attribute->next;
        free(attribute->name);
        free(attribute->value);
        free(attribute);
        attribute = next;
    }
    free(tag->name);
    free(tag);
}

// Siblings are walked in a loop and children through a list of pending
// chains: a page of a million siblings must not exhaust the stack.
void htmlstream_tree_free(htmlstream_node* node)
{
    std::vector<htmlstream_node*> chains;
    if (node != nullptr) chains.push_back(node);
    while (!chains.empty()) {
        htmlstream_node* current = chains.back();
        chains.pop_back();
        while (current != nullptr) {
            // The child and next links must be read before the node is freed.
            if (current->child != nullptr) chains.push_back(current->child);
            htmlstream_node* next = current->next;
            free(current->text);
            htmlstream_tag_free(current->tag);
            free(current);
            current = next;
        }
    }
}

HTMLStream::HTMLStream(uint64_t limit) : buffer(new Filebuf), limit_(limit) {}

HTMLStream::~HTMLStream()
{
    if (callbacks != nullptr) hash_destroy(callbacks);
    htmlstream_tree_free(first);
    delete buffer;
}

int HTMLStream::Callback(const char* name, htmlstream_callback function, void* data)
{
    // Tag names are matched as registered: "IMG" and "img" are two names.
    if (callbacks == nullptr) callbacks = hash_create(CALLBACK_BUCKETS, nullptr, true);
    if (hash_search(callbacks, name) != nullptr) return 0;
    auto* entry = static_cast<CALLBACK_ENTRY*>(malloc(sizeof(CALLBACK_ENTRY)));
    ASSERT_ALLOC(entry, sizeof(CALLBACK_ENTRY));
    entry->function = function;
    entry->data = data;
    hash_insert(callbacks, name, entry);
    return 1;
}

int HTMLStream::Add(const char* bytes, int length)
{
    // The nesting warning is given at most once per call of Add.
    nesting_warned_ = false;
    if (bytes != nullptr && length > 0) {
        // With a limit of 10 and 8 bytes buffered, a piece of 5 has room for 2, and the other 3
        // are dropped. The comparison keeps the unsigned subtraction from wrapping.
        uint64_t room = limit_ > uint64_t(buffer->size) ? limit_ - uint64_t(buffer->size) : 0;
        int take = int(std::min<uint64_t>(uint64_t(length), room));
        if (take < length && !limit_warned_) {
            limit_warned_ = true;
            putlog(LOGLEVEL_WARNING,
                   "HTML parser: page larger than %llu bytes, the rest is not parsed",
                   static_cast<unsigned long long>(limit_));
        }
        buffer->Add(bytes, take);
    }
    bool flushing = bytes == nullptr;
    scan(flushing);
    bool waiting = !flushing && scanned_ < unsigned(buffer->size);
    // When "<b" ends a buffer of 10 bytes, the scan waits at offset 8 and the result is 6. A
    // waiting '<' lies within the last four bytes, so the count never goes past it.
    return std::max(0, buffer->size - (waiting ? 4 : 0));
}

// A callback run from here must not call Add on the same stream: the progress is kept in locals
// and scanned_ is stored only after the loop, so the inner scan would take the same bytes again.
void HTMLStream::scan(bool flushing)
{
    const char* data = buffer->data;
    unsigned size = unsigned(buffer->size);
    unsigned i = scanned_;
    for (; i < size; i++) {
        char c = data[i];
        if (in_comment) {
            // The byte before exists, because a comment starts at an earlier '<'.
            if (c == '>' && data[i - 1] == '-') in_comment = 0;
            continue;
        }
        if (c == '>') {
            // Without a '<' as the last mark acted on, the '>' is stray and stays part of the
            // text, as in "a>b".
            if (data[position] == '<') {
                tag_take(i);
                position = i;
            }
            continue;
        }
        if (c != '<') continue;
        // Stops at this '<' so that the next call looks at it again, since "<!" could still become
        // a comment. It also waits when exactly four bytes are there.
        if (!flushing && i + COMMENT_OPEN_LENGTH >= size) break;
        // A comment is known by its four bytes at the end of the input too:
        // a link commented out at the end of a page is not a link.
        if (i + COMMENT_OPEN_LENGTH <= size &&
            memcmp(data + i, COMMENT_OPEN, COMMENT_OPEN_LENGTH) == 0) {
            // position is not moved, so the comment is not cut out: in "<p>a<!--x-->b<i>" the text
            // node becomes "a<!--x-->b". A '<' or '>' inside the comment makes no node.
            in_comment = 1;
            continue;
        }
        text_take(i);
        position = i;
    }
    scanned_ = i;
    // Inside an unclosed comment nothing is taken, not even the text before it that was still
    // pending.
    if (flushing && !in_comment && size > 0) {
        text_take(size);
        // The last byte ended the text: a second flush takes nothing again.
        position = size - 1;
    }
}

void HTMLStream::text_take(unsigned end)
{
    // In "hi<b>" position is 0 and bytes 0 and 1 are taken. In "<p>hi<b>" position is 2, the '>'
    // there is skipped, and bytes 3 and 4 are taken.
    unsigned start = position == 0 ? 0 : position + 1;
    if (start >= end || isempty(buffer->data + start, int(end - start))) return;
    // Up to a NUL byte, as the node holds a C string.
    size_t length = strnlen(buffer->data + start, end - start);
    // Text that follows a text node is appended to it, so two text nodes do not stand next to each
    // other at the end of the chain.
    if (last == nullptr || last->text == nullptr) {
        link(node_new());
        text_length_ = 0;
        text_capacity_ = 0;
    } else if (last != text_node_) {
        // A closing tag made an earlier text node the last one again.
        text_length_ = strlen(last->text);
        // The real allocation may be larger; counting only what the text needs costs at most an
        // extra realloc.
        text_capacity_ = text_length_ + 1;
    }
    text_node_ = last;
    // Stray '<' bytes append to one text node many times: grow it by
    // doubling, not by one copy per piece.
    if (text_length_ + length + 1 > text_capacity_) {
        // A text of 5 with room for 6 that gets 3 more needs 9, and doubling gives 12. A new node
        // starts with null text, for which realloc allocates afresh.
        text_capacity_ = std::max(text_length_ + length + 1, text_capacity_ * 2);
        last->text = static_cast<char*>(realloc(last->text, text_capacity_));
        ASSERT_ALLOC(last->text, text_capacity_);
    }
    memcpy(last->text + text_length_, buffer->data + start, length);
    text_length_ += length;
    last->text[text_length_] = '\0';
}

void HTMLStream::tag_take(unsigned end)
{
    const char* markup = buffer->data + position;
    int length = int(end - position) + 1;
    if (length > 1 && markup[1] == '/') {
        int name_length = 0;
        // The '>' at the end stops this loop at the latest. A NUL byte stops it too, because
        // strchr also finds the terminator.
        while (2 + name_length < length && strchr(" \t\r\n>", markup[2 + name_length]) == nullptr)
            name_length++;
        close_tag(markup + 2, name_length);
        return;
    }
    htmlstream_node* node = node_new();
    node->tag = htmlstream_tag_parse(markup, length);
    // The node is linked before its callback runs, so the function can look back along the chain.
    // What follows the tag has not been read yet.
    link(node);
    if (node->tag == nullptr || callbacks == nullptr) return;
    HASH_ENTRY* entry = hash_search(callbacks, node->tag->name);
    if (entry == nullptr) return;
    auto* registered = static_cast<CALLBACK_ENTRY*>(entry->data);
    registered->function(this, node, registered->data);
}

// The node before the matching opening tag takes it and what follows as its
// children; nesting stops at a bounded depth so walks stay shallow.
void HTMLStream::close_tag(const char* name, int length)
{
    // The name in the buffer has no terminator, hence the copy.
    std::string closing(name, size_t(length));
    int deepest = 0;
    htmlstream_node* match = last;
    // Looking back is bounded: a page of unmatched closing tags stays linear.
    int steps = 0;
    for (; match != nullptr && steps < HTMLSTREAM_CLOSE_LOOKBACK; match = match->prev, steps++) {
        // Collects the greatest depth among the nodes about to be moved, the opening tag included.
        deepest = std::max(deepest, match->depth);
        if (match->tag != nullptr &&
            strncasecmp(match->tag->name, closing.c_str(), closing.size()) == 0)
            break;
    }
    if (match == nullptr || steps == HTMLSTREAM_CLOSE_LOOKBACK) return;
    // A greatest depth of 64 still passes and gives the parent 65; a later closing tag that would
    // move that parent is refused.
    if (deepest > HTMLSTREAM_DEPTH_MAX) {
        if (!nesting_warned_)
            putlog(LOGLEVEL_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_DEPTH_MAX);
        nesting_warned_ = true;
        return;
    }
    htmlstream_node* parent = match->prev;
    // The tree stays flat here when the opening tag is the first node, or when the node before it
    // already has children, whose chain would otherwise be lost.
    if (parent == nullptr || parent->child != nullptr) return;
    // In "a<b>x</b>c" the node "a" gets the chain b, x as children, then takes the later text and
    // becomes "ac". The content x is the next sibling of b, not its child.
    parent->child = match;
    // Only the first child gets a parent link; from the others, walk back along prev first.
    match->parent = parent;
    match->prev = nullptr;
    // Without this cut the moved nodes would be reachable twice, and htmlstream_tree_free would
    // free them twice.
    parent->next = nullptr;
    parent->depth = deepest + 1;
    last = parent;
}

void HTMLStream::link(htmlstream_node* node)
{
    node->prev = last;
    if (last != nullptr)
        last->next = node;
    else
        first = node;
    // first is set once and stays the head of the top-level chain, because close_tag moves only
    // nodes that have one before them.
    last = node;
}

HTMLStream* htmlstream_attach(CONNECTION_T* connection)
{
    // Later callers share the same parser, so they also share its names: the first function
    // registered for a tag keeps it.
    if (connection->htmlstream != nullptr) return connection->htmlstream;
    uint64_t limit = general_section != nullptr ? general_section->maxdbuffer_get(connection) : 0;
    connection->htmlstream = new HTMLStream(limit != 0 ? limit : HTMLSTREAM_LIMIT_DEFAULT);
    return connection->htmlstream;
}

void htmlstream_feed(CONNECTION_T* connection, const char* bytes, int length)
{
    if (connection->htmlstream != nullptr) connection->htmlstream->Add(bytes, length);
}
