"""Orv32svc as a configuration client sees it: command 240 gives the running configuration as an
archive, which this peer reads from the archive's documented layout; command 241 sends it back with
one value changed, and the registry shows the change; a peer that is not the local computer and not
listed in RmtConf is refused, and so is a process of this computer whose user is not an administrator
(root or the group lpadmin) unless RmtConf lists 127.0.0.1."""

import os
import re
import socket
import struct

import orvsupport
from orvsupport import command_header, recv_exact


PRINTER = "E2E Config Printer"
DRIVER = "E2E Driver"


class ArchiveReader:
    """Reads a configuration archive from a socket, keeping every byte it read."""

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


# The top CMakeLists.txt gives the program its version.
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

NOBODY = 65534


def build_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake.read()).group(1)


# Item 4 of the configuration's data: the class record (20 bytes) and three words stand before it.
BANDWIDTH_OFFSET = 20 + 3 * 4


class RemoteConfTest(orvsupport.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = os.path.join(self.state_dir, "output")
        os.mkdir(self.output_dir)
        self.reg.import_text(orvsupport.directory_printer_reg(PRINTER, DRIVER, self.output_dir), self.state_dir)
        self.reg.set_dword("Bandwidth", 64000)

    def get_configuration(self, sock):
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 240))
        self.assertEqual(recv_exact(sock, 1), b"\x01", "the command's acknowledgement")
        reader = ArchiveReader(sock)
        return reader.configuration(), bytes(reader.raw)

    def test_reads_and_writes_the_configuration(self):
        service = self.start_service()
        service.wait_ready()
        values, raw = self.get_configuration(self.connect())
        self.assertEqual(values["Port"], self.port)
        self.assertEqual(values["Bandwidth"], 64000)
        self.assertEqual(values["filler99"], 99)
        self.assertEqual([r[1] for r in values["printer_records"]], [PRINTER])

        changed = bytearray(raw)
        changed[BANDWIDTH_OFFSET:BANDWIDTH_OFFSET + 4] = struct.pack("<I", 256000)
        sock = self.connect()
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 241))
        self.assertEqual(recv_exact(sock, 1), b"\x01", "the command's acknowledgement")
        sock.sendall(bytes(changed))
        self.assertEqual(recv_exact(sock, 4), struct.pack("<I", 1), "the save's result")

        exported = self.reg.export_text(orvsupport.CLIENT_KEY, self.state_dir)
        self.assertIn('"Bandwidth"=dword:0003e800', exported)
        again, _ = self.get_configuration(self.connect())
        self.assertEqual(again["Bandwidth"], 256000)
        self.assertEqual([r[1] for r in again["printer_records"]], [PRINTER])
        self.assertEqual(service.stop(), 0)

    def test_the_archive_carries_the_programs_version(self):
        service = self.start_service()
        service.wait_ready()
        values, _ = self.get_configuration(self.connect())
        client = re.search(r"<VerClient32>(.*?)</VerClient32>", values["modules"])
        self.assertIsNotNone(client, values["modules"])
        self.assertEqual(client.group(1), build_version())
        self.assertEqual(service.stop(), 0)

    def other_users_answer(self, request):
        """The start byte and the one byte that answers the request, as a process of user nobody on
        this computer receives them from 127.0.0.1."""
        reading, writing = os.pipe()
        child = os.fork()
        if child == 0:
            code = 1
            try:
                os.close(reading)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                with socket.create_connection(("127.0.0.1", self.port), timeout=orvsupport.GIVE_UP) as sock:
                    start = recv_exact(sock, 1)
                    sock.sendall(request)
                    os.write(writing, start + recv_exact(sock, 1))
                code = 0
            finally:
                os._exit(code)
        os.close(writing)
        with os.fdopen(reading, "rb") as answer:
            received = answer.read()
        _, status = os.waitpid(child, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the other user's peer failed")
        return received

    def test_refuses_another_users_process_on_this_computer(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another user needs root to start")
        service = self.start_service()
        service.wait_ready()
        for name, command, parameter in (("get", 240, 0), ("put", 241, 0), ("reread printers", 242, 2)):
            with self.subTest(name):
                self.assertEqual(self.other_users_answer(command_header(0, command, parameter=parameter)),
                                 b"\x00\x03", "start byte, then refused")
        # The same request from this (root's) process.
        values, _ = self.get_configuration(self.connect())
        self.assertEqual(values["Bandwidth"], 64000)
        self.assertTrue("not taken for an administrator" in self.trace(), "the refusal's reason is traced")
        self.assertEqual(service.stop(), 0)

    def test_another_user_may_configure_when_rmtconf_lists_the_loopback_address(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another user needs root to start")
        self.reg.run("set", orvsupport.CLIENT_KEY, "RmtConf", "REG_MULTI_SZ", "192.0.2.7\\0127.0.0.1")
        service = self.start_service()
        service.wait_ready()
        self.assertEqual(self.other_users_answer(command_header(0, 240)), b"\x00\x01", "start byte, then accepted")
        self.assertEqual(service.stop(), 0)

    def test_refuses_a_peer_that_is_not_the_local_computer(self):
        service = self.start_service()
        service.wait_ready()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.settimeout(orvsupport.GIVE_UP)
        # Another loopback address is not the local computer's 127.0.0.1 and not listed in RmtConf.
        sock.bind(("127.0.0.2", 0))
        sock.connect(("127.0.0.1", self.port))
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 240))
        self.assertEqual(recv_exact(sock, 1), b"\x03", "refused")
        self.assertTrue(orvsupport.closed_by_peer(sock), "nothing follows the refusal")
        self.assertEqual(service.stop(), 0)

    def test_a_cut_archive_changes_nothing(self):
        service = self.start_service()
        service.wait_ready()
        _, raw = self.get_configuration(self.connect())
        changed = bytearray(raw)
        changed[BANDWIDTH_OFFSET:BANDWIDTH_OFFSET + 4] = struct.pack("<I", 256000)
        sock = self.connect()
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 241))
        self.assertEqual(recv_exact(sock, 1), b"\x01", "the command's acknowledgement")
        sock.sendall(bytes(changed[:len(changed) // 2]))
        sock.close()
        again, _ = self.get_configuration(self.connect())
        self.assertEqual(again["Bandwidth"], 64000)
        exported = self.reg.export_text(orvsupport.CLIENT_KEY, self.state_dir)
        self.assertIn('"Bandwidth"=dword:0000fa00', exported)
        self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    orvsupport.main()
