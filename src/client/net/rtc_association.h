#pragma once

// SCTP association ids. The SCTP elements keep one table of associations per process, keyed by
// that id, and webrtcbin gives each connection a random one: two live connections of a process
// that draw the same id share one association, each delivering into the other's elements, and
// freeing such a pipeline can wait for ever. Every connection of ours gets an id no other live one
// holds.

#include <gst/gst.h>

namespace tn::net::detail {

// Makes the SCTP elements webrtcbin adds to `webrtc` use an id unique in the process while that
// webrtcbin exists. Call before the element is started.
void assignAssociationId(GstElement* webrtc);

} // namespace tn::net::detail
