"""The Python surface of korvu_srm: names, signatures, argument conversion,
refusals and the life cycle of a segmenter."""

import math
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import korvu_srm
from srm_classes import CLASSES

ALL = pytest.mark.parametrize("name", list(CLASSES))
NUMPY_MAJOR = int(np.__version__.split(".")[0])


def image_for(name, values=None):
    dims, dtype = CLASSES[name]
    shape = (2, 3, 4)[-dims:]
    if values is None:
        values = np.arange(np.prod(shape)) * 7 % 50
    return np.asarray(values, dtype=dtype).reshape(shape)


def test_module_surface():
    assert korvu_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"
    public = [a for a in vars(korvu_srm) if not a.startswith("_")]
    assert public == list(CLASSES)


@ALL
def test_class_surface(name):
    cls = getattr(korvu_srm, name)
    dims, dtype = CLASSES[name]
    elem = f"numpy.{np.dtype(dtype).name}"
    assert cls.__module__ == "korvu_srm" and cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__init__.__doc__ == (
        f"__init__(self: korvu_srm.{name}, image: numpy.ndarray[{elem}], Q: float) -> None\n")
    assert cls.segment.__doc__ == f"segment(self: korvu_srm.{name}) -> None\n"
    assert cls.get_result.__doc__ == f"get_result(self: korvu_srm.{name}) -> numpy.ndarray[{elem}]\n"
    assert hasattr(cls, "_pybind11_conduit_v1_")
    s = cls(image_for(name), 32.0)
    with pytest.raises(AttributeError):
        s.extra = 1
    assert not hasattr(s, "__dict__")


@pytest.mark.parametrize("call", [
    lambda cls, img: cls(img, 32.0),
    lambda cls, img: cls(img, 32),
    lambda cls, img: cls(image=img, Q=32.0),
    lambda cls, img: cls(img, Q=32),
    lambda cls, img: cls(Q=32.0, image=img),
], ids=["positional", "int-Q", "keywords", "Q-keyword", "keywords-reversed"])
def test_argument_forms_construct_the_same_segmenter(call):
    img = image_for("SRM2D_u8")
    expected = korvu_srm.SRM2D_u8(img, 32.0)
    expected.segment()
    s = call(korvu_srm.SRM2D_u8, img)
    s.segment()
    np.testing.assert_array_equal(s.get_result(), expected.get_result())


class Floaty:
    def __float__(self):
        return 32.0


