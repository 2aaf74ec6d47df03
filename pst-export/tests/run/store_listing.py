"""The messages of a PST as python3-pypff reads them, one line each, sorted.

  store_listing.py FILE.pst

Each line: the folder path below the top folder of the store (its first
component, whose name depends on the writer, dropped), the subject, the
display lists To and Cc, the SHA-256 of the plain body with line ends made
LF and trailing ones removed, the SHA-256 of the HTML body without trailing
NUL bytes, and the sorted SHA-256 of the attachments' bytes.
"""
import hashlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "view"))
import pypff_messages  # noqa: E402
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "testing"))
import independent_readers as readers  # noqa: E402


def sha(data):
    return "-" if data is None else hashlib.sha256(data).hexdigest()


def body(data):
    if data is None:
        return None
    text = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").rstrip(b"\n")
    return text or None


def walk(folder, path, out):
    for i in range(folder.number_of_sub_messages):
        m = pypff_messages.message_record(folder.get_sub_message(i))
        message = folder.get_sub_message(i)
        html = message.html_body
        atts = sorted(a["sha256"] for a in m["attachments"] if a["sha256"])
        out.append("\t".join([
            "/".join(path[1:]), (m["subject"] or "").strip(), m["display_to"] or "", m["display_cc"] or "",
            sha(body(message.plain_text_body)), sha(html.rstrip(b"\x00") if html else None), ",".join(atts)]))
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        walk(sub, path + [sub.name or ""], out)


def main():
    store = readers.open_pypff(sys.argv[1])
    out = []
    walk(store.get_root_folder(), [], out)
    print("\n".join(sorted(out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
