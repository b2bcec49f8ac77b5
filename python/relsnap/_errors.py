"""The exceptions that failures of the library raise, chosen from its failure answer.

A failure answer is {"ok":false,"error":TEXT} and, when the server reported the failure, its
SQLSTATE, DETAIL and HINT as "sqlstate", "detail" and "hint". The text is always the library's
own, unchanged.
"""
from __future__ import annotations

import builtins
import re
from typing import Any, Dict, Optional


class Error(Exception):
    """A failure that the library reported, with its text, and the server's fields if any."""

    def __init__(self, message: str, answer: Optional[Dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.message = message
        self.answer: Dict[str, Any] = dict(answer or {})
        self.sqlstate: Optional[str] = self.answer.get("sqlstate")
        self.detail: Optional[str] = self.answer.get("detail")
        self.hint: Optional[str] = self.answer.get("hint")


class ServerError(Error):
    """The server refused a statement or the login; `sqlstate` says which error it was."""


class ConnectionError(Error, builtins.ConnectionError):  # noqa: A001
    """The server could not be reached, the connection could not be set up, or it was lost.

    Also a built-in ConnectionError (an OSError), so that either name catches it.
    """


class Cancelled(Error):
    """The job was cancelled (by Job.cancel(), or by leaving its with block)."""


# The severity that begins a server's message, after a restore's "line N: ".
_SERVER_TEXT = re.compile(r"^(line \d+: )?(ERROR|FATAL|PANIC): ")
# The beginnings of the texts of a connection that could not be set up or was lost.
_CONNECTION_TEXTS = (
    "connection to server",
    "connect failed",
    "cannot resolve host",
    "could not translate host name",
    "timeout expired",
    "socket",
    "SSL",
    "certificate verify failed",
    "server closed",
    "fe_sendauth",
    "received invalid response to SSL negotiation",
    "received unencrypted data after SSL response",
    "server does not support SSL",
    "channel binding required",
    "server requested",
    "server did not request authentication",
    "server signature mismatch",
    "server nonce mismatch",
    "unsupported auth method",
)


def error_from(answer: Dict[str, Any]) -> Error:
    """The exception for a failure answer."""
    text = str(answer.get("error", "unknown failure"))
    if text == "cancelled":
        return Cancelled(text, answer)
    if answer.get("sqlstate") or _SERVER_TEXT.match(text):
        return ServerError(text, answer)
    if text.startswith(_CONNECTION_TEXTS):
        return ConnectionError(text, answer)
    return Error(text, answer)
