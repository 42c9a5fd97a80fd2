"""The browser viewer end to end: Chromium, driven through playwright-core,
pairs with the real host through the real relay and STUN server, shows the
X display and drives its pointer and keyboard."""

import base64
import ctypes
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import zlib

from harness import ENDED_BY_CLOSE, RELAY_URL, HostTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "web", "browser_driver.mjs")
NODE = shutil.which("node")
CHROMIUM = os.environ.get("ORVALIS_CHROMIUM") or shutil.which("chromium")
TYPING_BIN = os.environ.get("ORVALIS_TYPING_WINDOW_BIN", "")
PAGE_URL = re.sub(r"^wss://([^/]+)/.*$", r"https://\1/", RELAY_URL)
SCREENSHOTS = os.environ.get("ORVALIS_TEST_SCREENSHOTS", "")
PAINT = (0x20, 0x80, 0xE0)
PAUSED = r"^Sharing paused\. Enter resume to allow reconnection\.\r?$"
END_LINE = r"^(Disconnected\.|Session ended\. Check screen access and the network\.)\r?$"
# What the page says when the host has closed the connection: not that the
# host went silent (its 15 s limit: "the host stopped sending"), nor that the
# connection was lost.
CLOSED = "(the connection closed)"


class BrowserDriver:
    """browser_driver.mjs as a child process: one JSON command, one JSON answer."""

    def __init__(self, home):
        self.proc = subprocess.Popen([NODE, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, HOME=home, CHROMIUM=CHROMIUM), text=True)

    def __call__(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"the browser driver ended during {op}")
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError(f"{op} {args}: {answer['error']}\npage console: {self.console()}")
        return answer["value"]

    def console(self):
        try:
            self.proc.stdin.write(json.dumps({"op": "console"}) + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())["value"]
        except (OSError, ValueError):
            return []

    def close(self):
        try:
            self("close")
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def trust_local_authority(home):
    """What a user does once: the local authority's certificate into the browser's trust store."""
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-A", "-t", "C,,", "-n", "Orvalis local test authority",
                    "-i", os.environ["SSL_CERT_FILE"]], check=True)


def paint_root(display, rgb):
    """The root window of the display in one colour."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = x11.XOpenDisplay(display.encode())
    root = x11.XDefaultRootWindow(handle)
    x11.XSetWindowBackground(handle, root, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
    x11.XClearWindow(handle, root)
    x11.XCloseDisplay(handle)


def first_pixel(png):
    """The top-left pixel of a PNG screenshot (8-bit RGB or RGBA, not interlaced)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, channels = 8, b"", 0
    while at < len(png):
        size, kind = int.from_bytes(png[at:at + 4], "big"), png[at + 4:at + 8]
        body = png[at + 8:at + 8 + size]
        if kind == b"IHDR":
            channels = {2: 3, 6: 4}[body[9]]
        elif kind == b"IDAT":
            data += body
        at += 12 + size
    row = zlib.decompress(data)
    # Every filter leaves the first pixel of the first row as it is.
    return tuple(row[1:1 + 3])


