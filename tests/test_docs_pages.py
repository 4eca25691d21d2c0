"""The site's reference pages against the package they describe."""

import re
from pathlib import Path

import pytest

import korvu

REFERENCE = Path(__file__).resolve().parent.parent / "docs" / "reference"
PUBLIC = [name for name in korvu.__all__ if not name.startswith("_")]


def _autosummary(text):
    block = re.search(r"\.\. autosummary::\n\n((?:   \S+\n)+)", text)
    return block.group(1).split() if block else []


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_name_is_in_the_reference(name):
    assert f"korvu.{name}" in _autosummary((REFERENCE / "index.md").read_text()), \
        f"korvu.{name} is missing from the reference index"
    assert re.search(rf"\.\. auto\w+:: korvu\.{name}\b", (REFERENCE / "korvu.md").read_text()), \
        f"korvu.{name} has no entry in the package reference"
