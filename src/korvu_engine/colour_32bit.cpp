// The colour segmentations and prepared sweeps of 32-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
// One channel is the grey segmentation, instantiated in grey_32bit.cpp.
extern template Regions segmentGrey<uint32_t, uint32_t>(const Layout&, const Request&, Checkpoint&);
extern template Regions segmentGrey<uint32_t, int32_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint32_t, uint32_t>(const Layout&, const Request&, Checkpoint&);
extern template SweepsPtr prepareGrey<uint32_t, int32_t>(const Layout&, const Request&, Checkpoint&);

template Regions segmentColour<uint32_t, uint32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template Regions segmentColour<uint32_t, int32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint32_t, uint32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint32_t, int32_t>(const ChannelLayout&, const Request&, Checkpoint&);
}  // namespace korvu
