// ICE server URLs, descriptions and candidates: parsing only, no sockets.

#include "net/rtc/rtc.h"

#include <gtest/gtest.h>

namespace tn::net {
namespace {

using T = IceServer::Type;
using R = IceServer::RelayType;

struct UrlCase {
    std::string url;
    std::string host;
    uint16_t port;
    T type;
    R relay;
    std::string user, pass;
};

TEST(IceServerUrl, ParsesTheAcceptedForms)
{
    const UrlCase cases[] = {
        {"stun:stun.example.org", "stun.example.org", 3478, T::Stun, R::TurnUdp, "", ""},
        {"stun:stun.example.org:19302", "stun.example.org", 19302, T::Stun, R::TurnUdp, "", ""},
        {"stun://10.0.0.1:1234", "10.0.0.1", 1234, T::Stun, R::TurnUdp, "", ""},
        {"STUN:[2001:db8::1]:5000", "2001:db8::1", 5000, T::Stun, R::TurnUdp, "", ""},
        {"stun:[::1]", "::1", 3478, T::Stun, R::TurnUdp, "", ""},
        {"turn:turn.example.org", "turn.example.org", 3478, T::Turn, R::TurnUdp, "", ""},
        {"turn:turn.example.org?transport=udp", "turn.example.org", 3478, T::Turn, R::TurnUdp, "", ""},
        {"turn:turn.example.org:443?transport=tcp", "turn.example.org", 443, T::Turn, R::TurnTcp, "", ""},
        {"turns:turn.example.org", "turn.example.org", 5349, T::Turn, R::TurnTls, "", ""},
        {"turns:turn.example.org:443?transport=tcp", "turn.example.org", 443, T::Turn, R::TurnTls, "", ""},
        {"turn:alice:s3cret@turn.example.org:3479", "turn.example.org", 3479, T::Turn, R::TurnUdp, "alice", "s3cret"},
        {"turn://a%40b.c:p%3Aw%2F@[::1]:3478?transport=tcp", "::1", 3478, T::Turn, R::TurnTcp, "a@b.c", "p:w/"},
    };
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the URL that caused it, so one bad row
        // does not hide the others.
        SCOPED_TRACE(c.url);
        const IceServer s(c.url);
        EXPECT_EQ(s.hostname, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.type, c.type);
        // The relay column is compared only for TURN rows; the TurnUdp in the stun rows is never
        // checked.
        if (c.type == T::Turn) {
            EXPECT_EQ(s.relayType, c.relay);
        }
        EXPECT_EQ(s.username, c.user);
        EXPECT_EQ(s.password, c.pass);
    }
}

// Each bad URL must throw std::invalid_argument whose message starts with the given prefix, which
// separates syntax, scheme and port failures. Ports that are empty, 0, 65536, non-numeric or
// 99999999 are all port errors, while "stun:::1" (an unbracketed IPv6 host) and an unclosed "[::1"
// are syntax errors.
TEST(IceServerUrl, RejectsBadUrlsWithTheirOwnText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"stun.example.org", "Invalid ICE server URL: "},
        {"", "Invalid ICE server URL: "},
        {":3478", "Invalid ICE server URL: "},
        {"stun:", "Invalid ICE server URL: "},
        {"stun:[::1", "Invalid ICE server URL: "},
        {"stun:::1", "Invalid ICE server URL: "},
        {"stun:bad host", "Invalid ICE server URL: "},
        {"turn:host?transport=sctp", "Invalid ICE server URL: "},
        {"turn:u%4@host", "Invalid ICE server URL: "},
        {"http://example.org", "Unknown ICE server protocol: "},
        {"stuns:example.org", "Unknown ICE server protocol: "},
        {"stun:example.org:", "Invalid ICE server port in URL: "},
        {"stun:example.org:0", "Invalid ICE server port in URL: "},
        {"stun:example.org:65536", "Invalid ICE server port in URL: "},
        {"turn:example.org:34x8", "Invalid ICE server port in URL: "},
        {"stun:[::1]:99999999", "Invalid ICE server port in URL: "},
    };
    for (const auto& [url, prefix] : cases) {
        SCOPED_TRACE(url);
        try {
            IceServer s(url);
            // ADD_FAILURE records the miss and keeps looping; an exception of any other type
            // escapes the catch and fails the whole test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind(prefix, 0) == 0 is a starts-with test: it can match only at position 0.
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }
}

