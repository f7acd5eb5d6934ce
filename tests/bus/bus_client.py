#!/usr/bin/python3
"""A client of the Zorvan server as a Python program would write one (python3-dbus, GLib main
loop): it creates a collection, adds one request, advises a sink, watches the collection's
signals, calls UpdateExecutable and follows the events until Done or DownloadError. It prints
one JSON object: the handle, the sink's events, the signals seen, the target as it was when
Done arrived, and when nothing was started the check's result and detail."""
import argparse
import hashlib
import json
import os
import pathlib
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "Zorvan.Server"
EVENTS = "Zorvan.__clsDownloads"
UPDATE1 = "Zorvan.Update1"
SINK_PATH = "/client/sink"

parser = argparse.ArgumentParser()
parser.add_argument("--url", required=True)
parser.add_argument("--local", required=True)
parser.add_argument("--key", default="")
parser.add_argument("--sink", choices=["normal", "cancel", "die", "silent"], default="normal",
                    help="at the first progress event: answer, answer cancel, leave the bus "
                         "at once, or never answer")
parser.add_argument("--second-collection", action="store_true",
                    help="create a second collection after Add and advise the sink there")
parser.add_argument("--cancel-method", action="store_true",
                    help="call Zorvan.Update1.Cancel() on the item after the first progress event")
parser.add_argument("--commit", action="store_true",
                    help="call Commit on the item after Done (for an item the server did not "
                         "commit, --second-collection)")
parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                    help="set a Zorvan.Update1 property of the item before UpdateExecutable")
arguments = parser.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
bus = dbus.SessionBus()
record = {"unique_name": str(bus.get_unique_name()), "events": [], "signals": []}


def snapshot(path):
    path = pathlib.Path(path)
    if not path.exists():
        return {"exists": False}
    return {"exists": True, "mtime": int(path.stat().st_mtime),
            "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}


class Sink(dbus.service.Object):
    @dbus.service.method(EVENTS, in_signature="iib", out_signature="b")
    def DownloadProgress(self, nd, percentage, cancel):
        record["events"].append(["progress", int(nd), int(percentage)])
        if arguments.cancel_method and not record.get("cancel_called"):
            record["cancel_called"] = True
            GLib.idle_add(lambda: item.Cancel(dbus_interface=UPDATE1, reply_handler=lambda: None,
                                              error_handler=lambda e: None) and False)
        if arguments.sink == "die":
            os._exit(9)
        if arguments.sink == "silent":
            time.sleep(3600)
        return bool(cancel) or arguments.sink == "cancel"

    @dbus.service.method(EVENTS, in_signature="is", out_signature="")
    def Done(self, nd, local_file):
        record["events"].append(["done", int(nd), str(local_file)])
        record["at_done"] = snapshot(arguments.local)
        loop.quit()

    @dbus.service.method(EVENTS, in_signature="iss", out_signature="")
    def DownloadError(self, nd, message, local_file):
        record["events"].append(["error", int(nd), str(message), str(local_file)])
        loop.quit()


def on_signal(*values, member=None):
    record["signals"].append([str(member)] + [v if isinstance(v, int) else str(v) for v in values])


sink = Sink(bus, SINK_PATH)
server = dbus.Interface(bus.get_object(BUS_NAME, "/Zorvan"), "Zorvan.Server")
collection_path = server.CreateObject("Zorvan.clsDownloads")
collection = bus.get_object(BUS_NAME, collection_path)
bus.add_signal_receiver(on_signal, dbus_interface=EVENTS, path=collection_path,
                        member_keyword="member")
item_path = collection.Add(arguments.url, arguments.local, "", "", arguments.key,
                           dbus_interface="Zorvan.clsDownloads")
if arguments.second_collection:
    # The client's reports go to the collection it created last.
    collection_path = server.CreateObject("Zorvan.clsDownloads")
    collection = bus.get_object(BUS_NAME, collection_path)
record["cookie"] = int(collection.Advise(SINK_PATH, dbus_interface="Zorvan.ConnectionPoint"))
item = bus.get_object(BUS_NAME, item_path)
for assignment in arguments.set:
    name, value = assignment.split("=", 1)
    item.Set(UPDATE1, name, value, dbus_interface="org.freedesktop.DBus.Properties")
handle = int(item.UpdateExecutable("", "", "", "", dbus_interface="Zorvan.clsDownload",
                                   timeout=60))
record["handle"] = handle
if handle == -1:  # nothing started: what the check found, and why (None once the server is gone)
    try:
        record["check"] = [str(item.Get(UPDATE1, name,
                                        dbus_interface="org.freedesktop.DBus.Properties"))
                           for name in ("CheckResult", "CheckDetail")]
    except dbus.DBusException:
        record["check"] = None
else:
    GLib.timeout_add_seconds(120, loop.quit)  # a hang shows as missing events, not as a stuck test
    loop.run()
    if arguments.commit:
        try:
            item.Commit(dbus_interface="Zorvan.clsDownload", timeout=60)
            record["commit"] = "done"
        except dbus.DBusException as error:
            record["commit"] = "%s: %s" % (error.get_dbus_name(), error.get_dbus_message())
if arguments.set or arguments.cancel_method:  # a checked or cancelled download: what verified it (None once the server is gone)
    try:
        record["verified"] = str(item.Get(UPDATE1, "Verified",
                                          dbus_interface="org.freedesktop.DBus.Properties"))
        record["outcome"] = str(item.Get(UPDATE1, "Outcome",
                                         dbus_interface="org.freedesktop.DBus.Properties"))
        for name in ("Fetched", "Reused"):
            record[name.lower()] = int(item.Get(UPDATE1, name,
                                                dbus_interface="org.freedesktop.DBus.Properties"))
    except dbus.DBusException:
        record["verified"] = None
json.dump(record, sys.stdout)
sys.stdout.flush()
