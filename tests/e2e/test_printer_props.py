"""Commands 17 and 20 against the running service: a printer's property blob (also for the default
printer, ID 0xFFFFFFFF) and its status record; and a printer added with regtool while the service
runs is in the next printer-ID list once the observation's quiet period of 6 s has passed."""

import struct
import time

import harness
import print_server as ps
from print_server import command_header, recv_exact


PRINTER = "E2E Props Printer"
ADDED = "E2E Added Printer"
DRIVER = "E2E Driver"
CMD_GET_PRINTER_PROPS = 17
CMD_GET_PRINTER_STATUS = 20
# The header carries the ID as text; 0xFFFFFFFF, the default printer, is "-1" there.
DEFAULT_PRINTER_ID = -1
# Comments, colour and every advanced option: the whole section form.
EVERYTHING = 0x3FA


class PrinterPropsTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer(PRINTER, DRIVER)
        # The configuration names the default printer itself.
        self.reg.import_text("\n".join([
            "Windows Registry Editor Version 5.00", "",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client]",
            '"UseWDefault"=dword:00000000',
            '"SelectedPrinter"="' + PRINTER + '"', ""]), self.state_dir)
        self.service = self.start_service()
        self.service.wait_ready()

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0)
        super().tearDown()

    def command(self, printer_id, command, parameter=0):
        sock = self.connect()
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(printer_id, command, parameter=parameter))
        return sock

    def printer_ids(self):
        sock = self.command(0, 2)
        self.assertEqual(recv_exact(sock, 1), b"\x01")
        _, entries = ps.parse_printer_id_list(sock)
        sock.close()
        return {e["name"]: e["id"] for e in entries}

    def properties(self, printer_id):
        sock = self.command(printer_id, CMD_GET_PRINTER_PROPS, EVERYTHING)
        ack = recv_exact(sock, 1)
        if ack != b"\x01":
            sock.close()
            return ack, None
        length, = struct.unpack("<I", recv_exact(sock, 4))
        body = recv_exact(sock, length)
        sock.close()
        return ack, body

    def test_properties_of_a_printer_and_of_the_default_printer(self):
        printer_id = self.printer_ids()[PRINTER]
        ack, body = self.properties(printer_id)
        self.assertEqual(ack, b"\x01")
        sections, = struct.unpack_from("<I", body, 0)
        self.assertEqual(sections, 6)
        # Section text is UTF-16LE lines; the printer's papers are among them.
        self.assertGreater(len(body), 12)

        ack, default_body = self.properties(DEFAULT_PRINTER_ID)
        self.assertEqual(ack, b"\x01", "the configuration's selected printer is the default printer")
        self.assertEqual(default_body, body)

        ack, _ = self.properties(printer_id + 1000)
        self.assertEqual(ack, b"\x05", "no properties for an unknown printer")

    def test_status_record_of_a_printer(self):
        printer_id = self.printer_ids()[PRINTER]
        sock = self.command(printer_id, CMD_GET_PRINTER_STATUS)
        self.assertEqual(recv_exact(sock, 1), b"\x01")
        record = recv_exact(sock, 14)
        sock.close()
        size, zero, low, high, end = struct.unpack("<HHIIH", record)
        self.assertEqual((size, zero, end), (14, 0, 0xFFFF))
        self.assertEqual((low, high), (0, 0))

        sock = self.command(printer_id + 1000, CMD_GET_PRINTER_STATUS)
        self.assertEqual(recv_exact(sock, 1), b"\x03")
        sock.close()

    def test_printer_added_while_running_appears_after_the_quiet_period(self):
        self.assertNotIn(ADDED, self.printer_ids())
        self.reg.import_text(harness.directory_printer_reg(ADDED, DRIVER, self.output_dir), self.state_dir)
        # The observer waits 6 s without a new report before it delivers; poll well beyond that.
        deadline = time.monotonic() + 60
        ids = {}
        while time.monotonic() < deadline:
            ids = self.printer_ids()
            if ADDED in ids:
                break
            time.sleep(0.5)
        self.assertIn(ADDED, ids)
        self.assertIn(PRINTER, ids)
        self.assertNotEqual(ids[ADDED], ids[PRINTER])


if __name__ == "__main__":
    harness.main()
