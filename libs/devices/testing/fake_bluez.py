#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, for the tests of the BlueZ backend.

It behaves as bluetoothd does where the hub depends on it:
  - a device shows up (InterfacesAdded, with its RSSI) only once discovery hears it,
    and its RSSI is refreshed (PropertiesChanged) while discovery runs;
  - when the last discovery client stops, every device's RSSI is dropped
    (PropertiesChanged with RSSI invalidated, and the property is gone);
  - StartDiscovery twice from one client is InProgress; StopDiscovery from a
    client that did not start is Failed;
  - Connect resolves the device's GATT services; Disconnect fails the writes in
    flight, which then never land;
  - WriteValue answers after a delay that the test sets, and only then lands.

The test steers it through org.tavlo.FakeBluez on "/". Run with the bus address
in DBUS_SESSION_BUS_ADDRESS.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = 'org.bluez'
OM = 'org.freedesktop.DBus.ObjectManager'
PROPS = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHRC = 'org.bluez.GattCharacteristic1'
CONTROL = 'org.tavlo.FakeBluez'
HEAR_AFTER_MS = 100


class Failed(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.Failed'


class InProgress(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.InProgress'


class NotReady(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.NotReady'


class Obj(dbus.service.Object):
    """An exported object with one interface's properties."""

    def __init__(self, bluez, path, iface, props):
        self.bluez = bluez
        self.path = path
        self.iface = iface
        self.props = props
        dbus.service.Object.__init__(self, bluez.bus, path)

    def visible(self):
        return dict(self.props)

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        props = self.visible()
        if iface != self.iface or name not in props:
            raise dbus.DBusException('No such property ' + name, name='org.freedesktop.DBus.Error.InvalidArgs')
        return props[name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.visible() if iface == self.iface else {}

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def change(self, changed, invalidated=()):
        self.props.update(changed)
        for name in invalidated:
            self.props.pop(name, None)
        self.PropertiesChanged(self.iface, dbus.Dictionary(changed, signature='sv'),
                               dbus.Array(invalidated, signature='s'))


class Characteristic(Obj):
    def __init__(self, bluez, device, path, service_path, uuid, flags):
        Obj.__init__(self, bluez, path, CHRC, {
            'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(service_path),
            'Flags': dbus.Array(flags, signature='s')})
        self.device = device

    @dbus.service.method(CHRC, in_signature='aya{sv}', out_signature='', async_callbacks=('ok', 'err'))
    def WriteValue(self, value, options, ok, err):
        self.bluez.calls.append('WriteValue ' + self.path)
        if not self.device.props['Connected']:
            err(Failed('Not connected'))
            return
        piece = bytes(value)
        mode = str(options.get('type', 'request'))
        pending = {'ok': ok, 'err': err}

        def land():
            if pending in self.device.pending:
                self.device.pending.remove(pending)
                self.bluez.landed.append((self.path, piece, mode))
                ok()
            return False

        self.device.pending.append(pending)
        GLib.timeout_add(self.bluez.write_delay_ms, land)


class Device(Obj):
    def __init__(self, bluez, adapter, address, name, rssi, uuids):
        path = adapter + '/dev_' + address.replace(':', '_')
        self.rssi = rssi
        self.in_range = True
        self.exported = False
        self.gatt = []  # (service uuid, characteristic uuid, flags)
        self.gatt_objects = []
        self.pending = []
        self.bluez = bluez
        self.path = path
        self.iface = DEVICE
        self.props = {'Address': dbus.String(address), 'Adapter': dbus.ObjectPath(adapter),
                      'Connected': dbus.Boolean(False), 'Paired': dbus.Boolean(False),
                      'ServicesResolved': dbus.Boolean(False), 'UUIDs': dbus.Array(uuids, signature='s')}
        if name:
            self.props['Name'] = dbus.String(name)

    def export(self):
        if not self.exported:
            dbus.service.Object.__init__(self, self.bluez.bus, self.path)
            self.exported = True
            self.bluez.InterfacesAdded(self.path, {DEVICE: self.visible()})

    def heard(self):
        """An advertisement reached the adapter during discovery."""
        if not self.in_range:
            return
        if not self.exported:
            self.props['RSSI'] = dbus.Int16(self.rssi)
            self.export()
        elif self.props.get('RSSI') != self.rssi:
            self.change({'RSSI': dbus.Int16(self.rssi)})

    def drop_link(self):
        for p in self.pending:
            p['err'](Failed('Not connected'))
        self.pending = []
        if self.props['Connected']:
            self.change({'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})

    @dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
    def Connect(self, ok, err):
        self.bluez.calls.append('Connect ' + self.path)
        if not self.bluez.adapter.props['Powered']:
            err(NotReady('Resource Not Ready'))
            return
        if not self.in_range:
            GLib.timeout_add(1000, lambda: (err(Failed('le-connection-abort-by-local')), False)[1])
            return
        if not self.gatt_objects:
            for i, (service_uuid, uuid, flags) in enumerate(self.gatt):
                service_path = '%s/service%04x' % (self.path, 2 * i + 1)
                chrc_path = '%s/char%04x' % (service_path, 2 * i + 2)
                s = Obj(self.bluez, service_path, SERVICE, {
                    'UUID': dbus.String(service_uuid), 'Device': dbus.ObjectPath(self.path),
                    'Primary': dbus.Boolean(True)})
                c = Characteristic(self.bluez, self, chrc_path, service_path, uuid, flags)
                self.gatt_objects += [s, c]
                self.bluez.InterfacesAdded(service_path, {SERVICE: s.visible()})
                self.bluez.InterfacesAdded(chrc_path, {CHRC: c.visible()})
        self.change({'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})
        ok()

    @dbus.service.method(DEVICE, in_signature='', out_signature='')
    def Disconnect(self):
        self.bluez.calls.append('Disconnect ' + self.path)
        self.drop_link()


class Adapter(Obj):
    def __init__(self, bluez, path):
        Obj.__init__(self, bluez, path, ADAPTER, {
            'Address': dbus.String('00:11:22:33:44:55'), 'Powered': dbus.Boolean(True),
            'Discovering': dbus.Boolean(False)})
        self.clients = set()

    def hear_all(self):
        if self.clients:
            for d in self.bluez.devices.values():
                d.heard()
        return False

    def start(self, client):
        if client in self.clients:
            raise InProgress('Operation already in progress')
        first = not self.clients
        self.clients.add(client)
        if first:
            self.change({'Discovering': dbus.Boolean(True)})
            GLib.timeout_add(HEAR_AFTER_MS, self.hear_all)

    def stop(self, client):
        if client not in self.clients:
            raise Failed('No discovery started')
        self.clients.discard(client)
        if not self.clients:
            self.change({'Discovering': dbus.Boolean(False)})
            # bluetoothd's discovery cleanup: no device keeps a signal reading.
            for d in self.bluez.devices.values():
                if d.exported and 'RSSI' in d.props:
                    d.change({}, ['RSSI'])

    @dbus.service.method(ADAPTER, in_signature='a{sv}', out_signature='')
    def SetDiscoveryFilter(self, props):
        self.bluez.calls.append('SetDiscoveryFilter ' + self.path)

    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
    def StartDiscovery(self, sender=None):
        self.bluez.calls.append('StartDiscovery ' + self.path)
        if not self.props['Powered']:
            raise NotReady('Resource Not Ready')
        self.start(sender)

    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
    def StopDiscovery(self, sender=None):
        self.bluez.calls.append('StopDiscovery ' + self.path)
        if not self.props['Powered']:
            raise NotReady('Resource Not Ready')
        self.stop(sender)

    @dbus.service.method(ADAPTER, in_signature='o', out_signature='')
    def RemoveDevice(self, path):
        self.bluez.calls.append('RemoveDevice ' + path)
        for d in self.bluez.devices.values():
            if d.path == path and d.exported:
                d.drop_link()
                for o in d.gatt_objects:
                    o.remove_from_connection()
                d.gatt_objects = []
                d.remove_from_connection()
                d.exported = False
                d.props.pop('RSSI', None)
                self.bluez.InterfacesRemoved(path, [DEVICE])
                return
        raise dbus.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')


class Bluez(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.adapter = None
        self.devices = {}
        self.calls = []
        self.landed = []
        self.write_delay_ms = 0
        dbus.service.Object.__init__(self, bus, '/')

    def objects(self):
        out = {}
        if self.adapter:
            out[self.adapter.path] = {ADAPTER: self.adapter.visible()}
        for d in self.devices.values():
            if d.exported:
                out[d.path] = {DEVICE: d.visible()}
                for o in d.gatt_objects:
                    out[o.path] = {o.iface: o.visible()}
        return out

    @dbus.service.method(OM, in_signature='', out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return self.objects()

    @dbus.service.signal(OM, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass

    # --- what the test steers -----------------------------------------------------------------

    @dbus.service.method(CONTROL, in_signature='', out_signature='o')
    def AddAdapter(self):
        self.adapter = Adapter(self, '/org/bluez/hci0')
        self.InterfacesAdded(self.adapter.path, {ADAPTER: self.adapter.visible()})
        return self.adapter.path

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def SetPowered(self, powered):
        self.adapter.change({'Powered': dbus.Boolean(powered)})
        if not powered:
            self.adapter.clients.clear()
            for d in self.devices.values():
                d.drop_link()

    # A device in range: heard by the next discovery, with this signal reading.
    @dbus.service.method(CONTROL, in_signature='ssnas', out_signature='o')
    def AddDevice(self, address, name, rssi, uuids):
        d = Device(self, self.adapter.path, str(address), str(name), int(rssi), [str(u) for u in uuids])
        self.devices[str(address)] = d
        self.adapter.hear_all()
        return d.path

    @dbus.service.method(CONTROL, in_signature='sb', out_signature='')
    def SetInRange(self, address, in_range):
        d = self.devices[str(address)]
        d.in_range = bool(in_range)
        if not in_range:
            d.drop_link()

    @dbus.service.method(CONTROL, in_signature='sssas', out_signature='')
    def AddCharacteristic(self, address, service_uuid, uuid, flags):
        self.devices[str(address)].gatt.append((str(service_uuid), str(uuid), [str(f) for f in flags]))

    @dbus.service.method(CONTROL, in_signature='u', out_signature='')
    def SetWriteDelay(self, ms):
        self.write_delay_ms = int(ms)

    # The pieces that reached a printer, in order, with their write type.
    @dbus.service.method(CONTROL, in_signature='', out_signature='a(oays)')
    def Landed(self):
        return [(dbus.ObjectPath(p), dbus.ByteArray(b), m) for p, b, m in self.landed]

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def Calls(self):
        return self.calls

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def DropLink(self, address):
        self.devices[str(address)].drop_link()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])
    bluez = Bluez(bus)
    # Claimed once everything is exported, so that a client that sees the name finds the objects.
    name = dbus.service.BusName(BUS_NAME, bus)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    print('ready', flush=True)
    loop.run()
    del name, bluez


if __name__ == '__main__':
    sys.exit(main())
