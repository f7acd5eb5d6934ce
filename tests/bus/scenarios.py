#!/usr/bin/python3
"""End-to-end scenarios of the Zorvan server on a private session bus, with clients nobody here
wrote: busctl, gdbus, python3-dbus, and zorvan-update, against Python's http.server.
   scenarios.py --zorvan Z --update U --xml X --address 127.x.y.z NAME
Exits 0 when the scenario holds; otherwise prints what failed and keeps its files."""
import argparse
import base64
import json
import os
import pathlib
import pty
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

import dbus
import dbus.bus
import dbus.lowlevel

import bus_harness as h
from bus_harness import check

ITEM = "Zorvan.clsDownload"
COLLECTION = "Zorvan.clsDownloads"
PROPS = "org.freedesktop.DBus.Properties"
SERVED_TIME = 1700000000  # 2023-11-14 22:13:20 UTC, a whole second


def connect(run):
    return dbus.bus.BusConnection(run.env["DBUS_SESSION_BUS_ADDRESS"])


def server_of(bus):
    return dbus.Interface(bus.get_object(h.BUS_NAME, "/Zorvan"), "Zorvan.Server")


def error_name(call):
    try:
        call()
    except dbus.DBusException as error:
        return error.get_dbus_name()
    return None


def finish_client(process, what):
    out, err = process.communicate(timeout=h.DEADLINE * 2)
    check(process.returncode == 0, "%s ended with %d: %s" % (what, process.returncode, err))
    return json.loads(out)


def served(run, name, size, mtime=SERVED_TIME, seed=1):
    """A file on the web server, replaced whole (a reader sees the old or the new one)."""
    path = run.path("www", name)
    part = run.path("www", name + ".part")
    part.write_bytes(bytes((i * 7 + seed) % 251 for i in range(size)))
    os.utime(part, (mtime, mtime))
    os.replace(part, path)
    return path


def old_target(run, name):
    """A target that an earlier version left, older than the served file."""
    path = run.path("app", name)
    path.write_bytes(b"old version")
    return path


def check_updated(record, local, source, what):
    """One job's whole story as a client sees it: only its own handle, percentages that rise to
    100, then Done with its local path after the target was replaced."""
    handle = record["handle"]
    check(handle >= 0, "%s: no download started" % what)
    events = record["events"]
    check(events and events[-1][0] == "done", "%s: no Done: %s" % (what, events[-3:]))
    check(all(e[1] == handle for e in events), "%s: another job's events reached it" % what)
    check(events[-1][2] == str(local), "%s: Done carried %r" % (what, events[-1][2]))
    percentages = [e[2] for e in events if e[0] == "progress"]
    check(percentages and percentages == sorted(percentages) and percentages[-1] == 100
          and all(0 <= p <= 100 for p in percentages), "%s: percentages %s" % (what, percentages))
    at_done = record["at_done"]
    check(at_done["exists"] and at_done["sha256"] == h.digest(source),
          "%s: the target was not replaced before Done" % what)
    check(at_done["mtime"] == int(os.stat(source).st_mtime),
          "%s: the target does not carry the remote time" % what)
    signals = [s for s in record["signals"] if s[0] == "Done"]
    check(signals and all(s[1] == handle for s in record["signals"]),
          "%s: signals %s" % (what, record["signals"][-3:]))


def leftovers(run, keep):
    """Files in the app folder other than the ones named and the previous versions that commits
    keep (".NAME.previous"): temporary files a job left."""
    return sorted(p.name for p in run.path("app").iterdir()
                  if p.name not in keep and not (p.name.startswith(".") and
                                                 p.name.endswith(".previous")))


# --- the type library against the running server -------------------------------------------


def members(interface, default_direction):
    """An interface's members as comparable tuples; annotations do not count."""
    found = set()
    for element in interface:
        if element.tag == "property":
            found.add(("property", element.get("name"), element.get("type"), element.get("access")))
        elif element.tag in ("method", "signal"):
            arguments = tuple((a.get("name"), a.get("type"),
                               a.get("direction", default_direction if element.tag == "method"
                                     else "out"))
                              for a in element.findall("arg"))
            found.add((element.tag, element.get("name"), arguments))
    return found


def interfaces(node):
    return {i.get("name"): members(i, "in") for i in node.findall("interface")
            if not i.get("name").startswith("org.freedesktop.DBus.")}


def introspection(tool, path):
    if tool == "busctl":
        argv = ["busctl", "--user", "introspect", "--xml-interface", h.BUS_NAME, path]
    else:
        argv = ["gdbus", "introspect", "--session", "--dest", h.BUS_NAME, "--object-path", path,
                "--xml"]
    text = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return ElementTree.fromstring(text[text.index("<node"):])


def declared_nodes(args):
    library = ElementTree.parse(args.xml).getroot()
    return library, {node.get("name"): interfaces(node) for node in library.findall("node")}


def scenario_introspection(run, args):
    library, declared = declared_nodes(args)
    run.zorvan()
    bus = connect(run)
    collection = server_of(bus).CreateObject("Zorvan.clsDownloads")
    item = server_of(bus).CreateObject("Zorvan.clsDownload")
    for node, path in (("Zorvan", "/Zorvan"), ("clsDownloads", collection), ("clsDownload", item)):
        for tool in ("busctl", "gdbus"):
            live = interfaces(introspection(tool, str(path)))
            check(live == declared[node], "%s of %s differs from Zorvan.xml:\n live %s\n typelib %s"
                  % (tool, path, sorted(live.items()), sorted(declared[node].items())))
    # Every member carries its dispatch id in the type library, except the hosting's own and
    # those of Zorvan.Update1, which the type library never had.
    for interface in library.iter("interface"):
        if interface.get("name") in ("Zorvan.Server", "Zorvan.ConnectionPoint", "Zorvan.Update1"):
            continue
        for member in interface:
            if member.tag in ("method", "signal", "property"):
                ids = [a.get("value") for a in member.findall("annotation")
                       if a.get("name") == "Zorvan.DispId"]
                check(len(ids) == 1, "%s.%s has no dispatch id" % (interface.get("name"),
                                                                    member.get("name")))


