"""Finds and loads vintrel-relsnap.so, declares its C calls for ctypes, and serialises them.

The library wants its synchronous calls, relsnap_start and relsnap_free made from one thread at
a time, and its answers stay valid only until the next such call: every call goes through
`call()`, under one lock, and every answer is copied into Python before the lock is released.
"""
from __future__ import annotations

import ctypes
import json
import os
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, TypeVar

LIBRARY_NAME = "vintrel-relsnap.so"

_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None
_read_keys: Dict[str, bool] = {}

T = TypeVar("T")


def candidates() -> List[str]:
    """The places looked at, in order: beside the package, RELSNAP_LIBRARY, the loader's path."""
    here = Path(__file__).resolve().parent
    places = [str(here / LIBRARY_NAME), str(here.parent / LIBRARY_NAME)]
    named = os.environ.get("RELSNAP_LIBRARY")
    if named:
        places.append(named)
    places.append(LIBRARY_NAME)  # by name: LD_LIBRARY_PATH, the loader's cache, /usr/lib
    return places


def _declare(lib: ctypes.CDLL) -> None:
    text, i32, void = ctypes.c_char_p, ctypes.c_int32, None
    """Declares the calls' types; OSError when the file lacks one of them."""
    for name, res, args in (
        ("relsnap_version", text, []),
        ("relsnap_last_error", text, []),
        ("relsnap_test_connection", text, [text]),
        ("relsnap_list_databases", text, [text]),
        ("relsnap_list_tables", text, [text]),
        ("relsnap_release_answer", void, []),
        ("relsnap_start", i32, [text]),
        ("relsnap_status", i32, [i32]),
        ("relsnap_progress", text, [i32]),
        ("relsnap_result", text, [i32]),
        ("relsnap_cancel", void, [i32]),
        ("relsnap_free", void, [i32]),
    ):
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise OSError(f"{lib._name}: the library has no function {name}") from None
        fn.restype = res
        fn.argtypes = args


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use; OSError names every place tried."""
    global _lib
    with _lock:
        if _lib is None:
            tried = []
            named = os.environ.get("RELSNAP_LIBRARY")
            for place in candidates():
                if os.sep in place and not os.path.exists(place):
                    if place == named:
                        tried.append(f"RELSNAP_LIBRARY={place}: no such file")
                    continue
                try:
                    lib = ctypes.CDLL(place)
                except OSError as e:
                    tried.append(str(e))
                    continue
                _declare(lib)
                _lib = lib
                break
            else:
                raise OSError(
                    f"cannot load {LIBRARY_NAME} (set RELSNAP_LIBRARY to its path): "
                    + "; ".join(tried or [LIBRARY_NAME + ": not found"])
                )
        return _lib


def call(fn: Callable[[ctypes.CDLL], T]) -> T:
    """Runs fn(library) under the library's lock; fn copies whatever answer it reads."""
    lib = library()
    with _lock:
        return fn(lib)


def answer(raw: Optional[bytes]) -> Dict[str, Any]:
    """An answer document as a dict (answers are valid UTF-8 JSON objects)."""
    if raw is None:
        return {"ok": False, "error": "no answer"}
    return json.loads(raw.decode("utf-8"))


def reads_key(key: str) -> bool:
    """Whether the loaded library reads configuration key `key`.

    The library accepts any key and ignores the ones it does not know; it refuses a key it
    knows when the value has the wrong type. A document holding only `key` with a value that no
    kind of key accepts (an array of arrays) is refused naming the key exactly when the library
    reads it; the connection test reads its document before it connects, so nothing is sent.
    """
    with _lock:
        known = _read_keys.get(key)
        if known is None:
            probe = json.dumps({key: [[]]}).encode()
            got = call(lambda lib: answer(lib.relsnap_test_connection(probe)))
            text = str(got.get("error", ""))
            known = text.startswith("invalid config json: " + json.dumps(key))
            _read_keys[key] = known
        return known
