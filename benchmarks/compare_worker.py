"""Times one korvu_srm build for compare.py, in that build's environment.

Reads one task per line on standard input, as JSON:
{"path": "image.npy", "cls": "SRM2D_u8"}, segments the image once and
answers with one line of JSON: the ns per pixel of construct, segment,
get_result and total (run.py's timing) and the digest of the result, or
{"error": "..."}. The first line it writes names the module it loaded.
"""

import json
import sys

import numpy as np

import run


def warm_up():
    """Runs every class once on a tiny input, so that the first timed call
    pays no one-off costs."""
    for (dims, dtype), cls in run.CLASSES.items():
        image = np.arange(8**dims, dtype=dtype).reshape((8,) * dims)
        s = cls(image, run.Q)
        s.segment()
        s.get_result()


def answer(task, loaded):
    """`loaded` keeps the last input read, which the next tasks usually reuse."""
    if loaded.get("path") != task["path"]:
        loaded.clear()
        loaded.update(path=task["path"], image=np.load(task["path"]))
    return run.time_ours(getattr(run.korvu_srm, task["cls"]), loaded["image"], 1)


def main():
    warm_up()
    print(json.dumps({"module": run.korvu_srm.__file__, "numpy": np.__version__}), flush=True)
    loaded = {}
    for line in sys.stdin:
        try:
            result = answer(json.loads(line), loaded)
        except Exception as exc:  # reported to compare.py, which fails the comparison
            result = {"error": f"{type(exc).__name__}: {exc}"}
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
