// The F-Prot scanner: the option words of its request, how its XML answer
// is read, and the entry with its options.
#include "fprot.h"

#include <gtest/gtest.h>

#include <string>

#include "filebuf.h"
#include "scanner_scope.h"

namespace
{

class FProtTest : public ScannerTest<FProtSection, fprot_section>
{
protected:
    FProtTest() { processors_are(fprot_respcheck, fprot_buffcheck); }
};

// The verdict comes back as the return value, while the virus name and the detected flag come back
// through the finding.
ScanVerdict parsed(const std::string& text, FPROT_FINDING* finding)
{
    Filebuf answer;
    // The size is passed along with the data, so a NUL inside the text and whatever follows it
    // still reach the parser.
    answer.Add(text.data(), static_cast<int>(text.size()));
    return fprot_answer_parse(&answer, finding);
}

} // namespace

TEST(FProtOptions, EachBitAddsItsWordInBitOrder)
{
    // Bits 0 to 5 each stand for one word, and every word ends in an encoded space. 0x1 | 0x4 is
    // 5, which sets bits 0 and 2 and so gives the archive and ai words. The depth shows up just
    // with bit 0, even when it is 0, and 0x40 lies past the last word and adds nothing.
    struct Case {
        int bits;
        int depth;
        const char* text;
    } cases[] = {
        {0, 5, ""},
        {0x1 | 0x4, 5, "-archive=5%20-ai%20"},
        {0x4 | 0x1, 0, "-archive=0%20-ai%20"},
        {0x2, 5, "-packed%20"},
        {0x3F, 12, "-archive=12%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20"},
        {0x40, 5, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fprot_options_build(c.bits, c.depth), c.text) << c.bits;
}

TEST(FProtAnswer, TheSummaryDecidesAndTheDetectionNamesTheVirus)
{
    const std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE fprot-results [\n"
                                "<!ELEMENT fprot-results ANY>\n]>\n";
    // Verdict and detection are told apart: an infected summary alone is a virus with detected
    // false, and an empty name element sets detected but leaves the name unset.
    struct Case {
        std::string text;
        ScanVerdict verdict;
        bool detected;
        std::optional<std::string> name;
    } cases[] = {
        {doctype + "<fprot-results><summary>clean</summary></fprot-results>",
         SCAN_CLEAN,
         false,
         {}},
        {doctype + "<fprot-results><summary/></fprot-results>", SCAN_CLEAN, false, {}},
        {doctype + "<fprot-results><summary>infected</summary>"
                   "<detected><name>EICAR_Test_File</name></detected></fprot-results>",
         SCAN_VIRUS, true, "EICAR_Test_File"},
        {"<fprot-results><summary>InFeCtEd</summary>"
         "<detected><name>Caps</name></detected></fprot-results>",
         SCAN_VIRUS, true, "Caps"},
        {doctype + "<fprot-results><summary>infected</summary></fprot-results>",
         SCAN_VIRUS,
         false,
         {}},
        {doctype + "<fprot-results><summary>infected</summary><detected><name/></detected>"
                   "</fprot-results>",
         SCAN_VIRUS,
         true,
         {}},
        {doctype + "<fprot-results><summary>infected but not really</summary></fprot-results>",
         SCAN_CLEAN,
         false,
         {}},
        {doctype + "<fprot-results><filename>x</filename></fprot-results>", SCAN_ERROR, false, {}},
        {doctype + "<other><summary>infected</summary></other>", SCAN_ERROR, false, {}},
        {doctype + "<fprot-results><summary>infected</summary><detected>", SCAN_ERROR, false, {}},
        {"", SCAN_ERROR, false, {}},
        // The text ends at a NUL byte.
        {std::string("<fprot-results>") + '\0' + "<summary>infected</summary></fprot-results>",
         SCAN_ERROR,
         false,
         {}},
    };
    for (const Case& c : cases) {
        // A new finding for each case keeps a name or flag from the case before out of the
        // comparison.
        FPROT_FINDING finding;
        EXPECT_EQ(parsed(c.text, &finding), c.verdict) << c.text;
        EXPECT_EQ(finding.detected, c.detected) << c.text;
        EXPECT_EQ(finding.name, c.name) << c.text;
    }
}

TEST_F(FProtTest, TheDeclarationAndTheEntryHoldTheOptions)
{
    expect_section_types(
        section_, {Field::BOOL, Field::STRING},
        {{Field::BOOL, Field::STRING, Field::STRING_LIST, Field::STRING, Field::INT, Field::INT}});
    // The options are given as a decimal number: "5" is 0x1 | 0x4, the archive and ai bits.
    configure({}, {{FPROT_ARCHIVE_DEPTH, "5"}, {FPROT_OPTIONS, "5"}});
    ASSERT_EQ(section_.entries.size(), 1u);
    // The cast gives null for an entry of another type, and the assertion then ends the test
    // before the pointer is used.
    const auto* entry = dynamic_cast<const FProt*>(section_.entries.front().get());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->archive_depth, 5);
    EXPECT_EQ(entry->options, 5);
    EXPECT_EQ(section_.check_match(connection), 1);
    // Nothing but the bypass changes between the two matches, so the drop from 1 to 0 comes from
    // this flag.
    connection->bypass = BYPASS_ANTIVIRUS;
    EXPECT_EQ(section_.check_match(connection), 0);
    EXPECT_EQ(fprot_respcheck(connection, &body), 0);
    EXPECT_EQ(leftovers().size(), 0u);
}
