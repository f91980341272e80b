#!/usr/bin/env python3
"""Makes a program's resources from its resource description: the resource
directory of platform/res/plat_res_layout.h inside an ELF note, written as a C++
source file whose only content is that note (in the allocated section
".note.vorn.res"). vorn_add_resources (cmake/VornResources.cmake) runs it at
build time and links the source into the program.

    vorn_res_gen.py DESCRIPTION -o OUT.cpp [--depfile OUT.d] [--binary OUT.bin]

--binary also writes the bare directory (the note's descriptor).

The description is text, UTF-8. "#" starts a comment to the end of the line
(outside quotes). Texts are in double quotes with the escapes \\r \\n \\t \\0
\\\\ \\" and \\xHH (one byte); texts next to each other are joined. Numbers are
decimal or 0x hexadecimal. Paths are texts, relative to the description's
folder. Statements:

    language LANG                   the language of the resources after it
                                    (a Windows language id; 0 neutral, the
                                    start; 1033 US English)
    string ID TEXT                  one text of the string table
    messagetable ID {               a message table (FormatMessage looks in
      MESSAGEID SEVERITY TEXT       table 1); SEVERITY is success, category,
      ...                           information, warning or error and must be
    }                               what bits 30-31 of MESSAGEID say
    rcdata ID {                     raw bytes, the items one after the other:
      words N ...                     16-bit numbers
      dwords N ...                    32-bit numbers
      bytes N ...                     bytes
      text TEXT                       the text's bytes, no terminator
      file PATH                       a file's bytes
    }
    version ID {                    version information
      fileversion A B C D             the fixed information's file version
      productversion A B C D          ... and product version
      filetype app|dll                (default app)
      fileflags N                     (default 0)
      translation LANG CODEPAGE       one language and code page; repeatable;
                                      the first names the string table
                                      (default: the current language, else
                                      1033, with code page 1200)
      value NAME TEXT                 a text of the string table
    }
    bitmap ID PATH                  a PNG picture
    icon ID PATH                    a PNG picture
    cursor ID PATH [hotspot X Y]    a PNG picture with its hot spot
    dialog ID PATH                  a dialog template in the window model's
                                    format (platform/ui/ui_dlgtemplate.h), its
                                    bytes as they are

Resource ids are 0 to 65535, message ids 32-bit. No two resources may share
type, id and language, nor two messages of one table an id.
"""

import argparse
import os
import struct
import sys

# Resource types (platform/res/plat_res_layout.h).
RT_CURSOR = 1
RT_BITMAP = 2
RT_ICON = 3
RT_DIALOG = 5
RT_STRING = 6
RT_RCDATA = 10
RT_MESSAGETABLE = 11
RT_VERSION = 16

# The note and the directory.
NOTE_OWNER = b"Vorn\0"
NOTE_TYPE = 1
SECTION = ".note.vorn.res"
DIR_MAGIC = 0x43535256  # "VRSC"
DIR_VERSION = 1
DIR_HEADER = 16
ENTRY_SIZE = 16

SEVERITIES = {"success": 0, "category": 0, "information": 1, "warning": 2, "error": 3}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Version information (platform/res/plat_verinfo.h).
VS_SIGNATURE = 0xFEEF04BD
VS_STRUC_VERSION = 0x00010000
VS_FLAGS_MASK = 0x3F
VOS_NT_WINDOWS32 = 0x00040004
FILE_TYPES = {"app": 1, "dll": 2}


class DescriptionError(Exception):
    pass


def align4(n):
    return (n + 3) & ~3


# ---- reading the description ------------------------------------------------

ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"'}


