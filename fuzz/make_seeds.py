#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/, and the
fuzzer's dictionaries of the SQL texts into dict/<target>.dict.

Seeds are the committed fixture files of the storage engine's independent
generator (storage/tests/fixtures/) and of the dictionary tool's tests, the
statement texts of the grammar's statement table and of the query corpus
(sql/bind/tests/corpus/) with statements whose lists and chains are as long
as written, an event-log file written here from its layout, and small
hand-written texts. Files the fuzzer added to
a corpus (named by their SHA-1) are left alone; a seed is written under a
"seed-" name, so running this again only refreshes the seeds.

    python3 fuzz/make_seeds.py
"""
import os
import re
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "storage", "tests", "fixtures")
RES_TESTS = os.path.join(ROOT, "platform", "res", "tests")
DICTDUMP = os.path.join(ROOT, "tools", "dictdump", "tests", "data")
UI_FIXTURES = os.path.join(ROOT, "platform", "ui", "tests", "fixtures")


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def copy(target, path):
    with open(path, "rb") as f:
        put(target, os.path.basename(path), f.read())


# ---- event log: the file header, then records (all numbers little-endian) ----
EVT_SIGNATURE = 0x654C664C


def event_record(number, event_type, source, computer, strings, data, sid=b""):
    names = source.encode() + b"\0" + computer.encode() + b"\0"
    sid_offset = 56 + len(names)
    string_offset = sid_offset + len(sid)
    texts = b"".join(s.encode() + b"\0" for s in strings)
    data_offset = string_offset + len(texts)
    body = names + sid + texts + data
    length = 56 + len(body) + 4
    pad = (-length) % 4
    length += pad
    head = struct.pack("<IIIIIIHHHHIIIIII", length, EVT_SIGNATURE, number, 1700000000 + number,
                       1700000000 + number, 0x1000 + number, event_type, len(strings), 2, 0, 0,
                       string_offset, len(sid), sid_offset, len(data), data_offset)
    return head + body + b"\0" * pad + struct.pack("<I", length)


def event_log(records):
    return struct.pack("<IIII", 16, EVT_SIGNATURE, 1, 0) + b"".join(records)


# ---- WebSocket frames (RFC 6455): FIN/opcode, MASK/length, key, payload ----
WS_KEY = b"\x37\xfa\x21\x3d"


def ws_frame(first_byte, payload, mask=True, length=None):
    n = len(payload) if length is None else length
    mask_bit = 0x80 if mask else 0
    if n <= 125:
        head = struct.pack(">BB", first_byte, mask_bit | n)
    elif n <= 0xFFFF:
        head = struct.pack(">BBH", first_byte, mask_bit | 126, n)
    else:
        head = struct.pack(">BBQ", first_byte, mask_bit | 127, n)
    if mask:
        head += WS_KEY
        payload = bytes(b ^ WS_KEY[i % 4] for i, b in enumerate(payload))
    return head + payload


def ntlm_frame(token, key=b"VornNtlm", declared=None):
    """The wire text of an NTLM token frame: magic, length, token, zero
    padding to whole blocks, DES-ECB with key, upper-case hexadecimal."""
    import warnings
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    frame = struct.pack("<II", 0x4D4C544E, len(token) if declared is None else declared) + token
    frame += b"\0" * (-len(frame) % 8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # single DES: TripleDES with one 8-byte key
        enc = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
    return (enc.update(frame) + enc.finalize()).hex().upper()


# ---- TLS: a server's first flight of a TLS 1.2 handshake, written from the
# record and handshake layouts (RFC 5246, 4492, 8422; numbers big-endian) ----
def tls_record(content_type, body):
    return struct.pack(">BHH", content_type, 0x0303, len(body)) + body


def tls_handshake(msg_type, body):
    return struct.pack(">B", msg_type) + len(body).to_bytes(3, "big") + body


def tls_certificate_der():
    """A self-signed certificate for localhost, signed with Ed25519 (whose
    signatures are deterministic, so the seed is the same on every run)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.x509.oid import NameOID
    key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(0x5EED).not_valid_before(datetime.datetime(2024, 1, 1))
            .not_valid_after(datetime.datetime(2044, 1, 1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(key, None))
    return cert.public_bytes(serialization.Encoding.DER)


def tls_server_flight():
    """ServerHello (ECDHE-ECDSA-AES128-GCM-SHA256, the extensions a client
    offers), Certificate, ServerKeyExchange (x25519, an Ed25519 signature that
    does not verify) and ServerHelloDone, in one handshake record."""
    extensions = (struct.pack(">HHB", 0xFF01, 1, 0)        # renegotiation info, empty
                  + struct.pack(">HHBB", 0x000B, 2, 1, 0)   # point formats: uncompressed
                  + struct.pack(">HH", 0x0017, 0))          # extended master secret
    hello = (struct.pack(">H", 0x0303) + bytes(range(32)) + b" " + bytes(range(32, 64))
             + struct.pack(">HB", 0xC02B, 0) + struct.pack(">H", len(extensions)) + extensions)
    der = tls_certificate_der()
    chain = len(der).to_bytes(3, "big") + der
    certificate = len(chain).to_bytes(3, "big") + chain
    key_exchange = (struct.pack(">BHB", 3, 0x001D, 32) + bytes(range(64, 96))
                    + struct.pack(">HH", 0x0807, 64) + bytes(range(96, 160)))
    return tls_record(22, tls_handshake(2, hello) + tls_handshake(11, certificate)
                      + tls_handshake(12, key_exchange) + tls_handshake(14, b""))


def statement_texts():
    with open(os.path.join(ROOT, "sql", "parse", "tests", "statement_table.h"), encoding="utf-8") as f:
        texts = re.findall(r'\{R"sql\((.*?)\)sql", \d+,', f.read(), re.S)
    return texts


def query_corpus_texts():
    """The statements of the query corpus (sql/bind/tests/corpus), type-7 files only: the
    executing target gives them to the old catalogue with its table names."""
    folder = os.path.join(ROOT, "sql", "bind", "tests", "corpus")
    texts = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".sqlt") or name.endswith("_old.sqlt"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                word, _, rest = line.strip().partition(" ")
                if word in ("query", "change") and rest:
                    texts.append(rest)
    return texts


def hostile_statements():
    """Statements that build trees as deep or as long as they are written: long value lists
    (walked in a loop) and long arithmetic chains (refused past the parser's depth limit)."""
    numbers = ", ".join(str(i) for i in range(90000))
    return {
        "in-list-90000.sql": "SELECT ONO FROM ORDERS WHERE ONO IN (%s)" % numbers,
        "not-in-list-90000.sql": "SELECT ONO, AMT FROM ORDERS WHERE ONO NOT IN (%s)" % numbers,
        "update-in-list-90000.sql": "UPDATE ORDERS SET AMT = AMT + 1 WHERE ONO IN (%s)" % numbers,
        "sum-16000.sql": "SELECT %s FROM PARTS" % "+".join(["1"] * 16000),
    }


def sql_dictionary():
    """The keywords of the lexer's table and the tokens that open its other branches."""
    with open(os.path.join(ROOT, "sql", "lex", "keywords.h"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("kKeywordTable")
    words = re.findall(r'"([A-Za-z_0-9]+)"', text[start:text.index("};", start)])
    tokens = ["{fn ", "{d ", "{t ", "{ts ", "{oj ", "}", "<<", ">>", "--", "/*", "*/", "?", ":1", "#", "'", '"',
              "[", "]", "(", ")", ",", ".", "@", "!", "<=", ">=", "<>", "||", "1.5E-3", "2024-01-31", "12:00:00"]
    lines = []
    for w in words + tokens:
        lines.append('"%s"' % "".join("\\x%02X" % ord(c) if c in '"\\' else c for c in w))
    return "\n".join(lines) + "\n"


# ---- undo images: the side file beside a table (storage/core/vdb_undo.h) ----
MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def mix(h):
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & MASK
    h ^= h >> 33
    return h


LANE_A = 0x9E3779B185EBCA87
LANE_B = 0xC2B2AE3D27D4EB4F


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def undo_hash(data, h=GOLDEN):
    h ^= len(data)
    lanes = [(h + LANE_A) & MASK, (h + LANE_B) & MASK, h, (h - LANE_A) & MASK]
    i = 0
    while i + 32 <= len(data):
        for k in range(4):
            w = int.from_bytes(data[i + 8 * k:i + 8 * k + 8], "little")
            lanes[k] = (rotl((lanes[k] + w * LANE_B) & MASK, 31) * LANE_A) & MASK
        i += 32
    for lane in lanes:
        h = (mix(h ^ lane) + GOLDEN) & MASK
    while i + 8 <= len(data):
        h = (mix(h ^ int.from_bytes(data[i:i + 8], "little")) + GOLDEN) & MASK
        i += 8
    return mix(h ^ int.from_bytes(data[i:], "little"))


def undo_pieces(position, end):
    out = []
    at = position
    while at < end:
        stop = min(end, (at // 4096 + 1) * 4096)
        out.append((at - position, stop - position))
        at = stop
    return out


def undo_image(position, new, old):
    """The side file of one image: the span at position, new bytes as the
    write leaves them, old bytes as they were."""
    pieces = undo_pieces(position, position + len(old))
    body = b"".join(struct.pack(">Q", undo_hash(new[a:b])) for a, b in pieces) + old
    head = b"VUND" + struct.pack(">IQ", len(old), position)
    return head + struct.pack(">Q", undo_hash(body, undo_hash(head))) + body


def undo_seeds(table_path):
    """Inputs of the undo target over a table: an image of a write cut after
    its first 4 KB piece, one the file holds whole, one it does not match,
    one cut short, none."""
    with open(table_path, "rb") as f:
        table = f.read()
    position = 3 * 8192 + 4000
    now = table[position:position + 200]
    first = 4096 - position % 4096
    flipped = bytes(b ^ 0x5A for b in now)
    cut = undo_image(position, now[:first] + flipped[first:], flipped[:first] + now[first:])
    whole = undo_image(position, now, flipped)
    other = undo_image(position, flipped, flipped)
    name = os.path.basename(table_path)
    for label, side in (("cut", cut), ("whole", whole), ("other", other), ("short", cut[:40]), ("none", b"")):
        put("undo", name + "-" + label, table + b"\n--undo--\n" + side)
    # The row count's state (bytes 81920 on of the side file): exact of this
    # header, exact of a header claiming more rows than its pages hold, of
    # another count, changing.
    def count_state(state, rows, header):
        return state + bytes(3) + struct.pack(">IQ", rows, undo_hash(header[:2713])) + bytes(8)
    rows = struct.unpack(">I", table[8:12])[0]
    crowded = table[:8] + struct.pack(">I", 1000000) + table[12:]
    for label, body, state in (("exact", table, count_state(b"E", rows, table)),
                               ("exact-crowded", crowded, count_state(b"E", 1000000, crowded)),
                               ("exact-other", table, count_state(b"E", rows + 1, table)),
                               ("changing", table, count_state(b"C", rows, table))):
        put("undo", name + "-count-" + label, body + b"\n--undo--\n" + b"\n--count--\n" + state)


def held_image(runs):
    """The side file of a batch's held writes: runs of (position, bytes as
    the write-out leaves them, bytes as they were)."""
    body = struct.pack(">I", len(runs)) + b"".join(
        struct.pack(">QIQ", position, len(old), undo_hash(new)) + old for position, new, old in runs)
    head = b"VUNB" + struct.pack(">IQ", len(body), 128 * 1024)
    head += struct.pack(">Q", undo_hash(body, undo_hash(head)))
    return head + bytes(128 * 1024 - len(head)) + body


def held_seeds(table_path):
    """An old-format table whose batch write-out was cut: one run the file
    holds as written (8 bytes of a record), one past the file's end it does
    not hold yet (read as the zeros it was): both go back."""
    with open(table_path, "rb") as f:
        table = f.read()
    at = 3000
    written = bytes(b ^ 0x5A for b in table[at:at + 8])
    cut = table[:at] + written + table[at + 8:]
    side = held_image([(at, written, table[at:at + 8]), (8192, b"\x5A" * 16, bytes(16))])
    put("undo", "old-held-cut", cut + b"\n--undo--\n" + side)


# ---- conversion journals beside a catalogue (tools/tblupgrade/conversion_journal.h) ----
def journal_names(*names):
    return b"".join(struct.pack(">H", len(n)) + n for n in names)


def journal(phase, entry, ids, names, magic=b"VCVK"):
    head = magic + bytes([phase, 1 if entry else 0]) + (entry or b" " * 283)
    if magic == b"VCVK":
        head += b"".join(struct.pack(">IQ", device, inode) for device, inode in ids)
    return head + journal_names(*names)


def journal_seeds():
    entry = b" " + b"CUSTOMERS".ljust(35) + b"/sample/data/cust2".ljust(96) + b"/sample/dict/customers.dd".ljust(96)
    entry = entry.ljust(283, b" ")
    names = (b"customers", b"/sample/data/cust2", b"/sample/data/cust2.vdb")
    ids = ((2049, 131077), (2049, 131090), (2049, 131101))
    put("conversion_journal", "catalogue-rebuilding", journal(1, entry, ((2049, 131077), (2049, 131090), (0, 0)), names))
    put("conversion_journal", "catalogue-rebuilt", journal(2, entry, ids, names))
    put("conversion_journal", "file-rebuilt", journal(2, None, ((0, 0),) + ids[1:], names[1:2] * 2 + names[2:]))
    put("conversion_journal", "earlier-release", journal(1, entry, (), names, magic=b"VCVJ"))
    put("conversion_journal", "cut", journal(2, entry, ids, names)[:-5])
    put("conversion_journal", "phase-7", journal(7, entry, ids, names))
    put("conversion_journal", "longest-name", journal(1, None, ids, (b"t", b"/" + b"o" * 65534, b"n")))


def word_change_seeds(path):
    """A table with word indexes as it is, and with its first word index
    damaged where its maintenance follows a link: a run page of another
    kind, a run page holding more row ids than a page can, the first word's
    run starting past its page's row ids or naming a page past the file, the
    first leaf naming itself as the next."""
    with open(path, "rb") as f:
        table = bytearray(f.read())
    put("t7_words_change", os.path.basename(path), bytes(table))
    page = table[3] * 1024
    entry = 1692  # word-index entry 0
    width = table[entry + 26] >> 3
    first_leaf, first_run = (struct.unpack(">I", table[entry + at:entry + at + 4])[0] for at in (14, 54))
    leaf, run = first_leaf * page, first_run * page
    tail = leaf + 20 + width  # the first word's tail: 2 zeros, count, run page, index
    damages = {
        "run-kind": (run, b"\x00"),
        "run-count": (run + 2, b"\xff\xff"),
        "run-index": (tail + 10, b"\x7f\xff"),
        "run-page": (tail + 6, b"\x00\xff\xff\xff"),
        "leaf-next": (leaf + 12, struct.pack(">I", first_leaf)),
    }
    for name, (at, data) in damages.items():
        damaged = bytearray(table)
        damaged[at:at + len(data)] = data
        put("t7_words_change", os.path.basename(path) + "-" + name, bytes(damaged))


def main():
    os.makedirs(os.path.join(HERE, "dict"), exist_ok=True)
    for target in ("sql_statement", "sql_exec", "dd_text"):
        with open(os.path.join(HERE, "dict", target + ".dict"), "w", encoding="ascii") as f:
            f.write(sql_dictionary())

    # Storage: the generator's table files. Of the type-7 ones, the tree with a
    # split leaf, the BLOBs whose chained pages carry check values and the
    # full BLOB slot page off its class list only: the others are as large
    # and add little.
    for name in sorted(os.listdir(FIXTURES)):
        path = os.path.join(FIXTURES, name)
        if name.startswith("old_") and name.endswith(".vdb"):
            copy("old_table", path)
    copy("t7_table", os.path.join(FIXTURES, "t7_split_8k.vdb"))
    copy("t7_table", os.path.join(FIXTURES, "t7_blobs_checked_8k.vdb"))
    copy("t7_table", os.path.join(FIXTURES, "t7_blobs_full_8k.vdb"))
    undo_seeds(os.path.join(FIXTURES, "t7_split_8k.vdb"))
    journal_seeds()
    held_seeds(os.path.join(FIXTURES, "old_v6.vdb"))
    copy("t7_table", os.path.join(DICTDUMP, "notes7.vdb"))  # word indexes
    word_change_seeds(os.path.join(DICTDUMP, "notes7.vdb"))
    for name in ("orders.dd", "orders_short.dd", "orders_cut.dd", "orders_key_twice.dd"):
        copy("dict_schema", os.path.join(DICTDUMP, name))
    copy("dict_schema", os.path.join(FIXTURES, "schema_def.bin"))
    copy("dict_schema", os.path.join(FIXTURES, "old_v6.vdb"))

    # SQL: the statement table, in groups of a few statements per input.
    texts = statement_texts()
    if not texts:
        sys.exit("no statements found in the statement table")
    for i in range(0, len(texts), 4):
        put("sql_statement", "statements-%03d.sql" % (i // 4), ";\n".join(texts[i:i + 4]))
    # Executed statements: the query corpus, eight per input, and the hostile ones.
    texts = query_corpus_texts()
    if not texts:
        sys.exit("no statements found in the query corpus")
    for i in range(0, len(texts), 8):
        put("sql_exec", "statements-%03d.sql" % (i // 8), ";\n".join(texts[i:i + 8]))
    for name, text in hostile_statements().items():
        put("sql_exec", name, text)
    put("sql_statement", "sum-16000.sql", hostile_statements()["sum-16000.sql"])
    put("dd_text", "orders.sq", "CREATE TABLE orders.dd (a CHAR(10), b INTEGER(2), c NUMERIC(7,2)F, d DATE)\n")
    put("dd_text", "options.sq",
        "CREATE TABLE t (a CHAR(4) ALIAS al DEFAULT 'xy' DISPLAY '###' NAME 'Alpha' PREVAL 2 POSTVAL 3 "
        "SEQUENCE 9 SPECIAL 'sp' VALIDATE r 'ab' TOTALLED, b INTEGER(4) SIGNED RANGE (-1.5, 2e3) TOTALLED "
        "DEFAULT 12 OCCURS 3, c INTEGER(1) UNSIGNED DEFAULT NULL PRIORITY (,2,), d CHAR(2) DEFAULT USER "
        "STARTBYTE 40, e CHAR(10), f CHAR(4) OVERLAPS e DISPLAY '#' OFFSET 3, g CHAR(1) NAME <<'one','2'>>, "
        "$I CHAR(1) NAME 'OR_', $S CHAR(1) NAME 'AA') ROWS 10 IPREFIX 'T_' NAME 'Tee' NOEDIT 'no' SERIAL A a\n")
    put("dd_text", "two.sq", "CREATE TABLE a (x CHAR(1)) SERIAL N CREATE TABLE b (y BLOB, z VARCHAR(3), "
        "w IBMPACKED(4,1), v INTERNAL_NUMBER(9,2), u BCDDATE, s BIT) NAME <<'x','yz'>>\n")

    # Configuration documents.
    put("xml", "vconf.xml", "<?xml version=\"1.0\"?>\r\n<!-- head -->\r\n<vconf x=\"1\">\n  <serial>41</serial>\n"
        "  <environment><variable name=\"A\">x&amp;y</variable><include>inc/c.xml</include></environment>\n"
        "<!-- in --><c/></vconf>\r\n<!-- tail -->\r\n")
    put("xml", "doctype.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a [\n<!ENTITY e \"ee\">\n]>\n"
        "<a k='v'><t>1&lt;2 &e;</t><![CDATA[x<y]]><p><q/></p></a>")
    put("ini", "msgq.conf", "[global]\nlogfile=/log.txt\n[syslog]\nqueue=Q1\nlevel=3\n[perfmetric]\nqueue=q2\n"
        "logperiod=60\nmaxdupidx=\nsuppressverify=2\nperfopenfile=1\npubkey=QUJDRA==\nvorn.vdb.fetch=1\n"
        "[Queue:q1]\nfile=/q1.out\n[queue:q2]\n# a comment\n[other]\nx=1\n")
    put("ini", "vorn.conf", "[pstat]\nMaxPartitions=9\nMaxGlobals=4\n[SOAP]\nValidUser=someone,other\n"
        "[SSL]\nMinProtocol=TLSv1.2\nEnable=1\n[syslog]\nSuppressBGShellMsg=1\n")
    put("ini", "authentication.conf", "# accounts\n[Authentication]\nEncoding=utf8\nExpires=2024-01-31\n")

    # Registry hives.
    put("hive", "software.hive", "vorn-registry-hive 1 generation 7\nkey \"\" owner 0\nkey \"SOFTWARE\" owner 0\n"
        "key \"SOFTWARE\\Alpha\" owner 0\nkey \"SOFTWARE\\beta\" owner 1000 open\n"
        "value \"Path\" REG_SZ \"C:\\d %22x%22%25%00\"\nvalue \"\" REG_DWORD \"%01%00%00%00\"\n"
        "value \"odd\" 99 \"%7F%1F~ \"\n# comment\n\n"
        "value \"m\" REG_MULTI_SZ \"a%00b%00%00\"\nvalue \"q\" REG_QWORD \"%01%00%00%00%00%00%00%00\"\n")

    # Service manager records (little-endian): a status record, a control
    # request and a control reply.
    put("svc_record", "status.bin", b"VSVS" + struct.pack("<HHIIIIIIIIQ", 1, 1, 0x10, 4, 3, 0, 0, 0, 0, 1, 1)
        + b"\0" * 16)
    put("svc_record", "stopped.bin", b"VSVS" + struct.pack("<HHIIIIIIIIQ", 1, 0, 0x10, 1, 0, 1067, 0, 0, 0, 0, 0)
        + b"\0" * 16)
    put("svc_record", "request.bin", b"VSVC" + struct.pack("<HHII", 1, 0, 1, 0))
    put("svc_record", "reply.bin", b"VSVR" + struct.pack("<HHIIIIIIIIII", 1, 0, 1061, 0x10, 3, 0, 0, 0, 2, 300, 42, 0))

    # Event logs.
    put("eventlog", "three.evt", event_log([
        event_record(1, 1, "vorn", "host", ["first", "second"], b"\x01\x02\x03"),
        event_record(2, 2, "tblupgrade", "host", [], b"", sid=b"\x01\x01\x00\x00\x00\x00\x00\x05"),
        event_record(3, 4, "connhost", "host", ["a" * 40], b"data"),
    ]))
    put("eventlog", "empty.evt", event_log([]))

    # Texts.
    put("codec", "utf8.txt", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbc\xa1\xef\xbd\xb6\xef\xbe\x9e "
        "\xe3\x80\x80\xc0\xaf\xed\xa0\x80")
    put("codec", "base64.txt", "QUJD\r\nREVG R0g=")
    for i, text in enumerate(["2h05m", "1d01h", "59s", "4d", "2024-01-31 12:00:00.5", "'2024-02-30T23:59:59",
                              "#2024-01-31", "{d 2024-01-31}", "{t 12:30:00}", "0123456789ab"]):
        put("datetime", "text-%02d.txt" % i, text)
    put("options", "getopt.txt", "ab:c?\n*.vdb\n-a\n-bvalue\n-ca\nfile.vdb\n--file\nf\n--quiet\n--level=3\n--\n-c")
    # WebSocket frames; the first byte sets the read size (low 6 bits, 0: all
    # at once), unmasked frames (0x40) and a 1 MiB payload limit (0x80).
    ws = {
        "hello-whole": b"\x00" + ws_frame(0x82, b"hello"),
        "hello-bytewise": b"\x01" + ws_frame(0x82, b"hello"),
        "two-frames": b"\x07" + ws_frame(0x82, b"abc") + ws_frame(0x82, b"z" * 300),
        "len16": b"\x10" + ws_frame(0x82, b"q" * 200),
        "len64": b"\x00" + ws_frame(0x82, b"r" * 70000),
        "close": b"\x00" + ws_frame(0x82, b"last") + ws_frame(0x88, b"\x03\xe8"),
        "ping": b"\x00" + ws_frame(0x89, b"ping"),
        "text": b"\x03" + ws_frame(0x81, b"text"),
        "fragment": b"\x05" + ws_frame(0x02, b"part") + ws_frame(0x80, b"rest"),
        "unmasked": b"\x00" + ws_frame(0x82, b"abc", mask=False),
        "unmasked-accepted": b"\x40" + ws_frame(0x82, b"abc", mask=False),
        "huge": b"\x00" + ws_frame(0x82, b"p" * 8, length=0x7FFFFFFFFFFFFFFF),
        "topbit": b"\x00" + ws_frame(0x82, b"p" * 8, length=0x8000000000000000),
        "over-limit": b"\x80" + ws_frame(0x82, b"p" * 8, length=(1 << 20) + 1),
        "reserved": b"\x00" + ws_frame(0xC2, b"x") + ws_frame(0x8B, b""),
        "long-close": b"\x00" + ws_frame(0x88, b"c" * 126),
    }
    for name, data in ws.items():
        put("ws_frame", name, data)
    # What a TLS server sends our client; the first byte sets the receive size
    # (low 7 bits, 0: all at once) and a verifier that accepts any
    # certificate (0x80).
    flight = tls_server_flight()
    tls = {
        "flight-whole": b"\x00" + flight,
        "flight-pieces": b"\x05" + flight,
        "flight-accepting": b"\x80" + flight,
        "flight-then-data": b"\x80" + flight + tls_record(23, b"\x00" * 40),
        "alert": b"\x00" + tls_record(21, b"\x02\x28"),
        "cut-record": b"\x00" + flight[:-3],
        "not-tls": b"\x00HTTP/1.1 400 Bad Request\r\n\r\n",
        "nothing": b"\x00",
    }
    for name, data in tls.items():
        put("tls_client", name, data)
    put("options", "patterns.txt", "l:\n[!a-c]*[]x-]?\\*\n-l\nABC  \nb]x\n${A}$B${EMPTY-def}\\$x\n-")
    # /proc texts of process information: a stat line (a name with blanks and
    # parentheses), status, statm, a module list, an argument list, /proc/stat.
    put("procfs", "stat.txt", "4242 (a) (b c) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 40 0 0 20 0 1 0 9000 "
        "1000 50 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n")
    put("procfs", "status.txt", "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\n"
        "PPid:\t17\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\nVmRSS:\t    1024 kB\n")
    put("procfs", "statm.txt", "2000 300 120 5 0 80 0\n")
    put("procfs", "maps.txt", "55d0c8a00000-55d0c8a21000 r-xp 00002000 08:01 131 /usr/bin/sleep\n"
        "55d0c8c21000-55d0c8c22000 rw-p 00022000 08:01 131 /usr/bin/sleep\n"
        "7f00-8f00 rw-p 00000000 00:00 0          [heap]\n"
        "7f12-7f34 r--p 00000000 08:01 7 /opt/a dir/lib x.so (deleted)\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n")
    put("procfs", "maps-ids.txt", "7f0000000000-7f0000001000 rw-s 00001000 fd:01 123456789 /run/vorn/kobj/G.X\n"
        "7f-80 r--p 0 ffffffff:ffffffff 18446744073709551615 /x\n7f-80 r--p 0 1:2:3 9 /y\n7f-80 r--p 0 :: 9\n")
    put("procfs", "cmdline.bin", b"/usr/bin/sleep\x0060\x00\x00--x\x00")
    put("procfs", "systemstat.txt", "cpu  1 2 3 4\nintr 12 0 0 1\nctxt 99\nbtime 1700000000\nprocesses 10\n")
    # PAM stacks: a service's file (and, after "\n--\n", the text of each
    # file it includes), as Debian writes them, with comments, continued
    # lines, bracketed controls, an include of itself and a deep chain.
    put("pam_stack", "debian.txt", "#%PAM-1.0\n@include common-auth\naccount required pam_nologin.so\n"
        "@include common-account\nsession [success=ok ignore=ignore module_unknown=ignore default=bad] "
        "pam_selinux.so close\n-session optional pam_systemd.so\n@include common-session\n"
        "@include common-password\n--\nauth [success=1 default=ignore] pam_unix.so nullok\n"
        "auth requisite pam_deny.so\nauth required pam_permit.so\n")
    put("pam_stack", "controls.txt", "auth include system-auth # the system's\naccount \\\n substack sub\n"
        "Password INCLUDE loud\n\tsession\tinclude\ttabbed\n@include /etc/pam.d/other\n--\n"
        "@include svc\nauth include system-auth\n")
    put("pam_stack", "chain.txt", "@include a\n--\n@include b\n@include a\n")
    put("pam_stack", "empty.txt", "")
    # Panic files: both forms as sessions write them, and damaged ones (no
    # line break, references cut at the end, elements never closed, binary).
    put("panic", "text.txt", "#TERM=12\r\nsession\r\nPanic due to stack overflow\r\n\r\nOut of memory\r\n"
        "======\r\n")
    put("panic", "client.txt", "#term=-1\nPanic due to VClient dumped core\nException: access violation\n")
    put("panic", "basics.xml", "<?xml version=\"1.0\"?>\r\n<panic>\r\n<basics>\r\n<term>7</term>\r\n"
        "<cause>Out of &amp; memory &#x41;&#66;</cause>\r\n<panicmsg>a &lt;b&gt;\r\nsecond\r\nthird</panicmsg>\r\n"
        "<program>MAIN.PRG</program>\r\n</basics>\r\n</panic>\r\n")
    put("panic", "no-break.txt", "Panic due to " + "A" * 4083)
    put("panic", "cut-ref.xml", "<cause>x&a")
    put("panic", "open.xml", "<panicmsg>one\ntwo\n<cause>three\n<term>")
    put("panic", "binary.bin", bytes((i * 131 + 7) & 0xFF for i in range(600)))
    # Stored command texts: the Windows rules' documented cases, line breaks,
    # the "-w '" quotes and registration switches.
    cmdline = {
        "quotes.txt": 'p "abc" d e a\\\\b d"e f"g h a\\\\\\"b c a\\\\\\\\"b c" d a"b"" c d',
        "program.txt": '"C:\\Program Files\\connhost.exe" Service One',
        "lines.txt": "prog -x\r\n-y\nz\r-w 'quoted arg' 'more'",
        "switch.txt": "prog /RegServer",
        "sandbox.txt": "prog -registersandbox",
        "debug.txt": "--debug x --debugger",
        "empty.txt": '"" "" ""',
    }
    for name, text in cmdline.items():
        put("cmdline", name, text)
    # Dialog templates: the window model's fixtures (standard, extended, with
    # creation data), and one cut short inside its last item.
    for name in sorted(os.listdir(UI_FIXTURES)):
        if name.endswith(".dlg"):
            copy("dlgtemplate", os.path.join(UI_FIXTURES, name))
    with open(os.path.join(UI_FIXTURES, "add_service.dlg"), "rb") as f:
        put("dlgtemplate", "cut.dlg", f.read()[:-7])

    # Program files with resources: minimal ELF files around the notes that
    # the build's generator makes of the resource tests' descriptions, and
    # one without a resource section.
    sys.path.insert(0, os.path.join(RES_TESTS, "fixtures", "gen"))
    import res_fixtures
    import vorn_res_gen
    for name, desc in (("small.elf", "fixtures/res_small.vres"), ("sample.elf", "res_sample/res_sample.vres"),
                       ("module.elf", "res_sample/res_module.vres")):
        directory, _ = vorn_res_gen.build(os.path.join(RES_TESTS, desc))
        put("resource", name, res_fixtures.elf_with_note(vorn_res_gen.note(directory)))
    put("resource", "empty-dir.elf", res_fixtures.elf_with_note(vorn_res_gen.note(vorn_res_gen.directory({}))))
    bare = bytearray(res_fixtures.elf_with_note(b""))
    bare[bare.index(b".note.vorn.res")] = ord("_")  # no resource section
    put("resource", "none.elf", bytes(bare))

    # NTLM token frames: the first byte chooses the key (0 the default, 1 the
    # other one), then the line's text.
    other = bytes.fromhex("0123456789ABCDEF")
    negotiate = b"NTLMSSP\0\1\0\0\0" + bytes(range(28))
    put("ntlm_frame", "empty", "\0" + ntlm_frame(b""))
    put("ntlm_frame", "negotiate", "\0" + ntlm_frame(negotiate))
    put("ntlm_frame", "other-key", "\1" + ntlm_frame(negotiate, other))
    put("ntlm_frame", "wrong-key", "\0" + ntlm_frame(negotiate, other))
    put("ntlm_frame", "lower-case", "\0" + ntlm_frame(negotiate).lower())
    put("ntlm_frame", "truncated", "\0" + ntlm_frame(negotiate)[:-16])
    put("ntlm_frame", "trailing", "\0" + ntlm_frame(b"12345678") + "00FF")
    put("ntlm_frame", "over-length", "\0" + ntlm_frame(negotiate, declared=0xFFFFFFF8))
    put("ntlm_frame", "odd", "\0" + ntlm_frame(negotiate)[:-1])
    put("ntlm_frame", "max-token", "\0" + ntlm_frame(bytes(i % 251 for i in range(2888))))


if __name__ == "__main__":
    main()
