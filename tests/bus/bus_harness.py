"""What the bus scenarios share: a session bus of their own (so that scenarios run in parallel,
each with its own Zorvan.Server), Python's http.server on port 80 of a 127.x address, the zorvan
server, and the programs under test. Run with /usr/bin/python3 (its dbus module)."""
import hashlib
import http.server
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BUS_NAME = "Zorvan.Server"
DEADLINE = 60  # seconds for anything to happen; only a hang ever reaches it

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={root}</listen>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise Failure("gave up waiting: " + what)
        time.sleep(0.02)


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Python's file server; with a throttle it sends the body in small timed pieces, so that a
    download lasts long enough for a scenario to act while it runs."""

    throttle = 0.0  # seconds between 16 KiB pieces

    def log_message(self, *args):
        pass

    def copyfile(self, source, target):
        if not self.throttle:
            return super().copyfile(source, target)
        while True:
            piece = source.read(16384)
            if not piece:
                return
            target.write(piece)
            target.flush()
            time.sleep(self.throttle)


class WebServer:
    def __init__(self, address, folder, throttle=0.0):
        handler_class = type("Handler", (_Handler,), {"throttle": throttle})
        handler = lambda *a, **k: handler_class(*a, directory=str(folder), **k)
        self.server = http.server.ThreadingHTTPServer((address, 80), handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda *a: None  # clients that leave mid-body are expected
        self.address = address
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return "http://%s/%s" % (self.address, name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Run:
    """One scenario's world: a folder, a private bus (its address in this process's environment,
    so that every program started from here uses it), and the processes it started."""

    def __init__(self, programs, name):
        self.programs = programs
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="zorvan-bus-%s-" % name))
        for part in ("home", "data", "www", "app", "bus"):
            (self.root / part).mkdir()
        self.processes = []
        self.env = dict(os.environ, HOME=str(self.root / "home"),
                        XDG_DATA_HOME=str(self.root / "data"),
                        XDG_DATA_DIRS=str(self.root / "prefix" / "share"))
        config = self.root / "bus.conf"
        config.write_text(BUS_CONFIG.format(root=self.root / "bus"))
        self.bus_daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=%s" % config, "--nofork", "--print-address=1"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.bus_daemon.stdout.readline().strip()
        check(address, "dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ.update(self.env)
        self.web_servers = []

    def path(self, *parts):
        return self.root.joinpath(*parts)

    def web(self, address, throttle=0.0):
        server = WebServer(address, self.root / "www", throttle)
        self.web_servers.append(server)
        return server

    def start(self, argv, **options):
        options.setdefault("env", self.env)
        options.setdefault("cwd", str(self.root / "home"))
        process = subprocess.Popen(argv, **options)
        self.processes.append(process)
        return process

    def zorvan(self):
        """Starts the server and waits until it owns its name."""
        import dbus
        log = open(self.root / "zorvan.log", "ab")
        process = self.start([self.programs.zorvan], stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
        bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        wait_until(lambda: process.poll() is not None or bus.name_has_owner(BUS_NAME),
                   "zorvan taking its name")
        check(process.poll() is None, "zorvan ended at start: " + self.log())
        bus.close()
        return process

    def client(self, *arguments, **options):
        """bus_client.py in a process of its own: one more client connection."""
        here = pathlib.Path(__file__).resolve().parent
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        options.setdefault("text", True)
        return self.start(["/usr/bin/python3", str(here / "bus_client.py"), *arguments], **options)

    def log(self):
        try:
            return (self.root / "zorvan.log").read_text(errors="replace")
        except OSError:
            return ""

    def close(self, keep):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
            process.wait()
        for server in self.web_servers:
            server.close()
        self.bus_daemon.terminate()
        self.bus_daemon.wait()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)
