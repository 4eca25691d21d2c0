// The points a segmentation reaches as it works, for a caller that reports
// progress or stops a long segmentation. The engine itself needs none.
//
// The work is counted in units (one pixel or one pair handled by a pass):
// the caller plans the total, every pass counts off what it did, and a
// checkpoint is reached every few tens of thousands of units, so that a
// caller hears from the engine every few milliseconds in every step.
#pragma once

#include <algorithm>
#include <cstdint>

namespace korvu {

class Checkpoint {
public:
    // `done` of `total` units are done (total 0: not planned yet). May throw
    // to stop the segmentation; the exception leaves the engine.
    virtual void reached(int64_t done, int64_t total) = 0;

    // Sets the total work and starts counting from none.
    void plan(int64_t units) {
        total = units;
        done = 0;
        step = std::clamp<int64_t>(units / kLeastCalls, 1, kMostUnits);
        next = step;
    }

    // `units` more are done; reaches the checkpoint every `step` units.
    void advance(int64_t units) {
        done += units;
        if (done >= next)
            reach();
    }

    // The work up to `mark` is done, whatever the passes counted (a step
    // that had less to do than planned), and the checkpoint is reached.
    void finishTo(int64_t mark) {
        done = std::max(done, mark);
        reach();
    }

    // Reaches the checkpoint without counting work: for a pass too short to
    // plan for, whose length is not known in advance.
    void poll() { reach(); }

    int64_t workDone() const { return done; }

protected:
    ~Checkpoint() = default;

private:
    // At most this many units between two checkpoints, a few milliseconds
    // of the slowest pass; at least this many checkpoints over the work.
    static constexpr int64_t kMostUnits = int64_t(1) << 16;
    static constexpr int64_t kLeastCalls = 256;

    int64_t total = 0;
    int64_t done = 0;
    int64_t step = kMostUnits;
    int64_t next = kMostUnits;

    void reach() {
        next = done + step;
        reached(total > 0 ? std::min(done, total) : 0, total);
    }
};

// What the passes of a segmentation count their work off with: the
// checkpoint, or nothing when there is none. meter(units) counts `units`
// off, and meter(0) only reaches the checkpoint; active() tells whether
// there is one.
struct Meter {
    Checkpoint* checkpoint = nullptr;

    void operator()(int64_t units) const {
        if (checkpoint) {
            if (units > 0)
                checkpoint->advance(units);
            else
                checkpoint->poll();
        }
    }

    bool active() const { return checkpoint != nullptr; }
};

}  // namespace korvu
