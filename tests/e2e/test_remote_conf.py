"""Orv32svc as a configuration client sees it: command 240 gives the running configuration as an
archive, which this peer reads from the archive's documented layout; command 241 sends it back with
one value changed, and the registry shows the change; a peer that is not the local computer and not
listed in RmtConf is refused, and so is a process of this computer whose user is not an administrator
(root or the group lpadmin) unless RmtConf lists 127.0.0.1."""

import os
import re
import socket
import struct

import harness
import print_server as ps
from print_server import ArchiveReader, command_header, recv_exact


PRINTER = "E2E Config Printer"
DRIVER = "E2E Driver"


# The top CMakeLists.txt gives the program its version.
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

NOBODY = 65534


def build_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake.read()).group(1)


# Item 4 of the configuration's data: the class record (20 bytes) and three words stand before it.
BANDWIDTH_OFFSET = 20 + 3 * 4


class RemoteConfTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer(PRINTER, DRIVER)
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

        exported = self.reg.export_text(harness.CLIENT_KEY, self.state_dir)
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
                with socket.create_connection(("127.0.0.1", self.port), timeout=harness.GIVE_UP) as sock:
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
        self.reg.run("set", harness.CLIENT_KEY, "RmtConf", "REG_MULTI_SZ", "192.0.2.7\\0127.0.0.1")
        service = self.start_service()
        service.wait_ready()
        self.assertEqual(self.other_users_answer(command_header(0, 240)), b"\x00\x01", "start byte, then accepted")
        self.assertEqual(service.stop(), 0)

    def test_refuses_a_peer_that_is_not_the_local_computer(self):
        service = self.start_service()
        service.wait_ready()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.settimeout(harness.GIVE_UP)
        # Another loopback address is not the local computer's 127.0.0.1 and not listed in RmtConf.
        sock.bind(("127.0.0.2", 0))
        sock.connect(("127.0.0.1", self.port))
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 240))
        self.assertEqual(recv_exact(sock, 1), b"\x03", "refused")
        self.assertTrue(ps.closed_by_peer(sock), "nothing follows the refusal")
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
        exported = self.reg.export_text(harness.CLIENT_KEY, self.state_dir)
        self.assertIn('"Bandwidth"=dword:0000fa00', exported)
        self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    harness.main()
