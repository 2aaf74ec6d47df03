"""Every message of a PST as the independent reader (python3-pypff) reads it.

  pypff_messages.py FILE
      Prints one JSON object per line for every message below the root
      folder, at any depth:
        {"nid", "subject", "sender_name", "display_to", "display_cc",
         "display_bcc", "plain_sha256", "plain", "html_sha256",
         "rtf_sha256", "rtf_unterminated_sha256", "attachments": [{"nid",
         "method", "name", "size", "sha256"}]}
      Texts are null when pypff gives none. The display lists are the
      message's PidTagDisplayTo/Cc/Bcc as stored, since this pypff has no
      recipient objects. An attachment's name is PidTagAttachLongFilename,
      else PidTagAttachFilename, else PidTagDisplayName, read from its record
      set; its bytes are what read_buffer gives. pypff hands out the RTF
      body with a NUL terminator after its RAWSIZE bytes;
      rtf_unterminated_sha256 is the hash without that one NUL.
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing"))
import independent_readers as readers  # noqa: E402


def sha(data):
    return None if data is None else hashlib.sha256(data).hexdigest()


def text_entry(record_sets, entry_type):
    for record_set in record_sets:
        for entry in record_set.entries:
            if entry.entry_type != entry_type or entry.data is None:
                continue
            if entry.value_type == 0x001F:
                data = entry.data
                if len(data) % 2:
                    data = data[:-1]
                return data.decode("utf-16-le", "replace").rstrip("\x00")
            if entry.value_type == 0x001E:
                return entry.data.decode("utf-8", "replace").rstrip("\x00")
    return None


def long_entry(record_sets, entry_type):
    for record_set in record_sets:
        for entry in record_set.entries:
            if entry.entry_type == entry_type and entry.value_type == 0x0003 and entry.data:
                return int.from_bytes(entry.data[:4], "little", signed=True)
    return None


def attachment_record(attachment):
    sets = list(attachment.record_sets)
    name = None
    for entry_type in (0x3707, 0x3704, 0x3001):
        name = text_entry(sets, entry_type)
        if name:
            break
    size = attachment.size
    data = attachment.read_buffer(size) if size else b""
    return {
        "nid": attachment.identifier,
        "method": long_entry(sets, 0x3705),
        "name": name,
        "size": size,
        "sha256": sha(data),
    }


def message_record(message):
    sets = list(message.record_sets)
    plain = message.plain_text_body
    html = message.html_body
    rtf = message.rtf_body
    return {
        "nid": message.identifier,
        "subject": message.subject,
        "sender_name": message.sender_name,
        "display_to": text_entry(sets, 0x0E04),
        "display_cc": text_entry(sets, 0x0E03),
        "display_bcc": text_entry(sets, 0x0E02),
        "plain": None if plain is None else plain.decode("utf-8", "replace"),
        "plain_sha256": sha(plain),
        "html_sha256": sha(html),
        "rtf_sha256": sha(rtf),
        "rtf_unterminated_sha256": sha(rtf[:-1] if rtf is not None and rtf.endswith(b"\x00") else rtf),
        "attachments": [attachment_record(message.get_attachment(i)) for i in range(message.number_of_attachments)],
    }


def walk(folder, out):
    for i in range(folder.number_of_sub_messages):
        out.write(json.dumps(message_record(folder.get_sub_message(i)), ensure_ascii=True) + "\n")
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), out)


def main():
    store = readers.open_pypff(sys.argv[1])
    walk(store.get_root_folder(), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
