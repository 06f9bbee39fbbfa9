#!/usr/bin/python3
"""Asks the compositor's own screen-cast API (as GNOME's does without a dialog) for a stream of a
virtual monitor, prints the PipeWire node id of the stream when it is published, and keeps the
session until it is ended (SIGTERM): the session lives as long as this connection to the bus."""
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.ScreenCast"
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, args, reply):
    return bus.call_sync(NAME, path, NAME + interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


session, = call("/org/gnome/Mutter/ScreenCast", "", "CreateSession",
                GLib.Variant("(a{sv})", ({},)), "(o)")
stream, = call(session, ".Session", "RecordVirtual", GLib.Variant("(a{sv})", ({},)), "(o)")


def added(_connection, _sender, _path, _interface, _signal, parameters):
    print(parameters.unpack()[0], flush=True)


bus.signal_subscribe(NAME, NAME + ".Stream", "PipeWireStreamAdded", stream, None,
                     Gio.DBusSignalFlags.NONE, added)
call(session, ".Session", "Start", None, "()")
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
loop.run()
sys.exit(0)
