"""python -m korvu: the korvu command."""

import sys

from .cli import main

sys.exit(main())
