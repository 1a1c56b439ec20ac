"""The results database on SQLite and on a real PostgreSQL 15 server (a throwaway cluster):
URLs and passwords, times in UTC, writes that a retry cannot double (and retries driven by
real failures), leases of running runs, what made a run, the import of JSON records, a newer
schema, and what the station and report roles may do."""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
import sqlalchemy as sa

import station
from station import db
from station.measurements import Result, Verdict
from testkit import SOURCE, program_env
from testkit.pgcluster import PgCluster
from station.records import (LEASE_S, DbRecords, FinishedRun, JsonRecords, LeaseKeeper,
                             Recorder, RunStart, Spool, close_stale, main, measurement_row)
from testkit.stations import TOOL, good_sim as start_sim, station_command

SECRET = "Tr0ub4dor&3-never-shown"
DATABASES = itertools.count()
PG_PASSWORD_USER = "line_op"


@pytest.fixture(scope="module")
def pg():
    with PgCluster(password_users=(PG_PASSWORD_USER,)) as cluster:
        db.migrate(db.connect(cluster.create_database()))
        cluster.create_user("station_a", "mcu_station")
        cluster.create_user("station_b", "mcu_station")
        cluster.create_user("reporter", "mcu_report")
        cluster.create_user(PG_PASSWORD_USER, "mcu_station", password=SECRET)
        yield cluster


@pytest.fixture(params=["sqlite", "postgresql"])
def engine(request, tmp_path):
    """A fresh migrated database: an SQLite file, or a database on the cluster that a
    station user writes into."""
    if request.param == "sqlite":
        url = f"sqlite:///{tmp_path}/results.sqlite"
    else:
        pg = request.getfixturevalue("pg")
        name = f"t{next(DATABASES)}"
        db.migrate(db.connect(pg.create_database(name)))
        url = pg.url("station_a", dbname=name)
    engine = db.open_db(url)
    yield engine
    engine.dispose()


START = datetime(2026, 12, 6, 21, 41, 18, 250000, tzinfo=timezone(timedelta(hours=2)))


def run_start(uid: str, station: str = "st1", started_at: datetime = START) -> RunStart:
    return RunStart(run_uid=uid, station=station, product="mcu-board",
                    limits_file="limits/mcu_board.yaml", limits_sha256="ab" * 32,
                    started_at=started_at)


def result(name: str, value, verdict=Verdict.PASS, limits=None, unit=None) -> Result:
    return Result(name, name.replace("_", " "), value, unit, limits or {}, verdict)


PLAN = (result("firmware_version", 7, limits={"min": 7}),
        result("serial_number", "0c2205435900", limits={"pattern": "[0-9a-f]{12}"}),
        result("mains_voltage", 230.5, limits={"min": 207.0, "max": 253.0}, unit="V"),
        result("ir_send", None, Verdict.NOT_RUN, limits={"equals": "success"}))


def finished(start: RunStart, results=PLAN, **more) -> FinishedRun:
    fields = dict(board_ready_s=None, steps_s=None, duration_s=20.0)
    return FinishedRun(product=start.product, limits_file=start.limits_file,
                       station=start.station, transport=None, start=start.started_at,
                       end=start.started_at + timedelta(seconds=20), results=tuple(results),
                       unrecognised=(), **{**fields, **more})


def bare_run(uid: str):
    """A run row as a station before leases wrote it: no lease, no verdict."""
    return sa.insert(db.runs).values(run_uid=uid, station="st1", product="p", limits_file="l",
                                     limits_sha256="0" * 64, started_at=START)


def rows(engine, table: sa.Table, *where) -> list[dict]:
    with engine.connect() as conn:
        return [dict(r._mapping) for r in conn.execute(sa.select(table).where(*where)
                                                       .order_by(*table.primary_key))]


# -- URLs -------------------------------------------------------------------------------------

PASSWORD = "a password does not belong in the URL"


