"""Prints one line for every message of a store as pypff reads it: its
subject, plain-text body and the sizes of its attachments, tab-separated,
sorted; an attached message that pypff exposes as an attachment's item gets
a line of its own below its carrier (at most four levels down). Run it with
the Debian interpreter: /usr/bin/python3 pypff_messages.py FILE.pst"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import independent_readers as readers  # noqa: E402

MAX_LEVEL = 4


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return value.rstrip("\x00").replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")


def show(message, prefix, level, out):
    attachments = [message.get_attachment(k) for k in range(message.number_of_attachments)]
    sizes = ",".join(str(a.size) for a in attachments)
    line = prefix + "\t".join([text(message.subject), text(message.plain_text_body), sizes])
    out.append(line)
    if level >= MAX_LEVEL:
        return
    for attachment in attachments:
        for j in range(attachment.number_of_sub_items):
            show(attachment.get_sub_item(j), line + " > ", level + 1, out)


def walk(folder, out):
    for i in range(folder.number_of_sub_messages):
        show(folder.get_sub_message(i), "", 1, out)
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), out)


def main():
    store = readers.open_pypff(sys.argv[1])
    out = []
    walk(store.get_root_folder(), out)
    for line in sorted(out):
        print(line)


main()
