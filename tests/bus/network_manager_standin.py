"""A stand-in for NetworkManager on the bus of DBUS_SYSTEM_BUS_ADDRESS: it owns
org.freedesktop.NetworkManager and answers its property Metered (u) with the value given as the
first argument. Run with /usr/bin/python3 (dbus and GLib)."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Manager(dbus.service.Object):
    def __init__(self, bus, metered):
        super().__init__(bus, "/org/freedesktop/NetworkManager")
        self.metered = metered

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != NAME or name != "Metered":
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(self.metered)


if __name__ == "__main__":
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus, int(sys.argv[1]))
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