@pytest.mark.parametrize("url, why", [
    (f"postgresql://op:{SECRET}@/results?host=/run/db", PASSWORD),
    (f"postgresql+psycopg2://op:{SECRET}@dbhost:5433/results", PASSWORD),
    (f"postgresql://op@/results?host=/run/db&password={SECRET}", PASSWORD),
    (f"sqlite:///results.sqlite?password={SECRET}", PASSWORD),
    (f"postgresql:///results?service=line1&PassWord={SECRET}", PASSWORD),
    (f"postgresql:///results?sslpassword={SECRET}", PASSWORD),
    (f"postgresql:///?dsn=host%3D/run/db%20password%3D{SECRET}%20dbname%3Dresults", PASSWORD),
    (f"postgresql:///?dsn=host=/run/db+user=op+password+=+{SECRET}", PASSWORD),
    (f"postgresql:///?dsn=postgresql://op:{SECRET}@dbhost/results", PASSWORD),
    ("mysql://op@h/results", "SQLite or PostgreSQL only"),
    ("postgresql+pg8000://op@h/results", "psycopg2"),
    ("results.sqlite", "not a database URL"),
])
def test_a_password_in_the_url_or_another_server_is_refused_without_repeating_it(url, why):
    with pytest.raises(db.DbError, match=why) as refused:
        db.parse_url(url)
    message = str(refused.value)
    assert "Tr0ub4dor" not in message and "never" not in message
    assert "Tr0ub4dor" not in db.shown(url)
    if why == PASSWORD:
        assert ".pgpass" in message and "PGPASSFILE" in message and "service file" in message


def test_urls_in_messages_hide_the_password_and_a_station_given_one_does_not_start(tmp_path):
    assert db.shown(f"postgresql://op:{SECRET}@h/results") == "postgresql://op:***@h/results"
    assert db.shown("not a url") == "(not a database URL)"
    assert db.parse_url("postgresql:///results?service=line1").query == {"service": "line1"}
    done = run_station(tmp_path, f"postgresql://op:{SECRET}@/results")
    assert done.returncode == 2, done.stdout  # the station did not start: nothing ran
    assert PASSWORD in done.stdout
    assert SECRET not in done.stdout
    assert not (tmp_path / "reports").exists()


def voltage_only(tmp_path: Path) -> Path:
    limits = tmp_path / "product.yaml"
    limits.write_text("product: p\nmains:\n  voltage: {min: 207, max: 253, unit: V}\n")
    return limits


def run_station(tmp_path: Path, url: str, name: str = "ci", env=None, timeout=60):
    """The station on voltage_only's plan, its output and errors as one text."""
    return subprocess.run(station_command(tmp_path, url, voltage_only(tmp_path), name),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, env=env or program_env())


def test_a_pgpass_login_works_and_its_password_goes_nowhere(pg, tmp_path):
    # As a line sets its stations up: the server, database and user in a service file, the
    # password in a .pgpass file, and only the service's name on the command line.
    services = tmp_path / "pg_service.conf"
    services.write_text(f"[line1]\nhost={pg.folder}\nport=5432\ndbname=results\n"
                        f"user={PG_PASSWORD_USER}\n")
    url = "postgresql:///?service=line1"
    env = {**program_env(), "PGSERVICEFILE": str(services),
           "PGPASSFILE": str(tmp_path / "no-such-pgpass")}
    env.pop("PGPASSWORD", None)
    # Without the password the server refuses the user: the login really is by password.
    refused = run_station(tmp_path, url, "pw", env)
    assert refused.returncode == 2, refused.stdout
    assert "password authentication failed" in refused.stdout or \
        "no password supplied" in refused.stdout
    assert "Traceback" not in refused.stdout

    pgpass = tmp_path / "pgpass"
    pgpass.write_text(f"{pg.folder}:*:results:{PG_PASSWORD_USER}:{SECRET}\n")
    pgpass.chmod(0o600)
    env["PGPASSFILE"] = str(pgpass)
    sim = start_sim(tmp_path / "board")
    try:
        done = run_station(tmp_path, url, "pw", env, timeout=120)
    finally:
        sim.kill()
    assert done.returncode == 0, done.stdout
    [run] = [r for r in rows(db.connect(pg.url()), db.runs) if r["station"] == "pw"]
    assert (run["db_user"], run["verdict"]) == (PG_PASSWORD_USER, "pass")
    # What made the run, and its times, as its JSON record has them.
    limits = voltage_only(tmp_path).read_bytes()
    [record] = [json.loads(p.read_text()) for p in (tmp_path / "reports").glob("*.json")]
    assert run["tool_version"] == "sha256:" + hashlib.sha256(Path(TOOL).read_bytes()).hexdigest()
    assert run["station_version"] == station.version()
    assert run["limits_sha256"] == hashlib.sha256(limits).hexdigest()
    assert [(t["sha256"], t["text"]) for t in rows(db.connect(pg.url()), db.limits_texts)] \
        == [(run["limits_sha256"], limits.decode())]
    keys = ("run_uid", "tool_version", "station_version", "limits_sha256", "duration_s",
            "board_ready_s", "steps_s", "tool_s")
    assert [record[k] for k in keys] == [run[k] for k in keys]
    assert run["steps_s"] > 0 and run["lease_until"] > run["started_at"]
    # The station's own folder brought in again: the run is in already.
    assert main(["import", str(tmp_path / "reports"), "--db", pg.url()]) == 0
    assert len(rows(db.connect(pg.url()), db.runs, db.runs.c.station == "pw")) == 1
    written = [done.stdout] + [p.read_text(errors="replace")
                               for p in tmp_path.rglob("*") if p.is_file() and p != pgpass]
    assert [t for t in written if SECRET in t] == []
    dump = pg.sql("SELECT string_agg(r::text, ' ') FROM runs r", "results") + \
        pg.sql("SELECT string_agg(m::text, ' ') FROM measurements m", "results")
    assert SECRET not in repr(dump)


