// A point the engine reaches between the steps of a segmentation and every
// few million pairs of its sweep, for a caller that reports progress or
// stops a long segmentation. The engine itself needs none.
#pragma once

#include <cstdint>

namespace korvu {

class Checkpoint {
public:
    // `done` of `total` neighbour pairs are settled. May throw to stop the
    // segmentation; the exception leaves the engine's partition().
    virtual void reached(int64_t done, int64_t total) = 0;

protected:
    ~Checkpoint() = default;
};

}  // namespace korvu
