#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora (tests/fuzz/corpus/<target>/seed-*): each built from
the documented byte layouts, the tests' fixtures and the examples in docs/ and resources/, with the
standard library only. What the fuzzers find later sits beside them under its own names; this script
only rewrites the seed-* files.

  python3 tests/fuzz/make_corpus.py
"""

import io
import os
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import print_server as ps  # noqa: E402  (the e2e tests' own wire builder)


def utf16(text):
    return text.encode("utf-16-le")


def archive_text(text):
    """A wide text of the framework archive: FF, the wide mark FFFE, the length, the characters."""
    n = len(text)
    if n < 0xFF:
        length = bytes([n])
    elif n < 0xFFFE:
        length = b"\xff" + struct.pack("<H", n)
    else:
        length = b"\xff\xff\xff" + struct.pack("<I", n)
    return b"\xff\xfe\xff" + length + utf16(text)


def class_record(name, schema):
    return b"\xff\xff" + struct.pack("<HH", schema, len(name)) + name.encode("ascii")


def printer_record(enabled, ident, class_and_driver, name, port=""):
    return (struct.pack("<II", enabled, ident) + archive_text(class_and_driver) + archive_text(name) +
            archive_text("") + archive_text("") + struct.pack("<I", 0) + archive_text("") + archive_text(port))


CLIENT_INFO = ("<ClientInfo>\r\n  <VerClient32>6.1.2.3</VerClient32>\r\n  <VerVUVove>4.0.0.1</VerVUVove>\r\n"
               "  <ClientSpecifier>3</ClientSpecifier>\r\n  <VerPrintTicketDLL>1.0.0.0</VerPrintTicketDLL>\r\n"
               "</ClientInfo>")


def xml_seeds():
    with open(os.path.join(ROOT, "resources", "PTDatabase.xml"), "rb") as f:
        database = f.read()
    return {
        "database": database,
        "client-info": CLIENT_INFO.encode(),
        "attributes": b"<a x='1' y=\"2\" z=3 w/>",
        "children-and-text": b"<a n=b>text<b/><c k=''>1</c  ><b>2</b>tail</a>",
        "escape": b"<a v='x\x01'y'>1\x01<2</a>",
        "declaration-comment": b"<?xml version='1.0'?><!-- c --><!DOCTYPE x><r>&amp;&lt;&gt;&quot;&apos;</r>",
        "value-after-children": b"<m><c/>t</m>",
        "names-escaped": b"<a\x01 b c\x01=d='1' \x01/e='2'><\x01?x/></a\x01 b>",
        "wide": b"\xff\xfe" + utf16("<ClientInfo><VerClient32>\u00e9</VerClient32></ClientInfo>"),
    }


def reg_seeds():
    with open(os.path.join(ROOT, "docs", "examples", "office-laser.reg"), "rb") as f:
        example = f.read()
    head = b"Windows Registry Editor Version 5.00\r\n\r\n"
    return {
        "office-laser": example,
        "office-laser-utf16": b"\xff\xfe" + example.decode("utf-8").encode("utf-16-le"),
        "types": head + b"[HKCU\\Software\\T]\r\n@=\"default\"\r\n\"s\"=\"a \\\"q\\\" \\\\ b\"\r\n\"d\"=dword:0000001f\r\n"
                        b"\"b\"=hex:01,02,ff\r\n\"m\"=hex(7):61,00,00,00,00,00\r\n\"e\"=hex(2):25,00,00,00\r\n"
                        b"\"long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n"
                        b"  18,19,1a\r\n\"gone\"=-\r\n\r\n[-HKLM\\Software\\Old]\r\n",
        "regedit4": b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"n\"=hex(1):e9,00\r\n",
        "carriage-return-in-name": head + b"[HKCU\\A\rB]\r\n",
    }


def params_seeds():
    def entries(*texts):
        return b"\x01" + b"".join(utf16(t) + b"\0\0" for t in texts)
    return {
        "int8": b"\x00" + bytes([0x02, 0x10, 0xFF]),
        "set-of-int32": b"\x00" + bytes([0x05, 0x12, 0x05, 0x01, 0, 0]),
        "nested": b"\x00" + bytes([0x0B, 0x1C, 0x03, ord("a"), ord("b"), ord("c"), 0x0E, 0x02, 0x10, 0x01, 0x09, 0x34, 0x12]),
        "long-length": b"\x00" + bytes([0xFF, 0x05, 0x00]) + b"hello",
        "text-ints": entries("12,105", "10,3"),
        "text-bytes": entries("D,0A0B"),
        "text-string": entries("1C,616263"),
    }


def sections(*lists):
    out = b""
    for lines in lists:
        for line in lines:
            out += utf16(line) + b"\0\0"
        out += b"\0\0"
    return out


def property_seeds():
    body = struct.pack("<II", 6, 1) + sections(
        ["*7,Automatically Select", "1,Tray 1"],
        ["*9,2100,2970,A4\u00b642,42,2016,2886", "1,2159,2794,Letter"],
        ["*600,600", "300,300"],
        ["Second floor", "Room 2.14"],
        ["1", "numcolors 2,256", "bitspixel 1,24", "planes 1,1"],
        ["12,105", "10,3"])
    blob = struct.pack("<I", len(body)) + body
    ppd = b"*PPD-Adobe: \"4.3\"\n"
    zipped_body = struct.pack("<II", 0, 0) + b"QVPPD" + zlib.compress(ppd)
    zipped = struct.pack("<I", len(zipped_body)) + zipped_body
    return {
        "everything": struct.pack("<H", 0x3FE) + blob,
        "empty-props": struct.pack("<H", 0x004) + blob,
        "comments-colour": struct.pack("<H", 0x00A) + blob,
        "zipped-ppd": struct.pack("<H", 0x001) + zipped,
    }


def modver_seeds():
    return {
        "client-info": archive_text(CLIENT_INFO),
        "java": archive_text("<ClientInfo><VerClientJAVA>2.0</VerClientJAVA><VerVUVove95>1.0</VerVUVove95>"
                             "<ClientSpecifier>13</ClientSpecifier></ClientInfo>"),
        "not-client-info": archive_text("<Other/>"),
    }


def printer_archive_seeds():
    first = class_record("CPrinterInfo", 1) + printer_record(1, 1, "PCL5,Example Laser", "Office")
    second = b"\x01\x80" + printer_record(0, 7, "PS,Example Mono", "Lab", "LPT1:")
    return {
        "one": b"\x01" + first,
        "two": b"\x02" + first + second,
        "none": b"\x00",
    }


def configuration_archive(schema=8, printers=b"", printer_count=0):
    """A configuration as the remote configuration commands carry it, with the configuration tests'
    values."""
    words = [0, 1, 0, 0x11223344, 7, 8192, printer_count, 0, 5001, 3, 0, 9, 0, 0, 0]
    out = class_record("CConfiguration", schema) + struct.pack("<15I", *words) + archive_text("Lab")
    out += struct.pack("<I", 0x55) + printers
    out += struct.pack("<I", 3) + archive_text("PCL5") + archive_text("PS") + archive_text("TXT")
    if schema >= 2:
        out += class_record("CQVConnInfo", 8) + struct.pack("<I", 1) + archive_text("conn.example")
        out += struct.pack("<5I", 4101, 0xC0FFEE, 42, 60, 30)
    if schema > 2:
        out += class_record("CQVModVer", 8) + archive_text(CLIENT_INFO)
    if schema >= 4:
        out += struct.pack("<I", 0)
    if schema >= 5:
        out += archive_text("client-cert")
    if schema >= 6:
        out += archive_text("reserved")
    if schema >= 7:
        out += struct.pack("<I", 2)
    if schema >= 8:
        out += archive_text("connected")
    return out


def configuration_seeds():
    printer = class_record("CPrinterInfo", 1) + printer_record(1, 1, "PCL5,Example Laser", "Office")
    return {
        "schema-8": configuration_archive(),
        "schema-8-printer": configuration_archive(printers=printer, printer_count=1),
        "schema-1": configuration_archive(schema=1),
        "schema-3": configuration_archive(schema=3),
    }


def resource_seeds():
    def library(resources):
        texts = b""
        entries = []
        base = 24 + 16 * len(resources)
        for rtype, name, data in resources:
            t = base + len(texts)
            texts += struct.pack("<H", len(rtype)) + utf16(rtype)
            n = base + len(texts)
            texts += struct.pack("<H", len(name)) + utf16(name)
            d = base + len(texts)
            texts += data
            entries.append(struct.pack("<IIII", t, n, d, len(data)))
        size = base + len(texts)
        image = b"ORVRSRC\x1a" + struct.pack("<IIII", 1, len(resources), size, 0) + b"".join(entries) + texts
        crc = zlib.crc32(image) & 0xFFFFFFFF
        return image[:20] + struct.pack("<I", crc) + image[24:]
    version = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10000, 0, 0x10000, 0, 0x3F, 0, 0x40004, 2, 0, 0, 0)
    with open(os.path.join(ROOT, "resources", "PTDatabase.xml"), "rb") as f:
        database = f.read()
    return {
        "version": library([("#16", "#1", version)]),
        "database": library([("XML", "PTDATABASE", zlib.compress(database)), ("#6", "#7", utf16("text"))]),
        "empty": library([]),
    }


def ptdatabase_seeds():
    with open(os.path.join(ROOT, "resources", "PTDatabase.xml"), "rb") as f:
        database = f.read()
    return {"database": database, "database-utf16": b"\xff\xfe" + database.decode("utf-8").encode("utf-16-le")}


def ptstorage_seeds():
    with open(os.path.join(ROOT, "resources", "PTDatabase.xml"), "rb") as f:
        database = f.read()
    packed = struct.pack("<I", len(database)) + zlib.compress(database)
    return {
        "plain": struct.pack("<I", 0) + database,
        "compressed": struct.pack("<I", 1) + packed + b"\0" * 3,
        "enciphered": struct.pack("<I", 2) + database[:64],
        "wide": struct.pack("<I", 0) + b"\xff\xfe" + database.decode("utf-8").encode("utf-16-le")[:200] + b"\0\0",
    }


def session_frame_seeds():
    def query(echo, info_class):
        return struct.pack("<H", 8) + bytes([0x10, echo]) + struct.pack("<H", 1) + bytes([0x08, info_class])

    def pieces(*parts):
        return b"".join(bytes([len(p)]) + p for p in parts)
    q = query(4, 10)
    longq = b"\xff\xff" + struct.pack("<I", 12) + bytes([0x10, 5]) + struct.pack("<H", 1) + bytes([0x08, 10])
    return {
        "query": pieces(q),
        "query-in-pieces": pieces(q[:3], q[3:]),
        "long-form": pieces(longq),
        "two-queries": pieces(q + query(5, 3)),
        "declared-too-short": pieces(struct.pack("<H", 3) + b"\x10\x00"),
    }


def channel_seeds():
    def piece(control, data):
        return bytes([control, len(data)]) + data
    return {
        "open-data-close": piece(0, b"\x01") + piece(4, b"\x03" + b"\x00" * 4) + piece(2, b"\x00\x01") +
                           piece(4, b"\x03abc") + piece(0, b"\x02"),
        "request-channel": piece(1, struct.pack("<H", 8) + b"\x10\x04\x01\x00\x08\x0a") + piece(7, b"reply") +
                           piece(5, b""),
        "data-before-open": piece(0, b"\x03xyz") + piece(4, b""),
    }


def cloud_seeds():
    return {
        "token": b"\x00" + b'{"access_token":"AT-123","refresh_token":"RT-456","expires_in":3600,"token_type":"bearer"}',
        "nested": b"\x00" + b'{"access_token":"a","refresh_token":"b","expires_in":-5,"x":[{"access_token":"c"}]}',
        "refused": b"\x01" + b'{"error":"invalid_grant","refresh_token":"RT"}',
        "not-json": b"\x00" + b"refresh_token=abc&access_token=def",
        "proxy": b"\x00" + b"http://user:p%40ss@proxy.example:8080",
    }


def winhttp_seeds():
    token = b'{"access_token":"AT","refresh_token":"RT","expires_in":3600}'
    return {
        "length": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(token) + token,
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
        "to-close": b"HTTP/1.0 400 Bad Request\r\n\r\n{\"error\":\"invalid_grant\"}",
        "no-body": b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
        "url": b"https://user:p%40ss@accounts.example:8443/oauth/access_token/?a=b#c",
    }


def proto_seeds():
    h = ps.command_header
    pid = 1
    job = b"".join(ps.job_steps(pid, [b"%!PS\n" * 20, b"showpage\n"]))
    legacy = b"".join(ps.job_steps(pid, [b"data"], command=ps.CMD_SEND_PRINT_DATA_COMPR))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        # A fixed time stamp, so the seed is the same each time it is written.
        z.writestr(zipfile.ZipInfo("report.txt", date_time=(2026, 1, 1, 0, 0, 0)), "Hello\r\n" * 10)
    archive = buffer.getvalue()
    message = h(0, 3, length=5, parameter=2) + b"hello"
    configuration = h(0, 241) + configuration_archive()
    whole = b"\xff\x01"
    return {
        "printer-id-list": whole + h(0, 2),
        "wide-printer-id-list": whole + h(0, 14),
        "packet-size": whole + h(0, 8),
        "job-13": whole + job,
        "job-13-small-pieces": b"\x00\x01" + job,
        "job-7": whole + legacy,
        "job-13-v2-header": whole + h(pid, 13) + ps.job_header(utf8_user="\u00e4", utf8_document="d") +
                            ps.packet(0, b"x"),
        "file-1": whole + h(pid, 1, length=len(archive)) + archive,
        "file-1-v1": whole + h(pid, 1, length=0, parameter=len(archive), version=1) + archive,
        "message": whole + message,
        "printer-props": whole + h(pid, 17, parameter=0x3FE),
        "printer-status": whole + h(pid, 20),
        "get-configuration": whole + h(0, 240),
        "put-configuration": whole + configuration,
        "re-read": whole + h(0, 242, parameter=1),
        "revision": whole + h(0, 19),
        "http": whole + b"GET / HTTP/1.1\r\nHost: printer\r\nUser-Agent: probe\r\n\r\n",
        "tls-without-tls": whole + h(0, 16) + b"\x16\x03\x01\x00\x05hello",
        "unknown": whole + h(0, 99) + h(0, 0, version=3),
    }


def tls_seeds():
    # Flags: bit 1 TLS 1.3, bit 2 the stream as records the peer made itself (else each piece is the
    # plain text of one record the test server encrypts).
    seeds = {}
    for name, data in proto_seeds().items():
        if name in ("http", "tls-without-tls"):
            continue
        seeds[name + "-tls13"] = bytes([data[0], data[1] | 2]) + data[2:]
    for name in ("printer-id-list", "job-13", "printer-props", "put-configuration"):
        data = proto_seeds()[name]
        seeds[name + "-tls12"] = bytes([data[0], data[1] & ~2 & 0xFF]) + data[2:]
    seeds["tls-again"] = b"\xff\x03" + ps.command_header(0, 16) + ps.command_header(0, 8)
    records = {
        "application-data": b"\x17\x03\x03\x00\x20" + bytes(range(32)),
        "alert": b"\x15\x03\x03\x00\x02\x01\x00",
        "cipher-change": b"\x14\x03\x03\x00\x01\x01",
        "overlong": b"\x17\x03\x03\x48\x01" + b"\x00" * 64,
        "cut-short": b"\x17\x03\x03\x01\x00" + b"\xaa" * 7,
        "empty": b"\x17\x03\x03\x00\x00",
    }
    for name, record in records.items():
        seeds["raw-" + name] = b"\xff\x07" + record
        seeds["raw-" + name + "-tls12"] = b"\x00\x05" + record
    return seeds


def main():
    targets = {
        "xml": xml_seeds(), "regfile": reg_seeds(), "params": params_seeds(), "property_blob": property_seeds(),
        "archive_modver": modver_seeds(), "archive_config": configuration_seeds(), "archive_printers": printer_archive_seeds(),
        "resource_library": resource_seeds(), "ptdatabase": ptdatabase_seeds(), "ptstorage": ptstorage_seeds(),
        "session_frames": session_frame_seeds(), "channel_packets": channel_seeds(), "cloud_answers": cloud_seeds(), "winhttp": winhttp_seeds(),
        "proto": proto_seeds(), "tls": tls_seeds(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
