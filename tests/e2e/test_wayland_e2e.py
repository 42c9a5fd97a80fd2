"""A whole session against a headless GNOME desktop: the host in a Wayland
login pairs a viewer, sends it frames of mutter's screen and drives the probe
window there with the viewer's pointer, button and text."""

import json
import os
import subprocess
import time
import unittest

from harness import HostTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
GNOME = os.path.join(HERE, "..", "platform", "wayland", "headless_gnome.sh")
NEEDED = ["/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon",
          "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstpipewire.so",
          "/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib"]


class HeadlessGnome:
    """headless_gnome.sh: up until its standard input closes."""

    def __init__(self):
        self.proc = subprocess.Popen(["bash", GNOME], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        words = line.split()
        if not words or words[0] != "READY":
            rest = self.proc.stdout.read()
            self.close()
            raise AssertionError(f"headless GNOME did not start: {line}{rest}")
        _, self.bus, self.runtime, self.display, self.log, self.commands = words

    def env(self):
        # A Wayland login: Xwayland's DISPLAY may be there too, the session type decides.
        return {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": self.display,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_RUNTIME_DIR": self.runtime}

    def probe_lines(self):
        with open(self.log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]

    def wait_for(self, line, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if line in self.probe_lines():
                return True
            time.sleep(0.05)
        raise AssertionError(f"the probe never logged {line!r}:\n" + "\n".join(self.probe_lines()))

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        # Generous: the desktop stops in a second, but a busy machine may be slow.
        self.proc.wait(timeout=120)


class WaylandSession(HostTestCase):
    def setUp(self):
        missing = [path for path in NEEDED if not os.path.exists(path)]
        if missing:
            if os.environ.get("ORVALIS_TEST_REQUIRE_WAYLAND") == "1":
                self.fail(f"not installed: {missing} (scripts/install-deps.sh)")
            self.skipTest(f"no headless GNOME: not installed: {missing}")
        super().setUp()
        self.gnome = HeadlessGnome()
        self.addCleanup(self.gnome.close)

    def test_check_pair_frames_and_input_on_gnome(self):
        check = subprocess.run([os.environ["ORVALIS_HOST_BIN"], "--check"], capture_output=True, text=True,
                               env=dict(os.environ, **self.gnome.env(), DISPLAY=self.display.name), timeout=60)
        self.assertIn("Wayland desktop: the session type is wayland.", check.stdout)
        self.assertIn("Served through GNOME's remote desktop service", check.stdout)
        self.assertIn("desktop APIs available", check.stdout)

        host = self.start_host(extra_env=self.gnome.env())
        host.expect(r"^Enter pair to create a one-time phrase\.\r?$")
        key = self.pair(host, frames=3)

        events = os.path.join(self.work, "events.jsonl")
        with open(events, "w") as f:
            f.write(json.dumps({"kind": "move", "x": 0.25, "y": 0.5}) + "\n")
            f.write(json.dumps({"kind": "click", "x": 0.5, "y": 0.25}) + "\n")
            f.write(json.dumps({"kind": "text", "text": "H\u00e9 w\u00f6rld"}) + "\n")
        v = self.viewer(key_file=key, frames=8, input_file=events)
        host.expect(r"^CONNECTED  Test Viewer  •  Enter stop to end sharing\.\r?$")
        self.assertEqual(v.wait(), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=8 ")
        host.expect(r"^Disconnected\.\r?$")
        # The 1920x1080 monitor: (0.5, 0.25) is (960, 270). (The move before it
        # may be merged into the click's own by the toolkit, as moves are.)
        self.gnome.wait_for("MOTION 960 270")
        self.gnome.wait_for("BUTTON press 1 960 270")
        self.gnome.wait_for("BUTTON release 1 960 270")
        self.gnome.wait_for("TYPED H\u00e9 w\u00f6rld")
        host.send("quit")
        self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