// A minimal description with LF-only line ends, used as the valid base that the other cases append
// to.
const std::string kSdp = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                         "a=mid:0\n";

TEST(DescriptionText, KeepsTypeAndWritesCrlf)
{
    // The type is kept as the string given, and converting to std::string rewrites every line end
    // as CR LF.
    const Description offer(kSdp, "offer");
    EXPECT_EQ(offer.typeString(), "offer");
    const std::string text = offer;
    EXPECT_EQ(text,
              "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n");
    // Parsing the CR LF output again yields the same text, so the written form is a fixed point of
    // parse and write.
    EXPECT_EQ(Description(text, "answer").generateSdp(), text);
    EXPECT_EQ(Description(text, "answer").typeString(), "answer");
}

TEST(DescriptionText, RejectsBadTypesAndText)
{
    // The type must be exactly "offer" or "answer", so "Offer", "pranswer" and "" fail. The text
    // must start with v=, and a body without an o= line or without an m= line is refused, as is a
    // fingerprint whose value is not hex or is missing.
    const std::pair<std::string, std::string> cases[] = {
        {kSdp, "Offer"},
        {kSdp, "pranswer"},
        {kSdp, ""},
        {"", "offer"},
        {"hello world", "offer"},
        {"o=- 1 2 IN IP4 127.0.0.1\nv=0\n", "offer"},
        {"v=0\ns=-\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n", "offer"},
        {"v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\n", "offer"},
        {kSdp + "a=fingerprint:sha-256 ZZ:00\n", "offer"},
        {kSdp + "a=fingerprint:sha-256\n", "offer"},
    };
    for (const auto& [sdp, type] : cases) {
        SCOPED_TRACE(sdp + " / " + type);
        EXPECT_THROW(Description(sdp, type), std::invalid_argument);
    }
}

// Every line is re-joined with CR LF: a byte that ends or starts a line inside one
// would smuggle an attribute of the sender's choosing past the checks.
TEST(DescriptionText, RefusesControlBytesInsideALine)
{
    // Built with an explicit length because a "\0" inside a literal would end the C string there.
    const std::string nul(1, '\0');
    // Each case hides one control byte inside a single attribute line: a lone CR that starts an
    // injected attribute, CR CR LF, NUL, SOH, ESC, DEL, a vertical tab before a forged a=mid, and
    // a form feed.
    const std::string bads[] = {
        "a=ice-ufrag:x\ra=ice-pwd:evil\n", "a=ice-ufrag:x\r\r\n", "a=ice-ufrag:x" + nul + "y\n", "a=ice-ufrag:\x01x\n",
        "a=ice-ufrag:x\x1b[2J\n",          "a=ice-ufrag:x\x7f\n", "a=ice-ufrag:x\va=mid:9\n",    "a=ice-ufrag:x\f\n"};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        try {
            Description d(kSdp + bad, "offer");
            ADD_FAILURE() << "accepted: " << d.generateSdp();
        } catch (const std::invalid_argument& e) {
            // The error message must not echo any of the listed control bytes back to whoever
            // reads it.
            EXPECT_FALSE(std::string(e.what()).find_first_of("\r\n\x01\x1b\x7f\v\f") != std::string::npos)
                << "the error echoes the control byte: " << e.what();
        }
    }
    // Tabs may stand inside a line; LF, CR LF and a last line without an end are line ends.
    const std::pair<std::string, std::string> good[]
        = {{"a=x:1\t2\n", "a=x:1\t2\r\n"}, {"a=x:1\r\n", "a=x:1\r\n"}, {"a=x:1", "a=x:1\r\n"}};
    // Only the written tail is compared: a tab inside a line survives, LF and CR LF both become CR
    // LF, and a last line with no end gets one.
    for (const auto& [tail, written] : good) {
        SCOPED_TRACE(tail);
        const std::string out = Description(kSdp + tail, "offer").generateSdp();
        // Guards the substr below, which would throw std::out_of_range if out were shorter than
        // written.
        ASSERT_GE(out.size(), written.size());
        EXPECT_EQ(out.substr(out.size() - written.size()), written);
    }
}

