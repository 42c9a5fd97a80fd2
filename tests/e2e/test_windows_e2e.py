"""The Windows host (orvalis-host.exe) under Wine, paired with the Linux viewer
through the Linux relay of the test namespace."""

import json
import os
import shutil
import subprocess
import unittest

from harness import HostTestCase

WINDOWS_HOST = os.environ.get("ORVALIS_WINDOWS_HOST_BIN", "")
WINE_PREFIX = os.environ.get("ORVALIS_WINE_PREFIX", "")


class WindowsHost(HostTestCase):
    def setUp(self):
        if not (WINDOWS_HOST and WINE_PREFIX):
            self.skipTest("needs ORVALIS_WINDOWS_HOST_BIN and ORVALIS_WINE_PREFIX")
        super().setUp()
        self.wine_env = {"WINEPREFIX": WINE_PREFIX, "WINEARCH": "win64", "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="}
        # The trust anchor of the test relay, as a path that Windows programs read.
        if os.environ.get("SSL_CERT_FILE"):
            self.wine_env["SSL_CERT_FILE"] = "Z:" + os.environ["SSL_CERT_FILE"].replace("/", "\\")
        roaming = subprocess.run(["wine", "cmd", "/c", "echo %AppData%"], capture_output=True, text=True,
                                 env=dict(os.environ, DISPLAY=self.display.name, **self.wine_env),
                                 check=True).stdout.strip()
        unix = subprocess.run(["winepath", "-u", roaming], capture_output=True, text=True,
                              env=dict(os.environ, **self.wine_env), check=True).stdout.strip()
        # A fresh device file in the prefix's roaming folder, gone again afterwards.
        devices = os.path.join(unix, "Orvalis")
        shutil.rmtree(devices, ignore_errors=True)
        self.addCleanup(shutil.rmtree, devices, True)

    def test_pairs_streams_and_takes_the_pointer(self):
        host = self.start_host(binary=WINDOWS_HOST, extra_env=self.wine_env)
        key = self.pair(host, name="Wine Viewer", frames=10)

        events = os.path.join(self.work, "events.jsonl")
        with open(events, "w") as f:
            f.write(json.dumps({"kind": "move", "x": 0.25, "y": 0.5}) + "\n")
        v = self.viewer(key_file=key, name="Wine Viewer", frames=10, input_file=events)
        host.expect(r"^CONNECTED  Wine Viewer  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.assertEqual(v.wait(timeout=120), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=10 ")
        host.expect(r"^Disconnected\.\r?$", timeout=60)
        self.assertEqual(self.display.pointer(), (320, 360))
        host.send("quit")
        self.assertEqual(host.wait(timeout=60), 0, host.text())


if __name__ == "__main__":
    unittest.main()
