"""A stand-in for a Zorvan server from before the collection's AddAndUpdate, on the session bus:
it owns Zorvan.Server and answers the chain of calls of one check that finds its target current
(CreateObject, Advise, Add, each Set, UpdateExecutable answering -1, GetAll, Remove,
ReleaseObject); AddAndUpdate is an UnknownMethod, as a server without it answers. Each call it
gets is a line of the file given as the first argument ("Set NAME" for a Set). Run with
/usr/bin/python3 (dbus and GLib)."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "Zorvan.Server"
COLLECTION = "Zorvan.clsDownloads"
ITEM = "Zorvan.clsDownload"
UPDATE1 = "Zorvan.Update1"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Calls:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def saw(self, call):
        self.file.write(call + "\n")


def exported(objects, prefix, kind, bus, calls):
    """A new object of kind at prefix and a number, kept in objects; its path."""
    path = prefix + str(len(objects) + 1)
    objects.append(kind(bus, path, calls))
    return dbus.ObjectPath(path)


class Item(dbus.service.Object):
    def __init__(self, bus, path, calls):
        super().__init__(bus, path)
        self.calls = calls

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        self.calls.saw("Set " + name)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.calls.saw("GetAll")
        return dbus.Dictionary({"CheckResult": "current", "CheckDetail": "",
                                "CheckError": dbus.Int32(0)}, signature="sv")

    @dbus.service.method(ITEM, in_signature="ssss", out_signature="i")
    def UpdateExecutable(self, domain, target, user, password):
        self.calls.saw("UpdateExecutable")
        return -1


class Collection(dbus.service.Object):
    def __init__(self, bus, path, calls):
        super().__init__(bus, path)
        self.bus, self.calls, self.items = bus, calls, []

    @dbus.service.method(COLLECTION, in_signature="sssss", out_signature="o")
    def Add(self, url, local, user, password, key):
        self.calls.saw("Add")
        return exported(self.items, "/Zorvan/clsDownload/", Item, self.bus, self.calls)

    @dbus.service.method(COLLECTION, in_signature="v")
    def Remove(self, key):
        self.calls.saw("Remove")

    @dbus.service.method(UPDATE1, in_signature="sssssa{sv}b", out_signature="oia{sv}")
    def AddAndUpdate(self, url, local, user, password, key, properties, look_only):
        self.calls.saw("AddAndUpdate")
        raise dbus.exceptions.DBusException(
            "No such method 'AddAndUpdate'", name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method("Zorvan.ConnectionPoint", in_signature="o", out_signature="u")
    def Advise(self, sink):
        self.calls.saw("Advise")
        return dbus.UInt32(1)


class Server(dbus.service.Object):
    def __init__(self, bus, calls):
        super().__init__(bus, "/Zorvan")
        self.bus, self.calls, self.collections = bus, calls, []

    @dbus.service.method(NAME, in_signature="s", out_signature="o")
    def CreateObject(self, prog_id):
        self.calls.saw("CreateObject " + prog_id)
        return exported(self.collections, "/Zorvan/clsDownloads/", Collection, self.bus,
                        self.calls)

    @dbus.service.method(NAME, in_signature="o")
    def ReleaseObject(self, path):
        self.calls.saw("ReleaseObject")


def serve(calls_file):
    """Exports the server's object, takes the name, and answers until killed."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = [Server(bus, Calls(calls_file)), dbus.service.BusName(NAME, bus)]
    GLib.MainLoop().run()
    return objects


if __name__ == "__main__":
    serve(sys.argv[1])
