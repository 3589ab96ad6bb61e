"""Start-up, configuration failures and stopping of the real binary."""
import re
import signal

import pytest

from conftest import eventually

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARN|ERROR|FATAL)\] [\w.]+:\d+ .*$")


def all_disabled(sections):
    for name in ("ftp", "sftp", "web"):
        sections[name]["enable"] = "false"


def test_all_servers_disabled_runs_until_interrupted(make_server):
    server = make_server(edit=all_disabled).start()
    out = server.output()
    assert out.startswith("Tolvane Server v1.0.0\n\n")
    assert server.root.is_dir()
    assert server.proc.poll() is None

    assert server.stop(signal.SIGINT) == 0
    out = server.output()
    assert "\n\nShutting down...\n" in out
    log = server.log_file()
    for text in ("Configuration loaded successfully", "Filesystem initialized: ./data",
                 "Loaded 2 users from config", "Starting servers...",
                 "0 server(s) started successfully", "Server shutdown complete"):
        assert "[INFO] main.cpp:" in log and text in log, text
    lines = log.splitlines()
    assert lines and all(LOG_LINE.match(line) for line in lines), log
    # Every log line went to the console too, in the same order.
    console = [line for line in out.splitlines() if LOG_LINE.match(line)]
    assert console == lines


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_ends_cleanly_and_a_second_one_changes_nothing(make_server, sig):
    server = make_server(edit=all_disabled).start()
    server.proc.send_signal(sig)
    server.proc.send_signal(sig)
    assert server.proc.wait(timeout=10) == 0
    assert server.output().count("Shutting down...") == 1
    assert "Server shutdown complete" in server.log_file()


def test_log_file_appends_across_starts(make_server):
    server = make_server(edit=all_disabled)
    server.start()
    server.stop()
    server.start()
    server.stop()
    assert server.log_file().count("Server shutdown complete") == 2


def catches_sigint(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)) != 0
    return False


def test_level_word_filters_lines(make_server):
    def edit(s):
        all_disabled(s)
        s["logging"]["level"] = "warn"
    server = make_server(edit=edit)
    server.start(wait_for=None)
    # Nothing is logged at this level: the stop handler being in place says start-up is done.
    eventually(lambda: catches_sigint(server.proc.pid))
    assert server.stop() == 0
    assert "[INFO]" not in server.output()
    assert server.log_file() == ""


def users(text):
    return f"[ftp]\nenable=false\n[sftp]\nenable=false\n[web]\nenable=false\n{text}"


FAILURES = [
    ("missing config", None, "Failed to load config: config file not found: {dir}/config.ini"),
    ("malformed line", "[server]\njustaword\n[users]\na=b\n", "Failed to load config: key-value delimiter not found: justaword"),
    ("unclosed section", "[server\n", "Failed to load config: unclosed section: [server"),
    ("empty key", "[users]\n= x\n", "Failed to load config: empty key name: = x"),
    ("port clash", "[server]\nftp_port=2500\nsftp_port=2500\n[users]\na=b\n",
     "Config validation failed: FTP and SFTP cannot use the same port: 2500"),
    ("bad port", "[server]\nweb_port=0x10000\n[users]\na=b\n", "Config validation failed: invalid Web port: 65536"),
    ("no users", "[server]\n[users]\n", "Config validation failed: at least one user must be configured"),
    ("browser login of no length", "[ftp]\nenable=false\n[sftp]\nenable=false\n[web]\nsession_timeout=0\n[users]\na=b\n",
     "Config validation failed: session_timeout must be greater than 0, got: 0"),
    ("negative login setting", users("[login]\nforget_after=-1\n[users]\na=b\n"),
     "Config validation failed: forget_after cannot be negative: -1"),
    ("mistyped log format", users("[logging]\nformat=jsonl\n[users]\na=b\n"),
     "Config validation failed: invalid logging format: jsonl (text or json)"),
]


@pytest.mark.parametrize("name,config,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_startup_failure_prints_message_and_exits_one(make_server, name, config, message):
    server = make_server(config_text=config if config is not None else None)
    if config is None:
        (server.dir / "config.ini").unlink(missing_ok=True)
    code, out = server.run_to_exit()
    assert code == 1
    assert out == f"Tolvane Server v1.0.0\n\n{message.format(dir=server.dir)}\n"
    assert not (server.dir / "logs").exists()
    assert not server.root.exists()


def test_log_file_that_is_a_directory_fails(make_server):
    server = make_server(config_text=users("[logging]\nfile=./logs/server.log\n[users]\na=b\n"))
    (server.dir / "logs" / "server.log").mkdir(parents=True)
    code, out = server.run_to_exit()
    assert code == 1
    assert re.search(r"^Failed to init logger: .*is a directory$", out, re.M), out
    assert not server.root.exists()


def test_root_that_cannot_be_created_is_fatal(make_server):
    server = make_server(config_text=users("[server]\nroot_dir=./blocker/data\n[users]\na=b\n"))
    (server.dir / "blocker").write_text("a file where a directory should be")
    code, out = server.run_to_exit()
    assert code == 1
    assert re.search(r"\[FATAL\] main\.cpp:\d+ Failed to init filesystem: mkdir .*blocker: not a directory", out), out
    assert "Failed to init filesystem" in server.log_file()
    assert "server(s) started" not in out


def test_relative_paths_come_from_the_working_directory(make_server, tmp_path):
    server = make_server(config_text=users("[server]\nroot_dir=./served\n[logging]\nfile=./l/x.log\n[users]\na=b\n"))
    server.start()
    assert server.stop() == 0
    assert (server.dir / "served").is_dir()
    assert "Filesystem initialized: ./served" in (server.dir / "l" / "x.log").read_text()
