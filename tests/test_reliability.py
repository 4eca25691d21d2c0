"""Hostile use of the six classes: arbitrary arguments, re-entrant and
repeated initialisation, exhausted memory, oversized extents, object
lifetimes, many instances and several threads. Whatever a caller does, the
interpreter survives and every refusal is a Python exception.

The checks that could bring the interpreter down run in a child process, so
that a crash fails one test and shows its output."""

import gc
import hashlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

import korvu_srm
from srm_classes import CLASSES

ALL = pytest.mark.parametrize("name", list(CLASSES))
HERE = os.path.dirname(os.path.abspath(__file__))


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# AddressSanitizer reserves terabytes of address space and keeps freed memory
# in quarantine, so address-space caps and resident-memory figures mean
# nothing under it.
NOT_UNDER_ASAN = pytest.mark.skipif(under_address_sanitizer(),
                                    reason="address-space and resident-memory figures are meaningless under ASan")


def run_python(code, **env):
    """Runs `code` in a fresh interpreter; returns its standard output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=600, env={**os.environ, **env})
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def default_ctrl_c():
    """For `preexec_fn`: SIGINT back to its default in a child that is to be
    interrupted. A shell that starts the tests in the background (no job
    control) makes them ignore SIGINT, every child inherits that, and Python
    then installs no KeyboardInterrupt handler."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def image_for(name, seed=0, shape=None):
    dims, dtype = CLASSES[name]
    shape = shape or (3, 5, 7)[-dims:]
    return np.random.default_rng(seed).integers(0, 60, size=shape).astype(dtype)


def segmented(name, image, q=32.0):
    s = getattr(korvu_srm, name)(image, q)
    s.segment()
    return s.get_result()


@ALL
def test_hostile_arguments(name):
    """Runs the property tests of hostile_arguments.py for one class in a child."""
    module = os.path.join(HERE, "hostile_arguments.py")
    tests = [f"{module}::test_constructor[{name}]", f"{module}::test_methods[{name}]"]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", *tests],
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout[-20000:]}\n{proc.stderr[-5000:]}"
    tried = dict(re.findall(rf"EXAMPLES {name} (\w+) (\d+)$", proc.stdout, re.M))
    assert set(tried) == {"constructor", "methods"} and all(int(n) > 0 for n in tried.values()), proc.stdout
    print(f"{name}: {tried['constructor']} constructor and {tried['methods']} method examples")


CHILD_PRELUDE = """
    import gc, weakref
    import numpy as np
    import korvu_srm
    CLASSES = {CLASSES!r}
    def image_for(name, value):
        dims, dtype = CLASSES[name]
        return np.full((2, 3, 4)[-dims:], value, np.dtype(dtype))
"""


def child(code):
    classes = {name: (dims, np.dtype(dtype).name) for name, (dims, dtype) in CLASSES.items()}
    return run_python(textwrap.dedent(CHILD_PRELUDE).format(CLASSES=classes) + textwrap.dedent(code))


def test_init_reentered_during_argument_conversion():
    # The image's __array__ or Q's __float__ initialises the instance that is
    # being initialised. The inner construction must win, the outer one must
    # neither leak nor leave the instance unusable or undeletable.
    out = child("""
        for name in CLASSES:
            cls = getattr(korvu_srm, name)
            for hook in ("image", "Q"):
                s = cls.__new__(cls)
                inner, outer = [image_for(name, 7)], [image_for(name, 9)]
                inner_ref, outer_ref = weakref.ref(inner[0]), weakref.ref(outer[0])
                class Image:
                    def __array__(self, dtype=None, copy=None):
                        s.__init__(inner.pop(), 32.0)
                        return outer.pop()
                class Q:
                    def __float__(self):
                        s.__init__(inner.pop(), 32.0)
                        return 32.0
                args = (Image(), 32.0) if hook == "image" else (outer.pop(), Q())
                assert s.__init__(*args) is None
                del args
                gc.collect()
                assert outer_ref() is None, "the outer construction kept its image"
                s.segment()
                assert (s.get_result() == 7).all()
                del s
                gc.collect()
                assert inner_ref() is None
        print("ok")
    """)
    assert out == "ok\n"


