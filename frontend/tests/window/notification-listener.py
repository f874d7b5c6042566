# Owns org.freedesktop.Notifications on the session bus, as a notification daemon does, and
# prints one JSON line per Notify call: {"app": ..., "summary": ..., "body": ...}.
# Prints READY once the name is owned.
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'


class Listener(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.count = 0

    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        print(json.dumps({'app': str(app), 'summary': str(summary), 'body': str(body)}), flush=True)
        return dbus.UInt32(self.count)

    @dbus.service.method(NAME, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(NAME, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('test-listener', 'velkor-tests', '1', '1.2')


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(NAME, bus, do_not_queue=True)
listener = Listener(bus)
print('READY', flush=True)
sys.stdout.flush()
GLib.MainLoop().run()
