"""TLS on the print connection end to end: Orv32svc with a client certificate in its certificate store
and a trusted root, and a print server (Python's ssl module as the TLS server) that switches the
connection to TLS with command 16 and then sends a job encrypted. The printed file must be the job's
data byte for byte; a print server the service does not trust gets nothing printed. Answers larger than
one TLS record (the printer-ID lists, a property blob, the configuration) arrive whole.

Certificates and keys are made at run time with the openssl command-line tool.

    test_tls.py --orv32svc PATH --regtool PATH [--example-reg PATH] [--keep] [unittest options]
"""

import os
import shutil
import random
import ssl
import struct
import subprocess
import unittest
import zlib

import harness
import print_server as ps
from harness import EXAMPLE_PRINTER, Service, job_files, read, remove_jobs, wait_until
from print_server import ArchiveReader

CMD_START_ENCRYPTION = 16
CMD_GET_PRINTER_ID_LISTW = 14
CMD_GET_PRINTER_PROPS = 17
CMD_GET_CONV = 240
CLIENT_NAME = "Orvalis Print Client"
# Enough printers with long names that the printer-ID lists and the configuration exceed one TLS
# record (16 KiB), and a PPD file that makes the zipped-PPD form of a property blob exceed it as well.
MANY_PRINTERS = ["TLS printer %03d on the third floor, by the long corridor that leads to the archive rooms "
                 "and the meeting room with the view over the river and the old town" % i for i in range(100)]