# --- members, errors and the holder check ---------------------------------------------------


def scenario_members(run, args):
    run.zorvan()
    bus = connect(run)
    collection_path = server_of(bus).CreateObject("Zorvan.clsDownloads")
    collection = dbus.Interface(bus.get_object(h.BUS_NAME, collection_path), COLLECTION)
    collection_props = dbus.Interface(bus.get_object(h.BUS_NAME, collection_path), PROPS)
    first = collection.Add("http://%s/a" % args.address, "/tmp/a", "user", "secret", "a")
    second = collection.Add("u2", "l2", "", "", "")
    check(collection_props.Get(COLLECTION, "Count") == 2, "Count after two Add")
    check(error_name(lambda: collection.Add("u3", "l3", "", "", "a")) == "Zorvan.Error.E457",
          "a duplicate key is not E457")
    check(collection_props.Get(COLLECTION, "Count") == 2, "a refused Add changed Count")
    check(collection.Item(1) == first and collection.Item("a") == first
          and collection.Item(dbus.Int32(2)) == second, "Item does not give Add's objects")
    check(list(collection.NewEnum()) == [first, second], "NewEnum is not in collection order")
    for index, name in ((3, "Zorvan.Error.E9"), (0, "Zorvan.Error.E9"), ("b", "Zorvan.Error.E5"),
                        (dbus.Boolean(True), "Zorvan.Error.E13")):
        check(error_name(lambda: collection.Item(index)) == name, "Item(%r) is not %s" % (index, name))
    item_props = dbus.Interface(bus.get_object(h.BUS_NAME, first), PROPS)
    check(item_props.Get(ITEM, "Password") == "secret" and item_props.Get(ITEM, "UserId") == "user",
          "the properties do not keep Add's values")
    item_props.Set(ITEM, "LocalPath", "/tmp/b")
    check(item_props.GetAll(ITEM)["LocalPath"] == "/tmp/b", "Set LocalPath did not stick")
    item = dbus.Interface(bus.get_object(h.BUS_NAME, first), ITEM)
    check(item.DownloadHandle() == 0 and item.Target() == "" and item.Domain() == "",
          "a new item is not empty")
    collection.Remove("a")
    check(list(collection.NewEnum()) == [second], "Remove by key")
    check(error_name(lambda: server_of(bus).CreateObject("Zorvan.Nothing"))
          == "org.freedesktop.DBus.Error.InvalidArgs", "an unknown class is not refused")

    # A third peer: busctl, gdbus and another connection are refused, reading or writing.
    denied = "org.freedesktop.DBus.Error.AccessDenied"
    refused = subprocess.run(["busctl", "--user", "get-property", h.BUS_NAME, str(first), ITEM,
                              "Password"], capture_output=True, text=True)
    check(refused.returncode != 0 and "secret" not in refused.stdout + refused.stderr,
          "busctl read another client's Password: %s" % refused.stdout)
    refused = subprocess.run(["gdbus", "call", "--session", "--dest", h.BUS_NAME, "--object-path",
                              str(first), "--method", PROPS + ".Get", ITEM, "Password"],
                             capture_output=True, text=True)
    check(refused.returncode != 0 and denied in refused.stderr and "secret" not in refused.stdout,
          "gdbus read another client's Password: %s %s" % (refused.stdout, refused.stderr))
    other = connect(run)
    other_props = dbus.Interface(other.get_object(h.BUS_NAME, first), PROPS)
    for call in (lambda: other_props.Get(ITEM, "Password"),
                 lambda: other_props.GetAll(ITEM),
                 lambda: other_props.Set(ITEM, "Password", "mine"),
                 lambda: dbus.Interface(other.get_object(h.BUS_NAME, first), ITEM).Commit(),
                 lambda: dbus.Interface(other.get_object(h.BUS_NAME, collection_path),
                                        COLLECTION).Item(1),
                 lambda: server_of(other).ReleaseObject(collection_path)):
        check(error_name(call) == denied, "another peer was not refused")
    check(item_props.Get(ITEM, "Password") == "secret", "a refused Set changed the Password")

    # busctl and gdbus may create objects of their own; they go when the tool leaves the bus.
    for argv in (["busctl", "--user", "call", h.BUS_NAME, "/Zorvan", "Zorvan.Server",
                  "CreateObject", "s", "Zorvan.clsDownloads"],
                 ["gdbus", "call", "--session", "--dest", h.BUS_NAME, "--object-path", "/Zorvan",
                  "--method", "Zorvan.Server.CreateObject", "Zorvan.clsDownload"]):
        made = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
        check("/Zorvan/clsDownload" in made, "%s made no object: %s" % (argv[0], made))
        path = made[made.index("/Zorvan"):].split("'")[0].split('"')[0]
        introspect = lambda: bus.call_blocking(h.BUS_NAME, path, "org.freedesktop.DBus.Introspectable",
                                               "Introspect", "", ())
        h.wait_until(lambda: error_name(introspect) == "org.freedesktop.DBus.Error.UnknownObject",
                     "the object of a departed %s going" % argv[0])

    # ReleaseObject drops the holder's reference.
    server_of(bus).ReleaseObject(first)
    check(error_name(lambda: item_props.Get(ITEM, "Password"))
          == "org.freedesktop.DBus.Error.UnknownObject", "a released object still answers")


# --- downloads with a python3-dbus client ----------------------------------------------------