class BrowserCase(HostTestCase):
    """Chromium with the local authority trusted, and what the tests ask of the page."""
    screen = "1280x720"

    def setUp(self):
        super().setUp()
        for what, there in (("node", NODE), ("chromium", CHROMIUM), ("certutil", shutil.which("certutil")),
                            ("orvalis-typing-window", os.path.exists(TYPING_BIN))):
            if not there:
                self.fail(f"the browser test needs {what}")
        home = tempfile.mkdtemp(prefix="orvalis-browser-")
        self.addCleanup(shutil.rmtree, home, True)
        trust_local_authority(home)
        self.page = BrowserDriver(home)
        self.addCleanup(self.page.close)

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.page("screenshot", path=os.path.join(SCREENSHOTS, name))

    def image_point(self, fx, fy, element="screen"):
        """Page coordinates of a point of the remote screen, as the canvas (or the video
        element) shows it letterboxed."""
        box = self.page("eval", expression="""(() => {
            const c = document.getElementById('%s'), r = c.getBoundingClientRect();
            return { left: r.left, top: r.top, width: r.width, height: r.height,
                     w: Number(c.dataset.width), h: Number(c.dataset.height) };
        })()""" % element)
        scale = min(box["width"] / box["w"], box["height"] / box["h"])
        x0 = box["left"] + (box["width"] - box["w"] * scale) / 2
        y0 = box["top"] + (box["height"] - box["h"] * scale) / 2
        return x0 + fx * box["w"] * scale, y0 + fy * box["h"] * scale

    def page_state(self):
        try:
            state = self.page("eval", expression="""(() => ({
                pairStatus: document.getElementById('pair-status').textContent,
                state: document.getElementById('state').textContent,
                lost: document.getElementById('lost-message').textContent }))()""")
        except AssertionError as e:
            state = str(e)
        return f"page: {state}\nconsole: {self.page.console()}"

    def expect_host(self, host, pattern, timeout=20):
        try:
            return host.expect(pattern, timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.page_state()}") from None

    def wait_frames(self, count, timeout_ms=30000):
        self.page("waitFor", expression=f"Number(document.getElementById('screen').dataset.frames || 0) >= {count}",
                  timeoutMs=timeout_ms)

    def frames(self):
        return self.page("eval", expression="Number(document.getElementById('screen').dataset.frames || 0)")

    def lost_message(self, timeout_ms):
        return self.page("waitFor", timeoutMs=timeout_ms, expression="""(() => {
            const lost = document.getElementById('lost');
            return lost.hidden ? null : document.getElementById('lost-message').textContent;
        })()""")

    def next_lost_message(self, before, timeout_ms):
        """The box that says why there is no session, once it says something
        other than `before` (the box still shown from the last session)."""
        return self.page("waitFor", timeoutMs=timeout_ms, expression="""(() => {
            const lost = document.getElementById('lost');
            const text = document.getElementById('lost-message').textContent;
            return !lost.hidden && text !== %s ? text : null;
        })()""" % json.dumps(before))

    def assert_pointer_near(self, fx, fy, held):
        width, height = 1280, 720
        expected = (int(fx * (width - 1) + 0.5), int(fy * (height - 1) + 0.5))
        for _ in range(100):
            place, down = self.display.pointer(), self.display.left_button_down()
            if down == held and all(abs(a - b) <= 3 for a, b in zip(place, expected)):
                return
            self.page("waitFor", expression="new Promise((r) => setTimeout(() => r(true), 50))")
        self.fail(f"pointer at {place} (button {'down' if down else 'up'}), expected near {expected} "
                  f"(button {'down' if held else 'up'})")


