// The colour segmentations and prepared sweeps of 32-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
template Regions segmentColour<uint32_t, uint32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template Regions segmentColour<uint32_t, int32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint32_t, uint32_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint32_t, int32_t>(const ChannelLayout&, const Request&, Checkpoint&);
}  // namespace korvu
