"""korvu with threads: the interpreter lock released during a segmentation,
concurrent segmentations, an input changed while it is segmented, Ctrl-C,
progress, segment_many and release_memory. The checks that could crash the
interpreter run in a child process."""

import json
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import korvu
from test_reliability import NOT_UNDER_ASAN, default_ctrl_c, run_python


def photo_like(shape, seed, dtype=np.uint8):
    """Smooth patches with noise: a realistic mix of merges and refusals."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 200, tuple(-(-s // 16) for s in shape))
    smooth = coarse.repeat(16, axis=0).repeat(16, axis=1)[: shape[0], : shape[1]] if len(shape) == 2 else \
        coarse.repeat(16, 0).repeat(16, 1).repeat(16, 2)[: shape[0], : shape[1], : shape[2]]
    return (smooth + rng.integers(0, 40, shape)).astype(dtype)


def same(a, b):
    return np.array_equal(a.labels, b.labels) and np.array_equal(a.means, b.means, equal_nan=True)


def test_concurrent_segmentations_give_what_each_gives_alone():
    images = [photo_like((300, 340), seed=k, dtype=[np.uint8, np.uint16][k % 2]) for k in range(6)] + \
             [photo_like((20, 40, 50), seed=9)]
    alone = [korvu.segment(image, 16.0) for image in images]
    start = threading.Barrier(len(images))
    results = [[] for _ in images]

    def work(k):
        start.wait()
        for _ in range(4):
            results[k].append(korvu.segment(images[k], 16.0))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for want, got in zip(alone, results):
        assert len(got) == 4 and all(same(want, g) for g in got)


def test_the_interpreter_lock_is_released_while_segmenting():
    image = photo_like((2048, 2048), seed=1)
    ticks = []
    running = threading.Event()
    done = threading.Event()

    def count():
        running.set()
        while not done.is_set():
            ticks.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    start = time.perf_counter()
    korvu.segment(image, 32.0)
    end = time.perf_counter()
    done.set()
    counter.join()
    during = [start] + [t for t in ticks if start < t < end] + [end]
    # With the lock held by the engine, the counter could tick only around it, in the
    # switch intervals before and after: a gap of most of the segmentation would remain.
    longest = max(b - a for a, b in zip(during, during[1:]))
    assert len(during) > 1000 and longest < (end - start) / 2, (len(during), longest, end - start)


CHANGING_INPUT = """
    import threading
    import numpy as np
    import korvu
    rng = np.random.default_rng(0)
    for dtype, shape in [(np.uint8, (600, 700)), (np.uint16, (40, 60, 70)), (np.uint32, (500, 600)),
                         (np.int16, (500, 600))]:
        image = np.zeros(shape, dtype)
        stop = threading.Event()
        def scribble():
            noise = rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)
            while not stop.is_set():
                image[...] = noise
                image[...] = 0
                noise[::7] ^= 0x55
        writer = threading.Thread(target=scribble)
        writer.start()
        for _ in range(5):
            seg = korvu.segment(image, 32.0)
            assert seg.sizes.sum() == image.size and seg.labels.max() == seg.n_regions
        stop.set()
        writer.join()
    print("ok")
"""


def test_input_changed_during_a_segmentation_cannot_break_it():
    assert run_python(CHANGING_INPUT) == "ok\n"


def shift_mask(image, mask):
    mask[...] = np.roll(mask.copy(), 1, axis=1)  # as a napari user painting the mask during the run


def paint_outside(image, mask):
    image[~mask] = 0


@pytest.mark.parametrize("change", [shift_mask, paint_outside], ids=["mask moved", "outside painted"])
@pytest.mark.parametrize("dtype", [np.uint8, np.float64])
def test_a_mask_or_image_changed_during_a_segmentation_leaves_its_result_alone(change, dtype):
    image = photo_like((200, 200), seed=4).astype(dtype)
    mask = np.zeros(image.shape, bool)
    mask[20:180, 30:170] = True
    options = {"value_range": (0.0, 255.0)} if image.dtype.kind == "f" else {}
    alone = korvu.segment(image.copy(), mask=mask.copy(), **options)
    calls = []

    def progress(done, total):
        if not calls:
            change(image, mask)
        calls.append(done)
    seg = korvu.segment(image, mask=mask, progress=progress, **options)
    assert calls and same(seg, alone)
    assert np.array_equal(seg.mean_image(), alone.mean_image())


INTERRUPTED = """
    import sys, threading, time
    import numpy as np
    import korvu
    image = np.random.default_rng(0).integers(0, 65536, (2500, 2500)).astype(np.uint16)
    korvu.segment(image[:8, :8])
    print("ready", flush=True)
    try:
        while True:
            {call}
    except KeyboardInterrupt:
        print("interrupted", time.perf_counter(), threading.active_count(), flush=True)
