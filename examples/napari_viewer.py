"""
Looking at the regions in napari
================================

napari shows labels as colours over the image. The plugin of this package
(``pip install ".[napari]"``, then ``napari -w korvu``) adds a dock
widget that segments the chosen Image layer (an RGB layer in colour) into a
Labels layer named after it: Q on a logarithmic slider, the levels, a smallest region size, a mask
layer, "live" to re-segment as the controls move, and an optional layer of
the region means. The work runs off the UI thread, so the viewer stays
responsive, and a moved control cancels a run and starts the new one.

This example opens a window, so the site shows a screenshot instead of
running it:

.. image:: /images/napari_widget.png
   :alt: napari with the camera photograph, its labels and the korvu widget
"""

# sphinx_gallery_thumbnail_path = "images/napari_widget.png"

import napari
from skimage import data

import korvu

image = data.camera()
viewer = napari.Viewer()
viewer.add_image(image, name="camera")
# The labels by hand (1 ... n; napari shows 0 as background).
viewer.add_labels(korvu.segment(image, 32).labels, name="camera regions, Q = 32")

# The same with the plugin's widget, here docked from code.
dock, widget = viewer.window.add_plugin_dock_widget("korvu", "Region merging")
widget.q.value = 8
widget.request()

if __name__ == "__main__":
    napari.run()
