#include "connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "atom.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "socket.h"
#include "stats.h"
#include "test_support.h"

namespace
{

uint64_t connections_closed()
{
    return performance_log->get_connections_closed();
}

// Sockets and closes count in the records that start-up creates.
class ConnectionTest : public ::testing::Test
{
protected:
    RuntimeScope runtime;
};

// One end for a Socket, the other kept by the test as the peer.
struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        if (fds[1] != -1) close(fds[1]);
    }
    // The Socket owns our end from here on.
    Socket* socket() { return new Socket(fds[0]); }
    // What the peer can read now, without waiting; "EOF" at end of stream.
    std::string peer_read()
    {
        char bytes[256];
        ssize_t n = recv(fds[1], bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0) return "EOF";
        return n < 0 ? "" : std::string(bytes, size_t(n));
    }
    int fds[2] = {-1, -1};
};

} // namespace

TEST_F(ConnectionTest, NewRecordHoldsTheValuesBeforeTheFirstRequest)
{
    CONNECTION_T* connection = connection_new();
    EXPECT_EQ(connection->flags, 0u);
    EXPECT_EQ(connection->authflags, 0u);
    EXPECT_EQ(connection->client, nullptr);
    EXPECT_EQ(connection->server, nullptr);
    EXPECT_EQ(connection->depth, 0);
    EXPECT_EQ(connection->ip, nullptr);
    EXPECT_EQ(connection->port, 0);
    EXPECT_EQ(connection->requests, 0);
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_EQ(connection->keepalive_server, 0);
    EXPECT_EQ(connection->downloaded, 0u);
    EXPECT_EQ(connection->download_limit, UINT64_MAX);
    EXPECT_EQ(connection->uploaded, 0u);
    EXPECT_EQ(connection->upload_limit, UINT64_MAX);
    EXPECT_EQ(connection->proxy_authorization, nullptr);
    EXPECT_EQ(connection->forward_host, nullptr);
    EXPECT_EQ(connection->forward_mode, FORWARD_DIRECT);
    EXPECT_EQ(FORWARD_DIRECT, 4);
    EXPECT_EQ(connection->username, nullptr);
    EXPECT_EQ(connection->forward_user, nullptr);
    EXPECT_EQ(connection->forward_password, nullptr);
    EXPECT_EQ(connection->forward_domain, nullptr);
    EXPECT_TRUE(connection->login_user.empty());
    EXPECT_TRUE(connection->login_password.empty());
    EXPECT_EQ(connection->permissions, 0u);
    EXPECT_EQ(connection->bypass, 0u);
    EXPECT_EQ(connection->commands, nullptr);
    EXPECT_TRUE(connection->profiles.empty());
    EXPECT_EQ(connection->cachemap, nullptr);
    EXPECT_EQ(connection->request, nullptr);
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection->request_body, nullptr);
    EXPECT_EQ(connection->htmlstream, nullptr);
    EXPECT_TRUE(connection->variables.empty());
    EXPECT_EQ(connection->stats, nullptr);
    for (int i = 0; i < TAXORA_SCORES; i++)
        EXPECT_EQ(connection->taxoras[i], -1) << "score " << i;
    connection_free(connection);
}

TEST_F(ConnectionTest, FreeReleasesOwnedValuesButLeavesTheSockets)
{
    SocketPair server;
    Socket* server_socket = server.socket();
    Stats* shared = userstats_init();
    {
        std::lock_guard<std::mutex> lock(atomlock);
        shared->New();
    }

    CONNECTION_T* connection = connection_new();
    connection->ip = xstrdup("192.0.2.7");
    connection->interface = xstrdup("192.0.2.1");
    connection->username = xstrdup("anna@192.0.2.7");
    connection->forward_host = xstrdup("parent.example");
    connection->forward_user = xstrdup("user");
    connection->forward_password = xstrdup("secret");
    connection->forward_domain = xstrdup("DOMAIN");
    connection->proxy_authorization = xstrdup("Basic dXNlcjpzZWNyZXQ=");
    connection->profiles.push_back("office");
    connection->variables["HOST"] = "example.org";
    connection->login_user = "admin";
    connection->server = server_socket;
    connection->stats = shared;
    connection_free(connection);

    // The other holder keeps the statistics; the server socket still works.
    EXPECT_EQ(shared->count, 1);
    EXPECT_EQ(server_socket->Write("ping", 4), 4);
    EXPECT_EQ(server.peer_read(), "ping");
    delete server_socket;

    // The last holder frees them (the leak checker would see it otherwise).
    CONNECTION_T* last = connection_new();
    last->stats = shared;
    connection_free(last);
}

TEST_F(ConnectionTest, CloseOfNullCountsAClosedConnectionAndNothingElse)
{
    CapturedLog log;
    uint64_t before = connections_closed();
    net_close(nullptr);
    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConnectionTest, CloseCountsLogsAndClosesTheClient)
{
    CapturedLog log;
    SocketPair client;
    CONNECTION_T* connection = connection_new();
    connection->ip = xstrdup("192.0.2.7");
    connection->requests = 3;
    connection->client = client.socket();
    // Bytes the client socket still holds reach the client before the close.
    connection->client->Resize(5, SOCKET_WRITE_BUFFER);
    memcpy(connection->client->write_buffer, "bye\r\n", 5);
    uint64_t before = connections_closed();

    net_close(connection);

    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_NE(log.text().find("192.0.2.7 disconnected after making 3 requests"), std::string::npos)
        << log.text();
    EXPECT_EQ(client.peer_read(), "bye\r\n");
    EXPECT_EQ(client.peer_read(), "EOF");
}

TEST_F(ConnectionTest, CloseOfAConnectionWhoseClientIsGone)
{
    CapturedLog log;
    CONNECTION_T* connection = connection_new();
    connection->ip = xstrdup("192.0.2.8");
    connection->flags = CONNECTION_NOCLIENT;
    uint64_t before = connections_closed();
    net_close(connection);
    EXPECT_EQ(connections_closed(), before + 1);
    EXPECT_NE(log.text().find("192.0.2.8 disconnected after making 0 requests"), std::string::npos);
}