"""


@pytest.mark.parametrize("call", ["korvu.segment(image, 32.0)", "korvu.segment_many([image] * 8, threads=4)"],
                         ids=["segment", "segment_many"])
def test_ctrl_c_stops_a_segmentation_with_keyboard_interrupt(call):
    code = textwrap.dedent(INTERRUPTED).replace("{call}", call)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_ctrl_c)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.5)  # well inside a segmentation of that image
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    word, at, threads = out.split()
    assert word == "interrupted" and threads == "1"  # segment_many's threads have ended
    print(f"KeyboardInterrupt {float(at) - sent:.3f} s after SIGINT")


@pytest.mark.parametrize("image", [photo_like((1000, 1000), seed=2), photo_like((1000, 1000), seed=2, dtype=np.uint32),
                                   photo_like((60, 100, 100), seed=2, dtype=np.uint16)], ids=["u8", "u32", "u16-3d"])
def test_progress_is_reported_every_hundredth_up_to_the_end(image):
    """On the calling thread, at least every 2 % of the work (a call per
    hundredth), monotone, the last at done == total."""
    calls = []
    korvu.segment(image, 32.0, progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    totals = {total for _, total, _ in calls}
    assert len(totals) == 1
    total = totals.pop()
    shares = [0.0] + [done / total for done, _, _ in calls]
    assert shares == sorted(shares) and shares[-1] == 1.0
    assert max(b - a for a, b in zip(shares, shares[1:])) <= 0.02
    assert 50 <= len(calls) <= 102
    assert {ident for _, _, ident in calls} == {threading.get_ident()}


def test_an_exception_in_progress_stops_the_segmentation():
    class Enough(Exception):
        pass

    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 2:
            raise Enough

    with pytest.raises(Enough):
        korvu.segment(photo_like((1500, 1500), seed=3), 32.0, progress=progress)
    assert len(calls) == 2
    assert korvu.segment(np.array([[1, 2]], np.uint8)).n_regions == 1  # still usable


# ---------------------------------------------------------------- segment_many

def test_segment_many_gives_the_loop_in_order():
    images = [photo_like((120 + 7 * k, 90), seed=k) for k in range(12)]
    images[3] = images[3].astype(np.int16) - 100
    images[5] = photo_like((10, 20, 30), seed=5)
    loop = [korvu.segment(image, 8.0) for image in images]
    for threads in (1, np.int64(3), None):
        many = korvu.segment_many(iter(images), 8.0, threads=threads)
        assert len(many) == len(images) and all(same(a, b) for a, b in zip(loop, many))
    floats = [image.astype(np.float32) for image in images[:3]]
    many = korvu.segment_many(floats, 8.0, threads=2, value_range=(0, 255), levels=256)
    assert all(same(a, b) for a, b in zip(loop[:3], many))


def test_segment_many_raises_the_first_failure_and_starts_nothing_more():
    started = []

    def images():
        for k in range(200):
            started.append(k)
            yield np.zeros((3, 3, 3, 3)) if k == 4 else photo_like((200, 200), seed=k)

    with pytest.raises(ValueError, match="shape"):
        korvu.segment_many(images(), threads=2)
    assert len(started) < 20


@pytest.mark.parametrize("images, threads", [
    pytest.param([photo_like((80 + 40 * k, 150), seed=k) for k in range(9)], 3, id="nine-on-three-threads"),
    pytest.param([photo_like((300, 300), seed=1), np.zeros((0, 4), np.uint8), photo_like((30, 30), seed=2)], 2,
                 id="with-an-empty-image"),
    pytest.param([np.zeros((0, 4), np.uint8)] * 3, 2, id="only-empty-images"),
])
def test_segment_many_reports_one_progress_summed_over_the_images(images, threads):
    """done and total summed over the images, neither going back, the last
    call at done == total, and never two calls at once."""
    alone = []
    for image in images:
        calls = []
        korvu.segment(image, progress=lambda done, total: calls.append(total))
        alone.append(calls[-1] if calls else 0)
    calls, running, overlaps = [], [0], []
    lock = threading.Lock()

    def progress(done, total):
        with lock:
            running[0] += 1
            overlaps.append(running[0])
        time.sleep(0.0002)  # leaves room for another thread to come in, were the calls not one at a time
        calls.append((done, total))
        with lock:
            running[0] -= 1

    korvu.segment_many(images, threads=threads, progress=progress)
    assert max(overlaps) == 1
    assert [d for d, _ in calls] == sorted(d for d, _ in calls) and [t for _, t in calls] == sorted(t for _, t in calls)
    assert all(d <= t for d, t in calls) and calls[-1] == (sum(alone), sum(alone))


@pytest.mark.parametrize("kwargs, error", [({"threads": 0}, ValueError), ({"threads": 1.5}, ValueError),
                                           ({"threads": True}, ValueError), ({"threads": "2"}, ValueError),
                                           ({"colour": True}, TypeError), ({"progress": 3}, TypeError)])
def test_segment_many_refuses_bad_options(kwargs, error):
    with pytest.raises(error):
        korvu.segment_many([np.zeros((2, 2), np.uint8)], **kwargs)


RELEASED = """
    import threading
    import time
    import numpy as np
    import korvu
    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096
    image = np.random.default_rng(0).integers(0, 256, (2048, 2048)).astype(np.uint8)
    base = resident()
    seg = korvu.segment(image)
    del seg
    kept = resident() - base
    korvu.release_memory()
    released = resident() - base
    # A thread of its own gives its arrays back when it ends: just after join()
    # returns, as the thread's last step.
    worker = threading.Thread(target=korvu.segment, args=(image,))
    worker.start()
    worker.join()
    for _ in range(500):
        after_thread = resident() - base
        if after_thread < 4 * image.size:
            break
        time.sleep(0.01)
    print(kept // image.size, released // image.size, after_thread // image.size)
"""


@NOT_UNDER_ASAN
def test_release_memory_and_ended_threads_give_back_the_kept_arrays():
    kept, released, after_thread = map(int, run_python(RELEASED).split())
    print(f"bytes per pixel resident: kept {kept}, after release_memory {released}, after a thread {after_thread}")
    assert kept >= 16 and released <= 2 and after_thread <= 4


CTRL_C_EVERYWHERE = """
    import json, os, signal, threading, time
    import numpy as np
    import korvu
    side = SIDE
    image = np.random.default_rng(0).integers(0, 2**32, (side, side), dtype=np.uint32)
    share, shares, sent, handled = [0.0], [], [], []

    def progress(done, total):
        share[0] = done / total
        shares.append((time.perf_counter(), share[0]))

    def note(signum, frame):
        handled.append((time.perf_counter() - sent[-1], share[0]))

    def send(stop):
        # SIGINT at irregular moments, each once the one before was handled.
        rng = np.random.default_rng(1)
        while not stop.wait(rng.uniform(0.005, 0.05)):
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
            while len(handled) < len(sent) and not stop.is_set():
                time.sleep(0.001)

    signal.signal(signal.SIGINT, note)
    stop = threading.Event()
    sender = threading.Thread(target=send, args=(stop,))
    sender.start()
    start = time.perf_counter()
    korvu.segment(image, 32.0, progress=progress)
    seconds = time.perf_counter() - start
    stop.set()
    sender.join()

    # Once more, a real KeyboardInterrupt half way: the latency includes
    # giving back the memory on the way out.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    fired = []

    def interrupt_half_way(done, total):
        if done >= total // 2 and not fired:
            fired.append(0.0)
            def later():
                time.sleep(0.05)
                fired[0] = time.perf_counter()
                os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=later).start()

    try:
        korvu.segment(image, 32.0, progress=interrupt_half_way)
        raised = None
    except KeyboardInterrupt:
        raised = time.perf_counter() - fired[0]
    print(json.dumps({"seconds": seconds, "shares": shares, "handled": handled, "raised": raised}))
