"""Orv32svc after a configuration client sent it a changed configuration (command 241): a new Port
moves its listeners there once the answer is out; a new connection server makes it build its pooled
connections again, towards the new server, while a change of ConnKeepAlive alone leaves the pooled
connections as they are. The archive is read and patched from its documented layout."""

import socket
import struct

import harness
import print_server as ps
from print_server import ArchiveReader, command_header, recv_exact
from harness import wait_until

PRINTER = "E2E Changes Printer"
DRIVER = "E2E Changes Driver"
UID = 0x01020304
KEY = 0xA1B2C3D4

# The configuration's class record (20 bytes), then its words: Port is the ninth.
PORT_OFFSET = 20 + 8 * 4


class ConnInfoPlaces:
    """Where the connection settings stand in a configuration archive: after the class name
    "CQVConnInfo", ConnMode (4 bytes), the ConnServer text, then ConnPort, ConnAuthKey, ConnUID,
    ConnWait and ConnKeepAlive (4 bytes each)."""

    def __init__(self, raw):
        name = raw.index(b"CQVConnInfo") + len("CQVConnInfo")
        text = name + 4
        assert raw[text:text + 3] == b"\xff\xfe\xff", "a short wide text"
        length = raw[text + 3]
        self.server = (text + 4, text + 4 + 2 * length)
        keep_alive = self.server[1] + 4 * 4
        self.keep_alive = (keep_alive, keep_alive + 4)


class RemoteConfChangesTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer(PRINTER, DRIVER)

    def open_command(self, command, port=None):
        sock = self.connect(port)
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, command))
        self.assertEqual(recv_exact(sock, 1), b"\x01", "the command's acknowledgement")
        return sock

    def get_configuration(self):
        reader = ArchiveReader(self.open_command(240))
        return reader.configuration(), bytes(reader.raw)

    def put_configuration(self, archive):
        """Command 241; the four bytes of the answer."""
        sock = self.open_command(241)
        sock.sendall(archive)
        return recv_exact(sock, 4)

    def listens(self, port):
        """Whether a connection to the port gets the start byte."""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=harness.GIVE_UP) as sock:
                return recv_exact(sock, 1) == b"\x00"
        except ConnectionRefusedError:
            return False

    def test_a_changed_port_moves_the_listeners_after_the_answer(self):
        service = self.start_service()
        service.wait_ready()
        values, raw = self.get_configuration()
        self.assertEqual(values["Port"], self.port)
        new_port = harness.free_port()
        changed = bytearray(raw)
        changed[PORT_OFFSET:PORT_OFFSET + 4] = struct.pack("<I", new_port)
        self.assertEqual(self.put_configuration(bytes(changed)), struct.pack("<I", 1), "the save's result")

        # The listeners move once the answer is out, so the first tries may come too early.
        self.assertTrue(wait_until(lambda: self.listens(new_port)), "a listener on the new port\n" + self.trace()[-3000:])
        with self.assertRaises(ConnectionRefusedError, msg="nobody listens on the old port"):
            socket.create_connection(("127.0.0.1", self.port), timeout=harness.GIVE_UP).close()
        exported = self.reg.export_text(harness.CLIENT_KEY, self.state_dir)
        self.assertIn('"Port"=dword:%08x' % new_port, exported)
        self.assertEqual(service.stop(), 0)

    def test_connection_settings_rebuild_the_pool_only_when_they_differ(self):
        cases = [
            # what, the place in the archive, its new bytes, whether the pool is built again
            ("keep-alive only", "keep_alive", struct.pack("<I", 600), False),
            ("another server", "server", "127.0.0.2".encode("utf-16-le"), True),
        ]
        for what, place, new_bytes, rebuilt in cases:
            with self.subTest(what):
                # Each case has a service of its own on a port of its own.
                self.port = harness.free_port()
                self.reg.set_dword("Port", self.port)
                self.check_connection_change(place, new_bytes, rebuilt)

    def check_connection_change(self, place, new_bytes, rebuilt):
        pooled = []

        def accept(registration, sock):
            sock.sendall(b"\x01")
            recv_exact(sock, 1, timeout=10)  # the start byte
            pooled.append(sock)

        first = ps.FakeConnectionService(accept)
        self.addCleanup(first.close)
        second = ps.FakeConnectionService(accept, port=first.port, host="127.0.0.2")
        self.addCleanup(second.close)
        for name, value in (("ConnMode", 1), ("ConnPort", first.port), ("ConnUID", UID), ("ConnAuthKey", KEY),
                            ("ConnKeepAlive", 0), ("ConnWait", 2), ("MinConnectionCount", 1)):
            self.reg.set_dword(name, value)
        self.reg.set_string("ConnServer", "127.0.0.1")
        service = self.start_service()
        self.addCleanup(service.close)
        service.wait_ready()
        self.assertTrue(first.wait_registrations(1), "the pool connects to the first server")
        self.assertTrue(wait_until(lambda: len(pooled) == 1), "the pooled connection started")

        values, raw = self.get_configuration()
        self.assertEqual((values["ConnServer"], values["ConnKeepAlive"]), ("127.0.0.1", 0))
        changed = bytearray(raw)
        start, end = getattr(ConnInfoPlaces(raw), place)
        self.assertEqual(end - start, len(new_bytes))
        changed[start:end] = new_bytes
        self.assertEqual(self.put_configuration(bytes(changed)), struct.pack("<I", 1), "the save's result")
        # The service rebuilds, if at all, before it serves the next request. (ConnKeepAlive is read
        # from the machine's key only and not saved, so the reload after the save brings its old value
        # back.)
        again, _ = self.get_configuration()
        self.assertEqual(again["ConnServer"], "127.0.0.2" if rebuilt else "127.0.0.1")

        if rebuilt:
            self.assertTrue(second.wait_registrations(1), "the pool connects to the new server")
            self.assertTrue(ps.closed_by_peer(pooled[0]), "the old pooled connection is closed")
        else:
            pooled[0].setblocking(False)
            with self.assertRaises(BlockingIOError, msg="the pooled connection stays open and quiet"):
                pooled[0].recv(1)
            self.assertEqual(len(first.registrations), 1, "no new connection")
            self.assertEqual(len(second.registrations), 0)
        self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    harness.main()
