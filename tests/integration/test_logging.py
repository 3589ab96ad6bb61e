"""The log file of the real binary: JSON lines, rotation by size, and reopening on SIGUSR1 as
logrotate's postrotate asks, with no line lost, split or written twice under load."""
import json
import re
import shutil
import subprocess
import threading
import time

import pytest

from conftest import eventually
from ftp_client import RawFTP, ftp_only

LOGROTATE = shutil.which("logrotate") or "/usr/sbin/logrotate"
TEXT_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARN|ERROR|FATAL)\] [\w.]+:\d+ .*$")
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$")


def test_json_format_writes_json_lines_and_the_console_stays_text(make_server):
    server = make_server(edit=lambda s: (ftp_only(s), s["logging"].update(format="json"))).start()
    ftp = RawFTP(server.ports["ftp"])
    ftp.login()
    ftp.cmd('NOOP say "hi"\\ there')
    ftp.close()
    # The session's last line comes after the close; a stop before it would race it to the
    # console while the log file is already closed.
    server.wait_for_output("Client disconnected")
    server.stop()

    records = [json.loads(line) for line in server.log_file().splitlines()]
    assert records and all(list(r) == ["time", "level", "source", "message"] for r in records)
    assert all(RFC3339.match(r["time"]) and re.match(r"^[\w.]+:\d+$", r["source"]) for r in records), records
    loaded = next(r for r in records if r["message"] == "Configuration loaded successfully")
    assert loaded["level"] == "INFO" and loaded["source"].startswith("main.cpp:")
    assert any(r["message"] == 'Received command: NOOP say "hi"\\ there' and r["level"] == "DEBUG" for r in records)
    console = [line for line in server.output().splitlines() if line.startswith("20")]
    assert len(console) == len(records) and all(TEXT_LINE.match(line) for line in console), console


THREADS = 4
COMMANDS = 2500        # per thread; each logs one line of about 500 bytes: about 5 MiB in all
BATCH = 50             # commands sent before their replies are read
PADDING = "x" * 400
ROTATIONS_BY_LOGROTATE = 2
NUMBERED = re.compile(r"Received command: NOOP t(\d)-(\d+)-x+$")
REOPENED = "Log file reopened"


def _send_numbered(port, thread, progress, errors):
    try:
        ftp = RawFTP(port, timeout=60)
        ftp.login()
        for start in range(0, COMMANDS, BATCH):
            ftp.send("".join(f"NOOP t{thread}-{n}-{PADDING}\r\n" for n in range(start, start + BATCH)))
            for _ in range(BATCH):
                ftp.reply()
            progress[thread] = start + BATCH
        ftp.close()
    except Exception as e:  # reported by the test's thread
        errors.append(f"thread {thread}: {e!r}")


def _logrotate(tmp_path, logs, old, pid):
    conf = tmp_path / "logrotate.conf"
    conf.write_text(f"""{logs}/server.log {{
    rotate 10
    olddir {old}
    missingok
    nocompress
    postrotate
        kill -USR1 {pid}
    endscript
}}
""")
    done = subprocess.run([LOGROTATE, "-f", "-s", str(tmp_path / "logrotate.state"), str(conf)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(not shutil.which(LOGROTATE), reason="logrotate is not installed (scripts/setup-deps)")
def test_rotation_and_logrotate_under_load_keep_every_line_once(make_server, tmp_path):
    server = make_server(edit=lambda s: (ftp_only(s), s["logging"].update(max_size=1, max_backups=50))).start()
    logs, old = server.dir / "logs", tmp_path / "old"
    old.mkdir()

    progress, errors = [0] * THREADS, []
    threads = [threading.Thread(target=_send_numbered, args=(server.ports["ftp"], t, progress, errors))
               for t in range(THREADS)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 120
    for k in range(1, ROTATIONS_BY_LOGROTATE + 1):
        share = k * THREADS * COMMANDS // (ROTATIONS_BY_LOGROTATE + 1)
        eventually(lambda: sum(progress) >= share or not any(t.is_alive() for t in threads),
                   timeout=max(0.0, deadline - time.monotonic()), step=0.01)
        _logrotate(tmp_path, logs, old, server.proc.pid)
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.monotonic()))
    assert not errors and not any(t.is_alive() for t in threads), errors
    # The reopen after the last logrotate run has been handled once its line is written.
    eventually(lambda: sum(p.read_text().count(REOPENED) for p in logs.glob("server.log*")) >= ROTATIONS_BY_LOGROTATE,
               timeout=max(0.0, deadline - time.monotonic()))
    assert server.stop() == 0

    ours = sorted(logs.glob("server.log.*"))
    moved = sorted(old.glob("server.log*"))
    assert len(ours) >= 3, "the server rotated its file at 1 MiB a few times"
    assert all(1024 * 1024 - 1024 < p.stat().st_size <= 1024 * 1024 for p in ours), [p.stat().st_size for p in ours]
    assert len(moved) == ROTATIONS_BY_LOGROTATE
    seen = [[0] * COMMANDS for _ in range(THREADS)]
    for path in [logs / "server.log", *ours, *moved]:
        text = path.read_text()
        assert text.endswith("\n"), path
        # After each reopen the server writes to the new file: its line never lands in a moved one.
        assert path.parent == logs or REOPENED not in text, path
        last = [None] * THREADS
        for line in text.splitlines():
            assert TEXT_LINE.match(line), f"{path.name}: {line[:120]}"
            m = NUMBERED.search(line)
            if not m:
                continue
            t, n = int(m[1]), int(m[2])
            assert last[t] is None or n == last[t] + 1, f"{path.name}: thread {t} line {n} after {last[t]}"
            last[t] = n
            seen[t][n] += 1
    assert sum(text.count(REOPENED) for text in (p.read_text() for p in [logs / "server.log", *ours])) \
        == ROTATIONS_BY_LOGROTATE
    missing_or_twice = [(t, n, c) for t in range(THREADS) for n, c in enumerate(seen[t]) if c != 1]
    assert not missing_or_twice, missing_or_twice[:10]
