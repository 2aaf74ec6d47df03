"""Independent rendering of JSON documents for the writer's tests.

  json_reference.py doc COMPACT PRETTY [HEX_STRINGS]
      Parses COMPACT (member order kept), renders it again with Python's json
      module, compact and with two-space indentation, and compares both with
      the given files byte for byte. HEX_STRINGS, when given, holds one
      UTF-8 text per line as "x" and its bytes in hex that the document's "strings" array must
      hold in order. Objects under a top-level "sorted" member must list their
      keys in ascending byte order. Prints "ok" or what differs.
  json_reference.py pretty FILE FINAL_NEWLINE [KEY...]
      Parses FILE (member order kept) and compares it with Python's rendering
      with two-space indentation, followed by a line feed when FINAL_NEWLINE
      is 1. Objects under each top-level member KEY must list their keys in
      ascending byte order. Prints "ok" or what differs.
  json_reference.py numbers FILE
      FILE holds one 64-bit float per line as 16 hex digits of its bits; prints
      each one's text in the number layout, worked out from Python's shortest
      repr digits.
"""
import collections
import decimal
import json
import math
import struct
import sys


def number_text(x):
    if not math.isfinite(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0.0:
        return sign + "0.0"
    t = decimal.Decimal(repr(x)).normalize().as_tuple()
    digits = "".join(str(d) for d in t.digits)
    n = len(digits)
    e = t.exponent
    k = n + e
    if e >= 0 and k <= 16:
        body = digits + "0" * e + ".0"
    elif 1 <= k <= 16:
        body = digits[:k] + "." + digits[k:]
    elif -4 <= k <= 0:
        body = "0." + "0" * (-k) + digits
    elif n == 1:
        body = digits + "e" + str(k - 1)
    else:
        body = digits[0] + "." + digits[1:] + "e" + str(k - 1)
    return sign + body


def render(value, **kw):
    floats = []

    def swap(v):
        if isinstance(v, float):
            floats.append(v)
            return "\u0000F%d\u0000" % (len(floats) - 1)
        if isinstance(v, list):
            return [swap(i) for i in v]
        if isinstance(v, dict):
            return collections.OrderedDict((k, swap(i)) for k, i in v.items())
        return v

    text = json.dumps(swap(value), ensure_ascii=False, **kw)
    for i, f in enumerate(floats):
        text = text.replace('"\\u0000F%d\\u0000"' % i, number_text(f), 1)
    return text


def sorted_everywhere(v):
    if isinstance(v, list):
        return all(sorted_everywhere(i) for i in v)
    if isinstance(v, dict):
        keys = [k.encode("utf-8") for k in v]
        return keys == sorted(keys) and all(sorted_everywhere(i) for i in v.values())
    return True


def main():
    if sys.argv[1] == "numbers":
        with open(sys.argv[2]) as f:
            for line in f:
                line = line.strip()
                if line:
                    print(number_text(struct.unpack(">d", bytes.fromhex(line))[0]))
        return
    if sys.argv[1] == "pretty":
        text = open(sys.argv[2], "rb").read().decode("utf-8")
        value = json.loads(text, object_pairs_hook=collections.OrderedDict)
        want = render(value, indent=2) + ("\n" if sys.argv[3] == "1" else "")
        problems = [] if want == text else ["pretty differs:\n" + want]
        for key in sys.argv[4:]:
            if not sorted_everywhere(value[key]):
                problems.append("objects under %r are not in key byte order" % key)
        print("\n".join(problems) if problems else "ok")
        return
    compact = open(sys.argv[2], "rb").read().decode("utf-8")
    pretty = open(sys.argv[3], "rb").read().decode("utf-8")
    value = json.loads(compact, object_pairs_hook=collections.OrderedDict)
    problems = []
    if render(value, separators=(",", ":")) != compact:
        problems.append("compact differs:\n" + render(value, separators=(",", ":")))
    if render(value, indent=2) != pretty:
        problems.append("pretty differs:\n" + render(value, indent=2))
    if isinstance(value, dict) and "sorted" in value and not sorted_everywhere(value["sorted"]):
        problems.append("objects under \"sorted\" are not in key byte order")
    if len(sys.argv) > 4:
        want = [bytes.fromhex(l.strip()[1:]).decode("utf-8") for l in open(sys.argv[4]) if l.strip()]
        got = value.get("strings", [])
        if want != got:
            problems.append("strings differ: %r != %r" % (got, want))
    print("\n".join(problems) if problems else "ok")


main()
