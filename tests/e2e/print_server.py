"""A test print server: it speaks the print protocol to the service the way a print server does,
building every byte itself from the protocol's documented layout (little-endian integers):

  command header (36 bytes)  20 bytes printer ID as ASCII decimal, NUL-padded; u32 version; u32 command;
                             u32 Length (version 1: OrigLength); u32 parameter (version 1: CompLength)
  job header (JOBINFO)       u16 total length, u16 flags, u16 offsets of user, document, client, domain
                             (from the header's first byte, 0 = none), then the NUL-terminated texts in
                             the local code page (1252); JOBINFO_V2 adds u16 offsets of the UTF-8 user
                             and document names (a user offset of 13 or more marks the second form)
  packet header (10 bytes)   u16 sequence number (0 = last packet), u32 compressed size, u32 original
                             size; then the zlib stream
  acknowledgement            one byte: 0 error, 1 accepted, 3 rejected, 4 cancelled

Standard library only; nothing of the service's code is used.
"""

import socket
import struct
import zlib

CMD_SEND_DRUCKDATA = 1
CMD_GET_PRINTER_ID_LIST = 2
CMD_SEND_PRINT_DATA_COMPR = 7
CMD_QUERY_PK_SIZE = 8
CMD_SEND_PRINT_DATA_COMPREX = 13

ACK_ERROR = 0
ACK_OK = 1
ACK_REJECT = 3
ACK_CANCELED = 4


def command_header(printer_id, command, length=0, parameter=0, version=2):
    ident = str(printer_id).encode("ascii")
    assert len(ident) <= 20
    return ident.ljust(20, b"\0") + struct.pack("<IIII", version, command, length, parameter)


def job_header(user="alice", document="report", flags=0, utf8_user=None, utf8_document=None):
    """JOBINFO, or JOBINFO_V2 when a UTF-8 name is given."""
    v2 = utf8_user is not None or utf8_document is not None
    fixed = 16 if v2 else 12
    texts = b""

    def place(raw):
        nonlocal texts
        offset = fixed + len(texts)
        texts += raw + b"\0"
        return offset

    user_at = place(user.encode("cp1252"))
    document_at = place(document.encode("cp1252"))
    fields = [flags, user_at, document_at, 0, 0]
    if v2:
        fields += [place((utf8_user or "").encode("utf-8")), place((utf8_document or "").encode("utf-8"))]
    length = fixed + len(texts)
    return struct.pack("<H", length) + struct.pack("<%dH" % len(fields), *fields) + texts


def packet(sequence, data, level=6):
    compressed = zlib.compress(data, level)
    return struct.pack("<HII", sequence, len(compressed), len(data)) + compressed


def packets(data, size):
    """The job's data in packets of `size` uncompressed bytes; the last has sequence number 0."""
    pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    return [packet(0 if i == len(pieces) - 1 else (i % 65535) + 1, piece) for i, piece in enumerate(pieces)]


class Connection:
    """One print connection to the service."""

    def __init__(self, port, host="127.0.0.1", timeout=60):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.start_byte = self.read(1)[0]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("the service closed the connection after %d of %d bytes" % (len(data), count))
            data += chunk
        return data

    def ack(self):
        return self.read(1)[0]

    def cut(self):
        """Closes at once, without waiting for anything queued (RST where the system allows)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def printer_ids(port):
    """name -> printer ID, from the printer-ID list (command 2, UTF-8 entries)."""
    with Connection(port) as c:
        c.send(command_header(0, CMD_GET_PRINTER_ID_LIST))
        assert c.ack() == ACK_OK
        size, = struct.unpack("<I", c.read(4))
        body = c.read(size)
    count, _default = struct.unpack_from("<HH", body, 0)
    at = 4
    result = {}
    for _ in range(count):
        ident = body[at:at + 12].split(b"\0")[0].decode("ascii")
        variable, = struct.unpack_from("<H", body, at + 20)
        strings = body[at + 22:at + 22 + variable].split(b"\0")
        result[strings[0].decode("utf-8")] = int(ident)
        at += 22 + variable
    return result


def packet_size(port):
    with Connection(port) as c:
        c.send(command_header(0, CMD_QUERY_PK_SIZE))
        assert c.ack() == ACK_OK
        value, = struct.unpack("<I", c.read(4))
    return value


def send_job(port, printer_id, data, packet_bytes=65536, header=None, command=CMD_SEND_PRINT_DATA_COMPREX):
    """A whole job; the acknowledgements received, in order (the job header's first for command 13)."""
    acks = []
    with Connection(port) as c:
        c.send(command_header(printer_id, command))
        if c.ack() != ACK_OK:
            raise AssertionError("command refused")
        if command == CMD_SEND_PRINT_DATA_COMPREX:
            c.send(header if header is not None else job_header())
            acks.append(c.ack())
            if acks[-1] != ACK_OK:
                return acks
        for p in packets(data, packet_bytes):
            c.send(p)
            acks.append(c.ack())
            if acks[-1] != ACK_OK:
                break
    return acks


def send_file(port, printer_id, archive, version=2, announced=None):
    """Command 1: the zip archive; the peer closes after the last acknowledgement."""
    length = len(archive) if announced is None else announced
    with Connection(port) as c:
        if version == 2:
            c.send(command_header(printer_id, CMD_SEND_DRUCKDATA, length=length, version=2))
        else:
            c.send(command_header(printer_id, CMD_SEND_DRUCKDATA, length=0, parameter=length, version=1))
        first = c.ack()
        if first != ACK_OK:
            return [first]
        c.send(archive)
        return [first, c.ack()]
