"""Adds licence files to a built wheel, for scripts/release.py.

    python add_licenses.py ROOT [--and EXPRESSION] WHEEL FILE...

puts each FILE into WHEEL's .dist-info/licenses/ (as its path in the
checkout ROOT, or as licenses/<name> for a file elsewhere), with its
License-File line and RECORD entry, and appends " AND EXPRESSION" to the
License-Expression: for the parts only one platform's wheels link in.
"""

import base64
import hashlib
import os
import re
import shutil
import sys
import tempfile
import zipfile


def entry(root, f):
    full = os.path.abspath(f)
    if full.startswith(root + os.sep):
        return os.path.relpath(full, root)
    return "licenses/" + os.path.basename(full)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add(root, also, wheel, files):
    names = {entry(root, f): open(f, "rb").read() for f in files}
    src = zipfile.ZipFile(wheel)
    info = next(n.split("/")[0] for n in src.namelist() if re.match(r"[^/]+\.dist-info/METADATA$", n))
    added = {f"{info}/licenses/{n}": data for n, data in names.items()}
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(wheel)))
    os.close(fd)
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
        for item in src.infolist():
            if item.filename in added or item.filename == f"{info}/RECORD":
                continue
            data = src.read(item)
            if item.filename == f"{info}/METADATA":
                head, sep, body = data.decode().partition("\n\n")
                if also:
                    head, count = re.subn(r"(?m)^(License-Expression: .*)$", lambda m: f"{m.group(1)} AND {also}", head)
                    if count != 1:
                        sys.exit(f"{wheel}: no License-Expression to extend")
                head += "".join(f"\nLicense-File: {n}" for n in names if f"License-File: {n}\n" not in head + "\n")
                data = (head + sep + body).encode()
                metadata = data
            out.writestr(item, data)
        for name, data in added.items():
            out.writestr(name, data)
        records = [l for l in src.read(f"{info}/RECORD").decode().splitlines()
                   if l and l.split(",")[0] not in added and l.split(",")[0] not in (f"{info}/METADATA", f"{info}/RECORD")]
        records += [record_line(f"{info}/METADATA", metadata)] + [record_line(n, d) for n, d in added.items()]
        records.append(f"{info}/RECORD,,")
        out.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    shutil.move(tmp, wheel)


if __name__ == "__main__":
    root, args = sys.argv[1], sys.argv[2:]
    also = ""
    if args[:1] == ["--and"]:
        also, args = args[1], args[2:]
    add(root, also, args[0], args[1:])
