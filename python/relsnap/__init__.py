"""relsnap for Python: test PostgreSQL connections, list databases and tables, and run
background dumps (plain SQL scripts) and restores, through vintrel-relsnap.so and ctypes.

Every call takes the configuration document's keys as keyword arguments (host, port, user,
password, database, out_path, schemas, jobs, compression, ...; see README). A keyword that the
loaded library does not read is a TypeError, never ignored; None leaves a key out.

    import relsnap
    with relsnap.dump("shop.sql", user="alice", database="shop") as job:
        for p in job:
            print(p.rows_written, p.bytes_written)
        print(job.result().rows)

The library is loaded on first use: vintrel-relsnap.so beside this package, else the file named
by RELSNAP_LIBRARY, else the one the system's loader finds by name.
"""
from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Mapping, Tuple, Union

from . import _library
from ._answers import (
    ConnectionInfo,
    Database,
    DumpResult,
    Progress,
    RestoreResult,
    State,
    Table,
    from_answer,
)
from ._errors import Cancelled, ConnectionError, Error, ServerError, error_from
from ._job import Job

__all__ = [
    "Cancelled", "ConnectionError", "ConnectionInfo", "Database", "DumpResult", "Error", "Job",
    "Progress", "RestoreResult", "ServerError", "State", "Table", "databases", "dump",
    "library_version", "restore", "tables", "test_connection",
]
__version__ = "1.0.0"


def _document(call: str, keys: Mapping[str, Any], refused: Tuple[str, ...] = ()) -> bytes:
    """The configuration document of keyword arguments, each checked against the library."""
    doc: Dict[str, Any] = {}
    for key, value in keys.items():
        if key in refused or not _library.reads_key(key):
            if key == "dsn":
                raise TypeError(
                    f"{call}() got dsn=, which needs a vintrel-relsnap.so that reads connection"
                    " strings (the loaded one does not)"
                )
            raise TypeError(f"{call}() got an unexpected keyword argument {key!r}")
        if value is None:
            continue
        doc[key] = os.fspath(value) if isinstance(value, os.PathLike) else value
    return json.dumps(doc).encode("utf-8")


def _synchronous(name: str, doc: bytes) -> Dict[str, Any]:
    """Runs a synchronous call; its answer, or the exception for its failure."""

    def run(lib: Any) -> Dict[str, Any]:
        got = _library.answer(getattr(lib, name)(doc))
        lib.relsnap_release_answer()
        return got

    got = _library.call(run)
    if not got.get("ok"):
        raise error_from(got)
    return got


def library_version() -> str:
    """The loaded library's version text, e.g. "vintrel-relsnap 1.0.0"."""
    return _library.call(lambda lib: lib.relsnap_version().decode("utf-8"))


def test_connection(**keys: Any) -> ConnectionInfo:
    """Connects, reads the server's version and the TLS in use, and disconnects."""
    got = _synchronous("relsnap_test_connection", _document("test_connection", keys))
    return from_answer(ConnectionInfo, got)


test_connection.__test__ = False  # type: ignore[attr-defined]  # not a test, for pytest


def databases(**keys: Any) -> List[Database]:
    """The databases that are not templates, in name order."""
    got = _synchronous("relsnap_list_databases", _document("databases", keys))
    return [Database(name=n) for n in got.get("databases", [])]


def tables(**keys: Any) -> List[Table]:
    """The ordinary tables of `public` in `database`, in name order, with estimates."""
    got = _synchronous("relsnap_list_tables", _document("tables", keys))
    return [from_answer(Table, t) for t in got.get("tables", [])]


def _start(call: str, keys: Mapping[str, Any], refused: Tuple[str, ...], restore: bool) -> Job:
    doc = _document(call, keys, refused)

    def run(lib: Any) -> Tuple[int, str]:
        slot = lib.relsnap_start(doc)
        return slot, (lib.relsnap_last_error() or b"").decode("utf-8", "replace")

    slot, text = _library.call(run)
    if slot < 0:
        raise error_from({"ok": False, "error": text})
    return Job(slot, restore)


def dump(out_path: Union[str, "os.PathLike[str]"], **keys: Any) -> Job:
    """Starts a background dump of `database` into the script `out_path`; returns its Job."""
    # A dump does not read in_path: given here, it would be ignored.
    return _start("dump", dict(keys, out_path=out_path), ("in_path",), restore=False)


def restore(in_path: Union[str, "os.PathLike[str]"], **keys: Any) -> Job:
    """Starts a background restore of the script `in_path` into `database`; returns its Job."""
    # out_path would make the library start a dump instead.
    return _start("restore", dict(keys, in_path=in_path), ("out_path",), restore=True)

