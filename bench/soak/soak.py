"""Soak run of the real binary: see bench/soak/run. Every loop ends by the deadline."""
import argparse
import ftplib
import hashlib
import http.client
import io
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import paramiko

USER, PASSWORD = "admin", "secret"
TIMEOUT = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.transfers = 0
        self.bytes = 0
        self.failures = []

    def ok(self, n):
        with self.lock:
            self.transfers += 1
            self.bytes += n

    def fail(self, what):
        with self.lock:
            self.failures.append(what)


def payload():
    data = os.urandom(random.choice([1, 4 << 10, 64 << 10, 512 << 10]))
    return data, hashlib.sha256(data).hexdigest()


# -- one client per protocol: log in once, then upload, download and compare until the end --

def ftp_client(port, n, stop, tally):
    ftp = None
    while not stop.is_set():
        try:
            if ftp is None:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
                ftp.login(USER, PASSWORD)
            data, digest = payload()
            name = f"ftp-{n}.bin"
            ftp.storbinary(f"STOR {name}", io.BytesIO(data))
            out = io.BytesIO()
            ftp.retrbinary(f"RETR {name}", out.write)
            if hashlib.sha256(out.getvalue()).hexdigest() != digest:
                tally.fail(f"ftp {n}: digest differs")
            else:
                tally.ok(2 * len(data))
        except Exception as e:  # counted, then a fresh connection
            if not stop.is_set():
                tally.fail(f"ftp {n}: {e!r}")
            ftp = None
    if ftp is not None:
        try:
            ftp.quit()
        except Exception:
            pass


def sftp_client(port, n, stop, tally):
    transport = client = None
    while not stop.is_set():
        try:
            if client is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                transport = paramiko.Transport(sock)
                transport.banner_timeout = transport.auth_timeout = TIMEOUT
                transport.start_client(timeout=TIMEOUT)
                transport.auth_password(USER, PASSWORD)
                client = paramiko.SFTPClient.from_transport(transport)
                client.get_channel().settimeout(TIMEOUT)
            data, digest = payload()
            name = f"/sftp-{n}.bin"
            with client.open(name, "wb") as f:
                f.write(data)
            with client.open(name, "rb") as f:
                back = f.read()
            if hashlib.sha256(back).hexdigest() != digest:
                tally.fail(f"sftp {n}: digest differs")
            else:
                tally.ok(2 * len(data))
        except Exception as e:
            if not stop.is_set():
                tally.fail(f"sftp {n}: {e!r}")
            if transport is not None:
                transport.close()
            transport = client = None
    if transport is not None:
        transport.close()


def web_request(conn, method, target, body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    return resp.status, resp.getheaders(), resp.read()


def web_client(port, n, stop, tally):
    conn = cookie = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
                status, headers, _ = web_request(conn, "POST", "/api/login",
                                                 json.dumps({"username": USER, "password": PASSWORD}),
                                                 {"Content-Type": "application/json"})
                assert status == 200, status
                cookie = next(v.split(";")[0] for k, v in headers if k.lower() == "set-cookie")
            data, digest = payload()
            name = f"web-{n}.bin"
            boundary = uuid.uuid4().hex
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                    f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
            status, _, _ = web_request(conn, "POST", "/api/upload?path=%2F", body,
                                       {"Cookie": cookie, "Content-Type": f"multipart/form-data; boundary={boundary}"})
            assert status == 200, status
            status, _, back = web_request(conn, "GET", f"/api/download/{name}", headers={"Cookie": cookie})
            assert status == 200, status
            if hashlib.sha256(back).hexdigest() != digest:
                tally.fail(f"web {n}: digest differs")
            else:
                tally.ok(2 * len(data))
            # Browser uploads never replace a file: the name is freed for the next round.
            status, _, _ = web_request(conn, "POST", "/api/delete", json.dumps({"path": "/" + name}),
                                       {"Cookie": cookie, "Content-Type": "application/json"})
            assert status == 200, status
        except Exception as e:
            if not stop.is_set():
                tally.fail(f"web {n}: {e!r}")
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def flood(port, stop, held_max=2000):
    """Keeps opening idle connections to one port, replacing those the server closes."""
    held = []
    while not stop.is_set():
        try:
            # From an address of its own: the normal clients must not share its per-address budget.
            s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=("127.0.0.2", 0))
            s.setblocking(False)
            held.append(s)
        except OSError:
            time.sleep(0.05)
        if len(held) >= held_max:
            alive = []
            for s in held:
                try:
                    if s.recv(1) == b"":
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                alive.append(s)
            held = alive
            if len(held) >= held_max:
                time.sleep(0.2)
    for s in held:
        s.close()


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--binary", required=True)
    args.add_argument("--clients", type=int, default=300)
    args.add_argument("--seconds", type=int, default=300)
    args.add_argument("--flood", choices=["ftp", "sftp", "web"], default="web")
    opts = args.parse_args()

    work = tempfile.mkdtemp(prefix="tolvane-soak.")
    ports = {"ftp": free_port(), "sftp": free_port(), "web": free_port()}
    pasv = random.randint(40000, 50000)
    shutil.copy2(opts.binary, os.path.join(work, "tolvane-server"))
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write(f"""[server]
ftp_port = {ports['ftp']}
sftp_port = {ports['sftp']}
web_port = {ports['web']}
root_dir = ./data
max_connections = {opts.clients + 50}
[ftp]
passive_ports = {pasv}-{pasv + 999}
[web]
upload_max_size = 104857600
[users]
{USER} = {PASSWORD}
[logging]
level = warn
""")
    out = open(os.path.join(work, "stdout.txt"), "wb")
    proc = subprocess.Popen([os.path.join(work, "tolvane-server")], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(os.path.join(work, "stdout.txt"), "rb") as f:
                if b"server(s) started successfully" in f.read() and \
                        open(os.path.join(work, "stdout.txt"), "rb").read().count(b"SFTP server started on port") >= 2:
                    break
            time.sleep(0.1)
        stop = threading.Event()
        tally = Tally()
        kinds = [("ftp", ftp_client), ("sftp", sftp_client), ("web", web_client)]
        threads = [threading.Thread(target=flood, args=(ports[opts.flood], stop), daemon=True)]
        for n in range(opts.clients):
            name, fn = kinds[n % 3]
            threads.append(threading.Thread(target=fn, args=(ports[name], n, stop, tally), daemon=True))
        started = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(opts.seconds)
        stop.set()
        for t in threads:
            t.join(timeout=TIMEOUT + 5)
        took = time.monotonic() - started
        rss = peak_rss_kib(proc.pid)
        print(f"clients {opts.clients}, {took:.0f} s, flood on {opts.flood}")
        print(f"transfers checked: {tally.transfers}")
        print(f"bytes checked: {tally.bytes}")
        print(f"failures: {len(tally.failures)}")
        for what in tally.failures[:20]:
            print(f"  {what}")
        print(f"peak RSS: {rss / 1024:.1f} MiB")
        print(f"server still running: {proc.poll() is None}")
        return 0 if not tally.failures and proc.poll() is None else 1
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
