#!/usr/bin/python3
"""Lists what an independent PST reader sees in a file, one fact per line.

Usage: reader_dump.py {pffinfo|pffexport|readpst|pypff} FILE WORKDIR

Lines (sorted):
  F <folder path>                      a folder below the IPM subtree
  M <path> | <subject> | <key>=<value> one fact of one message
Message facts: sender_name, sender_address, to, cc, bcc (display names
joined with "; "), recipient (type:name:address, in table order, numbered),
body (SHA-256 of the plain body, CRLF as LF, trailing line feeds cut),
attachment (name:size:SHA-256).
Exit status 77 when the reader is not installed, 1 when it fails.
"""
import email
import email.header
import email.policy
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'testing'))
import independent_readers as readers  # noqa: E402


def body_digest(text):
    if isinstance(text, bytes):
        text = text.decode('utf-8')
    text = text.replace('\r\n', '\n').rstrip('\n')
    return hashlib.sha256(text.encode('utf-8')).hexdigest()


def attachment_fact(name, data):
    return '%s:%d:%s' % (name, len(data), hashlib.sha256(data).hexdigest())


class Listing:
    def __init__(self):
        self.lines = []

    def folder(self, path):
        self.lines.append('F ' + path)

    def fact(self, path, subject, key, value):
        self.lines.append('M %s | %s | %s=%s' % (path, subject, key, value))

    def show(self):
        for line in sorted(self.lines):
            print(line)


def need(tool):
    if not readers.installed(tool):
        print('%s is not installed' % tool, file=sys.stderr)
        sys.exit(77)


def succeeded(tool, result):
    """stdout and stderr of a reader's run; exits 1 when it failed."""
    status, out, err = result[:3]
    if status != 0:
        sys.stderr.write('%s failed with %d:\n%s%s' % (tool, status, out, err))
        sys.exit(1)
    return out, err


def pffinfo(path, work):
    need('pffinfo')
    out, err = succeeded('pffinfo', readers.pffinfo(path))
    if 'Message store' not in out or err.strip():
        sys.stderr.write(out + err)
        sys.exit(1)
    for line in out.splitlines():
        if line.strip().startswith('Folders:'):
            print('folders ' + line.split(':', 1)[1].strip())


def pffexport(path, work):
    need('pffexport')
    result = readers.pffexport(path, os.path.join(work, 'pffexport'))
    out, err = succeeded('pffexport', result)
    if err.strip():
        sys.stderr.write(err)
        sys.exit(1)
    top = os.path.join(result[3], readers.IPM_SUBTREE)
    listing = Listing()
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if re.match(r'^Message\d+$', os.path.basename(dirpath)):
            folder = os.path.relpath(os.path.dirname(dirpath), top)
            headers = {}
            with open(os.path.join(dirpath, 'OutlookHeaders.txt'), encoding='utf-8') as f:
                for line in f:
                    if ':' in line:
                        k, v = line.split(':', 1)
                        headers.setdefault(k.strip(), v.strip('\t\n'))
            subject = headers.get('Subject', '')
            listing.fact(folder, subject, 'sender_name', headers.get('Sender name', ''))
            listing.fact(folder, subject, 'sender_address', headers.get('Sender email address', ''))
            rpath = os.path.join(dirpath, 'Recipients.txt')
            if os.path.exists(rpath):
                with open(rpath, encoding='utf-8') as f:
                    blocks = [b for b in f.read().split('\n\n') if b.strip()]
                for i, block in enumerate(blocks):
                    fields = {}
                    for line in block.splitlines():
                        if ':' in line:
                            k, v = line.split(':', 1)
                            fields[k.strip()] = v.strip('\t')
                    listing.fact(folder, subject, 'recipient%d' % (i + 1), '%s:%s:%s' % (
                        fields.get('Recipient type', ''), fields.get('Display name', ''),
                        fields.get('Email address', '')))
            mpath = os.path.join(dirpath, 'Message.txt')
            if os.path.exists(mpath):
                with open(mpath, 'rb') as f:
                    listing.fact(folder, subject, 'body', body_digest(f.read()))
            apath = os.path.join(dirpath, 'Attachments')
            if os.path.isdir(apath):
                names = sorted(os.listdir(apath), key=lambda n: int(n.split('_', 1)[0]))
                for i, name in enumerate(names):
                    with open(os.path.join(apath, name), 'rb') as f:
                        listing.fact(folder, subject, 'attachment', attachment_fact(name.split('_', 1)[1], f.read()))
            dirnames[:] = []
        elif rel != '.':
            listing.folder(rel)
    listing.show()


