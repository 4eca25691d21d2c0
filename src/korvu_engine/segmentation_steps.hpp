// The steps of segmentGrey and segmentColour (segmentation.hpp), for the
// files that instantiate them for one pixel type each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/exact_mean.hpp"
#include "engine/grid2d.hpp"
#include "engine/grid3d.hpp"
#include "engine/pixel_copy.hpp"
#include "engine/parallel/team.hpp"
#include "korvu_engine/segmentation.hpp"

namespace korvu {
namespace steps {

template <class V>
StoragePtr storageFor(int64_t count) {
    return std::make_unique<Storage>(static_cast<size_t>(count) * sizeof(V));
}

// Planned units of the labelling: counting the regions, writing the labels
// and the region table (one pass over the pixels each).
constexpr int64_t kLabelPasses = 2;

// Each region's exact mean from its sums of engine values (`channels` a
// row), in the input's values: (sum + size * origin) / size. One pass over
// the regions, polling the checkpoint (the region count is not known when
// the work is planned).
template <class Sum>
void exactMeans(const Sum* sums, const int64_t* sizes, int64_t count, int64_t origin, int channels, double* means,
                Checkpoint& checkpoint) {
    for (int c = 0; c < channels; ++c)
        means[c] = std::numeric_limits<double>::quiet_NaN();
    constexpr int64_t stretch = int64_t(1) << 16;
    for (int64_t start = 1; start <= count; start += stretch) {
        const int64_t stop = std::min(count + 1, start + stretch);
        for (int64_t k = start; k < stop; ++k)
            for (int64_t i = k * channels; i < (k + 1) * channels; ++i)
                means[i] = nearestQuotient(static_cast<Int128>(sums[i]) + static_cast<Int128>(sizes[k]) * origin,
                                           sizes[k]);
        checkpoint.poll();
    }
}

template <class Sum, class Engine>
void writeTable(const Engine& engine, Regions& out, int64_t origin, int channels, Checkpoint& checkpoint) {
    const int64_t rows = out.count + 1;
    BulkVector<Sum> sums;
    sums.resize(static_cast<size_t>(rows * channels));
    int64_t* sizes = out.sizes->as<int64_t>();
    if (out.wideLabels)
        engine.writeRegions(out.labels->as<int64_t>(), sizes, out.running->as<double>(), sums.data());
    else
        engine.writeRegions(out.labels->as<int32_t>(), sizes, out.running->as<double>(), sums.data());
    exactMeans(sums.data(), sizes, out.count, origin, channels, out.means->as<double>(), checkpoint);
}

template <class T, class Engine>
Regions labelRegions(Engine& engine, int64_t pixels, int64_t origin, int channels, Checkpoint& checkpoint) {
    Regions out;
    out.count = engine.regionCount();
    const int64_t rows = out.count + 1;
    out.sizes = storageFor<int64_t>(rows);
    out.means = storageFor<double>(rows * channels);
    out.running = storageFor<double>(rows * channels);
    out.wideLabels = out.count >= kNarrowLabelCount;
    out.labels = out.wideLabels ? storageFor<int64_t>(pixels) : storageFor<int32_t>(pixels);
    // 64-bit sums while every pixel's largest value times the pixel count fits.
    const bool wideSums = sizeof(T) > 2 && uint64_t(pixels) >= (uint64_t(1) << 32);
    if (wideSums)
        writeTable<UInt128>(engine, out, origin, channels, checkpoint);
    else
        writeTable<uint64_t>(engine, out, origin, channels, checkpoint);
    return out;
}

// Runs `engine` on the pixels that copyImage(rowDone) copies from the
// caller's array (`channels` values per pixel), of `n` pixels.
template <class T, class Engine, class CopyImage>
Regions segmentWith(Engine& engine, int64_t n, int channels, const Request& request, Checkpoint& checkpoint,
                    CopyImage copyImage) {
    engine.setCheckpoint(&checkpoint);
    BulkVector<uint8_t> inside;
    if (request.mask) {
        inside.resize(static_cast<size_t>(n));
        copyMask(request.mask->data, request.mask->shape, request.mask->strides, inside.data(),
                 [&checkpoint](int64_t row) { checkpoint.advance(row); });
        engine.setMask(inside.data());
    }
    engine.setMinSize(request.minSize);
    const int64_t total = n + engine.plannedWork() + kLabelPasses * n;
    checkpoint.plan(total);
    copyImage([&checkpoint](int64_t row) { checkpoint.advance(row); });
    checkpoint.finishTo(n);
    engine.partition();
    Regions regions = labelRegions<T>(engine, n, request.origin, channels, checkpoint);
    checkpoint.finishTo(total);
    return regions;
}

// The copy of a grey image's pixels into `pixels`, minus the shift. On a
// team, the copy runs on all its threads and counts nothing off at the
// checkpoint.
template <class T, class S>
auto greyCopy(const Layout& image, const Request& request, Team& team, T* pixels) {
    return [&image, &request, &team, pixels](auto rowDone) {
        const T shift = static_cast<T>(request.shift);
        if (team.size() == 1) {
            copyPixels<T, S>(image.data, image.shape, image.strides, shift, pixels, rowDone);
            return;
        }
        team.run([&](int member) {
            int64_t first, last;
            team.share(member, image.shape[0] * image.shape[1], first, last);
            copyRows<T, S>(image.data, image.shape, image.strides, shift, pixels, first, last);
        });
    };
}

// The same for the channels of a colour image.
template <class T, class S>
auto colourCopy(const ChannelLayout& image, const Request& request, Team& team, T* pixels) {
    return [&image, &request, &team, pixels](auto rowDone) {
        const T shift = static_cast<T>(request.shift);
        if (team.size() == 1) {
            copyChannels<T, S>(image.data, image.shape, image.strides, shift, pixels, rowDone);
            return;
        }
        team.run([&](int member) {
            int64_t first, last;
            team.share(member, image.shape[0] * image.shape[1], first, last);
            copyChannelRows<T, S>(image.data, image.shape, image.strides, shift, pixels, first, last);
        });
    };
}

// Sweeps (segmentation.hpp) of an engine over pixels of T, `channels` a
// pixel: the copy, the mask, the team and the engine with its order. The
// engine's region records live only from a count() to its label().
template <class T, class Engine>
class PreparedSweeps final : public Sweeps {
public:
    // Copies the pixels with copyImage(pixels, team)(rowDone), makes the
    // engine with makeEngine(pixels) and builds its order.
    template <class CopyImage, class MakeEngine>
    PreparedSweeps(int64_t n, int channels, const Request& request, Checkpoint& checkpoint, CopyImage copyImage,
                   MakeEngine makeEngine)
        : team(request.threads), n(n), channels(channels), origin(request.origin),
          sweepOnTeam(request.sweepOnTeam), make(makeEngine) {
        pixels.resize(static_cast<size_t>(n * channels));
        engine = makeEngine(pixels.data());
        engine->setTeam(&team, request.sweepOnTeam);
        engine->setCheckpoint(&checkpoint);
        if (request.mask) {
            inside.resize(static_cast<size_t>(n));
            copyMask(request.mask->data, request.mask->shape, request.mask->strides, inside.data(),
                     [&checkpoint](int64_t row) { checkpoint.advance(row); });
            engine->setMask(inside.data());
        }
        const int64_t total = n + engine->prepareWork();
        checkpoint.plan(total);
        copyImage(pixels.data(), team)([&checkpoint](int64_t row) { checkpoint.advance(row); });
        checkpoint.finishTo(n);
        engine->prepareSweeps();
        checkpoint.finishTo(total);
        engine->setCheckpoint(nullptr);
    }

