#!/usr/bin/env python3
"""Checks the built client's PE headers and resources: a GUI program with the
nine icon images, the version record and the manifest.

Usage: check_exe_resources.py <velkor-vpn.exe>"""
import re
import struct
import sys


def read_pe(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    assert magic == 0x20B, "not a 64-bit image"
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    # Data directory 2: resources (PE32+: directories start at +112).
    res_rva, _ = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
    table = []
    for i in range(sections):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        table.append((va, max(vsize, rawsize), rawptr))
    return subsystem, res_rva, table


def to_offset(table, rva):
    for va, size, raw in table:
        if va <= rva < va + size:
            return raw + rva - va
    raise AssertionError("address 0x%x is in no section" % rva)


def resources(data, res_rva, table):
    """{type: [(name, language, bytes)]} from the three-level tree."""
    base = to_offset(table, res_rva)

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, base + off + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + off + 16 + 8 * i)
            yield name, target

    out = {}
    for rtype, t in entries(0):
        assert t & 0x80000000
        for name, n in entries(t & 0x7FFFFFFF):
            for lang, leaf in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                off = to_offset(table, rva)
                out.setdefault(rtype, []).append((name, lang, data[off:off + size]))
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    subsystem, res_rva, table = read_pe(data)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(subsystem == 2, "subsystem is %d, not 2 (Windows GUI)" % subsystem)
    res = resources(data, res_rva, table)

    RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
    groups = res.get(RT_GROUP_ICON, [])
    check(len(groups) == 1, "%d icon groups, not 1" % len(groups))
    if groups:
        count = struct.unpack_from("<H", groups[0][2], 4)[0]
        check(count == 9, "the icon group lists %d images, not 9" % count)
        sizes = sorted((e[0] or 256) for e in struct.iter_unpack("<BBBBHHIH", groups[0][2][6:6 + 14 * count]))
        check(sizes == [16, 24, 32, 48, 64, 72, 96, 128, 256], "icon sizes %s" % sizes)
    check(len(res.get(RT_ICON, [])) == 9, "%d icon images, not 9" % len(res.get(RT_ICON, [])))

    versions = res.get(RT_VERSION, [])
    check(len(versions) == 1, "%d version records, not 1" % len(versions))
    if versions:
        blob = versions[0][2]
        fixed = blob.find(struct.pack("<I", 0xFEEF04BD))
        check(fixed >= 0, "no fixed file information")
        if fixed >= 0:
            fms, fls, pms, pls = struct.unpack_from("<IIII", blob, fixed + 8)
            check((fms, fls) == (0x10000, 0), "file version %x.%x" % (fms, fls))
        text = blob.decode("utf-16-le", errors="replace")
        for key, value in [("CompanyName", "Velkor"), ("ProductName", "Velkor"), ("FileDescription", "Velkor"),
                           ("FileVersion", "1.0.0.0"), ("ProductVersion", "1.0.0")]:
            m = re.search(key + r"\x00+([^\x00]*)\x00", text)
            got = m.group(1) if m else None
            check(got == value, "%s is %r, not %r" % (key, got, value))

    manifests = res.get(RT_MANIFEST, [])
    check(len(manifests) == 1 and manifests[0][0] == 1, "manifests: %s" % [(m[0], m[1]) for m in manifests])
    if manifests:
        xml = manifests[0][2].decode("utf-8")
        for needle in ['level="asInvoker"', ">PerMonitorV2, System</dpiAwareness>",
                       'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                       "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                       "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
            check(needle in xml, "manifest lacks %s" % needle)

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: GUI subsystem, 9 icon images, version record, manifest")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
