// The shipped section file: it declares every section in the fixed order of
// start-up, each field has the type the code reads at its position, and every
// default loads back with its own type.
#include <gtest/gtest.h>

#include "general.h"
#include "network.h"
#include "section_types.h"

namespace
{

// ZV_SOURCE_DIR is a macro that has to expand to something a std::string can be built from, such
// as a string literal. The slash comes from the second part, so a value of "/src/zv" gives
// "/src/zv/data/section.xml". All three tests use this one path, so they check the same file, and
// moving it means changing only this line.
const std::string SECTION_FILE = std::string(ZV_SOURCE_DIR) + "/data/section.xml";

// These short names let the table below read as plain lists of types. Each one takes its value
// from Field, so the numbers follow if Field is renumbered. The fixed int base makes the compiler
// reject a value that does not fit. A type added to Field needs a line here before a row can use
// it without the prefix.
enum : int {
    INT = Field::INT,
    UINT = Field::UINT,
    BOOL = Field::BOOL,
    STRING = Field::STRING,
    STRING_SELECT_ONE = Field::STRING_SELECT_ONE,
    STRING_SELECT_MANY = Field::STRING_SELECT_MANY,
    STRING_LIST = Field::STRING_LIST,
    IP_RANGE_LIST = Field::IP_RANGE_LIST,
    // Some rows place this type by a position name, as "general" does with GENERAL_CPORTRANGE, and
    // others by counting. In "profiles" it is the ninth entry of the item list, which is position
    // 8 counting from zero.
    PORT_RANGE_LIST = Field::PORT_RANGE_LIST,
    STRING_RANGE = Field::STRING_RANGE,
    // A separate type from INT, so the two cannot stand in for each other in a row. The item
    // fields of "limits" have five of these in a row, at positions 5 to 9.
    INT_RANGE = Field::INT_RANGE,
    FILE_SIZE = Field::FILE_SIZE,
    MULTILINE_STRING = Field::MULTILINE_STRING,
    // Also distinct from FILE_SIZE. In the first subsection of "cache" the two sit side by side,
    // this one at position 4 and FILE_SIZE at position 5, so their order in that row matters.
    LONG_FILE_SIZE = Field::LONG_FILE_SIZE,
    DOUBLE = Field::DOUBLE,
};

// Every section, in the order start-up builds them, with the types its code
// reads by position: the globals, then each subsection's item fields. Where a
// section has its own class, the positions are the names that class reads.
const std::vector<SECTION_TYPES> SECTIONS = {
    {"access",
     {BOOL, IP_RANGE_LIST},
     {{BOOL, STRING, BOOL, STRING_LIST, STRING_LIST, IP_RANGE_LIST, BOOL, STRING, STRING,
       STRING_SELECT_MANY, STRING_SELECT_MANY, STRING, STRING, STRING},
      {BOOL, STRING, BOOL, STRING_LIST, STRING_LIST, IP_RANGE_LIST, BOOL, STRING, STRING,
       STRING_SELECT_MANY, STRING_SELECT_MANY, STRING, STRING, STRING}}},
    {"url-filtering",
     {BOOL, BOOL, STRING},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, IP_RANGE_LIST, STRING},
      {BOOL, STRING, STRING_LIST, STRING, STRING, IP_RANGE_LIST, STRING}}},
    {"prefetch",
     {BOOL, INT, INT, INT},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING, FILE_SIZE, INT}}},
    {"cache",
     {BOOL, BOOL, FILE_SIZE, FILE_SIZE, FILE_SIZE, FILE_SIZE, INT, INT, INT, INT, UINT, UINT},
     {{BOOL, STRING, STRING_LIST, STRING, LONG_FILE_SIZE, FILE_SIZE, BOOL},
      {BOOL, STRING, STRING_LIST, BOOL, UINT, UINT, UINT, UINT}}},
    {"general",
     types_at({{GENERAL_HOSTNAME, STRING},
               {GENERAL_TEMPDIR, STRING},
               {GENERAL_LINELENGTH, INT},
               {GENERAL_POOLSIZE, INT},
               {GENERAL_POOLTIMEOUT, INT}}),
     subsections_at({{GENERAL_ENTRIES, types_at({{GENERAL_ENABLED, BOOL},
                                                 {GENERAL_COMMENT, STRING},
                                                 {GENERAL_PROFILES, STRING_LIST},
                                                 {GENERAL_CTIMEOUT, INT},
                                                 {GENERAL_TIMEOUT, INT},
                                                 {GENERAL_KEEPTIMEOUT, INT},
                                                 {GENERAL_MAXDBUFFER, FILE_SIZE},
                                                 {GENERAL_MAXUBUFFER, FILE_SIZE},
                                                 {GENERAL_BUFFERWAIT, INT},
                                                 {GENERAL_CPORTRANGE, PORT_RANGE_LIST},
                                                 {GENERAL_ENCODEMIME, STRING},
                                                 {GENERAL_COMPRESSOUT, BOOL},
                                                 {GENERAL_COMPRESSIN, BOOL},
                                                 {GENERAL_XFORWARDEDFOR, BOOL},
                                                 {GENERAL_VIA, BOOL}})}})},
    {"dnsbl", {BOOL, STRING, STRING, IP_RANGE_LIST}, {}},
    {"network",
     {},
     subsections_at({{NETWORK_LISTENS, types_at({{LISTEN_ENABLED, BOOL},
                                                 {LISTEN_COMMENT, STRING},
                                                 {LISTEN_PORT, INT},
                                                 {LISTEN_ADDRESS, STRING}})},
                     {NETWORK_INTERFACES, types_at({{INTERFACE_ENABLED, BOOL},
                                                    {INTERFACE_COMMENT, STRING},
                                                    {INTERFACE_PROFILES, STRING_LIST},
                                                    {INTERFACE_ADDRESS, STRING}})}})},
    {"header-filtering",
     {BOOL, BOOL},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING_SELECT_MANY},
      {BOOL, STRING, STRING_LIST, STRING, STRING, STRING_SELECT_MANY},
      {BOOL, STRING, STRING_LIST, STRING, STRING, STRING_SELECT_MANY}}},
    {"templates",
     {STRING},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING, INT, STRING_SELECT_ONE, BOOL}}},
    {"cookies-filtering",
     {BOOL, BOOL},
     {{BOOL, STRING, STRING_LIST, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE,
       STRING, STRING, STRING_SELECT_ONE, BOOL},
      {BOOL, STRING, STRING_LIST, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE,
       STRING, STRING, STRING_SELECT_ONE, BOOL}}},
    {"rewrite", {BOOL}, {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING, STRING_SELECT_MANY}}},
    {"icap", {BOOL}, {{BOOL, STRING, STRING_LIST, STRING, STRING, INT, INT}}},
    {"fprot", {BOOL, STRING}, {{BOOL, STRING, STRING_LIST, STRING, INT, INT}}},
    {"kaspersky", {BOOL, STRING, STRING}, {{BOOL, STRING, STRING_LIST, STRING}}},
    {"sophie", {BOOL, STRING, STRING, INT, STRING}, {{BOOL, STRING, STRING_LIST, STRING}}},
    {"Taxoras",
     {BOOL, STRING},
     {{BOOL, STRING, BOOL, STRING_LIST, STRING_LIST, STRING, STRING_LIST, STRING_LIST}}},
    {"external",
     {BOOL},
     {{BOOL, STRING, STRING_LIST, STRING, STRING_SELECT_ONE, STRING_SELECT_MANY, BOOL,
       STRING_SELECT_MANY}}},
    {"ftp",
     types_at({{FTP_PASSIVE, BOOL},
               {FTP_TIMEOUT, INT},
               {FTP_USER, STRING},
               {FTP_PASSWORD, STRING},
               {FTP_SORTORDER, STRING_SELECT_ONE},
               {FTP_SORTFIELD, STRING_SELECT_ONE}}),
     {}},
    {"profiles",
     {},
     {{BOOL,      STRING,          BOOL,        STRING_LIST, STRING, STRING,      STRING,
       STRING,    PORT_RANGE_LIST, STRING_LIST, STRING,      STRING, STRING,      INT_RANGE,
       INT_RANGE, INT_RANGE,       INT_RANGE,   INT_RANGE,   BOOL,   STRING_LIST, STRING_LIST}}},
    {"mime-filtering",
     {BOOL, BOOL, STRING},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING, STRING},
      {BOOL, STRING, STRING_LIST, STRING, STRING, STRING, STRING}}},
    {"redirect",
     {BOOL},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, INT, BOOL, STRING_SELECT_MANY,
       STRING_SELECT_ONE}}},
    {"keywords-filtering", {BOOL, INT, STRING}, {{BOOL, STRING, STRING_LIST, STRING, STRING, INT}}},
    {"forward",
     {BOOL, BOOL, UINT},
     {{BOOL, STRING, STRING_LIST, STRING, STRING, STRING, STRING, INT, STRING_SELECT_ONE, INT,
       STRING_SELECT_ONE, STRING_SELECT_MANY}}},
    {"limits",
     {BOOL},
     {{BOOL, STRING, STRING_LIST, BOOL, STRING, INT_RANGE, INT_RANGE, INT_RANGE, INT_RANGE,
       INT_RANGE, FILE_SIZE, FILE_SIZE, UINT, FILE_SIZE, BOOL, STRING_SELECT_MANY}}},
    {"clamav", {BOOL, STRING, INT, STRING}, {{BOOL, STRING, STRING_LIST, STRING}}},
    {"urlblacklist",
     {BOOL, BOOL, STRING, STRING},
     {{BOOL, STRING, STRING_LIST, STRING_LIST, STRING},
      {BOOL, STRING, STRING_LIST, STRING_LIST, STRING}}},
};

} // namespace