PPD_BYTES = random.Random(16).randbytes(60000)
PRINTERS_KEY = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\"
# The property blob as the zipped PPD file.
ZIPPED_PPD = 0x001


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def many_printers_reg(path):
    """The many printers, of the example driver."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for name in MANY_PRINTERS:
        lines += ["[" + PRINTERS_KEY + name + "]", '"Name"="%s"' % name, '"Printer Driver"="Office Laser Driver"',
                  '"Port"="NUL:"', '"Datatype"="RAW"', '"Attributes"=dword:00000040', '"Status"=dword:00000000', ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return path


def make_identity(directory, stem, subject, ca=None):
    """A P-256 key and certificate "<stem>.key"/"<stem>.pem"; self-signed (an authority) without `ca`."""
    ext = os.path.join(directory, stem + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" if ca is None
                else "basicConstraints=CA:FALSE\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + subject, cwd=directory)
    signer = ["-signkey", stem + ".key"] if ca is None else ["-CA", ca + ".pem", "-CAkey", ca + ".key",
                                                             "-CAcreateserial"]
    openssl("x509", "-req", "-in", stem + ".csr", *signer, "-days", "30", "-extfile", ext, "-out", stem + ".pem",
            cwd=directory)
    return os.path.join(directory, stem + ".pem"), os.path.join(directory, stem + ".key")


class TlsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl tool makes the test certificates")
        cls.service = Service()
        state = cls.service.state
        cls.out = os.path.join(state, "out")
        os.mkdir(cls.out)
        work = os.path.join(state, "pki")
        os.mkdir(work)
        cls.ca_pem, _ = make_identity(work, "ca", "E2E Root")
        cls.server_pem, cls.server_key = make_identity(work, "server", "printserver", ca="ca")
        client_pem, client_key = make_identity(work, "client", CLIENT_NAME, ca="ca")
        cls.stranger_pem, cls.stranger_key = make_identity(work, "stranger", "printserver")

        # The service's stores: the authority among the user's trusted roots, its own certificate with
        # a key only it can read.
        root_store = os.path.join(state, "certstores", "CurrentUser", "ROOT")
        my_store = os.path.join(state, "certstores", "CurrentUser", "MY")
        os.makedirs(root_store)
        os.makedirs(my_store)
        shutil.copy(cls.ca_pem, os.path.join(root_store, "e2e-root.pem"))
        shutil.copy(client_pem, os.path.join(my_store, "client.pem"))
        shutil.copy(client_key, os.path.join(my_store, "client.key"))
        os.chmod(os.path.join(my_store, "client.key"), 0o600)

        ppd = os.path.join(state, "office-laser.ppd")
        with open(ppd, "wb") as f:
            f.write(PPD_BYTES)
        cls.service.start([("CertName", "REG_SZ", CLIENT_NAME), ("PPDFile", "REG_SZ", ppd)])
        cls.service.directory_printer(EXAMPLE_PRINTER, cls.out)
        cls.service.reg("import", many_printers_reg(os.path.join(state, "many.reg")))
        cls.service.run()
        cls.printer = ps.printer_ids(cls.service.port)[EXAMPLE_PRINTER]

    @classmethod
    def tearDownClass(cls):
        cls.service.finish()

    def setUp(self):
        remove_jobs(self.out)

    def server_context(self, pem, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        # The service must present the certificate its configuration names, from the authority.
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(self.ca_pem)
        return context

    def start_tls(self, connection, context):
        connection.send(ps.command_header(self.printer, CMD_START_ENCRYPTION))
        self.assertEqual(connection.ack(), ps.ACK_OK)
        return context.wrap_socket(connection.sock, server_side=True)

    read_exactly = staticmethod(ps.read_exact)

    def send_job(self, tls, data, packet_bytes):
        return ps.job_acks(tls, self.printer, ps.split(data, packet_bytes),
                           ps.job_header(user="alice", document="tls report"))

    def check_versions(self, version):
        context = self.server_context(self.server_pem, self.server_key)
        context.minimum_version = version
        context.maximum_version = version
        data = bytes((i * 7 + i // 251) % 256 for i in range(300000))
        with ps.Connection(self.service.port) as c:
            tls = self.start_tls(c, context)
            self.assertEqual(tls.getpeercert()["subject"], ((("commonName", CLIENT_NAME),),))
            acks = self.send_job(tls, data, 40000)
            tls.close()
        self.assertEqual(acks, [ps.ACK_OK] * len(acks))
        self.assertTrue(wait_until(lambda: len(job_files(self.out)) == 1, 60), self.service.output())
        self.assertEqual(read(job_files(self.out)[0]), data)

    def test_job_over_tls_1_3(self):
        self.check_versions(ssl.TLSVersion.TLSv1_3)

    def test_job_over_tls_1_2(self):
        self.check_versions(ssl.TLSVersion.TLSv1_2)

    def test_answers_larger_than_a_record_arrive_whole(self):
        every_printer = sorted(MANY_PRINTERS + [EXAMPLE_PRINTER])

        def sized(parse):
            """ack 1, then a u32 size and that many bytes: the whole answer and what it holds."""
            def read_answer(tls):
                self.assertEqual(self.read_exactly(tls, 1)[0], ps.ACK_OK)
                head = self.read_exactly(tls, 4)
                raw = head + self.read_exactly(tls, struct.unpack("<I", head)[0])
                return raw, parse(raw)
            return read_answer

        def zipped_ppd(blob):
            # u32 size, two zero u32, "QVPPD", the zlib stream of the file.
            self.assertEqual(blob[4:17], bytes(8) + b"QVPPD")
            return zlib.decompress(blob[17:])

        def configuration(tls):
            """ack 1, then the archive, read by its layout."""
            self.assertEqual(self.read_exactly(tls, 1)[0], ps.ACK_OK)
            reader = ArchiveReader(tls)
            values = reader.configuration()
            return bytes(reader.raw), sorted(r[1] for r in values["printer_records"])

        # name, command, option word, how the answer and what it holds are read, what it must hold
        commands = [
            ("printer-ID list", ps.CMD_GET_PRINTER_ID_LIST, 0, sized(lambda a: sorted(ps.parse_id_list(a, False))),
             every_printer),
            ("wide printer-ID list", CMD_GET_PRINTER_ID_LISTW, 0, sized(lambda a: sorted(ps.parse_id_list(a, True))),
             every_printer),
            ("zipped PPD property blob", CMD_GET_PRINTER_PROPS, ZIPPED_PPD, sized(zipped_ppd), PPD_BYTES),
            ("configuration", CMD_GET_CONV, 0, configuration, every_printer),
        ]
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for name, command, options, read_answer, expected in commands:
                with self.subTest(version=version.name, answer=name):
                    context = self.server_context(self.server_pem, self.server_key)
                    context.minimum_version = version
                    context.maximum_version = version
                    with ps.Connection(self.service.port) as c:
                        tls = self.start_tls(c, context)
                        tls.sendall(ps.command_header(self.printer, command, parameter=options))
                        raw, content = read_answer(tls)
                        tls.close()
                    self.assertGreater(len(raw), 16384, "more than one record")
                    self.assertEqual(content, expected)

    def test_untrusted_print_server_gets_nothing(self):
        context = self.server_context(self.stranger_pem, self.stranger_key)
        with ps.Connection(self.service.port) as c:
            with self.assertRaises((ssl.SSLError, ConnectionError, EOFError)):
                tls = self.start_tls(c, context)
                tls.sendall(ps.command_header(self.printer, ps.CMD_SEND_PRINT_DATA_COMPREX))
                self.read_exactly(tls, 1)
        self.assertEqual(job_files(self.out), [])


if __name__ == "__main__":
    harness.main()
