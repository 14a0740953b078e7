#include "net/rtc_association.h"

#include <cstring>
#include <mutex>
#include <set>

namespace tn::net::detail {
namespace {

// sctpdec takes ids up to 65535.
constexpr unsigned kMaxAssociationId = 65535;

struct IdTable {
    std::mutex mutex;
    std::set<unsigned> used;
    unsigned next = 1;
};

// Never destroyed: webrtcbins freed during exit still give their ids back.
IdTable& table()
{
    static IdTable* instance = new IdTable;
    return *instance;
}

// Ids are handed out in turn, so that one given back is not reused at once while its association
// may still be on its way out.
unsigned reserveId()
{
    IdTable& t = table();
    std::lock_guard lock(t.mutex);
    for (unsigned tries = 0; tries < kMaxAssociationId; ++tries) {
        const unsigned id = t.next;
        t.next = t.next == kMaxAssociationId ? 1 : t.next + 1;
        if (t.used.insert(id).second)
            return id;
    }
    return 0;
}

void releaseId(gpointer data, GClosure*)
{
    IdTable& t = table();
    std::lock_guard lock(t.mutex);
    t.used.erase(static_cast<unsigned>(GPOINTER_TO_UINT(data)));
}

bool isSctpElement(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory)
        return false;
    const char* name = GST_OBJECT_NAME(factory);
    return name && (std::strcmp(name, "sctpdec") == 0 || std::strcmp(name, "sctpenc") == 0);
}

// On the thread adding the element (webrtcbin's own, under its lock): sets one property, nothing
// else. webrtcbin adds the SCTP elements in locked state and starts them, which is when they look
// up their association, only once DTLS is up.
void onElementAdded(GstBin*, GstElement* element, gpointer data)
{
    if (isSctpElement(element))
        g_object_set(element, "sctp-association-id", GPOINTER_TO_UINT(data), nullptr);
}

} // namespace

void assignAssociationId(GstElement* webrtc)
{
    const unsigned id = reserveId();
    if (id == 0)
        return; // every id is taken: the library's own choice stands
    // The handler stays until the webrtcbin is freed, and its SCTP elements with it: then the id
    // is given back.
    g_signal_connect_data(webrtc, "element-added", G_CALLBACK(onElementAdded), GUINT_TO_POINTER(id), releaseId,
                          GConnectFlags(0));
}

} // namespace tn::net::detail
