"""End-to-end scenarios of the whole host: console, relay, WebRTC, desktop."""

import json
import os
import re
import signal
import time
import unittest

from harness import ENDED_BY_CLOSE, Host, HostTestCase

END_LINE = r"^(Disconnected\.|Session ended\. Check screen access and the network\.)\r?$"
PAUSED = r"^Sharing paused\. Enter resume to allow reconnection\.\r?$"
BUSY = r"^Resume sharing and disconnect the current viewer first\.\r?$"


class Pairing(HostTestCase):
    def test_pair_save_reconnect_and_drive_the_pointer(self):
        host = self.start_host()
        host.expect(r"^Enter pair to create a one-time phrase\.\r?$")
        key = self.pair(host, name="Kitchen iPad", frames=5)
        self.assertEqual(os.path.getsize(key), 32)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        host.send("devices")
        host.expect(r"^1 saved devices\r?$")
        host.expect(r"^  1   Kitchen iPad\r?$")

        # Reconnect with the saved device key and drive the pointer.
        events = os.path.join(self.work, "events.jsonl")
        with open(events, "w") as f:
            f.write(json.dumps({"kind": "move", "x": 0.25, "y": 0.5}) + "\n")
            f.write(json.dumps({"kind": "click", "x": 0.5, "y": 0.25}) + "\n")
        v = self.viewer(key_file=key, name="Kitchen iPad", frames=8, input_file=events)
        host.expect(r"^CONNECTED  Kitchen iPad  •  Enter stop to end sharing\.\r?$")
        self.assertEqual(v.wait(), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=8 ")
        host.expect(r"^Disconnected\.\r?$")
        # 1280x720 screen: (0.5, 0.25) maps to (640, 180).
        self.assertEqual(self.display.pointer(), (640, 180))

        host.send("quit")
        self.assertEqual(host.wait(), 0)

        # The device file survives a restart.
        host = self.start_host()
        host.send("devices")
        host.expect(r"^1 saved devices\r?$")
        host.expect(r"^  1   Kitchen iPad\r?$")
        host.send_eof()
        self.assertEqual(host.wait(), 0)

    def test_invitation_expires_with_short_setting(self):
        binary = os.environ.get("ORVALIS_HOST_SHORT_TIMERS_BIN")
        if not binary:
            self.skipTest("no host built with short timers")
        host = self.start_host(binary=binary)
        host.send("pair")
        # The shortened life (CMakeLists.txt) leaves room for the key derivation
        # and the relay connection of a busy machine before the phrase expires.
        host.expect(r"^Ready\. Enter the phrase", timeout=60)
        host.expect(r"^Phrase expired\. Enter pair to start again\.\r?$", timeout=60)
        self.assertNotIn("Ready", "\n".join(host.lines_after_mark(settle=2)))
        host.send("quit")
        self.assertEqual(host.wait(), 0)


class Video(HostTestCase):
    def test_a_viewer_that_asks_for_video_gets_pictures_and_drives_the_pointer(self):
        host = self.start_host()
        key = self.pair(host, name="Video Viewer", frames=1)
        events = os.path.join(self.work, "events.jsonl")
        with open(events, "w") as f:
            f.write(json.dumps({"kind": "move", "x": 0.25, "y": 0.5}) + "\n")
            f.write(json.dumps({"kind": "click", "x": 0.5, "y": 0.25}) + "\n")
        # The screen stands still: after the first picture, one refresh a second.
        v = self.viewer(key_file=key, name="Video Viewer", frames=4, input_file=events, extra=["--video"])
        host.expect(r"^CONNECTED  Video Viewer  •  Enter stop to end sharing\.\r?$")
        self.assertEqual(v.wait(timeout=120), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=4 ")
        self.assertNotIn("the host sends frames", v.text())
        self.assertNotRegex(v.text(), r"(?m)^frame \d+ bytes=")
        host.expect(r"^Disconnected\.\r?$")
        self.assertEqual(self.display.pointer(), (640, 180))

        # The same device without --video gets JPEG frames as before.
        v = self.viewer(key_file=key, name="Video Viewer", frames=2)
        self.assertEqual(v.wait(), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=2 ")
        host.expect(r"^Disconnected\.\r?$")
        host.send("quit")
        self.assertEqual(host.wait(), 0)


class Supervision(HostTestCase):
    def setUp(self):
        super().setUp()
        self.host = self.start_host()
        self.key = self.pair(self.host)

    def streaming_viewer(self):
        v = self.viewer(key_file=self.key, frames=100000)
        self.host.expect(r"^CONNECTED  Test Viewer  •  Enter stop to end sharing\.\r?$")
        return v

    def test_stop_during_session_then_refused_then_resume(self):
        v = self.streaming_viewer()
        self.host.send("pair")
        self.host.expect(BUSY)
        self.host.send("stop")
        self.host.expect(PAUSED)
        self.host.expect(END_LINE)
        self.assertNotEqual(v.wait(), 0)
        self.assertRegex(v.text(), ENDED_BY_CLOSE)

        self.host.send("pair")
        self.host.expect(BUSY)
        refused = self.viewer(key_file=self.key, frames=1, extra=["--timeout", "5"])
        self.assertNotEqual(refused.wait(), 0)
        self.assertNotIn("CONNECTED", "\n".join(self.host.lines_after_mark()))

        self.host.send("resume")
        self.host.expect(r"^Sharing resumed\.\r?$")
        again = self.viewer(key_file=self.key, frames=2)
        self.host.expect(r"^CONNECTED  Test Viewer")
        self.assertEqual(again.wait(), 0, again.text())
        self.host.expect(r"^Disconnected\.\r?$")

    def test_remove_ends_the_running_session(self):
        v = self.streaming_viewer()
        self.host.send("remove 1")
        self.host.expect(r"^Device removed\. Existing sessions closed\.\r?$")
        self.host.expect(END_LINE)
        self.assertNotEqual(v.wait(), 0)
        self.assertRegex(v.text(), ENDED_BY_CLOSE)
        self.host.send("devices")
        self.host.expect(r"^0 saved devices\r?$")

    def test_two_viewers_arriving_together_get_one_session(self):
        second = self.pair(self.host, name="Second")
        first_viewer = self.viewer(key_file=self.key, frames=40)
        second_viewer = self.viewer(key_file=second, frames=40, name="Second")
        self.host.expect(r"^CONNECTED  ")
        time.sleep(1.0)
        lines = self.host.lines_after_mark(settle=1.0)
        self.assertFalse(any(l.startswith("CONNECTED") for l in lines), lines)
        results = sorted([first_viewer.wait(), second_viewer.wait()])
        self.assertEqual(results[0], 0)

    def test_a_session_outlives_the_viewers_setup_limit(self):
        # 400 frames take 20 s at 20 per second: longer than the 15 s set-up
        # limit, which leaves a busy machine room for the set-up itself.
        v = self.viewer(key_file=self.key, frames=400, extra=["--timeout", "15"])
        self.host.expect(r"^CONNECTED  Test Viewer")
        self.assertEqual(v.wait(), 0, v.text())
        self.assertRegex(v.text(), r"summary frames=400 ")
        self.host.expect(r"^Disconnected\.\r?$")

    def test_terminal_closed_interrupt_or_sigterm_end_the_run_and_let_go_of_the_button(self):
        events = os.path.join(self.work, "hold.jsonl")
        with open(events, "w") as f:
            f.write(json.dumps({"kind": "down", "x": 0.5, "y": 0.5}) + "\n")
        ways = {
            "terminal closed": lambda host: host.hang_up(),
            "Ctrl-C": lambda host: host.interrupt(),
            "SIGTERM": lambda host: os.kill(host.pid, signal.SIGTERM),
        }
        for i, (way, end) in enumerate(ways.items()):
            with self.subTest(way):
                host = self.host if i == 0 else self.start_host()
                if i > 0:
                    # Pointer events count only once the desktop has been captured.
                    first = self.viewer(key_file=self.key, frames=1)
                    self.assertEqual(first.wait(), 0, first.text())
                    host.expect(r"^Disconnected\.\r?$")
                v = self.viewer(key_file=self.key, frames=100000, input_file=events)
                host.expect(r"^CONNECTED  Test Viewer  •  Enter stop to end sharing\.\r?$")
                deadline = time.monotonic() + 20
                while not self.display.left_button_down():
                    self.assertLess(time.monotonic(), deadline, "the viewer's button never went down")
                    time.sleep(0.05)
                end(host)
                self.assertEqual(host.wait(), 0, host.text())
                self.assertFalse(self.display.left_button_down())
                self.assertNotEqual(v.wait(), 0)
                self.assertRegex(v.text(), ENDED_BY_CLOSE)

    def test_quit_during_session_ends_it_and_exits_zero(self):
        v = self.streaming_viewer()
        self.host.send("quit")
        self.assertEqual(self.host.wait(), 0)
        self.assertNotEqual(v.wait(), 0)
        self.assertRegex(v.text(), ENDED_BY_CLOSE)


class DeviceFile(HostTestCase):
    def test_a_second_copy_on_the_same_account_does_not_start(self):
        first = self.start_host()
        second = Host(self.config, self.display.name)
        self.hosts.append(second)
        second.expect(r"^Orvalis Host  •  89\r?\nKeep this window open")
        second.expect(r"^Another copy of Orvalis Host is running for this user\. Quit it first\.\r?$")
        second.expect(r"^Could not open saved devices\. Check user account and file permissions\. Press Enter to close\.\r?$")
        second.send("")
        self.assertEqual(second.wait(), 0)

        # The first copy runs on undisturbed; once it has ended, a new one starts.
        first.send("devices")
        first.expect(r"^0 saved devices\r?$")
        first.send("quit")
        self.assertEqual(first.wait(), 0)
        third = self.start_host()
        third.send("quit")
        self.assertEqual(third.wait(), 0)


if __name__ == "__main__":
    unittest.main()
