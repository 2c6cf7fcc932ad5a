#!/usr/bin/env python3
"""Checks what Windows reads out of KeltoUtil.exe without running it.

  check_resources.py resources KeltoUtil.exe VERSION
      the two icon groups (16, 32, 48 as 32-bit bitmaps, 256 as PNG), the version
      record with its string table (VERSION is project(VERSION), as x.y.z), and
      the manifest's execution level
  check_resources.py standalone FILE.exe...
      a windowed program that imports only DLLs every Windows has (no MinGW
      runtime, no zlib/libpng/libjpeg/hidapi DLL beside it)

Prints every finding and exits 1 when any check fails.
"""
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]

ICON_GROUPS = ["IDI_ICON1", "IDI_ICON2"]
# (width, height, format) in the order the group lists them
ICON_IMAGES = [(16, 16, "bmp32"), (32, 32, "bmp32"), (48, 48, "bmp32"), (256, 256, "png")]
FILE_VERSION = None  # the project's version and a 0, set from the command line
PRODUCT_VERSION = (0, 0, 0, 0)
STRING_TABLE_KEY = "040904e4"  # language 0x0409, code page 1252
TRANSLATION = (0x0409, 1252)
STRINGS = {
    "CompanyName": "Vintrabel",
    "FileDescription": "KeltoUtil",
    "FileVersion": None,  # the project's version
    "ProductName": "KeltoUtil",
    "ProductVersion": None,
}
EXECUTION_LEVEL = ("asInvoker", "false")
DPI_AWARENESS = "PerMonitorV2, PerMonitor"

# What a plain Windows 10 has in System32 and the program may import.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "dxgi.dll", "gdi32.dll", "imm32.dll",
    "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "version.dll", "winmm.dll", "wininet.dll",
    "ws2_32.dll", "wsock32.dll", "hid.dll", "cfgmgr32.dll", "dwmapi.dll", "uxtheme.dll",
    "d2d1.dll", "dwrite.dll", "d3d11.dll", "opengl32.dll", "winspool.drv", "crypt32.dll",
    "bcrypt.dll", "iphlpapi.dll", "netapi32.dll", "shcore.dll", "userenv.dll", "powrprof.dll",
}

failures = []


def check(condition, what):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def resources_of(pe, type_id):
    """{name or id: [data of each language entry]} for one resource type."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if t.id != type_id:
            continue
        for entry in t.directory.entries:
            key = str(entry.name) if entry.name is not None else entry.id
            found[key] = [
                pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                for lang in entry.directory.entries
            ]
    return found


def image_format(data):
    """(width, height, format) of one RT_ICON image."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        width, height = struct.unpack(">II", data[16:24])
        return width, height, "png"
    header_size, width, height, _planes, bits = struct.unpack("<IiiHH", data[:16])
    if header_size != 40:
        return None
    # The bitmap's height counts the colour image and the mask.
    return width, height // 2, "bmp%d" % bits


def check_icons(pe):
    groups = resources_of(pe, RT_GROUP_ICON)
    icons = resources_of(pe, RT_ICON)
    check(sorted(groups) == sorted(ICON_GROUPS),
          "icon groups are %s (found %s)" % (ICON_GROUPS, sorted(groups, key=str)))
    contents = []
    for name in ICON_GROUPS:
        if name not in groups:
            continue
        data = groups[name][0]
        _reserved, kind, count = struct.unpack("<HHH", data[:6])
        check(kind == 1 and count == len(ICON_IMAGES),
              "%s is an icon group of %d images (found %d)" % (name, len(ICON_IMAGES), count))
        found = []
        for i in range(count):
            w, h, _colours, _res, _planes, bits, size, icon_id = struct.unpack(
                "<BBBBHHIH", data[6 + 14 * i: 6 + 14 * (i + 1)])
            image = icons.get(icon_id, [None])[0]
            if image is None:
                check(False, "%s image %d (icon %d) exists" % (name, i, icon_id))
                continue
            actual = image_format(image)
            found.append(actual)
            # The directory entry says 0 for 256 pixels; it must agree with the image.
            check((w or 256, h or 256) == actual[:2] and size == len(image),
                  "%s directory entry %d matches its image %s" % (name, i, actual))
        check(found == ICON_IMAGES, "%s holds %s (found %s)" % (name, ICON_IMAGES, found))
        contents.append(found)
    if len(contents) == 2:
        check(contents[0] == contents[1], "both icon groups hold the same images")


