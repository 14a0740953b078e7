// Remote session descriptions, candidates and ICE server URLs: the texts from
// the network that the WebRTC layer reads.
//
// Input: byte 0 chooses what the rest is:
//   'o' / 'a'  an SDP offer / answer        's'  SDP for the SDP scanner alone
//   'c'        a candidate: its mid up to the first LF, then the candidate text
//   'w'        the values of a description this side writes, read back after writing
//   anything else: an ICE server URL

#include "net/rtc/rtc.h"
#include "net/rtc/sdp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Prints the failing text under the message before aborting, so the crash log shows what broke.
void require(bool ok, const char* what, const std::string& text)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n%s\n", what, text.c_str());
    std::abort();
}

// True when s has no byte below 0x20 and no DEL (0x7f), apart from those listed in allowed; "a\tb"
// passes with allowed "\t" and fails with "".
bool controlFree(std::string_view s, std::string_view allowed)
{
    return std::none_of(s.begin(), s.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 || u == 0x7f) && allowed.find(c) == std::string_view::npos;
    });
}

// Every line ends in CR LF, and nothing inside a line can end one.
void checkSdp(const std::string& sdp)
{
    // The size test also rejects an empty text, so an SDP that passes always has at least one
    // line.
    require(sdp.size() >= 2 && sdp.compare(sdp.size() - 2, 2, "\r\n") == 0, "SDP does not end in CR LF", sdp);
    std::string_view rest(sdp);
    while (!rest.empty()) {
        // Lines are cut only at CR LF; a lone LF or CR left inside a line is a control byte and
        // fails the check below.
        const std::size_t end = rest.find("\r\n");
        require(end != std::string_view::npos, "SDP line without CR LF", sdp);
        const std::string_view line = rest.substr(0, end);
        // Each line needs a type character followed by '='.
        require(line.size() >= 2 && line[1] == '=', "SDP line is not an attribute", sdp);
        require(controlFree(line, "\t"), "control byte inside an SDP line", sdp);
        rest.remove_prefix(end + 2);
    }
}

bool trimmed(const std::string& s)
{
    // The cast to unsigned char keeps std::isspace defined for bytes above 0x7f.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // An empty value counts as trimmed, so unset fields pass.
    return s.empty() || (!space(s.front()) && !space(s.back()));
}

// What the reader took from a description: values without their line's end or padding (and, from
// a text that passed as a description, without control bytes), the DTLS role in lower case,
// candidates as their attribute's text, within their limits.
void checkFields(const tn::net::detail::SdpInfo& info, const std::string& sdp, bool validated)
{
    const auto text = [&](const std::string& value) {
        require(value.find('\n') == std::string::npos && trimmed(value), "a value with a line end or padding", sdp);
        require(!validated || controlFree(value, "\t"), "a control byte in a value", sdp);
    };
    const auto lowerCase = [&](const std::string& setup) {
        require(std::none_of(setup.begin(), setup.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                "a DTLS role not in lower case", sdp);
    };
    const auto fingerprints = [&](const std::vector<tn::net::detail::SdpFingerprint>& list) {
        for (const auto& f : list)
            require(!f.digest.empty() && !f.algorithm.empty(), "an empty fingerprint", sdp);
    };
    // Session-level values get the same checks as the values of each media section below.
    for (const std::string* value : {&info.sessionIceUfrag, &info.sessionIcePwd, &info.sessionSetup})
        text(*value);
    lowerCase(info.sessionSetup);
    fingerprints(info.sessionFingerprints);
    for (const auto& m : info.media) {
        for (const std::string* value : {&m.mid, &m.iceUfrag, &m.icePwd, &m.setup})
            text(*value);
        lowerCase(m.setup);
        fingerprints(m.fingerprints);
        // The reader must keep at most 64 candidates in each media section.
        require(m.candidates.size() <= 64, "more candidates than the reader takes", sdp);
        for (const auto& c : m.candidates) {
            require(c.rfind("candidate:", 0) == 0, "a candidate without its name", sdp);
            text(c);
        }
        // 100000000000 has 12 digits, so an accepted size has at most 11.
        require(!m.maxMessageSize || *m.maxMessageSize < 100000000000ULL, "a size the reader does not take", sdp);
    }
}

// The values of a description this side writes, drawn from the input; what the reader takes
// from the written text is those values.
void written(const std::uint8_t* data, std::size_t size)
{
    // There are 64 characters, so taking a drawn byte modulo 64 can reach each one.
    static const char iceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    FuzzedDataProvider in(data, size);
    // Draws a length in [least, most], then one character for each position; once the input runs
    // out, FuzzedDataProvider yields minimum values, so lengths fall to least and characters to
    // 'A'.
    const auto iceText = [&](std::size_t least, std::size_t most) {
        std::string s(in.ConsumeIntegralInRange<std::size_t>(least, most), 'a');
        for (auto& c : s)
            c = iceChars[in.ConsumeIntegral<std::uint8_t>() % 64];
        return s;
    };
    tn::net::detail::LocalSdp local;
    local.sessionId = in.ConsumeIntegral<std::uint64_t>();
    // The written role is always one of these three lower-case values, which matches what the
    // lower-case check expects.
    local.setup = in.PickValueInArray({"actpass", "active", "passive"});
    local.sctpPort = in.ConsumeIntegral<std::uint16_t>();
    local.maxMessageSize = in.ConsumeIntegral<std::size_t>();
    const bool offer = in.ConsumeBool();
    // The 32-byte digest is rendered as upper-case hex pairs joined by colons: the bytes 0xAB,
    // 0x01 give "AB:01".
    std::vector<unsigned char> digest(32);
    for (auto& b : digest)
        b = in.ConsumeIntegral<std::uint8_t>();
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < digest.size(); ++i)
        local.fingerprint += std::string(i ? ":" : "") + hex[digest[i] >> 4] + hex[digest[i] & 15];
    local.mid = iceText(1, 32);
    local.iceUfrag = iceText(4, 256);
    local.icePwd = iceText(22, 256);

    // The written text must itself pass the line checks before it is read.
    const std::string sdp = tn::net::detail::writeSdp(local);
    checkSdp(sdp);
    std::optional<tn::net::Description> d;
    // A description this side writes must be accepted; a rejection aborts with the exception's
    // message.
    try {
        d.emplace(sdp, offer ? "offer" : "answer");
    } catch (const std::invalid_argument& e) {
        require(false, e.what(), sdp);
    }
    // Regenerating from the accepted description must reproduce the written text exactly.
    require(d->generateSdp() == sdp, "a written description changed on reading", sdp);
    const auto info = tn::net::detail::parseSdp(d->generateSdp());
    checkFields(info, sdp, true);
    // Every value was written into the media section, so the session level must stay empty.
    require(info.sessionIceUfrag.empty() && info.sessionIcePwd.empty() && info.sessionSetup.empty()
                && info.sessionFingerprints.empty(),
            "session-level values nobody wrote", sdp);
    require(info.media.size() == 1, "not one media section", sdp);
    const auto& m = info.media.front();
    // The only section is of kind application, and its mid maps to index 0.
    require(m.kind == "application" && m.mid == local.mid && tn::net::detail::mlineForMid(info, local.mid) == 0,
            "the media section or its mid changed", sdp);
    require(m.iceUfrag == local.iceUfrag && m.icePwd == local.icePwd, "the ICE credentials changed", sdp);
    require(m.setup == local.setup, "the DTLS role changed", sdp);
    require(m.sctpPort == local.sctpPort, "the SCTP port changed", sdp);
    // The reader leaves a size of 12 digits or more unset.
    const bool readable = local.maxMessageSize < 100000000000ULL;
    require(readable ? m.maxMessageSize == local.maxMessageSize : !m.maxMessageSize, "the message size changed", sdp);
    // The reader must turn the hex text back into the same 32 bytes, with the algorithm name in
    // lower case.
    require(m.fingerprints.size() == 1 && m.fingerprints[0].algorithm == "sha-256"
                && m.fingerprints[0].digest == digest,
            "the fingerprint changed", sdp);
    require(m.candidates.empty(), "candidates nobody wrote", sdp);
}

