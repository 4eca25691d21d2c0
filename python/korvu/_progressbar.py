"""A progress bar on standard error, for work that takes more than a moment."""

import sys
import time

WIDTH = 30
# No bar for work that ends sooner than this many seconds.
DELAY = 0.5


class ProgressBar:
    """Called as ``bar(done, total)``; draws nothing before DELAY seconds
    have passed, nor when standard error is not a terminal.

    Parameters
    ----------
    what : str
        What is being done, shown before the bar.
    stream : file, optional
        Where to draw (default: standard error).
    """

    def __init__(self, what, stream=None):
        self.what = what
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.monotonic()
        self.drawn = False

    def __call__(self, done, total):
        if time.monotonic() - self.start < DELAY or not self.stream.isatty():
            return
        share = done / total if total else 1.0
        filled = round(WIDTH * share)
        self.stream.write(f"\r{self.what} [{'#' * filled}{'.' * (WIDTH - filled)}] {share:4.0%}")
        self.stream.flush()
        self.drawn = True

    def close(self):
        """Clears the bar's line, if one was drawn."""
        if self.drawn:
            self.stream.write("\r" + " " * (len(self.what) + WIDTH + 8) + "\r")
            self.stream.flush()
            self.drawn = False


class DroppingStream:
    """A text stream that writes to `stream` until a write fails (a closed
    pipe) and drops everything from then on; for a progress bar that must
    never end the work it shows."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        if self._stream is not None:
            try:
                self._stream.write(text)
            except (OSError, ValueError, AttributeError):
                self._stream = None
        return len(text)

    def flush(self):
        if self._stream is not None:
            try:
                self._stream.flush()
            except (OSError, ValueError, AttributeError):
                self._stream = None

    def isatty(self):
        try:
            return self._stream is not None and self._stream.isatty()
        except (OSError, ValueError, AttributeError):
            return False