TEST(CandidateText, AcceptsWithOrWithoutPrefix)
{
    const std::string body = "candidate:1 1 UDP 2015363327 127.0.0.1 45678 typ host";
    // The bare form, the "a=" form and a form with trailing fields and CR LF all parse.
    // candidate() always starts with "a=" plus the body, and trailing fields such as "generation
    // 0" are not compared.
    for (const std::string& text : {body, "a=" + body, body + " generation 0\r\n"}) {
        const Candidate c(text, "application0");
        EXPECT_EQ(c.candidate().rfind("a=" + body, 0), 0u);
        EXPECT_EQ(std::string(c), c.candidate());
        EXPECT_EQ(c.mid(), "application0");
    }
    // Lower- or upper-case transport, an IPv6 address, tcptype, and relay candidates with raddr
    // and rport are all accepted.
    EXPECT_NO_THROW(Candidate("candidate:2 1 TCP 1010827775 ::1 9 typ host tcptype active", "0"));
    EXPECT_NO_THROW(Candidate("candidate:3 1 udp 7 203.0.113.5 3478 typ relay raddr 0.0.0.0 rport 0", "0"));
}

TEST(CandidateText, RejectsGarbage)
{
    // Refused: empty text, a bare prefix, a missing typ, a non-numeric component, the SCTP
    // transport, port 99999, "type" instead of "typ", an unknown candidate type, and an attribute
    // that is not a candidate.
    for (const std::string text :
         {"", "a=", "hello", "candidate:", "candidate:1 1 UDP 2015363327 127.0.0.1 45678",
          "candidate:1 x UDP 1 127.0.0.1 45678 typ host", "candidate:1 1 SCTP 1 127.0.0.1 45678 typ host",
          "candidate:1 1 UDP 1 127.0.0.1 99999 typ host", "candidate:1 1 UDP 1 127.0.0.1 45678 type host",
          "candidate:1 1 UDP 1 127.0.0.1 45678 typ bogus", "a=ice-ufrag:abcd"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Candidate(text, "0"), std::invalid_argument);
    }
}

// Words split on spaces only, so a line end or another control byte inside a word
// would reach the WebRTC stack as part of a valid-looking candidate.
TEST(CandidateText, RefusesControlBytesInsideAFieldAndTheMid)
{
    const std::string nul(1, '\0');
    // A tab between fields is refused too, so only spaces separate words. The mid is checked as
    // strictly as the text, down to a mid that is a lone tab.
    const std::pair<std::string, std::string> cases[] = {
        {"candidate:1 1 udp 1 1.2.3.4\r\na=ice-ufrag:evil 5 typ host", "0"},
        {"candidate:1 1 udp 1 1.2.3.4\na=ice-ufrag:evil 5 typ host", "0"},
        {"candidate:1 1 udp 1 1.2.3.4\r5 typ host", "0"},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ host\r\na=ice-pwd:evil", "0"},
        {"candidate:1 1 udp 1 1.2.3.4" + nul + " 5 typ host", "0"},
        {"candidate:1 1 udp 1 1.2.3.4\t5 typ host", "0"},
        {"candidate:1\x01 1 udp 1 1.2.3.4 5 typ host", "0"},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ host generation\x7f"
         "0",
         "0"},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0\r\na=mid:1"},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0" + nul},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ host", "\t"},
    };
    for (const auto& [text, mid] : cases) {
        SCOPED_TRACE(text + " / " + mid);
        try {
            Candidate c(text, mid);
            ADD_FAILURE() << "accepted: " << c.candidate() << " mid " << c.mid();
        } catch (const std::invalid_argument& e) {
            // The NUL is added through std::string concatenation, so unlike a C literal the search
            // set includes it.
            EXPECT_EQ(std::string(e.what()).find_first_of(std::string("\r\n\t\x01\x7f") + nul), std::string::npos)
                << "the error echoes the control byte: " << e.what();
        }
    }
    // Space-like bytes around the whole line are still trimmed.
    EXPECT_EQ(Candidate(" \tcandidate:1 1 udp 1 1.2.3.4 5 typ host\r\n", "0").candidate(),
              "a=candidate:1 1 udp 1 1.2.3.4 5 typ host");
}

} // namespace
} // namespace tn::net
