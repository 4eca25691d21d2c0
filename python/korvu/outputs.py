"""Writing an output so that it appears whole or not at all.

Everything is written first to ``<output>.partial`` beside the output, and
renamed into place once complete. An earlier output at that path is moved
aside before the rename and removed after it, so that the path always holds
either the old output or the new one."""

import os
import shutil
import signal
import threading
from contextlib import contextmanager
from pathlib import Path


def partial_path(path):
    """Where the output at `path` is written until it is complete."""
    path = Path(path)
    return path.with_name(path.name + ".partial")


def exists(path):
    """Whether anything, even a dangling symbolic link, is at `path`."""
    return os.path.lexists(path)


def remove(path):
    """Removes the file, symbolic link or folder at `path`, if any."""
    path = Path(path)
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif exists(path):
        path.unlink()


def refuse_existing(paths, overwrite, hint="pass overwrite=True to replace"):
    """Raises FileExistsError naming those of `paths` that exist, unless `overwrite`.

    A ``.partial`` left by a run that failed to clean up, or by one still
    running, is refused like an output: removing it silently could pull the
    files from under another run."""
    if overwrite:
        return
    existing = [str(p) for p in paths if exists(p)]
    if existing:
        verb = "exists" if len(existing) == 1 else "exist"
        raise FileExistsError(f"{' and '.join(existing)} already {verb}; {hint}")


@contextmanager
def deferred_interrupt():
    """Holds back Ctrl-C (SIGINT) for the duration of the block and raises
    KeyboardInterrupt after it, so that a few renames are never cut in half.
    Outside the main thread, where no signal handler can be set, and in a
    process that ignores SIGINT (started with nohup or in the background),
    it does nothing."""
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        yield
        return
    caught = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


def replace(partial, path):
    """Moves the complete output `partial` to `path`, replacing what was there."""
    partial, path = Path(partial), Path(path)
    with deferred_interrupt():
        aside = None
        if exists(path):
            aside = path.with_name(f"{path.name}.replaced-{os.getpid()}")
            remove(aside)
            path.rename(aside)
        try:
            partial.rename(path)
        except BaseException:
            if aside is not None:
                aside.rename(path)
            raise
    if aside is not None:
        remove(aside)


@contextmanager
def writing(path, overwrite=False):
    """The ``.partial`` path to write the output at `path` into; moved to
    `path` when the block ends normally, removed when it raises. An existing
    ``.partial`` is refused unless `overwrite`."""
    partial = partial_path(path)
    refuse_existing([partial], overwrite)
    remove(partial)
    try:
        yield partial
    except BaseException:
        remove(partial)
        raise
    replace(partial, path)