def decode_header(value):
    if value is None:
        return ''
    return str(email.header.make_header(email.header.decode_header(value)))


def names_of(value):
    """Display names of an address header, joined with '; '."""
    value = decode_header(value)
    if not value:
        return ''
    parts = []
    for addr in value.split(','):
        addr = addr.strip()
        m = re.match(r'^"?(.*?)"?\s*<[^>]*>$', addr)
        parts.append(m.group(1) if m else addr)
    return '; '.join(parts)


def readpst(path, work):
    need('readpst')
    target = os.path.join(work, 'readpst')
    out, err = succeeded('readpst', readers.readpst(path, target))
    for m in re.finditer(r'(\d+) items skipped', out):
        if m.group(1) != '0':
            sys.stderr.write(out)
            sys.exit(1)
    stores = os.listdir(target)
    if len(stores) != 1:
        sys.stderr.write('readpst wrote %r\n' % stores)
        sys.exit(1)
    top = os.path.join(target, stores[0])
    listing = Listing()
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if rel != '.':
            listing.folder(rel)
        folder = rel
        for name in filenames:
            if not name.isdigit():
                continue
            with open(os.path.join(dirpath, name), 'rb') as f:
                msg = email.message_from_binary_file(f, policy=email.policy.compat32)
            subject = decode_header(msg['Subject'])
            sender = decode_header(msg['From'])
            m = re.match(r'^"?(.*?)"?\s*<([^>]*)>$', sender)
            listing.fact(folder, subject, 'sender_name', m.group(1) if m else sender)
            listing.fact(folder, subject, 'sender_address', m.group(2) if m else '')
            listing.fact(folder, subject, 'to', names_of(msg['To']))
            listing.fact(folder, subject, 'cc', names_of(msg['Cc']))
            listing.fact(folder, subject, 'bcc', decode_header(msg['X-libpst-forensic-bcc']))
            for part in msg.walk():
                if part.get_content_type() == 'text/plain' and not part.get_filename():
                    payload = part.get_payload(decode=True)
                    charset = part.get_content_charset() or 'utf-8'
                    listing.fact(folder, subject, 'body', body_digest(payload.decode(charset)))
                    break
            attached = sorted(n for n in filenames if n.startswith(name + '-'))
            for i, a in enumerate(attached):
                with open(os.path.join(dirpath, a), 'rb') as f:
                    listing.fact(folder, subject, 'attachment', attachment_fact(a[len(name) + 1:], f.read()))
    listing.show()


def pypff_listing(path, work):
    try:
        f = readers.open_pypff(path)
    except ImportError:
        print('pypff is not installed', file=sys.stderr)
        sys.exit(77)
    top = readers.pypff_ipm_subtree(f)
    if top is None:
        sys.stderr.write('no IPM subtree\n')
        sys.exit(1)
    listing = Listing()

    def entries(item):
        found = {}
        for k in range(item.number_of_record_sets):
            for e in item.get_record_set(k).entries:
                found.setdefault(e.entry_type, e)
        return found

    def text(found, tag):
        e = found.get(tag)
        return e.data_as_string if e is not None and e.data else ''

    def walk(folder, path):
        for i in range(folder.number_of_sub_messages):
            m = folder.get_sub_message(i)
            subject = m.subject or ''
            found = entries(m)
            listing.fact(path, subject, 'sender_name', m.sender_name or '')
            listing.fact(path, subject, 'sender_address', text(found, 0x0C1F))
            listing.fact(path, subject, 'to', text(found, 0x0E04))
            listing.fact(path, subject, 'cc', text(found, 0x0E03))
            listing.fact(path, subject, 'bcc', text(found, 0x0E02))
            if m.plain_text_body is not None:
                listing.fact(path, subject, 'body', body_digest(m.plain_text_body))
            for j in range(m.number_of_attachments):
                a = m.get_attachment(j)
                name = text(entries(a), 0x3707)
                size = a.get_size()
                data = a.read_buffer(size) if size else b''
                listing.fact(path, subject, 'attachment', attachment_fact(name, data))
        for i in range(folder.number_of_sub_folders):
            sub = folder.get_sub_folder(i)
            sub_path = sub.name if path == '.' else path + '/' + sub.name
            listing.folder(sub_path)
            walk(sub, sub_path)

    walk(top, '.')
    listing.show()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    mode, path, work = sys.argv[1:]
    {'pffinfo': pffinfo, 'pffexport': pffexport, 'readpst': readpst, 'pypff': pypff_listing}[mode](path, work)


if __name__ == '__main__':
    main()
