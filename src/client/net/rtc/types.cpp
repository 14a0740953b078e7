/*
 * Checks and parses text from the application and the peer: ICE server URLs, session descriptions
 * and candidates. It also reads and writes the SDP fields the data-channel link uses. The public
 * constructors reject malformed input with std::invalid_argument and keep normalised text.
 * parseSdp then takes fingerprints, ICE credentials, setup role, SCTP port, message size and
 * candidates, either at session level or per media section. Helpers in the unnamed namespace split
 * lines and words, decode percent and hex, and find control bytes.
 */
#include "net/rtc/rtc.h"
#include "net/rtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace tn::net {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Calls visit with each line of an SDP text, without its CR LF or LF.
template <typename Visit> void forEachLine(std::string_view text, Visit visit)
{
    // A final line without LF is still visited, and a trailing LF adds no empty visit. Empty lines
    // in between are visited as empty. Example: "v=0\r\no=x" visits "v=0", then "o=x".
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(line);
    }
}

// An empty string is rejected, so "host:" with no port fails later.
bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each '%' needs two hex digits after it. Example: "p%40ss" gives "p@ss", while a trailing "%4"
// throws.
std::string percentDecode(std::string_view s, const std::string& url)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            throw std::invalid_argument("Invalid ICE server URL: " + url);
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("Invalid ICE server URL: " + url);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool validHostName(std::string_view h)
{
    return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// Checks only the character set and that a colon is present, so "::1" passes; dots are allowed for
// an embedded IPv4 tail.
bool validIpv6(std::string_view h)
{
    return h.find(':') != std::string_view::npos && std::all_of(h.begin(), h.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
}

// Splits on spaces only: runs of them collapse, tabs stay inside words, and no empty word is
// produced.
std::vector<std::string_view> splitWords(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Control bytes have no place inside an SDP line or a candidate: a CR or LF
// would start a new attribute once the text is handed on.
bool isControl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Tabs are allowed in SDP lines but not in candidates or mids.
bool hasControl(std::string_view s, bool tabAllowed)
{
    return std::any_of(s.begin(), s.end(), [tabAllowed](char c) { return isControl(c) && !(tabAllowed && c == '\t'); });
}

// The text for an error message, control bytes shown as '?'.
std::string printable(std::string_view s)
{
    std::string out(s);
    std::replace_if(out.begin(), out.end(), isControl, '?');
    return out;
}

// std::isspace also removes CR, LF and tabs.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

} // namespace

IceServer::IceServer(const std::string& url)
{
    const auto bad = [&] { return std::invalid_argument("Invalid ICE server URL: " + url); };
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        throw bad();
    const std::string scheme = lower(std::string_view(url).substr(0, colon));
    if (scheme == "stun") {
        type = Type::Stun;
    } else if (scheme == "turn") {
        type = Type::Turn;
        relayType = RelayType::TurnUdp;
    } else if (scheme == "turns") {
        type = Type::Turn;
        relayType = RelayType::TurnTls;
    } else {
        throw std::invalid_argument("Unknown ICE server protocol: " + scheme);
    }
    port = scheme == "turns" ? 5349 : 3478;

    std::string_view rest = std::string_view(url).substr(colon + 1);
    if (rest.substr(0, 2) == "//")
        rest.remove_prefix(2);

    // The query is cut off first, so the host and port never include it. transport=tcp changes
    // plain turn only; turns keeps TLS; a value other than udp or tcp throws.
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view param = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (lower(param.substr(0, 10)) != "transport=")
                continue;
            const std::string value = lower(param.substr(10));
            if (value == "tcp") {
                if (type == Type::Turn && relayType == RelayType::TurnUdp)
                    relayType = RelayType::TurnTcp;
            } else if (value != "udp") {
                throw bad();
            }
        }
    }

    // The last '@' is taken, so an unencoded '@' in the credentials stays in them. The password
    // starts after the first ':', so a ':' in the username must be percent-encoded.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t sep = userinfo.find(':');
        username = percentDecode(userinfo.substr(0, sep), url);
        if (sep != std::string_view::npos)
            password = percentDecode(userinfo.substr(sep + 1), url);
    }

    std::string_view portText;
    bool hasPort = false;
    // A bracketed host must be an IPv6 literal and is stored without brackets.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            throw bad();
        const std::string_view host = rest.substr(1, close - 1);
        if (!validIpv6(host))
            throw bad();
        hostname = std::string(host);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw bad();
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t c = rest.find(':');
        const std::string_view host = rest.substr(0, c);
        if (!validHostName(host))
            throw bad();
        hostname = std::string(host);
        if (c != std::string_view::npos) {
            portText = rest.substr(c + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        // The five-digit limit keeps stoul from overflowing. "0" and "65536" are still rejected by
        // the range check.
        if (!allDigits(portText) || portText.size() > 5)
            throw std::invalid_argument("Invalid ICE server port in URL: " + url);
        const unsigned long value = std::stoul(std::string(portText));
        if (value == 0 || value > 65535)
            throw std::invalid_argument("Invalid ICE server port in URL: " + url);
        port = static_cast<uint16_t>(value);
    }
}

