#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "filebuf.h"
#include "hstream.h"
#include "log.h"
#include "test_support.h"

namespace
{

std::string tag_text(const htmlstream_tag* tag)
{
    if (tag == nullptr) return "(null)";
    std::string text = tag->name;
    for (const htmlstream_attr* a = tag->attributes; a != nullptr; a = a->next)
        text += std::string(" ") + a->name + "=" + a->value;
    return text;
}

// One line of the tree: [tag] and 'text', children in parentheses.
std::string tree_text(const htmlstream_node* node)
{
    std::string text;
    for (; node != nullptr; node = node->next) {
        if (node->text != nullptr)
            text += "'" + std::string(node->text) + "'";
        else
            text += "[" + (node->tag ? tag_text(node->tag) : std::string()) + "]";
        if (node->child != nullptr) text += "(" + tree_text(node->child) + ")";
    }
    return text;
}

void record_tag(HTMLStream*, htmlstream_node* node, void* data)
{
    static_cast<std::vector<std::string>*>(data)->push_back(tag_text(node->tag));
}

void other_record(HTMLStream*, htmlstream_node*, void* data)
{
    static_cast<std::vector<std::string>*>(data)->push_back("second");
}

struct Parsed {
    std::string tree;
    std::vector<std::string> called;
};

// Feeds the pieces, flushes, and gives the tree and the img callbacks.
Parsed parse(const std::vector<std::string>& pieces)
{
    Parsed parsed;
    HTMLStream stream;
    stream.Callback("img", record_tag, &parsed.called);
    for (const std::string& piece : pieces)
        stream.Add(piece.data(), int(piece.size()));
    stream.Add(nullptr, 0);
    parsed.tree = tree_text(stream.first);
    return parsed;
}

} // namespace

TEST(HStream, TagParseQuotesSeparatorsAndWaitingTokens)
{
    struct Case {
        const char* markup;
        const char* expected;
    } cases[] = {
        {"<a href=\"x y\">", "a href=x y"},
        {"<A HREF=Up>", "A HREF=Up"},
        {"<img src=a.png width=3>", "img src=a.png width=3"},
        {"<a href= \"x\">", "a href=x"},
        {"<a title=\"x=y>z\">", "a title=x=y>z"},
        {"<input checked>", "input"},
        // A name without a value takes the next token as its value.
        {"<img alt=\"\" src=x>", "img alt=src"},
        {"<>", "(null)"},
        {"<=>", "(null)"},
        {"<\"\">", "(null)"},
        {"<", "(null)"},
    };
    for (const Case& c : cases) {
        htmlstream_tag* tag = htmlstream_tag_parse(c.markup, int(strlen(c.markup)));
        EXPECT_EQ(tag_text(tag), c.expected) << c.markup;
        htmlstream_tag_free(tag);
    }
}

TEST(HStream, EdgeCasesBuildTheTreeAndCallBack)
{
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        const char* tree;
        std::vector<std::string> called;
    } cases[] = {
        {"tag split inside an attribute name",
         {"<p>x</p><img sr", "c=a.png>"},
         "[p]'x'[img src=a.png]",
         {"img src=a.png"}},
        {"link inside a comment",
         {"<b><!-- <img src=c.png> --></b>"},
         "[b]'<!-- <img src=c.png> -->'",
         {}},
        {"link in a comment that ends the page",
         {"<b>x<!-- <img src=c.png> -->"},
         "[b]'x<!-- <img src=c.png> -->'",
         {}},
        {"unclosed comment swallows the rest", {"<b>x<!-- <img src=c.png>"}, "[b]", {}},
        {"blank text makes no node", {"<a> \n\t <b>"}, "[a][b]", {}},
        {"text, comment and text are one node",
         {"<a>one<!-- two -->three<b>"},
         "[a]'one<!-- two -->three'[b]",
         {}},
        {"capitals call only their own name",
         {"<IMG src=x><img src=y>"},
         "[IMG src=x][img src=y]",
         {"img src=y"}},
        {"closing tag without opening changes nothing", {"<a><b></i>"}, "[a][b]", {}},
        {"closing tag without a name closes the nearest", {"<a><b>x</>"}, "[a]([b]'x')", {}},
        {"closing name is a prefix", {"<n><body>x</b>"}, "[n]([body]'x')", {}},
        {"node before the match becomes the parent", {"<n><p>x</p><q>"}, "[n]([p]'x')[q]", {}},
        {"first node has no node before it", {"<p>x</p>"}, "[p]'x'", {}},
        {"stray '<' is text, appended", {"<a>1 < 2 < 3<b>"}, "[a]'1  2  3'[b]", {}},
        {"flush ends the trailing text", {"<a>tail"}, "[a]'tail'", {}},
        {"text after a closing tag joins the earlier text node whole",
         {"<n>hi<b>1 < 2 < 3 < 4 < 5 < 6 < 7 < 8 < 9</b>yy"},
         "[n]'hiyy'([b]'1  2  3  4  5  6  7  8  9')",
         {}},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.pieces);
        EXPECT_EQ(parsed.tree, c.tree) << c.what;
        EXPECT_EQ(parsed.called, c.called) << c.what;
    }
}

