"""Sphinx configuration of the korvu documentation site.

Build: python -m sphinx -W --keep-going -b html docs docs/_build/html
Doctests of the pages: python -m sphinx -W --keep-going -b doctest docs docs/_build/doctest
Both import the installed korvu_srm and korvu, so install the project first
(pip install ".[docs]").
"""

import os
import re
import sys
from importlib.metadata import version as installed_version

# Document the compiled module itself (its signatures as Python shows them),
# not the type stubs installed beside it, which autodoc would otherwise read
# in its place.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

project = "korvu"
author = "the korvu developers"
copyright = "the korvu developers"
release = installed_version("korvu")
version = release

# docs/_ext: the directive command-help, which shows what korvu --help prints,
# the order of the example gallery, and the role result, which checks a
# page's numbers against the benchmarks' committed results.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

extensions = [
    "command_help",
    "results_check",
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx_gallery.gen_gallery",
]

# The examples of examples/ as a gallery, each run at build time (in that
# folder, where it also writes its figure file): its code, output and figures.
# The napari example opens a window, so its page shows a screenshot instead.
sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "gallery",
    "filename_pattern": re.escape(os.sep) + r"(?!napari_)[^" + re.escape(os.sep) + r"]+\.py$",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "gallery_order.ExampleOrder",
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "show_memory": False,
    "line_numbers": False,
    "min_reported_time": 1e9,
}

results_dir = os.path.join("..", "benchmarks", "results")

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py", "sg_execution_times.rst"]
# Pages link to each other's sections as page.md#section-title.
myst_heading_anchors = 3

# A class's constructor is shown as its member __init__: for the segmenter
# classes, the signature pybind11 writes into that method's docstring.
autodoc_class_signature = "separated"
# The numpydoc sections give the types; signatures show names and defaults.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
# numpydoc loads autosummary; the reference pages are written, not generated.
autosummary_generate = False
numpydoc_xref_param_type = False

doctest_global_setup = "import numpy as np"

html_theme = "pydata_sphinx_theme"
html_title = f"korvu {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_sidebars = {"index": []}
html_show_sourcelink = False
