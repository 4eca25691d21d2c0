"""Sphinx configuration of the korvu_srm documentation site.

Build: python -m sphinx -W --keep-going -b html docs docs/_build/html
Doctests of the pages: python -m sphinx -W --keep-going -b doctest docs docs/_build/doctest
Both import the installed korvu_srm and korvu, so install the project first
(pip install ".[docs]").
"""

import os
import sys
from importlib.metadata import version as installed_version

# Document the compiled module itself (its signatures as Python shows them),
# not the type stubs installed beside it, which autodoc would otherwise read
# in its place.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

project = "korvu_srm"
author = "the korvu_srm developers"
copyright = "the korvu_srm developers"
release = installed_version("korvu_srm")
version = release

# The directive command-help of docs/_ext, which shows what korvu --help prints.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

extensions = [
    "command_help",
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
]

source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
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
html_title = f"korvu_srm {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_sidebars = {"index": []}
html_show_sourcelink = False
