// Datagrams off a link's ICE socket: the first-byte demultiplexer, and DTLS endpoints of both roles
// fed what it calls DTLS, as the link does. No application data may come out of them: nothing in
// the input holds the keys of a handshake. And records that nobody with the keys sent must not end
// an established session.
//
// Input: byte 0 chooses the endpoints, modulo 3:
//   0  a client that sent its first flight, and a server that got nothing yet, made for the input
//   1  a client and a server that finished a handshake with each other, made once
//   2  as 0, but the server got the client's first flight and answered it
// then datagrams, each one byte (bit 0: to the client, else to the server), a two-byte length and
// the bytes; a datagram that runs past the end is cut there.

#include "net/rtc/dtls.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using tn::net::detail::Datagrams;
using tn::net::detail::Dtls;
using tn::net::detail::PacketKind;

void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

void deliver(Dtls& to, const Datagrams& datagrams, Datagrams& answer)
{
    Datagrams plain;
    for (const auto& d : datagrams)
        to.receive(d.data(), d.size(), plain, answer);
    require(plain.empty(), "application data from a handshake");
}

void checkKind(const std::uint8_t* data, std::size_t size)
{
    const PacketKind kind = tn::net::detail::classifyPacket(data, size);
    const int first = size ? data[0] : -1;
    switch (kind) {
    case PacketKind::Stun:
        require(first >= 0 && first <= 3, "STUN that does not begin as STUN");
        break;
    case PacketKind::Dtls:
        require(first >= 20 && first <= 63 && size >= 13, "DTLS that cannot hold a record header");
        break;
    case PacketKind::Other:
        require(first < 0 || (first > 3 && (first < 20 || first > 63 || size < 13)), "a STUN or DTLS datagram missed");
        break;
    }
}

// Made once: a handshake costs far more than the rest of an input, and records that cannot pass
// the session's keys leave it as it was.
struct Established {
    Dtls client{Dtls::Role::Client}, server{Dtls::Role::Server};

    Established()
    {
        Datagrams toServer, toClient;
        client.start(toServer);
        for (int round = 0; round < 10 && !(client.connected() && server.connected()); ++round) {
            deliver(server, toServer, toClient);
            toServer.clear();
            deliver(client, toClient, toServer);
            toClient.clear();
        }
        require(client.connected() && server.connected(), "a genuine handshake did not finish");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int scene = data[0] % 3;
    std::unique_ptr<Dtls> freshClient, freshServer;
    Dtls* client;
    Dtls* server;
    if (scene == 1) {
        static Established* established = new Established;
        client = &established->client;
        server = &established->server;
    } else {
        freshClient = std::make_unique<Dtls>(Dtls::Role::Client);
        freshServer = std::make_unique<Dtls>(Dtls::Role::Server);
        client = freshClient.get();
        server = freshServer.get();
        Datagrams hello, answer;
        client->start(hello);
        if (scene == 2)
            deliver(*server, hello, answer);
    }
    for (std::size_t at = 1; at + 3 <= size;) {
        const bool toClient = data[at] & 1;
        const std::size_t length
            = std::min<std::size_t>(static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        const std::uint8_t* datagram = data + at + 3;
        at += 3 + length;
        checkKind(datagram, length);
        if (tn::net::detail::classifyPacket(datagram, length) != PacketKind::Dtls)
            continue;
        Dtls& to = toClient ? *client : *server;
        Datagrams plain, out;
        const auto event = to.receive(datagram, length, plain, out);
        require(plain.empty(), "application data nobody sent");
        if (scene == 1)
            require(event == Dtls::Event::None && to.connected(), "an established session ended by forged records");
        (void)to.timeout();
        const std::uint8_t probe[16] = {};
        Datagrams sealed;
        const bool sent = to.send(probe, sizeof probe, sealed);
        require(!sent || to.connected(), "sending before the handshake is done");
        require(sent || scene != 1, "an established session that no longer sends");
    }
    return 0;
}
