#!/usr/bin/python3
"""Credentials never leak: a download that answers the Basic challenge is run through
zorvan-update (password from a file and from stdin; right, wrong, and a connection reset after
the answer). While each runs, no process's argument list or environment holds the password;
afterwards neither the password nor its Base64 form with the user name appears in zorvan's log,
in what zorvan-update printed (error texts included), or in any file of the run other than the
target and the password file the user wrote."""
import base64
import os
import pathlib
import socket
import subprocess
import threading
import time

import zorvan_harness as h

USER = "agent7"
PASSWORD = "Pw-7f3c9e1b-secret"
BODY = b"the new program\n" * 1000
CHALLENGE = (b"HTTP/1.0 401 Unauthorized\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
             b'WWW-Authenticate: Basic realm="UempxItueh"\r\n\r\n')


class ChallengingPeer(h.RawPeer):
    """Answers each request with the challenge, then the answer's reply on the same connection:
    the body for the right credentials (or a reset, when told so), a short refusal otherwise."""

    def __init__(self, address):
        self.reset = False
        self.expected = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode())
        super().__init__(address)

    def answer(self, connection, number):
        with connection:
            connection.settimeout(5)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    data += connection.recv(4096) or b"\0"
                    if data.endswith(b"\0"):
                        return
                connection.sendall(CHALLENGE)
                while b"\r\n" not in data.split(b"\r\n\r\n", 1)[1]:
                    more = connection.recv(4096)
                    if not more:
                        return  # the information request reads one block and goes
                    data += more
            except OSError:
                return
            line = data.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[0]
            if line == b"Authorization: Basic " + self.expected:
                reply = (b"HTTP/1.0 200 OK\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
                if self.reset:
                    connection.sendall(reply[:5000])
                    time.sleep(0.05)
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    return
            else:
                reply = b"HTTP/1.0 403 Forbidden\r\nContent-Length: 99\r\n\r\nno"
            connection.sendall(reply)


def secrets():
    plain = PASSWORD.encode()
    encoded = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode())
    return plain, encoded


def leaks_in(data):
    return [what for what in secrets() if what in data]


def watch_processes(stop, seen):
    """Reads every process's argument list and environment until stopped."""
    while not stop.is_set():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            for part in ("cmdline", "environ"):
                try:
                    data = pathlib.Path("/proc", pid, part).read_bytes()
                except OSError:
                    continue
                if leaks_in(data):
                    seen.add("process %s %s: %r" % (pid, part, data[:200]))
        time.sleep(0.002)


def main():
    args = h.arguments(__doc__)
    folder = h.Folder("credentials")
    peer = ChallengingPeer(args.address)
    bus = h.PrivateBus()
    env = h.environment(folder, args.library, bus)
    target = folder.app / "tool.exe"
    password_file = folder.home / "password"
    password_file.write_text(PASSWORD + "\n")
    url = "http://%s/tool.exe" % args.address
    failures = []
    server = h.Zorvan(args.zorvan, env, folder.app, folder.root / "zorvan.log")
    runs = [
        ("right password from a file", ["--password-file", str(password_file)], None, False, 0),
        ("wrong password from stdin", ["--password-stdin"], b"not-it\n", False, 1),
        ("right password from stdin, then a reset", ["--password-stdin"], PASSWORD.encode() + b"\n",
         True, 1),
    ]
    try:
        for label, how, stdin, reset, expected in runs:
            peer.reset = reset
            if target.exists():
                target.unlink()
            stop, seen = threading.Event(), set()
            watcher = threading.Thread(target=watch_processes, args=(stop, seen))
            watcher.start()
            # --http10: this peer answers the first engine's challenge flow on one connection.
            client = subprocess.run([args.update, "--http10", "--user", USER] + how + [url, str(target)],
                                    input=stdin or b"", env=env, cwd=folder.app, timeout=120,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            stop.set()
            watcher.join()
            output = client.stdout
            print("  %-40s status %d: %s" % (label, client.returncode,
                                            output.decode(errors="replace").strip()[-100:]))
            if client.returncode != expected:
                failures.append("%s: status %d, expected %d" % (label, client.returncode, expected))
            if expected == 0 and (not target.is_file() or target.read_bytes() != BODY):
                failures.append("%s: the target does not hold the body" % label)
            failures += ["%s: %s" % (label, s) for s in sorted(seen)]
            if leaks_in(output):
                failures.append("%s: zorvan-update printed a credential" % label)
        server.stop()
        checked = 0
        for path in folder.root.rglob("*"):
            if not path.is_file() or path in (target, password_file):
                continue
            checked += 1
            if leaks_in(path.read_bytes()):
                failures.append("a credential is written in %s" % path)
        print("credentials: %d runs, %d files and logs searched, process lists watched: %s"
              % (len(runs), checked, "no leak" if not failures else "%d failures" % len(failures)))
    finally:
        server.stop()
        peer.close()
        bus.close()
        h.finish(folder, failures)


if __name__ == "__main__":
    main()
