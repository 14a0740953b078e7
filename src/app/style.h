#pragma once

namespace tn {

// The panel's look, unscaled: the dark defaults with light colours and square
// frames on top.
void applyStyle();

} // namespace tn
