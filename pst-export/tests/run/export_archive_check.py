"""An export archive read by independent readers and compared with python3-pypff.

  export_archive_check.py SOURCE.pst ARCHIVE.zip FORMAT MESSAGES

Opens the archive with zipfile (testzip), reads every message: "eml" entries
with email (policy.default), "mbox" entries with mailbox.mbox, "msg" entries
with olefile (and with msgconvert when it is installed). Each message gives
its subject and the SHA-256 of its attachments (file parts; the RTF body's
"message.rtf" left out). pypff reads the source: every message read back
must be a message of the store with the same subject and the same by-value
attachment bytes (embedded messages, method 5, are not exported), and
MESSAGES messages must be found. Prints "ok" or one problem per line.
"""
import email
import email.policy
import hashlib
import json
import mailbox
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "view"))
import pypff_messages  # noqa: E402
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "testing"))
import independent_readers as readers  # noqa: E402


def sha(data):
    return hashlib.sha256(data).hexdigest()


def mime_record(msg):
    subject = str(msg["subject"] or "").strip()
    attachments = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None or name == "message.rtf":
            continue
        attachments.append(sha(part.get_payload(decode=True) or b""))
    return subject, sorted(attachments)


def ole_text(ole, path):
    if not ole.exists(path):
        return None
    return ole.openstream(path).read().decode("utf-16-le", "replace").rstrip("\x00")


def msg_record(data, problems, name):
    import olefile

    ole = olefile.OleFileIO(data)
    subject = ole_text(ole, "__substg1.0_0037001F") or ""
    if subject.startswith("\x01"):
        subject = subject[2:]  # the subject-prefix marker, kept as stored
    subject = subject.strip()
    attachments = []
    for entry in ole.listdir(streams=False, storages=True):
        if len(entry) == 1 and entry[0].startswith("__attach_version1.0_#"):
            stream = entry[0] + "/__substg1.0_37010102"
            if ole.exists(stream):
                attachments.append(sha(ole.openstream(stream).read()))
    if shutil.which("msgconvert"):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.msg")
            with open(path, "wb") as f:
                f.write(data)
            done = subprocess.run(["msgconvert", "--outfile", os.path.join(d, "m.eml"), path],
                                  capture_output=True, cwd=d)
            if done.returncode != 0:
                problems.append(f"{name}: msgconvert failed: {done.stderr.decode(errors='replace')}")
            else:
                with open(os.path.join(d, "m.eml"), "rb") as f:
                    converted = email.message_from_bytes(f.read(), policy=email.policy.default)
                got = str(converted["subject"] or "")
                if got.startswith("\x01"):
                    got = got[2:]
                if got.strip() != subject:
                    problems.append(f"{name}: msgconvert subject {converted['subject']!r} != {subject!r}")
    return subject, sorted(attachments)


def main():
    source, archive, fmt, expected = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    problems = []
    zf = zipfile.ZipFile(archive)
    bad = zf.testzip()
    if bad is not None:
        problems.append(f"testzip: {bad}")
    found = []
    for info in zf.infolist():
        if info.is_dir():
            continue
        data = zf.read(info.filename)
        if fmt == "eml":
            found.append(mime_record(email.message_from_bytes(data, policy=email.policy.default)))
        elif fmt == "mbox":
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "entry.mbox")
                with open(path, "wb") as f:
                    f.write(data)
                for msg in mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default)):
                    found.append(mime_record(msg))
        else:
            found.append(msg_record(data, problems, info.filename))

    store = readers.open_pypff(source)
    records = []

    class Sink:
        def write(self, line):
            records.append(json.loads(line))

    pypff_messages.walk(store.get_root_folder(), Sink())
    pool = []
    for r in records:
        subject = (r["subject"] or "").strip()
        attachments = sorted(a["sha256"] for a in r["attachments"] if a["method"] != 5 and a["sha256"] is not None)
        pool.append((subject, attachments))
    if len(found) != expected:
        problems.append(f"{len(found)} messages read back, {expected} exported")
    for record in found:
        if record in pool:
            pool.remove(record)
        else:
            problems.append(f"not in the store as pypff reads it: {record}")
    print("\n".join(problems) if problems else "ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
