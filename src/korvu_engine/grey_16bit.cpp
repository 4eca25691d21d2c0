// The grey segmentations and prepared sweeps of 16-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
template Regions segmentGrey<uint16_t, uint16_t>(const Layout&, const Request&, Checkpoint&);
template Regions segmentGrey<uint16_t, int16_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint16_t, uint16_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint16_t, int16_t>(const Layout&, const Request&, Checkpoint&);
}  // namespace korvu
