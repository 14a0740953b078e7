#include "net/rtc_init.h"
#include "net/exit_guard.h"
#include "net/rtc.h"

#include <gst/gst.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tn::net::detail {
namespace {

constexpr const char* kLinkElements[]
    = {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "sctpenc", "sctpdec"};

struct PreloadState {
    std::mutex mutex;
    std::condition_variable finished;
    bool started = false;
    bool done = false;
};

// Never destroyed: the preparing thread may still be running while static objects are destroyed.
PreloadState& preloadState()
{
    static PreloadState* state = new PreloadState;
    return *state;
}

// An offer from a throwaway connection loads every plugin and builds every element kind a link
// uses, and its dtlsdec makes the DTLS certificate that all connections of the process share (a
// fresh RSA key: 100-600 ms here). GStreamer's own once-guards and locks make a connection that
// needs any of it meanwhile wait for this rather than do it again. No description is applied, so
// nothing is gathered and no socket sees traffic.
void prepare()
{
    try {
        ensureGstreamer();
    } catch (const std::exception&) {
        return; // the constructor of a connection reports it
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (webrtc)
            gst_object_unref(webrtc);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        gpointer channel = nullptr;
        g_signal_emit_by_name(webrtc, "create-data-channel", "preload", nullptr, &channel);
        if (channel) {
            GstPromise* promise = gst_promise_new();
            g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
            gst_promise_wait(promise);
            gst_promise_unref(promise);
            g_object_unref(channel);
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

} // namespace

void ensureGstreamer()
{
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            error = std::string("GStreamer could not be initialised: ") + (err ? err->message : "unknown error");
            if (err)
                g_error_free(err);
            return;
        }
        for (const char* name : kLinkElements) {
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

bool waitForPreload(std::chrono::milliseconds timeout)
{
    PreloadState& state = preloadState();
    std::unique_lock lock(state.mutex);
    return state.started && state.finished.wait_for(lock, timeout, [&] { return state.done; });
}

} // namespace tn::net::detail

namespace tn::net {

void preload()
{
    detail::PreloadState& state = detail::preloadState();
    {
        std::lock_guard lock(state.mutex);
        if (state.started)
            return;
        state.started = true;
    }
    const auto finish = [&state] {
        {
            std::lock_guard lock(state.mutex);
            state.done = true;
        }
        state.finished.notify_all();
    };
    try {
        // Exit waits for the preparation, so that it does not end under a key being made.
        auto work = std::make_shared<detail::PendingWork>();
        std::thread([work, finish] {
            detail::prepare();
            finish();
        }).detach();
    } catch (const std::exception&) {
        finish(); // no thread to spare: the first connection prepares the stack itself
    }
}

} // namespace tn::net
