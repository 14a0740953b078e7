// Links through a relay that does not play by the rules: datagrams of every kind added to them,
// DTLS records altered, lost or reordered, and application data ahead of the handshake. No crash,
// nothing delivered that was not sent, and the link either keeps carrying frames or ends cleanly.

#include "rtc_hostile_link.h"

namespace tn::net::test {
namespace {

// --- what a hostile path adds ---

// What DTLS must drop without harm, also during a handshake: datagrams of the other first-byte
// classes, records it cannot read or that are not this session's, and the genuine datagram cut
// short or again.
std::vector<Datagram> noise(std::mt19937& rng, const Datagram& genuine)
{
    std::uniform_int_distribution<size_t> length(1, 1300);
    std::vector<Datagram> out;
    // STUN, unassigned, TURN channel data, RTP/RTCP, and beyond.
    for (int first : {0, 1, 3, 4, 19, 64, 79, 127, 128, 191, 192, 255}) {
        auto d = randomBytes(rng, length(rng));
        d[0] = static_cast<uint8_t>(first);
        out.push_back(std::move(d));
    }
    out.push_back({});
    for (int first : {0, 22, 23, 128})
        out.push_back({static_cast<uint8_t>(first)});
    Datagram stun{0x00, 0x01, 0x00, 0x10, 0x21, 0x12, 0xa4, 0x42};
    const auto tail = randomBytes(rng, 28);
    stun.insert(stun.end(), tail.begin(), tail.end());
    out.push_back(std::move(stun));
    // Protected records of this epoch and the next, under keys nobody has.
    for (uint8_t type : {20, 21, 22, 23, 24})
        for (uint16_t epoch : {1, 2})
            out.push_back(dtlsRecord(type, epoch, rng() & 0xffff, randomBytes(rng, 24 + length(rng) % 300)));
    // Lengths that do not fit: past the datagram's end, and more than any record holds.
    auto longer = dtlsRecord(22, 0, 1, randomBytes(rng, 40));
    longer[11] = 0x10;
    out.push_back(std::move(longer));
    auto huge = dtlsRecord(23, 1, 6, Datagram(100, 0));
    huge[11] = huge[12] = 0xff;
    out.push_back(std::move(huge));
    auto pair = dtlsRecord(23, 1, 8, randomBytes(rng, 60));
    const auto cut = dtlsRecord(23, 1, 9, randomBytes(rng, 200));
    pair.insert(pair.end(), cut.begin(), cut.begin() + 50);
    out.push_back(std::move(pair));
    if (genuine.size() > 13) {
        out.emplace_back(genuine.begin(), genuine.begin() + 1 + static_cast<long>(rng() % (genuine.size() - 1)));
        out.push_back(genuine);
    }
    return out;
}

// Noise, and what a handshake may rightly fail on but an established session must drop: records
// of every type at epoch 0 over random bodies, protected records too short for any cipher's nonce
// and tag, and the genuine datagram forged and under another version.
std::vector<Datagram> garbage(std::mt19937& rng, const Datagram& genuine)
{
    auto out = noise(rng, genuine);
    for (int first : {20, 21, 22, 23, 24, 47, 63}) {
        auto d = randomBytes(rng, 13 + rng() % 1300);
        d[0] = static_cast<uint8_t>(first);
        out.push_back(std::move(d));
    }
    for (uint8_t type : {20, 21, 22, 23, 24})
        out.push_back(dtlsRecord(type, 0, rng() & 0xffff, randomBytes(rng, rng() % 300)));
    out.push_back(dtlsRecord(23, 1, 5, {}));
    for (size_t n : {1, 8, 16, 23})
        out.push_back(dtlsRecord(23, 1, rng() & 0xffff, randomBytes(rng, n)));
    out.push_back(dtlsRecord(23, 1, 7, randomBytes(rng, 18432)));
    // A record under another version, whose body is a record too short for its nonce and tag:
    // OpenSSL would skip only the outer header and read the inner record.
    out.push_back(dtlsRecord(0, 0, 0, dtlsRecord(21, 1, 50, {2}), 0));
    if (genuine.size() > 13) {
        Datagram forged = genuine;
        for (size_t i = 13; i < forged.size(); ++i)
            forged[i] = static_cast<uint8_t>(rng());
        out.push_back(std::move(forged));
        Datagram older = genuine;
        older[2] = 0xff; // DTLS 1.0
        out.push_back(std::move(older));
    }
    return out;
}

// A DTLS session between two endpoints of this process that neither peer of the test is part of:
// its handshake, and application data under its keys.
struct ForeignSession {
    std::vector<Datagram> handshake, data;

