/*
 * Wraps a libnice agent with one stream of one component, driven on the Loop's main context. The
 * constructor sets up the agent's role, its STUN and TURN servers and its local credentials, then
 * hooks signals and the receive path to weak references to the handler. As a result, events
 * arriving after the handler is gone are dropped. Candidates travel as SDP lines without their
 * "a=" prefix, both out through onCandidate and in through addRemoteCandidate. agentMutex_ lets
 * close take the agent away while send and probe on other threads either finish first or find it
 * gone. close hands the TLS bridges to an asynchronous shutdown that frees them with the agent's
 * last reference.
 */
#include "net/rtc/ice.h"
#include "net/rtc/loop.h"

#include <openssl/rand.h>
#include <stun/usages/ice.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tn::net::detail {
namespace {

using HandlerBox = std::weak_ptr<IceHandler>;

// libnice never gathers on loopback. On a host with no other interface up (a sandbox, a machine
// offline) a link could then never form, although both ends can reach each other, so the loopback
// addresses are handed to the agent.
void addLoopbackWhenAlone(NiceAgent* agent)
{
    // If the interface list cannot be read, no loopback address is added.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    bool other = false;
    std::vector<std::string> loopback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            continue; // libnice skips these too
        // The first usable non-loopback address ends the scan, and the loopback addresses
        // collected so far are discarded.
        if (!(i->ifa_flags & IFF_LOOPBACK)) {
            other = true;
            break;
        }
        char text[NI_MAXHOST] = {};
        // getnameinfo needs the length that matches the address family.
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(i->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            loopback.push_back(text);
    }
    freeifaddrs(list);
    if (other)
        return;
    // An address that does not parse is skipped; each one is freed here, whether it was added or
    // not.
    for (const auto& ip : loopback) {
        NiceAddress* address = nice_address_new();
        if (address && nice_address_set_from_string(address, ip.c_str()))
            nice_agent_add_local_address(agent, address);
        if (address)
            nice_address_free(address);
    }
}

// Only the first getaddrinfo result is used, of either family. An empty string means the name did
// not resolve.
std::string resolveHost(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    char text[NI_MAXHOST] = {};
    const int rc = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(result);
    return rc == 0 ? std::string(text) : std::string();
}

void onCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data)
{
    guarded([&] {
        auto handler = static_cast<HandlerBox*>(data)->lock();
        if (!handler || !candidate)
            return;
        gchar* text = nice_agent_generate_local_candidate_sdp(agent, candidate);
        if (!text)
            return;
        std::string line = text;
        g_free(text);
        // Strips "a=" so the handler gets the bare candidate, the form addRemoteCandidate expects.
        if (line.rfind("a=", 0) == 0)
            line.erase(0, 2);
        handler->iceCandidate(line);
    });
}

void onStateChanged(NiceAgent*, guint, guint, guint state, gpointer data)
{
    guarded([&] {
        auto handler = static_cast<HandlerBox*>(data)->lock();
        if (!handler)
            return;
        // libnice's CONNECTED and READY both count as connected; any state not listed is not
        // passed on.
        switch (state) {
        case NICE_COMPONENT_STATE_CONNECTING:
            handler->iceState(IceHandler::State::Checking);
            break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY:
            handler->iceState(IceHandler::State::Connected);
            break;
        case NICE_COMPONENT_STATE_FAILED:
            handler->iceState(IceHandler::State::Failed);
            break;
        default:
            break;
        }
    });
}

void onData(NiceAgent*, guint, guint, guint size, gchar* data, gpointer box)
{
    guarded([&] {
        if (auto handler = static_cast<HandlerBox*>(box)->lock())
            handler->iceData(reinterpret_cast<const uint8_t*>(data), size);
    });
}

// Registered as the destroy notify of each signal connection, so each signal's box is freed when
// that handler is disconnected.
void deleteBox(gpointer data, GClosure*) { delete static_cast<HandlerBox*>(data); }

using Bridges = std::vector<std::shared_ptr<TlsBridge>>;

// The bridges stay until the agent has released its TURN allocations through them.
void onClosed(GObject* agent, GAsyncResult*, gpointer bridges)
{
    // Dropping the bridges only now keeps their local ports open while TURN allocations are
    // released. The unref releases the reference that close took out of agent_.
    delete static_cast<Bridges*>(bridges);
    g_object_unref(agent);
}

