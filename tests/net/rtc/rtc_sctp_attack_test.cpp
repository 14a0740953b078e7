// A peer that speaks malformed SCTP: the relay ends DTLS on both sides and alters, forges and
// truncates the SCTP packets between them. No crash, the receiver's rules hold, and the link
// either keeps carrying frames or ends cleanly; what the rules say ends an association does so.

#include "rtc_hostile_link.h"

namespace tn::net::test {
namespace {

enum class Forge {
    Nothing,
    FlippedBytes,
    ChunkLengths,
    Truncated,
    ForgedChunks,
    // Once each, toward the answerer: what a receiver answers by aborting the association.
    Abort,
    NoUserData,
    MissingLastPiece,
    ChunkShorterThanItsHeader,
};

bool violation(Forge f) { return f >= Forge::Abort; }

struct SctpCase {
    const char* name;
    Forge forge;
};

void PrintTo(const SctpCase& c, std::ostream* os) { *os << c.name; }

class SctpAttack : public Hostile, public ::testing::WithParamInterface<SctpCase> {
protected:
    // What a hostile peer puts in a DATA chunk in place of a message, under the message's own TSN so
    // that the association keeps its numbering: control messages that are malformed or on streams
    // it may not use, text longer than the receiver takes, an unknown payload type.
    Datagram forgedData(int i, uint32_t tsn, uint8_t flags)
    {
        // The stream ids of the side the chunk goes to: a peer may not open a channel on them.
        const uint16_t own = i == 0 ? 1 : 0;
        const uint16_t streams[] = {static_cast<uint16_t>(own + 2 * (1 + rng() % 100)), voice, 1023, 1024, 65535};
        const uint16_t stream = streams[rng() % std::size(streams)];
        const uint8_t whole = static_cast<uint8_t>((flags & 0x04) | 0x03); // unordered as it was
        Datagram open = dcepOpen("intruder");
        Datagram longLabel = open;
        longLabel[8] = longLabel[9] = 0xff;
        Datagram badType = open;
        badType[1] = 0x7f;
        const Datagram dcep[] = {{0x03},
                                 Datagram(open.begin(), open.begin() + 11),
                                 longLabel,
                                 badType,
                                 {0x02, 0x00, 0x01},
                                 randomBytes(rng, 1 + rng() % 40)};
        switch (rng() % 4) {
        case 0:
            return dataChunk(tsn, stream, detail::kPpidControl, dcep[rng() % std::size(dcep)], whole);
        case 1:
            return dataChunk(tsn, static_cast<uint16_t>(own + 2 * (10 + rng() % 100)), detail::kPpidControl, open,
                             whole);
        case 2:
            return dataChunk(tsn, voice, detail::kPpidString, Datagram(2000, 'x'), whole);
        default:
            return dataChunk(tsn, voice, 99, randomBytes(rng, 100), whole);
        }
    }

    // The first DATA chunk of a packet toward the answerer, replaced by a violation of the rules.
    std::optional<Datagram> violate(Forge kind, const Datagram& p)
    {
        if (kind == Forge::Abort)
            return sctpPacket(head[1], {chunk(6, 0, {})});
        for (const auto& c : sctpChunks(p)) {
            if (c.type != 0 || c.length < 16 || c.offset + 16 > p.size())
                continue;
            const uint32_t tsn = get32(p, c.offset + 4);
            const uint8_t flags = p[c.offset + 1];
            Datagram forged;
            if (kind == Forge::NoUserData) {
                forged = dataChunk(tsn, voice, detail::kPpidBinary, {}, flags);
            } else if (kind == Forge::MissingLastPiece) {
                // The next message begins before this one ended.
                forged = dataChunk(tsn, voice, detail::kPpidBinary, randomBytes(rng, 500),
                                   static_cast<uint8_t>((flags & 0x04) | 0x02));
            } else {
                forged = chunk(0, flags, randomBytes(rng, 20));
                forged[2] = 0;
                forged[3] = 3;
            }
            return sctpPacket(head[1], {forged});
        }
        return std::nullopt;
    }

