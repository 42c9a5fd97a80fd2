"""A small RFB (VNC) client for the peer benchmark: connects without a
password, asks for 32-bit true colour and Tight encoding with JPEG at a given
quality (4:2:0), keeps one incremental update request outstanding and counts
what arrives. It parses every rectangle to find where the next one starts but
decodes nothing: the figures are the server's.

    python3 bench/rfb_client.py HOST PORT SECONDS   prints updates, bytes and the JPEG quality seen
"""

import socket
import struct
import sys
import threading
import time

TIGHT = 7
RAW = 0
COPY_RECT = 1
QUALITY_LEVEL_0 = -32        # coarse JPEG quality, levels 0..9
FINE_QUALITY_0 = -512        # JPEG quality 0..100 (TurboVNC's extension, TigerVNC)
SUBSAMPLING_420 = -767       # chroma subsampled 2x2
TIGHT_PIXEL = 3              # a 32-bit pixel of depth 24 travels as 3 bytes in Tight


class ProtocolError(Exception):
    pass


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.bytes = 0  # everything received

    def read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise ProtocolError("connection closed")
            self.bytes += len(chunk)
            self.buffer += chunk
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def skip(self, n):
        while n > 0:
            if not self.buffer:
                chunk = self.sock.recv(min(n, 1 << 20))
                if not chunk:
                    raise ProtocolError("connection closed")
                self.bytes += len(chunk)
                self.buffer += chunk
            take = min(n, len(self.buffer))
            del self.buffer[:take]
            n -= take

    def u8(self):
        return self.read(1)[0]

    def compact_length(self):
        length = 0
        for shift in (0, 7, 14):
            b = self.u8()
            length |= (b & 0x7F) << shift
            if not b & 0x80 or shift == 14:
                break
        return length


# libjpeg's luminance table (quality 50) in natural order, and the zigzag
# order in which a file lists a table.
LUMA_50 = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
           14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,
          7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
          39, 46, 53, 60, 61, 54, 47, 55, 62, 63]


def jpeg_quality(jpeg):
    """The libjpeg quality whose scaled luminance table is this file's first
    (8-bit) table, or None."""
    i = jpeg.find(b"\xff\xdb")
    if i < 0 or i + 69 > len(jpeg) or jpeg[i + 4] >> 4:
        return None
    table = list(jpeg[i + 5:i + 69])
    for quality in range(1, 101):
        scale = 5000 // quality if quality < 50 else 200 - quality * 2
        if all(max(1, min(255, (LUMA_50[ZIGZAG[k]] * scale + 50) // 100)) == table[k] for k in range(64)):
            return quality
    return None


class Client:
    def __init__(self, host, port, quality=76):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.stream = Stream(self.sock)
        self.quality = quality
        self.updates = 0
        self.rects = 0
        self.area = 0  # pixels of all rectangles
        self.jpeg_rects = 0
        self.jpeg_quality = None
        self.lock = threading.Lock()
        self._handshake()

    def _handshake(self):
        s = self.stream
        version = s.read(12)
        if not version.startswith(b"RFB 003."):
            raise ProtocolError(f"not an RFB server: {version!r}")
        self.sock.sendall(b"RFB 003.008\n")
        count = s.u8()
        if count == 0:
            raise ProtocolError("server refused: " + s.read(struct.unpack(">I", s.read(4))[0]).decode(errors="replace"))
        types = s.read(count)
        if 1 not in types:
            raise ProtocolError(f"server wants a password (security types {list(types)})")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", s.read(4))[0] != 0:
            raise ProtocolError("security handshake failed")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", s.read(4))
        s.read(16)  # the server's pixel format: replaced below
        s.read(struct.unpack(">I", s.read(4))[0])  # desktop name
        # 32 bits per pixel, depth 24, little-endian, true colour, red at bit 16.
        pixel_format = struct.pack(">BBBBHHHBBBxxx", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
        self.sock.sendall(b"\x00\x00\x00\x00" + pixel_format)
        # Servers that know the fine quality level take the quality itself;
        # libvncserver (x11vnc) knows only the coarse levels, of which 5 is its
        # nearest to 76 (77).
        encodings = [TIGHT, FINE_QUALITY_0 + self.quality, SUBSAMPLING_420, QUALITY_LEVEL_0 + 5]
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def request(self, incremental=True):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))

    def _tight(self, w, h):
        s = self.stream
        control = s.u8()
        kind = control >> 4
        if kind == 8:  # fill
            s.skip(TIGHT_PIXEL)
            return
        if kind == 9:  # JPEG
            length = s.compact_length()
            if self.jpeg_quality is None:
                data = s.read(length)
                self.jpeg_quality = jpeg_quality(data)
            else:
                s.skip(length)
            self.jpeg_rects += 1
            return
        if kind > 9:
            raise ProtocolError(f"bad Tight control byte {control:#x}")
        size = w * h * TIGHT_PIXEL
        if control & 0x40:
            flt = s.u8()
            if flt == 1:  # palette
                colours = s.u8() + 1
                s.skip(colours * TIGHT_PIXEL)
                size = ((w + 7) // 8) * h if colours == 2 else w * h
            elif flt not in (0, 2):
                raise ProtocolError(f"bad Tight filter {flt}")
        if size < 12:
            s.skip(size)
        else:
            s.skip(s.compact_length())

    def _update(self):
        s = self.stream
        s.read(1)
        (count,) = struct.unpack(">H", s.read(2))
        # The next request goes out at once: the server can start on it while
        # this one is read.
        self.request()
        area = 0
        for _ in range(count):
            x, y, w, h, encoding = struct.unpack(">HHHHi", s.read(12))
            area += w * h
            if encoding == TIGHT:
                self._tight(w, h)
            elif encoding == RAW:
                s.skip(w * h * 4)
            elif encoding == COPY_RECT:
                s.skip(4)
            else:
                raise ProtocolError(f"unrequested encoding {encoding}")
        with self.lock:
            if count:
                self.updates += 1
                self.rects += count
                self.area += area

    def run(self, stop):
        """Reads until stop() is true; the caller samples the counters."""
        s = self.stream
        self.request(incremental=False)
        while not stop():
            kind = s.u8()
            if kind == 0:
                self._update()
            elif kind == 1:  # colour map entries
                s.read(3)
                s.skip(6 * struct.unpack(">H", s.read(2))[0])
            elif kind == 2:  # bell
                pass
            elif kind == 3:  # cut text
                s.read(3)
                s.skip(struct.unpack(">I", s.read(4))[0])
            else:
                raise ProtocolError(f"unknown server message {kind}")

    def snapshot(self):
        """Screens' worth of rectangles (an update may cover part of the
        screen), bytes, and updates so far."""
        with self.lock:
            return self.area / (self.width * self.height), self.stream.bytes, self.updates

    def close(self):
        self.sock.close()


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    client = Client(host, port)
    end = time.monotonic() + seconds
    try:
        client.run(lambda: time.monotonic() > end)
    finally:
        client.close()
    print(f"rfb updates={client.updates} screens={client.area / (client.width * client.height):.1f} "
          f"rects={client.rects} jpeg_rects={client.jpeg_rects} "
          f"bytes={client.stream.bytes} jpeg_quality={client.jpeg_quality}")


if __name__ == "__main__":
    main()