bool hasProperty(NiceAgent* agent, const char* name)
{
    // Lets the "upnp" setting be skipped on an agent class that has no such property.
    return g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr;
}

} // namespace

// Servers that do not resolve are dropped, and the rest keep their order. For example, [stun A,
// turn B (unresolvable)] yields just A.
std::vector<ResolvedServer> resolveServers(const std::vector<IceServer>& servers)
{
    std::vector<ResolvedServer> out;
    for (const auto& s : servers) {
        std::string address = resolveHost(s.hostname);
        if (!address.empty())
            out.push_back({s, std::move(address)});
    }
    return out;
}

Ice::Ice(std::weak_ptr<IceHandler> handler, const std::vector<ResolvedServer>& servers, TransportPolicy policy,
         bool controlling)
{
    // Attaching to the Loop's context makes signals and onData run on that loop's thread.
    agent_ = nice_agent_new_full(Loop::instance().context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (!agent_)
        throw std::runtime_error("ICE agent could not be made");
    // UPnP would reach for the local router; keepalive checks let a vanished peer end the link.
    if (hasProperty(agent_, "upnp"))
        g_object_set(agent_, "upnp", FALSE, nullptr);
    g_object_set(agent_, "keepalive-conncheck", TRUE, "ice-tcp", FALSE, "controlling-mode", controlling, nullptr);
    // Kept because probe builds its own connectivity checks and must state the role.
    controlling_ = controlling;
    if (policy == TransportPolicy::Relay)
        g_object_set(agent_, "force-relay", TRUE, nullptr);
    addLoopbackWhenAlone(agent_);

    // The stream has one component; every later call names component 1.
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0) {
        // The constructor is throwing, so the destructor will not run; the agent is released here.
        g_object_unref(agent_);
        throw std::runtime_error("ICE stream could not be added");
    }
    nice_agent_set_stream_name(agent_, stream_, "application");

    // libnice takes a single STUN server: the first one of the configuration. Every TURN server is added.
    bool haveStun = false;
    // For example, with [stun A, stun B, turn C], A becomes the STUN server, B is ignored and C is
    // added as a relay.
    for (const auto& [server, address] : servers) {
        if (server.type == IceServer::Type::Stun) {
            if (!haveStun)
                g_object_set(agent_, "stun-server", address.c_str(), "stun-server-port", guint(server.port), nullptr);
            haveStun = true;
            continue;
        }
        if (server.relayType == IceServer::RelayType::TurnTls) {
            // Through a local bridge that speaks real TLS; libnice sees TURN over TCP.
            auto bridge = TlsBridge::open(server.hostname, address, server.port);
            // A server whose bridge cannot be opened is left out.
            if (!bridge)
                continue;
            nice_agent_set_relay_info(agent_, stream_, 1, "127.0.0.1", bridge->localPort(), server.username.c_str(),
                                      server.password.c_str(), NICE_RELAY_TYPE_TURN_TCP);
            // Held so the bridge's local port stays open as long as the agent may use it.
            bridges_.push_back(std::move(bridge));
            continue;
        }
        // Any relay type other than TurnTcp (and TurnTls, handled above) is added as TURN over
        // UDP.
        const NiceRelayType type
            = server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
        nice_agent_set_relay_info(agent_, stream_, 1, address.c_str(), server.port, server.username.c_str(),
                                  server.password.c_str(), type);
    }

    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // If the credentials cannot be read, ufrag_ and pwd_ stay empty; g_free accepts the null
    // pointers.
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
        ufrag_ = ufrag;
        pwd_ = pwd;
    }
    g_free(ufrag);
    g_free(pwd);

    // Each connection gets its own box, freed by deleteBox on disconnect; the ids are kept so
    // close can disconnect them.
    const auto connect = [&](const char* name, GCallback fn) {
        signals_.push_back(
            g_signal_connect_data(agent_, name, fn, new HandlerBox(handler), deleteBox, GConnectFlags(0)));
    };
    connect("new-candidate-full", G_CALLBACK(onCandidate));
    connect("component-state-changed", G_CALLBACK(onStateChanged));
    // The receive path has a separate box, deleted in the destructor once close has detached it.
    recvBox_ = new HandlerBox(handler);
    nice_agent_attach_recv(agent_, stream_, 1, Loop::instance().context(), onData, recvBox_);
}

