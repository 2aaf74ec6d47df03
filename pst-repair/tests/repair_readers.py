"""What the independent readers make of the stores of the repair tests. Run
with the Debian interpreter (/usr/bin/python3), which has pypff.

  repair_readers.py compare REFERENCE.pst RECOVERED.pst...
      Reads every message of the reference store and of each recovered store
      with pypff and compares each recovered message with the reference
      message of the same subject: sender, the To and Cc display lists (what
      pypff exposes of the recipients), plain-text and HTML bodies, and the
      SHA-256 of every attachment's bytes (an attached message by its own
      record). Prints "FILE<TAB>count<TAB>N" for each recovered store and
      "FILE<TAB>SUBJECT<TAB>WHAT" for each difference.

  repair_readers.py salvage DAMAGED.pst
      Runs pffexport -m all over the damaged store and prints, one per line,
      "TREE<TAB>SUBJECT" for each message it exports whole (its headers read,
      and every attachment of it exported), TREE being export, orphans or
      recovered.
"""
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import independent_readers as readers  # noqa: E402

PR_DISPLAY_BCC = 0x0E02
PR_DISPLAY_CC = 0x0E03
PR_DISPLAY_TO = 0x0E04
PR_SENDER_EMAIL = 0x0C1F
MAX_LEVEL = 4


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return value.rstrip("\x00")


def body(value):
    t = text(value).replace("\r\n", "\n").replace("\r", "\n")
    return t.rstrip("\n")


def entry_text(message, tag):
    try:
        for r in range(message.number_of_record_sets):
            rs = message.get_record_set(r)
            for e in range(rs.number_of_entries):
                entry = rs.get_entry(e)
                if entry.entry_type == tag and entry.data is not None:
                    return entry.data.decode("utf-16-le", "replace").rstrip("\x00")
    except (IOError, OSError):
        return "unreadable"
    return ""


def record(message, level=1):
    attachments = []
    for k in range(message.number_of_attachments):
        a = message.get_attachment(k)
        try:
            if a.number_of_sub_items and level < MAX_LEVEL:
                attachments.append("message " + repr(record(a.get_sub_item(0), level + 1)))
                continue
            size = a.size
            data = a.read_buffer(size) if size else b""
            attachments.append(hashlib.sha256(data).hexdigest())
        except (IOError, OSError):
            attachments.append("unreadable")
    return {
        "sender": text(message.sender_name),
        "sender address": entry_text(message, PR_SENDER_EMAIL),
        "to": entry_text(message, PR_DISPLAY_TO),
        "cc": entry_text(message, PR_DISPLAY_CC),
        "bcc": entry_text(message, PR_DISPLAY_BCC),
        "plain body": body(message.plain_text_body),
        "html body": hashlib.sha256(message.html_body or b"").hexdigest(),
        "attachments": sorted(attachments),
    }


def messages(path):
    store = readers.open_pypff(path)
    out = []

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            m = folder.get_sub_message(i)
            out.append((text(m.subject), record(m)))
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))

    walk(store.get_root_folder())
    store.close()
    return out


def compare(reference, recovered):
    expected = {}
    for subject, rec in messages(reference):
        expected.setdefault(subject, []).append(rec)
    for path in recovered:
        try:
            found = messages(path)
        except (IOError, OSError) as error:
            print("%s\tpypff\t%s" % (path, error))
            continue
        print("%s\tcount\t%d" % (path, len(found)))
        for subject, rec in found:
            if subject not in expected:
                print("%s\t%s\tnot in the source" % (path, subject))
                continue
            want = expected[subject][0]
            for key in want:
                if want[key] != rec[key]:
                    print("%s\t%s\t%s differs: %r, source %r" % (path, subject, key, rec[key], want[key]))


def salvage(path):
    work = tempfile.mkdtemp(prefix="kelvane-repair-salvage-")
    try:
        target = os.path.join(work, "x")
        readers.pffexport(path, target, formats=None, timeout=120)
        for tree in ("export", "orphans", "recovered"):
            root = target + "." + tree
            if not os.path.isdir(root):
                continue
            for directory, subdirs, files in os.walk(root):
                name = os.path.basename(directory)
                if not name.startswith("Message") or "OutlookHeaders.txt" not in files:
                    continue
                # Attached messages are listed with their carrier.
                if os.sep + "Attachments" + os.sep in directory[len(root):]:
                    continue
                subject = None
                with open(os.path.join(directory, "OutlookHeaders.txt"), encoding="utf-8", errors="replace") as f:
                    for line in f:
                        if line.startswith("Subject:"):
                            subject = line[len("Subject:"):].strip()
                if subject is None:
                    continue
                print("%s\t%s" % (tree, subject))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "salvage":
        salvage(sys.argv[2])
    else:
        sys.exit("unknown command " + sys.argv[1])


main()
