"""The Python package against the test server: listings, a dump and a restore followed through
their progress, cancelling (by call and by leaving a with block), failures as exceptions with
the server's SQLSTATE, and keyword arguments checked against the keys the library reads.
"""
from __future__ import annotations

import builtins
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
from typing import Any, Callable, Dict

import pytest

import relsnap
from conftest import REPO, psql


def test_listings(conn: Dict[str, Any], shop: str) -> None:
    info = relsnap.test_connection(**conn)
    assert re.match(r"\d+", info.server_version)
    assert relsnap.Database(name=shop) in relsnap.databases(**conn)
    listed = relsnap.tables(database=shop, **conn)
    assert [t.name for t in listed] == ["items", "notes"]
    assert all(isinstance(t.data_bytes, int) and t.data_bytes > 0 for t in listed)


def test_dump_and_restore_follow_progress(conn: Dict[str, Any], shop: str, new_database: Any,
                                          tmp_path: Any) -> None:
    script = tmp_path / "shop.sql"
    with relsnap.dump(script, database=shop, rows_per_insert=7, **conn) as job:
        seen = list(job)
        done = job.result()
    assert isinstance(done, relsnap.DumpResult)
    assert (done.tables, done.rows, done.out_path) == (2, 302, str(script))
    assert seen[-1].state == relsnap.State.DONE and seen[-1].rows_written == 302
    assert all(p.state < relsnap.State.DONE for p in seen[:-1])
    rows = [p.rows_written for p in seen]
    assert rows == sorted(rows)
    assert script.stat().st_size == done.bytes

    target = new_database()
    with relsnap.restore(script, database=target, create_database=True, **conn) as job:
        seen = list(job)
        back = job.result()
    assert isinstance(back, relsnap.RestoreResult)
    assert back.rows == 302 and back.bytes == script.stat().st_size and back.statements > 0
    assert seen[-1].state == relsnap.State.DONE and seen[-1].bytes_written == back.bytes
    assert psql(conn, target, "SELECT count(*), sum(id) FROM items") == "300|45150"
    assert psql(conn, target, "SELECT count(*), count(body) FROM notes") == "2|1"


