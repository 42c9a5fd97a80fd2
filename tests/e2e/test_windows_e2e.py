"""The Windows host (orvalis-host.exe) under Wine, paired with the Linux viewer
through the Linux relay of the test namespace."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ENDED_BY_CLOSE, HostTestCase

WINDOWS_HOST = os.environ.get("ORVALIS_WINDOWS_HOST_BIN", "")
WINE_PREFIX = os.environ.get("ORVALIS_WINE_PREFIX", "")
# A DLL that leaves a file NAME.loaded beside itself when it is loaded.
MARKER_DLL = os.environ.get("ORVALIS_WINDOWS_MARKER_DLL", "")
WINE_ENV = {"WINEPREFIX": WINE_PREFIX, "WINEARCH": "win64", "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


class WineHostCase(HostTestCase):
    def setUp(self):
        if not (WINDOWS_HOST and WINE_PREFIX):
            self.skipTest("needs ORVALIS_WINDOWS_HOST_BIN and ORVALIS_WINE_PREFIX")
        super().setUp()
        self.wine_env = dict(WINE_ENV)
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


class WindowsHost(WineHostCase):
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

    def test_stop_and_quit_end_the_viewers_session_with_a_close(self):
        host = self.start_host(binary=WINDOWS_HOST, extra_env=self.wine_env)
        key = self.pair(host, name="Wine Viewer", frames=1)
        for end in ("stop", "quit"):
            with self.subTest(end):
                v = self.viewer(key_file=key, name="Wine Viewer", frames=100000)
                host.expect(r"^CONNECTED  Wine Viewer  •  Enter stop to end sharing\.\r?$", timeout=60)
                host.send(end)
                self.assertNotEqual(v.wait(timeout=120), 0)
                self.assertRegex(v.text(), ENDED_BY_CLOSE)
                if end == "stop":
                    host.expect(r"^(Disconnected\.|Session ended\. Check screen access and the network\.)\r?$",
                                timeout=60)
                    host.send("resume")
                    host.expect(r"^Sharing resumed\.\r?$", timeout=60)
        self.assertEqual(host.wait(timeout=60), 0, host.text())


def texts_ending(program, end, keep_end=True):
    """The printable texts in `program` that end with `end` (a NUL included):
    found from each end backwards, as a pattern that starts anywhere in a
    program of many megabytes would take minutes."""
    texts = []
    at = program.find(end)
    while at != -1:
        start = at
        while start > 0 and 0x20 <= program[start - 1] <= 0x7E:
            start -= 1
        stop = at + len(end) - 1 if keep_end else at
        texts.append(program[start:stop].decode())
        at = program.find(end, at + 1)
    return texts


def windows_path(drive_c, path):
    """The path under the prefix's drive C as Windows names it."""
    return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")


class PlantedFiles(WineHostCase):
    """Files that anyone may put where the host looks for something, each with
    the marker DLL in it: pairing works as before and the DLL never loads."""

    def setUp(self):
        if not MARKER_DLL:
            self.skipTest("needs ORVALIS_WINDOWS_MARKER_DLL")
        super().setUp()
        # A folder of drive C, from which the host runs: on Windows a path
        # without a drive letter is one of the current drive.
        self.drive_c = os.path.join(WINE_PREFIX, "drive_c")
        self.plant = tempfile.mkdtemp(prefix="orvalis-planted-", dir=self.drive_c)
        self.addCleanup(shutil.rmtree, self.plant, True)
        self.cwd = os.path.join(self.plant, "cwd")
        os.makedirs(self.cwd)

    def marker(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        shutil.copyfile(MARKER_DLL, path)
        return path

    def assert_not_loaded(self, dll):
        self.assertFalse(os.path.exists(dll + ".loaded"), f"{dll} was loaded")

    def test_openssl_settings_files_load_nothing(self):
        dll = self.marker(os.path.join(self.plant, "provider"), "orvalis-marker.dll")
        # A provider section naming the DLL: OpenSSL loads it while reading the
        # file, before it finds no provider in it (the value escapes "\\"). And
        # algorithms only from a FIPS provider, which there is none of: an
        # OpenSSL that cannot load the DLL but reads the file fails pairing.
        module = windows_path(self.drive_c, dll).replace("\\", "\\\\")
        settings = ("openssl_conf = openssl_init\n"
                    "[openssl_init]\nproviders = providers\nalg_section = algorithms\n"
                    f"[providers]\nplanted = planted\n[planted]\nmodule = {module}\nactivate = 1\n"
                    "[algorithms]\ndefault_properties = fips=yes\n")
        # The folders that OpenSSL's texts in the program name: its own (that
        # of the default certificate file), those of engines and modules; and
        # the one that earlier builds named. Each on drive C and below the
        # current folder (the host's own could be either).
        with open(WINDOWS_HOST, "rb") as f:
            program = f.read()
        own = texts_ending(program, b"/cert.pem\0", keep_end=False)
        self.assertTrue(own, "no OpenSSL folder found in the program")
        others = texts_ending(program, b"/engines-3\0") + texts_ending(program, b"/ossl-modules\0")
        named = set(own + others)
        named.add(os.path.expanduser("~/.cache/orvalis-windows/openssl-3.0.20-1~deb12u2/ssl"))
        files = []
        for folder in named:
            for base in (self.drive_c, self.cwd):
                files.append(os.path.join(base, folder.lstrip("/"), "openssl.cnf"))
        # And the file OPENSSL_CONF names, which OpenSSL would read first.
        files.append(os.path.join(self.plant, "conf", "openssl.cnf"))
        for path in files:
            top = os.path.join(self.drive_c, os.path.relpath(path, self.drive_c).split(os.sep)[0])
            if not os.path.exists(top):
                self.addCleanup(shutil.rmtree, top, True)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(settings)

        env = dict(self.wine_env, OPENSSL_CONF=windows_path(self.drive_c, files[-1]))
        host = self.start_host(binary=WINDOWS_HOST, extra_env=env, cwd=self.cwd)
        self.pair_loading_nothing(host, dll)

    def pair_loading_nothing(self, host, dll):
        """Pairs with `host`, which must not have loaded `dll` (planted), then quits it."""
        try:
            self.pair(host, name="Wine Viewer")
        finally:
            self.assert_not_loaded(dll)
        host.send("quit")
        self.assertEqual(host.wait(timeout=60), 0, host.text())

    def test_a_system_dll_beside_the_program_is_not_loaded(self):
        # The program in a folder anyone may write to, with a CRYPT32.dll of
        # someone else's beside it. Wine takes its own DLLs first; the override
        # makes it search as Windows does, the program's folder first.
        folder = os.path.join(self.plant, "downloads")
        os.makedirs(folder)
        program = os.path.join(folder, "orvalis-host.exe")
        shutil.copyfile(WINDOWS_HOST, program)
        dll = self.marker(folder, "CRYPT32.dll")
        env = dict(self.wine_env, WINEDLLOVERRIDES=self.wine_env["WINEDLLOVERRIDES"] + ";crypt32=n,b")
        host = self.start_host(binary=program, extra_env=env, cwd=folder)
        # Pairing reads the system's roots and seals the device file: CRYPT32 both times.
        self.pair_loading_nothing(host, dll)


if __name__ == "__main__":
    unittest.main()
