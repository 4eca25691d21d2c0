"""The korvu command: `command` parses the options and runs ``korvu
segment`` and ``korvu stack``; `figures` draws the segmentation figures."""


def main(argv=None):
    """Runs the korvu command with `argv` (by default the process's
    arguments) and returns its exit status."""
    from .command import main as run

    return run(argv)
