"""The napari plugin of korvu: a dock widget that segments Image layers into
Labels layers, and the photographs of the examples as sample data.

Install with ``pip install "korvu[napari]"``; ``napari -w korvu``
opens the widget. The plugin is declared in napari.yaml beside this file.
"""
