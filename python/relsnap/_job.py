"""A background dump or restore in one of the library's job slots.

The Job owns its slot from relsnap_start until close(), which cancels a job still running,
waits for its end, keeps its last progress and its result, and frees the slot; leaving a with
block and garbage collection close it too. Waiting polls the slot's state: the library has no
call that blocks until a job ends.
"""
from __future__ import annotations

import time
from typing import Any, Callable, Dict, Iterator, Optional, TypeVar, Union

from . import _library
from ._answers import DumpResult, Progress, RestoreResult, State, from_answer
from ._errors import error_from

POLL_SECONDS = 0.02
T = TypeVar("T")


class Job:
    """A running or finished dump or restore; made by relsnap.dump() and relsnap.restore()."""

    def __init__(self, slot: int, restore: bool) -> None:
        self._slot: Optional[int] = slot
        self._restore = restore
        self._last: Optional[Progress] = None
        self._result: Optional[Dict[str, Any]] = None

    @property
    def is_restore(self) -> bool:
        """True for a restore, False for a dump."""
        return self._restore

    def _on_slot(self, fn: Callable[[Any, int], T]) -> Optional[T]:
        """fn(library, slot) under the library's lock, None once the slot is freed: a thread
        that reads a Job while another closes it never reaches a slot that is no longer its."""

        def run(lib: Any) -> Optional[T]:
            return None if self._slot is None else fn(lib, self._slot)

        return _library.call(run)

    @property
    def state(self) -> State:
        """The job's state now."""
        got = self._on_slot(lambda lib, slot: lib.relsnap_status(slot))
        if got is None:
            assert self._last is not None
            return self._last.state
        return State(got)

    @property
    def running(self) -> bool:
        """Whether the job is still starting or running."""
        return self.state < State.DONE

    def progress(self) -> Progress:
        """The job's progress now (after close(), its last progress)."""
        got = self._on_slot(lambda lib, slot: _library.answer(lib.relsnap_progress(slot)))
        if got is None:
            assert self._last is not None
            return self._last
        got["state"] = State(got.get("state", State.IDLE))
        self._last = from_answer(Progress, got)
        return self._last

    def follow(self, interval: float = 0.2) -> Iterator[Progress]:
        """Yields the progress every `interval` seconds while the job runs, and once at its end."""
        while True:
            now = self.progress()
            yield now
            if now.finished:
                return
            self.wait(interval)

    def __iter__(self) -> Iterator[Progress]:
        return self.follow()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits for the job to end, at most `timeout` seconds (None: no limit); True if it ended."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.running:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            time.sleep(POLL_SECONDS if left is None else min(POLL_SECONDS, left))
        return True

    def cancel(self) -> None:
        """Asks a running job to stop; it ends within about a second, as cancelled."""
        self._on_slot(lambda lib, slot: lib.relsnap_cancel(slot))

    def result(self, timeout: Optional[float] = None) -> Union[DumpResult, RestoreResult]:
        """Waits for the end and gives the result; raises Error (or a subclass) on failure,
        Cancelled when the job was cancelled, TimeoutError when `timeout` passes first."""
        if self._result is None:
            if not self.wait(timeout):
                raise TimeoutError("the job is still running")
            self._read_end()
        assert self._result is not None
        if not self._result.get("ok"):
            raise error_from(self._result)
        if self._restore:
            return from_answer(RestoreResult, self._result)
        return from_answer(DumpResult, self._result)

    def _read_end(self) -> None:
        """Keeps the result and the last progress of an ended job (one that close() freed has
        them already)."""
        got = self._on_slot(lambda lib, slot: _library.answer(lib.relsnap_result(slot)))
        if got is not None:
            self._result = got
            self.progress()

    def close(self) -> None:
        """Cancels the job if it still runs, waits for its end and frees its slot. Idempotent."""
        if self._slot is None:
            return
        if self.running:
            self.cancel()
            self.wait()

        def free(lib: Any, slot: int) -> None:
            if self._result is None:
                self._read_end()
            lib.relsnap_free(slot)
            self._slot = None

        self._on_slot(free)

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone; nothing to report to
            pass

    def __repr__(self) -> str:
        kind = "restore" if self._restore else "dump"
        where = "closed" if self._slot is None else f"slot {self._slot}"
        return f"<relsnap.Job {kind} {where}>"
