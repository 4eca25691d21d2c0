// The colour segmentations and prepared sweeps of 8-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
// One channel is the grey segmentation, instantiated in grey_8bit.cpp.
extern template Regions segmentGrey<uint8_t, uint8_t>(const Layout&, const Request&, Checkpoint&);
extern template Regions segmentGrey<uint8_t, int8_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint8_t, uint8_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint8_t, int8_t>(const Layout&, const Request&, Checkpoint&);

template Regions segmentColour<uint8_t, uint8_t>(const ChannelLayout&, const Request&, Checkpoint&);
template Regions segmentColour<uint8_t, int8_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint8_t, uint8_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint8_t, int8_t>(const ChannelLayout&, const Request&, Checkpoint&);
}  // namespace korvu
