"""Timing of the frames on the wire, from a packet capture of a streaming
session (tcpdump -w, UDP only). DTLS hides what the packets carry, but the
direction, size and timing tell how the sender and the receiver take turns:

- the receiver's answer time: for each data packet of the stream, how long
  until the receiver sends anything back (its SACKs);
- the sender's pauses per frame: how often, within one frame, it stops for
  more than 1.5 ms to wait for those answers (each pause is one round trip);
- each frame's span on the wire, first data packet to last.

    python3 bench/wire_timing.py CAPTURE.pcap
"""

import collections
import re
import subprocess
import sys

# Larger datagrams carry frame data; the receiver's SACKs and the host's own
# small packets stay well below this.
DATA_BYTES = 300
PAUSE_S = 0.0015
# The host waits for the ack and the next tick between frames: a gap this long
# after a frame's worth of packets ends that frame.
FRAME_GAP_S = 0.008
MIN_FRAME_PACKETS = 150

LINE = re.compile(r"^(\d+\.\d+) .*?IP6? (\S+) > (\S+): UDP, length (\d+)")


def read_capture(path):
    text = subprocess.run(["tcpdump", "-r", path, "-n", "-tt"], capture_output=True, text=True, check=True).stdout
    packets = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            packets.append((float(m[1]), m[2], m[3].rstrip(":"), int(m[4])))
    return packets


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


def main():
    packets = read_capture(sys.argv[1])
    bytes_by_flow = collections.Counter()
    for _, src, dst, size in packets:
        bytes_by_flow[(src, dst)] += size
    (sender, receiver), _ = bytes_by_flow.most_common(1)[0]

    answers, waiting, data = [], [], []
    for t, src, dst, size in packets:
        if src == sender and dst == receiver and size > DATA_BYTES:
            waiting.append(t)
            data.append(t)
        elif src == receiver and dst == sender:
            answers += [(t - sent) * 1000 for sent in waiting]
            waiting = []

    frames, current = [], data[:1]
    for before, t in zip(data, data[1:]):
        if t - before > FRAME_GAP_S and len(current) >= MIN_FRAME_PACKETS:
            frames.append(current)
            current = []
        current.append(t)
    frames.append(current)
    frames = [f for f in frames if len(f) >= MIN_FRAME_PACKETS]
    if not answers or not frames:
        print("wire: no streaming found in the capture")
        return
    pauses = [sum(1 for a, b in zip(f, f[1:]) if b - a > PAUSE_S) for f in frames]
    spans = [(f[-1] - f[0]) * 1000 for f in frames]
    print(f"wire receiver_answer_ms p50={percentile(answers, 0.5):.2f} p90={percentile(answers, 0.9):.2f} "
          f"p99={percentile(answers, 0.99):.2f}")
    print(f"wire frames={len(frames)} packets_p50={percentile([len(f) for f in frames], 0.5)} "
          f"pauses_p50={percentile(pauses, 0.5)} pauses_p90={percentile(pauses, 0.9)} "
          f"span_ms p50={percentile(spans, 0.5):.1f} p90={percentile(spans, 0.9):.1f} p99={percentile(spans, 0.99):.1f}")


if __name__ == "__main__":
    main()
