"""The pool loop that segment_many, the stack tool and the napari plugin
share, where their own tests cannot show it: a failure of a later item
while an earlier one still runs, a stop from outside, and the waiting for
every thread before the call returns. (Order, Ctrl-C and the items not
started after a failure are tested through segment_many.)"""

import threading
import time

import pytest

from korvu._pool import Pool, Stopped


def waits_for_stop(pool, ended):
    """A task that runs until the pool stops, then records that it ended."""
    def task(item):
        try:
            while True:
                pool.check()
                time.sleep(0.001)
        finally:
            time.sleep(0.05)  # ends well after the stop, so that a return before it shows
            ended.append(item)
    return task


@pytest.mark.parametrize("outside", [False, True], ids=["a-later-item-fails", "stopped-from-outside"])
def test_a_stop_ends_every_task_before_the_first_failure_or_stopped_is_raised(outside):
    stop = threading.Event()
    pool = Pool(3, stop=stop)
    ended = []
    waiting = waits_for_stop(pool, ended)

    def task(item):
        if item == 1:
            if outside:
                stop.set()
                return "one"
            raise ValueError("item 1")
        return waiting(item)

    with pytest.raises(Stopped if outside else ValueError):
        pool.run(task, range(2))
    assert ended == [0]


def test_results_come_in_order_and_are_taken_as_they_come():
    taken = []
    pool = Pool(4)
    results = pool.run(lambda k: (time.sleep(0.002 * (8 - k)), k * k)[1], range(8), taken.append)
    assert results == taken == [k * k for k in range(8)]
