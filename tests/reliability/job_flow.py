#!/usr/bin/python3
"""A job uses only what its check copied, and a signature comes before the file: one table of
scripted web servers through the real zorvan (zorvan-update, or a python3-dbus client where a
case needs a second call on one item). Each case names what its peer does and what must come of
it: the target's bytes, what the client was told, the Verified text, and what the peer's log of
requests shows (the file never asked for, no Authorization sent to another host)."""
import base64
import contextlib
import os
import subprocess
import threading
import time

import dbus
import dbus.lowlevel

import zorvan_harness as h

DATE = b"Tue, 15 Nov 1994 08:12:31 GMT"
OLD = b"the old program\n"
NEW = b"the new program\n" * 4096
USER, PASSWORD = "agent7", "Pw-5d2e-secret"
UPDATE1 = "Zorvan.Update1"
PROPERTIES = "org.freedesktop.DBus.Properties"


class LoggingPeer(h.RawPeer):
    """Serves files by path (200 with Last-Modified, or 404 for an unknown one) and logs every
    request's head. For a path in held, the second request (the body's, after the remote
    information's) waits for its event before its reply goes."""

    def __init__(self, address):
        self.files, self.held, self.log, self.lock = {}, {}, [], threading.Lock()
        super().__init__(address)

    def requests(self, path):
        with self.lock:
            return [head for head in self.log if head.split(b" ")[1:2] == [path.encode()]]

    def answer(self, connection, number):
        with connection:
            connection.settimeout(40)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    more = connection.recv(4096)
                    if not more:
                        return
                    data += more
                head = data.split(b"\r\n\r\n", 1)[0]
                path = head.split(b" ")[1].decode()
                with self.lock:
                    self.log.append(head)
                    second = sum(1 for seen in self.log if seen.split(b" ")[1:2] == [path.encode()]) == 2
                if path in self.held and second:
                    self.held[path].wait(30)
                body = self.files.get(path)
                if body is None:
                    connection.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
                    return
                connection.sendall(b"HTTP/1.0 200 OK\r\nLast-Modified: " + DATE +
                                   b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            except OSError:
                return


class Signer:
    """A minisign key pair without a password."""

    def __init__(self, folder):
        folder.mkdir()
        self.public, self.secret = folder / "key.pub", folder / "key.sec"
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.public), "-s", str(self.secret)],
                       check=True, capture_output=True)
        self.key_line = self.public.read_text().splitlines()[1]

    def sign(self, data, comment, folder):
        path = folder / "signed.bin"
        path.write_bytes(data)
        subprocess.run(["minisign", "-S", "-s", str(self.secret), "-m", str(path), "-t", comment],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        return (folder / "signed.bin.minisig").read_bytes()


class Item:
    """One item of a python3-dbus client's own collection."""

    def __init__(self, bus_address, url, local):
        self.bus = dbus.bus.BusConnection(bus_address)
        server = dbus.Interface(self.bus.get_object(h.BUS_NAME, "/Zorvan"), "Zorvan.Server")
        self.collection = self.bus.get_object(h.BUS_NAME,
                                              server.CreateObject("Zorvan.clsDownloads"))
        self.object = self._added(url, local)

    def _added(self, url, local):
        path = self.collection.Add(url, str(local), "", "", "",
                                   dbus_interface="Zorvan.clsDownloads")
        return self.bus.get_object(h.BUS_NAME, path)

    def add(self, url, local):
        """Another item of the same client and collection."""
        item = Item.__new__(Item)
        item.bus, item.collection = self.bus, self.collection
        item.object = self._added(url, local)
        return item

    def set(self, name, value):
        self.object.Set(UPDATE1, name, value, dbus_interface=PROPERTIES)

    def get(self, name):
        return str(self.object.Get(UPDATE1, name, dbus_interface=PROPERTIES))

    def update(self, answers):
        """Sends UpdateExecutable without waiting (a blocking call would hold the connection);
        block() of the pending call it returns waits for the answer, appended to answers."""
        call = dbus.lowlevel.MethodCallMessage(h.BUS_NAME, self.object.object_path,
                                               "Zorvan.clsDownload", "UpdateExecutable")
        call.append("", "", "", "", signature="ssss")
        pending = self.bus.send_message_with_reply(
            call, lambda reply: answers.append(int(reply.get_args_list()[0])), 120,
            require_main_loop=False)
        return pending

    def close(self):
        self.bus.close()


def wait_for(condition):
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def held_signature_race(ctx):
    """The .minisig reply is held while a second UpdateExecutable comes on the same item, whose
    properties now name another file and key: that call gets the running check's handle, and
    what is installed and named in Verified is the first check's."""
    peer, env = ctx.peer, ctx.env
    peer.files["/a.bin"] = NEW
    peer.files["/a.bin.minisig"] = ctx.signer.sign(NEW, "release A", ctx.folder.root)
    peer.files["/b.bin"] = b"unverified bytes\n"
    release = peer.held["/a.bin.minisig"] = threading.Event()
    item = Item(env["DBUS_SESSION_BUS_ADDRESS"], ctx.url("/a.bin"), ctx.target)
    try:
        item.set("PublicKey", ctx.signer.key_line)
        answers = []
        first = item.update(answers)
        if not wait_for(lambda: len(peer.requests("/a.bin.minisig")) == 2):
            return ["the signature was never asked for"]
        item.object.Set("Zorvan.clsDownload", "DomainAddress", ctx.url("/b.bin"),
                        dbus_interface=PROPERTIES)
        item.set("PublicKey", ctx.other_signer.key_line)
        second = item.update(answers)
        time.sleep(0.3)  # the second call is with the server before the signature arrives
        release.set()
        first.block()
        second.block()
        wait_for(lambda: item.get("Verified") != "")
        problems = []
        if len(answers) != 2 or answers[0] != answers[1] or answers[0] < 0:
            problems.append("the two calls were answered %s (%s: %s)"
                            % (answers, item.get("CheckResult"), item.get("CheckDetail")))
        if ctx.target.read_bytes() != NEW:
            problems.append("the target holds %d other bytes" % ctx.target.stat().st_size)
        if "release A" not in item.get("Verified"):
            problems.append("Verified is %r" % item.get("Verified"))
        if peer.requests("/b.bin"):
            problems.append("the other file was asked for")
        return problems
    finally:
        del peer.held["/a.bin.minisig"]
        item.close()


@contextlib.contextmanager
def held_download(ctx, path):
    """A python3-dbus client's job for ctx.target from path, its body held by the peer: gives
    the item and the event that lets the body go, or None for the item when no job started."""
    ctx.peer.files[path] = NEW
    release = ctx.peer.held[path] = threading.Event()
    item = Item(ctx.env["DBUS_SESSION_BUS_ADDRESS"], ctx.url(path), ctx.target)
    try:
        answers = []
        item.update(answers).block()
        started = wait_for(lambda: len(ctx.peer.requests(path)) >= 2)
        yield (item if started else None), release
    finally:
        release.set()
        del ctx.peer.held[path]
        item.close()


def check_during_job(ctx):
    """Check() while the job's file is held, after the item's Sha256 was set to a digest no file
    has: the look answers its caller, and the job ends as its own check said (installed)."""
    with held_download(ctx, "/c.bin") as (item, release):
        if item is None:
            return ["the download never started"]
        item.set("Sha256", "00" * 32)
        looked = str(item.object.Check(dbus_interface=UPDATE1, timeout=120))
        release.set()
        problems = []
        if looked != "update":
            problems.append("Check() during the job said %r" % looked)
        if not wait_for(lambda: ctx.target.read_bytes() == NEW):
            problems.append("the job did not install its file (%r, %r)"
                            % (item.get("CheckResult"), item.get("CheckDetail")))
        return problems


def run_update(ctx, *options, stdin=None):
    return subprocess.run([ctx.update, *options], env=ctx.env, cwd=ctx.folder.app, input=stdin,
                          timeout=150, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def signature_elsewhere(ctx):
    """The signature on another host: the file's credentials go to the file's host only."""
    peer, other = ctx.peer, ctx.other_peer
    peer.files["/d.bin"] = NEW
    other.files["/d.bin.minisig"] = ctx.signer.sign(NEW, "release D", ctx.folder.root)
    password_file = ctx.folder.root / "password"
    password_file.write_text(PASSWORD + "\n")
    password_file.chmod(0o600)
    said = run_update(ctx, "-P", ctx.signer.key_line, "--user", USER, "--password-file",
                      str(password_file), "--signature-url", other.url("/d.bin.minisig"),
                      ctx.url("/d.bin"), str(ctx.target))
    problems = []
    if said.returncode != 0 or ctx.target.read_bytes() != NEW:
        problems.append("status %d: %s" % (said.returncode, said.stdout[-300:]))
    secret = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode())
    sent = other.requests("/d.bin.minisig")
    if not sent:
        problems.append("the signature was never asked for")
    if any(b"authorization" in head.lower() or secret in head for head in sent):
        problems.append("the other host received %r" % sent)
    return problems


def missing_signature(ctx):
    """No signature on the server: the check fails at once with the 404, and the file is asked
    for once only, by the check's look at its remote information (never its download)."""
    peer = ctx.peer
    peer.files["/e.bin"] = NEW
    said = run_update(ctx, "-P", ctx.signer.key_line, ctx.url("/e.bin"), str(ctx.target))
    text = said.stdout.decode(errors="replace")
    problems = []
    expected = "no signature at %s.minisig (HTTP 404)" % ctx.url("/e.bin")
    if said.returncode != 1 or expected not in text:
        problems.append("status %d: %s" % (said.returncode, text[-300:]))
    if "not 4 lines" in text:
        problems.append("the error page was read as a signature")
    gets = peer.requests("/e.bin")
    if len(gets) != 1:
        problems.append("the file was asked for %d times: %r" % (len(gets), gets))
    return problems


def same_target_twice(ctx):
    """Two clients for one target, spelt differently: the second is refused while the first
    job runs, and the first installs its file."""
    with held_download(ctx, "/f.bin") as (item, release):
        if item is None:
            return ["the download never started"]
        spelt = ctx.folder.app / "." / ".." / "app" / ctx.target.name
        said = run_update(ctx, ctx.url("/f.bin"), str(spelt))
        release.set()
        text = said.stdout.decode(errors="replace")
        problems = []
        if said.returncode != 1 or "another download of this file is running" not in text:
            problems.append("the second client: status %d: %s" % (said.returncode, text[-300:]))
        if not wait_for(lambda: ctx.target.read_bytes() == NEW):
            problems.append("the first job did not install its file")
        return problems


def per_client_limits(ctx):
    """One client at its limits, 1,024 items and 32 running jobs: the next Add is a bus error
    and the next UpdateExecutable fails, while a second client's calls are answered as ever."""
    folder = ctx.folder.root / "limits"
    folder.mkdir()
    address = ctx.env["DBUS_SESSION_BUS_ADDRESS"]
    release = threading.Event()
    paths = ["/j%d.bin" % n for n in range(34)]
    for path in paths:
        ctx.peer.files[path] = NEW
        ctx.peer.held[path] = release
    busy = Item(address, ctx.url(paths[0]), folder / "j0.bin")
    other = Item(address, ctx.url(paths[-1]), folder / "other.bin")
    problems = []
    try:
        jobs = [busy] + [busy.add(ctx.url(path), folder / path[1:]) for path in paths[1:33]]
        while len(jobs) < 1024:
            jobs.append(busy.add(ctx.url("/x"), folder / "x"))
        try:
            busy.add(ctx.url("/x"), folder / "x")
            problems.append("the 1,025th Add was answered")
        except dbus.DBusException as error:
            if (error.get_dbus_name(), error.get_dbus_message()) != (
                    "Zorvan.Error.Limit", "too many items for one client (1024)"):
                problems.append("the 1,025th Add: %s %s" % (error.get_dbus_name(),
                                                            error.get_dbus_message()))
        try:
            other.add(ctx.url("/x"), folder / "x")
        except dbus.DBusException as error:
            problems.append("the other client's Add: %s" % error)
        answers = []
        for item in jobs[:32]:
            item.update(answers).block()
        if len(answers) != 32 or min(answers) < 0:
            problems.append("32 jobs were answered %s" % answers)
        refused = []
        jobs[32].update(refused).block()
        if refused != [-1] or jobs[32].get("CheckDetail") != (
                "too many downloads running for this client (32)"):
            problems.append("the 33rd job: %s %r" % (refused, jobs[32].get("CheckDetail")))
        theirs = []
        other.update(theirs).block()  # another client's job starts meanwhile
        if len(theirs) != 1 or theirs[0] < 0:
            problems.append("the other client's job was answered %s" % theirs)
        return problems
    finally:
        release.set()
        for path in paths:
            del ctx.peer.held[path]
        busy.close()
        other.close()


CASES = [
    ("signature held while a second call comes", held_signature_race),
    ("Check() during a job", check_during_job),
    ("signature on another host", signature_elsewhere),
    ("no signature (404)", missing_signature),
    ("one target from two clients", same_target_twice),
    ("per-client limits", per_client_limits),
]


class Context:
    def __init__(self, args, folder, env, peer, other_peer):
        self.update, self.folder, self.env = args.update, folder, env
        self.peer, self.other_peer = peer, other_peer
        self.signer, self.other_signer = (Signer(folder.root / name) for name in ("key", "other"))
        self.address = args.address
        self.target = folder.app / "tool.bin"

    def url(self, path):
        return "http://%s%s" % (self.address, path)


def main():
    args = h.arguments(__doc__)
    folder = h.Folder("job-flow")
    octets = args.address.split(".")
    other_address = ".".join(octets[:3] + [str(int(octets[3]) + 100)])
    peer, other = LoggingPeer(args.address), LoggingPeer(other_address)
    other.url = lambda path: "http://%s%s" % (other_address, path)
    bus = h.PrivateBus()
    env = h.environment(folder, args.library, bus)
    ctx = Context(args, folder, env, peer, other)
    server = h.Zorvan(args.zorvan, env, folder.app, folder.root / "zorvan.log")
    failures = []
    try:
        for label, case in CASES:
            ctx.target.write_bytes(OLD)
            os.utime(ctx.target, (0, 0))
            problems = case(ctx)
            print("  %-44s %s" % (label, "; ".join(problems) or "held"))
            failures += ["%s: %s" % (label, p) for p in problems]
            time.sleep(0.2)  # a failed job's file goes after its report
            # The version a commit replaced is kept beside the target, as it should be.
            kept = ctx.target.with_name(".%s.previous" % ctx.target.name)
            left = [p.name for p in folder.app.iterdir() if p not in (ctx.target, kept)]
            if left:
                failures.append("%s: left beside the target: %s" % (label, left))
                for name in left:
                    (folder.app / name).unlink()
            if not server.alive():
                failures.append("%s: zorvan is gone" % label)
                break
    finally:
        server.stop()
        peer.close()
        other.close()
        bus.close()
        h.finish(folder, failures)


if __name__ == "__main__":
    main()