# -- what a run leaves ------------------------------------------------------------------------

def test_a_run_as_it_goes_its_times_in_utc_and_writes_retried_after_a_lost_reply(engine):
    start = run_start("r1")
    record = DbRecords(engine, start)
    [run] = rows(engine, db.runs)
    assert (run["verdict"], run["board_id"], run["ended_at"]) == (None, None, None)
    assert outcomes(engine, None) == {"r1": db.RUNNING}  # its lease, just taken, holds
    for position, r in enumerate(PLAN[:3], 1):
        record.measured(position, r)
        record.measured(position, r)  # the commit went through, its reply did not
    again = DbRecords(engine, start)  # the run row's insert retried
    assert again.run_id == record.run_id
    [run] = rows(engine, db.runs)
    [board] = rows(engine, db.boards)
    assert (run["board_id"], run["firmware_version"]) == (board["id"], "7")
    assert board["serial_number"] == "0c2205435900"
    kept = rows(engine, db.measurements)
    assert [(m["position"], m["name"], m["value_num"], m["value_text"], m["verdict"])
            for m in kept] == [(1, "firmware_version", 7.0, None, "pass"),
                               (2, "serial_number", None, "0c2205435900", "pass"),
                               (3, "mains_voltage", 230.5, None, "pass")]
    assert (kept[2]["low"], kept[2]["high"], kept[2]["unit"]) == (207.0, 253.0, "V")
    assert json.loads(kept[1]["limits"]) == {"pattern": "[0-9a-f]{12}"}
    assert kept[1]["low"] is None and kept[0]["low"] == 7.0

    record(finished(start))  # a measurement not run: the run fails
    [run] = rows(engine, db.runs)
    assert run["verdict"] == "fail"
    # Times are kept in UTC and read back as UTC.
    assert run["started_at"] == START and run["started_at"].utcoffset() == timedelta(0)
    assert run["ended_at"] - run["started_at"] == timedelta(seconds=20)
    assert board["first_seen"] == START and board["first_seen"].tzinfo == timezone.utc
    with engine.connect() as conn:  # what another reader sees, without our types
        stored = conn.execute(sa.text("SELECT started_at FROM runs")).scalar_one()
    if engine.dialect.name == "sqlite":
        assert stored.startswith("2026-12-06 19:41:18.250000")
    else:
        assert stored == START
    with pytest.raises(sa.exc.StatementError, match="without a time zone"):
        DbRecords(engine, run_start("naive", started_at=START.replace(tzinfo=None)))
    assert [m["verdict"] for m in rows(engine, db.measurements)] == \
        ["pass", "pass", "pass", "not run"]

    # The same board again: one board, two runs.
    second = DbRecords(engine, run_start("r2"))
    second.measured(2, PLAN[1])
    assert len(rows(engine, db.boards)) == 1
    assert {r["board_id"] for r in rows(engine, db.runs)} == {board["id"]}