def scenario_progress_done(run, args):
    web = run.web(args.address)
    source = served(run, "tool.bin", 300 * 1024)
    local = old_target(run, "tool.bin")
    run.zorvan()
    record = finish_client(run.client("--url", web.url("tool.bin"), "--local", str(local)), "client")
    check_updated(record, local, source, "client")
    check(leftovers(run, {"tool.bin"}) == [], "files left beside the target: %s"
          % leftovers(run, {"tool.bin"}))
    again = finish_client(run.client("--url", web.url("tool.bin"), "--local", str(local)), "again")
    check(again["handle"] == -1 and again["events"] == [], "an up-to-date file was fetched again")


def scenario_cancel(run, args):
    web = run.web(args.address)
    served(run, "tool.bin", 2 * 1024 * 1024)
    local = old_target(run, "tool.bin")
    run.zorvan()
    record = finish_client(run.client("--url", web.url("tool.bin"), "--local", str(local),
                                      "--sink", "cancel"), "client")
    events = record["events"]
    check([e[0] for e in events] == ["progress", "error"], "events of a cancel: %s" % events)
    check(events[-1][2] == "Transfer cancelled", "the error text is %r" % events[-1][2])
    check(local.read_bytes() == b"old version", "a cancelled job touched the target")
    h.wait_until(lambda: leftovers(run, {"tool.bin"}) == [], "the temporary file going")


def scenario_two_clients(run, args):
    # Slow enough that the two jobs overlap even on a loaded machine: a job table hands a
    # finished job's handle out again, so two jobs one after the other may share one.
    web = run.web(args.address, throttle=0.02)
    names = ("one.bin", "two.bin")
    sources = [served(run, name, 1024 * 1024, seed=n) for n, name in enumerate(names)]
    run.zorvan()
    clients = [run.client("--url", web.url(name), "--local", str(run.path("app", name)))
               for name in names]
    records = [finish_client(c, name) for c, name in zip(clients, names)]
    for record, name, source in zip(records, names, sources):
        check_updated(record, run.path("app", name), source, name)
    check(records[0]["handle"] != records[1]["handle"], "both jobs had one handle")


def scenario_two_collections(run, args):
    """A client that made a second collection after adding its request gets the job's events
    there, with an empty local path; the item is in the first, so nothing is committed and the
    finished temporary file stays beside the target."""
    web = run.web(args.address)
    served(run, "tool.bin", 64 * 1024)
    local = old_target(run, "tool.bin")
    run.zorvan()
    record = finish_client(run.client("--url", web.url("tool.bin"), "--local", str(local),
                                      "--second-collection"), "client")
    events = record["events"]
    check(events and events[-1] == ["done", record["handle"], ""], "events: %s" % events[-2:])
    check(local.read_bytes() == b"old version", "an item outside the collection was committed")
    check(leftovers(run, {"tool.bin"}) == ["tool1.bin"], "files: %s" % leftovers(run, {"tool.bin"}))


# --- the server's lifetime --------------------------------------------------------------------


def register(run, args):
    done = subprocess.run([args.zorvan, "--regserver"], env=run.env, capture_output=True,
                          text=True)
    check(done.returncode == 0, "--regserver: %s" % done.stderr)
    service = run.path("data", "dbus-1", "services", "Zorvan.Server.service")
    check(service.read_text() == "[D-BUS Service]\nName=Zorvan.Server\nExec=%s\n"
          % os.path.realpath(args.zorvan), "the activation file reads %r" % service.read_text())
    return service


def owner_pid(bus):
    return int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                 (h.BUS_NAME,)))


def scenario_activation(run, args):
    service = register(run, args)
    watcher = connect(run)
    check(not watcher.name_has_owner(h.BUS_NAME), "a server runs before the first call")
    client = connect(run)
    collection = server_of(client).CreateObject("Zorvan.clsDownloads")
    check(collection.startswith("/Zorvan/clsDownloads/"), "the first call was not answered")
    pid = owner_pid(watcher)
    check(os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(args.zorvan),
          "the bus started something else")
    client.close()  # the last client leaves
    h.wait_until(lambda: not watcher.name_has_owner(h.BUS_NAME), "the idle server leaving")
    h.wait_until(lambda: not os.path.exists("/proc/%d" % pid) or
                 open("/proc/%d/stat" % pid).read().split()[2] == "Z", "the server's process ending")
    done = subprocess.run([args.zorvan, "--unregserver"], env=run.env, capture_output=True)
    check(done.returncode == 0 and not service.exists(), "--unregserver left the file")
    check(error_name(lambda: server_of(connect(run)).CreateObject("Zorvan.clsDownloads"))
          == "org.freedesktop.DBus.Error.ServiceUnknown", "an unregistered server was started")


def wait_for_temporary(run, name):
    path = run.path("app", name)

    def has_bytes():
        try:
            return path.stat().st_size > 0
        except FileNotFoundError:  # not made yet, or (read between two calls) just gone
            return False

    h.wait_until(has_bytes, "the download starting")


def other_client_goes_on(run, args, sink, started):
    """Client a's sink misbehaves (bus_client --sink) once its job runs; client b's update goes on
    meanwhile, a's job still runs to its end and commits, and the server stays."""
    web = run.web(args.address, throttle=0.002)
    sources = [served(run, name, 1024 * 1024, seed=n) for n, name in enumerate(("a.bin", "b.bin"))]
    server = run.zorvan()
    troubled = run.client("--url", web.url("a.bin"), "--local", str(run.path("app", "a.bin")),
                          "--sink", sink)
    started(troubled)
    other = run.client("--url", web.url("b.bin"), "--local", str(run.path("app", "b.bin")))
    check_updated(finish_client(other, "the other client"), run.path("app", "b.bin"), sources[1],
                  "the other client")
    h.wait_until(lambda: run.path("app", "a.bin").exists()
                 and h.digest(run.path("app", "a.bin")) == h.digest(sources[0]),
                 "the job of the %s client committing" % sink)
    check(server.poll() is None, "the server stopped")
    return troubled


