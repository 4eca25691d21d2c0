"""Summarises a memcheck XML report (tools/valgrind.sh) and exits non-zero if
it holds an invalid read, write or free anywhere, or memory definitely lost
with the code of korvu_srm or korvu._engine on the allocation's stack."""

import collections
import sys
import xml.etree.ElementTree as ET

INVALID = {"InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree", "InvalidJump", "Overlap"}
MODULES = ("korvu_srm", "korvu/_engine")


def frames(error):
    for frame in error.iter("frame"):
        yield (frame.findtext("obj") or "") + " " + (frame.findtext("fn") or "")


def main(path):
    root = ET.parse(path).getroot()
    kinds = collections.Counter()
    bad = []
    for error in root.iter("error"):
        kind = error.findtext("kind")
        kinds[kind] += 1
        ours = any(module in f for f in frames(error) for module in MODULES)
        if kind in INVALID or (kind == "Leak_DefinitelyLost" and ours):
            bad.append(error)
    suppressed = sum(int(pair.findtext("count")) for pair in root.iter("pair"))
    print(f"memcheck: {sum(kinds.values())} errors ({dict(kinds) or 'none'}), {suppressed} suppressed; "
          f"invalid accesses and module leaks: {len(bad)}")
    for error in bad:
        print(error.findtext("kind"), error.findtext("what") or error.findtext("xwhat/text"))
        for f in frames(error):
            print("   ", f)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
