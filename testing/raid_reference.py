#!/usr/bin/python3
"""Reference layouts of software RAID volumes, for tests of the RAID engine.

Written from the Linux md driver's layout definitions (md(4): linear, RAID-0,
RAID-1, RAID-4 with the parity on the last device, RAID-5 in its four parity
layouts), not from the engine. Sectors are 512 bytes; a chunk is CHUNK sectors.

A column is one member device: "PATH:FIRST:COUNT", or several such pieces
joined with '+' that follow each other (a column spanned over extents).

  raid_reference.py split --level L [--layout NAME] --chunk K --volume VOL COLUMN...
      writes the volume's sectors (and the parity) into the columns' files
  raid_reference.py join --level L [--layout NAME] --chunk K --sectors N --volume OUT COLUMN...
      writes the first N volume sectors read from the columns to OUT
  raid_reference.py map --level L [--layout NAME] --chunk K --columns N SECTOR...
      prints "column column-sector parity-column" for each volume sector
      (parity-column is -1 without parity)

Levels: linear (one column: a simple volume; several: concatenated), raid0,
raid1 (every column a full copy), raid4, raid5. RAID-5 layouts by md's names:
left-asymmetric, right-asymmetric, left-symmetric, right-symmetric.
"""

import argparse
import sys

SECTOR = 512


def place(level, layout, chunk, n, sector):
    """(data column, column sector, parity column or -1) of a volume sector."""
    if level == "raid0":
        chunk_number, offset = divmod(sector, chunk)
        stripe, column = divmod(chunk_number, n)
        return column, stripe * chunk + offset, -1
    if level not in ("raid4", "raid5"):
        raise ValueError("no chunk placement for " + level)
    data_disks = n - 1
    chunk_number, offset = divmod(sector, chunk)
    stripe, dd_idx = divmod(chunk_number, data_disks)
    if level == "raid4":
        pd_idx = data_disks
    elif layout == "left-asymmetric":
        pd_idx = data_disks - stripe % n
        if dd_idx >= pd_idx:
            dd_idx += 1
    elif layout == "right-asymmetric":
        pd_idx = stripe % n
        if dd_idx >= pd_idx:
            dd_idx += 1
    elif layout == "left-symmetric":
        pd_idx = data_disks - stripe % n
        dd_idx = (pd_idx + 1 + dd_idx) % n
    elif layout == "right-symmetric":
        pd_idx = stripe % n
        dd_idx = (pd_idx + 1 + dd_idx) % n
    else:
        raise ValueError("unknown RAID-5 layout " + str(layout))
    return dd_idx, stripe * chunk + offset, pd_idx


class Column:
    """A member device made of one or more pieces of image files. Its sectors
    are read once and kept in memory; `flush` writes them back."""

    def __init__(self, text):
        self.pieces = []
        for part in text.split("+"):
            path, first, count = part.rsplit(":", 2)
            self.pieces.append((path, int(first), int(count)))
        self.length = sum(p[2] for p in self.pieces)
        self.data = None

    def _load(self):
        if self.data is None:
            # One buffer of the column's size, read into in place: no piece
            # is copied on its way in.
            data = bytearray(self.length * SECTOR)
            at = 0
            for path, first, count in self.pieces:
                with open(path, "rb") as f:
                    f.seek(first * SECTOR)
                    f.readinto(memoryview(data)[at:at + count * SECTOR])
                at += count * SECTOR
            self.data = data
        return self.data

    def _check(self, sector, count):
        if sector + count > self.length:
            raise ValueError("sector %d past the column's %d sectors" % (sector + count - 1, self.length))

    def read(self, sector, count):
        self._check(sector, count)
        return memoryview(self._load())[sector * SECTOR:(sector + count) * SECTOR]

    def write(self, sector, data):
        self._check(sector, len(data) // SECTOR)
        self._load()[sector * SECTOR:sector * SECTOR + len(data)] = data

    def flush(self):
        if self.data is None:
            return
        at = 0
        for path, first, count in self.pieces:
            with open(path, "r+b") as f:
                f.seek(first * SECTOR)
                f.write(memoryview(self.data)[at:at + count * SECTOR])
            at += count * SECTOR

    def close(self):
        self.data = None


def xor(blocks, size):
    value = 0
    for block in blocks:
        value ^= int.from_bytes(block, "little")
    return value.to_bytes(size, "little")


def split(args, columns, volume):
    sectors = len(volume) // SECTOR
    n = len(columns)
    if args.level == "linear":
        at = 0
        for column in columns:
            take = min(column.length, sectors - at)
            if take > 0:
                column.write(0, volume[at * SECTOR:(at + take) * SECTOR])
            at += take
        if at < sectors:
            raise ValueError("the volume is larger than its columns")
        return
    if args.level == "raid1":
        for column in columns:
            column.write(0, volume)
        return
    chunk = args.chunk
    if sectors % chunk:
        volume += bytes((chunk - sectors % chunk) * SECTOR)
    chunks = len(volume) // (chunk * SECTOR)
    data_columns = n if args.level == "raid0" else n - 1
    stripes = (chunks + data_columns - 1) // data_columns
    size = chunk * SECTOR
    for stripe in range(stripes):
        row = []
        parity_column = -1
        for index in range(data_columns):
            chunk_number = stripe * data_columns + index
            data = volume[chunk_number * size:(chunk_number + 1) * size] if chunk_number < chunks else bytes(size)
            data = data + bytes(size - len(data))
            column, column_sector, parity_column = place(args.level, args.layout, chunk, n,
                                                         chunk_number * chunk)
            columns[column].write(column_sector, data)
            row.append(data)
        if parity_column >= 0:
            columns[parity_column].write(stripe * chunk, xor(row, size))


def join(args, columns):
    sectors = args.sectors
    n = len(columns)
    out = bytearray()
    if args.level == "linear":
        for column in columns:
            take = min(column.length, sectors - len(out) // SECTOR)
            if take > 0:
                out += column.read(0, take)
    elif args.level == "raid1":
        out += columns[0].read(0, sectors)
    else:
        sector = 0
        while sector < sectors:
            take = min(sectors - sector, args.chunk - sector % args.chunk)
            column, column_sector, _ = place(args.level, args.layout, args.chunk, n, sector)
            out += columns[column].read(column_sector, take)
            sector += take
    if len(out) != sectors * SECTOR:
        raise ValueError("the columns hold fewer sectors than asked")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("split", "join", "map"))
    parser.add_argument("--level", required=True, choices=("linear", "raid0", "raid1", "raid4", "raid5"))
    parser.add_argument("--layout", default="left-symmetric")
    parser.add_argument("--chunk", type=int, default=128)
    parser.add_argument("--volume")
    parser.add_argument("--sectors", type=int)
    parser.add_argument("--columns", type=int)
    parser.add_argument("rest", nargs="*")
    args = parser.parse_intermixed_args()
    if args.command == "map":
        for text in args.rest:
            column, column_sector, parity = place(args.level, args.layout, args.chunk, args.columns, int(text))
            print(column, column_sector, parity)
        return 0
    columns = [Column(text) for text in args.rest]
    try:
        if args.command == "split":
            with open(args.volume, "rb") as f:
                volume = f.read()
            if len(volume) % SECTOR:
                raise ValueError("the volume is not a whole number of sectors")
            split(args, columns, volume)
            for column in columns:
                column.flush()
        else:
            data = join(args, columns)
            with open(args.volume, "wb") as f:
                f.write(data)
    finally:
        for column in columns:
            column.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
