"""The collection's AddAndUpdate against the real server and nginx: a refused property or Add
text is the error of its own call and adds nothing; lookOnly changes no file; the properties apply
as their Sets do (the same download made both ways ends alike); zorvan-update against a server
that does not know the call takes the chain of calls. Run through scenarios.py, which finds these
by name."""
import hashlib
import pathlib
import subprocess
import time

import dbus

import bus_harness as h
import scenarios as s
from bus_harness import check
from cli_scenarios import Nginx, outcome

UPDATE1 = "Zorvan.Update1"


def error_of(call):
    try:
        call()
    except dbus.DBusException as error:
        return (error.get_dbus_name(), error.get_dbus_message())
    return None


def until_ended(props, what):
    """The item's Outcome once its download has ended."""
    deadline = time.monotonic() + h.DEADLINE
    while time.monotonic() < deadline:
        outcome = props.Get(UPDATE1, "Outcome")
        if outcome:
            return outcome
        time.sleep(0.05)
    raise h.Failure("%s: the download did not end" % what)


def scenario_one_call_refusals(run, args):
    """Each refusal of AddAndUpdate is the one its Set (or Add) gets, and leaves the collection as
    it was; a good property before a refused one changes nothing either."""
    web = Nginx(run, args.address)
    s.served(run, "tool.bin", 8 * 1024)
    local = str(run.path("app", "tool.bin"))
    run.zorvan()
    bus = s.connect(run)
    path = s.server_of(bus).CreateObject(s.COLLECTION)
    collection = dbus.Interface(bus.get_object(h.BUS_NAME, path), s.COLLECTION)
    one_call = dbus.Interface(bus.get_object(h.BUS_NAME, path), UPDATE1)
    count = dbus.Interface(bus.get_object(h.BUS_NAME, path), s.PROPS)
    item = s.server_of(bus).CreateObject(s.ITEM)
    props = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.PROPS)
    url = web.url("tool.bin")
    cases = [
        # name, property, value
        ("a malformed checksum", "Sha256", "abc"),
        ("a malformed key", "PublicKey", "RWnotakey"),
        ("an unknown engine", "HttpEngine", "gopher"),
        ("a control byte", "SignatureUrl", url + ".sig\x1f"),
        ("a mode above 0777", "NewFileMode", dbus.UInt32(0o4755)),
        ("a mirror with a control byte", "Mirrors", dbus.Array([url + "\n"], signature="s")),
        ("a text over its bound", "ReleaseName", "r" * 100000),
        ("a read-only property", "Verified", "sha256:00"),
        ("a property of the first interface", "LocalPath", local),
        ("no such property", "NoSuchProperty", "x"),
        ("a flag of another type", "Refresh", "yes"),
        ("a mode of another type", "NewFileMode", dbus.Int32(0o644)),
    ]
    for name, prop, value in cases:
        expected = error_of(lambda: props.Set(UPDATE1, prop, value))
        check(expected is not None, "%s: its Set took it" % name)
        given = error_of(lambda: one_call.AddAndUpdate(
            url, local, "", "", "k", {prop: value}, False))
        check(given == expected, "%s: AddAndUpdate gave %s, Set %s" % (name, given, expected))
        after_good = error_of(lambda: one_call.AddAndUpdate(
            url, local, "", "", "k", dbus.Dictionary({"Refresh": True, prop: value},
                                                    signature="sv"), False))
        check(after_good == expected, "%s after a good one: %s" % (name, after_good))
    given = error_of(lambda: one_call.AddAndUpdate(url + "\x7f", local, "", "", "k", {}, False))
    check(given == error_of(lambda: collection.Add(url + "\x7f", local, "", "", "k")),
          "an Add text: %s" % (given,))
    check(count.Get(s.COLLECTION, "Count") == 0, "a refused AddAndUpdate added an item")
    check(collection.Add(url, local, "", "", "k"), "a refused AddAndUpdate kept its key")
    check(web.requests() == [], "a refused AddAndUpdate reached the web server: %s"
          % web.requests())
    check(error_of(lambda: one_call.AddAndUpdate(url, local, "", "", "k", {}, False))[0]
          == "Zorvan.Error.E457", "a taken key is not E457")
    other = dbus.Interface(s.connect(run).get_object(h.BUS_NAME, path), UPDATE1)
    check(error_of(lambda: other.AddAndUpdate(url, local, "", "", "", {}, False))[0]
          == "org.freedesktop.DBus.Error.AccessDenied", "another peer added to the collection")


