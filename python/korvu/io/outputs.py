"""Writing an output so that it appears whole or not at all.

Every run writes to a partial output of its own beside the output,
``<output>.korvu-partial-<pid>-<token>`` (`token`: 16 hexadecimal digits of
the run's own), created exclusively and locked while the run lives. Once
complete, the partial output is synced to the disk (its files, its folders
and the folder that holds it) and put in place with one atomic rename:

- a file replaces a file with ``os.replace``;
- a folder (a zarr store) and an earlier output are swapped in one step
  (``renameat2`` with ``RENAME_EXCHANGE``) and the earlier output, now at the
  partial's name, is removed; where the file system cannot swap, the earlier
  output is moved aside to ``<output>.korvu-replaced-<pid>-<token>`` first;
- without `overwrite`, the rename refuses an output that another run put in
  place meanwhile (``RENAME_NOREPLACE``, or a hard link for files).

With `overwrite`, only what a run would have written at the path is
replaced (`check_replaceable`): a file of the output's kind, or a zarr
store marked as korvu's (`MARK`).

So the output path holds the old output or the new one at every moment, and
a run never removes what another live run is writing. What a killed run left
behind is found by the next run at the same output (`recover`), by names of
exactly the form above and only once the process they name is gone: its
partial output is removed, and an earlier output it had moved aside is
restored or, if a newer output took its place, removed."""

import ctypes
import errno
import fcntl
import json
import os
import re
import stat
import secrets
import shutil
import signal
import threading
import time
import warnings
from contextlib import contextmanager
from pathlib import Path

from .. import _phases as phases

PARTIAL, ASIDE = ".korvu-partial-", ".korvu-replaced-"
# What follows the output's name in a leftover's name, whole: kind, pid, token.
LEFTOVER = re.compile(r"\.korvu-(partial|replaced)-([1-9][0-9]{0,9})-([0-9a-f]{16})")
# The attribute that marks a zarr store as written by korvu, with its value.
MARK = ("written_by", "korvu")
TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
# What an output of each suffix starts with, and what it is called.
SIGNATURES = {".tif": (TIFF_SIGNATURES, "a TIFF file"), ".tiff": (TIFF_SIGNATURES, "a TIFF file"),
              ".npy": ((b"\x93NUMPY",), "a .npy file"), ".png": ((b"\x89PNG\r\n\x1a\n",), "a PNG file")}
# The signals that end the command in order; held back while an output is put in place.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
AT_FDCWD = -100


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


class SystemError_(OSError):
    """An OSError of the system (its errno kept) whose message names the
    file and the cause, said as it is, without ``[Errno n]``."""

    def __str__(self):
        return self.args[1] if len(self.args) > 1 else super().__str__()


def system_error(path, doing, err):
    """The OSError `err`, met while `doing` ("read", "write") `path`, as one
    naming the file (and the file within it, if another) and the cause as
    the system gives it: ``cannot read in.tif: permission denied``."""
    inner = err.filename
    shown = inner is not None and os.path.abspath(os.fsdecode(inner)) != os.path.abspath(path)
    where = f" ({os.fsdecode(inner)})" if shown else ""
    cause = err.strerror or str(err) or type(err).__name__
    said = SystemError_(err.errno, f"cannot {doing} {path}{where}: {cause[:1].lower()}{cause[1:]}")
    return said


# What a file system says when it takes no more, whatever file was written.
FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS, errno.EIO)
# NumPy's and tifffile's message for a write cut short, which carries no errno.
SHORT_WRITE = re.compile(r"(\d+) requested and (\d+) written")


def _write_error(path, partial, err):
    """The error to raise for `err`, met while writing `partial` for the
    output `path`: the system's cause with the output's name, or `err`
    itself if it is not about writing there (a read of the input, say). A
    write cut short without a cause is a full device when the folder has
    no room left for the rest."""
    short = SHORT_WRITE.search(str(err)) if err.errno is None else None
    if short is not None:
        requested, written = int(short[1]), int(short[2])
        try:
            folder = os.statvfs(path.parent if str(path.parent) else ".")
            free = folder.f_bavail * folder.f_frsize
        except OSError:
            free = None
        if free is not None and free < requested - written + (1 << 20):
            return system_error(path, "write", OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)))
        return SystemError_(errno.EIO, f"cannot write {path}: the system wrote {written:,} of {requested:,} "
                                       f"bytes")
    if err.errno is None or isinstance(err, SystemError_):
        return err
    inner = os.fsdecode(err.filename) if err.filename is not None else None
    if err.errno in FULL or (inner is not None and os.path.abspath(inner).startswith(os.path.abspath(partial))):
        return system_error(path, "write", OSError(err.errno, err.strerror))
    return err


