"""The screenshot of napari with the korvu widget that the documentation shows.

    xvfb-run -a -s "-screen 0 1600x1000x24" python tools/napari_screenshot.py docs/images/napari_widget.png

Opens the camera photograph from the plugin's sample data, segments it with
the widget at Q = 32 and writes a screenshot of the whole window.
"""

import sys
import time

import napari
from qtpy.QtWidgets import QApplication


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "napari_widget.png"
    viewer = napari.Viewer(show=True)
    viewer.window.resize(1280, 760)
    viewer.open_sample("korvu", "camera")
    _dock, widget = viewer.window.add_plugin_dock_widget("korvu", "Region merging")
    widget.q.value = 32.0
    widget.request()
    deadline = time.monotonic() + 60
    while widget.busy and time.monotonic() < deadline:
        QApplication.processEvents()
        time.sleep(0.02)
    viewer.layers["camera labels"].opacity = 0.6
    for _ in range(20):
        QApplication.processEvents()
        time.sleep(0.02)
    viewer.screenshot(out, canvas_only=False, flash=False)
    print(f"wrote {out}")
    viewer.close()


if __name__ == "__main__":
    main()