class Clock:
    """A station's clock that moves only when the test says."""

    def __init__(self, at: datetime = START):
        self.at = at

    def __call__(self) -> datetime:
        return self.at

    def advance(self, seconds: float) -> None:
        self.at += timedelta(seconds=seconds)


def outcomes(engine, at: datetime | None) -> dict[str, str]:
    with engine.connect() as conn:
        outcome = db.RUN_OUTCOME if at is None else db.run_outcome(at)
        return dict(conn.execute(sa.select(db.runs.c.run_uid, outcome)).all())


def after(seconds: float) -> datetime:
    return START + timedelta(seconds=seconds)


def test_a_run_is_running_while_its_lease_holds_and_aborted_after(engine):
    clock = Clock()
    record = DbRecords(engine, run_start("leased"), clock=clock)
    assert outcomes(engine, after(LEASE_S - 1)) == {"leased": "running"}
    assert outcomes(engine, after(LEASE_S)) == {"leased": "aborted"}
    clock.advance(20)
    record.renew()
    assert outcomes(engine, after(LEASE_S + 19)) == {"leased": "running"}
    clock.advance(20)
    record.measured(1, PLAN[0])  # a measurement renews it too
    assert outcomes(engine, after(LEASE_S + 39)) == {"leased": "running"}
    assert outcomes(engine, after(LEASE_S + 40)) == {"leased": "aborted"}

    # Without a moment: the database's clock, against the leases of the stations' clocks.
    DbRecords(engine, run_start("now", started_at=db.now()))
    assert outcomes(engine, None) == {"leased": "aborted", "now": "running"}

    # A keeper renews on its own, on the station's clock, until it is stopped.
    clock.advance(1000)
    keeper = LeaseKeeper(record, every_s=0.01)
    try:
        deadline = time.monotonic() + 30
        while outcomes(engine, after(LEASE_S + 1030))["leased"] != "running":
            assert time.monotonic() < deadline, "the keeper renewed nothing"
            time.sleep(0.05)
    finally:
        keeper.stop()
    assert keeper.renewals >= 1
    record(finished(record.start))
    clock.advance(1000)
    record.renew()  # a finished run keeps its verdict, whatever is renewed
    assert outcomes(engine, after(LEASE_S + 1030)) == outcomes(engine, after(0)) == \
        {"leased": "fail", "now": "running"}


def test_close_stale_closes_the_runs_whose_lease_ran_out(engine, capsys):
    clock = Clock()
    DbRecords(engine, run_start("dead"), clock=clock)
    DbRecords(engine, run_start("other", station="st2"), clock=clock)
    db.write(engine, lambda conn: conn.execute(bare_run("no-lease")))
    done = DbRecords(engine, run_start("done"), clock=clock)
    done(finished(done.start))
    clock.advance(LEASE_S)
    DbRecords(engine, run_start("alive"), clock=clock)
    at = after(LEASE_S + 1)
    assert close_stale(engine, at, station="st1") == 2
    assert close_stale(engine, at) == 1
    assert close_stale(engine, at) == 0
    assert outcomes(engine, at) == {"dead": "aborted", "other": "aborted",
                                    "no-lease": "aborted", "done": "fail", "alive": "running"}
    ended = {r["run_uid"]: r["ended_at"] for r in rows(engine, db.runs)}
    # The end of a closed run: the last moment its station vouched for it.
    assert (ended["dead"], ended["no-lease"], ended["alive"]) == (after(LEASE_S), START, None)
    # The command closes what is stale now (the stations' clocks were set a while ago).
    assert main(["close-stale", "--db", str(engine.url)]) == 0
    assert capsys.readouterr().out == "1 runs closed as aborted\n"
    assert outcomes(engine, at)["alive"] == "aborted"


