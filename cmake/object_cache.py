"""Compiler launcher that keeps each object file of the build folder under a
key of its content, so that a build that compiles the same translation unit
with the same compiler and flags again copies the object instead.

    python object_cache.py CACHE_DIR FINGERPRINT -- COMPILER ARGS...

CMakeLists.txt sets it as the C++ compiler launcher. The key is a SHA-256 of
FINGERPRINT (the compiler's identity and the hashes of its executables, taken
at configure time), the whole command line and the preprocessed translation
unit, which holds the source and every header it includes; a change in any of
them gives a new key and a real compile. The compiler's messages are kept with
the object and shown again on a hit. Only the newest object of each output
path is kept.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def option_value(args, flag):
    """The value that follows `flag` in `args`, or None."""
    return args[args.index(flag) + 1] if flag in args[:-1] else None


def preprocess_command(args):
    """The compile command `args` turned into one that writes the preprocessed
    translation unit to standard output: no object, no dependency file."""
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg in ("-MD", "-MMD"):
            pass
        else:
            out.append("-E" if arg == "-c" else arg)
    return out


def store(source, target):
    """Copy `source` to `target` through a temporary file in its folder, so
    that a reader never sees a partial file."""
    fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=".tmp-")
    os.close(fd)
    try:
        shutil.copyfile(source, temporary)
        os.replace(temporary, target)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def main(argv):
    cache_dir, fingerprint, separator, *args = argv
    if separator != "--" or not args:
        sys.exit("usage: object_cache.py CACHE_DIR FINGERPRINT -- COMPILER ARGS...")
    output, depfile = option_value(args, "-o"), option_value(args, "-MF")
    if output is None or "-c" not in args:
        os.execvp(args[0], args)
    preprocessed = subprocess.run(preprocess_command(args), capture_output=True)
    if preprocessed.returncode != 0:
        os.execvp(args[0], args)  # the compiler reports the error itself
    key = hashlib.sha256()
    for part in (fingerprint, *args):
        key.update(part.encode() + b"\0")
    key.update(preprocessed.stdout)
    entry = Path(cache_dir) / output.replace("/", "%")
    stem = entry / key.hexdigest()
    kept = {".o": output, ".d": depfile}
    if stem.with_suffix(".err").is_file() and all(stem.with_suffix(suffix).is_file()
                                                  for suffix, path in kept.items() if path):
        for suffix, path in kept.items():
            if path:
                store(stem.with_suffix(suffix), Path(path))
        sys.stderr.buffer.write(stem.with_suffix(".err").read_bytes())
        return 0
    compiled = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sys.stderr.buffer.write(compiled.stdout)
    if compiled.returncode != 0:
        return compiled.returncode
    if entry.is_dir():
        shutil.rmtree(entry)
    entry.mkdir(parents=True)
    for suffix, path in kept.items():
        if path:
            store(Path(path), stem.with_suffix(suffix))
    stem.with_suffix(".err").write_bytes(compiled.stdout)  # last: it marks the entry complete
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
