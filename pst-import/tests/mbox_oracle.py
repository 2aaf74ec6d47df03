#!/usr/bin/python3
"""Reference split of an MBOX file by Python's mailbox.mbox.

Prints one JSON object per message, in file order: the envelope line after
"From " and the message bytes as base64. Python does not unquote ">From"
lines; the test compares after unquoting.
"""
import base64
import json
import mailbox
import sys


def main():
    box = mailbox.mbox(sys.argv[1], create=False)
    for key in box.iterkeys():
        data = box.get_bytes(key)
        print(json.dumps({"from": box.get_message(key).get_from(),
                          "bytes": base64.b64encode(data).decode("ascii")}))


if __name__ == "__main__":
    main()
