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

It also holds the other peers' bytes: the printer-ID list read from a socket, the configuration
archive read by its layout, and a fake connection service that takes each registration. Every test
builds and reads the wire through this module.

Standard library only; nothing of the service's code is used.
"""

import socket
import struct
import threading
import time
import zlib

CMD_SEND_DRUCKDATA = 1
CMD_GET_PRINTER_ID_LIST = 2
CMD_SEND_PRINT_DATA_COMPR = 7
CMD_QUERY_PK_SIZE = 8
CMD_QUERY_BAND_WIDTH = 9
CMD_SEND_PRINT_DATA_COMPREX = 13

ACK_ERROR = 0
ACK_OK = 1
ACK_TEMP_REJECT = 2
ACK_REJECT = 3
ACK_CANCELED = 4

# Only keeps a broken test from hanging; no test measures against it.
GIVE_UP = 30.0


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


def devmode_block(size=220, driver_extra=0, options=None):
    """An EMF stream's DEVMODE block: type 2, u32 block length (its 5 header bytes included), then a
    DEVMODE of `size` bytes with dmSize 220 (u16 at 68) and dmDriverExtra (u16 at 70); with `options`
    the driver part ends in "QVPD" and a u32 of option bits."""
    devmode = bytearray(size)
    struct.pack_into("<HH", devmode, 68, 220, driver_extra)
    if options is not None:
        end = 220 + driver_extra
        devmode[end - 8:end] = b"QVPD" + struct.pack("<I", options)
    return bytes([2]) + struct.pack("<I", 5 + size) + bytes(devmode)


def emf_stream(emf_data, devmode=None):
    """The uncompressed data of an EMF job (job-header flag 1): 5 leading bytes that are no block,
    an optional DEVMODE block, then the EMF data, whose first byte is 0 (the block type that begins
    it) and all of which goes to the preview component."""
    assert emf_data[:1] == b"\0"
    return bytes(5) + (devmode or b"") + emf_data


def numbered_packets(pieces):
    """A packet for each piece of data, numbered from 1; the last has sequence number 0."""
    return [packet(0 if i == len(pieces) - 1 else (i % 65535) + 1, piece) for i, piece in enumerate(pieces)]


def split(data, size):
    """The job's data in pieces of `size` bytes (one empty piece for no data)."""
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def packets(data, size):
    """The job's data in packets of `size` uncompressed bytes; the last has sequence number 0."""
    return numbered_packets(split(data, size))


def job_steps(printer_id, pieces, header=None, command=CMD_SEND_PRINT_DATA_COMPREX):
    """What a print server sends for a job, each step answered by one acknowledgement: the command
    header, the job header (command 13 only), then a packet for each piece."""
    steps = [command_header(printer_id, command)]
    if command == CMD_SEND_PRINT_DATA_COMPREX:
        steps.append(job_header() if header is None else header)
    return steps + numbered_packets(pieces)