// Rewrites the text with CRLF line ends and empty lines dropped. It requires "v=0" first, plus at
// least one o= and one m= line. Example: "v=0\no=..\n\nm=.." becomes "v=0\r\no=..\r\nm=..\r\n".
Description::Description(const std::string& sdp, const std::string& type)
{
    if (type == "offer") {
        type_ = Type::Offer;
    } else if (type == "answer") {
        type_ = Type::Answer;
    } else {
        throw std::invalid_argument("Invalid description type: \"" + printable(type) + "\" (expected offer or answer)");
    }
    std::string out;
    bool first = true, hasOrigin = false, hasMedia = false;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.empty())
            return;
        // Each line must be a lower-case letter followed by '='. Since LF already splits lines,
        // the control check catches a stray CR or other control byte inside one.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z' || hasControl(line, true))
            throw std::invalid_argument("Invalid SDP: malformed line \"" + printable(line.substr(0, 40)) + "\"");
        if (first && line != "v=0")
            throw std::invalid_argument("Invalid SDP: it does not begin with \"v=0\"");
        first = false;
        hasOrigin = hasOrigin || line[0] == 'o';
        hasMedia = hasMedia || line[0] == 'm';
        out.append(line).append("\r\n");
    });
    if (first)
        throw std::invalid_argument("Invalid SDP: empty description");
    if (!hasOrigin)
        throw std::invalid_argument("Invalid SDP: no origin (o=) line");
    if (!hasMedia)
        throw std::invalid_argument("Invalid SDP: no media (m=) section");
    // Parsing the fingerprints here makes a malformed one fail at construction already.
    detail::parseSdp(out);
    sdp_ = std::move(out);
}

std::string Description::typeString() const { return type_ == Type::Offer ? "offer" : "answer"; }

Candidate::Candidate(const std::string& candidate, const std::string& mid) : mid_(mid)
{
    std::string_view text = trim(candidate);
    if (text.substr(0, 2) == "a=")
        text.remove_prefix(2);
    const auto bad = [&] { return std::invalid_argument("Invalid ICE candidate: \"" + printable(candidate) + "\""); };
    if (text.substr(0, 10) != "candidate:" || hasControl(text, false))
        throw bad();
    if (hasControl(mid, false))
        throw std::invalid_argument("Invalid ICE candidate mid: \"" + printable(mid) + "\"");
    const auto words = splitWords(text.substr(10));
    if (words.size() < 8)
        throw bad();
    const std::string transport = lower(words[2]);
    const std::string kind = lower(words[7]);
    // The words are checked in order: component, transport, priority, address, port, "typ" and
    // type. The && chain checks digits and length before stoul, so it cannot throw.
    const bool ok = !words[0].empty() && allDigits(words[1]) && words[1].size() <= 3
        && (transport == "udp" || transport == "tcp") && allDigits(words[3]) && words[3].size() <= 10
        && !words[4].empty() && allDigits(words[5]) && words[5].size() <= 5
        && std::stoul(std::string(words[5])) <= 65535 && words[6] == "typ"
        && (kind == "host" || kind == "srflx" || kind == "prflx" || kind == "relay");
    if (!ok)
        throw bad();
    text_ = std::string(text);
}

