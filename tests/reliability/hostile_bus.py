#!/usr/bin/python3
"""Hostile bus input against a running zorvan: wrong argument types, unknown paths, members and
interfaces, calls on another client's objects, huge strings, then many random calls. Every
hostile call must get a bus error (never a hang, never the server's departure), the server must
stay up, and its memory must level off instead of growing with the number of calls."""
import os
import random

import dbus

import zorvan_harness as h

SERVER = "/Zorvan"
PROPS = "org.freedesktop.DBus.Properties"
COLLECTION = "Zorvan.clsDownloads"
ITEM = "Zorvan.clsDownload"
POINT = "Zorvan.ConnectionPoint"
# A reply that shows the server gone or stuck rather than refusing the call.
NOT_AN_ANSWER = {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                 "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.Disconnected",
                 "org.freedesktop.DBus.Error.NameHasNoOwner"}
TIMEOUT = 30


class Caller:
    """One client connection; call() gives ("reply", value) or ("error", name)."""

    def __init__(self, connection, failures):
        self.connection = connection
        self.failures = failures

    def call(self, path, interface, member, signature, args, label):
        try:
            reply = self.connection.call_blocking(h.BUS_NAME, path, interface, member, signature,
                                                  args, timeout=TIMEOUT)
            return "reply", reply
        except dbus.exceptions.DBusException as error:
            name = error.get_dbus_name()
            if name in NOT_AN_ANSWER:
                self.failures.append("%s: %s (%s)" % (label, name, error.get_dbus_message()))
            return "error", name

    def expect_error(self, label, path, interface, member, signature="", args=()):
        kind, what = self.call(path, interface, member, signature, args, label)
        if kind != "error":
            self.failures.append("%s: answered %r instead of a bus error" % (label, what))
            return None
        return what


def random_text(rng, folder):
    choice = rng.random()
    if choice < 0.3:
        return ""
    if choice < 0.5:
        return str(folder / ("f%d.exe" % rng.randrange(100)))  # paths stay inside the run's folder
    if choice < 0.55:
        return "x" * rng.choice((300, 70000))
    if choice < 0.65:
        return rng.choice(("Zorvan.clsDownloads", "Zorvan.clsDownload", "key", "1"))
    alphabet = "abcXYZ019 .:?*%\\\u00e9\u4e2d"  # no "/": a URL never names a server here
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))


def random_value(rng, code, folder, depth=0):
    if code == "s":
        return dbus.String(random_text(rng, folder))
    if code == "i":
        return dbus.Int32(rng.choice((0, 1, 2, -1, 7, 2**31 - 1, -2**31, rng.randrange(-99, 99))))
    if code == "u":
        return dbus.UInt32(rng.choice((0, 1, 2**32 - 1, rng.randrange(1000))))
    if code == "x":
        return dbus.Int64(rng.randrange(-2**63, 2**63))
    if code == "b":
        return dbus.Boolean(rng.random() < 0.5)
    if code == "d":
        return dbus.Double(rng.choice((0.0, -1.5, 1e300, float("nan"))))
    if code == "y":
        return dbus.Byte(rng.randrange(256))
    if code == "o":
        return dbus.ObjectPath(rng.choice(("/", "/Zorvan", "/Zorvan/clsDownloads/1",
                                           "/Zorvan/clsDownload/%d" % rng.randrange(50))))
    if code == "v":
        inner = rng.choice("siubdyo") if depth < 2 else "s"
        if rng.random() < 0.2 and depth < 2:
            return dbus.Array([random_value(rng, "i", folder, depth + 1)], signature="i",
                              variant_level=1)
        value = random_value(rng, inner, folder, depth + 1)
        return type(value)(value, variant_level=1)
    if code == "as":
        return dbus.Array([random_value(rng, "s", folder) for _ in range(rng.randrange(3))],
                          signature="s")
    if code == "a{sv}":
        return dbus.Dictionary({"k": random_value(rng, "v", folder, depth + 1)}, signature="sv")
    raise ValueError(code)


CODES = ["s", "i", "u", "x", "b", "d", "y", "o", "v", "as", "a{sv}"]
MEMBERS = {
    "Zorvan.Server": ["CreateObject", "ReleaseObject"],
    COLLECTION: ["Add", "Item", "Remove", "NewEnum"],
    ITEM: ["Commit", "DownloadHandle", "Target", "Domain", "UpdateExecutable"],
    POINT: ["Advise", "Unadvise"],
    PROPS: ["Get", "Set", "GetAll"],
    "org.freedesktop.DBus.Introspectable": ["Introspect"],
    "Zorvan.Nothing": ["Frobnicate"],
}
PROPERTY_NAMES = ["Count", "Password", "UserId", "LocalPath", "DomainAddress", "Nothing"]


