#!/usr/bin/python3
"""What python3-olefile reads of Outlook .msg files, as the import must keep it.

Usage: msg_oracle.py FILE...

Prints a JSON array, one object per file in the order given:
  {"file", "class", "subject", "body" (CR LF as LF, surrounding white space removed),
   "recipients": the Internet addresses of the recipients that have one, sorted,
   "properties": the entries of the message's own property stream (embedded
   objects, type 0x000D, not counted), "named": those of them with an ID of
   0x8000 or above}
A recipient's Internet address is its SMTP address (0x39FE) when it has one,
else its e-mail address (0x3003) when that holds an "@" and its address type
(0x3002) is not EX. 8-bit strings are read as windows-1252.
"""
import json
import sys

import olefile


def text(ole, storage, prop):
    """The string property `prop` (4 hex digits) below `storage`, or None."""
    for kind, codec in (('001F', 'utf-16-le'), ('001E', 'cp1252')):
        name = storage + '__substg1.0_' + prop + kind
        if ole.exists(name):
            data = ole.openstream(name).read()
            value = data.decode(codec, errors='replace')
            return value.rstrip('\x00')
    return None


def property_ids(ole):
    """The IDs of the top-level property stream's entries, embedded objects left out."""
    data = ole.openstream('__properties_version1.0').read()
    tags = [int.from_bytes(data[i:i + 4], 'little') for i in range(32, len(data) - 15, 16)]
    return [tag >> 16 for tag in tags if tag & 0xFFFF != 0x000D]


def main():
    out = []
    for path in sys.argv[1:]:
        ole = olefile.OleFileIO(path)
        recipients = []
        storages = sorted({'/'.join(e[:1]) for e in ole.listdir() if e[0].startswith('__recip_version1.0_')})
        for r in storages:
            smtp = text(ole, r + '/', '39FE')
            address = text(ole, r + '/', '3003')
            kind = text(ole, r + '/', '3002')
            if smtp:
                recipients.append(smtp)
            elif address and '@' in address and (kind or '').upper() != 'EX':
                recipients.append(address)
        body = text(ole, '', '1000') or ''
        out.append({'file': path, 'class': text(ole, '', '001A') or 'IPM.Note', 'subject': text(ole, '', '0037') or '',
                    'body': body.replace('\r\n', '\n').strip(), 'recipients': sorted(recipients),
                    'properties': len(property_ids(ole)), 'named': sum(1 for i in property_ids(ole) if i >= 0x8000)})
    print(json.dumps(out))


if __name__ == '__main__':
    main()
