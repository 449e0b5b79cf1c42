#!/usr/bin/env python3
"""The console's code-file routes over HTTP, against the real velna_web in
front of the real daemon on emulated transceivers: an import of codes under a
transceiver's numbers (dry run and real), and a backup download restored
after the databases changed.

Environment: VELNA_APP, VELNA_LANPOKE, VELNA_WEB, VELNA_SOURCE_DIR.
"""

import base64
import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_fixture  # noqa: E402


class ConsoleCodesTest(gateway_fixture.ConsoleCase):
    def call(self, method, path, body=None):
        return self.request(method, path, body)

    def version(self):
        status, body, _ = self.call("GET", "/api/codes")
        self.assertEqual(status, 200)
        return json.loads(body)["version"]

    def data(self, name):
        return self.fx.handle({"op": "read_data", "name": name})["text"]

    def test_import_dry_run_then_saved_and_sent_by_name(self):
        codes = [{"name": "ImpUp", "pronto": gateway_fixture.code(0x40)},
                 {"name": "ImpDown", "pronto": gateway_fixture.nec_code(7, 2)}]
        tx, src = self.data("txcodes.xml"), self.data("srcdefs.xml")
        body = {"version": self.version(), "device": "0a1b2c3d", "first": 200,
                "codes": codes, "dry_run": True}
        status, reply, _ = self.call("POST", "/api/import", body)
        self.assertEqual(status, 200, reply)
        got = json.loads(reply)
        self.assertEqual([(c["number"], c["name"], c["named"]) for c in got["codes"]],
                         [(200, "ImpUp", True), (201, "ImpDown", True)])
        self.assertEqual((self.data("txcodes.xml"), self.data("srcdefs.xml")), (tx, src))

        # Refused whole: a bad code, numbers past 999, a stale version.
        for bad, want in (({"codes": [{"name": "x", "pronto": "0000 zz"}]}, 400),
                          ({"first": 999}, 400), ({"version": "old"}, 409)):
            status, reply, _ = self.call("POST", "/api/import", {**body, "dry_run": False, **bad})
            self.assertEqual(status, want, (bad, reply))
            self.assertTrue(json.loads(reply)["error"])
        self.assertEqual((self.data("txcodes.xml"), self.data("srcdefs.xml")), (tx, src))

        status, reply, _ = self.call("POST", "/api/import", {**body, "dry_run": False})
        self.assertEqual(status, 200, reply)
        self.assertEqual(json.loads(reply)["version"], self.version())
        self.assertIn("ImpDown", self.data("srcdefs.xml"))
        # Sent by name as the daemon finds it, on the transceiver it was saved for.
        mark = self.fx.gw.emu.mark()
        self.fx.handle({"op": "raw", "door": "native", "data": "QSIRNCODE ID=0A1B2C3D ImpDown\r"})
        sent = self.fx.gw.emu.events(kind="transmit", since=mark)
        self.assertEqual(sent[-1]["ticks"],
                         gateway_fixture.harness.pronto_tx_ticks(gateway_fixture.nec_code(7, 2)))

    def test_backup_then_restore_and_refusals(self):
        status, backup, headers = self.call("GET", "/api/backup")
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["Content-Disposition"])
        self.assertTrue(backup.startswith(b"velna-backup 1\npart txcodes.xml "), backup[:60])
        tx, src = self.data("txcodes.xml"), self.data("srcdefs.xml")
        self.fx.handle({"op": "write_data", "name": "srcdefs.xml", "text": "<sources/>\n"})
        encoded = base64.b64encode(backup).decode()
        changed = self.data("srcdefs.xml")
        for bad, want in (({"backup": "not base64!"}, 400),
                          ({"backup": base64.b64encode(backup[:-3]).decode()}, 400),
                          ({"version": "old"}, 409)):
            body = {"version": self.version(), "backup": encoded, **bad}
            status, reply, _ = self.call("POST", "/api/restore", body)
            self.assertEqual(status, want, (bad, reply))
            self.assertEqual(self.data("srcdefs.xml"), changed)
        # Larger than a code-file body may be: refused before it is read.
        conn = http.client.HTTPConnection("127.0.0.1", self.fx.port, timeout=30)
        conn.putrequest("POST", "/api/restore")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(9 << 20))
        conn.endheaders()
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()
        status, reply, _ = self.call("POST", "/api/restore",
                                     {"version": self.version(), "backup": encoded})
        self.assertEqual(status, 200, reply)
        self.assertEqual((self.data("txcodes.xml"), self.data("srcdefs.xml")), (tx, src))
        self.assertEqual(json.loads(reply)["missing"], ["rxcodes.xml"])

    def change(self, **body):
        status, reply, _ = self.call("POST", "/api/library", {"version": self.version(), **body})
        return status, json.loads(reply)

    def test_a_taken_number_is_kept_and_a_deleted_code_takes_its_names(self):
        # 0A1B2C3D holds 5, 7, 9 and 20: a save at 7 asks, naming number 1.
        tx = self.data("txcodes.xml")
        save = {"action": "save_code", "device": "0A1B2C3D", "number": 7, "type": 0,
                "data": gateway_fixture.code(0x44)}
        status, got = self.change(**save)
        self.assertEqual((status, got["taken"], got["free"]), (409, True, 1), got)
        self.assertFalse(got["conflict"])
        self.assertEqual(self.data("txcodes.xml"), tx)
        status, got = self.change(**save, replace=True)
        self.assertEqual(status, 200, got)
        self.assertIn(gateway_fixture.code(0x44).replace(" ", "_"), self.data("txcodes.xml"))

        # Code 7 of 1B2C3D4E with its name VOLUP: gone both, so neither the
        # number nor the name sends anything there afterwards.
        status, got = self.change(action="delete_code", device="1B2C3D4E", number=7, names=True)
        self.assertEqual(status, 200, got)
        self.assertEqual(got["deleted_names"], [{"name": "VOLUP", "kind": "sink"}])
        self.assertNotIn("VOLUP", self.data("sinkdefs.xml"))
        mark = self.fx.gw.emu.mark()
        for body, error in (({"kind": "number", "value": "007", "device": "1B2C3D4E"},
                             "no code 7 on 1B2C3D4E"),
                            ({"kind": "number", "value": "404", "device": "0A1B2C3D"},
                             "no code 404 on 0A1B2C3D"),
                            ({"kind": "name", "value": "volup"}, "no code named volup")):
            with self.subTest(body=body):
                status, reply, _ = self.call("POST", "/api/send", body)
                self.assertEqual((status, json.loads(reply)["error"]), (404, error))
        status, reply, _ = self.call("POST", "/api/send",
                                     {"kind": "name", "value": "POWER", "device": "1B2C3D4E"})
        self.assertEqual(status, 200, reply)
        self.fx.gw.emu.wait_event(dev=1, kind="transmit", since=mark)
        sent = self.fx.gw.emu.events(kind="transmit", since=mark)
        self.assertEqual([e["ticks"] for e in sent],
                         [gateway_fixture.harness.pronto_tx_ticks(gateway_fixture.CODES["POWER"])])


if __name__ == "__main__":
    unittest.main()
