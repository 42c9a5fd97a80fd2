#!/usr/bin/env python3
"""A name server for the test network namespace.

Usage: silent-name-server.py ADDRESS ZONE LOG

Queries for ZONE and the names under it are never answered: each such name is
appended to LOG, one line per query, so that a test can tell that its lookup
has reached the name server. Every other query is answered at once with "no
such name", so that lookups of unknown names fail as fast as they otherwise
would.
"""
import socket
import sys


def question(query):
    """The lower-case name asked for and the end of the question section."""
    labels, at = [], 12
    while query[at] != 0:
        length = query[at]
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels).lower(), at + 1 + 4


def main():
    address, zone, log = sys.argv[1], sys.argv[2].lower().strip("."), sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    with open(log, "a", buffering=1) as out:  # created once the port is bound
        while True:
            query, peer = server.recvfrom(4096)
            try:
                name, end = question(query)
            except (IndexError, ValueError):
                continue
            if name == zone or name.endswith("." + zone):
                out.write(name + "\n")
                continue
            flags = bytes([0x80 | (query[2] & 0x01), 0x80 | 3])  # response, recursion, NXDOMAIN
            counts = b"\x00\x01" + b"\x00\x00" * 3
            server.sendto(query[:2] + flags + counts + query[12:end], peer)


if __name__ == "__main__":
    main()