def scenario_one_call_updates(run, args):
    """lookOnly tells of an update and touches no file; the same download made by Sets and
    UpdateExecutable and by AddAndUpdate ends alike; a current target is answered in the call."""
    web = Nginx(run, args.address)
    source = s.served(run, "tool.bin", 64 * 1024)
    digest = hashlib.sha256(source.read_bytes()).hexdigest()
    run.zorvan()
    bus = s.connect(run)
    path = s.server_of(bus).CreateObject(s.COLLECTION)
    collection = dbus.Interface(bus.get_object(h.BUS_NAME, path), s.COLLECTION)
    one_call = dbus.Interface(bus.get_object(h.BUS_NAME, path), UPDATE1)
    url = web.url("tool.bin")

    looked = s.old_target(run, "looked.bin")
    before = (looked.read_bytes(), looked.stat().st_mtime_ns)
    item, handle, results = one_call.AddAndUpdate(url, str(looked), "", "", "", {}, True)
    check(handle == -1 and results["CheckResult"] == "update",
          "lookOnly: %d %s" % (handle, dict(results)))
    check((looked.read_bytes(), looked.stat().st_mtime_ns) == before
          and s.leftovers(run, {"looked.bin"}) == [], "lookOnly changed a file")

    properties = {"Sha256": digest, "NewFileMode": dbus.UInt32(0o600), "Refresh": True}
    ended = {}
    for way in ("Set", "AddAndUpdate"):
        target = run.path("app", way + ".bin")
        if way == "Set":
            item = collection.Add(url, str(target), "", "", way)
            props = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.PROPS)
            for name, value in properties.items():
                props.Set(UPDATE1, name, value)
            handle = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.ITEM).UpdateExecutable(
                "", "", "", "")
        else:
            item, handle, _ = one_call.AddAndUpdate(url, str(target), "", "", way, properties,
                                                    False)
            props = dbus.Interface(bus.get_object(h.BUS_NAME, item), s.PROPS)
        check(handle >= 0, "%s: no download started" % way)
        until_ended(props, way)
        ended[way] = (props.Get(UPDATE1, "Outcome"), props.Get(UPDATE1, "Verified"),
                      target.stat().st_mode & 0o777, h.digest(target))
    check(ended["Set"] == ended["AddAndUpdate"] and ended["Set"][0] == "done"
          and ended["Set"][2] == 0o600, "the two ways differ: %s" % ended)

    # A check that starts no download leaves no item behind: its answer is all of it.
    count = dbus.Interface(bus.get_object(h.BUS_NAME, path), s.PROPS)
    held = count.Get(s.COLLECTION, "Count")
    current = run.path("app", "AddAndUpdate.bin")
    item, handle, results = one_call.AddAndUpdate(url, str(current), "", "", "current", {},
                                                  False)
    check(item == "/" and handle == -1 and results["CheckResult"] == "current"
          and results["RemoteDate"],
          "a current target: %s %d %s" % (item, handle, dict(results)))
    check(count.Get(s.COLLECTION, "Count") == held, "a current target stayed in the collection")
    check(collection.Add(url, str(current), "", "", "current"),
          "a current target kept its key")
    item, handle, results = one_call.AddAndUpdate(url, str(looked), "", "", "", {}, True)
    check(item == "/" and count.Get(s.COLLECTION, "Count") == held + 1,
          "lookOnly kept an item: %s" % item)


def scenario_one_call_old_server(run, args):
    """A server without AddAndUpdate (old_server_standin.py) answers it with UnknownMethod:
    zorvan-update goes on with Add, the Sets and UpdateExecutable, and tells the check's result
    as from any server."""
    calls = run.path("calls")
    here = pathlib.Path(__file__).resolve().parent
    standin = run.start(["/usr/bin/python3", str(here / "old_server_standin.py"), str(calls)],
                        stdin=subprocess.DEVNULL)
    bus = s.connect(run)
    h.wait_until(lambda: standin.poll() is not None or bus.name_has_owner(h.BUS_NAME),
                 "the stand-in server taking its name")
    check(standin.poll() is None, "the stand-in server ended at start")
    local = run.path("app", "tool.bin")
    done = s.update(run, args, "http://%s/tool.bin" % args.address, str(local))
    check(done.returncode == 0 and done.stdout == "%s is up to date\n" % local, outcome(done))
    # Up to the check's properties; the item and the collection are released after.
    seen = calls.read_text().splitlines()
    until = seen.index("GetAll") + 1 if "GetAll" in seen else len(seen)
    check(seen[:until] == ["CreateObject Zorvan.clsDownloads", "AddAndUpdate", "Add",
                           "Set HttpEngine", "UpdateExecutable", "GetAll"], "the calls: %s" % seen)
