#!/usr/bin/env python3
"""Prints the version information of a Windows program: one "Key=value" line
per string of its version resource (ProductVersion, FileVersion, CompanyName,
...), then "FixedFileVersion=a.b.c.d" and "Icon=yes" or "Icon=no". Exits with
1 when the file has no version resource, 2 when it is not a 64-bit program.

    scripts/pe_version.py build/windows/cli/kalmet.exe
"""
import struct
import sys

RT_GROUP_ICON = 14
RT_VERSION = 16


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('not a Windows program')
        pe = struct.unpack_from('<I', data, 0x3c)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('not a Windows program')
        sections, = struct.unpack_from('<H', data, pe + 6)
        optional_size, = struct.unpack_from('<H', data, pe + 20)
        optional = pe + 24
        if struct.unpack_from('<H', data, optional)[0] != 0x20b:
            raise ValueError('not a 64-bit program')
        # The resource entry of the data directories (PE32+: from offset 112).
        self.rsrc_rva, self.rsrc_size = struct.unpack_from(
            '<II', data, optional + 112 + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from(
                '<IIII', data, table + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError('address %#x is in no section' % rva)

    def resources(self, type_id):
        """The data of every resource of `type_id`."""
        if self.rsrc_rva == 0:
            return []
        base = self.offset(self.rsrc_rva)

        def entries(directory):
            named, ids = struct.unpack_from('<HH', self.data, base + directory + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from(
                    '<II', self.data, base + directory + 16 + 8 * i)
                yield name, target

        found = []

        def walk(directory, depth):
            for name, target in entries(directory):
                if depth == 0 and name != type_id:
                    continue
                if target & 0x80000000:
                    walk(target & 0x7fffffff, depth + 1)
                else:
                    rva, size = struct.unpack_from('<II', self.data, base + target)
                    start = self.offset(rva)
                    found.append(self.data[start:start + size])

        walk(0, 0)
        return found


def align(n):
    return (n + 3) & ~3


def blocks(data, start, end):
    """(key, value, children start, block end) of each block in the range."""
    p = start
    while p + 6 <= end:
        length, value_length, kind = struct.unpack_from('<HHH', data, p)
        if length == 0:
            break
        key_end = p + 6
        while data[key_end:key_end + 2] != b'\0\0':
            key_end += 2
        key = data[p + 6:key_end].decode('utf-16-le')
        value_start = align(key_end + 2)
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_start:value_start + value_bytes]
        yield key, kind, value, align(value_start + value_bytes), p + length
        p = align(p + length)


def version_strings(data):
    strings = {}
    for key, _, value, children, end in blocks(data, 0, len(data)):
        if key != 'VS_VERSION_INFO':
            continue
        if len(value) >= 16 and struct.unpack_from('<I', value)[0] == 0xfeef04bd:
            ms, ls = struct.unpack_from('<II', value, 8)
            strings['FixedFileVersion'] = '%d.%d.%d.%d' % (
                ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)
        for key2, _, _, children2, end2 in blocks(data, children, end):
            if key2 != 'StringFileInfo':
                continue
            for _, _, _, children3, end3 in blocks(data, children2, end2):
                for name, _, text, _, _ in blocks(data, children3, end3):
                    strings[name] = text.decode('utf-16-le').rstrip('\0')
    return strings


def main():
    try:
        pe = Pe(open(sys.argv[1], 'rb').read())
    except (OSError, ValueError, struct.error) as error:
        print('pe_version: %s: %s' % (sys.argv[1], error), file=sys.stderr)
        return 2
    versions = pe.resources(RT_VERSION)
    if not versions:
        print('pe_version: %s has no version resource' % sys.argv[1],
              file=sys.stderr)
        return 1
    for key, value in version_strings(versions[0]).items():
        print('%s=%s' % (key, value))
    print('Icon=%s' % ('yes' if pe.resources(RT_GROUP_ICON) else 'no'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
