"""A StatusNotifierWatcher for python3-dbusmock (`-t` with this file's path): it accepts item
registrations and says a host is there, so that Qt exports its tray item over D-Bus."""

import dbus

BUS_NAME = "org.kde.StatusNotifierWatcher"
MAIN_OBJ = "/StatusNotifierWatcher"
MAIN_IFACE = "org.kde.StatusNotifierWatcher"
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(
        MAIN_IFACE,
        {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
        },
    )
    mock.AddMethods(
        MAIN_IFACE,
        [
            (
                "RegisterStatusNotifierItem",
                "s",
                "",
                "items = self.Get('%s', 'RegisteredStatusNotifierItems')\n"
                "self.Set('%s', 'RegisteredStatusNotifierItems', "
                "dbus.Array(list(items) + [args[0]], signature='s'))\n"
                "self.EmitSignal('%s', 'StatusNotifierItemRegistered', 's', [args[0]])"
                % (MAIN_IFACE, MAIN_IFACE, MAIN_IFACE),
            ),
            ("RegisterStatusNotifierHost", "s", "", ""),
        ],
    )
