"""The dock widget: segments an Image layer into a Labels layer, off the UI thread.

At most one segmentation runs at a time. A request while one runs cancels
it (its progress callback raises) and waits as the one pending request,
replaced by any newer one; when the cancelled run has stopped, the pending
one starts. So the newest settings always win, and a result is shown only
if no newer request came after it started.
"""

from __future__ import annotations

import math
import threading
from dataclasses import dataclass
from typing import Any

# napari is not typed; without the napari extra none of these is there.
import napari  # type: ignore[import-untyped, import-not-found, unused-ignore]
from magicgui.widgets import (  # type: ignore[import-untyped, import-not-found, unused-ignore]
    CheckBox, ComboBox, Container, FloatSpinBox, Label, PushButton, Slider, SpinBox)
from napari.layers import Image, Labels  # type: ignore[import-untyped, import-not-found, unused-ignore]
from napari.qt.threading import create_worker  # type: ignore[import-untyped, import-not-found, unused-ignore]
from napari.utils import progress  # type: ignore[import-untyped, import-not-found, unused-ignore]
from napari.utils.notifications import (  # type: ignore[import-untyped, import-not-found, unused-ignore]
    show_error, show_info, show_warning)
from qtpy.QtCore import Qt, QTimer  # type: ignore[import-untyped, import-not-found, unused-ignore]
from qtpy.QtWidgets import QAbstractSpinBox  # type: ignore[import-untyped, import-not-found, unused-ignore]

import korvu

from ._run import Cancelled, Keeper, Note, Outcome, Settings, key_of, segment_array

LEVELS = ["dtype", "range", "number"]
SPATIAL = {"2-D images": 2, "3-D volumes": 3}
STEPS_PER_OCTAVE = 8
# The Q the number box accepts (with Q_DECIMALS decimals); the slider spans the same range.
Q_MIN, Q_MAX, Q_DECIMALS = 0.01, 2.0**20, 3
LIVE_DELAY_MS = 120  # a slider being dragged asks once it rests this long
PROGRESS_MS = 100    # how often the progress bar shows the fraction done

# What to do about a library warning, in the terms of this widget and napari.
ADVICE: dict[type[Warning], str] = {
    korvu.LevelsWarning: 'In this widget: set "levels" to "range".',
    korvu.ChannelWarning: "In napari: open the image as an RGB layer (viewer.add_image(data, rgb=True)) "
                          "to segment it in colour.",
}


@dataclass
class _Run:
    """The segmentation in progress: its request, its cancel flag, its worker
    and progress bar, and the fraction done, which the segmenting threads
    write and the UI thread reads on a timer."""

    run_id: int
    cancel: threading.Event
    worker: Any
    bar: Any
    fraction: float = 0.0


@dataclass
class _Job:
    layer: Image
    mask: Any
    settings: Settings


@dataclass
class _Failure:
    error: Exception


def _attempt(*args: Any) -> Outcome | _Failure:
    """segment_array's outcome, or the exception that stopped it, to be shown
    as a notification: the worker itself never fails, so napari shows no traceback."""
    try:
        return segment_array(*args)
    except Exception as error:
        return _Failure(error)


def warning_text(note: Note) -> str:
    """The notification of a library warning: its whole text, on how many
    slices it was raised, and what to do in napari."""
    where = f" (in {note.slices} of {note.of_slices} slices)" if note.of_slices > 1 else ""
    advice = ADVICE.get(note.category, "")
    return f"korvu: {note.text.rstrip('.')}{where}." + (f" {advice}" if advice else "")


def slider_q(position: int) -> float:
    """The Q of a slider position, to three significant digits, as the number box holds it."""
    q = round(float(f"{2.0 ** (position / STEPS_PER_OCTAVE):.3g}"), Q_DECIMALS)
    return min(max(q, Q_MIN), Q_MAX)


def slider_position(q: float) -> int:
    return round(STEPS_PER_OCTAVE * math.log2(q))


