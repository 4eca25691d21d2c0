"""A slow, literal Python model of the colour segmentation, used as a test oracle.

The image holds unsigned pixel values (signed ones already shifted) with the
channels on the last axis. The pairs, their ids and the merge test's bound are
those of the grey model in reference.py; a pair's key is its largest channel
difference, every region keeps one running mean per channel, and two regions
merge when the bound exceeds the squared difference of every channel's means.
Pixels outside the mask take part in nothing; min_size adds one more pass over
the visiting order. The means of the result are exact, the nearest double to
each region's integer sum over its size, beside the running means.
"""

from fractions import Fraction

import numpy as np

from reference import log_delta_for, merge_bound, neighbour_pairs, scale_for


def colour_partition(image, q, levels, mask=None, min_size=None, origin=0):
    """(labels, sizes, means, running means) of an image of shape spatial + (C,).

    labels has the spatial shape, 0 outside the mask and 1 ... n for the
    regions in ascending order of their first pixel; sizes and the means
    have n + 1 rows, row 0 the pixels outside (NaN means). The exact means
    are those of the values plus `origin` (the input's value of 0)."""
    image = np.asarray(image)
    spatial, channels = image.shape[:-1], image.shape[-1]
    values = [[int(x) for x in row] for row in image.reshape(-1, channels)]
    n_pixels = len(values)
    inside = [True] * n_pixels if mask is None else [bool(x) for x in np.asarray(mask).ravel()]
    scale = scale_for(levels, q)
    log_delta = log_delta_for(sum(inside))

    keyed = []
    for pid, p, r in neighbour_pairs(spatial):
        if inside[p] and inside[r]:
            key = max(abs(a - b) for a, b in zip(values[p], values[r]))
            keyed.append((key, pid, p, r))
    keyed.sort()  # ascending key, ties by ascending pair id

    means = [[float(x) for x in row] for row in values]
    sizes = [1] * n_pixels
    parents = list(range(n_pixels))

    def root(p):
        while parents[p] != p:
            p = parents[p]
        return p

    def unite(a, b):
        n_a, n_b = sizes[a], sizes[b]
        mean = [(float(n_a) * x + float(n_b) * y) / float(n_a + n_b) for x, y in zip(means[a], means[b])]
        keep, gone = min(a, b), max(a, b)
        means[keep], sizes[keep], parents[gone] = mean, n_a + n_b, keep

    def similar(a, b):
        bound = merge_bound(sizes[a], sizes[b], levels, scale, log_delta)
        return all(bound > (x - y) * (x - y) for x, y in zip(means[a], means[b]))

    for _, _, p, r in keyed:
        a, b = root(p), root(r)
        if a != b and similar(a, b):
            unite(a, b)
    if min_size is not None:
        for _, _, p, r in keyed:
            a, b = root(p), root(r)
            if a != b and (sizes[a] < min_size or sizes[b] < min_size):
                unite(a, b)

    number = {}
    labels = np.zeros(n_pixels, np.int64)
    for p in range(n_pixels):
        if inside[p]:
            labels[p] = number.setdefault(root(p), len(number) + 1)
    running = [[float("nan")] * channels] + [means[r] for r in number]
    out_sizes = [n_pixels - sum(inside)] + [0] * len(number)
    sums = [[0] * channels for _ in range(len(number) + 1)]
    for p in range(n_pixels):
        out_sizes[labels[p]] += inside[p]
        sums[labels[p]] = [s + x for s, x in zip(sums[labels[p]], values[p])]
    out_means = [[float("nan")] * channels] + [
        [float(Fraction(s + out_sizes[k] * origin, out_sizes[k])) for s in sums[k]]
        for k in range(1, len(number) + 1)]
    return labels.reshape(spatial), out_sizes, out_means, running