def check_version(pe):
    check(hasattr(pe, "VS_FIXEDFILEINFO"), "a version record is present")
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]

    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    file_version = split(fixed.FileVersionMS, fixed.FileVersionLS)
    product_version = split(fixed.ProductVersionMS, fixed.ProductVersionLS)
    check(file_version == FILE_VERSION, "numeric file version is %s (found %s)" % (FILE_VERSION, file_version))
    check(product_version == PRODUCT_VERSION,
          "numeric product version is %s (found %s)" % (PRODUCT_VERSION, product_version))

    tables = {}
    translations = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode().lower()] = {
                    k.decode(): v.decode().rstrip("\0") for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                value = var.entry.get(b"Translation")
                if value is not None:
                    translations.append(value)
    check(list(tables) == [STRING_TABLE_KEY],
          "one string table, for %s (found %s)" % (STRING_TABLE_KEY, list(tables)))
    strings = tables.get(STRING_TABLE_KEY, {})
    for key, expected in STRINGS.items():
        check(strings.get(key) == expected, "%s is %r (found %r)" % (key, expected, strings.get(key)))
    expected_translation = "0x%04x 0x%04x" % TRANSLATION
    check(translations == [expected_translation],
          "translation is %s (found %s)" % (expected_translation, translations))


def check_manifest(pe):
    manifests = resources_of(pe, RT_MANIFEST)
    check(list(manifests) == [1] and len(manifests[1]) == 1,
          "one manifest, resource 1 (found %s)" % list(manifests))
    if 1 not in manifests:
        return
    root = ET.fromstring(manifests[1][0])
    levels = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    check(len(levels) == 1, "the manifest requests one execution level")
    if levels:
        found = (levels[0].get("level"), levels[0].get("uiAccess"))
        check(found == EXECUTION_LEVEL, "execution level and UI access are %s (found %s)" % (EXECUTION_LEVEL, found))
    # Per-monitor DPI aware from the start (what JUCE asks for at run time).
    awareness = [e.text.strip() for e in root.iter() if e.tag.endswith("}dpiAwareness") and e.text]
    check(awareness == [DPI_AWARENESS], "the manifest declares DPI awareness %r (found %s)" % (DPI_AWARENESS, awareness))
    aware = [e.text.strip() for e in root.iter() if e.tag.endswith("}dpiAware") and e.text]
    check(aware == ["true/pm"], "the manifest declares dpiAware true/pm for older Windows (found %s)" % aware)


def check_standalone(path):
    pe = pefile.PE(path)
    name = path.rsplit("/", 1)[-1]
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], name + " is a 64-bit program")
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
          name + " is a windowed program")
    imported = sorted(e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    foreign = [d for d in imported if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")]
    check(not foreign, "%s imports only system DLLs (others: %s)" % (name, foreign))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("resources", "standalone"):
        print(__doc__)
        return 2
    if sys.argv[1] == "resources":
        if len(sys.argv) != 4:
            print(__doc__)
            return 2
        version = sys.argv[3]
        global FILE_VERSION
        FILE_VERSION = tuple(int(part) for part in version.split(".")) + (0,)
        STRINGS["FileVersion"] = STRINGS["ProductVersion"] = version
        pe = pefile.PE(sys.argv[2])
        check_icons(pe)
        check_version(pe)
        check_manifest(pe)
    else:
        for path in sys.argv[2:]:
            check_standalone(path)
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
