// The "forward" section: which parent proxy or SOCKS server, if any, a
// request goes through. Rules name the candidate peers by profile and
// protocol; one is picked by ICP answers and fixed priorities, or by CARP
// hashing of the URL over the peers' host names.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "section.h"
#include "values.h"

struct CONNECTION_T;

// Field positions of a Forward item.
enum {
    FORWARD_ENABLED,
    FORWARD_COMMENT,
    FORWARD_PROFILES,
    FORWARD_HOST,
    FORWARD_USER,
    FORWARD_PASSWORD,
    FORWARD_DOMAIN,
    FORWARD_PORT,
    FORWARD_ICPKIND,
    FORWARD_ICPPORT,
    FORWARD_TYPE,
    FORWARD_PROTOCOLS,
};

// Positions of the global fields, and of the rule list.
enum {
    FORWARD_GLOBAL_ENABLED,
    FORWARD_GLOBAL_CARP,
    FORWARD_GLOBAL_CARPMODULO,
};
enum { FORWARD_RULES };

// ICP kinds of a rule.
enum { ICP_NONE = 0, ICP_PARENT = 1, ICP_SIBLING = 2 };

// Bits of a rule's protocol mask.
constexpr int FORWARD_PROTOCOL_HTTP = 1;
constexpr int FORWARD_PROTOCOL_FTP = 2;
constexpr int FORWARD_PROTOCOL_CONNECT = 4;

// ICP opcodes, and the one of a candidate that got no reply.
enum {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
};
constexpr int ICP_NO_REPLY = 255;
constexpr int ICP_VERSION = 3;
// The fixed head of every ICP message.
constexpr int ICP_HEADER_SIZE = 20;
// The largest datagram received.
constexpr int ICP_PACKET_AREA = 65546;
// The largest message its 16-bit length field can state.
constexpr size_t ICP_LENGTH_MAX = UINT16_MAX;

// One ICP message (version 3) as it goes on the wire: multi-byte fields in
// network order there; icp_packet_receive turns length and number to host
// order.
struct icp_packet {
    uint8_t opcode;
    uint8_t version;
    uint16_t length; // the whole message, head included
    uint32_t number; // the request number a reply repeats
    uint32_t options;
    uint32_t option_data;
    uint32_t sender; // IPv4, network order
    // QUERY: the requester's address, then the URL and its NUL; HIT and
    // MISS: the URL and its NUL.
    char payload[ICP_PACKET_AREA - ICP_HEADER_SIZE];
};

// Sends the packet's length-field bytes (the field in network order) as one
// datagram; sendto's result.
int icp_packet_send(int fd, struct sockaddr_in* to, icp_packet* packet);
// Receives one datagram without waiting; its byte count with length and
// number in host order, or -1 when nothing could be read or the datagram is
// shorter than 20 bytes or than its length field says.
int icp_packet_receive(int fd, struct sockaddr_in* from, icp_packet* packet);
const char* icp_opcode_name(int opcode);
// The responder: answers the queries of the configured ICP peers with HIT
// or MISS from the cache, when the cache section names an ICP port; returns
// at once when it names none or the port cannot be opened.
void icp_thread();

// How long a peer that failed stays out of the choice, in seconds.
constexpr time_t FORWARD_DOWN_SECONDS = 30;

// One rule.
struct Forward {
    int enabled;
    std::string comment;
    StringList profiles;
    std::string host;
    std::string user;
    std::string password;
    std::string domain;
    int port;
    int icp_kind;
    int icp_port;
    int type; // the forward_mode it gives: FORWARD_HTTP ... FORWARD_CONNECT
    int protocols;
    // 0 while the peer is up; when it was found down. Guarded by the
    // section's status mutex.
    mutable time_t down_since = 0;

    explicit Forward(const Item& item);
    // The port to connect to: the configured one, or the kind's usual one.
    int port_get() const;
};

// One peer considered for one request.
struct proxy_candidate {
    int number = 0; // the ICP request number
    unsigned score = 0;
    int reply_opcode = ICP_NO_REPLY;
    const Forward* rule = nullptr;
};

class ForwardSection : public Section
{
public:
    ForwardSection();
    // Rebuilds the rules, one per item, disabled ones included.
    void update() override;

    // Chooses the route of the connection's request and writes it into the
    // connection (forward_mode, forward_host and port, the credentials);
    // no choice leaves it direct. 0.
    int forward_do(CONNECTION_T* connection);
    // The rule the request goes through, or null (the proxy serves it
    // itself). The caller holds the read lock.
    const Forward* proxy_select(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    // Asks every candidate with an ICP kind whether it holds the URL and
    // scores it by the answer. The caller holds the read lock.
    void peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    // Whether address is one of a rule with an ICP kind. The caller holds
    // the read lock.
    bool icp_peer_known(in_addr address);
    // Scores every candidate by CARP. The caller holds the read lock.
    void peer_select_carp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);
    // The CARP score of url at the member host, after the modulo. The caller
    // holds the read lock.
    unsigned carp_hash(const char* url, const char* host);

    time_t get_status(const Forward* rule);
    void set_status(const Forward* rule, int down);

    // A peer the connection's route goes through could not be reached: its
    // rules are down for a while. Nothing for a direct route.
    void peer_failed(const CONNECTION_T* connection);
    // 1 when the connection's route goes through a peer that is down now.
    int route_down(const CONNECTION_T* connection);

    // The global values, kept current by every load; read them under the
    // read lock.
    const int* enabled;
    const int* carp;
    const uint64_t* carp_modulo;

    std::list<Forward> rules;

private:
    std::vector<proxy_candidate> candidates_build(CONNECTION_T* connection,
                                                  const std::string& own_host);
    // Calls f for every rule whose peer is the connection's forward host and
    // port. The caller holds the read lock.
    template <typename F> void route_rules(const CONNECTION_T* connection, F f);

    std::mutex status_mutex;
};

// The CARP score of url at the member host, before any modulo.
unsigned carp_hash_raw(const char* url, const char* host);

// Built by start-up; null before.
extern ForwardSection* forward_section;
