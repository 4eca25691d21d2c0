// The colour segmentations and prepared sweeps of 16-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
// One channel is the grey segmentation, instantiated in grey_16bit.cpp.
extern template Regions segmentGrey<uint16_t, uint16_t>(const Layout&, const Request&, Checkpoint&);
extern template Regions segmentGrey<uint16_t, int16_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint16_t, uint16_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint16_t, int16_t>(const Layout&, const Request&, Checkpoint&);

template Regions segmentColour<uint16_t, uint16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template Regions segmentColour<uint16_t, int16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint16_t, uint16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint16_t, int16_t>(const ChannelLayout&, const Request&, Checkpoint&);
}  // namespace korvu