def test_a_write_whose_connection_the_server_kills_is_retried(pg):
    engine = db.connect(pg.url("station_a"))
    record = DbRecords(engine, run_start("killed-mid-write"))
    backends = []

    def work(conn):
        backends.append(conn.execute(sa.text("SELECT pg_backend_pid()")).scalar_one())
        db.insert_ignoring(conn, db.measurements,
                           measurement_row(record.run_id, 1, PLAN[0]))
        if len(backends) == 1:
            assert pg.sql(f"SELECT pg_terminate_backend({backends[0]})") == [(True,)]
        conn.execute(sa.text("SELECT 1"))
    db.write(engine, work)
    assert len(backends) == 2 and backends[0] != backends[1]
    assert len(rows(engine, db.measurements, db.measurements.c.run_id == record.run_id)) == 1


def test_a_locked_sqlite_file_is_retried_until_it_is_free_or_the_time_is_up(tmp_path):
    path = tmp_path / "results.sqlite"
    db.open_db(f"sqlite:///{path}").dispose()
    engine = db.connect(f"sqlite:///{path}", busy_timeout_ms=20)
    locked = []  # each try that found the file locked
    sa.event.listen(engine, "handle_error", lambda context: locked.append(1))
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")  # another writer that holds the lock
    insert = bare_run("locked")
    with pytest.raises(sa.exc.OperationalError, match="database is locked"):
        db.write(engine, lambda conn: conn.execute(insert), for_s=0.3)
    assert len(locked) >= 2
    released = threading.Event()

    def release():
        released.set()
        holder.execute("COMMIT")
    timer = threading.Timer(0.5, release)
    timer.start()
    locked.clear()
    db.write(engine, lambda conn: conn.execute(insert))
    timer.join()
    assert released.is_set() and len(locked) >= 2
    assert [r["run_uid"] for r in rows(engine, db.runs)] == ["locked"]
    holder.close()


def test_migrating_again_changes_nothing_and_a_newer_schema_is_refused(engine, tmp_path,
                                                                          request):
    with engine.connect() as conn:
        before = db.current_revision(conn)
    db.migrate(engine)
    db.open_db(engine.url)
    with engine.connect() as conn:
        assert db.current_revision(conn) == before == db.head_revision()
    newer = "UPDATE alembic_version SET version_num = '0999'"
    if engine.dialect.name == "sqlite":
        db.write(engine, lambda conn: conn.execute(sa.text(newer)))
    else:
        request.getfixturevalue("pg").sql(newer, engine.url.database)
    said = ("this database was migrated by a newer station (schema revision 0999): update "
            "the station")
    with pytest.raises(db.DbError, match=re.escape(said)):
        db.open_db(engine.url)
    with engine.connect() as conn, pytest.raises(db.DbError, match=re.escape(said)):
        db.check_schema(conn)
    done = run_station(tmp_path, str(engine.url))
    assert done.returncode == 2 and said in done.stdout and "Traceback" not in done.stdout, \
        done.stdout


def test_a_report_reading_holds_no_station_up(engine):
    """A reader's transaction (the report's) is a snapshot: a station writes meanwhile, and the
    reader sees none of it until it begins again."""
    reader = db.connect(engine.url, reader=True)
    try:
        with reader.connect() as conn, conn.begin():
            before = conn.execute(sa.select(sa.func.count()).select_from(db.runs)).scalar_one()
            started = time.monotonic()
            db.write(engine, lambda w: w.execute(bare_run("written-while-read")), for_s=0)
            assert time.monotonic() - started < 5, "the station waited for the report"
            during = conn.execute(sa.select(sa.func.count()).select_from(db.runs)).scalar_one()
            assert during == before
            if conn.dialect.name == "postgresql":
                with pytest.raises(sa.exc.DBAPIError, match="read-only"):
                    conn.execute(sa.delete(db.runs))
    finally:
        reader.dispose()


# -- bringing JSON records in -----------------------------------------------------------------