def test_class_reassigned_between_segmenters():
    # Python lets these instances swap __class__; the methods must refuse a
    # segmenter of another class, and work again once it is swapped back.
    out = child("""
        import itertools
        for a, b in itertools.permutations(CLASSES, 2):
            img = image_for(a, 5)
            ref = weakref.ref(img)
            s = getattr(korvu_srm, a)(img, 32.0)
            del img
            s.__class__ = getattr(korvu_srm, b)
            for method in ("segment", "get_result"):
                try:
                    getattr(s, method)()
                except TypeError as e:
                    assert str(e) == f"{b}.{method}(): self holds the segmenter of another class " \\
                                     "(was __class__ reassigned?)", e
                else:
                    raise AssertionError(f"{a} as {b}: {method} accepted")
            s.__class__ = getattr(korvu_srm, a)
            s.segment()
            assert (s.get_result() == 5).all()
            del s
            gc.collect()
            assert ref() is None
        print("ok")
    """)
    assert out == "ok\n"


@ALL
def test_empty_instance_can_be_initialised_later(name):
    cls = getattr(korvu_srm, name)
    dims, _ = CLASSES[name]
    img = image_for(name)
    s = cls.__new__(cls)
    # A failed __init__ leaves the instance empty and initialisable.
    with pytest.raises(IndexError):
        s.__init__(img[0], 32.0)
    with pytest.raises(RuntimeError):
        s.__init__(img[None], 32.0)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        s.__init__(img, "32")
    with pytest.raises(TypeError, match="self is not an initialized instance"):
        s.segment()
    ref = weakref.ref(img)
    assert s.__init__(img, 32.0) is None
    assert s.__init__(image_for(name, seed=1), 1.0) is None
    s.segment()
    np.testing.assert_array_equal(s.get_result(), segmented(name, img))
    del img, s
    gc.collect()
    assert ref() is None


def test_subclass_retrying_base_init():
    class Retrying(korvu_srm.SRM3D_u16):
        def __init__(self, image):
            try:
                super().__init__(image[0], 32.0)
            except IndexError:
                pass
            super().__init__(image, 32.0)
            super().__init__(image * 0, 32.0)

    img = image_for("SRM3D_u16")
    s = Retrying(img)
    s.segment()
    np.testing.assert_array_equal(s.get_result(), segmented("SRM3D_u16", img))


# A child that caps its own address space a few MiB above what it uses.
MEMORY_CHILD = """
    import resource
    import numpy as np
    import korvu_srm

    cls = getattr(korvu_srm, {name!r})
    dtype = np.dtype({dtype!r})
    shape = {shape!r}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def address_space():
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmSize:"))
        return int(line.split()[1]) * 1024

    def cap(headroom):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, hard))

    def uncap():
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def raises(exc, call):
        try:
            call()
        except exc:
            return
        raise AssertionError(f"{{call}} did not raise {{exc.__name__}}")

    img = np.random.default_rng(1).integers(100, 104, size=shape).astype(dtype)
    n = img.size
    # Kept alive, so that no freed arrays are kept for reuse when the caps apply.
    reference = cls(img, 32.0)
    reference.segment()
    expected = reference.get_result()
    assert not np.array_equal(expected, img)

    # The region state (24 bytes per pixel) does not fit.
    cap(8 << 20)
    s = cls.__new__(cls)
    raises(MemoryError, lambda: s.__init__(img, 32.0))
    raises(TypeError, s.segment)
    raises(MemoryError, lambda: cls(img, 32.0))
    uncap()
    s.__init__(img, 32.0)

    # The region state fits, the pair order (at least 4 bytes per pair) does not,
    # while a result array still does.
    cap(n * dtype.itemsize + (3 << 20))
    raises(MemoryError, s.segment)
    assert np.array_equal(s.get_result(), img), "a failed segment() must leave every pixel its own region"
    raises(MemoryError, s.segment)
    uncap()
    s.segment()
    assert np.array_equal(s.get_result(), expected)

    # No room for a result array: the segmenter is unchanged.
    cap(n * dtype.itemsize // 2)
    raises(MemoryError, s.get_result)
    uncap()
    assert np.array_equal(s.get_result(), expected)
    print("ok")
"""


