// Test helpers for the filtering sections: a connection whose client is one
// end of a socketpair, with its request and response heads parsed from text,
// and the shipped section file, a general and a template section in force.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connection.h"
#include "header.h"
#include "mem.h"
#include "section_types.h"
#include "socket.h"
#include "templates.h"
#include "test_support.h"

class FilterScope
{
public:
    FilterScope() : saved_pipe_(signal(SIGPIPE, SIG_IGN)), saved_templates_(template_section)
    {
        template_section = &templates_;
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        connection = connection_new();
        connection->ip = xstrdup("192.0.2.7");
        connection->client = new Socket(fds[0]);
    }
    ~FilterScope()
    {
        delete connection->client;
        connection->client = nullptr;
        if (connection->request) http_header_free(connection->request);
        if (connection->response) http_header_free(connection->response);
        connection->request = connection->response = nullptr;
        connection_free(connection);
        close(peer_);
        template_section = saved_templates_;
        signal(SIGPIPE, saved_pipe_);
    }
    FilterScope(const FilterScope&) = delete;
    FilterScope& operator=(const FilterScope&) = delete;

    // Replaces the request head, e.g. "GET http://a.test/x HTTP/1.1".
    void request(const std::string& head)
    {
        if (connection->request) http_header_free(connection->request);
        connection->request = http_header_parse_request((head + "\r\n\r\n").c_str());
        ASSERT_NE(connection->request, nullptr) << head;
    }
    void response(const std::string& head)
    {
        if (connection->response) http_header_free(connection->response);
        connection->response = http_header_parse_response((head + "\r\n\r\n").c_str());
        ASSERT_NE(connection->response, nullptr) << head;
    }
    // What the client has been sent since the last call.
    std::string answer()
    {
        std::string got;
        char bytes[16384];
        ssize_t n;
        while ((n = recv(peer_, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
            got.append(bytes, size_t(n));
        return got;
    }

    // The status line and the title of the page sent since the last call.
    struct SENT_PAGE {
        std::string status;
        std::string title;
    };
    SENT_PAGE page_sent()
    {
        std::string got = answer();
        size_t title = got.find("<title>");
        size_t title_end = got.find("</title>");
        return {got.substr(0, got.find("\r\n")), title != std::string::npos && title_end > title
                                                     ? got.substr(title + 7, title_end - title - 7)
                                                     : ""};
    }

    CONNECTION_T* connection = nullptr;

private:
    RuntimeScope runtime_;
    GeneralScope general_;
    TemplateSection templates_;
    sighandler_t saved_pipe_;
    TemplateSection* saved_templates_;
    int peer_ = -1;
};
