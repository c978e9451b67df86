#!/usr/bin/env python3
"""Appends the resource archive to the program's file.

usage: append_resources.py PROGRAM RESOURCE_FOLDER

Every file below RESOURCE_FOLDER becomes an entry of a ZIP archive written
after the program image; the entry names are the paths relative to the folder
("locales", "resource.xml", "de/ombrik_size.msg"). The archive's offsets count
from the start of the file, so ZIP readers find it from the end of the file.
An archive that an earlier run appended is replaced, not stacked.
"""
import os
import sys
import zipfile


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    program, folder = argv[1], argv[2]
    names = []
    for root, _, files in os.walk(folder):
        for f in files:
            full = os.path.join(root, f)
            names.append((os.path.relpath(full, folder).replace(os.sep, '/'), full))
    names.sort()

    with open(program, 'rb') as f:
        image = f.read()
    # Cut an archive left by an earlier run (the linker normally writes a
    # fresh file, but a rerun of this step alone must not stack archives).
    try:
        with zipfile.ZipFile(program) as old:
            first = min((i.header_offset for i in old.infolist()), default=None)
        if first is not None and first > 0:
            image = image[:first]
    except zipfile.BadZipFile:
        pass

    tmp = program + '.res.tmp'
    with open(tmp, 'wb') as f:
        f.write(image)
    with zipfile.ZipFile(tmp, 'a', compression=zipfile.ZIP_DEFLATED) as z:
        for name, full in names:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(full, 'rb') as src:
                z.writestr(info, src.read())
    os.chmod(tmp, os.stat(program).st_mode)
    os.replace(tmp, program)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
