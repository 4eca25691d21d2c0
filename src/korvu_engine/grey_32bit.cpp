// The grey segmentations and prepared sweeps of 32-bit pixels, unsigned and signed.
#include "korvu_engine/segmentation_steps.hpp"

namespace korvu {
template Regions segmentGrey<uint32_t, uint32_t>(const Layout&, const Request&, Checkpoint&);
template Regions segmentGrey<uint32_t, int32_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint32_t, uint32_t>(const Layout&, const Request&, Checkpoint&);
template SweepsPtr prepareGrey<uint32_t, int32_t>(const Layout&, const Request&, Checkpoint&);
}  // namespace korvu