namespace detail {

namespace {

// More than any real description carries; what lies beyond is not read.
constexpr size_t kMaxSdpCandidates = 64;

// Expects "algorithm HEX:HEX...", each pair of hex digits followed by ':' unless it is the last.
// Example: "sha-256 AB:CD" gives "sha-256" and {0xAB, 0xCD}.
SdpFingerprint parseFingerprint(std::string_view value)
{
    const auto words = splitWords(trim(value));
    if (words.size() != 2)
        throw std::invalid_argument("Invalid SDP: malformed fingerprint line");
    SdpFingerprint fp;
    fp.algorithm = lower(words[0]);
    const std::string_view hex = words[1];
    for (size_t i = 0; i < hex.size(); i += 3) {
        if (i + 1 >= hex.size() || (i + 2 < hex.size() && hex[i + 2] != ':'))
            throw std::invalid_argument("Invalid SDP: malformed fingerprint line");
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("Invalid SDP: malformed fingerprint line");
        fp.digest.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    if (fp.digest.empty())
        throw std::invalid_argument("Invalid SDP: malformed fingerprint line");
    return fp;
}

} // namespace

// Lines before the first m= set session-level values; later ones go to the most recent media
// section. mid, size, port and candidates are read only inside a section, and unknown lines are
// skipped.
SdpInfo parseSdp(const std::string& sdp)
{
    SdpInfo info;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.substr(0, 2) == "m=") {
            SdpMedia m;
            const auto words = splitWords(line.substr(2));
            if (!words.empty())
                m.kind = std::string(words[0]);
            info.media.push_back(std::move(m));
            return;
        }
        SdpMedia* media = info.media.empty() ? nullptr : &info.media.back();
        const auto value = [&](size_t prefix) { return std::string(trim(line.substr(prefix))); };
        if (line.substr(0, 14) == "a=fingerprint:") {
            auto fp = parseFingerprint(line.substr(14));
            (media ? media->fingerprints : info.sessionFingerprints).push_back(std::move(fp));
        } else if (line.substr(0, 12) == "a=ice-ufrag:") {
            (media ? media->iceUfrag : info.sessionIceUfrag) = value(12);
        } else if (line.substr(0, 10) == "a=ice-pwd:") {
            (media ? media->icePwd : info.sessionIcePwd) = value(10);
        } else if (line.substr(0, 8) == "a=setup:") {
            (media ? media->setup : info.sessionSetup) = lower(value(8));
        } else if (!media) {
            return;
        } else if (line.substr(0, 6) == "a=mid:") {
            media->mid = value(6);
        } else if (line.substr(0, 19) == "a=max-message-size:") {
            const auto v = trim(line.substr(19));
            // Fewer than 12 digits keeps stoull in range; a value it cannot use stays unset.
            if (allDigits(v) && v.size() < 12)
                media->maxMessageSize = std::stoull(std::string(v));
        } else if (line.substr(0, 12) == "a=sctp-port:") {
            const auto v = trim(line.substr(12));
            if (allDigits(v) && v.size() <= 5 && std::stoul(std::string(v)) <= 65535)
                media->sctpPort = static_cast<uint16_t>(std::stoul(std::string(v)));
        } else if (line.substr(0, 12) == "a=candidate:") {
            // Stored without "a=", with at most kMaxSdpCandidates per section.
            if (media->candidates.size() < kMaxSdpCandidates)
                media->candidates.push_back(std::string(trim(line.substr(2))));
        }
    });
    return info;
}

// The first match wins. An unknown mid also gives 0, the same as the first section.
unsigned mlineForMid(const SdpInfo& info, const std::string& mid)
{
    for (size_t i = 0; i < info.media.size(); ++i)
        if (info.media[i].mid == mid)
            return static_cast<unsigned>(i);
    return 0;
}

// Letters, digits and "-._~" pass unchanged; every other byte becomes %XX in upper-case hex.
// Example: "a b" gives "a%20b".
std::string percentEncode(const std::string& text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string writeSdp(const LocalSdp& local)
{
    std::string s;
    const auto line = [&](const std::string& text) { s.append(text).append("\r\n"); };
    line("v=0");
    line("o=- " + std::to_string(local.sessionId) + " 2 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    line("a=group:BUNDLE " + local.mid);
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=mid:" + local.mid);
    line("a=ice-ufrag:" + local.iceUfrag);
    line("a=ice-pwd:" + local.icePwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:sha-256 " + local.fingerprint);
    line("a=setup:" + local.setup);
    line("a=sctp-port:" + std::to_string(local.sctpPort));
    line("a=max-message-size:" + std::to_string(local.maxMessageSize));
    return s;
}

} // namespace detail
} // namespace tn::net
