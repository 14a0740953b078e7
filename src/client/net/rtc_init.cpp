#include "net/rtc_init.h"

#include <gst/gst.h>

#include <openssl/crypto.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace tn::net::detail {

void ensureGstreamer()
{
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        // OpenSSL's own exit handler would free state that the DTLS threads may still be using.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            error = std::string("GStreamer could not be initialised: ") + (err ? err->message : "unknown error");
            if (err)
                g_error_free(err);
            return;
        }
        for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "sctpenc", "sctpdec"}) {
            GstElementFactory* factory = gst_element_factory_find(name);
            if (!factory) {
                error = std::string("WebRTC support is missing: GStreamer element '") + name + "' not found";
                return;
            }
            gst_object_unref(factory);
        }
    });
    if (!error.empty())
        throw std::runtime_error(error);
}

} // namespace tn::net::detail