def test_importing_records_twice_adds_each_run_once_with_its_uid_times_and_what_made_it(
        engine, tmp_path, capsys):
    # For SQLite, into the folder's own database; a station's own run is in it already.
    out = JsonRecords(tmp_path)
    live = run_start("live-1")  # a station's own run: in the database and in its folder
    DbRecords(engine, live)(finished(live, run_uid="live-1"))
    out(finished(live, run_uid="live-1"))
    made = {"run_uid": "only-json", "limits_sha256": "cd" * 32, "tool_version": "mcu-test 1.0.0",
            "station_version": "1.0.0+0123456789ab", "board_ready_s": 4.5, "steps_s": 14.0,
            "tool_s": 13.25, "console_bytes": (1200, 340)}
    out(finished(run_start("x", started_at=START + timedelta(hours=1)), **made))
    other_board = PLAN[:1] + (result("serial_number", "0c2205435901"),)  # a record without uid
    out(finished(run_start("b", started_at=START + timedelta(hours=2)), other_board))
    with_db = [] if engine.dialect.name == "sqlite" else ["--db", str(engine.url)]
    assert main(["import", str(tmp_path), *with_db]) == 0
    assert capsys.readouterr().out == "3 records read, 2 new, 1 in already\n"
    before = {t.name: rows(engine, t) for t in (db.boards, db.runs, db.measurements)}
    assert main(["import", str(tmp_path), *with_db]) == 0
    assert capsys.readouterr().out == "3 records read, 0 new, 3 in already\n"
    assert {t.name: rows(engine, t) for t in (db.boards, db.runs, db.measurements)} == before

    runs = before["runs"]
    second = START.replace(microsecond=0)  # what a record keeps
    assert [r["run_uid"] for r in runs[:2]] == ["live-1", "only-json"]
    assert runs[2]["run_uid"].startswith("json-")
    assert [(r["verdict"], r["started_at"], r["firmware_version"]) for r in runs] == \
        [("fail", START, "7"), ("fail", second + timedelta(hours=1), "7"),
         ("pass", second + timedelta(hours=2), "7")]
    assert [b["serial_number"] for b in before["boards"]] == ["0c2205435900", "0c2205435901"]
    assert [(m["run_id"], m["name"], m["verdict"]) for m in before["measurements"]] == \
        [(r["id"], m.name, m.verdict.value)
         for r, plan in zip(runs, (PLAN, PLAN, other_board)) for m in plan]
    keys = ["limits_sha256", "tool_version", "station_version", "duration_s", "board_ready_s",
            "steps_s", "tool_s", "console_read", "console_written", "lease_until", "verdict"]
    assert [runs[1][k] for k in keys] == [
        "cd" * 32, "mcu-test 1.0.0", "1.0.0+0123456789ab", 20.0, 4.5, 14.0, 13.25, 1200, 340,
        None, "fail"]
    assert runs[0]["duration_s"] == 20.0 and runs[0]["console_read"] is None


def test_a_run_the_database_could_not_take_waits_in_the_spool_and_goes_in_once(
        engine, tmp_path, capsys, monkeypatch):
    said = []
    spool = Spool(tmp_path / "spool")
    recorder = Recorder(engine, spool, said.append, retry_s=0.2)
    half = recorder.begin(run_start("half"))
    for position, r in enumerate(PLAN[:2], 1):
        assert recorder.measured(half, position, r)

    def pool_timed_out(*args, **kw):  # not a DBAPIError: what SQLAlchemy's pool raises
        raise sa.exc.TimeoutError("QueuePool limit of size 1 overflow 4 reached")
    monkeypatch.setattr(engine, "begin", pool_timed_out)
    assert not recorder.measured(half, 3, PLAN[2])
    recorder.end(None, finished(half.start, run_uid="half"))
    assert recorder.begin(run_start("away")) is None  # the next run goes on without it
    recorder.end(None, finished(run_start("away"), run_uid="away"))
    assert [p.name for p in spool.waiting()] == ["away.json", "half.json"]
    assert len(said) == 1 and "not answering (TimeoutError: QueuePool limit" in said[0]
    [open_run] = rows(db.connect(engine.url), db.runs)
    assert (open_run["run_uid"], open_run["verdict"]) == ("half", None)

    # The spool imported by hand (twice), into the report folder's own database by default;
    # the run begun live is finished from its record.
    with_db = [] if engine.dialect.name == "sqlite" else ["--db", str(engine.url)]
    assert main(["import", str(spool.folder), *with_db]) == 0
    assert main(["import", str(spool.folder), *with_db]) == 0
    assert capsys.readouterr().out == ("2 records read, 2 new, 0 in already\n"
                                       "2 records read, 0 new, 2 in already\n")
    monkeypatch.undo()  # the database answers again: the next run puts the spool in
    back = recorder.begin(run_start("back", started_at=START + timedelta(hours=1)))
    back(finished(back.start))
    assert said[1:] == [f"results database {db.shown(engine.url)}: answers again; 0 spooled "
                        "runs put in"]
    assert spool.waiting() == []
    runs = {r["run_uid"]: r for r in rows(engine, db.runs)}
    assert {uid: r["verdict"] for uid, r in runs.items()} == \
        {"half": "fail", "away": "fail", "back": "fail"}
    kept = rows(engine, db.measurements)
    assert sorted((m["run_id"], m["position"]) for m in kept) == \
        sorted((r["id"], position) for r in runs.values() for position in range(1, 5))


