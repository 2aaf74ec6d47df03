#!/usr/bin/python3
"""What the independent PST readers and the structural checker say of files.

Usage: part_readers.py CHECKER WORKDIR FILE...

For each FILE, in the order given, a block of lines:
  == FILE
  pffinfo status N                 (pffinfo's exit status; "missing" if not installed)
  pffexport status N
  pffexport F <folder path>        every folder of the whole tree, the root's name left out
  pffexport M <folder path> | <subject>   every item it exports
  readpst status N
  readpst M <folder path> | <subject>     every item it writes, the path without the store's name
  pstcheck <line>                  the checker's output, line by line
The listings of a reader come sorted and also when it fails. The checker
runs inside this process, so that many files cost one interpreter start.
"""
import contextlib
import email
import email.header
import email.policy
import io
import os
import re
import runpy
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testing'))
import independent_readers as readers  # noqa: E402


def pffinfo(path, work):
    status, out, err = readers.pffinfo(path)
    if status == 0 and ('Message store' not in out or err.strip()):
        status = 1
    return status, []


def pffexport(path, work):
    status, out, err, top = readers.pffexport(path, os.path.join(work, 'pffexport'))
    if status == 0 and err.strip():
        status = 1
    lines = []
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if re.match(r'^[A-Za-z ]+\d{5}$', os.path.basename(dirpath)):
            subject = ''
            headers = os.path.join(dirpath, 'OutlookHeaders.txt')
            if os.path.exists(headers):
                with open(headers, encoding='utf-8', errors='replace') as f:
                    for line in f:
                        if line.startswith('Subject:'):
                            subject = line.split(':', 1)[1].strip()
                            break
            lines.append('M %s | %s' % (os.path.relpath(os.path.dirname(dirpath), top), subject))
            dirnames[:] = []
        elif rel != '.':
            lines.append('F ' + rel)
    return status, sorted(lines)


def readpst(path, work):
    target = os.path.join(work, 'readpst')
    status, out, err = readers.readpst(path, target)
    lines = []
    # The first level is named after the store's display name, which a part
    # changes; the folders below it are the store's.
    for rel, dirpath, filenames in readers.readpst_folders(target):
        for name in filenames:
            if not name.isdigit():
                continue
            with open(os.path.join(dirpath, name), 'rb') as f:
                msg = email.message_from_binary_file(f, policy=email.policy.compat32)
            value = msg['Subject']
            subject = str(email.header.make_header(email.header.decode_header(value))) if value else ''
            lines.append('M %s | %s' % (rel, subject))
    return status, sorted(lines)


def pstcheck(checker, path):
    out = io.StringIO()
    saved = sys.argv
    sys.argv = [checker, path]
    try:
        with contextlib.redirect_stdout(out):
            runpy.run_path(checker, run_name='__main__')
    except SystemExit:
        pass
    finally:
        sys.argv = saved
    return out.getvalue().splitlines()


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    checker, work = sys.argv[1], sys.argv[2]
    for path in sys.argv[3:]:
        print('== ' + path)
        for name, reader in (('pffinfo', pffinfo), ('pffexport', pffexport), ('readpst', readpst)):
            if not readers.installed(name):
                print('%s status missing' % name)
                continue
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            status, lines = reader(path, work)
            print('%s status %d' % (name, status))
            for line in lines:
                print('%s %s' % (name, line))
        if os.path.exists(checker):
            for line in pstcheck(checker, path):
                print('pstcheck ' + line)
        else:
            print('pstcheck missing')
    shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