    int64_t count(double q, uint64_t minSize, Checkpoint& checkpoint) override {
        engine->setMinSize(minSize);
        checkpoint.plan(engine->sweepWork(minSize > 1));
        return sweepAndCount(q, checkpoint);
    }

    Regions label(Checkpoint& checkpoint) override {
        checkpoint.plan(labelWork());
        return labelled(checkpoint);
    }

    Regions segment(double q, uint64_t minSize, Checkpoint& checkpoint) override {
        engine->setMinSize(minSize);
        checkpoint.plan(engine->sweepWork(minSize > 1) + labelWork());
        sweepAndCount(q, checkpoint);
        return labelled(checkpoint);
    }

    std::vector<Regions> segmentMany(const std::vector<double>& qs, uint64_t minSize,
                                     Checkpoint& checkpoint) override {
        const int64_t each = engine->sweepWork(minSize > 1) + labelWork();
        checkpoint.plan(each * static_cast<int64_t>(qs.size()));
        std::vector<Regions> out;
        out.reserve(qs.size());
        const size_t most = std::min(qs.size(), static_cast<size_t>(team.size()));
        engine->setMinSize(minSize);
        if (most <= 1) {
            for (const double q : qs) {
                const int64_t start = checkpoint.workDone();
                sweepAndCount(q, checkpoint);
                out.push_back(labelled(checkpoint));
                checkpoint.finishTo(start + each);
            }
            return out;
        }
        for (const double q : qs)
            engine->orderFor(q);
        // The engines of the Q swept at once: this one and others reading its order.
        std::vector<std::unique_ptr<Engine>> others;
        std::vector<Engine*> engines{engine.get()};
        for (size_t k = 1; k < most; ++k) {
            others.push_back(make(pixels.data()));
            Engine& other = *others.back();
            if (!inside.empty())
                other.setMask(inside.data());
            other.setMinSize(minSize);
            other.useOrderOf(*engine);
            engines.push_back(&other);
        }
        try {
            for (size_t first = 0; first < qs.size(); first += most) {
                const size_t count = std::min(most, qs.size() - first);
                for (size_t k = 0; k < count; ++k) {
                    engines[k]->setTeam(nullptr);
                    engines[k]->readyRecords();
                }
                // This thread's sweep reaches the checkpoint (Ctrl-C, progress).
                engine->setCheckpoint(&checkpoint);
                const int64_t start = checkpoint.workDone();
                team.run([&](int member) {
                    if (static_cast<size_t>(member) < count)
                        engines[member]->sweepFor(qs[first + member]);
                });
                engine->setCheckpoint(nullptr);
                checkpoint.finishTo(start + static_cast<int64_t>(count) * engine->sweepWork(minSize > 1));
                for (size_t k = 0; k < count; ++k) {
                    Engine& swept = *engines[k];
                    swept.setTeam(&team, sweepOnTeam);
                    swept.setCheckpoint(&checkpoint);
                    Regions regions = labelRegions<T>(swept, n, origin, channels, checkpoint);
                    swept.setCheckpoint(nullptr);
                    swept.releaseRecords();
                    out.push_back(std::move(regions));
                }
            }
        } catch (...) {
            for (Engine* e : engines) {
                e->setCheckpoint(nullptr);
                e->releaseRecords();
            }
            engine->setTeam(&team, sweepOnTeam);
            throw;
        }
        engine->setTeam(&team, sweepOnTeam);
        checkpoint.finishTo(each * static_cast<int64_t>(qs.size()));
        return out;
    }

