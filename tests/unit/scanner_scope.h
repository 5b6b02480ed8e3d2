// For the scanner tests: the section under test in force as its global, a
// general section whose temporary directory is the test's own (time-outs 2 s
// to connect, 1 s for the rest), the templates, and a connection whose client
// end the test reads.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "registry.h"
#include "request.h"
#include "section_types.h"
#include "templates.h"
#include "test_support.h"
#include "worker_scope.h"

using ScanProcessor = int (*)(CONNECTION_T* connection, Filebuf* body);

template <typename S, S*& global> class ScannerTest : public ::testing::Test
{
protected:
    ScannerTest()
    {
        saved_section_ = global;
        global = &section_;
        saved_templates_ = template_section;
        template_section = &templates_;
        tempdir_set(scratch_.path());
        connection = socketpair_connection(&client, 1);
        connection->request = http_header_parse_request(
            "GET http://origin.test/file.bin HTTP/1.1\r\nHost: origin.test\r\n\r\n");
        body.Add("test body\n", 10);
    }
    ~ScannerTest() override
    {
        processors.Remove(respcheck_);
        processors.Remove(buffcheck_);
        http_header_free(connection->request);
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        template_section = saved_templates_;
        global = saved_section_;
    }

    // The processors the section registered, removed at the end.
    void processors_are(ScanProcessor respcheck, ScanProcessor buffcheck)
    {
        respcheck_ = respcheck;
        buffcheck_ = buffcheck;
    }
    void tempdir_set(const std::string& path)
    {
        EXPECT_EQ(
            item_load(general_.section(), GENERAL_ENTRIES,
                      {{GENERAL_ENABLED, "true"}, {GENERAL_CTIMEOUT, "2"}, {GENERAL_TIMEOUT, "1"}},
                      {{GENERAL_TEMPDIR, path}}, 1),
            1);
        general_.rebuild();
    }
    // The section's globals, enabled, and one enabled entry.
    void configure(FIELD_TEXTS globals, FIELD_TEXTS entry = {})
    {
        globals.emplace_back(SCANNER_GLOBAL_ENABLED, "true");
        entry.emplace_back(SCANNER_ENABLED, "true");
        std::string inner = fields_xml(section_.globals, globals) +
                            item_xml(section_.subsections[SCANNER_ENTRIES], entry);
        ASSERT_EQ(section_values_load(section_, inner), 1);
        connection->scan_verdicts = 0;
    }
    // What the client was sent.
    std::string page()
    {
        connection->client->Flush(2);
        return client.Rest();
    }
    // The files left in the temporary directory.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(scratch_.path().c_str())) {
            while (const dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    CapturedLog log_{LOGLEVEL_DEBUG | LOGLEVEL_ANTIVIRUS | LOGLEVEL_WARNING};
    RuntimeScope runtime_;
    GeneralScope general_;
    TempDir scratch_;
    TemplateSection templates_;
    TemplateSection* saved_templates_ = nullptr;
    S section_;
    S* saved_section_ = nullptr;
    TestClient client;
    CONNECTION_T* connection = nullptr;
    Filebuf body;

private:
    ScanProcessor respcheck_ = nullptr;
    ScanProcessor buffcheck_ = nullptr;
};
