"""One loop for running a task per item on a pool of threads, in order,
stopping everything at the first failure or Ctrl-C: what segment_many, the
stack tool on threads and the napari plugin run their images through."""

from __future__ import annotations

import contextlib
import threading
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import ContextManager, TypeVar

Item = TypeVar("Item")
Result = TypeVar("Result")


class Stopped(Exception):
    """Raised into the tasks still running once another failed or the run was stopped."""


class Pool:
    """Runs ``task(item)`` for each item on `threads` threads, at most
    ``2 * threads`` items under way, and gives the results in the order of
    the items.

    The first task that raises anything but `Stopped`, a failure to read
    the items, or an interruption of the calling thread (Ctrl-C) sets
    `stop`: the items not started are dropped, the tasks running stop at
    their next `check`, and once no thread runs any more the first failure
    is raised (or the interruption). A `stop` given from outside stops the
    tasks the same way; `run` then raises the `Stopped` of the first item.

    Parameters
    ----------
    threads : int
        The threads of the pool.
    name : str
        The prefix of the threads' names.
    stop : threading.Event, optional
        The event that stops the run; a new one by default.
    waiting : callable, optional
        A context manager to hold while waiting for the threads at the end,
        for instance to hold back signals while a thread could still write.
    """

    def __init__(self, threads: int, name: str = "korvu", stop: threading.Event | None = None,
                 waiting: Callable[[], ContextManager[object]] = contextlib.nullcontext) -> None:
        self.threads = threads
        self.name = name
        self.stop = threading.Event() if stop is None else stop
        self._waiting = waiting
        self._failures: list[BaseException] = []
        self._lock = threading.Lock()

    def check(self) -> None:
        """Raises `Stopped` once the run is to stop; for tasks to call, for
        instance from a progress callback."""
        if self.stop.is_set():
            raise Stopped

    def _task(self, task: Callable[[Item], Result], item: Item) -> Result:
        self.check()
        try:
            return task(item)
        except Stopped:
            raise
        except BaseException as error:
            with self._lock:
                self._failures.append(error)
            self.stop.set()
            raise

    def run(self, task: Callable[[Item], Result], items: Iterable[Item],
            taken: Callable[[Result], object] | None = None) -> list[Result]:
        """The results of ``task(item)`` for each of `items`, in order.
        `items` is read as the threads need more work; ``taken(result)`` is
        called on the calling thread as each result is taken, in order."""
        results: list[Result] = []
        pending: deque[Future[Result]] = deque()
        pool = ThreadPoolExecutor(max_workers=self.threads, thread_name_prefix=self.name)

        def take() -> None:
            result = pending.popleft().result()
            results.append(result)
            if taken is not None:
                taken(result)

        try:
            for item in items:
                pending.append(pool.submit(self._task, task, item))
                while len(pending) >= 2 * self.threads:
                    take()
            while pending:
                take()
        except BaseException:
            self.stop.set()
            for future in pending:
                future.cancel()
            with self._waiting():
                pool.shutdown(wait=True, cancel_futures=True)
            if self._failures:
                raise self._failures[0] from None
            raise
        with self._waiting():
            pool.shutdown(wait=True)
        return results