def recv_exact(sock, count, timeout=GIVE_UP):
    """Exactly `count` bytes, or what came before the peer closed or the time ran out."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            piece = sock.recv(count - len(data))
        except socket.timeout:
            break
        except OSError:
            break
        if not piece:
            break
        data += piece
    return data


def read_exact(sock, count):
    """Exactly `count` bytes; EOFError when the peer closes before (the socket's own timeout raises)."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the service closed the connection after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def closed_by_peer(sock, timeout=GIVE_UP):
    """Whether the peer ends the stream within the time (bytes before the end are read and dropped)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            piece = sock.recv(4096)
        except socket.timeout:
            return False
        except OSError:
            return True
        if not piece:
            return True


def job_answers(sock, printer_id, pieces, header=None, command=CMD_SEND_PRINT_DATA_COMPREX, timeout=GIVE_UP):
    """A job on a socket whose start byte was read (`job_steps`); the acknowledgements as one-byte
    strings, up to the first that is not ACK_OK (an empty one where none came in time)."""
    answers = []
    for step in job_steps(printer_id, pieces, header, command):
        sock.sendall(step)
        answers.append(recv_exact(sock, 1, timeout))
        if answers[-1] != bytes([ACK_OK]):
            break
    return answers


def job_acks(sock, printer_id, pieces, header=None, command=CMD_SEND_PRINT_DATA_COMPREX):
    """As `job_answers`, with blocking reads: the acknowledgements as numbers; EOFError when the peer
    closes before one."""
    acks = []
    for step in job_steps(printer_id, pieces, header, command):
        sock.sendall(step)
        acks.append(read_exact(sock, 1)[0])
        if acks[-1] != ACK_OK:
            break
    return acks


def parse_printer_id_list(sock):
    """Reads an UTF-8 printer-ID list: u32 size of what follows, u16 entry count, u16 default ID, then
    entries of a 12-byte ID text, an 8-byte class, a u16 size and that many bytes of NUL-ended texts
    (name, driver, empty, vendor, empty)."""
    head = recv_exact(sock, 8)
    if len(head) != 8:
        raise AssertionError("printer-ID list header cut short: %r" % head)
    size, count, default = struct.unpack("<IHH", head)
    body = recv_exact(sock, size - 4)
    if len(body) != size - 4:
        raise AssertionError("printer-ID list cut short")
    entries = []
    at = 0
    for _ in range(count):
        printer_id = body[at:at + 12].split(b"\0")[0].decode("ascii")
        printer_class = body[at + 12:at + 20].split(b"\0")[0].decode("utf-8")
        (variable,) = struct.unpack("<H", body[at + 20:at + 22])
        texts = body[at + 22:at + 22 + variable].split(b"\0")
        entries.append({"id": int(printer_id), "class": printer_class,
                        "name": texts[0].decode("utf-8"), "driver": texts[1].decode("utf-8")})
        at += 22 + variable
    if at != len(body):
        raise AssertionError("printer-ID list has %d bytes after its entries" % (len(body) - at))
    return default, entries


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
        return read_exact(self.sock, count)

    def ack(self):
        return self.read(1)[0]

    def cut(self):
        """Closes at once, without waiting for anything queued (RST where the system allows)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def parse_id_list(data, wide):
    """The printer names of a printer-ID list (u32 size of what follows, u16 count, u16 default, then
    the entries: a 12-byte ID text and an 8-byte class (UTF-8 form) or a u16 ID and a 16-byte class
    (UTF-16 form), a u16 size, then that many bytes of NUL-ended texts, the name first)."""
    size, count, _default = struct.unpack_from("<IHH", data, 0)
    if size != len(data) - 4:
        raise AssertionError("the list says %d bytes follow, %d came" % (size, len(data) - 4))
    fixed, terminator, encoding = (20, b"\0\0", "utf-16-le") if wide else (22, b"\0", "utf-8")
    names = []
    at = 8
    for _ in range(count):
        variable, = struct.unpack_from("<H", data, at + fixed - 2)
        texts = data[at + fixed:at + fixed + variable]
        end = next(i for i in range(0, len(texts), len(terminator)) if texts[i:i + len(terminator)] == terminator)
        names.append(texts[:end].decode(encoding))
        at += fixed + variable
    if at != len(data):
        raise AssertionError("%d bytes after the entries" % (len(data) - at))
    return names


def printer_ids(port):
    """name -> printer ID, from the printer-ID list (command 2, UTF-8 entries)."""
    with Connection(port) as c:
        c.send(command_header(0, CMD_GET_PRINTER_ID_LIST))
        assert c.ack() == ACK_OK
        _, entries = parse_printer_id_list(c.sock)
    return {e["name"]: e["id"] for e in entries}


def configuration_value(port, command):
    """The u32 a configuration query (8 packet size, 9 bandwidth) answers after its acknowledgement."""
    with Connection(port) as c:
        c.send(command_header(0, command))
        assert c.ack() == ACK_OK
        value, = struct.unpack("<I", c.read(4))
    return value


def packet_size(port):
    return configuration_value(port, CMD_QUERY_PK_SIZE)


def bandwidth(port):
    return configuration_value(port, CMD_QUERY_BAND_WIDTH)


def send_job(port, printer_id, data, packet_bytes=65536, header=None, command=CMD_SEND_PRINT_DATA_COMPREX):
    """A whole job; the acknowledgements received, in order (the job header's first for command 13)."""
    with Connection(port) as c:
        acks = job_acks(c.sock, printer_id, split(data, packet_bytes), header, command)
    if acks[0] != ACK_OK:
        raise AssertionError("command refused")
    return acks[1:]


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


class ArchiveReader:
    """Reads a configuration archive (commands 240 and 241) from a socket by its layout, keeping every
    byte it read."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()
        self.classes = 0  # classes and objects seen, for the next index

    def take(self, count):
        data = recv_exact(self.sock, count)
        self.raw += data
        return data

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def text(self):
        assert self.take(1) == b"\xff", "a wide text starts with FF"
        assert self.u16() == 0xFFFE, "the wide mark"
        length = self.take(1)[0]
        if length == 0xFF:
            length = self.u16()
            if length == 0xFFFF:
                length = self.u32()
        return self.take(2 * length).decode("utf-16-le")

    def object_tag(self, expected_class):
        """The tag of an object; None for a null object. A new class is checked by name."""
        tag = self.u16()
        if tag == 0:
            return None
        if tag == 0xFFFF:
            self.u16()  # schema
            name = self.take(self.u16()).decode("ascii")
            assert name == expected_class, name
            self.classes += 2  # the class and the object
        else:
            assert tag & 0x8000, "a class already seen"
            self.classes += 1
        return tag

    def configuration(self):
        values = {}
        self.object_tag("CConfiguration")
        names = ["ackflags", "AdminOnly", "regerror", "Bandwidth", "BillingID", "PacketSize", "printers",
                 "externs", "Port", "StartDelay", "filler0", "TrashInterval", "DefaultState", "UseWDefault",
                 "filler99"]
        for name in names:
            values[name] = self.u32()
        values["SelectedPrinter"] = self.text()
        values["reserved"] = self.u32()
        values["printer_records"] = []
        for _ in range(values["printers"]):
            self.object_tag("CPrinterInfo")
            enabled, printer_id = self.u32(), self.u32()
            class_and_driver, name = self.text(), self.text()
            self.text(), self.text(), self.u32(), self.text(), self.text()
            values["printer_records"].append((printer_id, name, class_and_driver, enabled))
        values["classes"] = [self.text() for _ in range(self.u32())]
        self.object_tag("CQVConnInfo")
        values["ConnMode"] = self.u32()
        values["ConnServer"] = self.text()
        for name in ("ConnPort", "ConnAuthKey", "ConnUID", "ConnWait", "ConnKeepAlive"):
            values[name] = self.u32()
        if self.object_tag("CQVModVer") is not None:
            values["modules"] = self.text()
        values["SendProperties"] = self.u32()
        values["CertName"] = self.text()
        values["reserved_text"] = self.text()
        values["CertStore"] = self.u32()
        values["status"] = self.text()
        return values


class FakeConnectionService:
    """The connection service: listens on a port; for every connection the client opens, reads its
    8-byte registration and hands the socket to `on_registered` (registration bytes, socket) on a
    thread of its own. Connections and registrations are kept for the test to look at. Another loopback
    address as `host` lets two of them share a port; `port` 0 takes a free one."""

    def __init__(self, on_registered, port=0, host="127.0.0.1"):
        self.on_registered = on_registered
        self.host = host
        self.port = port
        self.registrations = []
        self.lock = threading.Condition()
        self.sockets = []
        self.listener = None
        self.thread = None
        self.running = False
        self.up()

    def up(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.host, self.port))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        self.running = True
        self.thread = threading.Thread(target=self._accept, args=(self.listener,), daemon=True)
        self.thread.start()

    def down(self):
        """Stops listening and drops every connection, as a service that went away."""
        self.running = False
        listener, self.listener = self.listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if self.thread is not None:
            self.thread.join(GIVE_UP)
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
            self.sockets = []

    def _accept(self, listener):
        while self.running:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        registration = recv_exact(sock, 8, timeout=10)
        with self.lock:
            self.registrations.append(registration)
            self.lock.notify_all()
        if len(registration) == 8:
            try:
                self.on_registered(registration, sock)
            except (OSError, AssertionError):
                # A connection cut by the client's stop while a behaviour still talked on it.
                pass

    def wait_registrations(self, count, timeout=GIVE_UP):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.registrations) >= count, timeout)

    def close(self):
        self.down()
