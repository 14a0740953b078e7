// Remote session descriptions, candidates and ICE server URLs: the texts from
// the network that the WebRTC layer reads.
//
// Input: byte 0 chooses what the rest is:
//   'o' / 'a'  an SDP offer / answer        's'  SDP for the SDP scanner alone
//   'c'        a candidate: its mid up to the first LF, then the candidate text
//   anything else: an ICE server URL

#include "net/rtc.h"
#include "net/rtc_sdp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void require(bool ok, const char* what, const std::string& text)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n%s\n", what, text.c_str());
    std::abort();
}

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
    require(sdp.size() >= 2 && sdp.compare(sdp.size() - 2, 2, "\r\n") == 0, "SDP does not end in CR LF", sdp);
    std::string_view rest(sdp);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        require(end != std::string_view::npos, "SDP line without CR LF", sdp);
        const std::string_view line = rest.substr(0, end);
        require(line.size() >= 2 && line[1] == '=', "SDP line is not an attribute", sdp);
        require(controlFree(line, "\t"), "control byte inside an SDP line", sdp);
        rest.remove_prefix(end + 2);
    }
}

void description(const std::string& text, const char* type)
{
    try {
        const tn::net::Description d(text, type);
        const std::string sdp = d.generateSdp();
        checkSdp(sdp);
        const tn::net::Description again(sdp, d.typeString());
        require(again.generateSdp() == sdp, "written SDP reads back differently", sdp);
        const auto info = tn::net::detail::parseSdp(sdp);
        for (const auto& m : info.media)
            require(tn::net::detail::mlineForMid(info, m.mid) < info.media.size(), "mid maps outside the SDP", sdp);
    } catch (const std::invalid_argument&) {
    }
}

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
        require(tn::net::Candidate(line, c.mid()).candidate() == line, "candidate reads back differently", line);
    } catch (const std::invalid_argument&) {
    }
}

void iceServer(const std::string& url)
{
    try {
        const tn::net::IceServer s(url);
        require(!s.hostname.empty() && controlFree(s.hostname, ""), "bad ICE server host name", url);
        require(s.port != 0, "ICE server port 0", url);
        for (const std::string* part : {&s.username, &s.password}) {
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
    case 's':
        try {
            const auto info = tn::net::detail::parseSdp(std::string(rest));
            (void)tn::net::detail::mlineForMid(info, "0");
        } catch (const std::invalid_argument&) {
        }
        break;
    case 'c':
        candidate(rest);
        break;
    default:
        iceServer(std::string(rest));
        break;
    }
    return 0;
}
