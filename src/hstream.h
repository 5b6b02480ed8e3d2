// The incremental HTML parser of one response body: it takes the body in
// pieces of any size, builds a tree of text and tag nodes, and calls the
// function registered for a tag name as soon as such a tag is read. It is
// lenient: malformed markup never fails. One connection, one thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct CONNECTION_T;
struct HASH_TABLE;
class Filebuf;
class HTMLStream;

struct htmlstream_attr {
    htmlstream_attr* next;
    char* value; // without its quotes
    char* name;
};

struct htmlstream_tag {
    char* name;                  // case as written
    htmlstream_attr* attributes; // in source order
};

// A text node has text, a tag node has tag; a tag node whose markup had no
// name has neither.
struct htmlstream_node {
    htmlstream_node* parent;
    htmlstream_node* prev;
    htmlstream_node* next;
    htmlstream_node* child;
    int depth; // height of the subtree that closing tags built below it
    char* text;
    htmlstream_tag* tag;
};

using htmlstream_callback = void (*)(HTMLStream* stream, htmlstream_node* node, void* data);

// Bytes a parser takes when no download buffer size is configured; past its
// limit the body still streams, only the parser stops growing.
constexpr uint64_t HTMLSTREAM_LIMIT_DEFAULT = 4ull << 20;
// Deeper nesting than this leaves the tree as it is.
constexpr int HTMLSTREAM_DEPTH_MAX = 64;

class HTMLStream
{
public:
    explicit HTMLStream(uint64_t limit = HTMLSTREAM_LIMIT_DEFAULT);
    ~HTMLStream();
    HTMLStream(const HTMLStream&) = delete;
    HTMLStream& operator=(const HTMLStream&) = delete;

    // name is compared exactly, with case; 0 when it has a function already
    // (the first one stays), 1 when registered.
    int Callback(const char* name, htmlstream_callback function, void* data);
    // Takes more bytes and scans them; NULL ends the input. The bytes
    // buffered so far, 4 less when a '<' near the end waits for more.
    int Add(const char* bytes, int length);

    HASH_TABLE* callbacks = nullptr; // NULL until the first registration
    htmlstream_node* last = nullptr; // new nodes follow it
    unsigned position = 0;           // the last '<' or '>' acted on
    int in_comment = 0;
    Filebuf* buffer;
    htmlstream_node* first = nullptr;

private:
    void scan(bool flushing);
    void text_take(unsigned end);
    void tag_take(unsigned end);
    void close_tag(const char* name, int length);
    void link(htmlstream_node* node);

    // Where the scan stopped: what lies between position and here needs no
    // second look, so each byte is scanned once.
    unsigned scanned_ = 0;
    // The text node that took text last, with its text's length and room.
    htmlstream_node* text_node_ = nullptr;
    size_t text_length_ = 0;
    size_t text_capacity_ = 0;
    uint64_t limit_;
    bool nesting_warned_ = false;
    bool limit_warned_ = false;
};

// The tag of one markup text from its '<' to its '>'; NULL for a length of
// 1 or less and for markup without a name.
htmlstream_tag* htmlstream_tag_parse(const char* text, int length);
void htmlstream_tag_free(htmlstream_tag* tag);
// Frees node, its children and its following siblings.
void htmlstream_tree_free(htmlstream_node* node);

// The connection's parser, made when it has none, taking at most the
// download buffer size (else the default limit).
HTMLStream* htmlstream_attach(CONNECTION_T* connection);
// Feeds the connection's parser when one is attached; NULL ends its input.
void htmlstream_feed(CONNECTION_T* connection, const char* bytes, int length);
