#!/usr/bin/python3
"""Reference split of an MBOX file by Python's mailbox.mbox.

Prints one JSON object per message, in file order: the envelope line after
"From " and the message bytes as a list of byte values. Python does not
unquote ">From" lines; the test compares after unquoting.
"""
import json
import mailbox
import sys


def main():
    box = mailbox.mbox(sys.argv[1], create=False)
    for key in box.iterkeys():
        data = box.get_bytes(key)
        print(json.dumps({"from": box.get_message(key).get_from(),
                          "bytes": list(data)}))


if __name__ == "__main__":
    main()