class Browser(BrowserCase):
    def test_pair_see_drive_type_reconnect_and_be_removed(self):
        paint_root(self.display.name, PAINT)
        host = self.start_host()
        host.send("pair")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$")
        words = phrase.group(1).decode().split()
        host.expect(r"^Ready\. Enter the phrase")

        self.assertEqual(self.page("goto", url=PAGE_URL), 200)
        self.page("waitFor", expression="!document.getElementById('home').hidden")
        self.screenshot("pairing.png")
        # Typed loosely: capitals, a hyphen, extra spaces and the number glued on.
        self.page("fill", selector="#phrase", text=f"  {words[0].upper()}-{words[1]}   {words[2]}{words[3]} ")
        self.page("fill", selector="#device-name", text="Test Browser")
        self.page("click", selector="#pair-button")
        self.expect_host(host, r"^CONNECTED  New device  •  Enter stop to end sharing\.\r?$", timeout=60)
        host.expect(r"^Saved device: Test Browser\r?$")
        self.wait_frames(2)

        # Frames are decoded and drawn off the page's thread: the canvas has
        # been handed over to a worker, and the page can no longer draw on it.
        handed = self.page("eval", expression="""(() => {
            try {
                document.getElementById('screen').getContext('2d');
                return 'not handed over';
            } catch (e) {
                return e.name;
            }
        })()""")
        self.assertEqual(handed, "InvalidStateError")

        # The canvas shows the colour painted on the X display.
        x, y = self.image_point(0.5, 0.5)
        png = base64.b64decode(self.page("screenshot", clip={"x": x, "y": y, "width": 1, "height": 1}))
        for got, painted in zip(first_pixel(png), PAINT):
            self.assertLess(abs(got - painted), 12, (first_pixel(png), PAINT))
        self.screenshot("session.png")

        # Press, drag and release at matching places of the X display.
        self.page("mouseMove", **dict(zip("xy", self.image_point(0.25, 0.75))))
        self.page("mouseDown")
        self.page("waitFor", expression="true")
        self.assert_pointer_near(0.25, 0.75, held=True)
        self.page("mouseMove", **dict(zip("xy", self.image_point(0.5, 0.25))))
        self.page("mouseUp")
        self.assert_pointer_near(0.5, 0.25, held=False)

        typing = subprocess.Popen([TYPING_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, DISPLAY=self.display.name))
        self.addCleanup(typing.kill)
        self.assertEqual(typing.stdout.readline().strip(), "ready")
        text = "Hello, w\u00f6rld"
        self.page("type", text=text)
        typing.stdin.write(f"{len(text.encode())}\n")
        typing.stdin.flush()
        self.assertEqual(bytes.fromhex(typing.stdout.readline().strip()).decode(), text)

        # From here on the page also asks a STUN server that never answers, as
        # with a STUN name whose IPv6 address the network cannot reach: the
        # offer goes with the answering server's address, long before the
        # silent one's requests give up and gathering ends.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        self.page("addStunServer", url=f"stun:127.0.0.1:{silent.getsockname()[1]}")

        # A reload lists the saved host; one click connects with the device key.
        self.page("reload")
        hosts = self.page("waitFor", expression="""(() => {
            const hosts = [...document.querySelectorAll('#host-list .host')].map((b) => b.textContent);
            return hosts.length ? hosts : null;
        })()""")
        self.assertEqual(len(hosts), 1, hosts)
        self.screenshot("hosts.png")
        host.expect(r"^Disconnected\.\r?$")
        self.page("click", selector="#host-list .host")
        self.expect_host(host, r"^CONNECTED  Test Browser  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.wait_frames(1)
        offer = self.page("eval", expression="window.orvalisMetrics.offer")
        self.assertIsNotNone(offer, "the page noted no offer")
        self.assertEqual(offer["gathering"], "gathering", offer)
        self.assertEqual(offer["why"], "settled", offer)

        # Removed on the host: the session ends, the box that says so is not
        # hidden behind the Keys panel, and the bar offers nothing for a
        # session that is gone.
        self.page("click", selector="#help-button")
        host.send("remove 1")
        host.expect(r"^Device removed\. Existing sessions closed\.\r?$")
        self.assertIn(CLOSED, self.lost_message(timeout_ms=30000))
        lost = self.page("eval", expression="""(() => {
            const shown = (id) => !document.getElementById(id).hidden;
            const height = (id) => document.getElementById(id).getBoundingClientRect().height;
            return { help: shown('help'), keys: shown('help-button'), disconnect: shown('disconnect'),
                     reconnect: height('reconnect'), back: height('back') };
        })()""")
        self.assertEqual([lost["help"], lost["keys"], lost["disconnect"]], [False, False, False], lost)
        self.assertAlmostEqual(lost["reconnect"], lost["back"], delta=0.5, msg=lost)

        # Connecting again says why it cannot, well before the host's 25 s set-up time.
        self.page("click", selector="#reconnect")
        message = self.page("waitFor", timeoutMs=20000, expression="""(() => {
            const lost = document.getElementById('lost');
            const text = document.getElementById('lost-message').textContent;
            return !lost.hidden && /not listening for this device/.test(text) ? text : null;
        })()""")
        self.assertIn("no longer knows this device", message)
        self.assertIn("pair this browser again", message)
        self.screenshot("removed.png")

        # While this tab waits for a host that no longer listens for it, a
        # second tab of the same browser is turned away, and says why.
        self.page("click", selector="#reconnect")
        self.page("waitFor", timeoutMs=20000,
                  expression="document.getElementById('state').textContent.startsWith('Waiting for the host')")
        self.page("newTab")
        self.page("goto", url=PAGE_URL)
        self.page("waitFor", expression="document.querySelectorAll('#host-list .host').length > 0")
        self.page("click", selector="#host-list .host")
        self.assertIn("already being viewed from another tab or device", self.lost_message(timeout_ms=20000))
        self.screenshot("second-tab.png")
        self.page("closeTab")

        # The saved host is marked as not answering, with a way to pair again;
        # pairing again replaces it, and the list names this device.
        self.page("waitFor", timeoutMs=20000, expression="!document.getElementById('lost').hidden")
        self.page("click", selector="#back")
        hint = self.page("waitFor", expression="document.querySelector('#host-list .no-answer')?.textContent")
        self.assertIn("Pair again", hint)
        host.send("pair")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$")
        host.expect(r"^Ready\. Enter the phrase")
        self.page("click", selector="#host-list .no-answer button")
        self.page("fill", selector="#phrase", text=phrase.group(1).decode())
        self.page("click", selector="#pair-button")
        self.expect_host(host, r"^CONNECTED  New device  •  Enter stop to end sharing\.\r?$", timeout=60)
        host.expect(r"^Saved device: Test Browser\r?$")
        self.wait_frames(1)

        # A second tab while the first views the host: told at once.
        self.page("newTab")
        self.page("goto", url=PAGE_URL)
        hosts = self.page("waitFor", expression="""(() => {
            const hosts = [...document.querySelectorAll('#host-list li')].map((li) => li.textContent);
            return hosts.length ? hosts : null;
        })()""")
        self.assertEqual(len(hosts), 1, hosts)
        self.assertIn("as Test Browser", hosts[0])
        self.assertNotIn("Did not answer", hosts[0])
        self.page("click", selector="#host-list .host")
        self.assertIn("already being viewed from another tab or device", self.lost_message(timeout_ms=10000))
        self.page("closeTab")
        self.wait_frames(self.frames() + 1)

        # Sharing paused: the page is told by the closed connection too.
        host.send("stop")
        host.expect(PAUSED)
        host.expect(END_LINE)
        self.assertIn(CLOSED, self.lost_message(timeout_ms=30000))
        host.send("resume")
        host.expect(r"^Sharing resumed\.\r?$")

        # Another device views the host: this browser, paired as a device of
        # its own, is turned away by the host (not the relay, nor the lock of
        # this browser's tabs), and the page says so rather than waiting for a
        # welcome that does not come.
        other = self.pair(host, name="Other Device")
        viewer = self.viewer(key_file=other, name="Other Device", frames=100000)
        self.expect_host(host, r"^CONNECTED  Other Device  •  Enter stop to end sharing\.\r?$")
        paused = self.page("eval", expression="document.getElementById('lost-message').textContent")
        self.page("click", selector="#reconnect")
        self.assertIn("turned this connection away", self.next_lost_message(paused, timeout_ms=30000))
        host.send("stop")
        host.expect(PAUSED)
        host.expect(END_LINE)
        self.assertNotEqual(viewer.wait(), 0)
        self.assertRegex(viewer.text(), ENDED_BY_CLOSE)
        host.send("resume")
        host.expect(r"^Sharing resumed\.\r?$")
        self.page("click", selector="#reconnect")
        self.expect_host(host, r"^CONNECTED  Test Browser  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.wait_frames(self.frames() + 1)

        # The host's quit closes the connection before the host exits.
        host.send("quit")
        self.assertEqual(host.wait(), 0)
        self.assertIn(CLOSED, self.lost_message(timeout_ms=30000))


class BrowserVideo(BrowserCase):
    """The page with video switched on in its settings: the screen on a VP8
    track in a <video> element, input over the channel as with frames."""

    def video_frames(self):
        return self.page("eval", expression="Number(document.getElementById('video').dataset.frames || 0)")

    def wait_video_frames(self, count, timeout_ms=60000):
        self.page("waitFor", timeoutMs=timeout_ms, expression=f"""(() => {{
            const v = document.getElementById('video');
            return !v.hidden && !v.paused && v.videoWidth > 0 && Number(v.dataset.frames || 0) >= {count};
        }})()""")

    def test_video_shown_driven_kept_alive_and_switched_back_to_jpeg(self):
        paint_root(self.display.name, PAINT)
        host = self.start_host()
        host.send("pair")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$")
        host.expect(r"^Ready\. Enter the phrase")

        self.assertEqual(self.page("goto", url=PAGE_URL), 200)
        self.page("waitFor", expression="!document.getElementById('home').hidden")
        self.assertFalse(self.page("eval", expression="document.getElementById('video-mode').checked"))
        self.page("click", selector="#video-mode")
        self.page("fill", selector="#phrase", text=phrase.group(1).decode())
        self.page("fill", selector="#device-name", text="Video Browser")
        self.page("click", selector="#pair-button")
        self.expect_host(host, r"^CONNECTED  New device  •  Enter stop to end sharing\.\r?$", timeout=60)
        host.expect(r"^Saved device: Video Browser\r?$")
        self.wait_video_frames(2)

        # The video element, not the canvas, shows the screen, as the host's
        # screen is: 1280 × 720 in the colour painted on the X display.
        shown = self.page("eval", expression="""(() => {
            const v = document.getElementById('video'), c = document.getElementById('screen');
            return { canvas: !c.hidden, canvasFrames: Number(c.dataset.frames || 0),
                     width: v.videoWidth, height: v.videoHeight };
        })()""")
        self.assertEqual(shown, {"canvas": False, "canvasFrames": 0, "width": 1280, "height": 720})
        x, y = self.image_point(0.5, 0.5, element="video")
        png = base64.b64decode(self.page("screenshot", clip={"x": x, "y": y, "width": 1, "height": 1}))
        for got, painted in zip(first_pixel(png), PAINT):
            self.assertLess(abs(got - painted), 20, (first_pixel(png), PAINT))
        self.screenshot("video-session.png")

        # Press, drag and release at matching places of the X display.
        self.page("mouseMove", **dict(zip("xy", self.image_point(0.25, 0.75, element="video"))))
        self.page("mouseDown")
        self.assert_pointer_near(0.25, 0.75, held=True)
        self.page("mouseMove", **dict(zip("xy", self.image_point(0.5, 0.25, element="video"))))
        self.page("mouseUp")
        self.assert_pointer_near(0.5, 0.25, held=False)

        # No frame on the channel asks for an ack in video mode: the page's own
        # acks keep the session past the host's 12 s deadline.
        since = self.page("eval", expression="performance.now()")
        self.page("waitFor", timeoutMs=60000, expression=f"performance.now() > {since} + 15000")
        self.assertEqual(self.page("eval", expression="document.getElementById('state').dataset.state"), "connected",
                         self.page_state())
        self.assertTrue(self.page("eval", expression="document.getElementById('lost').hidden"), self.page_state())
        # Still playing. (Not a newly presented picture: on a still screen the
        # host sends one refresh a second, and once, on a loaded machine, none
        # was presented for a minute while the track's packets kept the page
        # connected; that is left open.)
        self.assertTrue(self.page("eval", expression="(() => { const v = document.getElementById('video');"
                                  " return !v.hidden && !v.paused && !v.ended; })()"), self.page_state())

        # Switched back to JPEG in the settings: the next session gets frames.
        self.page("click", selector="#disconnect")
        host.expect(r"^Disconnected\.\r?$")
        self.page("waitFor", expression="!document.getElementById('home').hidden")
        self.page("click", selector="#video-mode")
        self.page("reload")
        self.page("waitFor", expression="document.querySelectorAll('#host-list .host').length > 0")
        self.assertFalse(self.page("eval", expression="document.getElementById('video-mode').checked"))
        self.page("click", selector="#host-list .host")
        self.expect_host(host, r"^CONNECTED  Video Browser  •  Enter stop to end sharing\.\r?$", timeout=60)
        self.wait_frames(2)
        self.assertTrue(self.page("eval", expression="document.getElementById('video').hidden"))
        x, y = self.image_point(0.5, 0.5)
        png = base64.b64decode(self.page("screenshot", clip={"x": x, "y": y, "width": 1, "height": 1}))
        for got, painted in zip(first_pixel(png), PAINT):
            self.assertLess(abs(got - painted), 12, (first_pixel(png), PAINT))

        host.send("quit")
        self.assertEqual(host.wait(), 0)
