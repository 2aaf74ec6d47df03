#!/usr/bin/python3
"""Independent checks of .msg files written from PST messages.

  msg_model_check.py describe FILE
      The message as python3-olefile reads it (subject, sender, body,
      recipients, attachments with their bytes, attached messages indented,
      the named properties of every level resolved through the file's own
      name map), then one "msgconvert: ..." line for each thing on which the
      .eml that msgconvert makes of the file disagrees with that view.
  msg_model_check.py store STORE DIR
      Every message of STORE as python3-pypff reads it against DIR/NID.msg
      (NID in decimal): subject, sender, body, the display list of the
      recipients and the attachments (names and bytes), each also through
      msgconvert. Prints one line per disagreement, then "checked N messages".

Run it under /usr/bin/python3, where Debian installs olefile and pypff.
"""
import email
import email.policy
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import olefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing"))
import independent_readers as readers

PS_MAPI = bytes.fromhex("2803020000000000C000000000000046")
PS_PUBLIC_STRINGS = bytes.fromhex("2903020000000000C000000000000046")


def text_of(value, ptype):
    if value is None:
        return None
    if ptype & 0x0FFF == 0x001F:
        return value.decode("utf-16-le", "replace").rstrip("\0")
    return value.decode("cp1252", "replace").rstrip("\0")


def strip_marker(text):
    if text and text.startswith("\x01"):
        return text[2:]
    return text


def norm_body(text):
    if text is None:
        return ""
    return text.replace("\r\n", "\n").replace("\r", "\n").rstrip()


class MsgView:
    """One message storage of a .msg file."""

    def __init__(self, ole, storage, header, names):
        self.ole, self.storage, self.names = ole, storage, names
        data = ole.openstream(storage + "__properties_version1.0").read()
        self.props = {}
        for at in range(header, len(data) - 15, 16):
            tag, _flags = struct.unpack_from("<II", data, at)
            self.props.setdefault(tag >> 16, (tag, data[at + 8:at + 16]))

    def stream(self, tag):
        p = self.storage + "__substg1.0_%08X" % tag
        return self.ole.openstream(p).read() if self.ole.exists(p) else None

    def string(self, pid):
        entry = self.props.get(pid)
        if entry is None or entry[0] & 0xFFFF not in (0x001E, 0x001F):
            return None
        return text_of(self.stream(entry[0]), entry[0])

    def long(self, pid):
        entry = self.props.get(pid)
        if entry is None or entry[0] & 0xFFFF != 0x0003:
            return None
        return struct.unpack_from("<I", entry[1])[0]

    def children(self, prefix):
        top = self.storage.rstrip("/").split("/") if self.storage else []
        out = []
        for e in self.ole.listdir(streams=False, storages=True):
            if e[:-1] == top and e[-1].startswith(prefix):
                out.append(e[-1])
        return sorted(out)

    def recipients(self):
        out = []
        for r in self.children("__recip_version1.0_#"):
            v = MsgView(self.ole, self.storage + r + "/", 8, self.names)
            out.append((v.long(0x0C15), v.string(0x3001) or "", v.string(0x39FE) or v.string(0x3003) or ""))
        return out

    def attachments(self):
        """(name, data or None, attached message view or None) each."""
        out = []
        for a in self.children("__attach_version1.0_#"):
            at = self.storage + a + "/"
            v = MsgView(self.ole, at, 8, self.names)
            name = v.string(0x3707) or v.string(0x3704) or v.string(0x3001) or ""
            inner = None
            emb = at + "__substg1.0_3701000D"
            if self.ole.exists(emb) and self.ole.get_type(emb) == olefile.STGTY_STORAGE:
                inner = MsgView(self.ole, emb + "/", 24, self.names)
            out.append((name, v.stream(0x37010102), inner))
        return out

    def named(self):
        out = []
        for pid in sorted(self.props):
            if pid >= 0x8000:
                out.append("%04X:%04X %s" % (pid, self.props[pid][0] & 0xFFFF, self.names.get(pid, "undefined")))
        return out

    def describe(self, depth=0):
        ind = "  " * depth
        lines = [ind + "subject %s" % (self.string(0x0037),),
                 ind + "sender %s <%s>" % (self.string(0x0C1A), self.string(0x5D01) or self.string(0x0C1F)),
                 ind + "body %r" % (self.string(0x1000),)]
        for rtype, name, addr in self.recipients():
            lines.append(ind + "recipient %s %s <%s>" % (rtype, name, addr))
        for name, data, inner in self.attachments():
            digest = "-" if data is None else "%d:%08x" % (len(data), zlib.crc32(data))
            lines.append(ind + "attachment %s %s" % (name, digest))
            if inner is not None:
                lines += inner.describe(depth + 1)
        for n in self.named():
            lines.append(ind + "named " + n)
        return lines


