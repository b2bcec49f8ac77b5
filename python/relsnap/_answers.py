"""The library's answers as dataclasses: one field per key this version knows, and `extra` for
the keys that a newer library adds (answers only ever gain keys, so nothing is lost).
"""
from __future__ import annotations

import dataclasses
import enum
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Type, TypeVar

T = TypeVar("T")


class State(enum.IntEnum):
    """A job's state, as relsnap_status gives it."""

    IDLE = 0
    STARTING = 1
    RUNNING = 2  # dumping or restoring
    DONE = 3
    CANCELLED = 4
    FAILED = 5


def from_answer(cls: Type[T], answer: Dict[str, Any], **fixed: Any) -> T:
    """An instance of dataclass `cls` from an answer: its keys by field name, the rest in extra."""
    names = {f.name for f in dataclasses.fields(cls)}  # type: ignore[arg-type]
    values = {k: v for k, v in answer.items() if k in names and k != "extra"}
    values.update(fixed)
    values["extra"] = {k: v for k, v in answer.items() if k not in names and k != "ok"}
    return cls(**values)


@dataclass(frozen=True)
class ConnectionInfo:
    """What relsnap.test_connection() found: the server's version and the TLS protocol in use."""

    server_version: str
    tls: Optional[str] = None  # e.g. "TLSv1.3"; None without TLS
    extra: Dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Database:
    """A database that is not a template."""

    name: str
    extra: Dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Table:
    """A table of `public`, with the server's row estimate and its total size in bytes."""

    name: str
    rows: int = 0
    data_bytes: int = 0
    extra: Dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Progress:
    """A snapshot of a job's progress (see README's answer table for each count)."""

    state: State
    table: str = ""
    tables_done: int = 0
    tables_total: int = 0
    rows_written: int = 0
    bytes_written: int = 0
    bytes_total: int = 0
    elapsed_ms: int = 0
    compressed_bytes: Optional[int] = None  # compressed dumps only
    rows_estimate: Optional[int] = None  # dumps, once the catalog is read
    bytes_estimate: Optional[int] = None
    extra: Dict[str, Any] = field(default_factory=dict)

    @property
    def finished(self) -> bool:
        """Whether the job has ended (done, cancelled or failed)."""
        return self.state >= State.DONE


@dataclass(frozen=True)
class DumpResult:
    """The result of a finished dump."""

    out_path: str
    tables: int = 0
    rows: int = 0
    bytes: int = 0  # bytes of the script, compressed or not
    elapsed_ms: int = 0
    compressed_bytes: Optional[int] = None  # bytes of the file, for a compressed dump
    large_objects: int = 0  # the database's large objects, which are not dumped
    not_dumped: List[Dict[str, Any]] = field(default_factory=list)
    jobs: Optional[int] = None  # connections that read rows, when more than one was asked for
    extra: Dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class RestoreResult:
    """The result of a finished restore."""

    in_path: str
    statements: int = 0
    rows: int = 0
    bytes: int = 0  # bytes of the file
    elapsed_ms: int = 0
    extra: Dict[str, Any] = field(default_factory=dict)
