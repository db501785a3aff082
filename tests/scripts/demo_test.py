#!/usr/bin/env python3
"""scripts/demo reaches only its own stand-in relay.

Relays that are not the demo's listen where a real one would: on 127.0.0.1
and on the address an exported TRVX_ADDRESS names, with proxy variables
pointing at them too. The demo must deliver its notification to its own
stand-in, and none of them may see a single connection; when the demo cannot
have its address to itself, it must stop before sending anything.

Runs in a network namespace of its own (tests/e2e/isolated-net); the demo
uses the build tree of the suite (TRVX_BUILD_DIR), where the two programs are
already built. Loopback addresses: 127.0.0.1, 127.0.0.9, 0.0.0.0 port 8083
and the demo's own 127.77.99.1 (tests/e2e/ADDRESSES.md).
"""
import os
import socket
import subprocess
import sys
import threading
import unittest

SOURCE_DIR = os.environ.get("TRVX_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("TRVX_BUILD_DIR", "")
RELAY_PORT = 8083
DEMO_TIMEOUT = 600  # seconds: it may have to build the two programs


class Decoy:
    """A relay that is not the demo's: listens on ADDRESS:8083 and records
    every connection it accepts, and what came in on it."""

    def __init__(self, address):
        self.address = address
        self.connections = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, RELAY_PORT))
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            conn.settimeout(2)
            received = b""
            try:
                received = conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")
            except OSError:
                pass
            conn.close()
            self.connections.append((peer, received))

    def close(self):
        # Wakes the accept() of the thread; a close() alone would not.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=5)


def run_demo(args):
    env = dict(os.environ)
    env.update({"TRVX_ADDRESS": "127.0.0.9", "HTTP_PROXY": "http://127.0.0.1:8083",
                "http_proxy": "http://127.0.0.1:8083", "NO_PROXY": "", "no_proxy": ""})
    return subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo"), "-B", BUILD_DIR] + args,
                          env=env, capture_output=True, timeout=DEMO_TIMEOUT, text=True)


class Demo(unittest.TestCase):
    def test_delivers_only_to_its_own_stand_in(self):
        cases = [
            ([], "sending in a network namespace of its own"),
            (["--no-namespace"], "sending to 127.77.99.1, which only the stand-in relay listens on"),
        ]
        for args, how in cases:
            with self.subTest(args=args):
                decoys = [Decoy("127.0.0.1"), Decoy("127.0.0.9")]
                try:
                    demo = run_demo(args)
                finally:
                    for decoy in decoys:
                        decoy.close()
                self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
                self.assertIn(how, demo.stdout)
                self.assertIn("Response status: 200 OK\nOK\n(exit status 0)\n", demo.stdout)
                self.assertIn("trvx-relay-stub: listening on 127.77.99.1:8083", demo.stdout)
                self.assertRegex(demo.stdout, r'\n  hostUuid: +"2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21"\n')
                for decoy in decoys:
                    self.assertEqual(decoy.connections, [], f"{decoy.address} was reached")

    def test_stops_before_sending_when_its_address_is_taken(self):
        # A relay on port 8083 of every address leaves the demo no address of
        # its own outside a namespace.
        decoy = Decoy("0.0.0.0")
        try:
            demo = run_demo(["--no-namespace"])
        finally:
            decoy.close()
        self.assertEqual(demo.returncode, 1, demo.stdout + demo.stderr)
        self.assertIn("demo: the stand-in relay cannot have 127.77.99.1:8083 to itself; "
                      "nothing was sent.\n", demo.stderr)
        self.assertNotIn("trvx-notify --type host --notificationtype", demo.stdout)
        self.assertEqual(decoy.connections, [])


# ctest's SKIP_RETURN_CODE for this test (tests/scripts/CMakeLists.txt).
SKIPPED = 77

if __name__ == "__main__":
    if os.environ.get("TRVX_TARGET_EMULATOR"):
        print("a cross build: the demo builds and runs this machine's programs, and this "
              "build tree holds another architecture's: skipped", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