// The expected order is the order of the rows in SECTIONS, so a new section needs its row at the
// right place in the table, not just somewhere in it. Names are compared exactly, including case,
// as with "Taxoras".
TEST(SectionFile, DeclaresEverySectionInStartUpOrder)
{
    // The scope is a named local so that it lives until the end of the test. An unnamed temporary
    // would be destroyed at the end of this statement, before the checks below could use it.
    SectionFileScope scope(SECTION_FILE);
    // ASSERT leaves the test at once, so a file that does not load is reported as such and not as
    // a long mismatch between two lists of names.
    ASSERT_TRUE(scope.loaded());
    std::vector<std::string> expected;
    // Only the names are taken here. The same rows supply the types for the next test, so both
    // work from one table.
    for (const SECTION_TYPES& row : SECTIONS)
        expected.push_back(row.name);
    // Comparing whole vectors checks length, order and content together. A missing, extra,
    // repeated or renamed section fails, and so does a swap: with "access" and "url-filtering"
    // exchanged, elements 0 and 1 would both differ.
    EXPECT_EQ(scope.declared(), expected);
}

// Types are tied to positions, so a field put in the middle moves everything after it. In the item
// fields of "icap", a BOOL inserted before the first INT would make position 5 a BOOL and push the
// two INTs to 6 and 7. The section file, the row here and the code that reads the positions
// therefore have to change together.
TEST(SectionFile, EveryFieldHasTheTypeItsCodeReads)
{
    expect_section_file_types(SECTION_FILE, SECTIONS);
}

// This check is given only the path and not the table, so it does not depend on the rows above. It
// covers the default values, while the test before it covers the declared types. A new field has
// to satisfy both.
TEST(SectionFile, EveryDefaultParsesWithItsOwnType)
{
    expect_section_file_valid(SECTION_FILE);
}