    // Control chunks with some of their fields wrong, none of which ends the association by rule.
    std::vector<Datagram> forgedControl(int i)
    {
        Datagram reset;
        put16(reset, 13); // outgoing stream reset request
        put16(reset, 22);
        put32(reset, rng());
        put32(reset, rng());
        put32(reset, lastTsn[i]);
        put16(reset, static_cast<uint16_t>(500 + rng() % 400));
        put16(reset, 0);
        Datagram forward;
        put32(forward, lastTsn[i] - 1 - rng() % 3); // no further than what the peer sent
        put16(forward, voice);
        put16(forward, static_cast<uint16_t>(rng()));
        put16(forward, 65535);
        put16(forward, 0);
        Datagram sack;
        put32(sack, rng());
        put32(sack, rng());
        put16(sack, 200); // gap blocks said, none there
        put16(sack, 7);
        switch (rng() % 8) {
        case 0:
            return {chunk(3, 0, sack)};
        case 1:
            return {chunk(4, 0, randomBytes(rng, rng() % 64)), chunk(5, 0, randomBytes(rng, rng() % 64))};
        case 2:
            return {chunk(9, 0, randomBytes(rng, rng() % 64))};
        case 3:
            return {chunk(10, 0, randomBytes(rng, rng() % 200)), chunk(11, 0, {})};
        case 4:
            return {chunk(192, 0, forward)};
        case 5:
            return {chunk(130, 0, reset), chunk(130, 0, randomBytes(rng, rng() % 64))};
        case 6: {
            // Unknown types, with each of the four ways the receiver is told to treat them.
            std::vector<Datagram> out;
            for (uint8_t type : {0x3f, 0x7f, 0xbf, 0xff, 0x84, 0x40, 0xc1, 0x0f, 0x0c, 0x0d})
                out.push_back(chunk(type, static_cast<uint8_t>(rng()), randomBytes(rng, rng() % 32)));
            return out;
        }
        default:
            return {chunk(2, 0, randomBytes(rng, 16 + rng() % 100))};
        }
    }

    std::vector<Datagram> forge(int i, Datagram p)
    {
        switch (GetParam().forge) {
        default:
            break;
        case Forge::FlippedBytes:
            for (int n = 1 + rng() % 3; n > 0; --n)
                p[12 + rng() % (p.size() - 12)] ^= static_cast<uint8_t>(1 + rng() % 255);
            sealSctp(p);
            break;
        case Forge::ChunkLengths: {
            const auto chunks = sctpChunks(p);
            if (chunks.empty())
                break;
            const auto& c = chunks[rng() % chunks.size()];
            const uint16_t lengths[] = {0,
                                        1,
                                        3,
                                        4,
                                        static_cast<uint16_t>(c.length - 1),
                                        static_cast<uint16_t>(c.length + 1),
                                        static_cast<uint16_t>(c.length + 4),
                                        static_cast<uint16_t>(p.size() - c.offset + 8),
                                        0xffff};
            const uint16_t length = lengths[rng() % std::size(lengths)];
            p[c.offset + 2] = static_cast<uint8_t>(length >> 8);
            p[c.offset + 3] = static_cast<uint8_t>(length);
            sealSctp(p);
            break;
        }
        case Forge::Truncated:
            p.resize(1 + rng() % (p.size() - 1));
            sealSctp(p);
            break;
        case Forge::ForgedChunks: {
            std::vector<Datagram> chunks;
            for (const auto& c : sctpChunks(p)) {
                const size_t end = std::min(p.size(), c.offset + ((static_cast<size_t>(c.length) + 3) & ~size_t{3}));
                Datagram bytes(p.begin() + static_cast<long>(c.offset), p.begin() + static_cast<long>(end));
                if (c.type == 0 && c.length >= 16 && end >= c.offset + 8 && rng() % 2)
                    bytes = forgedData(i, get32(p, c.offset + 4), p[c.offset + 1]);
                chunks.push_back(std::move(bytes));
            }
            return {sctpPacket(head[i], forgedControl(i)), sctpPacket(head[i], chunks)};
        }
        }
        return {std::move(p)};
    }

    // Why a side gave up on the association, as its ABORT says, in the test's output.
    static void noteAbort(Toward toward, const Datagram& p, const SctpChunk& c)
    {
        std::string cause;
        for (size_t k = c.offset + 8; k < std::min(p.size(), c.offset + c.length); ++k)
            cause += p[k] >= 0x20 && p[k] < 0x7f ? static_cast<char>(p[k]) : '.';
        const int code = c.length >= 8 && c.offset + 6 <= p.size() ? p[c.offset + 4] << 8 | p[c.offset + 5] : -1;
        std::cout << "[ abort    ] toward the " << (toward == Toward::Offerer ? "offerer" : "answerer") << ", cause "
                  << code << " " << cause << std::endl;
    }

