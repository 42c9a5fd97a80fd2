"""Drives the real programs for the end-to-end tests: orvalis-host in a
pseudo-terminal, orvalis-viewer as a child process, and a private X display.

The relay, the STUN server and the trust anchor come from the environment that
scripts/test-in-netns.sh sets up (ORVALIS_TEST_RELAY_URL, SSL_CERT_FILE)."""

import ctypes
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import tty
import unittest

HOST_BIN = os.environ.get("ORVALIS_HOST_BIN", "")
VIEWER_BIN = os.environ.get("ORVALIS_VIEWER_BIN", "")
RELAY_URL = os.environ.get("ORVALIS_TEST_RELAY_URL", "")
STUN_HOST = os.environ.get("ORVALIS_TEST_STUN_HOST", "")
# What the viewer (orvalis-viewer) says when the host closed the link: its
# session ended with the link, in the handshake or while streaming, reading or
# acking; not with the silence that its 15 s wait for the next message would
# end in ("timed out").
ENDED_BY_CLOSE = r"(?m)^orvalis-viewer: [^\n]*(: closed|context canceled)\n"


def services_available():
    return bool(RELAY_URL and os.environ.get("ORVALIS_TEST_NETNS") and os.path.exists(HOST_BIN)
                and os.path.exists(VIEWER_BIN))


