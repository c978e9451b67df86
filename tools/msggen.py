#!/usr/bin/env python3
"""Message tables -> slot headers and the built-in English catalogue.

A table (messages.txt in a folder) holds one message per line:

    @range FIRST LAST                 slots for the table's unnumbered messages
    SYMBOL  KIND  SLOT  [ID]  "TEXT"  KIND w (UTF-16) or n (narrow), SLOT a number or -
    @id SYMBOL ID                     an error id raised with a text of another row

ID is the error id (Common::MessageId) that the code raises with the text: the
header names it Msg::Id::SYMBOL beside the text's Msg::SYMBOL. An id raised
with more than one text, or a text raised under more than one id, takes one
row per text and an @id row for each further id; so does an id raised
without a text. Code names every error id by its Msg::Id symbol: the tables
are the one place its number is written (scripts/check_ids.py refuses a hex
id anywhere else). The ids also go into an id-only header (NAME_ids.h beside
NAME.h), which includes nothing of the engine: any layer may include it.

TEXT is a Python string literal (escapes such as \\n and \\u00e9 work). Messages
with a fixed slot keep it; the others take the free slots of the table's ranges
in order. Blank lines and lines starting with # are ignored.

usage: msggen.py header TABLE OUT.h     (writes OUT.h and OUT_ids.h)
       msggen.py catalog OUT.cpp TABLE...
"""
import ast
import os
import re
import struct
import sys

SLOTS = 3974          # slots of every catalogue of the program
LAYOUT = 3978         # layout value in the second word
SYMBOL = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')


class TableError(Exception):
    pass


def parse_id(text, where):
    try:
        value = int(text, 0)
    except ValueError:
        raise TableError(f'{where}: bad error id {text!r}')
    if not 0 < value < 1 << 32:
        raise TableError(f'{where}: error id outside 1..0xFFFFFFFF')
    return value


def parse(path):
    """The table's messages [symbol, kind, slot, text, where, id or None] and its
    further ids [(symbol, id, where)]."""
    ranges, entries, ids = [], [], []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            where = f'{path}:{number}'
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            if line.startswith('@range'):
                parts = line.split()
                if len(parts) != 3:
                    raise TableError(f'{where}: @range FIRST LAST')
                first, last = int(parts[1], 0), int(parts[2], 0)
                if not 0 <= first <= last < SLOTS:
                    raise TableError(f'{where}: range outside 0..{SLOTS - 1}')
                ranges.append((first, last))
                continue
            if line.startswith('@id'):
                parts = line.split()
                if len(parts) != 3 or not SYMBOL.match(parts[1]):
                    raise TableError(f'{where}: @id SYMBOL ID')
                ids.append((parts[1], parse_id(parts[2], where), where))
                continue
            parts = line.split(None, 3)
            if len(parts) != 4:
                raise TableError(f'{where}: SYMBOL KIND SLOT "TEXT" expected')
            symbol, kind, slot, text = parts
            error_id = None
            if not text.startswith(('"', "'")):
                id_text, text = (text.split(None, 1) + [''])[:2]
                error_id = parse_id(id_text, where)
            if not SYMBOL.match(symbol):
                raise TableError(f'{where}: bad symbol {symbol!r}')
            if kind not in ('w', 'n'):
                raise TableError(f'{where}: kind must be w or n')
            try:
                value = ast.literal_eval(text)
            except (ValueError, SyntaxError) as e:
                raise TableError(f'{where}: bad text: {e}')
            if not isinstance(value, str):
                raise TableError(f'{where}: text must be a string literal')
            if '\0' in value:
                raise TableError(f'{where}: text holds a NUL')
            if kind == 'n' and any(ord(c) > 255 for c in value):
                raise TableError(f'{where}: narrow text with characters above U+00FF')
            fixed = None if slot == '-' else int(slot, 0)
            if fixed is not None and not 0 <= fixed < SLOTS:
                raise TableError(f'{where}: slot outside 0..{SLOTS - 1}')
            entries.append([symbol, kind, fixed, value, where, error_id])

    taken = {}
    symbols = set()
    for e in entries:
        if e[0] in symbols:
            raise TableError(f'{e[4]}: symbol {e[0]} repeated')
        symbols.add(e[0])
        if e[2] is not None:
            if e[2] in taken:
                raise TableError(f'{e[4]}: slot {e[2]} already used at {taken[e[2]]}')
            taken[e[2]] = e[4]
    for symbol, _, where in ids:
        if symbol in symbols:
            raise TableError(f'{where}: symbol {symbol} repeated')
        symbols.add(symbol)
    free = (s for first, last in ranges for s in range(first, last + 1) if s not in taken)
    for e in entries:
        if e[2] is None:
            try:
                e[2] = next(free)
            except StopIteration:
                raise TableError(f'{e[4]}: the ranges of {path} are full')
            taken[e[2]] = e[4]
    return entries, ids


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def ids_path(out):
    """The id-only header beside a message header: NAME.h -> NAME_ids.h."""
    stem, ext = os.path.splitext(out)
    return stem + '_ids' + ext


