#!/usr/bin/env python3
"""Checks that every #include "..." under src/ points at its own layer or one below.

Layers, top down (a file may include from its own layer and every layer below):
  desktop/                          the window shells, trays' toolkit code, process entries
  app/ tray/                        App and the tray menu logic
  storage/ account/ core/ probes/   the domain
  platform/                         OS-service interfaces and their linux/ and windows/ sides
  common/                           errors, log, context, JSON, the HTTP seam
One system's folder (linux/, gtk/ or windows/, win32/) never includes the other's.
Outside the Linux side no std::thread is detached: with MinGW's thread library a
thread that ends before its detach() leaves a half-reset record to a later thread
(platform/detached_work.h says what to use instead).
Prints each offence as "file:line: ..." and exits 1 when there is any.
"""
import os
import re
import sys

LAYERS = {
    "common": 0,
    "platform": 1,
    "storage": 2, "account": 2, "core": 2, "probes": 2,
    "app": 3, "tray": 3,
    "desktop": 4,
}
# Headers made at build time, and the layer they belong to.
GENERATED = {"build_config.h": 0, "webview2_uuids.h": 4}
SYSTEMS = {"linux": "linux", "gtk": "linux", "windows": "windows", "win32": "windows"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DETACH = re.compile(r'\.detach\(\)')


def top(rel):
    return rel.split("/", 1)[0] if "/" in rel else None


def system_of(rel):
    for part in rel.split("/")[:-1]:
        if part in SYSTEMS:
            return SYSTEMS[part]
    return None


def check(src):
    offences = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".hpp", ".cc", ".in")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            layer_name = top(rel)
            if layer_name is None:
                if name.endswith(".in"):
                    continue
                offences.append(f"src/{rel}:1: a source file outside every layer folder")
                continue
            if layer_name not in LAYERS:
                offences.append(f"src/{rel}:1: '{layer_name}/' is not a layer")
                continue
            mine = LAYERS[layer_name]
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    if DETACH.search(line) and system_of(rel) != "linux":
                        offences.append(f"src/{rel}:{lineno}: a detached thread outside the Linux side")
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    # A name without a folder is one beside the file, or a generated header.
                    local = os.path.normpath(os.path.join(os.path.dirname(rel), inc)).replace(os.sep, "/")
                    if os.path.isfile(os.path.join(src, local)):
                        target = local
                    elif os.path.isfile(os.path.join(src, inc)):
                        target = inc
                    elif inc in GENERATED:
                        if GENERATED[inc] > mine:
                            offences.append(f"src/{rel}:{lineno}: includes \"{inc}\", made for a higher layer")
                        continue
                    else:
                        offences.append(f"src/{rel}:{lineno}: includes \"{inc}\", which is no file under src/")
                        continue
                    theirs_name = top(target)
                    theirs = LAYERS.get(theirs_name)
                    if theirs is None:
                        offences.append(f"src/{rel}:{lineno}: includes \"{inc}\" from outside every layer")
                    elif theirs > mine:
                        offences.append(
                            f"src/{rel}:{lineno}: {layer_name}/ may not include \"{inc}\" ({theirs_name}/ is a higher layer)")
                    mine_sys, their_sys = system_of(rel), system_of(target)
                    if mine_sys and their_sys and mine_sys != their_sys:
                        offences.append(f"src/{rel}:{lineno}: {mine_sys} code includes \"{inc}\" of {their_sys}")
    return offences


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    offences = check(os.path.join(root, "src"))
    for o in offences:
        print(o)
    if offences:
        print(f"layer check: {len(offences)} offence(s)")
        return 1
    print("layer check: every include stays in its layer or below, and no thread is detached outside the Linux side")
    return 0


if __name__ == "__main__":
    sys.exit(main())