def refuse_existing(paths, overwrite, hint="pass overwrite=True to replace"):
    """Raises FileExistsError naming those of `paths` that exist, unless `overwrite`."""
    if overwrite:
        return
    existing = [str(p) for p in paths if exists(p)]
    if existing:
        verb = "exists" if len(existing) == 1 else "exist"
        raise FileExistsError(f"{' and '.join(existing)} already {verb}; {hint}")


def _token():
    return f"{os.getpid()}-{secrets.token_hex(8)}"


def leftover_name(path, kind, pid, token):
    """The name of a leftover of `kind` (PARTIAL or ASIDE) of the run `pid`
    with `token` (16 hexadecimal digits) beside the output `path`."""
    return Path(path).with_name(f"{Path(path).name}{kind}{pid}-{token}")


def _leftover_parts(path, name):
    """(kind, pid) of the leftover `name` beside the output `path`, or None
    for a name of another form."""
    if not name.startswith(path.name):
        return None
    match = LEFTOVER.fullmatch(name[len(path.name):])
    return None if match is None else (match[1], int(match[2]))


def _lock(path):
    """An open descriptor of `path` holding an exclusive lock on it; None
    where the file system has no locks."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if os.path.isdir(path) else 0) | os.O_NOFOLLOW)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as err:
        os.close(fd)
        if err.errno in (errno.EWOULDBLOCK, errno.EACCES):
            raise
        return None
    return fd


def _unlock(fd):
    if fd is not None:
        os.close(fd)


def _owner_gone(path, pid):
    """Whether the run `pid` that made the leftover `path` has ended: its
    lock is free and its process is not alive here."""
    try:
        fd = _lock(path)
    except OSError:
        return False  # held by a live run, or gone meanwhile
    _unlock(fd)
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True
    except PermissionError:  # alive, another user's
        return False
    except OverflowError:
        return True


def leftovers(path):
    """The partial outputs and moved-aside outputs of runs at `path`, live
    or not: the names of exactly the form that runs give them."""
    path = Path(path)
    folder = path.parent if str(path.parent) else Path(".")
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [path.with_name(n) for n in sorted(names) if _leftover_parts(path, n) is not None]


def _claim(leftover, path):
    """Renames `leftover` to a partial output of this run's own, so that no
    other run recovering at once acts on it; None if another took it first."""
    claimed = path.with_name(path.name + PARTIAL + _token())
    try:
        os.rename(leftover, claimed)
    except FileNotFoundError:
        return None
    return claimed


def recover(path):
    """Cleans up what runs that were killed left beside the output `path`.

    A partial output is removed. An earlier output that was moved aside is
    put back if nothing is at `path`, and removed otherwise. What live runs
    hold is left alone, and so is every name of another form. Several runs
    may recover at once: each leftover is claimed by one of them.

    Returns
    -------
    list of str
        A sentence for each leftover, saying what was done with it.
    """
    path = Path(path)
    done = []
    for leftover in leftovers(path):
        kind, pid = _leftover_parts(path, leftover.name)
        if not _owner_gone(leftover, pid):
            continue
        if kind == "replaced" and not exists(path):
            try:
                _put_new(leftover, path)
            except FileNotFoundError:
                continue  # restored or removed by another run meanwhile
            except FileExistsError:
                pass  # a newer output took its place meanwhile: removed below
            else:
                done.append(f"restored {path} from {leftover}, where a run that was stopped had moved it aside")
                continue
        claimed = _claim(leftover, path)
        if claimed is None:
            continue
        remove(claimed)
        if kind == "partial":
            done.append(f"removed {leftover}, the partial output of a run that was stopped")
        else:
            done.append(f"removed {leftover}, an earlier {path.name} that a stopped run had moved aside")
    return done


def is_marked_store(path):
    """Whether the folder `path` is a zarr store that korvu wrote (`MARK`)."""
    try:
        with open(Path(path) / "zarr.json", encoding="utf-8") as f:
            metadata = json.load(f)
    except (OSError, ValueError):
        return False
    attributes = metadata.get("attributes") if isinstance(metadata, dict) else None
    return isinstance(attributes, dict) and attributes.get(MARK[0]) == MARK[1]


def _what_is_at(path, mode):
    """A few words on what is at `path`, which is not what a run writes there."""
    if stat.S_ISLNK(mode):
        return f"a symbolic link to {os.readlink(path)}"
    if stat.S_ISDIR(mode):
        try:
            names = sorted(os.listdir(path))
        except OSError:
            return "a folder"
        if "zarr.json" in names or ".zarray" in names or ".zgroup" in names:
            try:
                with open(Path(path) / "zarr.json", encoding="utf-8") as f:
                    node = json.load(f).get("node_type", "node")
            except (OSError, ValueError, AttributeError):
                node = "store"
            return f"a zarr {node} that korvu did not write"
        if not names:
            return "an empty folder"
        shown = ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")
        return f"a folder of {len(names)} entr{'y' if len(names) == 1 else 'ies'} ({shown})"
    if not stat.S_ISREG(mode):
        return "neither a file nor a folder"
    return "a file of another kind"


def check_replaceable(path, folder=None):
    """FileExistsError unless what is at `path`, if anything, is what a run
    would have written there and so may be replaced: for a folder output
    (by default, a name ending in ``.zarr``) a zarr store marked as
    korvu's; for a .tif, .tiff, .npy or .png a regular file that starts as
    that kind does; for any other name a regular file. A symbolic link,
    a folder where a file goes and a file of another kind are refused."""
    path = Path(path)
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    suffix = path.suffix.lower()
    folder = suffix == ".zarr" if folder is None else folder
    if folder:
        if stat.S_ISDIR(mode) and is_marked_store(path):
            return
        wanted = "a zarr store that korvu wrote"
    else:
        signatures, wanted = SIGNATURES.get(suffix, (None, "a file"))
        if stat.S_ISREG(mode):
            if signatures is None:
                return
            try:
                with open(path, "rb") as f:
                    head = f.read(8)
            except OSError:
                head = b""
            if head.startswith(signatures):
                return
    raise FileExistsError(f"{path}: overwrite=True replaces only {wanted} there, and this is "
                          f"{_what_is_at(path, mode)}; move it away or give another name")


@contextmanager
def held_signals():
    """Holds back SIGINT, SIGTERM and SIGHUP for the duration of the block
    and delivers them after it, so that putting an output in place is never
    cut in half. Outside the main thread, where no signal handler can be
    set, it does nothing; a signal the process ignores stays ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught = []
    previous = {}
    for signum in STOPPING_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    if caught:
        signal.raise_signal(caught[0])