TEST(HStream, LessThanNearTheEndWaitsUntilMoreDataOrFlush)
{
    std::vector<std::string> called;
    HTMLStream stream;
    stream.Callback("img", record_tag, &called);
    EXPECT_EQ(stream.Add("x<img", 5), 1);
    EXPECT_EQ(stream.first, nullptr);
    EXPECT_EQ(stream.Add(" src=a>", 7), 12);
    EXPECT_EQ(called, std::vector<std::string>{"img src=a"});

    HTMLStream flushed;
    flushed.Add("x<im", 4);
    EXPECT_EQ(flushed.first, nullptr);
    flushed.Add(nullptr, 0);
    flushed.Add(nullptr, 0);
    EXPECT_EQ(tree_text(flushed.first), "'xim'");
}

TEST(HStream, FirstRegistrationStays)
{
    std::vector<std::string> called;
    HTMLStream stream;
    EXPECT_EQ(stream.Callback("img", record_tag, &called), 1);
    EXPECT_EQ(stream.Callback("img", other_record, &called), 0);
    stream.Add("<img src=a>", 11);
    EXPECT_EQ(called, std::vector<std::string>{"img src=a"});

    // Names keep their case, also where two spellings share a bucket.
    std::vector<std::string> framesets;
    HTMLStream cased;
    EXPECT_EQ(cased.Callback("frameset", record_tag, &framesets), 1);
    EXPECT_EQ(cased.Callback("FRAMESET", other_record, &framesets), 1);
    EXPECT_EQ(cased.Callback("Img", record_tag, &framesets), 1);
    const char page[] = "<FRAMESET a=1><frameset b=2><iMg>";
    cased.Add(page, int(sizeof page - 1));
    EXPECT_EQ(framesets, (std::vector<std::string>{"second", "frameset b=2"}));
}

int tree_depth(const htmlstream_node* node)
{
    int deepest = 0;
    for (; node != nullptr; node = node->next)
        if (node->child != nullptr) deepest = std::max(deepest, tree_depth(node->child));
    return deepest + 1;
}

TEST(HStream, NestingPastTheLimitWarnsOncePerPieceAndStops)
{
    CapturedLog log(LOGLEVEL_WARNING);
    std::string opening, closing;
    for (int i = 0; i < 70; i++)
        opening += "<t" + std::to_string(i) + ">";
    for (int i = 69; i >= 5; i--)
        closing += "</t" + std::to_string(i) + ">";
    HTMLStream stream;
    stream.Add(opening.data(), int(opening.size()));
    stream.Add(closing.data(), int(closing.size()));
    EXPECT_FALSE(log.has("HTML nesting limit"));
    // Each closing tag from here on would nest deeper than the limit.
    stream.Add("</t4></t3>", 10);
    stream.Add("</t2></t1></t0>", 15);
    std::string text = log.text();
    size_t count = 0;
    for (size_t at = text.find("HTML nesting limit 64 reached"); at != std::string::npos;
         at = text.find("HTML nesting limit 64 reached", at + 1))
        count++;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(tree_depth(stream.first), 66);
}

// Where the pieces end must not change the tree: resuming a scan is where
// an incremental parser goes wrong.
TEST(HStream, WholeByteByByteAndRandomSplitsGiveTheSameTree)
{
    const std::string page = "<html><head><title>T</title></head>\n<body class=\"a b\">\n"
                             "<p>one <!-- <img src=hidden.png> -> still --> two</p>\n"
                             "<IMG SRC=up.png><img src=\"a.png\" alt=x><img\nsrc=b.png>"
                             "<a href='q'>1 < 2 > 0</a><!--><img src=c.png>"
                             "<div><div><span>deep</span></div></div></><br/>"
                             "<a->x<!-- c -->y<img src=d.png>tail <";
    Parsed whole = parse({page});
    // "<img\nsrc=b.png>" is a tag of another name.
    ASSERT_EQ(whole.called.size(), 3u) << whole.tree;

    std::vector<std::string> bytes;
    for (char c : page)
        bytes.emplace_back(1, c);
    Parsed single = parse(bytes);
    EXPECT_EQ(single.tree, whole.tree);
    EXPECT_EQ(single.called, whole.called);

    std::mt19937 random(41);
    for (int round = 0; round < 50; round++) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < page.size();) {
            size_t length = 1 + random() % 9;
            pieces.push_back(page.substr(at, length));
            at += length;
        }
        Parsed split = parse(pieces);
        EXPECT_EQ(split.tree, whole.tree) << "round " << round;
        EXPECT_EQ(split.called, whole.called) << "round " << round;
    }
}

TEST(HStream, MillionSiblingsAndTheByteLimit)
{
    std::string page;
    for (int i = 0; i < 1000000; i++)
        page += "<a>";
    {
        HTMLStream stream;
        stream.Add(page.data(), int(page.size()));
        stream.Add(nullptr, 0);
        int count = 0;
        for (const htmlstream_node* node = stream.first; node != nullptr; node = node->next)
            count++;
        EXPECT_EQ(count, 1000000);
    } // freed without recursion along the siblings

    CapturedLog log(LOGLEVEL_WARNING);
    HTMLStream capped(30);
    for (int piece = 0; piece < 3; piece++)
        capped.Add(page.data() + piece * 20, 20);
    capped.Add(nullptr, 0);
    EXPECT_EQ(capped.buffer->size, 30);
    EXPECT_EQ(tree_text(capped.first), "[a][a][a][a][a][a][a][a][a][a]");
    EXPECT_TRUE(log.has("HTML parser: page larger than 30 bytes"));
}
