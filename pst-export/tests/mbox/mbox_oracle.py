#!/usr/bin/python3
"""Reference split of an exported MBOX entry by Python's mailbox.mbox.

  mbox_oracle.py FILE

Prints one JSON object per message in file order: the bytes mailbox.mbox
gives (still quoted: it does not undo ">From" quoting), and the subject and
text body that email's policy.default reads from those bytes once the
mboxrd quoting is undone (one ">" less on every line that begins with ">"
marks and "From ") and the separator blank line is removed.
"""
import email
import email.policy
import json
import mailbox
import re
import sys

QUOTED = re.compile(rb'^>(>*From )', re.M)


def main():
    box = mailbox.mbox(sys.argv[1], create=False)
    for key in box.iterkeys():
        data = box.get_bytes(key)
        text = QUOTED.sub(rb'\1', data)
        if text.endswith(b'\r\n\r\n'):
            text = text[:-2]
        msg = email.message_from_bytes(text, policy=email.policy.default)
        body = msg.get_body(('plain',))
        content = body.get_content() if body is not None else ''
        content = content.replace('\r\n', '\n').replace('\r', '\n').rstrip('\n')
        print(json.dumps({"bytes": list(data), "subject": str(msg['subject']), "body": content,
                          "defects": [repr(d) for part in msg.walk() for d in part.defects]}))


if __name__ == '__main__':
    main()