@pytest.mark.parametrize("how", ["cancel", "leave_block"])
def test_cancel_a_dump_that_waits_for_a_lock(conn: Dict[str, Any], shop: str, tmp_path: Any,
                                             how: str) -> None:
    env = os.environ
    holder = subprocess.Popen(
        [os.path.join(env["RELSNAP_TEST_PGBIN"], "psql"), "-X", "-q", "-A", "-t",
         "-h", conn["host"], "-p", str(conn["port"]), "-U", conn["user"], "-d", shop],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdin and holder.stdout
        holder.stdin.write("BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE; SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        script = tmp_path / "never.sql"
        app = f"py_cancel_{how}"
        job = relsnap.dump(script, database=shop, application_name=app, **conn)
        with job:
            waiting = f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'" \
                      " AND wait_event_type = 'Lock'"
            for _ in range(500):  # bounded: until the dump waits on the held lock
                if psql(conn, "postgres", waiting) == "1" or not job.running:
                    break
            assert job.running
            if how == "cancel":
                job.cancel()
                assert job.wait(30)
        with pytest.raises(relsnap.Cancelled) as raised:
            job.result()
        assert raised.value.message == "cancelled"
        assert job.state == relsnap.State.CANCELLED and "closed" in repr(job)
        assert not script.exists()
        gone = f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'"
        for _ in range(500):
            if psql(conn, "postgres", gone) == "0":
                break
        assert psql(conn, "postgres", gone) == "0"
    finally:
        holder.communicate("ROLLBACK;\n")


def _restore_of(sql: str) -> Callable[[Dict[str, Any], str, Any], Any]:
    def run(conn: Dict[str, Any], db: str, tmp_path: Any) -> Any:
        path = tmp_path / "bad.sql"
        path.write_text(sql)
        return relsnap.restore(path, database=db, **conn).result(60)
    return run


FAILURES = [
    # (case, call, exception, text that the message holds, SQLSTATE)
    ("missing table", _restore_of("SELECT 1;\nSELECT * FROM no_such_table;\n"),
     relsnap.ServerError, "no_such_table", "42P01"),
    ("syntax", _restore_of("SELEC 1;\n"), relsnap.ServerError, "syntax error", "42601"),
    ("wrong password", lambda c, db, _: relsnap.test_connection(
        **dict(c, user=os.environ["RELSNAP_TEST_PASSWORD_USER"], password="not-it")),
     relsnap.ServerError, "password authentication failed", "28P01"),
    ("no such database", lambda c, db, _: relsnap.tables(**dict(c, database=db + "_none")),
     relsnap.ServerError, "does not exist", "3D000"),
    ("nothing listens", lambda c, db, _: relsnap.test_connection(
        **dict(c, port=1, connect_timeout=5)), relsnap.ConnectionError, "", None),
    ("library refusal", lambda c, db, _: relsnap.tables(**dict(c, port=70000)),
     relsnap.Error, "invalid config json", None),
]


@pytest.mark.parametrize("case,call,kind,text,sqlstate", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_raise_with_the_servers_fields(conn: Dict[str, Any], shop: str, tmp_path: Any,
                                                case: str, call: Any, kind: type, text: str,
                                                sqlstate: Any) -> None:
    with pytest.raises(relsnap.Error) as raised:
        call(conn, shop, tmp_path)
    e = raised.value
    assert type(e) is kind, f"{case}: {type(e).__name__}: {e.message}"
    assert isinstance(e, builtins.ConnectionError) == (kind is relsnap.ConnectionError)
    assert text in e.message and str(e) == e.message
    if "sqlstate" in e.answer or sqlstate is None:  # libraries before the key lack it
        assert e.sqlstate == sqlstate


@pytest.mark.parametrize("call,keys", [
    (relsnap.test_connection, {"hots": "127.0.0.1"}),
    (relsnap.databases, {"passwd": "x"}),
    (relsnap.tables, {"datbase": "shop"}),
    (lambda **k: relsnap.dump("x.sql", **k), {"jbos": 2}),
    (lambda **k: relsnap.dump("x.sql", **k), {"in_path": "x.sql"}),
    (lambda **k: relsnap.restore("x.sql", **k), {"out_path": "y.sql"}),
    (lambda **k: relsnap.restore("x.sql", **k), {"single_transation": False}),
])
def test_a_wrong_keyword_is_a_type_error(conn: Dict[str, Any], tmp_path: Any, monkeypatch: Any,
                                         call: Any, keys: Dict[str, Any]) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=repr(next(iter(keys)))):
        call(**conn, **keys)
    assert not os.listdir(tmp_path)  # nothing started


def test_every_key_the_library_reads_is_a_keyword(conn: Dict[str, Any]) -> None:
    source = (REPO / "src" / "interface" / "config.cpp").read_text()
    keys = re.findall(r'^\s*\{"(\w+)", KIND_', source, re.M)
    assert len(keys) > 20
    assert [k for k in keys if not relsnap._library.reads_key(k)] == []


def test_dsn_needs_a_library_that_reads_it(conn: Dict[str, Any]) -> None:
    dsn = f"host={conn['host']} port={conn['port']} user={conn['user']}"
    if relsnap._library.reads_key("dsn"):
        assert relsnap.test_connection(dsn=dsn).server_version
    else:
        with pytest.raises(TypeError, match="dsn"):
            relsnap.test_connection(dsn=dsn)


def test_versions_agree() -> None:
    project = re.search(r"project\(relsnap VERSION ([\d.]+)",
                        (REPO / "CMakeLists.txt").read_text())
    package = re.search(r'^version = "([\d.]+)"', (REPO / "python" / "pyproject.toml").read_text(),
                        re.M)
    assert project and package
    assert project.group(1) == package.group(1) == relsnap.__version__
    assert relsnap.library_version() == "vintrel-relsnap " + project.group(1)


def _loads(tmp_path: Any, place: str, env: Dict[str, str]) -> subprocess.CompletedProcess:
    """Imports the package from `place` in a fresh interpreter and prints the library it loads."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import relsnap\n"
            "try:\n    relsnap.library_version(); print(relsnap._library.library()._name)\n"
            "except OSError as e:\n    print('OSError', e)\n")
    return subprocess.run([sys.executable, "-c", code, place], capture_output=True, text=True,
                          env=dict(env, PYTHONDONTWRITEBYTECODE="1"), cwd=tmp_path, check=True)


def test_where_the_library_is_found(tmp_path: Any) -> None:
    built = os.environ.get("RELSNAP_LIBRARY")
    if not built or not os.path.exists(built):
        pytest.skip("RELSNAP_LIBRARY does not name the built library")
    installed = os.path.dirname(os.path.dirname(relsnap.__file__))
    beside = tmp_path / "beside"
    shutil.copytree(os.path.dirname(relsnap.__file__), beside / "relsnap")
    shutil.copy(built, beside / "relsnap" / "vintrel-relsnap.so")
    zlib = ctypes.util.find_library("z") or "libz.so.1"  # a library, but not this one
    base = {k: v for k, v in os.environ.items() if k not in ("RELSNAP_LIBRARY", "LD_LIBRARY_PATH")}
    cases = [
        # (package folder, RELSNAP_LIBRARY, what the child prints)
        (installed, built, built),
        (str(beside), built, str(beside / "relsnap" / "vintrel-relsnap.so")),
        (installed, zlib, "OSError " + zlib + ": the library has no function relsnap_version"),
    ]
    in_system = any(os.path.exists(os.path.join(d, "vintrel-relsnap.so"))
                    for d in ("/lib", "/usr/lib", "/usr/local/lib", "/usr/lib/x86_64-linux-gnu"))
    if not in_system:  # else the loader's path finds that one
        cases.append((installed, "/nonexistent/lib.so",
                      "OSError cannot load vintrel-relsnap.so (set RELSNAP_LIBRARY to its path): "
                      "RELSNAP_LIBRARY=/nonexistent/lib.so: no such file; "))
    for place, named, expected in cases:
        out = _loads(tmp_path, place, dict(base, RELSNAP_LIBRARY=named)).stdout.strip()
        assert out.startswith(expected), (place, named, out)
