"""Fixtures of the package's tests: the test server that scripts/pg_server started (its facts in
the RELSNAP_TEST_* variables of its env file), and small databases made and dropped through
PostgreSQL's own psql.
"""
from __future__ import annotations

import itertools
import os
import subprocess
from pathlib import Path
from typing import Any, Dict, Iterator

import pytest

REPO = Path(__file__).resolve().parents[2]
_names = itertools.count()


def _server() -> Dict[str, str]:
    if "RELSNAP_TEST_PORT" not in os.environ:
        pytest.skip("no test server: run under scripts/test, or source scripts/pg_server's env")
    return os.environ  # type: ignore[return-value]


@pytest.fixture
def conn() -> Dict[str, Any]:
    """The connection keys of the test server's trust user."""
    env = _server()
    return {"host": env["RELSNAP_TEST_HOST"], "port": int(env["RELSNAP_TEST_PORT"]),
            "user": env["RELSNAP_TEST_TRUST_USER"]}


def psql(conn: Dict[str, Any], database: str, sql: str) -> str:
    """Runs sql with psql and gives its unaligned output."""
    env = _server()
    out = subprocess.run(
        [os.path.join(env["RELSNAP_TEST_PGBIN"], "psql"), "-X", "-q", "-A", "-t",
         "-v", "ON_ERROR_STOP=1", "-h", conn["host"], "-p", str(conn["port"]),
         "-U", conn["user"], "-d", database, "-c", sql],
        check=True, capture_output=True, text=True)
    return out.stdout.strip()


@pytest.fixture
def new_database(conn: Dict[str, Any]) -> Iterator[Any]:
    """Gives a function that names a database not yet made; each is dropped after the test."""
    made = []

    def name() -> str:
        made.append(f"py_{os.getpid()}_{next(_names)}")
        return made[-1]

    yield name
    for db in made:
        psql(conn, "postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


@pytest.fixture
def shop(conn: Dict[str, Any], new_database: Any) -> str:
    """A database of two small tables, 300 and 2 rows."""
    db = new_database()
    psql(conn, "postgres", f"CREATE DATABASE {db}")
    psql(conn, db, "CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 300) g;"
                   "CREATE TABLE notes (body text); INSERT INTO notes VALUES ('a'), (NULL);")
    return db
