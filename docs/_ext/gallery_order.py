"""The order of the example gallery's pages: from a first segmentation to napari."""

ORDER = ["segment_photo.py", "segment_colour.py", "segment_16bit.py", "segment_volume.py", "segment_mask.py",
         "regions_table.py", "segment_stack.py", "napari_viewer.py"]


class ExampleOrder:
    """Sort key of sphinx-gallery's within_subsection_order: the place in ORDER, others after, by name."""

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        return (ORDER.index(filename) if filename in ORDER else len(ORDER), filename)
