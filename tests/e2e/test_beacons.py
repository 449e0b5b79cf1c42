"""Discovery datagrams, inside a network namespace made for the test.

The gateway counts real seconds before its first announcement (more than 120)
and its first AMX beacon (more than 600). The test shortens both through the
settings VELNA_ANNOUNCE_START and VELNA_AMX_START (seconds); without them it
is skipped rather than waiting minutes. VELNA_E2E_FULL_BEACONS=1 runs it on
the real schedule instead (about 11 minutes).
"""

import os
import socket
import struct
import time
import unittest

from harness import GCUUID, MUUID, SOURCE_DIR, TIMEOUT, Gateway, NetNs, netns_available

ANNOUNCE = ("239.255.255.250", 1904)
AMX = ("239.255.250.250", 9131)
ADDR = "192.0.2.1"

FULL = bool(os.environ.get("VELNA_E2E_FULL_BEACONS"))


def schedule_settings():
    """None when the beacon start settings exist, else why the test cannot run."""
    try:
        with open(os.path.join(SOURCE_DIR, "core", "settings.h")) as f:
            text = f.read()
    except OSError:
        text = ""
    if "VELNA_ANNOUNCE_START" in text and "VELNA_AMX_START" in text:
        return None
    return ("the first beacons come after 120 and 600 counted seconds; a setting to "
            "shorten them (VELNA_ANNOUNCE_START, VELNA_AMX_START) is not there yet")


def emulator_gap():
    """Why the datagrams cannot leave under qemu-user, else None."""
    if os.environ.get("VELNA_UNDER_QEMU") != "1":
        return None
    # qemu-user (7.2) has no translation for IP_MULTICAST_IF: the daemon's
    # setsockopt fails with ENOPROTOOPT and no beacon is ever sent.
    return "qemu-user does not implement IP_MULTICAST_IF (ENOPROTOOPT): no beacon can be sent"


def skip_reason():
    return emulator_gap() or netns_available() or (None if FULL else schedule_settings())


@unittest.skipIf(skip_reason(), skip_reason())
class Beacons(unittest.TestCase):
    def setUp(self):
        try:
            self.ns = NetNs(ADDR)
        except RuntimeError as exc:
            self.skipTest("cannot make a network namespace here: %s" % exc)
        self.addCleanup(self.ns.close)

    def listener(self, group):
        s = self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", group[1]))
        mreq = struct.pack("4s4s", socket.inet_aton(group[0]), socket.inet_aton(ADDR))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        return s

    def test_datagrams_while_a_device_is_open(self):
        first_announce, first_amx = (120, 600) if FULL else (2, 4)
        env = {"VELNA_ANNOUNCE_START": str(first_announce), "VELNA_AMX_START": str(first_amx),
               # In a namespace of its own the gateway can have its real ports.
               "VELNA_NATIVE_PORT": "9093", "VELNA_ITACH_PORT": "4998"}
        gw = Gateway(devices=1, netns=self.ns, env=env, restart_pause=0)
        ann, amx = self.listener(ANNOUNCE), self.listener(AMX)
        try:
            # Counted from before the start: the readiness wait alone lasts the
            # loop's first 2-s pass, a good part of a short countdown.
            t0 = time.monotonic()
            gw.start()
            ann.settimeout(first_announce + TIMEOUT)
            data, peer = ann.recvfrom(4096)
            want = "NOTIFY \n%s \n%s \n9093 \n0 \n0 \n\r" % (MUUID, ADDR)
            self.assertEqual(data, want.encode())
            self.assertEqual(peer[0], ADDR)
            # A countdown of N seconds goes out N + 1 seconds after the loop starts.
            self.assertGreater(time.monotonic() - t0, first_announce)
            amx.settimeout(first_amx + TIMEOUT)
            data, peer = amx.recvfrom(4096)
            self.assertEqual(data, (
                "AMXB<-UUID=%s><-SDKClass=Utility><-Make=GlobalCache><-Model=iTachWF2IR>"
                "<-Revision=710-1001-05><-Pkg_Level=GCPK001><-Config-URL=http://%s>"
                "<-PCB_PN=025-0026-06><-Status=Ready>" % (GCUUID, ADDR)).encode())

            # Unplug the only device: the next life has none and stays silent.
            mark = gw.log_mark()
            gw.emu.vanish(0)
            gw.wait_log("Starting monitoring loop", since=mark)
            for s in (ann, amx):
                s.settimeout(0)
                try:
                    while s.recv(4096):
                        pass
                except BlockingIOError:
                    pass
            # (On the real schedule only the announcement's silence is awaited.)
            time.sleep((first_announce if FULL else first_amx) + 3)
            for s in (ann, amx):
                s.settimeout(0)
                self.assertRaises(BlockingIOError, s.recv, 4096)
        finally:
            ann.close()
            amx.close()
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
