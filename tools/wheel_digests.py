"""Prints digests of the results of korvu_srm and of korvu.segment (the
korvu._engine module) for each of a fixed set of inputs, one line per input: every class on small images and volumes of structured
and random content at several Q, and on a few of about one megapixel; then
korvu.segment in colour (channel_axis) on a few images and volumes of 3 and
4 channels.

tools/test_wheels.sh runs it with each wheel's Python and with the native
build's, and compares the lines: a build for another C library or CPU must
give the same results bit for bit. NumPy is the only dependency, so it runs
under emulation too (the 1 MP inputs take a few seconds there)."""

import hashlib
import sys

import numpy as np

import korvu
import korvu_srm

CLASSES = [(2, np.uint8), (2, np.uint16), (2, np.uint32), (3, np.uint8), (3, np.uint16), (3, np.uint32)]
SMALL_2D = [(1, 1), (1, 17), (9, 7), (40, 60)]
SMALL_3D = [(1, 1, 1), (3, 4, 5), (12, 10, 14)]
LARGE = {2: (1024, 1024), 3: (100, 100, 100)}
QS = [0.5, 8.0, 32.0, 256.0]


def structured(shape, dtype, rng):
    """Smooth ramps with steps and noise, scaled to the dtype's range, so that
    regions form and merge tests fall on both sides."""
    top = np.iinfo(dtype).max
    grids = np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in shape], indexing="ij")
    smooth = sum((i + 1) * g for i, g in enumerate(grids)) / sum(range(1, len(shape) + 1))
    steps = np.floor(smooth * 5) / 5
    noisy = 0.6 * steps + 0.3 * smooth + 0.1 * rng.random(shape)
    return np.round(noisy * top).astype(dtype)


def uniform(shape, dtype, rng):
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def cases():
    rng = np.random.default_rng(20261218)
    for ndim, dtype in CLASSES:
        cls = getattr(korvu_srm, f"SRM{ndim}D_{np.dtype(dtype).name.replace('int', '')}")
        for shape in SMALL_2D if ndim == 2 else SMALL_3D:
            for make in (structured, uniform):
                image = make(shape, dtype, rng)
                for q in QS:
                    yield cls, f"{make.__name__} {shape}", image, q
        image = structured(LARGE[ndim], dtype, rng)
        for q in (8.0, 32.0):
            yield cls, f"structured {LARGE[ndim]}", image, q


COLOUR = [((40, 60), 3, np.uint8), ((12, 10, 14), 4, np.uint16), ((512, 512), 3, np.uint8)]


def colour_cases():
    rng = np.random.default_rng(20261219)
    for shape, channels, dtype in COLOUR:
        image = np.stack([structured(shape, dtype, rng) for _ in range(channels)], axis=-1)
        for q in (8.0, 32.0):
            yield f"colour {shape} x {channels} {np.dtype(dtype).name}", image, q


def table_digest(seg):
    return digest(np.concatenate([seg.labels.ravel().astype(np.int64), seg.sizes.astype(np.int64),
                                  seg.means.ravel().view(np.int64)]))


def digest(array):
    h = hashlib.sha256(f"{array.dtype.str} {array.shape}".encode())
    h.update(np.ascontiguousarray(array).tobytes())
    return h.hexdigest()[:16]


def main():
    for cls, name, image, q in cases():
        srm = cls(image, q)
        srm.segment()
        # The input's digest too, so that a difference in the inputs is told
        # apart from one in the results.
        seg = korvu.segment(image, q)
        print(f"{cls.__name__} {name} Q={q}: input {digest(image)} result {digest(srm.get_result())} "
              f"korvu {table_digest(seg)}")
    for name, image, q in colour_cases():
        seg = korvu.segment(image, q, channel_axis=-1)
        print(f"{name} Q={q}: input {digest(image)} korvu {table_digest(seg)} mean image {digest(seg.mean_image())}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
