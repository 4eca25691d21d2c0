// The grey segmentations and prepared sweeps of 8-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
template Regions segmentGrey<uint8_t, uint8_t>(const Layout&, const Request&, Checkpoint&);
template Regions segmentGrey<uint8_t, int8_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint8_t, uint8_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint8_t, int8_t>(const Layout&, const Request&, Checkpoint&);
}  // namespace korvu
