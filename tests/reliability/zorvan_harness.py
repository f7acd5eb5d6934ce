"""Shared pieces of the reliability scripts: a private folder, a bus of their own (tests run side
by side, and each zorvan needs the name Zorvan.Server to itself), a real web server on port 80 of
a 127.x address, and the zorvan server. Run with /usr/bin/python3 (its dbus module)."""
import argparse
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import dbus.bus

BUS_NAME = "Zorvan.Server"


def arguments(description, **extra):
    """The programs under test, as CMake passes them; extra: further --name=default options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--zorvan", required=True)
    parser.add_argument("--update", required=True, help="zorvan-update")
    parser.add_argument("--library", required=True, help="libQuenlo.so")
    parser.add_argument("--address", required=True, help="127.x address for the web server")
    for name, default in extra.items():
        parser.add_argument("--" + name, type=type(default), default=default)
    args = parser.parse_args()
    for program in ("zorvan", "update", "library"):
        setattr(args, program, os.path.abspath(getattr(args, program)))
    return args


class Folder:
    """A private folder tree for one run, removed at the end unless KEEP_RELIABILITY_FILES is set."""

    def __init__(self, name):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=name + "-"))
        for part in ("home", "data", "www", "app"):
            (self.root / part).mkdir()

    def __getattr__(self, part):
        return self.root / part

    def close(self):
        if not os.environ.get("KEEP_RELIABILITY_FILES"):
            shutil.rmtree(self.root, ignore_errors=True)


def finish(folder, failures):
    """Ends a run: the files stay for a look when something failed, and the status says so."""
    if not failures:
        folder.close()
        return
    print("files (logs included) kept in", folder.root)
    print("\n".join(failures[:40]), file=sys.stderr)
    sys.exit(1)


class PrivateBus:
    """A session bus daemon of the run's own."""

    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.address = self.process.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon gave no address")

    def connect(self):
        return dbus.bus.BusConnection(self.address)

    def close(self):
        self.process.terminate()
        self.process.wait()


def environment(folder, library, bus, **extra):
    """The environment of the programs under test: their own home, data folder and bus, and the
    library from the build tree (also where the thread sanitizer's dlopen hides RUNPATH)."""
    env = dict(os.environ)
    env.update(HOME=str(folder.home), XDG_DATA_HOME=str(folder.data),
               DBUS_SESSION_BUS_ADDRESS=bus.address,
               LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(library)))
    env.update(extra)
    return env


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class WebServer:
    """Python's own http.server, serving a folder with real Last-Modified headers."""

    def __init__(self, address, folder):
        handler = lambda *a, **k: _QuietHandler(*a, directory=str(folder), **k)
        self.server = http.server.ThreadingHTTPServer((address, 80), handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda *a: None  # a client killed mid-reply is expected here
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RawPeer:
    """A listener on port 80 that hands each connection, with its number in the order of
    arrival (0 first), to answer(connection, number) on a thread of its own, for replies no
    real web server would send."""

    def __init__(self, address):
        self.arrivals = 0  # connections accepted so far
        self.listener = socket.create_server((address, 80))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(connection, self.arrivals),
                             daemon=True).start()
            self.arrivals += 1

    def answer(self, connection, number):
        raise NotImplementedError

    def close(self):
        self.listener.close()


def publish(path, data, mtime):
    """Replaces a served file whole (a reader sees the old or the new one) with this mtime."""
    path = pathlib.Path(path)
    part = path.with_name(path.name + ".part")
    part.write_bytes(data)
    os.utime(part, (mtime, mtime))
    os.replace(part, path)


class Zorvan:
    """One zorvan process, started and waited for until it owns its bus name."""

    def __init__(self, program, env, cwd, log):
        self.log = open(log, "ab")
        self.process = subprocess.Popen([program], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.bus = dbus.bus.BusConnection(env["DBUS_SESSION_BUS_ADDRESS"])
        deadline = time.monotonic() + 30
        while not self.bus.name_has_owner(BUS_NAME):
            if self.process.poll() is not None:
                raise RuntimeError("zorvan ended before taking its bus name, status %d"
                                   % self.process.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("zorvan did not take its bus name within 30 s")
            time.sleep(0.01)

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def kill(self):
        if self.alive():
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.log.close()
        self._wait_name_released()

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self._wait_name_released()

    def resident_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def _wait_name_released(self):
        deadline = time.monotonic() + 10
        while self.bus.name_has_owner(BUS_NAME) and time.monotonic() < deadline:
            time.sleep(0.01)