    int64_t countWork(bool minSize) const override { return engine->sweepWork(minSize); }

    int64_t labelWork() const override { return kLabelPasses * n; }

    size_t heldBytes() const override {
        return pixels.size() * sizeof(T) + inside.size() + engine->orderBytes();
    }

    SweepCounts lastSweep() const override { return engine->lastSweep(); }

private:
    BulkVector<T> pixels;
    BulkVector<uint8_t> inside;
    Team team;
    std::unique_ptr<Engine> engine;
    int64_t n;
    int channels;
    int64_t origin;
    bool sweepOnTeam;
    std::function<std::unique_ptr<Engine>(T*)> make;  // another engine of the pixels

    int64_t sweepAndCount(double q, Checkpoint& checkpoint) {
        engine->setCheckpoint(&checkpoint);
        try {
            engine->sweepFor(q);
            const int64_t regions = engine->regionCount();
            engine->setCheckpoint(nullptr);
            return regions;
        } catch (...) {
            engine->releaseRecords();
            engine->setCheckpoint(nullptr);
            throw;
        }
    }

    Regions labelled(Checkpoint& checkpoint) {
        engine->setCheckpoint(&checkpoint);
        const int64_t start = checkpoint.workDone();
        try {
            Regions regions = labelRegions<T>(*engine, n, origin, channels, checkpoint);
            regions.sweep = engine->lastSweep();
            engine->releaseRecords();
            engine->setCheckpoint(nullptr);
            checkpoint.finishTo(start + labelWork());
            return regions;
        } catch (...) {
            engine->releaseRecords();
            engine->setCheckpoint(nullptr);
            throw;
        }
    }
};

// Calls f(std::integral_constant<int, K>) with the engine's channel count
// K for several channels: C itself for three (RGB) and four (RGBA), the
// common counts, whose loops over the channels then unroll; 0 (C at run
// time) for the others.
template <class F>
decltype(auto) withChannels(int channels, F&& f) {
    switch (channels) {
        case 3:
            return f(std::integral_constant<int, 3>());
        case 4:
            return f(std::integral_constant<int, 4>());
        default:
            return f(std::integral_constant<int, 0>());
    }
}

// The segmentation by the engine of K channels (`channels` values a pixel)
// on `dims` axes of extents (w, h, d), from the copy that copyImage makes
// into `pixels`. On a team, the copy and the pair order run on all its
// threads.
template <int K, class T, class CopyImage>
Regions segmentImage(int dims, int64_t w, int64_t h, int64_t d, int channels, const T* pixels, Team& team,
                     CopyImage copyImage, const Request& request, Checkpoint& checkpoint) {
    const auto run = [&](auto& engine) {
        engine.setTeam(&team, request.sweepOnTeam);
        Regions regions = segmentWith<T>(engine, w * h * d, channels, request, checkpoint, copyImage);
        regions.sweep = engine.lastSweep();
        return regions;
    };
    if (dims == 2) {
        Grid2D<T, K> engine(pixels, w, h, request.q, request.levels, channels);
        return run(engine);
    }
    Grid3D<T, K> engine(pixels, w, h, d, request.q, request.levels, channels);
    return run(engine);
}

// Sweeps by the engine of K channels, the pixels copied by copy(pixels, team).
template <int K, class T, class Copy>
SweepsPtr prepareImage(int dims, int64_t w, int64_t h, int64_t d, int channels, Copy copy, const Request& request,
                       Checkpoint& checkpoint) {
    const double q = 1.0;  // the order does not depend on it; each sweep sets its own
    const uint64_t levels = request.levels;
    const int64_t n = w * h * d;
    // The engines are made later too (see segmentMany): everything by value.
    if (dims == 2)
        return std::make_unique<PreparedSweeps<T, Grid2D<T, K>>>(
            n, channels, request, checkpoint, copy,
            [=](T* pixels) { return std::make_unique<Grid2D<T, K>>(pixels, w, h, q, levels, channels); });
    return std::make_unique<PreparedSweeps<T, Grid3D<T, K>>>(
        n, channels, request, checkpoint, copy,
        [=](T* pixels) { return std::make_unique<Grid3D<T, K>>(pixels, w, h, d, q, levels, channels); });
}

// One channel of a colour layout, as a grey image.
inline Layout greyLayoutOf(const ChannelLayout& image) {
    return Layout{image.spatialDims,
                  {image.shape[0], image.shape[1], image.shape[2]},
                  {image.strides[0], image.strides[1], image.strides[2]},
                  image.data};
}

}  // namespace steps

// The engine reads the pixels first in partition(), after they are copied.
template <class T, class S>
Regions segmentGrey(const Layout& image, const Request& request, Checkpoint& checkpoint) {
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels()));
    Team team(request.threads);
    const auto copyImage = steps::greyCopy<T, S>(image, request, team, pixels.data());
    return steps::segmentImage<1>(image.dims, image.shape[2], image.shape[1], image.shape[0], 1, pixels.data(), team,
                                  copyImage, request, checkpoint);
}

