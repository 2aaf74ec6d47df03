#!/usr/bin/python3
"""Independent view of a compound file through python3-olefile, for the tests.

  olefile_probe.py list FILE    one line per entry, the root first:
                                path, kind, size, creation, modification, CRC-32
  olefile_probe.py check FILE   one line per structural problem (none: empty)
  olefile_probe.py msg FILE     the .msg content the tests compare
  olefile_probe.py all FILE     check, list and msg, each after a "== MODE" line
  olefile_probe.py cfb FILE     check and list the same way

Run it under /usr/bin/python3, where Debian installs olefile.
"""
import struct
import sys
import zlib

import olefile

FREE, END, FAT, DIF, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def open_ole(path):
    return olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)


def walk(ole):
    """(path, entry) of every entry, depth first, children in name order."""
    out = []
    stack = [("/", ole.root)]
    while stack:
        path, e = stack.pop()
        out.append((path, e))
        prefix = "/" if path == "/" else path + "/"
        for kid in sorted(e.kids, key=lambda k: cfb_key(k.name), reverse=True):
            stack.append((prefix + kid.name, kid))
    return out


def cfb_key(name):
    return (len(name.encode("utf-16-le")), name.upper().encode("utf-16-be"))


def cmd_list(path):
    ole = open_ole(path)
    for p, e in walk(ole):
        kind = "stream" if e.entry_type == olefile.STGTY_STREAM else "storage"
        digest = "-"
        if kind == "stream":
            digest = "%08x" % zlib.crc32(ole.openstream(p[1:]).read())
        print("\t".join([p, kind, str(e.size if kind == "stream" else 0), str(e.createTime), str(e.modifyTime), digest]))