def name_map(ole):
    def read(p):
        return ole.openstream(p).read() if ole.exists(p) else b""
    guids = read("__nameid_version1.0/__substg1.0_00020102")
    entries = read("__nameid_version1.0/__substg1.0_00030102")
    strings = read("__nameid_version1.0/__substg1.0_00040102")
    named = {}
    for at in range(0, len(entries) - 7, 8):
        name, ik = struct.unpack_from("<II", entries, at)
        gi, kind, index = (ik & 0xFFFF) >> 1, ik & 1, ik >> 16
        guid = {1: PS_MAPI, 2: PS_PUBLIC_STRINGS}.get(gi) or guids[(gi - 3) * 16:(gi - 2) * 16]
        if kind:
            (length,) = struct.unpack_from("<I", strings, name)
            text = strings[name + 4:name + 4 + length].decode("utf-16-le", "replace")
            named[0x8000 + index] = "%s string %s" % (guid.hex(), text)
        else:
            named[0x8000 + index] = "%s id %08X" % (guid.hex(), name)
    return named


def open_msg(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    return MsgView(ole, "", 32, name_map(ole))


# ---- msgconvert -----------------------------------------------------------

def convert(path):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "out.eml")
        run = subprocess.run(["msgconvert", "--outfile", out, path], capture_output=True)
        if run.returncode != 0 or not os.path.exists(out):
            return None, run.stderr.decode("utf-8", "replace").strip()
        with open(out, "rb") as f:
            raw = f.read()
        eml = email.message_from_bytes(raw, policy=email.policy.default)
        # msgconvert writes non-ASCII header text raw rather than as encoded
        # words, in Latin-1 when the text fits it and in UTF-8 otherwise:
        # read the header lines as text as well.
        head = raw.split(b"\r\n\r\n", 1)[0].split(b"\n\n", 1)[0]
        lines = []
        for line in head.split(b"\n"):
            try:
                lines.append(line.decode("utf-8"))
            except UnicodeDecodeError:
                lines.append(line.decode("latin-1"))
        eml.text_headers = email.message_from_string("\n".join(lines) + "\n\n", policy=email.policy.default)
        return eml, None


def header_text(msg, name):
    try:
        value = getattr(msg, "text_headers", msg).get(name)
    except Exception as e:  # an unparsable header is reported as what it is
        return "<%s>" % e
    return "" if value is None else str(value)


def eml_parts(msg):
    """(text body, [(filename, bytes)], [attached messages]) of one message."""
    body, files, inner = None, [], []
    for part in msg.iter_parts() if msg.is_multipart() else [msg]:
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            inner.append(part.get_payload()[0])
        elif part.is_multipart():
            b, f, i = eml_parts(part)
            body = body if body is not None else b
            files += f
            inner += i
        elif part.get_filename() is not None:
            files.append((part.get_filename(), part.get_payload(decode=True) or b""))
        elif ctype == "text/plain" and body is None:
            body = part.get_content()
    return body, files, inner


def compare_eml(view, eml, where):
    problems = []
    subject = view.string(0x0037)
    # The subject is the one a client shows: no prefix marker.
    if subject and subject.startswith("\x01"):
        problems.append("%s subject %r keeps the prefix marker" % (where, subject))
    if subject and header_text(eml, "Subject") != subject:
        problems.append("%s subject %r, msgconvert %r" % (where, subject, header_text(eml, "Subject")))
    sender = view.string(0x0C1A)
    if sender and sender not in header_text(eml, "From"):
        problems.append("%s sender %r not in From %r" % (where, sender, header_text(eml, "From")))
    for rtype, name, _addr in view.recipients():
        header = {1: "To", 2: "Cc"}.get(rtype)
        if header and name and name not in header_text(eml, header):
            problems.append("%s recipient %r not in %s %r" % (where, name, header, header_text(eml, header)))
    body, files, inner = eml_parts(eml)
    if view.string(0x1000) is not None and norm_body(view.string(0x1000)) != norm_body(body):
        problems.append("%s body %r, msgconvert %r" % (where, view.string(0x1000), body))
    ours = sorted((n, d) for n, d, i in view.attachments() if d is not None and i is None)
    if sorted(files) != ours:
        problems.append("%s attachments %s, msgconvert %s" % (
            where, [(n, len(d)) for n, d in ours], [(n, len(d)) for n, d in sorted(files)]))
    attached = [i for _n, _d, i in view.attachments() if i is not None]
    if len(attached) != len(inner):
        problems.append("%s %d attached messages, msgconvert %d" % (where, len(attached), len(inner)))
    else:
        for k, (v, e) in enumerate(zip(attached, inner)):
            problems += compare_eml(v, e, "%s/attached %d" % (where, k))
    return problems