@pytest.mark.parametrize("written, changed, key, why", [
    ('"verdict": "pass"', '"verdict": "passed"', "measurements[1].verdict", "'passed'"),
    ('"start": "2026-12-06T21:41:18+02:00"', '"start": "2026-12-06T21:41:18"', "start",
     "'2026-12-06T21:41:18' is not a time with its time zone"),
    ('"value": 230.5', '"value": NaN', "measurements[3].value",
     "NaN is not a finite number (strict JSON has no NaN or Infinity)"),
    ('"duration_s": 20.0', '"duration_s": -Infinity', "duration_s",
     "-Infinity is not a finite number (strict JSON has no NaN or Infinity)"),
    ('"max": 253.0', '"max": 1e999', "measurements[3].limits.max",
     "1e999 is not a finite number (strict JSON has no NaN or Infinity)"),
    ('"console_bytes": null', '"console_bytes": {"read": 12, "written": "x"}',
     "console_bytes.written", "'x' is not int"),
    ('"steps_s": null', '"steps_s": true', "steps_s", "True is not int or float or NoneType"),
    ('"measurements": [', '"measurements": [7, ', "measurements[1]", "not a measurement"),
])
def test_a_record_that_cannot_be_imported_is_named_with_its_key(tmp_path, capsys, written,
                                                                changed, key, why):
    # Beside a good record: nothing of either is kept.
    folder = tmp_path / "reports"
    out = JsonRecords(folder)
    path = out(finished(run_start("bad")))
    out(finished(run_start("good", started_at=START + timedelta(hours=1))))
    text = json.dumps(json.loads(path.read_text()))
    assert written in text
    path.write_text(text.replace(written, changed, 1))
    assert main(["import", str(folder)]) == 1
    assert capsys.readouterr().err == f"records.py: {path}: {key}: {why}\n"
    with sqlite3.connect(folder / "results.sqlite") as conn:
        assert conn.execute("SELECT count(*) FROM runs").fetchone() == (0,)


# -- roles ------------------------------------------------------------------------------------

def refused(engine, statement: str, *, rows_touched: int | None = None) -> None:
    """The statement fails for want of a privilege or a policy; or, for a row that a policy
    hides from the user, touches nothing (rows_touched=0)."""
    with engine.begin() as conn:
        if rows_touched is not None:
            assert conn.execute(sa.text(statement)).rowcount == rows_touched, statement
            return
    with pytest.raises(sa.exc.ProgrammingError,
                       match="permission denied|row-level security"):
        with engine.begin() as conn:
            conn.execute(sa.text(statement))