def cmd_check(path):
    problems = []
    raw = open(path, "rb").read()
    ole = open_ole(path)
    problems += ["olefile: %s" % (issue,) for issue in ole.parsing_issues]
    ss = ole.sector_size
    if len(raw) % ss:
        problems.append("file size %d is not a multiple of %d" % (len(raw), ss))
    nsect = (len(raw) - ss) // ss
    fat = list(ole.fat)[:nsect]
    owner = {}

    def claim(s, who):
        if s >= nsect:
            problems.append("%s: sector %d outside the file" % (who, s))
            return False
        if s in owner:
            problems.append("sector %d in %s and %s" % (s, owner[s], who))
            return False
        owner[s] = who
        return True

    def chain(first, who, count=None):
        s, n = first, 0
        while s != END and (count is None or n < count + 1):
            if not claim(s, who):
                return
            s, n = fat[s], n + 1
        if count is not None and n != count:
            problems.append("%s: chain of %d sectors, size needs %d" % (who, n, count))

    # FAT and DIFAT sectors from the header's DIFAT and the DIFAT chain.
    difat = list(struct.unpack_from("<109I", raw, 76))
    d = ole.first_difat_sector
    for _ in range(ole.num_difat_sectors):
        claim(d, "DIFAT")
        if fat[d] != DIF:
            problems.append("DIFAT sector %d not marked in the FAT" % d)
        vals = struct.unpack_from("<%dI" % (ss // 4), raw, (d + 1) * ss)
        difat += vals[:-1]
        d = vals[-1]
    for s in difat[: ole.num_fat_sectors]:
        claim(s, "FAT")
        if fat[s] != FAT:
            problems.append("FAT sector %d not marked in the FAT" % s)
    chain(ole.first_dir_sector, "directory")
    chain(ole.first_mini_fat_sector, "mini FAT")
    root = ole.root
    chain(root.isectStart, "mini stream", -(-root.size // ss))
    ole.loadminifat()
    minifat = list(ole.minifat)
    mini_owner = {}
    for p, e in walk(ole):
        if e.entry_type != olefile.STGTY_STREAM or e.size == 0:
            continue
        if e.size >= ole.minisectorcutoff:
            chain(e.isectStart, p, -(-e.size // ss))
        else:
            m, n, need = e.isectStart, 0, -(-e.size // 64)
            while m != END and n <= need:
                if m in mini_owner:
                    problems.append("mini sector %d in %s and %s" % (m, mini_owner[m], p))
                    break
                mini_owner[m] = p
                m, n = minifat[m], n + 1
            if n != need:
                problems.append("%s: mini chain of %d, size needs %d" % (p, n, need))
    for s in range(nsect):
        if s not in owner and fat[s] != FREE:
            problems.append("orphan sector %d (FAT 0x%08X)" % (s, fat[s]))
    used_mini = root.size // 64
    for m in range(min(len(minifat), used_mini)):
        if m not in mini_owner and minifat[m] != FREE:
            problems.append("orphan mini sector %d" % m)
    for m in range(used_mini, len(minifat)):
        if minifat[m] != FREE:
            problems.append("mini FAT entry %d past the mini stream" % m)

    # Directory: names, and each storage's sibling tree a red-black tree in
    # [MS-CFB] order.
    entries = ole.direntries
    for p, e in walk(ole):
        if e is not root:
            units = len(e.name.encode("utf-16-le")) // 2
            if units > 31 or e.namelength != 2 * units + 2:
                problems.append("%s: name of %d units, length field %d" % (p, units, e.namelength))
        if e.entry_type == olefile.STGTY_STREAM:
            continue

        def black_height(sid, lo, hi):
            if sid == NOSTREAM:
                return 1
            n = entries[sid]
            k = cfb_key(n.name)
            if (lo is not None and not lo < k) or (hi is not None and not k < hi):
                problems.append("%s: %s out of order" % (p, n.name))
            for c in (n.sid_left, n.sid_right):
                if n.color == 0 and c != NOSTREAM and entries[c].color == 0:
                    problems.append("%s: red %s has a red child" % (p, n.name))
            lh = black_height(n.sid_left, lo, k)
            rh = black_height(n.sid_right, k, hi)
            if lh != rh:
                problems.append("%s: black heights %d and %d below %s" % (p, lh, rh, n.name))
            return lh + (1 if n.color == 1 else 0)

        if e.sid_child != NOSTREAM and entries[e.sid_child].color != 1:
            problems.append("%s: red tree root" % p)
        black_height(e.sid_child, None, None)
    for line in problems:
        print(line)


def trim(value, ptype):
    base = ptype & 0x0FFF
    if base == 0x001F:
        while len(value) >= 2 and value[-2:] == b"\0\0":
            value = value[:-2]
        if len(value) % 2:
            value = value[:-1]
    elif base == 0x001E:
        value = value.rstrip(b"\0")
    return value


def cmd_msg(path):
    ole = open_ole(path)

    def read(p):
        return ole.openstream(p).read() if ole.exists(p) else None

    def props(storage, header):
        data = read(storage + "__properties_version1.0")
        out = {}
        for at in range(header, len(data) - 15, 16):
            tag, _flags = struct.unpack_from("<II", data, at)
            out.setdefault(tag >> 16, tag)
        return out

    def string_value(storage, tags, pid):
        tag = tags.get(pid)
        if tag is None or (tag & 0xFFFF) not in (0x001E, 0x001F):
            return "-"
        return "%04X:%s" % (tag & 0xFFFF, trim(read(storage + "__substg1.0_%08X" % tag), tag).hex())

    def kids(storage, prefix):
        top = storage.rstrip("/")
        names = []
        for e in ole.listdir(streams=False, storages=True):
            parent = "/".join(e[:-1])
            if parent == top and e[-1].startswith(prefix):
                names.append(e[-1])
        return sorted(names)

    def message(storage, header, depth):
        tags = props(storage, header)
        ind = "  " * depth
        print(ind + "class " + string_value(storage, tags, 0x001A))
        print(ind + "subject " + string_value(storage, tags, 0x0037))
        print(ind + "body " + string_value(storage, tags, 0x1000))
        for n, r in enumerate(kids(storage, "__recip_version1.0_#")):
            rs = storage + r + "/"
            rt = props(rs, 8)
            print(ind + "recipient %d %s %s" % (n, string_value(rs, rt, 0x3001), string_value(rs, rt, 0x3003)))
        for n, a in enumerate(kids(storage, "__attach_version1.0_#")):
            at = storage + a + "/"
            t = props(at, 8)
            data = read(at + "__substg1.0_37010102")
            digest = "-" if data is None else "%d:%08x" % (len(data), zlib.crc32(data))
            print(ind + "attachment %d %s %s" % (n, string_value(at, t, 0x3707), digest))
            method = t.get(0x3705)
            emb = at + "__substg1.0_3701000D"
            if method is not None and ole.exists(emb) and ole.get_type(emb) == olefile.STGTY_STORAGE:
                fields = read(at + "__properties_version1.0")
                for off in range(8, len(fields) - 15, 16):
                    tag, _f, value = struct.unpack_from("<III", fields, off)
                    if tag >> 16 == 0x3705:
                        if value == 5:
                            message(emb + "/", 24, depth + 1)
                        break

    message("", 32, 0)
    guids = read("__nameid_version1.0/__substg1.0_00020102") or b""
    entries = read("__nameid_version1.0/__substg1.0_00030102") or b""
    strings = read("__nameid_version1.0/__substg1.0_00040102") or b""
    named = {}
    for at in range(0, len(entries) - 7, 8):
        name, ik = struct.unpack_from("<II", entries, at)
        gi, kind, index = (ik & 0xFFFF) >> 1, ik & 1, ik >> 16
        guid = {1: bytes.fromhex("2803020000000000C000000000000046"),
                2: bytes.fromhex("2903020000000000C000000000000046")}.get(gi) or guids[(gi - 3) * 16:(gi - 2) * 16]
        if kind:
            (length,) = struct.unpack_from("<I", strings, name)
            text = strings[name + 4:name + 4 + length].decode("utf-16-le", "replace")
            named[0x8000 + index] = "%s string %s" % (guid.hex(), text.encode("utf-8").hex())
        else:
            named[0x8000 + index] = "%s id %08X" % (guid.hex(), name)
    for pid in sorted(named):
        print("named %04X %s" % (pid, named[pid]))


def run_modes(path, modes):
    for name in modes:
        print("== " + name)
        {"check": cmd_check, "list": cmd_list, "msg": cmd_msg}[name](path)


def cmd_all(path):
    run_modes(path, ("check", "list", "msg"))


def cmd_cfb(path):
    run_modes(path, ("check", "list"))


if __name__ == "__main__":
    {"list": cmd_list, "check": cmd_check, "msg": cmd_msg, "all": cmd_all, "cfb": cmd_cfb}[sys.argv[1]](sys.argv[2])