class XDisplay:
    """A private Xvfb, so that pointer checks of parallel tests do not mix."""

    def __init__(self, size="1280x720"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_fd], [], [], 0.5)
            if ready:
                chunk = os.read(read_fd, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_fd)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=self.name),
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"x:(\d+) y:(\d+)", out)
        return int(m.group(1)), int(m.group(2))

    def left_button_down(self):
        """Whether the X server has the left mouse button down (XQueryPointer)."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.name.encode())
        if not display:
            raise RuntimeError(f"cannot open display {self.name}")
        try:
            windows = [ctypes.c_ulong(), ctypes.c_ulong()]
            places = [ctypes.c_int() for _ in range(4)]
            mask = ctypes.c_uint()
            x11.XQueryPointer(ctypes.c_void_p(display), ctypes.c_ulong(x11.XDefaultRootWindow(display)),
                              *map(ctypes.byref, windows + places + [mask]))
        finally:
            x11.XCloseDisplay(display)
        button1_mask = 1 << 8
        return bool(mask.value & button1_mask)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Host:
    """orvalis-host running in a pseudo-terminal."""

    def __init__(self, config_dir, display, args=(), binary=None, extra_env=None, cwd=None):
        self.output = b""
        self.seen = 0
        env = dict(os.environ, XDG_CONFIG_HOME=config_dir, DISPLAY=display, **(extra_env or {}))
        program = binary or HOST_BIN
        # A Windows build of the host runs under Wine.
        self.under_wine = program.endswith(".exe")
        argv = [shutil.which("wine") or "wine", program] if self.under_wine else [program]
        pid, fd = pty.fork()
        if pid == 0:
            if cwd:
                os.chdir(cwd)
            if self.under_wine:
                # Wine's console takes the terminal's keys one by one, as a
                # Windows console does: no line editing or newline mapping.
                tty.setraw(0)
            os.execve(argv[0], [*argv, *args], env)
        self.pid, self.fd = pid, fd
        self.status = None

    def _pump(self, timeout):
        if self.fd is None:
            time.sleep(timeout)
            return None
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            return None
        if self.under_wine:
            # Wine's console draws with terminal escapes (cursor hidden and shown).
            chunk = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", chunk)
        self.output += chunk
        return True

    def expect(self, pattern, timeout=20):
        """Waits for a line matching `pattern` after the last match; returns the match."""
        regex = re.compile(pattern.encode() if isinstance(pattern, str) else pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.output, self.seen)
            if m:
                self.seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self._pump(min(left, 0.2)) is None:
                raise AssertionError(f"no {pattern!r} in host output:\n{self.text()}")

    def lines_after_mark(self, settle=0.5):
        """Output lines that arrived after the last match, once output settles."""
        end = time.monotonic() + settle
        while time.monotonic() < end:
            self._pump(0.05)
        return self.output[self.seen:].decode(errors="replace").replace("\r", "").splitlines()

    def send(self, line):
        # Wine's console reads the terminal raw: Enter is a carriage return there.
        os.write(self.fd, line.encode() + (b"\r" if self.under_wine else b"\n"))

    def send_eof(self):
        os.write(self.fd, b"\x04")

    def interrupt(self):
        """Ctrl-C typed at the terminal."""
        os.write(self.fd, b"\x03")

    def hang_up(self):
        """Closes the terminal, as closing its window does."""
        os.close(self.fd)
        self.fd = None

    def wait(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._pump(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        raise AssertionError(f"host did not exit:\n{self.text()}")

    def text(self):
        return self.output.decode(errors="replace").replace("\r", "")

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass


class Viewer:
    """orvalis-viewer as a child process."""

    def __init__(self, workdir, *, phrase=None, key_file=None, name="Test Viewer", frames=3, input_file=None,
                 extra=(), relay=None):
        args = [VIEWER_BIN, "--relay", relay or RELAY_URL, "--name", name, "--frames", str(frames)]
        args += ["--stun", STUN_HOST] if STUN_HOST else ["--no-stun"]
        if phrase is not None:
            args += ["--phrase", phrase, "--key-out", key_file]
        else:
            args += ["--key-file", key_file]
        if input_file:
            args += ["--input", input_file]
        args += list(extra)
        self.log = open(os.path.join(workdir, f"viewer-{time.monotonic_ns()}.log"), "w+")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, text=True)

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"viewer did not finish:\n{self.text()}")

    def text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class HostTestCase(unittest.TestCase):
    """Each test gets its own configuration folder, X display and host."""

    screen = "1280x720"

    def setUp(self):
        if not services_available():
            if os.environ.get("ORVALIS_TEST_NETNS"):
                self.fail("end-to-end tests need ORVALIS_HOST_BIN, ORVALIS_VIEWER_BIN and the relay")
            self.skipTest("needs the test network namespace (scripts/test.sh)")
        self.work = tempfile.mkdtemp(prefix="orvalis-e2e-")
        self.config = os.path.join(self.work, "config")
        os.makedirs(self.config)
        self.display = XDisplay(self.screen)
        self.hosts, self.viewers = [], []
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        for v in self.viewers:
            v.kill()
        for h in self.hosts:
            h.kill()
        self.display.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_host(self, args=(), binary=None, extra_env=None, cwd=None):
        host = Host(self.config, self.display.name, args, binary, extra_env, cwd)
        self.hosts.append(host)
        host.expect(r"^Orvalis Host  •  89\r?\nKeep this window open")
        host.expect(r"^pair   •   devices   •   remove NUMBER   •   stop   •   resume   •   quit\r?$")
        return host

    def viewer(self, **kwargs):
        v = Viewer(self.work, **kwargs)
        self.viewers.append(v)
        return v

    def key_path(self, name="device.key"):
        return os.path.join(self.work, name)

    def pair(self, host, name="Test Viewer", frames=3, relay=None):
        """Pairs a new viewer through the console; returns its key file."""
        host.send("pair")
        host.expect(r"^Only share with your own device\. This grants remote control and future access\.\r?$")
        phrase = host.expect(r"^Pairing phrase \(single use, 10 minutes\): ([a-z]+ [a-z]+ [a-z]+ [0-9]{2})\r?$").group(1)
        host.expect("^Waiting for a secure connection\u2026\r?$")
        host.expect(r"^Ready\. Enter the phrase in Orvalis on your Mac, iPhone or iPad\.\r?$")
        key = self.key_path(f"{name.replace(' ', '_')}.key")
        v = self.viewer(phrase=phrase.decode(), key_file=key, name=name, frames=frames, relay=relay)
        host.expect(r"^CONNECTED  New device  •  Enter stop to end sharing\.\r?$")
        host.expect(rf"^Saved device: {re.escape(name)}\r?$")
        self.assertEqual(v.wait(), 0, v.text())
        host.expect(r"^Disconnected\.\r?$")
        return key
