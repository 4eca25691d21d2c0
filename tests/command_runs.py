"""Runs of the korvu command in a child process, held at a phase of the run
(see korvu._phases) so that a test acts at a known moment, never after a
guessed time."""

import os
import signal
import subprocess
import sys
import time

STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Long enough for a two-core machine loaded by several test lanes at once,
# where the stack command can take minutes to reach the phase it is to hold
# at; a run that gets there sooner goes on at once.
PATIENCE = 300.0


def stoppable():
    """For `preexec_fn`: the stopping signals back to their defaults and
    unblocked. A shell that starts the tests in the background (no job
    control), or under nohup, makes them ignored, every child inherits that,
    and the command then rightly leaves them ignored."""
    for signum in STOPPING:
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)


def start(argv, hold=None, marker=None, cwd=None, closed=()):
    """Starts ``korvu *argv`` in a session of its own; with `hold`, held at
    that phase until `marker` is removed; the descriptors `closed` (such as
    2 for ``2>&-``) closed in it."""
    env = {**os.environ}
    env.pop("KORVU_HOLD_AT", None)
    if hold is not None:
        env["KORVU_HOLD_AT"] = f"{hold}:{marker}"
    return subprocess.Popen([sys.executable, "-m", "korvu", *map(str, argv)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=cwd, start_new_session=True,
                            preexec_fn=lambda: (stoppable(), *map(os.close, closed)))


def wait_until(condition, command, what):
    """Waits until `condition()` holds, while `command` runs."""
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if command.poll() is not None:
            raise AssertionError(f"the run ended before {what}: {command.returncode}\n{command.stderr.read()}")
        assert time.monotonic() < deadline, f"not {what} within {PATIENCE:g} s"
        time.sleep(0.005)


def held(command, marker):
    """Waits until `command` holds at its phase."""
    wait_until(marker.exists, command, "the phase was reached")


def finish(command):
    """The exit status and standard error of `command`, once it ends."""
    _, err = command.communicate(timeout=PATIENCE)
    return command.returncode, err


def names_in(folder):
    return sorted(p.name for p in folder.iterdir())
