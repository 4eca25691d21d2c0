"""The napari plugin: its widget against korvu.segment, re-segmenting as the
controls move, cancelling, a responsive UI thread, errors as notifications,
and the manifest's widget and sample data.

Needs napari, a Qt binding, pytest-qt and a display: tools/napari_tests.sh
installs them and runs this file under Xvfb. Skipped without napari or
pytest-qt, unless KORVU_NAPARI_TESTS=required (as that script sets).
"""

import os
import time

import numpy as np
import pytest

if os.environ.get("KORVU_NAPARI_TESTS") != "required":
    pytest.importorskip("napari")
    pytest.importorskip("pytestqt")

import korvu  # noqa: E402
from korvu.napari import _widget  # noqa: E402
from korvu.napari._widget import SegmentWidget  # noqa: E402

WAIT_MS = 120_000


def camera(side=128):
    from skimage import data
    return np.ascontiguousarray(data.camera()[::512 // side, ::512 // side])


def noise(shape, dtype, seed=0):
    return np.random.default_rng(seed).integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


@pytest.fixture
def viewer_widget(make_napari_viewer):
    viewer = make_napari_viewer()
    widget = SegmentWidget(viewer)
    viewer.window.add_dock_widget(widget)
    return viewer, widget


def segment_and_wait(qtbot, widget):
    widget.request()
    qtbot.waitUntil(lambda: not widget.busy, timeout=WAIT_MS)


def set_controls(viewer, widget, controls):
    """Sets the widget's controls; a mask is given as an array and added as a Labels layer."""
    for name, value in controls.items():
        if name == "mask":
            value = viewer.add_labels(value.astype(np.uint8), name="mask")
        getattr(widget, name).value = value


def labels_of(viewer, name):
    return viewer.layers[f"{name} labels"].data


def ct_volume():
    """A signed volume with air, tissue and bone, as a CT scan stores it."""
    z, y, x = np.mgrid[-1:1:24j, -1:1:32j, -1:1:32j]
    values = np.where(x**2 + y**2 < 0.8, 40, -1000) + np.where(x**2 + (y - 0.2)**2 < 0.1, 900, 0)
    return (values + np.random.default_rng(1).normal(0, 20, z.shape)).astype(np.int16)


# (layer data, widget controls, what korvu.segment gives for the same settings)
CASES = {
    "photograph": (camera(), {"q": 8.0}, lambda d: korvu.segment(d, 8.0).labels),
    "float image": (camera().astype(np.float32) / 7, {"q": 32.0},
                    lambda d: korvu.segment(d, 32.0, value_range=(float(d.min()), float(d.max()))).labels),
    # As scikit-image holds an 8-bit photograph of values 60 to 187: labels as of the uint8 image.
    "float image in [0, 1]": ((camera() // 2 + 60) / 255.0, {"q": 32.0},
                              lambda d: korvu.segment(camera() // 2 + 60, 32.0).labels),
    "levels number": (camera().astype(np.uint16) * 16, {"q": 32.0, "levels": "number", "levels_number": 4096},
                      lambda d: korvu.segment(d, 32.0, levels=4096).labels),
    "signed volume, levels from the data": (ct_volume(), {"q": 32.0, "spatial": "3-D volumes", "levels": "range"},
                                            lambda d: korvu.segment(d, 32.0, levels="range").labels),
    "mask and min_size": (camera(), {"q": 64.0, "min_size": 20, "mask": camera() > 60},
                          lambda d: korvu.segment(d, 64.0, mask=d > 60, min_size=20).labels),
}


@pytest.mark.parametrize("case", list(CASES))
def test_labels_equal_korvu_segment(qtbot, viewer_widget, case):
    data, controls, expected = CASES[case]
    viewer, widget = viewer_widget
    viewer.add_image(data, name="input")
    set_controls(viewer, widget, controls)
    segment_and_wait(qtbot, widget)
    np.testing.assert_array_equal(labels_of(viewer, "input"), expected(data))


def test_stack_slice_by_slice_numbers_regions_across_slices(qtbot, viewer_widget):
    viewer, widget = viewer_widget
    stack = np.stack([camera(64), camera(64)[::-1], camera(64).T])
    viewer.add_image(stack, name="stack")
    widget.spatial.value = "2-D images"
    widget.show_means.value = True
    segment_and_wait(qtbot, widget)
    labels, means = labels_of(viewer, "stack"), viewer.layers["stack region means"].data
    offset = 0
    for frame, frame_labels, frame_means in zip(stack, labels, means):
        alone = korvu.segment(frame, 32.0)
        np.testing.assert_array_equal(frame_labels, alone.labels + offset)
        np.testing.assert_array_equal(frame_means, alone.mean_image())
        offset += alone.n_regions


def test_rgb_layer_is_segmented_in_colour(qtbot, viewer_widget):
    from skimage import data
    viewer, widget = viewer_widget
    photo = np.ascontiguousarray(data.astronaut()[::4, ::4])
    viewer.add_image(photo, name="astronaut", rgb=True)
    widget.show_means.value = True
    segment_and_wait(qtbot, widget)
    expected = korvu.segment(photo, 32.0, channel_axis=-1)
    np.testing.assert_array_equal(labels_of(viewer, "astronaut"), expected.labels)
    means = viewer.layers["astronaut region means"]
    assert means.rgb
    np.testing.assert_array_equal(means.data, expected.mean_image())


def test_moving_q_re_segments_the_same_layer_in_place(qtbot, viewer_widget):
    viewer, widget = viewer_widget
    image = camera()
    viewer.add_image(image, name="camera")
    segment_and_wait(qtbot, widget)
    layer = viewer.layers["camera labels"]
    layer.opacity = 0.3  # a look the user gave it, kept
    colormap = layer.colormap
    widget.live.value = True
    for q in [2.0, 4.0, 512.0]:  # moved faster than a run: the newest wins
        widget.q.value = q
    qtbot.waitUntil(lambda: not widget.busy and widget.status.value.endswith(" s"), timeout=WAIT_MS)
    qtbot.waitUntil(lambda: np.array_equal(layer.data, korvu.segment(image, 512.0).labels), timeout=WAIT_MS)
    assert [lay.name for lay in viewer.layers] == ["camera", "camera labels"]
    assert layer.opacity == 0.3 and layer.colormap is colormap


@pytest.mark.parametrize("data, rgb, spatial", [
    (camera(), False, "2-D images"),
    (np.ascontiguousarray(camera(128)[..., None].repeat(3, axis=-1)), True, "2-D images"),
    (np.stack([camera(64), camera(64)[::-1]]), False, "2-D images"),
    (np.stack([camera(64), camera(64)[::-1]]), False, "3-D volumes"),
], ids=["grey", "rgb", "stack of slices", "volume"])
def test_labels_layer_can_be_painted_and_filled(qtbot, viewer_widget, data, rgb, spatial):
    viewer, widget = viewer_widget
    viewer.add_image(data, name="input", rgb=rgb)
    widget.spatial.value = spatial
    segment_and_wait(qtbot, widget)
    layer = viewer.layers["input labels"]
    before = np.array(layer.data)
    new = int(before.max()) + 1
    # A region is connected (in 3-D for a volume), so a fill relabels the whole of it.
    layer.n_edit_dimensions = 3 if spatial == "3-D volumes" else 2
    shown = (lambda a: a[0]) if before.ndim == 3 and spatial == "2-D images" else (lambda a: a)
    corner = (0,) * before.ndim
    layer.mode = "fill"
    layer.fill(corner, new)
    np.testing.assert_array_equal(shown(layer.data), np.where(shown(before) == before[corner], new, shown(before)))
    centre = tuple(n // 2 for n in before.shape)
    layer.mode = "paint"
    layer.brush_size = 5
    layer.paint(centre, new + 1)
    assert layer.data[centre] == new + 1 and (layer.data == new + 1).sum() > 1


@pytest.fixture
def built(monkeypatch):
    """The korvu.Segmenters the widget builds, in order."""
    made = []

    class Counted(korvu.Segmenter):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(korvu, "Segmenter", Counted)
    return made


def test_live_q_sweeps_the_kept_segmenter_until_the_options_change(qtbot, viewer_widget, built):
    viewer, widget = viewer_widget
    image, other = camera(), camera()[::-1].copy()
    viewer.add_image(image, name="camera")
    viewer.add_image(other, name="other")
    widget.image.value = viewer.layers["camera"]
    widget.live.value = True  # ticking "live" runs at once
    qtbot.waitUntil(lambda: "camera labels" in viewer.layers and not widget.busy, timeout=WAIT_MS)
    # (controls moved, the image and korvu.segment's options they give, Segmenters built in all)
    steps = [
        ({"q": 8.0}, (image, 8.0, {}), 1),
        ({"q": 512.0, "min_size": 20}, (image, 512.0, {"min_size": 20}), 1),
        ({"show_means": True}, (image, 512.0, {"min_size": 20}), 1),
        ({"levels": "range"}, (image, 512.0, {"min_size": 20, "levels": "range"}), 2),
        ({"q": 16.0}, (image, 16.0, {"min_size": 20, "levels": "range"}), 2),
        ({"image": viewer.layers["other"]}, (other, 16.0, {"min_size": 20, "levels": "range"}), 3),
    ]
    for controls, (data, q, options), n_built in steps:
        for name, value in controls.items():
            getattr(widget, name).value = value
        name = "camera" if data is image else "other"
        expected = korvu.segment(data, q, **options).labels
        qtbot.waitUntil(lambda: name + " labels" in viewer.layers and not widget.busy
                        and np.array_equal(labels_of(viewer, name), expected), timeout=WAIT_MS)
        assert len(built) == n_built, controls
    viewer.layers.remove("other")  # its Segmenter is given back with it
    assert built[-1].closed and widget._keeper.kept is None


@pytest.mark.parametrize("data, n", [(camera(), 200), (np.stack([camera(64), camera(64).T]), 50)],
                         ids=["image", "stack"])
def test_regions_entry_finds_the_q_and_shows_it(qtbot, viewer_widget, data, n):
    viewer, widget = viewer_widget
    viewer.add_image(data, name="input")
    widget.spatial.value = "2-D images"
    widget.regions.value = n
    segment_and_wait(qtbot, widget)
    frames = [data] if data.ndim == 2 else list(data)
    found = [korvu.segment(frame, regions=n) for frame in frames]
    offsets = np.cumsum([0] + [r.n_regions for r in found[:-1]])
    expected = np.stack([r.labels + offset for r, offset in zip(found, offsets)])
    np.testing.assert_array_equal(labels_of(viewer, "input"), expected.reshape(data.shape))
    qs = sorted(r.q for r in found)
    assert (f"at Q = {qs[0]:.3g}" + (f" to {qs[-1]:.3g}" if len(qs) > 1 else "")) in widget.status.value
    if data.ndim == 2:  # the Q found is shown, and moving Q from there segments by Q again
        assert widget.q.value == round(found[0].q, 3)
        widget.q_slider.value += 1
        assert widget.regions.value == 0
        segment_and_wait(qtbot, widget)
        np.testing.assert_array_equal(labels_of(viewer, "input"), korvu.segment(data, widget.q.value).labels)


def test_every_q_the_box_accepts_is_reachable_from_the_slider_or_the_box(viewer_widget):
    _viewer, widget = viewer_widget
    slider, box = widget.q_slider, widget.q
    seen = []
    for position in range(slider.min, slider.max + 1):
        slider.value = position
        seen.append(box.value)
        assert _widget.slider_position(box.value) == position  # no position jumps to another
    assert seen[0] == box.min and seen[-1] == box.max and seen == sorted(set(seen))
    for typed in [box.min, 0.0137, 3.0, 1234.5, 1e6, box.max]:
        box.value = typed
        assert widget.settings().q == round(typed, 3)
        assert slider.value == max(slider.min, min(slider.max, _widget.slider_position(box.value)))


def test_cancel_keeps_the_previous_result(qtbot, viewer_widget):
    viewer, widget = viewer_widget
    image = noise((2048, 2048), np.uint16)
    viewer.add_image(image, name="noise")
    widget.q.value = 4.0
    segment_and_wait(qtbot, widget)
    before = labels_of(viewer, "noise").copy()
    widget.q.value = 64.0
    widget.request()
    widget.cancel()
    qtbot.waitUntil(lambda: not widget.busy, timeout=WAIT_MS)
    qtbot.wait(200)  # anything still queued from the cancelled run arrives
    np.testing.assert_array_equal(labels_of(viewer, "noise"), before)
    assert widget.status.value == "cancelled"
    # The kept Segmenter, whose sweep was stopped, sweeps again to the right result.
    kept = widget._keeper.kept.segmenters[0]
    segment_and_wait(qtbot, widget)
    assert widget._keeper.kept.segmenters[0] is kept
    np.testing.assert_array_equal(labels_of(viewer, "noise"), korvu.segment(image, 64.0).labels)


def test_qt_timer_keeps_ticking_during_a_large_segmentation(qtbot, viewer_widget, monkeypatch):
    from qtpy.QtCore import QTimer
    viewer, widget = viewer_widget
    viewer.add_image(noise((6144, 6144), np.uint16), name="large")
    ticks, shown = [], []
    put_layers = widget._put_layers
    monkeypatch.setattr(widget, "_put_layers", lambda *args: (shown.append(time.perf_counter()), put_layers(*args)))
    timer = QTimer()
    timer.timeout.connect(lambda: ticks.append(time.perf_counter()))
    timer.start(10)
    start = time.perf_counter()
    segment_and_wait(qtbot, widget)
    timer.stop()
    # Until the result arrives (making its layer is the UI thread's own work).
    segmenting = shown[0] - start
    during = [t for t in ticks if t < shown[0]]
    assert segmenting > 0.5, "the image segments too fast to show anything"
    longest_gap = np.diff([start] + during + [shown[0]]).max()
    assert len(during) > 0.25 * segmenting / 0.010 and longest_gap < 0.5, (len(during), segmenting, longest_gap)


@pytest.mark.parametrize("data, controls, message", [
    (np.array([[0.0, np.nan], [1.0, 2.0]] * 8), {}, "NaN"),
    (camera(), {"levels": "number", "levels_number": 16}, "levels"),
    (camera(), {"mask": np.ones((4, 4), bool)}, "the mask has shape (4, 4)"),
    # A mask of two labels has no one meaning, as korvu.segment and the commands say too.
    (camera(), {"mask": (camera() > 60) + (camera() > 120).astype(np.uint8)}, "mask holds 3 values: 0, 1, 2"),
    # Infinities are refused as korvu.segment refuses them, not through a range made of them.
    (np.array([[0.0, np.inf], [1.0, 2.0]] * 8), {}, "NaN or infinite"),
    (camera(), {"spatial": "3-D volumes"}, "fewer than 3 spatial axes"),
])
def test_errors_are_notifications(qtbot, viewer_widget, monkeypatch, data, controls, message):
    shown = []
    monkeypatch.setattr(_widget, "show_error", shown.append)
    viewer, widget = viewer_widget
    viewer.add_image(data, name="input")
    set_controls(viewer, widget, controls)
    segment_and_wait(qtbot, widget)
    assert len(shown) == 1 and message in shown[0], shown
    assert "input labels" not in [layer.name for layer in viewer.layers]
    # The whole message stays in the widget, wrapped, after the notification fades.
    assert widget.message.value == shown[0] and not widget.message.native.isHidden()
    assert widget.message.native.wordWrap()
    assert widget.status.value == "failed"


def twelve_bit(shape=(64, 64)):
    return (np.random.default_rng(2).integers(0, 4096, shape)).astype(np.uint16)


def warned_by(category, run):
    with pytest.warns(category) as raised:
        run()
    return str(raised[0].message)


class WarningSegmenter(korvu.Segmenter):
    def segment(self, *args, **kwargs):
        import warnings
        warnings.warn("korvu had something to say", RuntimeWarning)
        return super().segment(*args, **kwargs)


# (layer data and how it is added, controls, the library's warning, what the
# notification adds, the controls that follow the advice)
WARNING_CASES = {
    "12-bit frame in uint16": (twelve_bit(), {}, {},
                               lambda d: warned_by(korvu.LevelsWarning, lambda: korvu.segment(d)),
                               'set "levels" to "range"', {"levels": "range"}),
    "stack of 12-bit frames": (np.stack([twelve_bit()] * 3), {}, {"spatial": "2-D images"},
                               lambda d: warned_by(korvu.LevelsWarning, lambda: korvu.segment(d[0])),
                               "(in 3 of 3 slices)", {"levels": "range"}),
    "colour image as a grey layer": (camera(64)[..., None].repeat(3, axis=-1), {"rgb": False},
                                     {"spatial": "3-D volumes"},
                                     lambda d: warned_by(korvu.ChannelWarning, lambda: korvu.segment(d)),
                                     "rgb=True", None),
    "any other warning": (camera(64), {}, {}, lambda d: "korvu had something to say", "", None),
}


@pytest.mark.parametrize("case", list(WARNING_CASES))
def test_library_warnings_are_notifications_with_what_to_do(qtbot, viewer_widget, monkeypatch, capfd, case):
    data, layer_options, controls, library_text, advice, advised = WARNING_CASES[case]
    expected = library_text(data)
    if case == "any other warning":
        monkeypatch.setattr(korvu, "Segmenter", WarningSegmenter)
    shown = []
    monkeypatch.setattr(_widget, "show_warning", shown.append)
    viewer, widget = viewer_widget
    viewer.add_image(data, name="input", **layer_options)
    set_controls(viewer, widget, controls)
    capfd.readouterr()
    segment_and_wait(qtbot, widget)
    assert len(shown) == 1 and expected in shown[0] and advice in shown[0], shown
    assert widget.message.value == shown[0] and not widget.message.native.isHidden()
    assert "input labels" in [layer.name for layer in viewer.layers]
    segment_and_wait(qtbot, widget)  # as live runs repeat it: shown in the widget, notified once
    assert len(shown) == 1 and widget.message.value == shown[0]
    assert "Warning" not in capfd.readouterr().err
    if advised is not None:  # done as advised, the warning goes
        set_controls(viewer, widget, advised)
        segment_and_wait(qtbot, widget)
        assert len(shown) == 1 and widget.message.value == "" and widget.message.native.isHidden()


def test_manifest_gives_the_widget_and_the_sample_photographs(make_napari_viewer):
    from skimage import data
    viewer = make_napari_viewer()
    _dock, widget = viewer.window.add_plugin_dock_widget("korvu", "Region merging")
    assert isinstance(widget, SegmentWidget)
    viewer.open_sample("korvu", "camera")
    viewer.open_sample("korvu", "astronaut")
    np.testing.assert_array_equal(viewer.layers["camera"].data, data.camera())
    assert viewer.layers["astronaut"].rgb
    assert widget.image.value is viewer.layers["camera"]