// One channel is the grey segmentation: the units of several channels take
// it from the grey units (see colour_8bit.cpp).
template <class T, class S>
Regions segmentColour(const ChannelLayout& image, const Request& request, Checkpoint& checkpoint) {
    const int channels = static_cast<int>(image.shape[3]);
    if (channels == 1)
        return segmentGrey<T, S>(steps::greyLayoutOf(image), request, checkpoint);
    BulkVector<T> pixels;
    pixels.resize(static_cast<size_t>(image.pixels() * channels));
    Team team(request.threads);
    const auto copyImage = steps::colourCopy<T, S>(image, request, team, pixels.data());
    return steps::withChannels(channels, [&](auto fixed) {
        return steps::segmentImage<decltype(fixed)::value>(image.spatialDims, image.shape[2], image.shape[1],
                                                           image.shape[0], channels, pixels.data(), team, copyImage,
                                                           request, checkpoint);
    });
}

template <class T, class S>
SweepsPtr prepareGrey(const Layout& image, const Request& request, Checkpoint& checkpoint) {
    const auto copy = [&](T* pixels, Team& team) { return steps::greyCopy<T, S>(image, request, team, pixels); };
    return steps::prepareImage<1, T>(image.dims, image.shape[2], image.shape[1], image.shape[0], 1, copy, request,
                                     checkpoint);
}

template <class T, class S>
SweepsPtr prepareColour(const ChannelLayout& image, const Request& request, Checkpoint& checkpoint) {
    if (image.shape[3] == 1)
        return prepareGrey<T, S>(steps::greyLayoutOf(image), request, checkpoint);
    const auto copy = [&](T* pixels, Team& team) { return steps::colourCopy<T, S>(image, request, team, pixels); };
    const int channels = static_cast<int>(image.shape[3]);
    return steps::withChannels(channels, [&](auto fixed) {
        return steps::prepareImage<decltype(fixed)::value, T>(image.spatialDims, image.shape[2], image.shape[1],
                                                              image.shape[0], channels, copy, request, checkpoint);
    });
}

}  // namespace korvu
