#!/usr/bin/python3
"""Reads exported MIME messages back with Python's email package.

  mime_oracle.py DIR

DIR holds pairs N.eml and N.json; each JSON file says what its message must
read back as: subject, sender and recipients (name and address), date in Unix seconds, Message-ID, text body, HTML
bytes and the attachments (file name and bytes). Each message is parsed with
policy.default; every defect of the message, its parts and its headers is
a failure. Prints "ok" or one line per difference.
"""
import email
import email.policy
import json
import pathlib
import re
import sys


def normalize(text):
    text = text.replace('\r\n', '\n').replace('\r', '\n')
    return text.rstrip('\n')


def defects(msg):
    found = []
    for part in msg.walk():
        found += [f'part {part.get_content_type()}: {d!r}' for d in part.defects]
        for name, value in part.items():
            found += [f'header {name}: {d!r}' for d in getattr(value, 'defects', ())]
    return found


def mailboxes(header):
    """(name, address) per mailbox and (name, None) per empty group."""
    if header is None:
        return []
    out = []
    for group in header.groups:
        if group.display_name is None:
            out += [[a.display_name, a.addr_spec] for a in group.addresses]
        else:
            if group.addresses:
                out.append(['group with members', group.display_name])
            out.append([group.display_name, None])
    return out


def collapsed(name):
    """A display name as Python gives it back: runs of blanks in decoded
    encoded words become one space."""
    return re.sub(r'[ \t]+', ' ', name) if name is not None else None


def collapse_names(entries):
    return [[collapsed(name), address] for name, address in entries]


def leaves(msg):
    for part in msg.walk():
        if not part.is_multipart():
            yield part


def check(eml, want):
    problems = []
    raw = eml.read_bytes()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    problems += defects(msg)
    subject = msg['subject']
    # Readers drop the blanks after "Subject:"; the export compares subjects
    # without white space at their ends.
    if subject is None or str(subject).strip() != want['subject'].strip():
        problems.append(f'subject {str(subject)!r} != {want["subject"]!r}')
    sender = collapse_names(mailboxes(msg['from']))
    want_sender = collapse_names([want['from']] if want['from'] else [])
    if sender != want_sender:
        problems.append(f'from {sender} != {want_sender}')
    for field in ('to', 'cc', 'bcc'):
        got = collapse_names(mailboxes(msg[field]))
        if got != collapse_names(want[field]):
            problems.append(f'{field} {got} != {want[field]}')
    date = msg['date']
    got_date = int(date.datetime.timestamp()) if date is not None and date.datetime else None
    if got_date != want['date']:
        problems.append(f'date {got_date} != {want["date"]}')
    mid = msg['message-id']
    got_mid = str(mid) if mid is not None else None
    if got_mid != want['message_id']:
        problems.append(f'message-id {got_mid!r} != {want["message_id"]!r}')
    refs = msg['references']
    got_refs = str(refs).split() if refs is not None else None
    if got_refs != want['references']:
        problems.append(f'references {got_refs} != {want["references"]}')

    plain = msg.get_body(('plain',))
    got_text = normalize(plain.get_content()) if plain is not None else None
    if got_text != want['text']:
        problems.append(f'text body {got_text!r:.80} != {want["text"]!r:.80}')
    html = msg.get_body(('html',))
    got_html = list(html.get_payload(decode=True)) if html is not None else None
    if got_html != want['html']:
        problems.append('html body differs' if got_html is not None else 'no html body')

    got_files = []
    for part in leaves(msg):
        if part.get('content-disposition') is None:
            continue
        # The parameters of the parsed headers keep the name as written
        # (get_filename() strips white space, quotes and angle brackets at
        # the ends, so it is compared only where those are absent).
        name = part['content-disposition'].params.get('filename')
        ctype_name = part['content-type'].params.get('name')
        legacy = part.get_filename()
        plain_ends = name is not None and name.strip(' \t<>"') == name
        if name != ctype_name or name is None or (plain_ends and legacy != name):
            problems.append(f'file name {name!r} / {ctype_name!r} / {legacy!r}')
        got_files.append([name, list(part.get_payload(decode=True))])
    want_files = sorted(want['attachments'])
    if sorted(got_files) != want_files:
        problems.append(f'attachments {[f[0] for f in sorted(got_files)]} != {[f[0] for f in want_files]}')
    return problems


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = []
    for eml in sorted(folder.glob('*.eml')):
        want = json.loads(eml.with_suffix('.json').read_text(encoding='utf-8'))
        failures += [f'{eml.name}: {p}' for p in check(eml, want)]
    print('\n'.join(failures) if failures else 'ok')


if __name__ == '__main__':
    main()
