"""Reads the registered tray item the way a StatusNotifierItem host does and prints it as JSON:
its service, tool tip, the dominant colour of its largest icon pixmap, and the exported
com.canonical.dbusmenu layout (label, enabled, visible, type of each top-level item)."""

import collections
import json
import sys

import dbus

PROPERTIES = "org.freedesktop.DBus.Properties"


def dominant_colour(pixmaps):
    if not pixmaps:
        return ""
    width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
    data = bytes(data)
    counts = collections.Counter()
    for i in range(0, width * height * 4, 4):
        alpha, red, green, blue = data[i], data[i + 1], data[i + 2], data[i + 3]
        if alpha >= 100:
            # Premultiplied or not, the hue of an opaque enough pixel is close: undo it.
            scale = 255.0 / alpha
            counts["#%02x%02x%02x" % tuple(min(255, round(c * scale)) for c in (red, green, blue))] += 1
    return counts.most_common(1)[0][0] if counts else ""


def main():
    bus = dbus.SessionBus()
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                        dbus_interface=PROPERTIES)
    if not items:
        print(json.dumps({"items": []}))
        return 0
    service = str(items[-1])
    item = bus.get_object(service, "/StatusNotifierItem")
    properties = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=PROPERTIES)
    tool_tip = properties.get("ToolTip", ("", [], "", ""))
    menu = bus.get_object(service, str(properties["Menu"]))
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                               dbus_interface="com.canonical.dbusmenu")
    entries = []
    for child in layout[2]:
        values = child[1]
        entries.append({
            "label": str(values.get("label", "")),
            "enabled": bool(values.get("enabled", True)),
            "visible": bool(values.get("visible", True)),
            "type": str(values.get("type", "standard")),
        })
    print(json.dumps({
        "items": [str(i) for i in items],
        "toolTip": str(tool_tip[2]),
        "iconColour": dominant_colour(properties.get("IconPixmap", [])),
        "menu": entries,
    }, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