def check_with_msgconvert(path, where):
    eml, error = convert(path)
    if eml is None:
        return ["%s msgconvert failed: %s" % (where, error)]
    return compare_eml(open_msg(path), eml, where)


def cmd_describe(path):
    for line in open_msg(path).describe():
        print(line)
    for p in check_with_msgconvert(path, "message"):
        print("msgconvert: " + p)


# ---- pypff ------------------------------------------------------------------

def entries_of(item):
    out = {}
    for rs in item.record_sets:
        for e in rs.entries:
            out.setdefault(e.entry_type, e)
    return out


def entry_text(entries, pid):
    e = entries.get(pid)
    if e is None or e.data is None:
        return None
    if e.value_type == 0x001F:
        return e.data.decode("utf-16-le", "replace").rstrip("\0")
    if e.value_type == 0x001E:
        return e.data.decode("cp1252", "replace").rstrip("\0")
    return None


def walk(folder):
    for m in folder.sub_messages:
        yield m
    for f in folder.sub_folders:
        yield from walk(f)


def compare_store_message(m, view, where):
    problems = []
    entries = entries_of(m)
    subject = strip_marker(entry_text(entries, 0x0037)) or ""
    if (view.string(0x0037) or "") != subject or (m.subject or "") != subject:
        problems.append("%s subject %r, pypff %r" % (where, view.string(0x0037), m.subject))
    if (view.string(0x0C1A) or None) != (m.sender_name or None):
        problems.append("%s sender %r, pypff %r" % (where, view.string(0x0C1A), m.sender_name))
    plain = m.plain_text_body
    plain = plain.decode("utf-8", "replace") if plain is not None else None
    if norm_body(view.string(0x1000)) != norm_body(plain):
        problems.append("%s body %r, pypff %r" % (where, view.string(0x1000), plain))
    names = {1: [], 2: [], 3: []}
    for rtype, name, _addr in view.recipients():
        names.setdefault(rtype & 0x0FFFFFFF if rtype is not None else 1, []).append(name)
    for pid, rtype in ((0x0E04, 1), (0x0E03, 2), (0x0E02, 3)):
        listed = entry_text(entries, pid)
        if listed is not None and listed != "; ".join(names.get(rtype, [])):
            problems.append("%s recipients of type %d %r, pypff's display list %r" % (
                where, rtype, names.get(rtype), listed))
    stored = []
    for a in m.attachments:
        ae = entries_of(a)
        method = ae.get(0x3705)
        method = method.data_as_integer if method is not None else None
        name = entry_text(ae, 0x3707) or entry_text(ae, 0x3704) or entry_text(ae, 0x3001) or ""
        data = a.read_buffer(a.size) if method != 5 and a.size else b""
        stored.append((name, method == 5, data if method != 5 else None))
    ours = [(n, i is not None, d if i is None else None) for n, d, i in view.attachments()]
    ours = [(n, e, d if d is not None else (None if e else b"")) for n, e, d in ours]
    if sorted(ours, key=repr) != sorted(stored, key=repr):
        problems.append("%s attachments %s, pypff %s" % (
            where, [(n, e, None if d is None else len(d)) for n, e, d in ours],
            [(n, e, None if d is None else len(d)) for n, e, d in stored]))
    return problems


def cmd_store(store, directory):
    f = readers.open_pypff(store)
    count = 0
    for m in walk(f.get_root_folder()):
        where = "message %d" % m.identifier
        path = os.path.join(directory, "%d.msg" % m.identifier)
        if not os.path.exists(path):
            print("%s: no .msg written" % where)
            continue
        try:
            view = open_msg(path)
        except Exception as e:
            print("%s: olefile cannot open it: %s" % (where, e))
            continue
        for p in compare_store_message(m, view, where) + check_with_msgconvert(path, where):
            print(p)
        count += 1
    print("checked %d messages" % count)


if __name__ == "__main__":
    if sys.argv[1] == "describe":
        cmd_describe(sys.argv[2])
    elif sys.argv[1] == "store":
        cmd_store(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + sys.argv[1])
