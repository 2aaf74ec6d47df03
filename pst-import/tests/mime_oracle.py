#!/usr/bin/python3
"""Reference reading of Internet messages by Python's email package.

For each file named on the command line, prints one JSON object per line with
what Python's parser (policy.default) makes of the message: the decoded
subject, the address headers with their groups, the date in UTC, the message
identifiers, and the text body, HTML body and attachment lists that the rules
of RFC 8621 section 4.1.4 give over Python's part tree, each part with its
type, name and decoded payload. The test of the kit's MIME parser compares its
own reading with these lines. Where a header occurs more than once, the last
occurrence is used, except for the recipient fields To, Cc and Bcc, whose
entries are those of every occurrence in order.
"""
import datetime
import json
import re
import sys
from email import policy
from email.parser import BytesParser


def last(msg, name):
    values = msg.get_all(name)
    return values[-1] if values else None


def mailbox(addr):
    spec = addr.addr_spec
    return {
        "name": addr.display_name or None,
        "address": None if spec in ("", "<>") else spec,
    }


def entries(header):
    out = []
    for group in header.groups:
        if group.display_name is None:
            out.extend(mailbox(a) for a in group.addresses)
        else:
            out.append({"group": group.display_name, "members": [mailbox(a) for a in group.addresses]})
    return out


def addresses(msg, name):
    header = last(msg, name)
    if header is None:
        return None
    return entries(header)


def all_addresses(msg, name):
    """The recipient fields: the entries of every occurrence, in order."""
    headers = msg.get_all(name)
    if not headers:
        return None
    return [e for header in headers for e in entries(header)]


def ids(msg, name):
    header = last(msg, name)
    if header is None:
        return None
    text = str(header)
    if "<" not in text:
        return text.split()
    return ["".join(m.split()) for m in re.findall(r"<([^>]*)>?", text) if "".join(m.split())]


def date_utc(msg):
    header = last(msg, "date")
    if header is None:
        return None
    try:
        dt = header.datetime
    except Exception:
        return None
    if dt is None:
        return None
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return dt.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")


def is_multipart(part):
    return part.get_content_maintype() == "multipart" and isinstance(part.get_payload(), list)


def part_name(part):
    try:
        name = part.get_filename()
    except Exception:
        return None
    return name or None


def body_structure(top):
    """RFC 8621 section 4.1.4, over Python's parts; message/* parts are leaves."""
    html, text, attachments, copied = [], [], [], set()

    def inline_media(t):
        return t.split("/")[0] in ("image", "audio", "video")

    def walk(parts, multipart_type, in_alternative, html_body, text_body):
        text_length = len(text_body) if text_body is not None else -1
        html_length = len(html_body) if html_body is not None else -1
        for i, part in enumerate(parts):
            t = part.get_content_type()
            multipart = is_multipart(part)
            is_inline = (
                part.get_content_disposition() != "attachment"
                and (t in ("text/plain", "text/html") or inline_media(t))
                and (i == 0 or (multipart_type != "related" and (inline_media(t) or not part_name(part))))
            )
            if multipart:
                sub = t.split("/")[1]
                walk(part.get_payload(), sub, in_alternative or sub == "alternative", html_body, text_body)
            elif is_inline:
                if multipart_type == "alternative":
                    if t == "text/plain":
                        if text_body is not None:
                            text_body.append(part)
                    elif t == "text/html":
                        if html_body is not None:
                            html_body.append(part)
                    else:
                        attachments.append(part)
                    continue
                elif in_alternative:
                    if t == "text/plain":
                        html_body = None
                    if t == "text/html":
                        text_body = None
                if text_body is not None:
                    text_body.append(part)
                if html_body is not None:
                    html_body.append(part)
                if (text_body is None or html_body is None) and inline_media(t):
                    attachments.append(part)
            else:
                attachments.append(part)
        if multipart_type == "alternative" and text_body is not None and html_body is not None:
            if text_length == len(text_body) and html_length != len(html_body):
                for p in html_body[html_length:]:
                    text_body.append(p)
                    copied.add(id(p))
            if html_length == len(html_body) and text_length != len(text_body):
                for p in text_body[text_length:]:
                    html_body.append(p)
                    copied.add(id(p))

    walk([top], "mixed", False, html, text)
    return text, html, attachments, copied


def describe(part, copied):
    t = part.get_content_type()
    out = {"type": t, "name": part_name(part), "copy": id(part) in copied,
           "cte": str(part.get("content-transfer-encoding", "")).strip().lower()}
    if part.get_content_maintype() == "message":
        enclosed = part.get_payload()
        enclosed = enclosed[0] if isinstance(enclosed, list) and enclosed else None
        subject = last(enclosed, "subject") if enclosed is not None else None
        out["attached_subject"] = None if subject is None else str(subject)
        return out
    payload = part.get_payload(decode=True)
    out["payload"] = list(payload or b"")
    if part.get_content_maintype() == "text":
        try:
            out["text"] = part.get_content()
        except Exception:
            out["text"] = None
    return out


def read(path):
    with open(path, "rb") as f:
        # parsebytes, not parse: parse reads through a text wrapper that
        # turns CR LF into LF.
        msg = BytesParser(policy=policy.default).parsebytes(f.read())
    subject = last(msg, "subject")
    text, html, attachments, copied = body_structure(msg)
    return {
        "file": path,
        "subject": None if subject is None else str(subject),
        "from": addresses(msg, "from"),
        "to": all_addresses(msg, "to"),
        "cc": all_addresses(msg, "cc"),
        "bcc": all_addresses(msg, "bcc"),
        "date": date_utc(msg),
        "message_id": ids(msg, "message-id"),
        "in_reply_to": ids(msg, "in-reply-to"),
        "references": ids(msg, "references"),
        "text": [describe(p, copied) for p in text],
        "html": [describe(p, copied) for p in html],
        "attachments": [describe(p, copied) for p in attachments],
    }


def main():
    for path in sys.argv[1:]:
        try:
            line = read(path)
        except Exception as e:  # the reference could not read the file
            line = {"file": path, "error": repr(e)}
        print(json.dumps(line, ensure_ascii=True))


if __name__ == "__main__":
    main()
