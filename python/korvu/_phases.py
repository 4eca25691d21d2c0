"""The phases a run of the korvu command goes through, made visible to the
tests that stop a run in one of them.

With ``KORVU_HOLD_AT=<phase>:<marker file>`` in the environment, the run
creates the marker file when it first reaches that phase and waits there
until the file is removed (a minute at most), so that a test can send a
signal at a known moment instead of after a guessed time. Without it,
`reached` does nothing."""

import os
import threading
import time

HOLD_AT = "KORVU_HOLD_AT"
PHASES = ("reading", "segmenting", "computing", "writing", "storing", "renaming")
LONGEST_HOLD = 60.0
_held: set[str] = set()
_lock = threading.Lock()


def holding(phase):
    """Whether the run is to hold at `phase` (and has not yet)."""
    spec = os.environ.get(HOLD_AT)
    return bool(spec) and spec.partition(":")[0] == phase and phase not in _held


def reached(phase):
    """Marks that the run reached `phase`; holds there if the environment asks so."""
    if not holding(phase):
        return
    with _lock:
        if phase in _held:
            return
        _held.add(phase)
    marker = os.environ[HOLD_AT].partition(":")[2]
    with open(marker, "w") as f:
        f.write(phase)
    deadline = time.monotonic() + LONGEST_HOLD
    while os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.005)
