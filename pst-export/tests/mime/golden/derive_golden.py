#!/usr/bin/python3
"""Writes the golden MIME messages of the writer's tests, composed line by
line from the writer's rules with Python's hashlib and base64 only (no MIME
library), so that the C++ writer is compared with an independent derivation.

Run from this directory: /usr/bin/python3 derive_golden.py
"""
import base64
import calendar
import hashlib


def ft(y, mo, d, h, mi, s):
    return (calendar.timegm((y, mo, d, h, mi, s)) + 11644473600) * 10000000


def stem(subject, date, body):
    h = hashlib.sha256(subject.encode() + (date or 0).to_bytes(8, 'little') +
                       (body.encode() if body is not None else b''))
    return h.digest()[:8].hex()


def b64lines(b):
    t = base64.b64encode(b).decode()
    return ''.join(t[i:i + 76] + '\r\n' for i in range(0, len(t), 76))


def L(*lines):
    return ''.join(line + '\r\n' for line in lines)


ATTR = set(b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&+-.^_`|~')


def pct(b):
    return ''.join(chr(c) if c in ATTR else '%%%02X' % c for c in b)


def sections(value):
    """RFC 2231 sections of whole characters, at most 60 encoded characters each."""
    out, cur, n = [], '', 0
    for ch in value:
        e = pct(ch.encode())
        if cur and n + len(e) > 60:
            out.append(cur)
            cur, n = '', 0
        cur += e
        n += len(e)
    out.append(cur)
    return out


def sectioned(name, value):
    return ';\r\n '.join(f"{name}*{i}*=" + ("UTF-8''" if i == 0 else '') + s
                         for i, s in enumerate(sections(value)))


def main():
    # 1: nothing at all.
    m1 = L('Subject: ', 'MIME-Version: 1.0', 'Content-Type: text/plain; charset=us-ascii',
           'Content-Transfer-Encoding: 7bit', '', '')
    open('empty.eml', 'wb').write(m1.encode())

    # 2: plain text, addresses of every form, identifiers, importance high.
    m2 = L('Date: Thu, 29 Feb 2024 13:05:09 +0000',
           'From: "Ann Sender" <ann@example.com>',
           'To: "Bob" <bob@example.com>,',
           ' "Room 1" <no-address@invalid>,',
           ' <carol@example.com>',
           'Cc: =?UTF-8?B?UmVuw6k=?= <rene@example.com>',
           'Subject: Quarterly figures',
           'Message-ID: <m2@example.com>',
           'In-Reply-To: <m1@example.com>',
           'References: <m0@example.com> <m1@example.com>',
           'Importance: high',
           'MIME-Version: 1.0',
           'Content-Type: text/plain; charset=us-ascii',
           'Content-Transfer-Encoding: 7bit',
           '',
           'Hello Bob,',
           'From the figures: all good.',
           '')
    open('plain_text.eml', 'wb').write(m2.encode())

    # 3: text, HTML, an inline image and a PDF: mixed(related(alternative)).
    d3 = ft(1969, 7, 20, 20, 17, 40)
    html3 = b'<p>See <img src="cid:img1"></p>'
    png = bytes(range(0, 100))
    pdf = b'%PDF-1.4\n' + bytes(range(256))
    s3 = stem('Chart', d3, 'See the chart.\n')
    b1, b2, b3 = (f'=_pst_{s3}_{k}' for k in (1, 2, 3))
    alt = (L('--' + b1, 'Content-Type: text/plain; charset=us-ascii', 'Content-Transfer-Encoding: 7bit', '',
             'See the chart.')
           + L('--' + b1, 'Content-Type: text/html; charset=windows-1252', 'Content-Transfer-Encoding: base64', '')
           + b64lines(html3) + L('--' + b1 + '--'))
    rel = (L('--' + b2, 'Content-Type: multipart/alternative;', ' boundary="' + b1 + '"', '') + alt
           + L('--' + b2, 'Content-Type: image/png; name="chart.png"', 'Content-Transfer-Encoding: base64',
               'Content-Disposition: inline; filename="chart.png"', 'Content-ID: <img1>', '')
           + b64lines(png) + L('--' + b2 + '--'))
    mix = (L('--' + b3, 'Content-Type: multipart/related;', ' boundary="' + b2 + '"', '') + rel
           + L('--' + b3, "Content-Type: application/pdf; name*=UTF-8''r%C3%A9sum%C3%A9.pdf",
               'Content-Transfer-Encoding: base64',
               "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", '')
           + b64lines(pdf) + L('--' + b3 + '--'))
    m3 = (L('Date: Sun, 20 Jul 1969 20:17:40 +0000', 'From: <nasa@example.gov>', 'Subject: Chart',
            'MIME-Version: 1.0', 'Content-Type: multipart/mixed;', ' boundary="' + b3 + '"', '') + mix)
    open('mixed_related_alternative.eml', 'wb').write(m3.encode())

    # 4: RTF only, a non-ASCII subject, importance low, another class, no date.
    rtf = b'{\\rtf1\\ansi Hello}'
    b4 = '=_pst_' + stem('Caf\u00e9', None, None) + '_1'
    m4 = (L('Subject: =?UTF-8?B?' + base64.b64encode('Caf\u00e9'.encode()).decode() + '?=',
            'Importance: low', 'X-PST-Message-Class: IPM.Note.SMIME', 'MIME-Version: 1.0',
            'Content-Type: multipart/mixed;', ' boundary="' + b4 + '"', '')
          + L('--' + b4, 'Content-Type: text/plain; charset=us-ascii', 'Content-Transfer-Encoding: 7bit', '', '')
          + L('--' + b4, 'Content-Type: application/rtf; name="message.rtf"', 'Content-Transfer-Encoding: base64',
              'Content-Disposition: attachment; filename="message.rtf"', '')
          + b64lines(rtf) + L('--' + b4 + '--'))
    open('rtf_only.eml', 'wb').write(m4.encode())

    # 5: a subject stored undecoded, a References chain past 998 octets
    # (identifiers of 42 characters, one per line: two never fit in 78
    # columns), a non-ASCII file name past the one-piece parameter limit.
    refs = [f'<{1000 + i}.qqqqqqqqqqqqqqqqqqqqqqqqq@example.org>' for i in range(30)]
    name5 = '\u00e9t\u00e9 ' * 50 + '.pdf'
    assert len(pct(name5.encode())) > 700
    d5 = ft(2100, 1, 1, 0, 0, 0)
    b5 = '=_pst_' + stem('=?iso-8859-1?Q?Caf=E9?=', d5, 'x') + '_1'
    m5 = (L('Date: Fri, 01 Jan 2100 00:00:00 +0000',
            'Subject: =?UTF-8?B?' + base64.b64encode(b'=?iso-8859-1?Q?Caf=E9?=').decode() + '?=',
            'References: ' + '\r\n '.join(refs), 'MIME-Version: 1.0', 'Content-Type: multipart/mixed;',
            ' boundary="' + b5 + '"', '')
          + L('--' + b5, 'Content-Type: text/plain; charset=us-ascii', 'Content-Transfer-Encoding: 7bit', '', 'x')
          + L('--' + b5, 'Content-Type: application/pdf; ' + sectioned('name', name5),
              'Content-Transfer-Encoding: base64', 'Content-Disposition: attachment; ' + sectioned('filename', name5),
              '') + b64lines(b'abc') + L('--' + b5 + '--'))
    open('mended_headers.eml', 'wb').write(m5.encode())


if __name__ == '__main__':
    main()
