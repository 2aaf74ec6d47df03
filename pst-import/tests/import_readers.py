#!/usr/bin/python3
"""What the independent PST readers show of every message of an imported store.

Usage: import_readers.py FILE WORKDIR

Prints one JSON object:
  {"pffinfo": STATUS,
   "pffexport": {"status": STATUS, "messages": [MESSAGE...]},
   "readpst": {"status": STATUS, "messages": [MESSAGE...]}}
STATUS is the reader's exit status, or null when it is not installed.
MESSAGE: {"folder": path below the store's top folder ("in/Inbox"),
          "subject", "sender" (the address), "recipients" (addresses, sorted),
          "body" (the text body, CR LF as LF, surrounding white space removed),
          "attachments": [[name, hex of the bytes]...] sorted};
pffexport's messages also carry "delivery" (its delivery time line) and
"recipient_types" ("ADDRESS TYPE" of every recipient, sorted).
Messages come sorted by folder and subject.
"""
import email
import email.policy
import email.utils
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testing'))
import independent_readers as readers  # noqa: E402


def read_text(path):
    if not os.path.exists(path):
        return ''
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def fields(text, name):
    """The values of every 'name:<tabs>value' line."""
    out = []
    for line in text.splitlines():
        if line.startswith(name + ':'):
            out.append(line[len(name) + 1:].strip())
    return out


def normalized(text):
    return text.replace('\r\n', '\n').strip()


def pffinfo(path):
    status, out, err = readers.pffinfo(path)
    if status == 0 and 'Message store' not in out:
        status = 1
    return status


def pffexport(path, work):
    status, out, err, export = readers.pffexport(path, os.path.join(work, 'pffexport'))
    top = os.path.join(export, readers.IPM_SUBTREE)
    messages = []
    for dirpath, dirnames, filenames in os.walk(top):
        kind = re.match(r'^([A-Za-z]+)\d{5}$', os.path.basename(dirpath))
        if not kind or kind.group(1) == 'Attachment':
            continue
        dirnames[:] = []
        # A message's header lines are in OutlookHeaders.txt; a contact's,
        # note's or other item's in the file named after its kind.
        headers = read_text(os.path.join(dirpath, 'OutlookHeaders.txt')) or \
            read_text(os.path.join(dirpath, kind.group(1) + '.txt'))
        recipients = read_text(os.path.join(dirpath, 'Recipients.txt'))
        attachments = []
        adir = os.path.join(dirpath, 'Attachments')
        if os.path.isdir(adir):
            for name in os.listdir(adir):
                full = os.path.join(adir, name)
                if os.path.isfile(full):
                    with open(full, 'rb') as f:
                        attachments.append([re.sub(r'^\d+_', '', name), f.read().hex()])
        subject = fields(headers, 'Subject')
        sender = fields(headers, 'Sender email address')
        delivery = fields(headers, 'Delivery time')
        types = [' '.join(pair) for pair in zip(fields(recipients, 'Email address'), fields(recipients, 'Recipient type'))]
        messages.append({
            'folder': os.path.relpath(os.path.dirname(dirpath), top),
            'subject': subject[0] if subject else '',
            'sender': sender[0] if sender else '',
            'recipients': sorted(fields(recipients, 'Email address')),
            'body': normalized(read_text(os.path.join(dirpath, 'Message.txt'))),
            'attachments': sorted(attachments),
            'delivery': delivery[0] if delivery else '',
            'recipient_types': sorted(types),
        })
    return status, messages


def readpst(path, work):
    target = os.path.join(work, 'readpst')
    status, out, err = readers.readpst(path, target)
    messages = []
    for folder, dirpath, filenames in readers.readpst_folders(target):
        for name in filenames:
            if not name.isdigit():
                continue
            with open(os.path.join(dirpath, name), 'rb') as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            body = msg.get_body(preferencelist=('plain',))
            recipients = [a for _, a in email.utils.getaddresses(msg.get_all('To', []) + msg.get_all('Cc', []))]
            attachments = []
            for other in filenames:
                if other.startswith(name + '-'):
                    with open(os.path.join(dirpath, other), 'rb') as f:
                        attachments.append([other[len(name) + 1:], f.read().hex()])
            messages.append({
                'folder': folder,
                'subject': str(msg['Subject'] or ''),
                'sender': email.utils.parseaddr(str(msg['From'] or ''))[1],
                'recipients': sorted(a for a in recipients if a),
                'body': normalized(body.get_content()) if body is not None else '',
                'attachments': sorted(attachments),
            })
    return status, messages


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    path, work = sys.argv[1], sys.argv[2]
    result = {'pffinfo': pffinfo(path) if readers.installed('pffinfo') else None}
    for name, reader in (('pffexport', pffexport), ('readpst', readpst)):
        if not readers.installed(name):
            result[name] = {'status': None, 'messages': []}
            continue
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        status, messages = reader(path, work)
        messages.sort(key=lambda m: (m['folder'], m['subject']))
        result[name] = {'status': status, 'messages': messages}
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, sort_keys=True))


if __name__ == '__main__':
    main()
