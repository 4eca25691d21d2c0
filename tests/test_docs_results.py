"""docs/_ext/results_check.py: the site's numbers checked against the
benchmarks' committed results, so that a page cannot claim what the results
do not say."""

import importlib.util
from pathlib import Path

import pytest

pytest.importorskip("docutils")
_found = importlib.util.spec_from_file_location(
    "results_check", Path(__file__).resolve().parent.parent / "docs" / "_ext" / "results_check.py")
results_check = importlib.util.module_from_spec(_found)
_found.loader.exec_module(results_check)

PEERS = """# korvu.segment against scikit-image

Measured on 2027-01-04.

| input | method | 0.26 MP | 16.78 MP |
|---|---|---|---|
| grey | korvu.segment | 1 (0.028 s) | 1 (1.926 s) |
| grey | korvu.segment, all cores | 0.94 | 0.55 |
| grey | felzenszwalb | 29 | 68 |

| input | method | 16.78 MP |
|---|---|---|
| grey | felzenszwalb | 124 |
"""


@pytest.mark.parametrize("text, problem", [
    ("68 <peers.md#1; grey felzenszwalb; 16.78 MP>", None),
    ("1.9 <peers.md; grey korvu.segment; 16.78 MP>", None),  # rounds 1.926, the cell's second number
    ("0.55 <peers.md; grey korvu.segment, all cores; 16.78 MP>", None),
    ("124 <peers.md#2; grey felzenszwalb; 16.78 MP>", None),
    ("2027-01-04 <peers.md>", None),
    ("70 <peers.md#1; grey felzenszwalb; 16.78 MP>", "'70' on the page, but '68' in peers.md"),
    ("1.93 <peers.md; grey korvu.segment; 0.26 MP>", "'1.93' on the page"),
    ("124 <peers.md; grey felzenszwalb; 16.78 MP>", "2 cells of row 'grey felzenszwalb'"),
    ("68 <peers.md; grey slic; 16.78 MP>", "0 cells of row 'grey slic'"),
    ("68 <peers.md; grey felzenszwalb; 4.19 MP>", "0 cells"),
    ("2026-12-19 <peers.md>", "'2026-12-19' does not appear in peers.md"),
    ("68 <library.md; camera; MP>", "no results file"),
    ("68 felzenszwalb", "expected 'value <file; row; column>'"),
])
def test_claims_are_checked_against_the_results(tmp_path, text, problem):
    (tmp_path / "peers.md").write_text(PEERS)
    found = results_check.check(tmp_path, text)
    if problem is None:
        assert found is None
    else:
        assert found is not None and problem in found
