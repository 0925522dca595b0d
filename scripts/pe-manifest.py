#!/usr/bin/env python3
"""Reads the application manifest and the version resource out of Windows programs and checks them.

    pe-manifest.py show PROGRAM                     prints the manifest that PROGRAM embeds
    pe-manifest.py check [--version V] PROGRAM...   checks each program (exit status 1 if any fails)

The manifest is the resource of type 24 (RT_MANIFEST) and ID 1, found through the resource
table of the PE file (its data directory 2). A program passes when it embeds exactly one
manifest, in one language, that is well-formed XML and asks for: requestedExecutionLevel
asInvoker; the supported operating systems Windows 7, 8, 8.1 and 10/11; activeCodePage UTF-8;
longPathAware true, each element in the namespace Windows reads it from. It must also be marked
terminal-server aware (IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE) and carry one version
resource (type 16, RT_VERSION, ID 1) whose fixed file and product versions and whose
FileVersion and ProductVersion strings are V (default: no check of the number), with a
ProductName and a LegalCopyright.
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_MANIFEST = 24
RT_VERSION = 16
TERMINAL_SERVER_AWARE = 0x8000

ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


class NotFound(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def dll_characteristics(data):
    """The DllCharacteristics field of the optional header of the PE image `data`."""
    optional = u32(data, 0x3C) + 4 + 20
    return u16(data, optional + 70)


def manifests(data):
    """Every RT_MANIFEST resource of the PE image `data`: a list of (id, language, bytes)."""
    return resources(data, RT_MANIFEST)


def resources(data, kind):
    """Every resource of type `kind` of the PE image `data`: a list of (id, language, bytes)."""
    if data[:2] != b"MZ":
        raise NotFound("no MZ header")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotFound("no PE signature")
    coff = pe + 4
    sections_count = u16(data, coff + 2)
    optional = coff + 20
    optional_size = u16(data, coff + 16)
    magic = u16(data, optional)
    if magic == 0x10B:
        directories = optional + 96
    elif magic == 0x20B:
        directories = optional + 112
    else:
        raise NotFound("unknown optional header 0x%x" % magic)
    if u32(data, directories - 4) <= 2:
        raise NotFound("no resource table")
    resources_rva, resources_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if resources_rva == 0 or resources_size == 0:
        raise NotFound("no resources")

    sections = []
    table = optional + optional_size
    for i in range(sections_count):
        entry = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset, raw_size))

    def offset_of(rva, size):
        for address, span, raw, raw_size in sections:
            if address <= rva and rva + size <= address + span and rva - address + size <= raw_size:
                return raw + rva - address
        raise NotFound("RVA 0x%x is in no section's data" % rva)

    base = offset_of(resources_rva, 16)

    def entries(directory):
        at = base + directory
        count = u16(data, at + 12) + u16(data, at + 14)
        for i in range(count):
            name, target = struct.unpack_from("<II", data, at + 16 + 8 * i)
            yield name, target

    found = []
    for type_name, type_target in entries(0):
        if type_name != kind or not type_target & 0x80000000:
            continue
        for id_name, id_target in entries(type_target & 0x7FFFFFFF):
            if not id_target & 0x80000000:
                raise NotFound("resource %d has no language level" % id_name)
            for language, leaf in entries(id_target & 0x7FFFFFFF):
                if leaf & 0x80000000:
                    raise NotFound("resource %d: a directory where its data belongs" % id_name)
                data_rva, size = struct.unpack_from("<II", data, base + leaf)
                start = offset_of(data_rva, size)
                found.append((id_name, language, data[start:start + size]))
    return found


def version_blocks(data, at=0, end=None):
    """The blocks of a VS_VERSIONINFO tree from `at`: a list of (key, value, children)."""
    end = len(data) if end is None else end
    blocks = []
    while at + 6 <= end:
        length, value_length, text = struct.unpack_from("<HHH", data, at)
        if length == 0:
            break
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if text else value_length
        value = data[value_at:value_at + value_size]
        if text:
            value = value.decode("utf-16-le").rstrip("\0")
        children_at = (value_at + value_size + 3) & ~3
        blocks.append((key, value, version_blocks(data, children_at, at + length)))
        at = (at + length + 3) & ~3
    return blocks


def version_info(data):
    """The version resource of the PE image `data`: (fixed file version, fixed product
    version, {string name: value}), the versions as dotted texts of four numbers."""
    found = resources(data, RT_VERSION)
    if len(found) != 1 or found[0][0] != 1:
        raise NotFound("%d version resources, ids %s (one, id 1, expected)" % (len(found), [v[0] for v in found]))
    (key, fixed, children), = version_blocks(found[0][2])
    if key != "VS_VERSION_INFO" or len(fixed) != 52 or u32(fixed, 0) != 0xFEEF04BD:
        raise NotFound("the version resource has no VS_FIXEDFILEINFO")

    def dotted(high, low):
        return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)

    file_version = dotted(u32(fixed, 8), u32(fixed, 12))
    product_version = dotted(u32(fixed, 16), u32(fixed, 20))
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                strings.update((entry, value) for entry, value, _ in entries)
    return file_version, product_version, strings


def check_version(data, version):
    """Problems of the version resource and the terminal-server flag, and a summary."""
    problems = []
    if not dll_characteristics(data) & TERMINAL_SERVER_AWARE:
        problems.append("not marked terminal-server aware")
    try:
        file_version, product_version, strings = version_info(data)
    except (NotFound, struct.error, UnicodeDecodeError, ValueError) as e:
        return problems + ["cannot read its version resource: %s" % e], ""
    for name in ("ProductName", "LegalCopyright", "FileDescription", "OriginalFilename"):
        if not strings.get(name):
            problems.append("the version resource has no %s" % name)
    if version is not None:
        numbers = (version.split(".") + ["0"] * 4)[:4]
        want = ".".join(str(int(n)) for n in numbers)
        for name, have in (("file version", file_version), ("product version", product_version)):
            if have != want:
                problems.append("%s %s (%s expected)" % (name, have, want))
        for name in ("FileVersion", "ProductVersion"):
            if strings.get(name) != version:
                problems.append("%s %r (%r expected)" % (name, strings.get(name), version))
    summary = "version %s, %s, %s, terminal-server aware" % (
        strings.get("FileVersion"), strings.get("ProductName"), strings.get("LegalCopyright"))
    return problems, summary


def check(path, version=None):
    """Problems of the manifest of the program at path, and a summary of what it asks for."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        found = manifests(data)
    except (NotFound, struct.error) as e:
        return ["cannot read its resources: %s" % e], ""
    if len(found) != 1 or found[0][0] != 1:
        return ["%d manifest resources, ids %s (one, id 1, expected)" % (len(found), [m[0] for m in found])], ""
    text = found[0][2]
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as e:
        return ["the manifest is no well-formed XML: %s" % e], ""

    problems = []

    def elements(namespace, name):
        return list(root.iter("{%s}%s" % (namespace, name)))

    levels = [e.get("level") for e in elements(ASM_V3, "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append("requestedExecutionLevel: %s (asInvoker expected)" % levels)
    systems = {(e.get("Id") or "").lower() for e in elements(COMPATIBILITY, "supportedOS")}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in systems]
    if missing:
        problems.append("supportedOS lacks %s" % ", ".join(missing))
    code_pages = [(e.text or "").strip() for e in elements(SETTINGS_2019, "activeCodePage")]
    if code_pages != ["UTF-8"]:
        problems.append("activeCodePage: %s (UTF-8 expected)" % code_pages)
    long_paths = [(e.text or "").strip().lower() for e in elements(SETTINGS_2016, "longPathAware")]
    if long_paths != ["true"]:
        problems.append("longPathAware: %s (true expected)" % long_paths)
    summary = "asInvoker, %s, activeCodePage UTF-8, longPathAware" % ", ".join(SUPPORTED_OS.values())
    version_problems, version_summary = check_version(data, version)
    return problems + version_problems, summary + "; " + version_summary


def main(argv):
    if len(argv) == 3 and argv[1] == "show":
        with open(argv[2], "rb") as f:
            found = manifests(f.read())
        for _, _, text in found:
            sys.stdout.write(text.decode("utf-8"))
        return 0 if found else 1
    if len(argv) >= 3 and argv[1] == "check":
        paths, version = argv[2:], None
        if len(paths) >= 2 and paths[0] == "--version":
            version, paths = paths[1], paths[2:]
        failed = 0
        for path in paths:
            problems, summary = check(path, version)
            if problems:
                failed += 1
                for p in problems:
                    print("FAIL: %s: %s" % (path, p))
            else:
                print("%s: manifest: %s" % (path, summary))
        return 1 if failed else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
