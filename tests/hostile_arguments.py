"""Arbitrary arguments thrown at the six classes' constructors and methods.

Not collected on its own: tests/test_reliability.py runs it with pytest in a
child process, so that a crash of the interpreter shows up as a failed test
with its output instead of ending the test run. Each test prints a line
"EXAMPLES <class> <test> <count>" for the parent to check and report.

Every call must either succeed with a result of the converted input's shape
and the class's dtype, or raise the exception that argument deserves: the
expectation comes from converting the same argument with NumPy (force-casting
into a C-contiguous array of the class's dtype) and with float().
"""

import os
import warnings
from fractions import Fraction
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st
from hypothesis.extra import numpy as nps

import korvu_srm
from srm_classes import CLASSES

EXAMPLES = int(os.environ.get("KORVU_HOSTILE_EXAMPLES", "600"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
UNCONVERTIBLE = "__init__(): incompatible constructor arguments."


# Objects that NumPy or float() cannot make sense of, or that fail on the way.
class RaisingArray:
    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error("no array here")

    def __repr__(self):
        return f"RaisingArray({self.error.__name__})"


class NotAnArray:
    def __array__(self, dtype=None, copy=None):
        return [1, 2, 3]


class RaisingNumber:
    def __float__(self):
        raise ValueError("no float here")

    def __int__(self):
        raise ValueError("no int here")

    def __index__(self):
        raise ValueError("no index here")


class WrongFloat:
    def __float__(self):
        return "3.0"


class IndexOnly:
    def __index__(self):
        return 7


class RaisingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise RuntimeError("no item here")


class Sub(np.ndarray):
    pass


def strange_objects():
    return st.sampled_from([
        None, object(), {}, {1: 2}, {1, 2}, (), [], "", "abc", "12", b"", b"\x01\x02", bytearray(b"\x05"),
        RaisingArray(ValueError), RaisingArray(TypeError), RaisingArray(MemoryError), RaisingArray(KeyboardInterrupt),
        NotAnArray(), RaisingNumber(), WrongFloat(), IndexOnly(), RaisingSequence(), Ellipsis, np.float64,
    ])


def scalars():
    return st.one_of(
        st.integers(-(2**70), 2**70),
        st.floats(allow_nan=True, allow_infinity=True),
        st.complex_numbers(allow_nan=True, allow_infinity=True),
        st.booleans(),
        st.text(max_size=3),
        strange_objects(),
    )


def dtypes():
    return st.one_of(
        nps.scalar_dtypes(),
        nps.integer_dtypes(endianness="?"),
        nps.unsigned_integer_dtypes(endianness="?"),
        nps.floating_dtypes(endianness="?"),
        nps.complex_number_dtypes(endianness="?"),
        nps.byte_string_dtypes(max_len=3),
        nps.unicode_string_dtypes(max_len=3),
        nps.array_dtypes(max_size=2),
        st.sampled_from([np.dtype(np.longdouble), np.dtype(np.clongdouble)]),
    )


def shapes(dims=None):
    """0 to 5 dimensions with extents 0 to 4; `dims` dimensions half the time."""
    any_dims = nps.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=4)
    if dims is not None:
        any_dims = st.one_of(any_dims, nps.array_shapes(min_dims=dims, max_dims=dims, min_side=0, max_side=6))
    return any_dims.filter(lambda s: int(np.prod(s)) <= 256)


@st.composite
def object_arrays(draw, dims):
    shape = draw(shapes(dims))
    values = draw(st.lists(scalars(), min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
    a = np.empty(shape, dtype=object)
    for i, v in enumerate(values):
        a.flat[i] = v
    return a


def misaligned(a):
    """A copy of `a` one byte into a buffer: misaligned unless its items are bytes."""
    buf = np.empty(a.nbytes + 1, np.uint8)
    out = buf[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    a = a.view()
    a.flags.writeable = False
    return a


@st.composite
def layouts(draw, a):
    """Applies up to three layout changes: Fortran order, reversed or strided
    axes, broadcasting (zero strides), read-only views, misaligned copies,
    ndarray subclasses."""
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["fortran", "reverse", "step", "broadcast", "readonly", "misaligned", "subclass"]))
        if kind == "fortran":
            a = np.asfortranarray(a)
        elif kind in ("reverse", "step") and a.ndim:
            axis = draw(st.integers(0, a.ndim - 1))
            index = [slice(None)] * a.ndim
            index[axis] = slice(None, None, -1 if kind == "reverse" else 2)
            a = a[tuple(index)]
        elif kind == "broadcast" and a.ndim < 5:
            a = np.broadcast_to(a, (draw(st.integers(0, 3)),) + a.shape)
        elif kind == "readonly":
            a = read_only(a)
        elif kind == "misaligned" and a.dtype != object and a.dtype.itemsize > 1:
            a = misaligned(a)
        elif kind == "subclass":
            a = a.view(Sub)
    return a


@st.composite
def void_arrays(draw, dims):
    shape = draw(shapes(dims))
    raw = draw(st.binary(min_size=2 * int(np.prod(shape)), max_size=2 * int(np.prod(shape))))
    return np.frombuffer(raw, "V2").reshape(shape).copy()


@st.composite
def ndarrays(draw, dims):
    a = draw(st.one_of(nps.arrays(dtypes(), shapes(dims)), object_arrays(dims), void_arrays(dims)))
    return draw(layouts(a))


def nested_lists():
    # Regular or ragged, of mixed depth and element type.
    return st.recursive(scalars(), lambda inner: st.lists(inner, max_size=4), max_leaves=40)


@st.composite
def images(draw, dims, dtype):
    kind = draw(st.sampled_from(["array", "array", "array", "misaligned", "list", "nested", "buffer", "scalar"]))
    if kind == "array":
        return draw(ndarrays(dims))
    if kind == "misaligned":
        # Of the class's own dtype, so that it is read in place, not converted.
        return misaligned(draw(nps.arrays(dtype, shapes(dims))))
    if kind == "list":
        return draw(nps.arrays(nps.scalar_dtypes(), shapes(dims))).tolist()
    if kind == "nested":
        return draw(nested_lists())
    if kind == "buffer":
        a = draw(nps.arrays(st.one_of(nps.integer_dtypes(), nps.floating_dtypes(), nps.boolean_dtypes()),
                            shapes(dims)))
        return memoryview(a)
    return draw(st.one_of(scalars(), st.builds(np.uint8, st.integers(0, 255)), st.builds(np.float32)))


def q_values():
    # Plain floats half the time, everything else the other half.
    return st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-(2**1100), 2**1100),
        st.booleans(),
        st.builds(np.float32, st.floats(width=32)),
        st.builds(np.int64, st.integers(-(2**63), 2**63 - 1)),
        st.builds(np.uint8, st.integers(0, 255)),
        st.builds(np.complex128, st.complex_numbers()),
        st.builds(Fraction, st.integers(), st.integers(1, 10)),
        st.sampled_from([Decimal("2.5"), Decimal("nan"), Decimal("sNaN"), Decimal("1e400"), np.array(3.0),
                         np.array([5.0]), np.array([1.0, 2.0]), 1 + 2j, "32", b"32", None, [32.0],
                         RaisingNumber(), WrongFloat(), IndexOnly(), object()]),
    ))