def tokenize(text, name):
    """Tokens (kind, value, line): 'num', 'word', 'text' (bytes), '{', '}'."""
    tokens = []
    i = 0
    line = 1
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif c == "#":
            while i < n and text[i] != "\n":
                i += 1
        elif c in "{}":
            tokens.append((c, c, line))
            i += 1
        elif c == '"':
            start_line = line
            i += 1
            out = bytearray()
            while True:
                if i >= n or text[i] == "\n":
                    raise DescriptionError("%s:%d: text without its closing quote" % (name, start_line))
                c = text[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    if i + 1 >= n:
                        raise DescriptionError("%s:%d: escape at the end" % (name, line))
                    e = text[i + 1]
                    if e in ESCAPES:
                        out += ESCAPES[e]
                        i += 2
                    elif e == "x" and i + 3 < n and all(h in "0123456789abcdefABCDEF" for h in text[i + 2:i + 4]):
                        out.append(int(text[i + 2:i + 4], 16))
                        i += 4
                    else:
                        raise DescriptionError("%s:%d: unknown escape \\%s" % (name, line, e))
                else:
                    out += c.encode("utf-8")
                    i += 1
            if tokens and tokens[-1][0] == "text":
                tokens[-1] = ("text", tokens[-1][1] + bytes(out), tokens[-1][2])
            else:
                tokens.append(("text", bytes(out), start_line))
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in '{}"#':
                j += 1
            word = text[i:j]
            i = j
            try:
                tokens.append(("num", int(word, 0), line))
            except ValueError:
                tokens.append(("word", word, line))
    return tokens


class Reader:
    def __init__(self, tokens, name):
        self.tokens = tokens
        self.at = 0
        self.name = name

    def error(self, message):
        line = self.tokens[min(self.at, len(self.tokens) - 1)][2] if self.tokens else 1
        return DescriptionError("%s:%d: %s" % (self.name, line, message))

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else (None, None, 0)

    def take(self, kind, what):
        tok = self.peek()
        if tok[0] != kind:
            raise self.error("%s expected" % what)
        self.at += 1
        return tok[1]

    def number(self, what, low=0, high=0xFFFFFFFF):
        value = self.take("num", what)
        if not low <= value <= high:
            raise self.error("%s %d out of range %d to %d" % (what, value, low, high))
        return value

    def numbers(self, what, high):
        values = []
        while self.peek()[0] == "num":
            values.append(self.number(what, 0, high))
        return values


def read_file(base, path, reader):
    full = os.path.join(base, os.fsdecode(path))
    try:
        with open(full, "rb") as f:
            return full, f.read()
    except OSError as e:
        raise reader.error("cannot read %s: %s" % (full, e.strerror))


def check_png(data, reader, path):
    if len(data) < 33 or data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise reader.error("%s is not a PNG file" % path)


def parse(text, name, base):
    """The description's resources: {(type, id, language): bytes}, and the
    files it read."""
    r = Reader(tokenize(text, name), name)
    resources = {}
    files = []
    language = 0

    def add(rtype, rid, data):
        key = (rtype, rid, language)
        if key in resources:
            raise r.error("resource type %d id %d language %d given twice" % key)
        resources[key] = data

    while r.peek()[0] is not None:
        keyword = r.take("word", "a statement")
        if keyword == "language":
            language = r.number("language", 0, 0xFFFF)
        elif keyword == "string":
            rid = r.number("string id", 0, 0xFFFF)
            add(RT_STRING, rid, r.take("text", "the string's text"))
        elif keyword == "messagetable":
            rid = r.number("message table id", 0, 0xFFFF)
            r.take("{", "{")
            messages = {}
            while r.peek()[0] != "}":
                mid = r.number("message id")
                severity = r.take("word", "a severity")
                if severity not in SEVERITIES:
                    raise r.error("unknown severity %s" % severity)
                if mid >> 30 != SEVERITIES[severity]:
                    raise r.error("message id 0x%08X is not of severity %s" % (mid, severity))
                if mid in messages:
                    raise r.error("message id 0x%08X given twice" % mid)
                messages[mid] = r.take("text", "the message's text")
            r.take("}", "}")
            add(RT_MESSAGETABLE, rid, message_table(messages))
        elif keyword == "rcdata":
            rid = r.number("rcdata id", 0, 0xFFFF)
            r.take("{", "{")
            data = b""
            while r.peek()[0] != "}":
                item = r.take("word", "words, dwords, bytes, text or file")
                if item == "words":
                    data += b"".join(struct.pack("<H", v) for v in r.numbers("word", 0xFFFF))
                elif item == "dwords":
                    data += b"".join(struct.pack("<I", v) for v in r.numbers("dword", 0xFFFFFFFF))
                elif item == "bytes":
                    data += bytes(r.numbers("byte", 0xFF))
                elif item == "text":
                    data += r.take("text", "a text")
                elif item == "file":
                    full, content = read_file(base, r.take("text", "a path"), r)
                    files.append(full)
                    data += content
                else:
                    raise r.error("unknown rcdata item %s" % item)
            r.take("}", "}")
            add(RT_RCDATA, rid, data)
        elif keyword == "version":
            rid = r.number("version id", 0, 0xFFFF)
            add(RT_VERSION, rid, parse_version(r, language))
        elif keyword in ("bitmap", "icon", "cursor", "dialog"):
            rid = r.number("%s id" % keyword, 0, 0xFFFF)
            path = r.take("text", "a path")
            full, content = read_file(base, path, r)
            files.append(full)
            if keyword == "dialog":
                add(RT_DIALOG, rid, content)
                continue
            check_png(content, r, full)
            if keyword == "cursor":
                x = y = 0
                if r.peek()[:2] == ("word", "hotspot"):
                    r.take("word", "hotspot")
                    x = r.number("hot spot x", 0, 0xFFFF)
                    y = r.number("hot spot y", 0, 0xFFFF)
                add(RT_CURSOR, rid, struct.pack("<HH", x, y) + content)
            else:
                add(RT_BITMAP if keyword == "bitmap" else RT_ICON, rid, content)
        else:
            raise r.error("unknown statement %s" % keyword)
    return resources, files


def parse_version(r, language):
    fields = {"fileversion": (0, 0, 0, 0), "productversion": (0, 0, 0, 0), "filetype": 1, "fileflags": 0}
    translations = []
    values = []
    r.take("{", "{")
    while r.peek()[0] != "}":
        item = r.take("word", "a version item")
        if item in ("fileversion", "productversion"):
            fields[item] = tuple(r.number("version part", 0, 0xFFFF) for _ in range(4))
        elif item == "filetype":
            kind = r.take("word", "app or dll")
            if kind not in FILE_TYPES:
                raise r.error("file type must be app or dll")
            fields["filetype"] = FILE_TYPES[kind]
        elif item == "fileflags":
            fields["fileflags"] = r.number("file flags")
        elif item == "translation":
            translations.append((r.number("language", 0, 0xFFFF), r.number("code page", 0, 0xFFFF)))
        elif item == "value":
            values.append((r.take("word", "a value name"), r.take("text", "the value's text")))
        else:
            raise r.error("unknown version item %s" % item)
    r.take("}", "}")
    if not translations:
        translations = [(language or 1033, 1200)]
    return version_block(fields, translations, values)


# ---- writing the bytes ------------------------------------------------------

def message_table(messages):
    """count, then (id, text offset, text length) records by id, then the
    texts each with a NUL."""
    ids = sorted(messages)
    head = 4 + 12 * len(ids)
    records = b""
    texts = b""
    for mid in ids:
        records += struct.pack("<III", mid, head + len(texts), len(messages[mid]))
        texts += messages[mid] + b"\0"
    return struct.pack("<I", len(ids)) + records + texts


def version_node(key, value=b"", text=False, children=()):
    """One node of a version block: length, value length, type, key, value,
    children; every part at a multiple of 4 from the node's start (nodes
    themselves start at multiples of 4)."""
    body = (key + "\0").encode("utf-16-le")
    body += b"\0" * (align4(6 + len(body)) - 6 - len(body))
    body += value
    for child in children:
        body += b"\0" * (align4(6 + len(body)) - 6 - len(body))
        body += child
    value_length = len(value) // 2 if text else len(value)
    if 6 + len(body) > 0xFFFF:
        raise DescriptionError("version information too long")
    return struct.pack("<HHH", 6 + len(body), value_length, 1 if text else 0) + body


def version_text(text_bytes):
    return (text_bytes.decode("utf-8") + "\0").encode("utf-16-le")


def version_block(fields, translations, values):
    fv = fields["fileversion"]
    pv = fields["productversion"]
    fixed = struct.pack("<13I", VS_SIGNATURE, VS_STRUC_VERSION, fv[0] << 16 | fv[1], fv[2] << 16 | fv[3],
                        pv[0] << 16 | pv[1], pv[2] << 16 | pv[3], VS_FLAGS_MASK, fields["fileflags"],
                        VOS_NT_WINDOWS32, fields["filetype"], 0, 0, 0)
    strings = [version_node(name, version_text(text), True) for name, text in values]
    table_key = "%04x%04x" % translations[0]
    string_info = version_node("StringFileInfo", b"", True, [version_node(table_key, b"", True, strings)])
    pairs = b"".join(struct.pack("<HH", lang, cp) for lang, cp in translations)
    var_info = version_node("VarFileInfo", b"", True, [version_node("Translation", pairs)])
    return version_node("VS_VERSION_INFO", fixed, False, [string_info, var_info])


def directory(resources):
    """The resource directory: header, entries by (type, id, language), the
    data each at a multiple of 4."""
    keys = sorted(resources, key=lambda k: (k[0], k[1], k[2]))
    offset = DIR_HEADER + ENTRY_SIZE * len(keys)
    entries = b""
    data = b""
    for rtype, rid, lang in keys:
        content = resources[(rtype, rid, lang)]
        entries += struct.pack("<HHIII", rtype, lang, rid, offset + len(data), len(content))
        data += content + b"\0" * (align4(len(content)) - len(content))
    total = offset + len(data)
    return struct.pack("<IHHII", DIR_MAGIC, DIR_VERSION, ENTRY_SIZE, total, len(keys)) + entries + data


def note(directory_bytes):
    """The ELF note that carries a directory."""
    name = NOTE_OWNER + b"\0" * (align4(len(NOTE_OWNER)) - len(NOTE_OWNER))
    desc = directory_bytes + b"\0" * (align4(len(directory_bytes)) - len(directory_bytes))
    return struct.pack("<III", len(NOTE_OWNER), len(directory_bytes), NOTE_TYPE) + name + desc


def build(description_path):
    with open(description_path, "rb") as f:
        text = f.read().decode("utf-8")
    resources, files = parse(text, description_path, os.path.dirname(os.path.abspath(description_path)))
    return directory(resources), files


def cpp_source(note_bytes, description_path):
    lines = [
        "// Resources made from %s by vorn_res_gen.py; change the description, not this file."
        % os.path.basename(description_path),
        "// The note that carries them, in its own allocated section (platform/res/plat_res_layout.h).",
        "__asm__(",
        '    ".pushsection %s,\\"a\\",@note\\n"' % SECTION,
        '    ".balign 4\\n"',
    ]
    for i in range(0, len(note_bytes), 24):
        lines.append('    ".byte %s\\n"' % ",".join(str(b) for b in note_bytes[i:i + 24]))
    lines.append('    ".popsection\\n");')
    return "\n".join(lines) + "\n"


def depfile_line(target, deps):
    def esc(p):
        return p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    return "%s: %s\n" % (esc(target), " ".join(esc(d) for d in deps))


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    p = argparse.ArgumentParser(description="Makes a program's resource note from its description.")
    p.add_argument("description")
    p.add_argument("-o", "--output", required=True, help="the C++ source to write")
    p.add_argument("--depfile", help="a make-style list of the files the description reads")
    p.add_argument("--binary", help="also write the bare resource directory here")
    args = p.parse_args(argv[1:])
    try:
        dir_bytes, files = build(args.description)
    except (DescriptionError, UnicodeDecodeError) as e:
        print("vorn_res_gen: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("vorn_res_gen: %s: %s" % (args.description, e.strerror), file=sys.stderr)
        return 1
    write_if_changed(args.output, cpp_source(note(dir_bytes), args.description).encode("utf-8"))
    if args.binary:
        write_if_changed(args.binary, dir_bytes)
    if args.depfile:
        write_if_changed(args.depfile, depfile_line(args.output, [os.path.abspath(args.description)] + files).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