def test_a_station_finishes_only_its_own_runs_a_report_only_reads_none_migrates(pg):
    a, b = db.connect(pg.url("station_a")), db.connect(pg.url("station_b"))
    ours = DbRecords(a, run_start("roles-a", station="a"))
    ours.measured(1, PLAN[0])
    theirs = DbRecords(b, run_start("roles-b", station="b"))
    theirs.measured(2, PLAN[1])
    run_a, run_b = ours.run_id, theirs.run_id

    # b cannot touch a's run: the policy hides it from updates, and no one may delete.
    refused(b, f"UPDATE runs SET verdict = 'pass' WHERE id = {run_a}", rows_touched=0)
    refused(b, f"DELETE FROM runs WHERE id = {run_a}")
    refused(b, f"INSERT INTO measurements (run_id, position, name, title, limits, verdict) "
               f"VALUES ({run_a}, 9, 'x', 'x', '{{}}', 'pass')")
    # Nor pretend to be a.
    refused(b, "INSERT INTO runs (run_uid, station, product, limits_file, limits_sha256, "
               "started_at, db_user) VALUES ('forged', 'b', 'p', 'l', 's', now(), "
               "'station_a')")
    # Measurements are final, for their own station too; runs only in the finishing columns.
    for who in (a, b):
        refused(who, f"UPDATE measurements SET verdict = 'pass' WHERE run_id = {run_a}")
        refused(who, f"DELETE FROM measurements WHERE run_id = {run_a}")
        refused(who, "DELETE FROM boards")
    refused(a, f"UPDATE runs SET station = 'elsewhere' WHERE id = {run_a}")
    refused(a, f"UPDATE runs SET started_at = now() WHERE id = {run_a}")

    ours(finished(ours.start, PLAN[:3]))  # its own, unfinished: allowed
    refused(a, f"UPDATE runs SET verdict = 'fail' WHERE id = {run_a}", rows_touched=0)
    [run] = rows(db.connect(pg.url("reporter")), db.runs, db.runs.c.id == run_a)
    assert (run["verdict"], run["db_user"]) == ("pass", "station_a")
    [other] = rows(a, db.runs, db.runs.c.id == run_b)  # everyone reads every run
    assert other["verdict"] is None

    reporter = db.connect(pg.url("reporter"))
    with reporter.connect() as conn:
        for table in (db.boards, db.runs, db.measurements):
            assert conn.execute(sa.select(sa.func.count()).select_from(table)).scalar_one() > 0
    for statement in [
            "INSERT INTO boards (serial_number, first_seen) VALUES ('x', now())",
            "INSERT INTO runs (run_uid, station, product, limits_file, limits_sha256, "
            "started_at) VALUES ('r', 's', 'p', 'l', 's', now())",
            f"INSERT INTO measurements (run_id, position, name, title, limits, verdict) "
            f"VALUES ({run_b}, 9, 'x', 'x', '{{}}', 'pass')",
            "UPDATE runs SET verdict = 'aborted'", "UPDATE boards SET serial_number = 'x'",
            "UPDATE measurements SET detail = 'x'", "DELETE FROM measurements",
            "DELETE FROM runs", "DELETE FROM boards", "CREATE TABLE notes (t text)"]:
        refused(reporter, statement)

    pg.sql('CREATE DATABASE "empty"')  # a station user cannot migrate an empty database
    with pytest.raises(db.DbError) as failed:
        db.open_db(pg.url("station_a", dbname="empty"))
    assert "an administrator runs records.py migrate --db URL" in str(failed.value)
    assert "permission denied" in str(failed.value)


def test_the_cluster_goes_when_the_process_that_started_it_is_killed(tmp_path):
    starter = subprocess.Popen(
        [sys.executable, "-c", "import sys, time\n"
         "from testkit.pgcluster import PgCluster\n"
         "pg = PgCluster().start()\n"
         "print(pg.server.pid, pg.folder, flush=True)\n"
         "time.sleep(600)\n"], stdout=subprocess.PIPE, text=True,
        env=program_env(PYTHONPATH=f"{SOURCE}:{SOURCE / 'tests'}"))
    pid, folder = starter.stdout.readline().split()
    assert Path(f"/proc/{pid}").exists()
    starter.kill()
    starter.wait()
    for _ in range(100):  # the server's immediate shutdown
        if not Path(f"/proc/{pid}").exists() or \
                Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z":
            break
        time.sleep(0.1)
    else:
        os.kill(int(pid), signal.SIGQUIT)
        subprocess.run(["rm", "-rf", folder])
        pytest.fail(f"postgres {pid} outlived the process that started it")
    assert not list(Path(folder).glob(".s.PGSQL.*"))  # its socket gone with it
    subprocess.run(["rm", "-rf", folder])
