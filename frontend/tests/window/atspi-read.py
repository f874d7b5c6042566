#!/usr/bin/python3
"""Prints, as one JSON line, what a screen reader sees of one application through AT-SPI.

  atspi-read.py APP_NAME

Every node that has a name, or is focused, with its role, its name, the states a screen reader
announces and its live setting; and the nodes that hold the focus, outermost first. Exits 2 when the application is not on
the accessibility bus.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = {
    "checked": Atspi.StateType.CHECKED,
    "pressed": Atspi.StateType.PRESSED,
    "focused": Atspi.StateType.FOCUSED,
    "focusable": Atspi.StateType.FOCUSABLE,
    "selected": Atspi.StateType.SELECTED,
    "showing": Atspi.StateType.SHOWING,
}
MAX_NODES = 5000


def find_app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(root):
    nodes = []
    stack = [root]
    while stack and len(nodes) < MAX_NODES:
        node = stack.pop()
        try:
            role = node.get_role_name()
            name = node.get_name() or ""
            states = node.get_state_set()
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            continue  # gone while we looked
        on = [k for k, v in STATES.items() if states.contains(v)]
        if name or "focused" in on:
            entry = {"role": role, "name": name, "states": on}
            try:
                live = (node.get_attributes() or {}).get("live")
            except gi.repository.GLib.Error:
                live = None
            if live:
                entry["live"] = live
            nodes.append(entry)
        for i in reversed(range(count)):
            child = node.get_child_at_index(i)
            if child is not None:
                stack.append(child)
    return nodes


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 64
    app = find_app(sys.argv[1])
    if app is None:
        desktop = Atspi.get_desktop(0)
        names = [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]
        print(json.dumps({"error": "no such application", "apps": names}))
        return 2
    nodes = walk(app)
    focused = [n for n in nodes if "focused" in n["states"]]
    print(json.dumps({"nodes": nodes, "focused": focused}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
