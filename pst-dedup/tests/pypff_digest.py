"""Prints one line for every message of a store as pypff reads it, sorted:
its folder path, subject, sender, plain-text body and the SHA-256 of every
attachment's bytes (in stored order), tab-separated. Run it with the Debian
interpreter: /usr/bin/python3 pypff_digest.py FILE.pst"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import independent_readers as readers  # noqa: E402


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return value.rstrip("\x00").replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")


def attachment_hash(attachment):
    try:
        size = attachment.size
        data = attachment.read_buffer(size) if size else b""
    except (IOError, OSError):
        return "unreadable"
    return hashlib.sha256(data).hexdigest()


def walk(folder, path, out):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        hashes = ",".join(attachment_hash(m.get_attachment(k)) for k in range(m.number_of_attachments))
        out.append("\t".join([path, text(m.subject), text(m.sender_name), text(m.plain_text_body), hashes]))
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        walk(sub, path + "/" + text(sub.name), out)


def main():
    store = readers.open_pypff(sys.argv[1])
    out = []
    walk(store.get_root_folder(), "", out)
    for line in sorted(out):
        print(line)


main()
