#include "net/rtc_ice.h"
#include "net/rtc_sdp.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace tn::net::detail {
namespace {

// libnice never gathers on loopback. On a host with no other interface up (a sandbox, a
// machine offline) a link could then never form, although both ends can reach each other, so the
// loopback addresses are handed to the agent. libnice has no headers here: the few calls are
// looked up in the copy that webrtcbin already loaded.
void addLoopbackWhenAlone(GObject* agent)
{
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
        if (!(i->ifa_flags & IFF_LOOPBACK)) {
            other = true;
            break;
        }
        char text[NI_MAXHOST] = {};
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(i->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            loopback.push_back(text);
    }
    freeifaddrs(list);
    if (other || loopback.empty())
        return;
    void* lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        return;
    using NewFn = void* (*)();
    using SetFn = gboolean (*)(void*, const char*);
    using AddFn = gboolean (*)(GObject*, const void*);
    using FreeFn = void (*)(void*);
    auto make = reinterpret_cast<NewFn>(dlsym(lib, "nice_address_new"));
    auto set = reinterpret_cast<SetFn>(dlsym(lib, "nice_address_set_from_string"));
    auto add = reinterpret_cast<AddFn>(dlsym(lib, "nice_agent_add_local_address"));
    auto drop = reinterpret_cast<FreeFn>(dlsym(lib, "nice_address_free"));
    if (make && set && add && drop) {
        for (const auto& ip : loopback) {
            void* address = make();
            if (address && set(address, ip.c_str()))
                add(agent, address);
            if (address)
                drop(address);
        }
    }
    dlclose(lib);
}

// libnice's agent sits behind webrtcbin's ICE object.
void configureAgent(GstElement* webrtc)
{
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        // UPnP would reach for the local router; keepalive checks let a vanished peer end the link.
        GObjectClass* cls = G_OBJECT_GET_CLASS(agent);
        if (g_object_class_find_property(cls, "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        if (g_object_class_find_property(cls, "keepalive-conncheck"))
            g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        addLoopbackWhenAlone(agent);
        g_object_unref(agent);
    }
    g_object_unref(ice);
}

} // namespace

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
    const bool v6 = result->ai_family == AF_INET6;
    freeaddrinfo(result);
    if (rc != 0)
        return {};
    return v6 ? "[" + std::string(text) + "]" : std::string(text);
}

void configureIce(GstElement* webrtc, const Configuration& config)
{
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    // webrtcbin takes a single STUN server: the first one of the configuration is used. Every
    // TURN server is added. libnice does not resolve TURN host names, so all names are resolved here;
    // a server whose name does not resolve is left out.
    bool haveStun = false;
    for (const auto& server : config.iceServers) {
        const std::string address = resolveHost(server.hostname);
        if (address.empty())
            continue;
        const std::string port = std::to_string(server.port);
        if (server.type == IceServer::Type::Stun) {
            if (haveStun)
                continue;
            haveStun = true;
            g_object_set(webrtc, "stun-server", ("stun://" + address + ":" + port).c_str(), nullptr);
            continue;
        }
        std::string url = server.relayType == IceServer::RelayType::TurnTls ? "turns://" : "turn://";
        url += percentEncode(server.username) + ":" + percentEncode(server.password) + "@" + address + ":" + port;
        if (server.relayType == IceServer::RelayType::TurnTcp)
            url += "?transport=tcp";
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", url.c_str(), &added);
    }

    configureAgent(webrtc);
}

} // namespace tn::net::detail
