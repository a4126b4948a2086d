'''The desktop portal's Inhibit interface for tests (python3-dbusmock template).

Each inhibition is a request object that ends when its Close is called.
ListInhibitions on the mock interface gives the live ones as (request path,
flags, reason); CountInhibitions how many were ever taken. With the parameter
{"refuse": true} every Inhibit fails, like a portal without a backend.'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False


def load(mock, parameters):
    mockobject.refuse = parameters.get('refuse', False)
    mockobject.inhibitions = {}
    mockobject.taken = 0


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender):
    # pylint: disable=unused-argument
    if mockobject.refuse:
        raise dbus.exceptions.DBusException('no inhibit backend', name='org.freedesktop.portal.Error.Failed')
    mockobject.taken += 1
    token = sender[1:].replace('.', '_')
    path = f'{MAIN_OBJ}/request/{token}/inhibit{mockobject.taken}'
    mockobject.inhibitions[path] = (dbus.UInt32(flags), dbus.String(options.get('reason', '')))
    self.AddObject(path, 'org.freedesktop.portal.Request', {}, [
        ('Close', '', '', f'objects["{MAIN_OBJ}"].EndInhibition("{path}")'),
    ])
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def EndInhibition(self, path):
    mockobject.inhibitions.pop(path, None)
    self.RemoveObject(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ous)')
def ListInhibitions(self):
    # pylint: disable=unused-argument
    return [(dbus.ObjectPath(path), flags, reason) for path, (flags, reason) in mockobject.inhibitions.items()]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def CountInhibitions(self):
    # pylint: disable=unused-argument
    return mockobject.taken