def varied_pixels(name):
    """Runs of equal values and steps near the merge threshold, some merged
    and some not, with no symmetry: a layout read wrongly shows in the result."""
    dims, dtype = CLASSES[name]
    shape = (3, 5, 6)[-dims:]
    top = np.iinfo(dtype).max
    rng = np.random.default_rng(11)
    return (rng.integers(0, 5, size=shape) * (top // 8)).astype(dtype)


def misaligned(image, offset):
    """A copy of `image` at `offset` bytes into a buffer of bytes."""
    buffer = np.zeros(image.nbytes + offset, np.uint8)
    out = np.frombuffer(buffer, image.dtype, count=image.size, offset=offset).reshape(image.shape)
    out[...] = image
    return out


def packed_field(image):
    """The pixels as a field of packed records, one byte before each."""
    records = np.zeros(image.shape, dtype=[("pad", "u1"), ("pixel", image.dtype)])
    records["pixel"] = image
    return records["pixel"]


def read_only(image):
    view = image.view()
    view.flags.writeable = False
    return view


LAYOUTS = {
    "c-contiguous": lambda a: a,
    "fortran": np.asfortranarray,
    "strided-view": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "negative-stride": lambda a: a[::-1].copy()[::-1],
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape),
    "read-only": read_only,
    "misaligned-1": lambda a: misaligned(a, 1),
    "misaligned-3": lambda a: misaligned(a, 3),
    "packed-field": packed_field,
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "float64": lambda a: a.astype(np.float64),
    "nested-list": lambda a: a.tolist(),
}


@ALL
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_layouts_give_the_contiguous_copys_result(name, layout):
    pixels = varied_pixels(name)
    plain = korvu_srm_result(name, pixels)
    assert len(np.unique(plain)) > 3 and not np.array_equal(plain, pixels), "too easy a fixture"
    image = LAYOUTS[layout](pixels)
    expected = korvu_srm_result(name, np.ascontiguousarray(np.asarray(image, dtype=pixels.dtype)).copy())
    np.testing.assert_array_equal(korvu_srm_result(name, image), expected)


@pytest.mark.parametrize("name, offset", [(n, o) for n in CLASSES for o in (1, 2, 3)
                                          if o % np.dtype(CLASSES[n][1]).itemsize])
def test_misaligned_image_is_read_in_place(name, offset):
    # The pixels written after construction are the ones segmented: the
    # misaligned array is shared, not copied into an aligned one.
    pixels = varied_pixels(name)
    image = misaligned(np.zeros_like(pixels), offset)
    assert not image.flags.aligned
    s = getattr(korvu_srm, name)(image, 32.0)
    image[...] = pixels
    s.segment()
    np.testing.assert_array_equal(s.get_result(), korvu_srm_result(name, pixels.copy()))


def korvu_srm_result(name, image, q=32.0):
    s = getattr(korvu_srm, name)(image, q)
    s.segment()
    return s.get_result()


@pytest.mark.parametrize("q", [True, np.float32(2.5), Floaty(), 7], ids=["bool", "numpy-float32", "__float__", "int"])
def test_accepted_q_values(q):
    image = varied_pixels("SRM2D_u8")
    np.testing.assert_array_equal(korvu_srm_result("SRM2D_u8", image, q), korvu_srm_result("SRM2D_u8", image, float(q)))


def _extent_refusal(name, shape, extent):
    """A refusal of an empty array with an extent beyond 32 bits; NumPy before
    1.23 (the oldest for CPython 3.10 is 1.21) makes no such array when the
    product of the extents overflows, and a user cannot pass one."""
    case = (32.0, RuntimeError, "Error: Extent too large", f"Expected extents of at most 2147483647, but got {extent}\n")
    try:
        image = np.zeros(shape, CLASSES[name][1])
    except (MemoryError, ValueError):
        return pytest.param(name, None, *case, marks=pytest.mark.skip(
            reason=f"NumPy {np.__version__} makes no array of shape {shape}"))
    return (name, image, *case)


REFUSALS = [
    # (class, image, Q, exception, message, standard-error line)
    ("SRM2D_u8", np.zeros(5, np.uint8), 32.0, IndexError, "invalid axis: 1 (ndim = 1)", ""),
    ("SRM2D_u8", 7, 32.0, IndexError, "invalid axis: 1 (ndim = 0)", ""),
    ("SRM3D_u8", np.zeros((2, 2), np.uint8), 32.0, IndexError, "invalid axis: 2 (ndim = 2)", ""),
    ("SRM3D_u16", np.zeros(3, np.uint16), 32.0, IndexError, "invalid axis: 2 (ndim = 1)", ""),
    ("SRM2D_u8", np.zeros((2, 2, 2), np.uint8), 32.0, RuntimeError, "Error: Expected 2D array",
     "Expected 2D array, but got 3\n"),
    ("SRM2D_u32", np.zeros((1, 1, 1, 1, 1), np.uint32), 32.0, RuntimeError, "Error: Expected 2D array",
     "Expected 2D array, but got 5\n"),
    ("SRM3D_u8", np.zeros((1, 2, 2, 2), np.uint8), 32.0, RuntimeError, "Error: Expected 3D array",
     "Expected 3D array, but got 4\n"),
    # An extent that does not fit 32 bits; another extent 0 makes the array free.
    *[_extent_refusal(name, shape, extent) for name, shape, extent in [
        ("SRM2D_u8", (0, 2**31), 2**31),
        ("SRM2D_u8", (2**31, 0), 2**31),
        ("SRM2D_u8", (0, 2**63 - 1), 2**63 - 1),
        ("SRM3D_u16", (2**31 + 5, 0, 1), 2**31 + 5),
        ("SRM3D_u8", (0, 2**31, 1), 2**31),
        ("SRM3D_u32", (1, 0, 2**31 + 1), 2**31 + 1),
        ("SRM3D_u8", (2**31 + 3, 2**31, 0), 2**31),  # the first extent checked is named
    ]],
]


@pytest.mark.parametrize("name, image, q, exc, message, stderr", REFUSALS)
def test_refused_images(capfd, name, image, q, exc, message, stderr):
    capfd.readouterr()
    with pytest.raises(exc) as info:
        getattr(korvu_srm, name)(image, q)
    assert str(info.value) == message
    assert capfd.readouterr().err == stderr


def test_refusals_keep_their_message_after_the_korvu_engine_loads():
    """Both compiled modules raise their own errors whichever loads first
    (in a build with a private C++ runtime per module, the second module's
    errors arrived as "Caught an unknown exception!")."""
    script = textwrap.dedent("""
        import numpy as np
        import korvu._engine, korvu_srm
        try:
            korvu_srm.SRM2D_u8(np.zeros((2, 2, 2), np.uint8), 32.0)
        except RuntimeError as error:
            print(error)
        try:
            korvu._engine.segment(np.zeros((2,), np.uint8), 32.0, 256, 0, 0, None, 0, None)
        except ValueError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == ["Error: Expected 2D array", "expected a 2D or 3D array, got 1 dimensions"]


class RaisingArray:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array here")


@pytest.mark.parametrize("args, kwargs, shown", [
    ((None, 32.0), {}, "None, 32.0"),
    (("abc", 32.0), {}, "'abc', 32.0"),
    (([[1, 2], [3]], 32.0), {}, "[[1, 2], [3]], 32.0"),
    ((np.zeros((2, 2), np.uint8), "32"), {}, None),
    ((np.zeros((2, 2), np.uint8), None), {}, None),
    ((np.zeros((2, 2), np.uint8), 10**400), {}, None),
    ((np.zeros((2, 2), np.uint8),), {}, None),
    ((np.zeros((2, 2), np.uint8), 1.0, 2.0), {}, None),
    ((), {"image": np.zeros((2, 2), np.uint8), "q": 1.0}, None),
    ((RaisingArray(), 32.0), {}, None),
], ids=["None", "string", "ragged", "str-Q", "None-Q", "huge-int-Q", "missing-Q", "surplus", "wrong-keyword",
        "raising-__array__"])
def test_unconvertible_arguments(args, kwargs, shown):
    with pytest.raises(TypeError) as info:
        korvu_srm.SRM2D_u8(*args, **kwargs)
    text = str(info.value)
    assert text.startswith(
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. korvu_srm.SRM2D_u8(image: numpy.ndarray[numpy.uint8], Q: float)\n\nInvoked with: ")
    if shown is not None:
        assert text.endswith("Invoked with: " + shown)


# Python numbers outside the dtype's range: NumPy 2 refuses to convert them, so
# the binding refuses the arguments; NumPy 1 wraps them modulo 2**bits. Q = inf
# merges nothing, so the result is the converted image itself.
@pytest.mark.parametrize("name, image, wrapped", [
    ("SRM2D_u8", [[300, -1, 5]], [[44, 255, 5]]),
    ("SRM2D_u8", [[300.0, -1.0, 5.5]], [[44, 255, 5]]),
    ("SRM3D_u16", [[[65536 + 9, -2]]], [[[9, 65534]]]),
    ("SRM2D_u32", np.array([[2**32 + 7, -1]], dtype=object), [[7, 2**32 - 1]]),
], ids=["int-list", "float-list", "u16-volume", "object-array"])
def test_out_of_range_python_numbers(name, image, wrapped):
    cls = getattr(korvu_srm, name)
    if NUMPY_MAJOR >= 2:
        with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
            cls(image, math.inf)
    else:
        s = cls(image, math.inf)
        s.segment()
        out = s.get_result()
        assert out.dtype == CLASSES[name][1] and out.tolist() == wrapped


def u16_segmenter():
    return korvu_srm.SRM2D_u16(np.zeros((2, 2), np.uint16), 1.0)


def uninitialised(name):
    cls = getattr(korvu_srm, name)
    return cls.__new__(cls)


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: korvu_srm.SRM2D_u8.segment(u16_segmenter()), "incompatible function arguments",
                 id="instance-of-another-class"),
    pytest.param(lambda: u16_segmenter().segment(1), "incompatible function arguments", id="surplus-argument"),
    pytest.param(lambda: korvu_srm.SRM2D_u16.get_result(None),
                 r"^SRM2D_u16.get_result\(\): self is not an initialized instance", id="None-as-self"),
    *[pytest.param(lambda name=name, method=method: getattr(uninitialised(name), method)(),
                   rf"^{name}.{method}\(\): self is not an initialized instance", id=f"uninitialised-{name}-{method}")
      for name in CLASSES for method in ("segment", "get_result")],
])
def test_method_refusals(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_subclass_must_call_base_init():
    class Skips(korvu_srm.SRM2D_u8):
        def __init__(self):
            pass

    # pybind11 names the registered base class in this message.
    with pytest.raises(TypeError, match=r"^korvu_srm.SRM2D_u8.__init__\(\) must be called when overriding __init__$"):
        Skips()

    class Calls(korvu_srm.SRM2D_u8):
        pass

    s = Calls(np.full((2, 2), 9, np.uint8), 32.0)
    s.segment()
    assert (s.get_result() == 9).all()


@ALL
def test_result_life_cycle(name):
    img = image_for(name)
    s = getattr(korvu_srm, name)(img, 32.0)
    before = s.get_result()
    assert before.dtype == img.dtype and before.shape == img.shape and not before.any()
    s.segment()
    first, second = s.get_result(), s.get_result()
    assert first is not second and np.array_equal(first, second)
    assert first.flags.c_contiguous and first.flags.owndata and first.flags.writeable
    first[...] = 1
    np.testing.assert_array_equal(s.get_result(), second)
    s.segment()
    np.testing.assert_array_equal(s.get_result(), second)


def test_matching_array_is_shared_and_converted_array_is_private():
    shared = np.zeros((2, 3), np.uint8)
    s = korvu_srm.SRM2D_u8(shared, 32.0)
    shared[...] = 200
    s.segment()
    assert (s.get_result() == 200).all()

    converted = np.zeros((2, 3), np.int64)
    s = korvu_srm.SRM2D_u8(converted, 32.0)
    converted[...] = 200
    s.segment()
    assert not s.get_result().any()


def test_read_only_image_is_used_without_copy():
    img = np.full((2, 3), 40, np.uint8)
    img.flags.writeable = False
    s = korvu_srm.SRM2D_u8(img, 32.0)
    s.segment()
    assert (s.get_result() == 40).all()


def test_second_init_is_ignored():
    s = korvu_srm.SRM2D_u8(np.full((2, 2), 5, np.uint8), 32.0)
    assert s.__init__(np.full((3, 3), 9, np.uint8), 0.0) is None
    s.segment()
    np.testing.assert_array_equal(s.get_result(), np.full((2, 2), 5, np.uint8))


def test_import_without_numpy():
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
        sys.meta_path.insert(0, Block())
        import korvu_srm
        assert "numpy" not in sys.modules
        try:
            korvu_srm.SRM2D_u8([[1]], 1.0)
        except ImportError as e:
            print("ImportError:", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError: numpy is blocked"


# Another extension's C++ runtime, loaded first and made to number its
# locale's facets in an order of its own, as matplotlib's extensions do.
OTHER_RUNTIME = """
#include <locale>
#include <sstream>
extern "C" int format_numbers() {
    std::ostringstream s;
    s.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
    s << 12345 << 1.5;
    return int(s.str().size());
}
"""


def native_compiler():
    gxx = shutil.which("g++")
    if gxx is None:
        return None
    machine = subprocess.run([gxx, "-dumpmachine"], capture_output=True, text=True).stdout.strip()
    return gxx if machine == sysconfig.get_config_var("MULTIARCH") else None


@pytest.mark.skipif(native_compiler() is None, reason="needs a g++ that builds for this interpreter")
def test_diagnostic_lines_beside_another_cxx_runtime(tmp_path):
    source = tmp_path / "other.cpp"
    source.write_text(OTHER_RUNTIME)
    library = tmp_path / "libother.so"
    subprocess.run([native_compiler(), "-shared", "-fPIC", "-O1", str(source), "-o", str(library)], check=True)
    code = textwrap.dedent(f"""
        import ctypes
        ctypes.CDLL({str(library)!r}).format_numbers()
        import numpy as np, korvu_srm
        for make in (lambda: korvu_srm.SRM2D_u8(np.zeros((2, 2, 2), np.uint8), 1.0),
                     lambda: korvu_srm.SRM3D_u8(np.zeros((0, 2**31, 1), np.uint8), 1.0)):
            try:
                make()
            except RuntimeError:
                pass
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stderr == "Expected 2D array, but got 3\nExpected extents of at most 2147483647, but got 2147483648\n"
