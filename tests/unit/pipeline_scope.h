// For tests that serve one request through the whole pipeline over a
// socketpair: a general section, the built-in pages, a thread slot, and an
// authentication stage that grants the permission word the test sets.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "hstream.h"
#include "mem.h"
#include "registry.h"
#include "request.h"
#include "section_types.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"
#include "threads.h"
#include "urlcommand.h"
#include "worker_scope.h"

class PipelineScope
{
public:
    PipelineScope() : saved_templates_(template_section)
    {
        template_section = &templates_;
        threads_init();
        EXPECT_EQ(item_load(general_.section(), GENERAL_ENTRIES,
                            {{GENERAL_ENABLED, "true"}, {GENERAL_TIMEOUT, "2"}}, {}, 1),
                  1);
        granted() = 0;
        processors.Add(grant, PROCESSOR_AUTH);
    }
    ~PipelineScope()
    {
        processors.Remove(grant);
        template_section = saved_templates_;
    }
    PipelineScope(const PipelineScope&) = delete;
    PipelineScope& operator=(const PipelineScope&) = delete;

    // The permission word every request gets.
    static unsigned& granted()
    {
        static unsigned word = 0;
        return word;
    }

    // Serves the request text on the test's thread: what came back.
    std::string serve(const std::string& text)
    {
        TestClient client;
        CONNECTION_T* connection = socketpair_connection(&client, 3);
        connection->port = 3128;
        connection->interface = xstrdup("127.0.0.1");
        client.Send(text);
        handle_request(connection);
        connection->client->Flush(2);
        url_command_free(connection->commands);
        http_header_free(connection->request);
        http_header_free(connection->response);
        delete connection->request_body;
        delete connection->htmlstream;
        delete connection->server;
        delete connection->client;
        connection->server = connection->client = nullptr;
        connection_free(connection);
        return client.Rest();
    }

private:
    static int grant(CONNECTION_T* connection, Filebuf*)
    {
        connection->permissions = granted();
        return 0;
    }

    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    TemplateSection* saved_templates_;
};