def converted_image(image, dtype):
    """What the binding's conversion makes of `image`, or None if it refuses."""
    try:
        return np.asarray(image, dtype=dtype, order="C")
    except BaseException:  # the binding discards even a KeyboardInterrupt raised in conversion
        return None


def q_convertible(q):
    # float() parses strings and buffers, which the binding's conversion does not.
    if isinstance(q, (str, bytes, bytearray, memoryview)):
        return False
    try:
        float(q)
    except Exception:
        return False
    return True


def check_success(cls, dims, dtype, s, expected, q):
    before = s.get_result()
    assert before.shape == expected.shape and before.dtype == dtype and not before.any()
    assert s.segment() is None
    out = s.get_result()
    assert type(out) is np.ndarray and out.shape == expected.shape and out.dtype == dtype
    if expected.size:
        # Region means never leave the range of the pixel values.
        assert expected.min() <= out.min() and out.max() <= expected.max()
    # Whatever the layout, the result is that of the converted C-contiguous copy.
    plain = cls(expected.copy(), q)
    plain.segment()
    assert np.array_equal(out, plain.get_result())


CALL_FORMS = ["positional", "keywords", "q-keyword", "missing-q", "surplus", "wrong-keyword"]


def call(cls, form, image, q):
    if form == "positional":
        return cls(image, q)
    if form == "keywords":
        return cls(Q=q, image=image)
    if form == "q-keyword":
        return cls(image, Q=q)
    if form == "missing-q":
        return cls(image)
    if form == "surplus":
        return cls(image, q, q)
    return cls(image, q=q)