// Any text may be rejected with invalid_argument. Accepted text must produce SDP that passes
// checkSdp and that, read back under the same type, produces the identical text again.
void description(const std::string& text, const char* type)
{
    try {
        const tn::net::Description d(text, type);
        const std::string sdp = d.generateSdp();
        checkSdp(sdp);
        const tn::net::Description again(sdp, d.typeString());
        require(again.generateSdp() == sdp, "written SDP reads back differently", sdp);
        const auto info = tn::net::detail::parseSdp(sdp);
        checkFields(info, sdp, true);
        // Each parsed mid must map to an index inside the media list.
        for (const auto& m : info.media)
            require(tn::net::detail::mlineForMid(info, m.mid) < info.media.size(), "mid maps outside the SDP", sdp);
    } catch (const std::invalid_argument&) {
    }
}

// Input without a newline has no mid, so nothing is tested.
void candidate(std::string_view input)
{
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos)
        return;
    const std::string mid(input.substr(0, end));
    const std::string text(input.substr(end + 1));
    try {
        const tn::net::Candidate c(text, mid);
        const std::string line = c.candidate();
        require(line.rfind("a=candidate:", 0) == 0, "candidate line without its prefix", line);
        require(controlFree(line, ""), "control byte in a candidate", line);
        require(controlFree(c.mid(), ""), "control byte in a mid", c.mid());
        // The written line, read again with the same mid, must give the same line; a rejection
        // there is caught in the same way as a rejection of the input.
        require(tn::net::Candidate(line, c.mid()).candidate() == line, "candidate reads back differently", line);
    } catch (const std::invalid_argument&) {
    }
}

// A URL the constructor accepts must give a non-empty host name without control bytes, and a
// non-zero port.
void iceServer(const std::string& url)
{
    try {
        const tn::net::IceServer s(url);
        require(!s.hostname.empty() && controlFree(s.hostname, ""), "bad ICE server host name", url);
        require(s.port != 0, "ICE server port 0", url);
        for (const std::string* part : {&s.username, &s.password}) {
            // After percent encoding, the user name and password may hold only letters, digits,
            // '%' and the characters "-._~".
            const std::string encoded = tn::net::detail::percentEncode(*part);
            require(std::all_of(encoded.begin(), encoded.end(),
                                [](char c) {
                                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                                        || c == '%' || c == '-' || c == '.' || c == '_' || c == '~';
                                }),
                    "percent encoding left a byte that is not URL-safe", url);
        }
    } catch (const std::invalid_argument&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
    case 'o':
        description(std::string(rest), "offer");
        break;
    case 'a':
        description(std::string(rest), "answer");
        break;
    // This text never passed as a description, so checkFields is told not to expect control-free
    // values; the mid lookup only runs, and its result is discarded.
    case 's':
        try {
            const std::string sdp(rest);
            const auto info = tn::net::detail::parseSdp(sdp);
            checkFields(info, sdp, false);
            (void)tn::net::detail::mlineForMid(info, "0");
        } catch (const std::invalid_argument&) {
        }
        break;
    case 'c':
        candidate(rest);
        break;
    case 'w':
        // The raw bytes after the selector feed the FuzzedDataProvider used in written.
        written(data + 1, size - 1);
        break;
    default:
        iceServer(std::string(rest));
        break;
    }
    return 0;
}