def _renameat2(source, target, flags):
    """renameat2(2); OSError, with EINVAL or ENOSYS where the system or the
    file system cannot do it."""
    function = getattr(_libc(), "renameat2", None)
    if function is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available")
    if function(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), str(target))


_LIBC: list[ctypes.CDLL] = []


def _libc():
    if not _LIBC:
        _LIBC.append(ctypes.CDLL(None, use_errno=True))
    return _LIBC[0]


CANNOT = (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EPERM, errno.EXDEV)


def _put_new(partial, path):
    """Renames `partial` to `path`, refusing one that appeared there meanwhile."""
    try:
        _renameat2(partial, path, RENAME_NOREPLACE)
        return
    except OSError as err:
        if err.errno == errno.EEXIST:
            raise FileExistsError(f"{path} was written meanwhile by another run") from None
        if err.errno not in CANNOT:
            raise
    if exists(path):
        raise FileExistsError(f"{path} was written meanwhile by another run")
    os.rename(partial, path)


def _swap(partial, path):
    """Puts `partial` at `path` in one step where the file system can; an
    earlier output there is removed."""
    try:
        _renameat2(partial, path, RENAME_EXCHANGE)
    except OSError as err:
        if err.errno == errno.ENOENT and not exists(path):  # no earlier output
            os.rename(partial, path)
            return
        if err.errno not in CANNOT:
            raise
        _move_aside_and_rename(partial, path)
        return
    remove(partial)  # now the earlier output