@pytest.mark.parametrize("name", list(CLASSES))
def test_constructor(name):
    cls = getattr(korvu_srm, name)
    dims, dtype = CLASSES[name]
    tried = 0

    @SETTINGS
    @given(image=images(dims, dtype), q=q_values(), form=st.one_of(st.just("positional"), st.sampled_from(CALL_FORMS)),
           strict=st.booleans())
    def check(image, q, form, strict):
        nonlocal tried
        tried += 1
        with warnings.catch_warnings():
            # Warnings raised as errors make NumPy's casts fail, which must
            # be refused like any other conversion failure.
            warnings.simplefilter("error" if strict else "ignore")
            expected = converted_image(image, dtype)
            convertible = expected is not None and q_convertible(q) and form in CALL_FORMS[:3]
            try:
                s = call(cls, form, image, q)
            except TypeError as e:
                assert not convertible, repr(e)
                assert str(e).startswith(UNCONVERTIBLE)
                return
            except IndexError as e:
                assert convertible and expected.ndim < dims
                assert str(e) == f"invalid axis: {dims - 1} (ndim = {expected.ndim})"
                return
            except RuntimeError as e:
                assert convertible and expected.ndim > dims
                assert str(e) == f"Error: Expected {dims}D array"
                return
            assert convertible and expected.ndim == dims
            check_success(cls, dims, dtype, s, expected, q)

    check()
    print(f"EXAMPLES {name} constructor {tried}")


def small_image(dims, dtype):
    shape = (2, 3, 4)[-dims:]
    return (np.arange(np.prod(shape)).reshape(shape) * 11 % 40).astype(dtype)


def self_candidates(name):
    """Every kind of `self` a caller can hand to a method through the class,
    with whether the method may accept it."""
    cls = getattr(korvu_srm, name)
    dims, dtype = CLASSES[name]

    class Derived(cls):
        pass

    candidates = [
        ("constructed", cls(small_image(dims, dtype), 32.0), True),
        ("subclass", Derived(small_image(dims, dtype), 32.0), True),
        ("__new__ only", cls.__new__(cls), False),
        ("None", None, False),
        ("object", object(), False),
        ("int", 3, False),
        ("array", small_image(dims, dtype), False),
    ]
    for other in CLASSES:
        if other == name:
            continue
        other_dims, other_dtype = CLASSES[other]
        instance = getattr(korvu_srm, other)(small_image(other_dims, other_dtype), 32.0)
        candidates.append((other, instance, False))
        swapped = getattr(korvu_srm, other)(small_image(other_dims, other_dtype), 32.0)
        swapped.__class__ = cls
        candidates.append((f"{other} as {name}", swapped, False))
    return candidates


@pytest.mark.parametrize("name", list(CLASSES))
def test_methods(name):
    cls = getattr(korvu_srm, name)
    dims, dtype = CLASSES[name]
    candidates = self_candidates(name)
    tried = 0

    @SETTINGS
    @given(candidate=st.sampled_from(candidates), method=st.sampled_from(["segment", "get_result", "__init__"]),
           args=st.lists(st.one_of(scalars(), st.just(small_image(dims, dtype))), max_size=2))
    def check(candidate, method, args):
        nonlocal tried
        kind, self, usable = candidate
        # Initialising the empty instance would change it for later examples.
        assume(not (method == "__init__" and kind == "__new__ only"))
        tried += 1
        try:
            result = getattr(cls, method)(self, *args)
        except TypeError:
            if method == "__init__":
                assert not isinstance(self, cls)
            else:
                assert not (usable and not args)
            return
        if method == "__init__":
            # A constructed instance ignores a second __init__, whatever its arguments.
            assert isinstance(self, cls) and result is None
        elif method == "segment":
            assert usable and not args and result is None
        else:
            assert usable and not args
            assert result.shape == (2, 3, 4)[-dims:] and result.dtype == dtype

    try:
        check()
    finally:
        # Deleting an instance with a foreign segmenter goes through the wrong
        # holder type; the virtual destructor copes, UBSan rightly objects.
        for kind, instance, _ in candidates:
            if " as " in kind:
                instance.__class__ = getattr(korvu_srm, kind.split(" as ")[0])
    print(f"EXAMPLES {name} methods {tried}")