"""

# The steps of a segmentation of a side x side uint32 image without a mask,
# as shares of its planned work: copy n, regions n, sort 3n + pairs, sweep
# pairs, labels 2n.
def step_of(share, side):
    n, pairs = side * side, 2 * side * (side - 1)
    ends = np.cumsum([n, n, 3 * n + pairs, pairs, 2 * n]) / (7 * n + 2 * pairs)
    return ["copy", "regions", "sort", "sweep", "labels"][min(int(np.searchsorted(ends, share, "right")), 4)]


@NOT_UNDER_ASAN
def test_ctrl_c_arrives_within_half_a_second_in_every_step_of_a_large_segmentation():
    """SIGINT at irregular moments all through a 4096^2 uint32 segmentation
    is handled within 0.5 s (a shared machine's margin over the few
    milliseconds between checkpoints; on such a machine one signal in a
    hundred may take longer, none more than 2 s), and progress comes every
    hundredth."""
    side = 4096  # every step lasts long enough for a few dozen signals
    figures = json.loads(run_python(CTRL_C_EVERYWHERE.replace("SIDE", str(side))))
    by_step = {}
    for delay, share in figures["handled"]:
        by_step.setdefault(step_of(share, side), []).append(delay)
    summary = {step: (len(d), round(max(d), 4), round(float(np.median(d)), 4)) for step, d in by_step.items()}
    print(f"{figures['seconds']:.1f} s; SIGINT handled after (count, max, median s) by step: {summary}; "
          f"KeyboardInterrupt half way after {figures['raised']:.4f} s; {len(figures['shares'])} progress calls")
    # Every step that lasts long enough for a few signals (sent every 5 to
    # 50 ms) must have handled some; a short one (the copy, often the regions
    # on a fast machine) may pass between two.
    seen = {}
    for moment, share in figures["shares"]:
        seen.setdefault(step_of(share, side), []).append(moment)
    lasting = {step for step, moments in seen.items() if max(moments) - min(moments) >= 0.2}
    assert {"sort", "sweep"} <= lasting and lasting <= set(by_step), (lasting, summary)
    # A step without checkpoints would hold back every signal sent during it
    # (dozens, sent every 5 to 50 ms); a shared machine may stall one now and then.
    delays = [delay for delay, _ in figures["handled"]]
    assert sum(delay >= 0.5 for delay in delays) <= len(delays) // 100 and max(delays) < 2.0
    assert figures["raised"] is not None and figures["raised"] < 2.0
    shares = [0.0] + [share for _, share in figures["shares"]]
    assert shares == sorted(shares) and shares[-1] == 1.0 and max(np.diff(shares)) <= 0.02
