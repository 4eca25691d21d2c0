"""The CI script's choice of lanes: a name it does not know is refused
before anything runs, with the list of its lanes, which is every lane that
it defines."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

CI = Path(__file__).resolve().parent.parent / ".ci" / "run"


@pytest.mark.parametrize("lanes", [["sanitiser"], ["main", "Main"], ["--help"]])
def test_an_unknown_lane_is_refused_with_the_lanes(tmp_path, lanes):
    # Only dirname on the path, which the script needs to find its clone: a
    # run that went past the check of the names would stop at its next
    # command instead of starting CI.
    (tmp_path / "dirname").symlink_to(shutil.which("dirname"))
    run = subprocess.run([shutil.which("bash"), str(CI), *lanes], capture_output=True, text=True, timeout=60,
                         env={"PATH": str(tmp_path)})
    assert run.returncode == 2 and run.stdout == ""
    unknown = next(name for name in lanes if name != "main")
    message = re.fullmatch(rf"\.ci/run: no lane named '{re.escape(unknown)}'; the lanes: (.*)\n", run.stderr)
    assert message, run.stderr
    defined = re.findall(r"^lane_(\w+)\(\)", CI.read_text(), flags=re.MULTILINE)
    assert sorted(message[1].split()) == sorted(defined)