def _move_aside_and_rename(partial, path):
    if not exists(path):
        os.rename(partial, path)
        return
    aside = path.with_name(path.name + ASIDE + _token())
    fd = _lock_quietly(path)
    try:
        os.rename(path, aside)
        try:
            os.rename(partial, path)
        except BaseException:
            os.rename(aside, path)
            raise
        remove(aside)
    finally:
        _unlock(fd)


def _lock_quietly(path):
    try:
        return _lock(path)
    except OSError:
        return None


def replace(partial, path, overwrite=True):
    """Puts the complete output `partial` in place at `path`.

    With `overwrite`, an output at `path` is replaced; without, an output
    at `path` (written meanwhile by another run) raises FileExistsError and
    `partial` stays where it is."""
    partial, path = Path(partial), Path(path)
    with held_signals():
        phases.reached("renaming")
        if not overwrite:
            _put_new(partial, path)
        elif not os.path.isdir(partial) and not (os.path.isdir(path) and not os.path.islink(path)):
            os.replace(partial, path)
        else:
            _swap(partial, path)


def sync(path):
    """Writes the file at `path`, or every file and folder below the folder
    `path`, to the disk, and then the folder that holds it: what a rename
    then puts in place survives a power cut."""
    path = Path(path)
    if os.path.isdir(path) and not os.path.islink(path):
        for folder, _, files in os.walk(path, topdown=False):
            for name in files:
                _fsync(os.path.join(folder, name))
            _fsync(folder, directory=True)
    else:
        _fsync(path)
    sync_folder(path.parent)


def sync_folder(folder):
    """Writes the entries of `folder` (creations, renames) to the disk."""
    _fsync(folder if str(folder) else ".", directory=True)


def _fsync(path, directory=False):
    fd = os.open(path, (os.O_RDONLY | os.O_DIRECTORY) if directory else os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError as err:
        if err.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):  # a file system that cannot sync it
            raise
    finally:
        os.close(fd)


def partial_for(path, folder=False):
    """Creates, exclusively, a new partial output for `path`: an empty file,
    or an empty folder if `folder`. Returns its path and the lock that marks
    it as this run's (give it to `release`)."""
    path = Path(path)
    while True:
        partial = path.with_name(path.name + PARTIAL + _token())
        try:
            if folder:
                os.mkdir(partial)
            else:
                os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        return partial, _lock_own(partial)


def _lock_own(partial):
    """The lock of a partial output just made, which another run's look at
    leftovers may hold for an instant."""
    for _ in range(1000):
        try:
            return _lock(partial)
        except BlockingIOError:
            time.sleep(0.001)
    return _lock(partial)


def release(lock):
    """Gives up the lock of a partial output made by `partial_for`."""
    _unlock(lock)


@contextmanager
def writing(path, overwrite=False, folder=None):
    """The path of a new partial output to write the output at `path`
    into; put in place when the block ends normally, removed when it raises.

    Parameters
    ----------
    path : str or os.PathLike
    overwrite : bool
        Replace an output at `path`; without it, one there (now or when the
        block ends) raises FileExistsError.
    folder : bool, optional
        Whether the output is a folder; by default, when its name ends in
        ``.zarr``.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> out = pathlib.Path(tempfile.mkdtemp()) / "result.txt"
    >>> with writing(out) as partial:
    ...     _ = partial.write_text("complete")
    >>> out.read_text()
    'complete'
    """
    path = Path(path)
    for sentence in recover(path):  # first: it may put an earlier output back
        warnings.warn(sentence, stacklevel=3)
    refuse_existing([path], overwrite)
    if folder is None:
        folder = path.suffix.lower() == ".zarr"
    if overwrite:
        check_replaceable(path, folder)
    partial, lock = partial_for(path, folder)
    try:
        phases.reached("writing")
        yield partial
        sync(partial)
        replace(partial, path, overwrite)
        sync_folder(path.parent)
    except OSError as err:
        error = _write_error(path, partial, err)  # first: the space the partial output takes tells
        remove(partial)
        if error is err:
            raise
        raise error from err
    except BaseException:
        remove(partial)
        raise
    finally:
        release(lock)
