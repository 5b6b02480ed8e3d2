// The registry of scheme handlers: order, one entry per handler, exact
// scheme match.
#include "protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pipeline_scope.h"

namespace
{

// Both handlers ignore their connection and differ only in their result, so the value Execute
// returns tells which one ran, and the tests can pass a null connection.
int first_handler(CONNECTION_T*)
{
    return 1;
}
int second_handler(CONNECTION_T*)
{
    return 2;
}

TEST(Protocols, AnEmptyRegistryServesNoScheme)
{
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Execute("", nullptr), -1);
    EXPECT_EQ(registry.Remove(first_handler), 0);
}

TEST(Protocols, AHandlerIsRegisteredOnceWhateverTheScheme)
{
    Protocols registry;
    EXPECT_EQ(registry.Add(first_handler, "gopher"), 1);
    // The handler is the key, not the scheme: a second Add returns 0 and leaves the first entry as
    // it was, so "wais" still finds nothing and one Remove takes the handler out.
    EXPECT_EQ(registry.Add(first_handler, "wais"), 0);
    EXPECT_EQ(registry.Execute("wais", nullptr), -1);
    EXPECT_EQ(registry.Remove(first_handler), 1);
    EXPECT_EQ(registry.Remove(first_handler), 0);
    EXPECT_EQ(registry.Execute("gopher", nullptr), -1);
}

TEST(Protocols, TheEarliestHandlerOfASchemeServesItUntilRemoved)
{
    Protocols registry;
    registry.Add(first_handler, "gopher");
    registry.Add(second_handler, "gopher");
    EXPECT_EQ(registry.Execute("gopher", nullptr), 1);
    // The 2 that follows shows that the second handler had been kept behind the first, not dropped
    // for sharing its scheme.
    registry.Remove(first_handler);
    EXPECT_EQ(registry.Execute("gopher", nullptr), 2);
}

TEST(Protocols, SchemesMatchByteForByte)
{
    Protocols registry;
    registry.Add(first_handler, "gopher");
    registry.Add(second_handler, "WAIS");
    // The request parser lower-cases the scheme, so a capitalised
    // registration is never reached.
    EXPECT_EQ(registry.Execute("GOPHER", nullptr), -1);
    EXPECT_EQ(registry.Execute("wais", nullptr), -1);
    EXPECT_EQ(registry.Execute("gophe", nullptr), -1);
    EXPECT_EQ(registry.Execute("gopher", nullptr), 1);
}

// Set by module_handler and cleared before each request, so a host left from an earlier round
// can't pass for a new call.
std::string served_host;

int module_handler(CONNECTION_T* connection)
{
    served_host = connection->request->host;
    connection->keepalive_client = 0;
    return 1;
}

// A loopback listener nobody accepts on: connections to it complete, and
// nothing is ever answered.
class Listener
{
public:
    // The zeroed port lets the kernel choose a free one at bind; getsockname then reads it back,
    // and ntohs puts it in host byte order for the URL.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd = -1;
    int port = 0;
};

TEST(ProtocolsInThePipeline, ARegisteredHandlerServesItsSchemeBeforeTheBuiltInOnes)
{
    PipelineScope pipeline;
    PipelineScope::granted() = ACCESS_PROXY;
    Listener server;
    std::string authority = "127.0.0.1:" + std::to_string(server.port);
    // "http" also has a built-in handler, so an empty served_host there would mean that the
    // built-in one came first.
    for (const char* scheme : {"gopher", "http"}) {
        SCOPED_TRACE(scheme);
        served_host.clear();
        ASSERT_EQ(protocols.Add(module_handler, scheme), 1);
        std::string answer =
            pipeline.serve(std::string("GET ") + scheme + "://" + authority + "/ HTTP/1.0\r\n\r\n");
        // The registry outlives the round, and while the handler is still in it the next Add would
        // return 0.
        protocols.Remove(module_handler);
        EXPECT_EQ(served_host, "127.0.0.1");
        EXPECT_EQ(answer, "");
    }
    // Without it, the scheme is refused.
    served_host.clear();
    std::string answer = pipeline.serve("GET gopher://" + authority + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(served_host, "");
    EXPECT_NE(answer.find("Protocol not implemented"), std::string::npos) << answer;
}

} // namespace