def scenario_client_leaves(run, args):
    leaving = other_client_goes_on(run, args, "die", lambda p: p.wait(timeout=h.DEADLINE))
    check(leaving.returncode == 9, "the leaving client did not leave at its first event")


def scenario_silent_sink(run, args):
    # Its silence counts as no cancel; after a few timeouts its sink is dropped.
    silent = other_client_goes_on(run, args, "silent",
                                  lambda p: wait_for_temporary(run, "a1.bin"))
    check(silent.poll() is None, "the silent client was expected to hang in its sink")


def late_web_server(address):
    """A web server on address:80 that takes one request, sets asked, and answers 404 once
    release is set: (listener, asked, release, its thread)."""
    asked, release = threading.Event(), threading.Event()
    listener = socket.create_server((address, 80))

    def answer_late():
        connection, _ = listener.accept()
        connection.recv(4096)
        asked.set()
        release.wait(h.DEADLINE)
        connection.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
        connection.close()

    web = threading.Thread(target=answer_late, daemon=True)
    web.start()
    return listener, asked, release, web


def scenario_slow_check(run, args):
    """A client whose update check waits for a slow web server holds nobody else: another client
    updates a file from start to end meanwhile."""
    listener, asked, release, _ = late_web_server(args.address)
    octets = args.address.split(".")
    web = run.web(".".join(octets[:2] + [str(int(octets[2]) + 1)] + octets[3:]))
    source = served(run, "tool.bin", 256 * 1024)
    run.zorvan()
    waiting = run.client("--url", "http://%s/slow.bin" % args.address,
                         "--local", str(run.path("app", "slow.bin")))
    check(asked.wait(h.DEADLINE), "the slow check never reached its web server")
    other = run.client("--url", web.url("tool.bin"), "--local", str(run.path("app", "tool.bin")))
    check_updated(finish_client(other, "the other client"), run.path("app", "tool.bin"), source,
                  "the other client")
    check(waiting.poll() is None, "the slow check ended before its web server answered")
    release.set()
    record = finish_client(waiting, "the waiting client")
    check(record["handle"] == -1, "a reply without Last-Modified started a download")
    listener.close()


def scenario_release_while_checking(run, args):
    """A client that releases an item while its UpdateExecutable waits for a slow web server is
    answered with an error at once, and the server goes on: the answer is never sent through an
    object that is gone."""
    listener, asked, release, web = late_web_server(args.address)
    run.zorvan()
    bus = connect(run)
    serving = owner_pid(bus)
    collection_path = server_of(bus).CreateObject("Zorvan.clsDownloads")
    collection = dbus.Interface(bus.get_object(h.BUS_NAME, collection_path), COLLECTION)
    url, local = "http://%s/slow.bin" % args.address, str(run.path("app", "slow.bin"))
    item_path = collection.Add(url, local, "", "", "slow")
    call = dbus.lowlevel.MethodCallMessage(h.BUS_NAME, item_path, ITEM, "UpdateExecutable")
    call.append(url, local, "", "", signature="ssss")
    replies = []
    pending = bus.send_message_with_reply(call, replies.append, h.DEADLINE)
    check(asked.wait(h.DEADLINE), "the check never reached its web server")
    server_of(bus).ReleaseObject(item_path)
    pending.block()
    release.set()
    check(replies and isinstance(replies[0], dbus.lowlevel.ErrorMessage)
          and replies[0].get_args_list()[:1] == ["the object was released before its answer"],
          "UpdateExecutable of a released item was answered %r"
          % [(type(r).__name__, r.get_args_list()) for r in replies])
    # The check goes on to its end with nobody to answer; the same server still serves.
    web.join(h.DEADLINE)
    time.sleep(0.5)
    check(server_of(bus).CreateObject("Zorvan.clsDownloads") and owner_pid(bus) == serving,
          "the server did not outlive the check of a released item")
    listener.close()


def scenario_sigterm(run, args):
    web = run.web(args.address, throttle=0.005)
    served(run, "tool.bin", 2 * 1024 * 1024)
    local = old_target(run, "tool.bin")
    server = run.zorvan()
    client = run.client("--url", web.url("tool.bin"), "--local", str(local))
    wait_for_temporary(run, "tool1.bin")
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=h.DEADLINE)
    check(server.returncode == 0, "zorvan ended with %d after SIGTERM" % server.returncode)
    record = finish_client(client, "client")
    check(record["events"][-1][:3] == ["error", record["handle"], "Transfer cancelled"],
          "the client was told %s" % record["events"][-1:])
    check(local.read_bytes() == b"old version", "a stopped job touched the target")
    check(leftovers(run, {"tool.bin"}) == [], "files left: %s" % leftovers(run, {"tool.bin"}))


# --- signed updates: minisign signatures and SHA-256 pins, checked before Commit ------------

UPDATE1 = "Zorvan.Update1"


# What Verified adds for a trusted comment without minisign's timestamp and file fields.
NO_TIMESTAMP = " (no timestamp: rollback not checked)"