# The arrays of a segmenter that is gone are kept for reuse; a larger image
# whose arrays fit the address space only once those are given back still
# segments, and the kept arrays' stale values never show.
POOL_CHILD = """
    import resource
    import numpy as np
    import korvu_srm

    cls = getattr(korvu_srm, {name!r})
    dtype = np.dtype({dtype!r})
    small, large = {shapes!r}

    def address_space():
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmSize:"))
        return int(line.split()[1]) * 1024

    def segmented(img):
        s = cls(img, 32.0)
        s.segment()
        return s.get_result()

    rng = np.random.default_rng(2)
    img = rng.integers(0, 250, size=large).astype(dtype)
    expected = segmented(img)
    first = rng.integers(0, 250, size=small).astype(dtype)
    segmented(first)  # its region records and pair order stay mapped for reuse
    dims, wide = img.ndim, dtype.itemsize == 4
    kept = 16 + 4 * dims  # bytes per pixel: records and pair order
    peak = kept + (6 * dims if wide else 0)  # the two-pass sort's temporaries
    grow = img.size * (peak + dtype.itemsize) - first.size * kept + (4 << 20)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + grow, hard))
    out = segmented(img)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert np.array_equal(out, expected)
    print("ok")
"""


@NOT_UNDER_ASAN
@pytest.mark.parametrize("name", ["SRM2D_u8", "SRM3D_u16", "SRM2D_u32"])
def test_kept_arrays_are_given_back_before_memory_runs_out(name):
    dims, dtype = CLASSES[name]
    shapes = [(1000, 2000), (1100, 2000)] if dims == 2 else [(10, 200, 1000), (11, 200, 1000)]
    code = POOL_CHILD.format(name=name, dtype=np.dtype(dtype).name, shapes=shapes)
    assert run_python(code, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536") == "ok\n"


# However many segmenters were alive at once, once they are gone the memory
# kept for reuse is at most the arrays of one of them.
KEPT_CHILD = """
    import numpy as np
    import korvu_srm

    def address_space():
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmSize:"))
        return int(line.split()[1]) * 1024

    img = np.random.default_rng(3).integers(0, 250, size=(1000, 1000)).astype(np.uint8)
    base = address_space()
    alive = [korvu_srm.SRM2D_u8(img, 32.0) for _ in range(6)]
    for s in alive:
        s.segment()
    one = (address_space() - base) / len(alive)
    del alive, s
    kept = address_space() - base
    assert kept <= 1.2 * one, (kept, one)
    print("ok")
"""


@NOT_UNDER_ASAN
def test_at_most_one_segmenters_arrays_are_kept():
    assert run_python(KEPT_CHILD) == "ok\n"


STALE_CHILD = """
    import hashlib
    import numpy as np
    import korvu_srm

    cls = getattr(korvu_srm, {name!r})
    img = np.load({path!r})
    s = cls(img, 32.0)
    s.segment()
    print(hashlib.sha1(s.get_result().tobytes()).hexdigest())
"""


@pytest.mark.parametrize("name", ["SRM2D_u8", "SRM3D_u16", "SRM2D_u32"])
def test_reused_arrays_show_no_stale_values(name, tmp_path):
    # Arrays of a megabyte and more are kept for the next segmenter; what it
    # finds in them must not matter. Its result after segmenters of other
    # content, of a larger and of the same size, equals that of a fresh process.
    dims, dtype = CLASSES[name]
    shape = (400, 700) if dims == 2 else (6, 100, 700)
    image = image_for(name, seed=5, shape=shape)
    np.save(tmp_path / "image.npy", image)
    fresh = run_python(STALE_CHILD.format(name=name, path=str(tmp_path / "image.npy"))).strip()
    bigger = tuple(e + 40 for e in shape)
    for before in (image_for(name, seed=6, shape=bigger), image_for(name, seed=7, shape=shape)[::-1].copy()):
        segmented(name, before)
        out = segmented(name, image)
        assert hashlib.sha1(out.tobytes()).hexdigest() == fresh


@pytest.mark.parametrize("name, shape", [
    ("SRM2D_u8", (3, 0)),
    ("SRM2D_u32", (0, 0)),
    ("SRM3D_u8", (4, 0, 3)),
    ("SRM3D_u16", (3, 5, 0)),
    ("SRM3D_u32", (0, 2, 2)),
])
def test_images_without_pixels(name, shape):
    s = getattr(korvu_srm, name)(np.zeros(shape, CLASSES[name][1]), 32.0)
    s.segment()
    out = s.get_result()
    assert out.shape == shape and out.dtype == CLASSES[name][1]


@NOT_UNDER_ASAN
@ALL
def test_memory_exhaustion(name):
    dims, dtype = CLASSES[name]
    shape = (1000, 2000) if dims == 2 else (10, 200, 1000)
    code = MEMORY_CHILD.format(name=name, dtype=np.dtype(dtype).name, shape=shape)
    # Fixed malloc thresholds: every large block is mapped on its own and
    # unmapped when freed, so the address space follows what is in use.
    assert run_python(code, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536") == "ok\n"


@ALL
def test_image_lives_as_long_as_the_segmenter(name):
    dims, dtype = CLASSES[name]
    img = image_for(name)
    expected = segmented(name, img)
    ref = weakref.ref(img)
    refs = sys.getrefcount(img)
    s = getattr(korvu_srm, name)(img, 32.0)
    assert sys.getrefcount(img) == refs + 1  # the segmenter's one reference
    del img
    gc.collect()
    assert ref() is not None
    s.segment()
    np.testing.assert_array_equal(s.get_result(), expected)
    del s
    gc.collect()
    assert ref() is None

    # A converted image is a private copy: the original is not held.
    wide = expected.astype(np.float64)
    ref = weakref.ref(wide)
    s = getattr(korvu_srm, name)(wide, 32.0)
    del wide
    gc.collect()
    assert ref() is None
    s.segment()

    # A refused image is not held either.
    img = np.zeros((1,) * (dims + 1), dtype)
    refs = sys.getrefcount(img)
    for bad in (img, img[0, 0]):
        with pytest.raises((RuntimeError, IndexError)):
            getattr(korvu_srm, name)(bad, 32.0)
    del bad
    assert sys.getrefcount(img) == refs


RSS_CHILD = """
    import numpy as np
    import korvu_srm

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    names = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
    images = {}
    for name in names:
        dims = 3 if name.startswith("SRM3D") else 2
        dtype = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}[name.split("_")[1]]
        images[name] = np.random.default_rng(0).integers(0, 200, size=(4, 8, 8)[-dims:]).astype(dtype)

    def churn(count):
        for i in range(count):
            name = names[i % len(names)]
            s = getattr(korvu_srm, name)(images[name], 32.0)
            s.segment()
            s.get_result()

    churn(2000)
    before = resident()
    churn(10000)
    print(resident() - before)
"""


@NOT_UNDER_ASAN
def test_resident_memory_stays_flat():
    growth = int(run_python(RSS_CHILD))
    print(f"resident memory growth over 10,000 segmenters: {growth} bytes")
    # A leak of even the smallest segmenter (a few hundred bytes) would show as megabytes.
    assert growth < 512 * 1024


def test_first_use_from_several_threads():
    # The first array conversion in a process looks NumPy's C interface up once,
    # letting go of the interpreter lock while other threads wait for it.
    out = run_python("""
        import threading
        import korvu_srm
        start = threading.Barrier(8)
        results = []
        def work():
            start.wait()
            s = korvu_srm.SRM2D_u16([[1, 2], [3, 4]], 32.0)
            s.segment()
            results.append(s.get_result().tolist())
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(results), len({str(r) for r in results}))
    """)
    assert out == "8 1\n"


def test_threads_taking_turns_reuse_the_pool_safely():
    # Every call holds the interpreter lock, so these segmentations never run
    # at the same time: what this shows is that segmenters of every class,
    # interleaved call by call, leave each other's state and the arrays the
    # pool hands from one to the next untouched. It cannot see a race.
    jobs = [(name, image_for(name, seed=i, shape=(3, 12, 16)[-CLASSES[name][0]:]), q)
            for i, (name, q) in enumerate([(n, q) for n in CLASSES for q in (4.0, 64.0)])]
    expected = [segmented(name, img, q) for name, img, q in jobs]
    rounds = 30
    results = [[] for _ in jobs]
    start = threading.Barrier(len(jobs))

    def work(k):
        name, img, q = jobs[k]
        s = getattr(korvu_srm, name)(img, q)
        start.wait()
        for _ in range(rounds):
            s.segment()
            results[k].append(s.get_result())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    for k, want in enumerate(expected):
        assert len(results[k]) == rounds
        for got in results[k]:
            np.testing.assert_array_equal(got, want)
