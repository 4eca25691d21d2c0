"""The directive ``command-help``: what ``korvu ARGS --help`` prints, as a
literal block, so that the command's reference is its own help text.

    ```{command-help} segment
    ```

runs ``python -m korvu segment --help`` with the interpreter building the
site, 80 columns wide whatever the terminal.
"""

import os
import subprocess
import sys

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

COLUMNS = "80"


def command_help(args: list[str]) -> str:
    """The help text of ``korvu ARGS``, or an ExtensionError saying why there is none."""
    command = [sys.executable, "-m", "korvu", *args, "--help"]
    env = {**os.environ, "COLUMNS": COLUMNS}
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        raise ExtensionError(f"{' '.join(command[2:])} exited with status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


class CommandHelp(SphinxDirective):
    """The help text of ``korvu`` followed by the directive's arguments."""

    optional_arguments = 8
    has_content = False

    def run(self) -> list[nodes.Node]:
        text = command_help(list(self.arguments)).rstrip("\n")
        block = nodes.literal_block(text, text, language="text")
        self.set_source_info(block)
        return [block]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("command-help", CommandHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
