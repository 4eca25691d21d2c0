// The colour segmentations and prepared sweeps of 16-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
template Regions segmentColour<uint16_t, uint16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template Regions segmentColour<uint16_t, int16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint16_t, uint16_t>(const ChannelLayout&, const Request&, Checkpoint&);
template SweepsPtr prepareColour<uint16_t, int16_t>(const ChannelLayout&, const Request&, Checkpoint&);
}  // namespace korvu