class Signer:
    """A key pair made by the minisign program (no password), in a folder of its own."""

    def __init__(self, folder):
        folder.mkdir()
        self.public, self.secret = folder / "key.pub", folder / "key.sec"
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.public), "-s", str(self.secret)],
                       check=True, capture_output=True)
        self.key_line = self.public.read_text().splitlines()[1]
        # The key id: bytes 2 to 10 of the key, little-endian, in 16 upper-case hex digits.
        self.key_id = "%016X" % int.from_bytes(base64.b64decode(self.key_line)[2:10], "little")

    def sign(self, path, comment, legacy=False, signature=None):
        argv = ["minisign", "-S", "-s", str(self.secret), "-m", str(path), "-t", comment]
        if legacy:
            argv.append("-l")
        if signature:
            argv += ["-x", str(signature)]
        subprocess.run(argv, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        return pathlib.Path(signature or str(path) + ".minisig")


def padded(signature, size):
    """The signature grown to size bytes by its untrusted comment, which nothing signs."""
    first, rest = signature.read_bytes().split(b"\n", 1)
    signature.write_bytes(first + b"x" * (size - len(first) - 1 - len(rest)) + b"\n" + rest)


def replace_line(path, number, text):
    lines = path.read_text().splitlines(keepends=True)
    lines[number] = text
    path.write_text("".join(lines))


def changed_after_signing(signer, source):
    signer.sign(source, "release 1.2")
    source.write_bytes(source.read_bytes()[:-1] + b"!")
    os.utime(source, (SERVED_TIME, SERVED_TIME))


def check_signed_cases(run, url_of, cases):
    """Each case through a python3-dbus client: (name, how the signature is made or spoilt, the
    properties, the outcome: ("done", Verified), ("error", the start of the error text) or
    ("check", the start of CheckDetail of a check that failed before any download)).
    Properties and texts may be functions of the served file. Only a file that passes replaces
    its target; any other leaves the target as it was and nothing beside it."""
    names = {name + ".bin" for name, *_ in cases}
    for number, (name, prepare, properties, (outcome, text)) in enumerate(cases):
        source = served(run, name + ".bin", 40 * 1024 + number, seed=number)
        prepare(source)
        properties = [p(source) if callable(p) else p for p in properties]
        text = text(source) if callable(text) else text
        local = old_target(run, name + ".bin")
        record = finish_client(run.client("--url", url_of(name + ".bin"), "--local", str(local),
                                          *sum((["--set", p] for p in properties), [])), name)
        last = record["events"][-1] if record["events"] else ["none"]
        if outcome == "done":
            check_updated(record, local, source, name)
            check(record["verified"] == text, "%s: Verified is %r" % (name, record["verified"]))
            check(record.get("outcome") == "done", "%s: Outcome is %r" % (name, record.get("outcome")))
        elif outcome == "check":
            check(record["handle"] == -1 and record["check"][0] == "failed"
                  and record["check"][1].startswith(text), "%s: the check found %s"
                  % (name, record.get("check")))
            check(local.read_bytes() == b"old version", "%s: a failed check changed the target"
                  % name)
        else:
            check(last[0] == "error" and last[2].startswith(text),
                  "%s: the client was told %s" % (name, last))
            check(local.read_bytes() == b"old version", "%s: a failed check changed the target"
                  % name)
            check(record["verified"] == "", "%s: Verified is %r" % (name, record["verified"]))
            check(record.get("outcome") == "verification-failed",
                  "%s: Outcome is %r" % (name, record.get("outcome")))
        check(leftovers(run, names) == [], "%s: files left: %s" % (name, leftovers(run, names)))


def scenario_signed(run, args):
    """Every way a checked download ends, through a python3-dbus client: only a file that passes
    replaces its target; any other leaves the target as it was and nothing beside it."""
    web = run.web(args.address)
    signer, stranger = Signer(run.path("signer")), Signer(run.path("stranger"))
    run.zorvan()
    key = "PublicKey=" + signer.key_line
    signed_by = "signed by key %s: release 1.2%s" % (signer.key_id, NO_TIMESTAMP)
    failed = "Signature check failed: "

    def sha(source):
        return "Sha256=" + h.digest(source)

    # name: how the signature is made (or spoilt), the properties, the outcome (Verified, or the
    # start of the error text with the reason's words).
    cases = [
        ("ed", lambda f: signer.sign(f, "release 1.2"), [key], ("done", signed_by)),
        ("legacy", lambda f: signer.sign(f, "release 1.2", legacy=True), [key],
         ("done", signed_by)),
        ("whole_pub_file", lambda f: signer.sign(f, "release 1.2"),
         ["PublicKey=" + signer.public.read_text()], ("done", signed_by)),
        ("custom_url", lambda f: signer.sign(f, "release 1.2",
                                             signature=run.path("www", "sigs-custom_url.sig")),
         [key, "SignatureUrl=" + web.url("sigs-custom_url.sig")], ("done", signed_by)),
        ("sum", lambda f: None, [sha], ("done", lambda f: "sha256 " + h.digest(f))),
        ("sum_upper", lambda f: None, [lambda f: "Sha256=" + h.digest(f).upper()],
         ("done", lambda f: "sha256 " + h.digest(f))),
        ("both", lambda f: signer.sign(f, "release 1.2"), [key, sha],
         ("done", lambda f: "sha256 %s; %s" % (h.digest(f), signed_by))),
        ("changed_file", lambda f: changed_after_signing(signer, f), [key],
         ("error", failed + "the file does not match its signature")),
        ("other_key", lambda f: stranger.sign(f, "release 1.2"), [key],
         ("error", failed + "signed by another key (key id %s, expected %s"
          % (stranger.key_id, signer.key_id))),
        # Found before the download: the web server's 404 page is never read as a signature.
        ("no_signature", lambda f: None, [key],
         ("check", failed + "no signature at %s (HTTP 404)" % web.url("no_signature.bin.minisig"))),
        ("dead_server", lambda f: None,
         [key, "SignatureUrl=http://%s.2/none.minisig" % args.address.rsplit(".", 1)[0]],
         ("check", failed + "no signature from http://")),
        ("garbage", lambda f: pathlib.Path(str(f) + ".minisig").write_text("hello\n"), [key],
         ("error", failed + "unreadable signature")),
        ("changed_comment", lambda f: replace_line(signer.sign(f, "release 1.2"), 2,
                                                   "trusted comment: release 9.9\n"), [key],
         ("error", failed + "the trusted comment does not match its signature")),
        ("at_limit", lambda f: padded(signer.sign(f, "release 1.2"), 64 * 1024), [key],
         ("done", signed_by)),
        ("over_limit", lambda f: padded(signer.sign(f, "release 1.2"), 64 * 1024 + 1), [key],
         ("check", failed + "no signature from %s (the signature is larger than 64 KiB)"
          % web.url("over_limit.bin.minisig"))),
        ("wrong_sum", lambda f: None, ["Sha256=" + "0" * 64],
         ("error", "Checksum mismatch: expected %s, got " % ("0" * 64))),
        ("sum_of_signed", lambda f: signer.sign(f, "release 1.2"), [key, "Sha256=" + "ab" * 32],
         ("error", "Checksum mismatch: expected " + "ab" * 32)),
    ]
    check_signed_cases(run, web.url, cases)


def scenario_signed_https(run, args):
    """The same over https (the download, its check and its signature through the https engine,
    args.https proxying to the web server): a good signature commits; a changed file, and a
    signature the web server does not have (a 404, which this engine tells), change nothing."""
    run.web(args.address)
    signer = Signer(run.path("signer"))
    run.zorvan()
    key = "PublicKey=" + signer.key_line
    check_signed_cases(run, lambda name: args.https + name, [
        ("good", lambda f: signer.sign(f, "release 1.2"), [key],
         ("done", "signed by key %s: release 1.2%s" % (signer.key_id, NO_TIMESTAMP))),
        ("changed", lambda f: changed_after_signing(signer, f), [key],
         ("error", "Signature check failed: the file does not match its signature")),
        ("unsigned", lambda f: None, [key],
         ("check", "Signature check failed: no signature at %sunsigned.bin.minisig (HTTP 404)"
          % args.https)),
    ])


def scenario_signed_stopped(run, args):
    """SIGTERM while the signature is being fetched: the server waits for the check, which fails
    or is cancelled, and leaves nothing beside the target."""
    signer = Signer(run.path("signer"))
    asked, stopped = threading.Event(), threading.Event()
    octets = args.address.split(".")
    signature_address = ".".join(octets[:2] + [str(int(octets[2]) + 1)] + octets[3:])
    listener = socket.create_server((signature_address, 80))

    def hold_then_close():
        connection, _ = listener.accept()
        connection.recv(4096)
        asked.set()
        stopped.wait(h.DEADLINE)
        connection.close()  # no signature after all

    threading.Thread(target=hold_then_close, daemon=True).start()
    web = run.web(args.address)
    source = served(run, "tool.bin", 64 * 1024)
    signer.sign(source, "release 1.2")
    local = old_target(run, "tool.bin")
    server = run.zorvan()
    client = run.client("--url", web.url("tool.bin"), "--local", str(local),
                        "--set", "PublicKey=" + signer.key_line,
                        "--set", "SignatureUrl=http://%s/tool.bin.minisig" % signature_address)
    check(asked.wait(h.DEADLINE), "the signature was never asked for")
    server.send_signal(signal.SIGTERM)
    stopped.set()
    server.wait(timeout=h.DEADLINE)
    check(server.returncode == 0, "zorvan ended with %d after SIGTERM" % server.returncode)
    out, err = client.communicate(timeout=h.DEADLINE)
    record = json.loads(out) if client.returncode == 0 else {}
    # The signature comes before the download: the check itself fails, and UpdateExecutable is
    # answered before the server ends. Its detail can be read only while the server is still
    # there (it may end at once after the answer).
    check(record.get("handle") == -1, "the client was told %s %s" % (record, err[-300:]))
    check(record["check"] in (None, ["failed", "Signature check failed: the server is stopping"]),
          "the check ended as %s" % record["check"])
    check(local.read_bytes() == b"old version", "a stopped check changed the target")
    check(leftovers(run, {"tool.bin"}) == [], "files left: %s" % leftovers(run, {"tool.bin"}))
    listener.close()


def scenario_signed_properties(run, args):
    """The checks' properties: kept as given, refused with the parser's reason when malformed,
    cleared by an empty text; Verified cannot be set."""
    signer = Signer(run.path("signer"))
    run.zorvan()
    bus = connect(run)
    item = server_of(bus).CreateObject("Zorvan.clsDownload")
    props = dbus.Interface(bus.get_object(h.BUS_NAME, item), PROPS)
    check(all(props.Get(UPDATE1, name) == "" for name in
              ("PublicKey", "SignatureUrl", "Sha256", "Verified")), "a new item has checks")
    for name, value in (("PublicKey", signer.key_line), ("PublicKey", signer.public.read_text()),
                        ("Sha256", "AB" * 32), ("SignatureUrl", "http://h/any.sig")):
        props.Set(UPDATE1, name, value)
        check(props.Get(UPDATE1, name) == value, "%s does not keep %r" % (name, value))
    for name, value, reason in (
            ("PublicKey", "RWnotakey", "the public key is not base64"),
            ("PublicKey", "A" * 56, "the public key is not a minisign Ed25519 key"),
            ("PublicKey", " \n", "the public key is empty"),
            ("Sha256", "abc", "the SHA-256 sum has 3 characters, not 64 hex digits"),
            ("Sha256", "g" * 64, "the SHA-256 sum holds a character that is not a hex digit")):
        try:
            props.Set(UPDATE1, name, value)
            raise h.Failure("%s = %r was taken" % (name, value))
        except dbus.DBusException as error:
            check(error.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs"
                  and reason in error.get_dbus_message(),
                  "%s = %r: %s %s" % (name, value, error.get_dbus_name(), error.get_dbus_message()))
    check(props.Get(UPDATE1, "Sha256") == "AB" * 32
          and props.Get(UPDATE1, "PublicKey") == signer.public.read_text(),
          "a refused value changed the property")
    for name in ("PublicKey", "Sha256", "SignatureUrl"):
        props.Set(UPDATE1, name, "")
        check(props.Get(UPDATE1, name) == "", "an empty %s does not clear it" % name)
    check(error_name(lambda: props.Set(UPDATE1, "Verified", "x")) is not None,
          "Verified could be set")
    other = dbus.Interface(connect(run).get_object(h.BUS_NAME, item), PROPS)
    check(error_name(lambda: other.Set(UPDATE1, "Sha256", "ab" * 32))
          == "org.freedesktop.DBus.Error.AccessDenied", "another peer set a check")
    # zorvan-update refuses what the server would, before anything is fetched.
    for option in (["--sha256", "abc"], ["-P", "RWnotakey"]):
        refused = update(run, args, *option, "http://%s/tool.bin" % args.address, "tool.bin")
        check(refused.returncode == 2 and "the " in refused.stderr,
              "%s: %d %s" % (option, refused.returncode, refused.stderr))


# --- zorvan-update -------------------------------------------------------------------------


def update(run, args, *arguments):
    return subprocess.run([args.update, *arguments], env=run.env, capture_output=True, text=True,
                          timeout=h.DEADLINE, stdin=subprocess.DEVNULL, cwd=run.path("app"))


def on_terminal(run, args, *arguments):
    """zorvan-update with a terminal as standard output and error: its status and the bytes it
    drew."""
    terminal, screen = pty.openpty()
    done = subprocess.run([args.update, *arguments], env=run.env, stdout=screen,
                          stderr=screen, timeout=h.DEADLINE)
    os.close(screen)
    shown = b""
    while select.select([terminal], [], [], 0)[0]:
        try:
            piece = os.read(terminal, 65536)
        except OSError:
            break
        if not piece:
            break
        shown += piece
    os.close(terminal)
    return done.returncode, shown


def scenario_update_cli(run, args):
    web = run.web(args.address)
    unregistered = update(run, args, web.url("tool.bin"), "tool.bin")
    check(unregistered.returncode == 2 and "run 'zorvan --regserver'" in unregistered.stderr,
          "without a server: %d %s" % (unregistered.returncode, unregistered.stderr))
    register(run, args)  # started by the bus, as a user's first zorvan-update would find it
    source = served(run, "tool.bin", 200 * 1024)
    local = run.path("app", "tool.bin")
    first = update(run, args, web.url("tool.bin"), "tool.bin")  # relative to the client's folder
    check(first.returncode == 0 and first.stdout == "Updated %s\n" % local
          and "Downloading %s: 100%%" % local in first.stderr,
          "first run: %s %s" % (first.stdout, first.stderr))
    check(h.digest(local) == h.digest(source), "the first run did not deliver the file")
    second = update(run, args, web.url("tool.bin"), str(local))
    check(second.returncode == 0 and "%s is up to date" % local in second.stdout
          and "Downloading" not in second.stdout, "second run: %s" % second.stdout)
    source = served(run, "tool.bin", 210 * 1024, mtime=SERVED_TIME + 60, seed=5)
    third = update(run, args, "--quiet", web.url("tool.bin"), str(local))
    check(third.returncode == 0 and third.stdout == "", "third run: %r" % third.stdout)
    check(h.digest(local) == h.digest(source), "the changed file did not arrive")
    check(leftovers(run, {"tool.bin"}) == [], "files left: %s" % leftovers(run, {"tool.bin"}))

    # On a terminal the progress is a bar that redraws itself.
    source = served(run, "tool.bin", 220 * 1024, mtime=SERVED_TIME + 120, seed=6)
    status, shown = on_terminal(run, args, web.url("tool.bin"), str(local))
    check(status == 0 and b"\r[" in shown and b"#] 100%" in shown
          and b"Downloading:" not in shown, "on a terminal: %r" % shown[-200:])
    check(h.digest(local) == h.digest(source), "the terminal run did not deliver the file")

    unwritable = run.path("app", "no", "such", "folder.bin")
    failed = update(run, args, web.url("tool.bin"), str(unwritable))
    check(failed.returncode == 1 and "the folder %s does not exist (use --create-dirs)"
          % unwritable.parent in failed.stderr,
          "a target that cannot be written: %d %s" % (failed.returncode, failed.stderr))
    for wrong in (["--password", "x", "u", "l"], ["only-url"], ["--bogus", "u", "l"]):
        refused = update(run, args, *wrong)
        check(refused.returncode == 2 and "usage" in refused.stderr, "usage %s" % wrong)
    password = run.path("home", "password")
    password.write_text("pa55word\n")
    with_password = update(run, args, "--user", "someone", "--password-file", str(password),
                           web.url("tool.bin"), str(local))
    check(with_password.returncode == 0 and "up to date" in with_password.stdout,
          "--password-file: %s" % with_password.stderr)


def scenario_update_cli_interrupt(run, args):
    """Ctrl-C in the middle of a download cancels it through the server; before it, a Done and a
    DownloadError that another peer sends are not taken for the download's end."""
    web = run.web(args.address, throttle=0.005)
    served(run, "tool.bin", 16 * 1024 * 1024)
    local = old_target(run, "tool.bin")
    run.zorvan()
    client = run.start([args.update, web.url("tool.bin"), str(local)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    wait_for_temporary(run, "tool1.bin")
    # Another peer's Done and DownloadError on every collection's path are not the download's
    # end.
    forger = connect(run)
    for number in range(1, 9):
        for member, signature, values in (("Done", "is", (0, str(local))),
                                          ("DownloadError", "iss", (0, "forged", str(local)))):
            forged = dbus.lowlevel.SignalMessage("/Zorvan/clsDownloads/%d" % number,
                                                 "Zorvan.__clsDownloads", member)
            forged.append(*values, signature=signature)
            forger.send_message(forged)
    forger.flush()
    time.sleep(0.3)
    if client.poll() is not None:
        check(False, "a forged end was taken: %s" % (client.communicate(),))
    client.send_signal(signal.SIGINT)
    out, err = client.communicate(timeout=h.DEADLINE)
    check(client.returncode == 130 and "Transfer cancelled" in err,
          "Ctrl-C: %d %s %s" % (client.returncode, out, err))
    check(local.read_bytes() == b"old version", "a cancelled job touched the target")
    h.wait_until(lambda: leftovers(run, {"tool.bin"}) == [], "the temporary file going")


def scenario_update_cli_signals(run, args):
    """A first SIGTERM cancels the job through Zorvan.Update1.Cancel and waits for its end, as
    Ctrl-C does; SIGHUP and a second SIGTERM or Ctrl-C end zorvan-update at once. Each ends with
    128 + the signal's number, the server never replaces the target later, and the temporary
    file goes."""
    web = run.web(args.address, throttle=0.005)
    served(run, "tool.bin", 2 * 1024 * 1024)
    run.zorvan()
    # signals sent, exit status, whether the run waits for the job's end (which the server words)
    for signals, status, waits in (([signal.SIGTERM], 143, True),
                                   ([signal.SIGTERM, signal.SIGTERM], 143, False),
                                   ([signal.SIGHUP], 129, False),
                                   ([signal.SIGINT, signal.SIGINT], 130, False)):
        local = old_target(run, "tool.bin")
        client = run.start([args.update, web.url("tool.bin"), str(local)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_temporary(run, "tool1.bin")
        for number in signals:
            client.send_signal(number)
        out, err = client.communicate(timeout=h.DEADLINE)
        check(client.returncode == status, "%s: %d %s" % (signals, client.returncode, err))
        check(not waits or "Transfer cancelled" in err,
              "%s: the run did not wait for the job's end: %s" % (signals, err))
        h.wait_until(lambda: leftovers(run, {"tool.bin"}) == [], "the temporary file going")
        check(local.read_bytes() == b"old version", "%s: the job touched the target" % signals)


def scenario_update_cli_server_gone(run, args):
    web = run.web(args.address, throttle=0.005)
    served(run, "tool.bin", 2 * 1024 * 1024)
    server = run.zorvan()
    client = run.start([args.update, web.url("tool.bin"), str(run.path("app", "tool.bin"))],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_temporary(run, "tool1.bin")
    server.send_signal(signal.SIGKILL)
    out, err = client.communicate(timeout=h.DEADLINE)
    check(client.returncode == 2 and "left the bus" in err,
          "server gone: %d %s" % (client.returncode, err))


def scenario_installed(run, args):
    """cmake --install puts an activation file under the prefix that starts the installed server,
    which finds its library there."""
    prefix = run.path("prefix")
    done = subprocess.run(["cmake", "--install", args.build_dir, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    check(done.returncode == 0, "cmake --install: %s" % done.stderr)
    web = run.web(args.address)
    source = served(run, "tool.bin", 64 * 1024)
    local = run.path("app", "tool.bin")
    env = dict(run.env)
    # The installed programs find their library themselves, but a sanitizer's dlopen does not
    # look where the program says.
    env.pop("LD_LIBRARY_PATH", None)
    if args.sanitized:
        env["LD_LIBRARY_PATH"] = str(prefix / "lib")
    first = subprocess.run([str(prefix / "bin" / "zorvan-update"), web.url("tool.bin"), str(local)],
                           env=env, capture_output=True, text=True, timeout=h.DEADLINE)
    check(first.returncode == 0 and "Updated" in first.stdout,
          "installed zorvan-update: %s %s" % (first.stdout, first.stderr))
    check(h.digest(local) == h.digest(source), "the installed server did not deliver the file")
    pid = owner_pid(connect(run))
    check(os.path.realpath("/proc/%d/exe" % pid) == str(prefix / "bin" / "zorvan"),
          "the bus started %s" % os.path.realpath("/proc/%d/exe" % pid))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--zorvan", required=True)
    parser.add_argument("--update", required=True)
    parser.add_argument("--xml", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--https", help="the https URL that reaches the web server's folder")
    parser.add_argument("--tls-certificate", help="a certificate for the address, trusted here")
    parser.add_argument("--tls-key", help="its key")
    parser.add_argument("name")
    args = parser.parse_args()
    if "scenario_" + args.name in globals():
        scenario = globals()["scenario_" + args.name]
    elif args.name.startswith("rollout_"):  # safe rollouts, in a file of their own
        import rollout_scenarios
        scenario = getattr(rollout_scenarios, "scenario_" + args.name)
    elif args.name.startswith("cheap_"):  # conditional and cached manifest checks
        import cheap_check_scenarios
        scenario = getattr(cheap_check_scenarios, "scenario_" + args.name)
    elif args.name.startswith("people_"):  # a new user's first runs
        import people_scenarios
        scenario = getattr(people_scenarios, "scenario_" + args.name)
    elif args.name.startswith("one_call_"):  # the collection's AddAndUpdate
        import one_call_scenarios
        scenario = getattr(one_call_scenarios, "scenario_" + args.name)
    elif args.name.startswith("release_"):  # releases bound to what they claim
        import release_scenarios
        scenario = getattr(release_scenarios, "scenario_" + args.name)
    else:  # zorvan-update's command line and input at the edges, in files of their own
        import cli_scenarios
        import edge_scenarios
        scenario = getattr(cli_scenarios, "scenario_" + args.name, None) or getattr(
            edge_scenarios, "scenario_" + args.name)
    run = h.Run(args, args.name)
    failed = True
    try:
        scenario(run, args)
        failed = False
    except (h.Failure, dbus.DBusException, subprocess.SubprocessError, OSError) as error:
        print("FAILED %s: %s" % (args.name, error), file=sys.stderr)
        print("server log:\n" + run.log(), file=sys.stderr)
        print("files kept in", run.root, file=sys.stderr)
    finally:
        run.close(keep=failed)
    sys.exit(1 if failed else 0)