    std::array<std::array<uint8_t, 8>, 2> head{};
    std::array<uint32_t, 2> lastTsn{};
    uint16_t voice = 0;
    std::array<int, 2> seen{};
    std::atomic<int> sealChecked{0}, sealBroken{0};
};

TEST_P(SctpAttack, NoCrashAndTheReceiversRulesHold)
{
    const Forge forgeKind = GetParam().forge;
    start(Wire::Mode::Terminate);
    relay->setFilter([this, forgeKind](Toward toward, Datagram p) -> std::vector<Datagram> {
        const int i = toward == Toward::Offerer ? 0 : 1;
        if (p.size() <= 12)
            return {std::move(p)};
        ++sealChecked;
        sealBroken += !sctpSealed(p);
        std::copy_n(p.begin(), 8, head[i].begin());
        for (const auto& c : sctpChunks(p)) {
            if (c.type == 0 && c.length >= 16 && c.offset + 8 <= p.size())
                lastTsn[i] = get32(p, c.offset + 4);
            if (c.type == 6)
                noteAbort(toward, p, c);
        }
        if (!armed)
            return {std::move(p)};
        if (violation(forgeKind)) {
            if (toward != Toward::Answerer)
                return {std::move(p)};
            auto forged = violate(forgeKind, p);
            if (!forged)
                return {std::move(p)};
            armed = false;
            ++attacked;
            return {std::move(*forged)};
        }
        if (++seen[i] % 2)
            return {std::move(p)};
        if (++attacked >= kAttacked)
            armed = false;
        return forge(i, std::move(p));
    });
    ASSERT_TRUE(settle());
    {
        std::lock_guard lock(h.m);
        ASSERT_TRUE(bothOpen()) << "no link through the relay";
    }
    EXPECT_TRUE(relay->bothLegsUp());
    voice = a.channel->id().value_or(0);
    startTalk(0);
    armed = true;
    poll(
        h, [&] { return attacked >= kAttacked || !armed || ended(a) || ended(b); }, 60s);
    // What was in flight when the attack ended still lands.
    h.pump([&] { return ended(a) || ended(b); }, 500ms);
    stopTalk();
    EXPECT_GT(sealChecked, 0);
    EXPECT_EQ(sealBroken, 0) << "the relay's checksums would not pass: the forged packets tested nothing";
    if (violation(forgeKind)) {
        EXPECT_EQ(attacked, 1);
        ASSERT_TRUE(h.pump([&] { return ended(b) && b.closes == 1; }, 60s));
        expectEndedCleanly(b, "answerer");
    } else {
        EXPECT_GT(attacked, 0);
        expectCarriesOnOrEndedCleanly(forgeKind == Forge::Nothing);
    }
    if (forgeKind == Forge::Nothing)
        expectNothingForged();
    std::lock_guard lock(h.m);
    // The hostile peer may have altered the frames it passed on; the receiver's rules still hold.
    size_t altered = 0;
    for (const auto& [side, mark] : {std::pair{&a, uint8_t{2}}, std::pair{&b, uint8_t{1}}})
        for (const auto& m : side->received) {
            EXPECT_LE(m.size(), kFrameSize);
            altered += m.size() != kFrameSize || m != frame(frameIndex(m), mark);
        }
    std::cout << "[ received ] " << a.received.size() + b.received.size() << " messages, " << altered
              << " of them altered on the way, " << a.texts + b.texts << " texts" << std::endl;
    EXPECT_EQ(a.announced, 0);
    EXPECT_EQ(b.announced, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rtc, SctpAttack,
    ::testing::Values(SctpCase{"RelayedAsIs", Forge::Nothing}, SctpCase{"FlippedBytes", Forge::FlippedBytes},
                      SctpCase{"ChunkLengths", Forge::ChunkLengths}, SctpCase{"Truncated", Forge::Truncated},
                      SctpCase{"ForgedChunks", Forge::ForgedChunks}, SctpCase{"Abort", Forge::Abort},
                      SctpCase{"NoUserData", Forge::NoUserData}, SctpCase{"MissingLastPiece", Forge::MissingLastPiece},
                      SctpCase{"ChunkShorterThanItsHeader", Forge::ChunkShorterThanItsHeader}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tn::net::test