class SegmentWidget(Container):
    """Segments the chosen Image layer with korvu.Segmenter into a Labels layer named after it.

    The widget keeps the Segmenters of the layer it last segmented, for its
    options other than Q, "regions", "min size" and the means layer: a run
    that changes only those sweeps the kept order again instead of
    preparing the image afresh.
    """

    def __init__(self, napari_viewer: napari.viewer.Viewer) -> None:
        self.viewer = napari_viewer
        self.image = ComboBox(label="image", choices=self._image_layers)
        self.spatial = ComboBox(label="segment", choices=list(SPATIAL), value="2-D images",
                                tooltip="stacks with more axes: each 2-D slice, or each 3-D volume, on its own")
        # Q on a logarithmic slider (STEPS_PER_OCTAVE positions per doubling) beside its exact value.
        self.q_slider = Slider(min=math.ceil(STEPS_PER_OCTAVE * math.log2(Q_MIN)),
                               max=math.floor(STEPS_PER_OCTAVE * math.log2(Q_MAX)), value=slider_position(32.0),
                               readout=False, tooltip="smaller Q: fewer, larger regions")
        self.q = FloatSpinBox(min=Q_MIN, max=Q_MAX, value=32.0, tooltip="Q")
        self.q.native.setDecimals(Q_DECIMALS)
        self.q.native.setStepType(QAbstractSpinBox.StepType.AdaptiveDecimalStepType)
        q_row: Container[Any] = Container(widgets=[self.q_slider, self.q], layout="horizontal", labels=False,
                                          label="Q")
        self.regions = SpinBox(label="or regions", min=0, max=2**31 - 1, value=0,
                               tooltip="about this many regions (in each slice of a stack): the Q that comes "
                                       "closest is found and shown; 0: the Q above")
        self.levels = ComboBox(label="levels", choices=LEVELS, value="dtype",
                               tooltip="dtype: the range of the pixel type; range: max - min + 1 of the data")
        self.levels_number = SpinBox(label="number of levels", min=2, max=2**31 - 1, value=4096, visible=False)
        self.min_size = SpinBox(label="min size", min=0, max=2**31 - 1, value=0,
                                tooltip="regions smaller than this merge into a neighbour (0: none)")
        self.mask = ComboBox(label="mask", choices=self._mask_layers, tooltip="segment where the mask is nonzero")
        self.show_means = CheckBox(text="region means layer", value=False)
        self.live = CheckBox(text="live", value=False, tooltip="re-segment as the controls move")
        self.run_button = PushButton(text="Run")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.status = Label(value="")
        # The whole text of the last run's warnings or failure; a notification
        # shows one line of it until expanded, and fades.
        self.message = Label(value="", visible=False)
        self.message.native.setWordWrap(True)
        self.message.native.setTextInteractionFlags(Qt.TextInteractionFlag.TextSelectableByMouse)
        buttons: Container[Any] = Container(widgets=[self.run_button, self.cancel_button], layout="horizontal", labels=False)
        super().__init__(widgets=[self.image, self.spatial, q_row, self.regions, self.levels, self.levels_number,
                                  self.min_size, self.mask, self.show_means, self.live, buttons, self.status,
                                  self.message])

        # Children of the widget, so that they stop with it.
        self._progress_timer = QTimer(self.native)
        self._progress_timer.setInterval(PROGRESS_MS)
        self._progress_timer.timeout.connect(self._show_progress)
        self._live_timer = QTimer(self.native)
        self._live_timer.setSingleShot(True)
        self._live_timer.setInterval(LIVE_DELAY_MS)
        self._live_timer.timeout.connect(self.request)
        self._requested = 0          # id of the newest request
        self._running: _Run | None = None
        self._pending: _Job | None = None
        self._outputs: dict[int, tuple[Labels | None, Image | None]] = {}
        self._keeper = Keeper()      # the Segmenters of the last run, which only the running worker touches

        self.run_button.changed.connect(self.request)
        self.cancel_button.changed.connect(self.cancel)
        self.levels.changed.connect(lambda value: setattr(self.levels_number, "visible", value == "number"))
        self.image.changed.connect(self._image_changed)
        self.q_slider.changed.connect(self._q_slider_moved)
        self.q.changed.connect(self._q_typed)
        self.live.changed.connect(lambda live: self.request() if live else None)
        for control in [self.image, self.spatial, self.q, self.regions, self.levels, self.levels_number,
                        self.min_size, self.mask, self.show_means]:
            control.changed.connect(self._control_moved)
        for event in ["inserted", "removed", "moved"]:
            getattr(self.viewer.layers.events, event).connect(lambda _event: self.reset_choices())
        self.viewer.layers.events.removed.connect(lambda _event: self._release_kept())
        self._image_changed(self.image.value)

    # ---- the controls

    def _image_layers(self, _widget: Any = None) -> list[tuple[str, Image]]:
        return [(layer.name, layer) for layer in self.viewer.layers if isinstance(layer, Image)]

    def _mask_layers(self, _widget: Any = None) -> list[tuple[str, Any]]:
        return [("none", None)] + [(layer.name, layer) for layer in self.viewer.layers
                                   if isinstance(layer, (Labels, Image)) and not getattr(layer, "rgb", False)]

    def _image_changed(self, layer: Image | None) -> None:
        if layer is not None:
            spatial = layer.data.ndim - (1 if layer.rgb else 0)
            self.spatial.value = "3-D volumes" if spatial >= 3 else "2-D images"

    def _q_slider_moved(self, position: int) -> None:
        if slider_position(self.q.value) != position:
            self.q.value = slider_q(position)

    def _q_typed(self, q: float) -> None:
        with self.q_slider.changed.blocked():
            self.q_slider.value = self._clamped(slider_position(q))
        with self.regions.changed.blocked():
            self.regions.value = 0  # the Q chosen, not a count, decides

    def _show_q(self, q: float) -> None:
        """Shows the Q a search for a region count found, without a run."""
        with self.q.changed.blocked(), self.q_slider.changed.blocked():
            self.q.value = min(max(q, Q_MIN), Q_MAX)
            self.q_slider.value = self._clamped(slider_position(self.q.value))

    def _clamped(self, position: int) -> int:
        return int(max(self.q_slider.min, min(self.q_slider.max, position)))

    def _control_moved(self, _value: Any = None) -> None:
        if self.live.value:
            self._live_timer.start()

    def settings(self) -> Settings:
        """The settings the controls show now."""
        levels = {"dtype": None, "range": "range", "number": self.levels_number.value}[self.levels.value]
        layer = self.image.value
        return Settings(q=float(self.q.value), levels=levels, min_size=self.min_size.value or None,
                        spatial_ndim=SPATIAL[self.spatial.value], colour=bool(layer is not None and layer.rgb),
                        means=self.show_means.value, regions=self.regions.value or None)

    # ---- running

    def request(self, _value: Any = None) -> None:
        """Segments with the current settings, cancelling a run in progress."""
        layer = self.image.value
        if layer is None:
            show_info("korvu: open an image layer to segment")
            return
        self._requested += 1
        mask = self.mask.value
        job = _Job(layer, None if mask is None else mask.data, self.settings())
        if self._running is not None:
            self._running.cancel.set()
            self._pending = job
        else:
            self._start(job)

    def cancel(self, _value: Any = None) -> None:
        """Stops the run in progress and any pending one; the layers keep their previous result."""
        self._pending = None
        self._requested += 1  # nothing started before now may show its result
        if self._running is not None:
            self._running.cancel.set()

    def _start(self, job: _Job) -> None:
        run_id = self._requested
        cancel = threading.Event()
        bar = progress(total=1000, desc=f"korvu: segmenting {job.layer.name}")
        data = job.layer.data[0] if job.layer.multiscale else job.layer.data
        run = _Run(run_id, cancel, None, bar)

        def report(fraction: float) -> None:
            run.fraction = fraction

        key = key_of(id(job.layer), data, job.mask, job.settings)
        run.worker = create_worker(_attempt, data, job.mask, job.settings, cancel, report, self._keeper, key,
                                   _start_thread=False)
        run.worker.returned.connect(lambda outcome: self._show(run_id, job, outcome))
        run.worker.finished.connect(lambda: self._finished(run_id))
        self._running = run
        self.cancel_button.enabled = True
        self.status.value = f"segmenting {job.layer.name} ..."
        self._progress_timer.start()
        run.worker.start()

    def _show_progress(self) -> None:
        if self._running is not None:
            bar = self._running.bar
            done = max(0, min(1000, round(1000 * self._running.fraction)))
            if done > bar.n:
                bar.update(done - bar.n)

    def _finished(self, run_id: int) -> None:
        if self._running is None or self._running.run_id != run_id:
            return
        self._running.bar.close()
        self._running = None
        self._progress_timer.stop()
        self.cancel_button.enabled = False
        if self._pending is not None:
            job, self._pending = self._pending, None
            self._start(job)
        else:
            self._release_kept()

    def _release_kept(self) -> None:
        """Closes the kept Segmenters once their layer has left the viewer (between runs only)."""
        kept = self._keeper.kept
        if self._running is None and kept is not None:
            if not any(id(layer) == kept.key[0] for layer in self.viewer.layers):
                self._keeper.close()

    def _failed(self, error: BaseException) -> None:
        if isinstance(error, Cancelled):
            if self._pending is None:
                self.status.value = "cancelled"
            return
        self.status.value = "failed"
        text = f"korvu could not segment this layer: {error}"
        self._say(text)
        show_error(text)

    def _say(self, text: str) -> None:
        self.message.value = text
        self.message.visible = bool(text)

    def _show(self, run_id: int, job: _Job, outcome: Outcome | _Failure) -> None:
        if isinstance(outcome, _Failure):
            self._failed(outcome.error)
            return
        if run_id != self._requested:
            return  # a newer request is pending or running
        self._put_layers(job, outcome)
        regions = "1 region" if outcome.n_regions == 1 else f"{outcome.n_regions} regions"
        found = ""
        if job.settings.regions is not None and outcome.qs:
            low, high = min(outcome.qs), max(outcome.qs)
            found = f" at Q = {low:.3g}" if low == high else f" at Q = {low:.3g} to {high:.3g}"
            if len(outcome.qs) == 1:
                self._show_q(low)
        self.status.value = f"{regions}{found} in {outcome.seconds:.2f} s"
        texts = [warning_text(note) for note in outcome.notes]
        before = self.message.value.split("\n\n")
        self._say("\n\n".join(texts))
        for text in texts:
            if text not in before:  # live runs repeat a warning the widget still shows
                show_warning(text)

    def _put_layers(self, job: _Job, outcome: Outcome) -> None:
        """The Labels layer (and means layer) of the input: updated in place, or added once."""
        source = job.layer
        labels_layer, means_layer = self._outputs.get(id(source), (None, None))
        spatial = dict(scale=source.scale, translate=source.translate)
        if labels_layer is not None and labels_layer in self.viewer.layers:
            labels_layer.data = outcome.labels
        else:
            labels_layer = self.viewer.add_labels(outcome.labels, name=f"{source.name} labels", **spatial)
        if outcome.means is not None:
            if means_layer is not None and means_layer in self.viewer.layers:
                means_layer.data = outcome.means
            else:
                look = {} if source.rgb else dict(colormap=source.colormap.name,
                                                  contrast_limits=source.contrast_limits)
                means_layer = self.viewer.add_image(outcome.means, name=f"{source.name} region means",
                                                    rgb=source.rgb, **look, **spatial)
        self._outputs[id(source)] = (labels_layer, means_layer)

    @property
    def busy(self) -> bool:
        """Whether a segmentation runs or waits."""
        return self._running is not None or self._pending is not None