Ice::~Ice()
{
    // close detaches the receive callback first, so onData no longer holds recvBox_ when it is
    // deleted.
    close();
    delete static_cast<HandlerBox*>(recvBox_);
}

// Candidates then arrive one by one through onCandidate.
void Ice::gather() { nice_agent_gather_candidates(agent_, stream_); }

// Updates both the agent and the copy that probe sends in its checks.
void Ice::setControlling(bool controlling)
{
    controlling_ = controlling;
    g_object_set(agent_, "controlling-mode", controlling, nullptr);
}

void Ice::setRemoteCredentials(const std::string& ufrag, const std::string& pwd)
{
    // Stored for probe, which signs its checks with them.
    remoteUfrag_ = ufrag;
    remotePwd_ = pwd;
    nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

// Sends one connectivity check by hand over the selected pair. It does nothing before the remote
// credentials are set or a pair is selected, or after close. The shared lock keeps close from
// taking the agent mid-send.
void Ice::probe()
{
    NiceCandidate *local = nullptr, *remote = nullptr;
    std::shared_lock lock(agentMutex_);
    if (!agent_ || remoteUfrag_.empty() || !nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote))
        return;
    // A zero value means unset: the tie-breaker is drawn once and reused by every later probe.
    if (tieBreaker_ == 0)
        RAND_bytes(reinterpret_cast<unsigned char*>(&tieBreaker_), sizeof tieBreaker_);
    static const uint16_t known[] = {0};
    StunAgent stun;
    stun_agent_init(
        &stun, known, STUN_COMPATIBILITY_RFC5389,
        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    StunMessage message;
    uint8_t buffer[512];
    // The check is sent to the peer, so its username is the remote ufrag, then ":", then the local
    // one; it is signed with the remote password.
    const std::string user = remoteUfrag_ + ":" + ufrag_;
    // The call passes false for use-candidate and announces the current role and the local
    // candidate's priority.
    const size_t size = stun_usage_ice_conncheck_create(
        &stun, &message, buffer, sizeof buffer, reinterpret_cast<const uint8_t*>(user.data()), user.size(),
        reinterpret_cast<const uint8_t*>(remotePwd_.data()), remotePwd_.size(), false, controlling_, local->priority,
        tieBreaker_, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    // A zero size means no request was built, and nothing is sent.
    if (size > 0)
        nice_agent_send(agent_, stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(buffer));
}

bool Ice::addRemoteCandidate(const std::string& candidate)
{
    // Restores the "a=" that onCandidate strips, since the parser takes a full SDP attribute line.
    const std::string line = "a=" + candidate;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (!c)
        return false;
    // Forced to component 1, the only component of the stream.
    c->component_id = 1;
    GSList list{c, nullptr};
    const int added = nice_agent_set_remote_candidates(agent_, stream_, 1, &list);
    nice_candidate_free(c);
    // False when nothing was added; a line that does not parse returns false above.
    return added > 0;
}

bool Ice::send(const uint8_t* data, size_t size)
{
    std::shared_lock lock(agentMutex_);
    // False after close, or when libnice reports a send error.
    return agent_
        && nice_agent_send(agent_, stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

void Ice::close()
{
    NiceAgent* agent;
    {
        std::unique_lock lock(agentMutex_);
        // Taking the agent under the exclusive lock makes a second close return at once and lets
        // running sends and probes finish first.
        agent = std::exchange(agent_, nullptr);
    }
    if (!agent)
        return;
    for (gulong id : signals_)
        g_signal_handler_disconnect(agent, id);
    signals_.clear();
    // Detaching the receive callback stops onData from reaching recvBox_, which the destructor
    // deletes.
    nice_agent_attach_recv(agent, stream_, 1, Loop::instance().context(), nullptr, nullptr);
    // The callback drops the last reference once TURN allocations are released.
    nice_agent_close_async(agent, onClosed, new Bridges(std::move(bridges_)));
}

} // namespace tn::net::detail
