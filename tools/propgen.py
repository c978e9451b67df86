#!/usr/bin/env python3
"""The façade's property table -> its numbers, names and dispatch rows.

The table (core/da_api/properties.txt) holds one row per property number:

    NUMBER  NAME  READ  GETTER  WRITE  SETTER  JOURNAL  VALUE

NAME     the property's name (lower case, digits, '_'), or - for a number
         without one; DaProp::k<Name> is its constant (snake case to camel case)
READ     the read group: computer, disk, partition, figure, parameter, limits,
         context, or - when DaGetProperty cannot read it
GETTER   the function that reads it, or - with READ -
WRITE    what DaSetProperty needs before the setter runs: computer, disk,
         partition, edit (an edit of the working parameters), any, or - when
         it cannot be set
SETTER   the function that sets it, or - with WRITE -
JOURNAL  journal, never or mode (see the table's head)
VALUE    how the setter takes its value: - (the number itself), text,
         text-or-0, block or guid

    @constant NUMBER kName    the constant of a number whose name gives none
    @name NUMBER name         one more row of the name table for the number

Blank lines and lines starting with # are ignored. Getters and setters are
functions of namespace DaProperty; the generator declares them.

usage: propgen.py TABLE OUTDIR
Writes OUTDIR/property_ids.h, property_functions.h, property_rows.inc and
property_names.inc (each only when its text changed).
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing is written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msggen import write_if_changed  # noqa: E402  (one way to write generated files)

NAME = re.compile(r'^[a-z][a-z0-9_]*$')
IDENT = re.compile(r'^[A-Z][A-Za-z0-9]*$')
CONSTANT = re.compile(r'^k[A-Z][A-Za-z0-9]*$')
READS = {'computer': 'kComputer', 'disk': 'kDisk', 'partition': 'kPartition', 'figure': 'kFigure',
         'parameter': 'kParameter', 'limits': 'kLimits', 'context': 'kContext'}
WRITES = {'computer': 'kComputer', 'disk': 'kDisk', 'partition': 'kPartition', 'edit': 'kEdit', 'any': 'kAny'}
JOURNAL = {'journal': 'kJournal', 'never': 'kNever', 'mode': 'kMode'}
VALUES = {'-': 'kNumber', 'text': 'kText', 'text-or-0': 'kTextOrZero', 'block': 'kBlock', 'guid': 'kGuid'}
LAST_NUMBER = 4095  # rows are looked up in one array indexed by number


class TableError(Exception):
    pass


def camel(name):
    return 'k' + ''.join(word[:1].upper() + word[1:] for word in name.split('_'))


class Row:
    def __init__(self, number, name, read, getter, write, setter, journal, value, where):
        self.number, self.name, self.read, self.getter = number, name, read, getter
        self.write, self.setter, self.journal, self.value, self.where = write, setter, journal, value, where
        self.constant = camel(name) if name else None


def parse_number(text, where):
    try:
        number = int(text, 10)
    except ValueError:
        raise TableError(f'{where}: bad number {text!r}')
    if not 0 <= number <= LAST_NUMBER:
        raise TableError(f'{where}: number outside 0..{LAST_NUMBER}')
    return number


def parse(path):
    """The rows by number, the constants by number and the extra name rows."""
    rows, constants, extra_names = {}, {}, []
    with open(path, encoding='utf-8') as f:
        for line_number, line in enumerate(f, 1):
            where = f'{path}:{line_number}'
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            words = line.split()
            if words[0] == '@constant':
                if len(words) != 3 or not CONSTANT.match(words[2]):
                    raise TableError(f'{where}: @constant NUMBER kName')
                number = parse_number(words[1], where)
                if number in constants:
                    raise TableError(f'{where}: a second constant for {number}')
                constants[number] = (words[2], where)
                continue
            if words[0] == '@name':
                if len(words) != 3 or not NAME.match(words[2]):
                    raise TableError(f'{where}: @name NUMBER name')
                extra_names.append((parse_number(words[1], where), words[2], where))
                continue
            if len(words) != 8:
                raise TableError(f'{where}: NUMBER NAME READ GETTER WRITE SETTER JOURNAL VALUE expected')
            number = parse_number(words[0], where)
            name, read, getter, write, setter, journal, value = words[1:]
            if name != '-' and not NAME.match(name):
                raise TableError(f'{where}: bad name {name!r}')
            if read != '-' and read not in READS:
                raise TableError(f'{where}: read group {read!r} is none of {", ".join(READS)}')
            if write != '-' and write not in WRITES:
                raise TableError(f'{where}: write need {write!r} is none of {", ".join(WRITES)}')
            if journal not in JOURNAL:
                raise TableError(f'{where}: journal {journal!r} is none of {", ".join(JOURNAL)}')
            if value not in VALUES:
                raise TableError(f'{where}: value {value!r} is none of {", ".join(VALUES)}')
            for kind, fn in (('read', (read, getter)), ('write', (write, setter))):
                group, function = fn
                if (group == '-') != (function == '-'):
                    raise TableError(f'{where}: a {kind} group needs a function and a function a group')
                if function != '-' and not IDENT.match(function):
                    raise TableError(f'{where}: bad function name {function!r}')
            if value != '-' and setter == '-':
                raise TableError(f'{where}: a value kind without a setter')
            if number in rows:
                raise TableError(f'{where}: number {number} already at {rows[number].where}')
            rows[number] = Row(number, None if name == '-' else name, None if read == '-' else read,
                               None if getter == '-' else getter, None if write == '-' else write,
                               None if setter == '-' else setter, journal, value, where)

    names = {}
    for row in rows.values():
        if row.name:
            if row.name in names:
                raise TableError(f'{row.where}: name {row.name} already at {names[row.name]}')
            names[row.name] = row.where
    for number, _, where in extra_names:
        if number not in rows or not rows[number].name:
            raise TableError(f'{where}: @name for a number without a named row')
    for number, (constant, where) in constants.items():
        if number not in rows:
            raise TableError(f'{where}: @constant for a number without a row')
        rows[number].constant = constant
    seen = {}
    for row in sorted(rows.values(), key=lambda r: r.number):
        if not row.constant:
            raise TableError(f'{row.where}: a number without a name needs an @constant')
        if row.constant in seen:
            raise TableError(f'{row.where}: constant {row.constant} already at {seen[row.constant]}')
        seen[row.constant] = row.where
    getters = {r.getter for r in rows.values() if r.getter}
    for row in rows.values():
        if row.setter in getters:
            raise TableError(f'{row.where}: {row.setter} is named as a getter and as a setter')
    return rows, extra_names


def ids_header(rows, source):
    lines = [f'// Generated from {source}; do not edit.',
             '// Numbers of the façade\'s properties and commands (`DaPropertyId`): what',
             '// DaGetProperty reads and DaSetProperty edits or runs.',
             '#pragma once', '', '#include <cstdint>', '', 'namespace DaProp {']
    for row in sorted(rows.values(), key=lambda r: r.number):
        comment = f'  // {row.name}' if row.name else ''
        lines.append(f'inline constexpr std::uint32_t {row.constant} = {row.number};{comment}')
    lines += ['}  // namespace DaProp', '']
    return '\n'.join(lines)


def functions_header(rows, source):
    getters = sorted({r.getter for r in rows.values() if r.getter})
    setters = sorted({r.setter for r in rows.values() if r.setter})
    lines = [f'// Generated from {source}; do not edit.',
             '// The getters and setters that the property rows name.',
             '#pragma once', '', '#include <cstdint>', '', 'namespace DaProperty {',
             'struct GetCall;', 'struct SetCall;', '']
    lines += [f'std::uint64_t {g}(const GetCall& call);' for g in getters]
    lines.append('')
    lines += [f'void {s}(SetCall& call);' for s in setters]
    lines += ['}  // namespace DaProperty', '']
    return '\n'.join(lines)


def rows_include(rows, source):
    lines = [f'// Generated from {source}; do not edit.',
             '// Rows of DaProperty::kRows, by number: {number, read group, getter, write',
             '// need, setter, journal policy, value kind}.']
    for row in sorted(rows.values(), key=lambda r: r.number):
        read = f'Read::{READS[row.read]}' if row.read else 'Read::kNone'
        getter = f'&{row.getter}' if row.getter else 'nullptr'
        write = f'Write::{WRITES[row.write]}' if row.write else 'Write::kNone'
        setter = f'&{row.setter}' if row.setter else 'nullptr'
        lines.append(f'{{{row.number}, {read}, {getter}, {write}, {setter}, '
                     f'Journal::{JOURNAL[row.journal]}, Value::{VALUES[row.value]}}},')
    lines.append('')
    return '\n'.join(lines)


def names_include(rows, extra_names, source):
    pairs = [(r.name, r.number) for r in rows.values() if r.name] + [(n, number) for number, n, _ in extra_names]
    pairs.sort(key=lambda p: (p[0].encode(), p[1]))
    lines = [f'// Generated from {source}; do not edit.',
             '// {name, number} rows sorted by name, byte by byte.']
    lines += [f'{{"{name}", {number}}},' for name, number in pairs]
    lines.append('')
    return '\n'.join(lines)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    table, outdir = argv[1], argv[2]
    try:
        rows, extra_names = parse(table)
    except (OSError, TableError) as e:
        sys.stderr.write(f'propgen: {e}\n')
        return 1
    source = os.path.relpath(table)
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, 'property_ids.h'), ids_header(rows, source))
    write_if_changed(os.path.join(outdir, 'property_functions.h'), functions_header(rows, source))
    write_if_changed(os.path.join(outdir, 'property_rows.inc'), rows_include(rows, source))
    write_if_changed(os.path.join(outdir, 'property_names.inc'), names_include(rows, extra_names, source))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