    ForeignSession()
    {
        detail::Dtls client(detail::Dtls::Role::Client), server(detail::Dtls::Role::Server);
        detail::Datagrams toServer, toClient, plain;
        client.start(toServer);
        for (int round = 0; round < 20 && (!toServer.empty() || !toClient.empty()); ++round) {
            for (const auto& d : toServer) {
                handshake.push_back(d);
                server.receive(d.data(), d.size(), plain, toClient);
            }
            toServer.clear();
            detail::Datagrams back;
            for (const auto& d : toClient) {
                handshake.push_back(d);
                client.receive(d.data(), d.size(), plain, back);
            }
            toClient.clear();
            toServer = std::move(back);
        }
        const auto open = dcepOpen("intruder");
        detail::Datagrams sealed;
        for (int i = 0; i < 4; ++i) {
            client.send(open.data(), open.size(), sealed);
            server.send(open.data(), open.size(), sealed);
        }
        data.assign(sealed.begin(), sealed.end());
    }
};

// --- datagrams added, altered and lost on the path ---

enum class Attack { Noise, Garbage, Corrupt, Loss, Foreign, PlainData };

struct AttackCase {
    const char* name;
    Attack attack;
    bool handshake;   // the handshake's datagrams, else the open link's
    bool mustCarryOn; // else ending cleanly will do
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class WireAttack : public Hostile, public ::testing::WithParamInterface<AttackCase> {
protected:
    std::vector<Datagram> attack(Toward toward, Datagram d)
    {
        const AttackCase& c = GetParam();
        std::vector<Datagram> out;
        switch (c.attack) {
        case Attack::Noise:
            out = noise(rng, d);
            break;
        case Attack::Garbage:
            if (c.handshake || attacked % 4 == 0)
                out = garbage(rng, d);
            break;
        case Attack::Corrupt:
            if (rng() % 3 == 0)
                d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case Attack::Loss:
            if (lost[toward == Toward::Offerer]++ % 2 == 0)
                return {};
            break;
        case Attack::Foreign:
            // A foreign handshake would be a man in the middle: during the handshake its data only.
            out.push_back(foreign.data[rng() % foreign.data.size()]);
            if (!c.handshake)
                out.push_back(foreign.handshake[rng() % foreign.handshake.size()]);
            break;
        case Attack::PlainData: {
            const std::array<uint8_t, 8> head{0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0};
            const auto packet = sctpPacket(head, {dataChunk(0, 1, detail::kPpidControl, dcepOpen("intruder"))});
            for (uint16_t epoch : {0, 1})
                out.push_back(dtlsRecord(23, epoch, 1 + rng() % 8, packet));
            break;
        }
        }
        out.push_back(std::move(d));
        return out;
    }

    ForeignSession foreign;
    std::array<int, 2> lost{};
};

TEST_P(WireAttack, NothingForgedIsDelivered)
{
    const AttackCase& c = GetParam();
    start(Wire::Mode::Forward);
    armed = c.handshake;
    relay->setFilter([this, &c](Toward toward, Datagram d) -> std::vector<Datagram> {
        // During the handshake, its records only: the SCTP that follows is the open link's.
        if (!armed || !isDtls(d) || (c.handshake && d[0] == 23))
            return {std::move(d)};
        if (++attacked >= kAttacked && !c.handshake)
            armed = false;
        return attack(toward, std::move(d));
    });
    ASSERT_TRUE(settle());
    if (c.handshake) {
        armed = false;
    } else {
        {
            std::lock_guard lock(h.m);
            ASSERT_TRUE(bothOpen());
        }
        startTalk(0);
        armed = true;
        poll(
            h, [&] { return attacked >= kAttacked || ended(a) || ended(b); }, 60s);
        stopTalk();
    }
    EXPECT_GT(attacked, 0);
    expectCarriesOnOrEndedCleanly(c.mustCarryOn);
    expectNothingForged();
}

INSTANTIATE_TEST_SUITE_P(Rtc, WireAttack,
                         ::testing::Values(AttackCase{"NoiseInHandshake", Attack::Noise, true, true},
                                           AttackCase{"GarbageInHandshake", Attack::Garbage, true, false},
                                           AttackCase{"GarbageOnOpenLink", Attack::Garbage, false, true},
                                           AttackCase{"CorruptedHandshake", Attack::Corrupt, true, false},
                                           AttackCase{"CorruptedRecordsOnOpenLink", Attack::Corrupt, false, false},
                                           AttackCase{"HalfTheHandshakeLost", Attack::Loss, true, true},
                                           AttackCase{"ForeignDataInHandshake", Attack::Foreign, true, true},
                                           AttackCase{"ForeignSessionOnOpenLink", Attack::Foreign, false, true},
                                           AttackCase{"PlainDataInHandshake", Attack::PlainData, true, false},
                                           AttackCase{"PlainDataOnOpenLink", Attack::PlainData, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- application data before the handshake is verified ---

class EarlyData : public Hostile, public ::testing::WithParamInterface<bool> {
protected:
    std::vector<Datagram> held; // the relay's thread only
    std::atomic<bool> reordered{false};
};

// The relay holds the server's last flight and lets the server's first SCTP packet through between
// its ChangeCipherSpec and its Finished, so that the client decrypts application data before its
// handshake is done. With a forged fingerprint nothing of it may reach the client's SCTP: the
// client then never sends application data of its own.
TEST_P(EarlyData, BetweenChangeCipherSpecAndFinished)
{
    const bool forged = GetParam();
    if (forged)
        opt.tamperOffer = tamperFingerprint; // the answerer, the DTLS client, is deceived
    start(Wire::Mode::Forward);
    relay->setFilter([this](Toward toward, Datagram d) -> std::vector<Datagram> {
        if (toward != Toward::Answerer || !isDtls(d) || reordered)
            return {std::move(d)};
        if (held.empty()) {
            bool changesCipher = false;
            for (const auto& r : splitRecords(d))
                changesCipher = changesCipher || r[0] == 20;
            if (!changesCipher)
                return {std::move(d)};
            held = splitRecords(d);
            return {};
        }
        if (d[0] != 23)
            return {}; // the same flight sent again
        std::vector<Datagram> out;
        for (const auto& r : held)
            if (r[0] == 20)
                out.push_back(r);
        out.push_back(std::move(d));
        for (const auto& r : held)
            if (r[0] != 20)
                out.push_back(r);
        reordered = true;
        return out;
    });
    if (forged) {
        ASSERT_TRUE(h.pump([&] { return b.reached(State::Failed); }, 60s));
        EXPECT_TRUE(reordered);
        relay->setFilter(nullptr);
        // The offerer goes on sending SCTP for a while; none of it may be answered.
        h.pump([&] { return ended(a); }, 3s);
        std::lock_guard lock(h.m);
        EXPECT_FALSE(b.reached(State::Connected));
        EXPECT_EQ(b.opens, 0);
        EXPECT_EQ(b.announced, 0);
        EXPECT_TRUE(b.received.empty());
        EXPECT_EQ(relay->count(Toward::Offerer, 23), 0u) << "the deceived side answered SCTP";
        EXPECT_GT(relay->count(Toward::Answerer, 23), 0u);
        return;
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(reordered);
    {
        std::lock_guard lock(h.m);
        ASSERT_TRUE(bothOpen());
    }
    expectCarriesOnOrEndedCleanly(true);
    expectNothingForged();
}

INSTANTIATE_TEST_SUITE_P(Rtc, EarlyData, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "ForgedFingerprint" : "Genuine"); });

} // namespace
} // namespace tn::net::test
