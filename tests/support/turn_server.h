#pragma once

// Debian's coturn as a child of the test, on loopback: long-term credentials for one user in one
// realm, a throwaway certificate, and only the listener of the transport under test, so a client
// that reaches the relay at all has used that transport. Nothing is read from /etc and nothing is
// written outside the test's own folder.

#include "child_process.h"
#include "test_certs.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tn::test {

// A port that is free on 127.0.0.1 for both UDP and TCP at the time of asking.
inline uint16_t freeLoopbackPort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                port = ntohs(a.sin_port);
            ::close(tcp);
        }
        ::close(udp);
        if (port != 0)
            return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

class TurnServer {
public:
    enum class Transport { Udp, Tcp, Tls };

    static constexpr const char* kUser = "tn-user";
    static constexpr const char* kPassword = "tn-secret";
    static constexpr const char* kRealm = "tn.test";

    explicit TurnServer(Transport transport) : transport_(transport), dir_("tn-turn"), port_(freeLoopbackPort())
    {
        const char* exe = std::getenv("TN_TURNSERVER");
        const std::string program = exe && *exe ? exe : "/usr/bin/turnserver";
        if (!isExecutable(program))
            throw std::runtime_error(program + " not found: the TURN tests need Debian's coturn package");
        TestPki pki(dir_.path / "pki");
        caFile_ = pki.makeCa("ca");
        const auto leaf = pki.makeLeaf("turn", "IP:127.0.0.1");
        const std::string portText = std::to_string(port_);
        ChildProcess::Options o;
        o.argv = {program,
                  "-n", // no configuration file: /etc/turnserver.conf stays out of it
                  "--log-file=stdout",
                  "--simple-log",
                  "--pidfile=" + (dir_.path / "turnserver.pid").string(),
                  "--userdb=" + (dir_.path / "turndb").string(),
                  "--no-cli",
                  "--no-rfc5780",
                  "--no-stun-backward-compatibility",
                  "--listening-ip=127.0.0.1",
                  "--relay-ip=127.0.0.1",
                  "--allow-loopback-peers",
                  "--listening-port=" + portText,
                  "--tls-listening-port=" + portText,
                  "--lt-cred-mech",
                  "--user=" + std::string(kUser) + ":" + kPassword,
                  "--realm=" + std::string(kRealm),
                  "--cert=" + leaf.certificate,
                  "--pkey=" + leaf.key,
                  "--verbose",
                  "--no-dtls"};
        // Only the listener under test: coturn takes plain TCP and TLS on either port, so a client that
        // fell back from TLS to plain TCP would otherwise pass unnoticed.
        if (transport != Transport::Udp)
            o.argv.push_back("--no-udp");
        if (transport != Transport::Tcp)
            o.argv.push_back("--no-tcp");
        if (transport != Transport::Tls)
            o.argv.push_back("--no-tls");
        o.env = environmentWith({{"HOME", dir_.folder("home")}});
        process_ = std::make_unique<ChildProcess>(std::move(o));

        const std::string listener = std::string(transport == Transport::Udp       ? "UDP"
                                                     : transport == Transport::Tcp ? "TCP"
                                                                                   : "TLS")
            + " listener opened on";
        // The user database opens last, once every listener is up.
        const bool up
            = process_->waitForLine(
                  [&](const std::string& l) {
                      return l.find(listener) != std::string::npos && l.find(":" + portText) != std::string::npos;
                  },
                  std::chrono::seconds(30))
            && process_->waitForLine(
                [](const std::string& l) { return l.find("DB connection success") != std::string::npos; },
                std::chrono::seconds(30));
        if (!up)
            throw std::runtime_error("turnserver did not come up on port " + portText + ":\n" + process_->tail());
    }

    uint16_t port() const { return port_; }
    // Stops and continues the server: every path through it is dead meanwhile, and nothing else.
    void pause() { process_->kill(SIGSTOP); }
    void resume() { process_->kill(SIGCONT); }
    // The authority that signed the server's certificate: what a TLS client must trust.
    const std::string& caFile() const { return caFile_; }

    // The ICE server URL for this server, with `password` in place of the right one.
    std::string url(const std::string& password = kPassword) const
    {
        const std::string where = std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(port_);
        switch (transport_) {
        case Transport::Udp:
            return "turn:" + where;
        case Transport::Tcp:
            return "turn:" + where + "?transport=tcp";
        case Transport::Tls:
            return "turns:" + where;
        }
        return {};
    }

    // How many output lines contain `text` so far.
    size_t count(const std::string& text) const
    {
        const auto all = process_->lines();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        return process_->waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
    }

    std::string tail(size_t count = 60) const { return process_->tail(count); }

private:
    std::string caFile_;
    Transport transport_;
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace tn::test