def main():
    args = h.arguments(__doc__, calls=10000, seed=0)
    seed = args.seed or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    folder = h.Folder("hostile-bus")
    asan = os.environ.get("ASAN_OPTIONS", "")
    bus = h.PrivateBus()
    env = h.environment(folder, args.library, bus,
                        ASAN_OPTIONS=(asan + ":" if asan else "") + "quarantine_size_mb=8")
    failures = []
    server = h.Zorvan(args.zorvan, env, folder.app, folder.root / "zorvan.log")
    me = Caller(bus.connect(), failures)
    other = Caller(bus.connect(), failures)
    deliberate = 0
    try:
        _, mine = me.call(SERVER, "Zorvan.Server", "CreateObject", "s", ("Zorvan.clsDownloads",), "create")
        _, my_item = me.call(mine, COLLECTION, "Add", "sssss",
                             ("http://127.0.0.1/none", str(folder.app / "t.exe"), "u", "hidden-pw", "k"),
                             "add")
        _, theirs = other.call(SERVER, "Zorvan.Server", "CreateObject", "s", ("Zorvan.clsDownloads",), "create")
        _, their_item = other.call(theirs, COLLECTION, "Add", "sssss",
                                   ("http://127.0.0.1/none", str(folder.app / "o.exe"), "ou", "their-pw", ""),
                                   "add")

        cases = [
            ("CreateObject with an int32", SERVER, "Zorvan.Server", "CreateObject", "i", (5,)),
            ("CreateObject without its argument", SERVER, "Zorvan.Server", "CreateObject", "", ()),
            ("CreateObject with two texts", SERVER, "Zorvan.Server", "CreateObject", "ss", ("a", "b")),
            ("CreateObject of an unknown class", SERVER, "Zorvan.Server", "CreateObject", "s", ("Zorvan.Nothing",)),
            ("ReleaseObject of an unknown object", SERVER, "Zorvan.Server", "ReleaseObject", "o",
             ("/Zorvan/clsDownloads/999999",)),
            ("an unknown member", SERVER, "Zorvan.Server", "Frobnicate", "", ()),
            ("an unknown interface", mine, "Zorvan.Nothing", "Count", "", ()),
            ("Add on an unknown path", "/nowhere", COLLECTION, "Add", "sssss", ("a",) * 5),
            ("Count of an unknown collection", "/Zorvan/clsDownloads/999999", PROPS, "Get", "ss",
             (COLLECTION, "Count")),
            ("Add with int32 arguments", mine, COLLECTION, "Add", "iiiii", (1, 2, 3, 4, 5)),
            ("Add without its key", mine, COLLECTION, "Add", "ssss", ("a", "b", "c", "d")),
            ("Item with a text, not a variant", mine, COLLECTION, "Item", "s", ("k",)),
            ("Item with an array in the variant", mine, COLLECTION, "Item", "v",
             (dbus.Array([1, 2], signature="i", variant_level=1),)),
            ("Item with a structure in the variant", mine, COLLECTION, "Item", "v",
             (dbus.Struct((1, "k"), signature="is", variant_level=1),)),
            ("Item at position 0", mine, COLLECTION, "Item", "v", (dbus.Int32(0, variant_level=1),)),
            ("Item at position 99", mine, COLLECTION, "Item", "v", (dbus.Int32(99, variant_level=1),)),
            ("Item with an unknown key", mine, COLLECTION, "Item", "v", (dbus.String("no", variant_level=1),)),
            ("Remove with a dictionary in the variant", mine, COLLECTION, "Remove", "v",
             (dbus.Dictionary({"k": 1}, signature="si", variant_level=1),)),
            ("Set DomainAddress to an int32", my_item, PROPS, "Set", "ssv",
             (ITEM, "DomainAddress", dbus.Int32(1, variant_level=1))),
            ("Set the read-only Count", mine, PROPS, "Set", "ssv", (COLLECTION, "Count", dbus.Int32(1, variant_level=1))),
            ("Get an unknown property", my_item, PROPS, "Get", "ss", (ITEM, "Nothing")),
            ("UpdateExecutable with three texts", my_item, ITEM, "UpdateExecutable", "sss", ("a", "b", "c")),
            ("Advise with a text", mine, POINT, "Advise", "s", ("/x",)),
            ("Count of another client's collection", theirs, PROPS, "Get", "ss", (COLLECTION, "Count")),
            ("Add to another client's collection", theirs, COLLECTION, "Add", "sssss", ("a", "b", "c", "d", "")),
            ("Item of another client's collection", theirs, COLLECTION, "Item", "v", (dbus.Int32(1, variant_level=1),)),
            ("NewEnum of another client's collection", theirs, COLLECTION, "NewEnum", "", ()),
            ("Advise on another client's collection", theirs, POINT, "Advise", "o", ("/Sink",)),
            ("another client's Password", their_item, PROPS, "Get", "ss", (ITEM, "Password")),
            ("all properties of another client's item", their_item, PROPS, "GetAll", "s", (ITEM,)),
            ("set another client's LocalPath", their_item, PROPS, "Set", "ssv",
             (ITEM, "LocalPath", dbus.String("/tmp/x", variant_level=1))),
            ("UpdateExecutable on another client's item", their_item, ITEM, "UpdateExecutable", "ssss", ("",) * 4),
            ("Commit on another client's item", their_item, ITEM, "Commit", "", ()),
            ("ReleaseObject of another client's object", SERVER, "Zorvan.Server", "ReleaseObject", "o", (theirs,)),
            ("CreateObject with a 16 MB class name", SERVER, "Zorvan.Server", "CreateObject", "s", ("Z" * (16 << 20),)),
            ("Item with a 4 MB key", mine, COLLECTION, "Item", "v", (dbus.String("k" * (4 << 20), variant_level=1),)),
        ]
        for label, path, interface, member, signature, values in cases:
            name = me.expect_error(label, path, interface, member, signature, values)
            deliberate += 1
            print("  %-45s %s" % (label, name))

        # Huge texts where texts are allowed: answered or refused, and kept whole when stored.
        huge = "h" * (4 << 20)
        kind, item = me.call(mine, COLLECTION, "Add", "sssss",
                             (huge, str(folder.app) + "/" + "p" * 200, huge, huge, "big"), "huge Add")
        if kind == "reply":
            _, back = me.call(item, PROPS, "Get", "ss", (ITEM, "UserId"), "huge Get")
            if back != huge:
                failures.append("a 4 MB UserId came back changed")
            me.call(item, ITEM, "UpdateExecutable", "ssss", ("", "", "", ""), "huge UpdateExecutable")
            me.call(mine, COLLECTION, "Remove", "v", (dbus.String("big", variant_level=1),), "huge Remove")
            me.call(SERVER, "Zorvan.Server", "ReleaseObject", "o", (item,), "huge release")
        if not server.alive():
            failures.append("zorvan died during the deliberate cases")
            return

        # Random calls: paths, interfaces, members and argument types drawn at random.
        paths = [SERVER, mine, my_item, theirs, their_item, "/", "/Zorvan/x",
                 "/Zorvan/clsDownloads/424242", "/Zorvan/clsDownload/424242"]
        created = []
        counts = {"error": 0, "reply": 0}
        samples = []

        def tidy():
            for path in created:
                me.call(SERVER, "Zorvan.Server", "ReleaseObject", "o", (path,), "tidy")
            created.clear()
            for _ in range(200):
                kind, count = me.call(mine, PROPS, "Get", "ss", (COLLECTION, "Count"), "tidy")
                if kind != "reply" or count <= 1:
                    break
                me.call(mine, COLLECTION, "Remove", "v", (dbus.Int32(2, variant_level=1),), "tidy")

        for number in range(1, args.calls + 1):
            interface = rng.choice(list(MEMBERS))
            member = rng.choice(MEMBERS[interface] + ["Nothing"])
            if interface == PROPS and rng.random() < 0.7:
                codes = ["s", "s"] + (["v"] if member == "Set" else [])
                values = [dbus.String(rng.choice([COLLECTION, ITEM, "x"])),
                          dbus.String(rng.choice(PROPERTY_NAMES))]
                if member == "Set":
                    values.append(random_value(rng, "v", folder.app))
            else:
                codes = [rng.choice(CODES) for _ in range(rng.randrange(6))]
                values = [random_value(rng, c, folder.app) for c in codes]
            kind, value = me.call(rng.choice(paths), interface, member, "".join(codes), values,
                                  "random call %d (%s.%s %s)" % (number, interface, member, "".join(codes)))
            counts[kind] += 1
            if kind == "reply" and isinstance(value, dbus.ObjectPath) and value.startswith("/Zorvan/"):
                created.append(value)
            if number % 500 == 0:
                tidy()
                if not server.alive():
                    failures.append("zorvan died after %d random calls" % number)
                    break
                if number % 1000 == 0:
                    samples.append(server.resident_kib())
            if len(failures) > 20:
                break

        alive = server.alive()
        kind, _ = me.call(SERVER, "Zorvan.Server", "CreateObject", "s", ("Zorvan.clsDownloads",), "final")
        if kind != "reply":
            failures.append("zorvan no longer creates objects after the random calls")
        # Memory: after the first 2,000 calls (allocator and bus warmed up) it must level off.
        growth = samples[-1] - samples[1] if len(samples) > 2 else 0
        if growth > 16 * 1024:
            failures.append("zorvan's memory grew by %d KiB over the random calls (samples %s)"
                            % (growth, samples))
        print("hostile bus: seed %d, %d deliberate hostile calls refused, %d random calls "
              "(%d bus errors, %d answered), server alive: %s, resident KiB per 1,000 calls: %s"
              % (seed, deliberate, counts["error"] + counts["reply"], counts["error"],
                 counts["reply"], "yes" if alive else "no", samples))
    finally:
        server.stop()
        bus.close()
        h.finish(folder, failures)


if __name__ == "__main__":
    main()