def header(table, out):
    """Writes the table's header (slots and ids) and its id-only header, which
    holds nothing but the numbers and so may be included from any layer."""
    entries, ids = parse(table)
    source = os.path.relpath(table)
    error_ids = [(e[0], e[5]) for e in entries if e[5] is not None] + [(i[0], i[1]) for i in ids]
    id_lines = ['// Generated from ' + source + '; do not edit.',
                '// The error ids (Common::MessageId) of the table, without its texts.',
                '#pragma once', '#include <cstdint>', '', 'namespace Msg::Id {']
    for symbol, value in error_ids:
        id_lines.append(f'inline constexpr ::std::uint32_t {symbol} = 0x{value:X};')
    id_lines += ['}  // namespace Msg::Id', '']
    write_if_changed(ids_path(out), '\n'.join(id_lines))

    lines = ['// Generated from ' + source + '; do not edit.',
             '#pragma once', '#include "core/common/message_slot.h"',
             f'#include "messages/{os.path.basename(ids_path(out))}"', '', 'namespace Msg {']
    for symbol, kind, slot, _, _, _ in entries:
        cls = 'WideMessage' if kind == 'w' else 'NarrowMessage'
        lines.append(f'inline constexpr ::Common::{cls} {symbol}{{{slot}}};')
    texts = [(symbol, slot) for symbol, kind, slot, _, _, error_id in entries if error_id is not None and kind == 'w']
    if texts:
        # Named after the table (messages/<stem>.h: Msg::IdTexts::<stem>), so
        # that one file may include several tables' headers.
        stem = os.path.splitext(os.path.basename(out))[0]
        lines += ['', '// The error ids of the table with the UTF-16 texts they are raised with.',
                  'namespace IdTexts {', f'inline constexpr ::Common::IdText {stem}[] = {{']
        lines += [f'    {{Id::{symbol}, {symbol}}},' for symbol, _ in texts]
        lines += ['};', '}  // namespace IdTexts']
    lines += ['}  // namespace Msg', '']
    write_if_changed(out, '\n'.join(lines))


def catalog(out, tables):
    slots = {}
    symbols = {}
    for table in tables:
        entries, ids = parse(table)
        for symbol, _, where in ids:
            if symbol in symbols:
                raise TableError(f'{where}: symbol {symbol} already used at {symbols[symbol]}')
            symbols[symbol] = where
        for symbol, kind, slot, text, where, _ in entries:
            if slot in slots:
                raise TableError(f'{where}: slot {slot} already used at {slots[slot][2]}')
            if symbol in symbols:
                raise TableError(f'{where}: symbol {symbol} already used at {symbols[symbol]}')
            slots[slot] = (kind, text, where)
            symbols[symbol] = where

    # Texts follow the slot table; identical texts of one kind share storage.
    body = bytearray()
    first_text = 8 + 4 * SLOTS
    offsets = {}
    empty = None

    def place(kind, text):
        key = (kind, text)
        if key not in offsets:
            data = text.encode('utf-16-le') + b'\0\0' if kind == 'w' else text.encode('latin-1') + b'\0'
            if len(body) % 2:
                body.append(0)
            offsets[key] = first_text + len(body)
            body.extend(data)
        return offsets[key]

    empty = place('w', '')  # an empty wide text is also an empty narrow text
    table = bytearray()
    kinds = []
    for k in range(SLOTS):
        own = 8 + 4 * k
        if k in slots:
            kind, text, _ = slots[k]
            target = place(kind, text)
            kinds.append(2 if kind == 'w' else 1)
        else:
            target = empty
            kinds.append(0)
        table += struct.pack('<i', target - own)
    while len(body) % 4:
        body.append(0)
    size = first_text + len(body)
    block = struct.pack('<II', size, LAYOUT) + table + body

    lines = ['// Generated from the message tables; do not edit.',
             '#include <cstddef>', '#include <cstdint>', '',
             'namespace Common::detail {',
             f'alignas(8) extern const unsigned char kBuiltinCatalog[{len(block)}] = {{']
    for i in range(0, len(block), 24):
        lines.append('  ' + ', '.join(str(b) for b in block[i:i + 24]) + ',')
    lines.append('};')
    lines.append(f'extern const std::size_t kBuiltinCatalogSize = {len(block)};')
    lines.append(f'// 0 unused slot, 1 narrow text, 2 wide text')
    lines.append(f'extern const unsigned char kBuiltinSlotKinds[{SLOTS}] = {{')
    for i in range(0, SLOTS, 40):
        lines.append('  ' + ', '.join(str(b) for b in kinds[i:i + 40]) + ',')
    lines.append('};')
    lines.append('}  // namespace Common::detail')
    lines.append('')
    write_if_changed(out, '\n'.join(lines))


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == 'header':
            header(argv[2], argv[3])
        elif len(argv) >= 3 and argv[1] == 'catalog':
            catalog(argv[2], argv[3:])
        else:
            sys.stderr.write(__doc__)
            return 2
    except TableError as e:
        sys.stderr.write(f'msggen: {e}\n')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
