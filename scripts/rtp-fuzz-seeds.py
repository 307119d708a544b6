#!/usr/bin/env python3
"""Writes the seed corpora of the RTP fuzz targets (fuzz/corpus/rtp_packet, fuzz/corpus/rtp_receive):
small streams of 8-frame blocks with CSRC lists, header extensions, padding, legacy and 16-bit types,
strays, restarts and malformed datagrams. Run from anywhere; it overwrites only the files it names."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")
FORMATS = {100: (2, 3), 72: (2, 3), 101: (2, 3), 95: (2, 2), 94: (2, 2), 110: (1, 2), 80: (0, 0)}


def rtp(seq, ts, pt=100, frames=8, version=2, csrcs=0, ext_words=None, pad=0, pad_value=None, ext_len=None,
        cut=0, extra=0):
    chans, width = FORMATS.get(pt, (2, 2))
    b0 = (version & 3) << 6 | (0x20 if pad or pad_value is not None else 0) | \
        (0x10 if ext_words is not None else 0) | (csrcs & 0x0F)
    out = bytearray(struct.pack(">BBHII", b0, pt & 0x7F, seq & 0xFFFF, ts & 0xFFFFFFFF, 0x5EED0001))
    for i in range(csrcs):
        out += struct.pack(">I", 0xC05C0000 + i)
    if ext_words is not None:
        out += struct.pack(">HH", 0xBEDE, ext_words if ext_len is None else ext_len) + b"\xee" * (4 * ext_words)
    out += bytes((seq * 7 + i * 13) & 0xFF for i in range(frames * chans * width))
    out += b"\x11" * extra
    if pad:
        out += b"\0" * (pad - 1) + bytes([pad if pad_value is None else pad_value])
    elif pad_value is not None:
        out += bytes([pad_value])
    return bytes(out[:len(out) - cut] if cut else out)


def receive_seed(name, knobs, records):
    data = bytearray([knobs])
    for chan, pkt in records:
        assert len(pkt) < 256
        data += bytes([len(pkt), chan]) + pkt
    write("rtp_receive", name, data)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def block(seq, ts, **kw):
    # One block on every channel: 0 unset (48 kHz stereo), 1 type 95, 2 type 110.
    return [(0, rtp(seq, ts, 100, **kw)), (1, rtp(seq, ts, 95, **kw)), (2, rtp(seq, ts, 110, **kw))]


KNOBS = 0xE7  # 8 frames a block, 8 slots

s = []
for i in range(12):
    extra = {}
    if i % 4 == 1:
        extra = dict(csrcs=2)
    elif i % 4 == 2:
        extra = dict(ext_words=1, pad=3)
    elif i % 4 == 3:
        extra = dict(csrcs=1, ext_words=0, pad=1)
    s += block(100 + i, 8 * i, **extra)
receive_seed("csrc_ext_pad", KNOBS, s)

s = []
for i in range(6):
    s += block(200 + i, 8 * i)
s += [(0, rtp(200 + 6 + 30000, 8 * 30006))]  # a stray far ahead
for i in range(6, 10):
    s += block(200 + i, 8 * i)
s += block(9000, 1 << 20) + block(9001, (1 << 20) + 8)  # the device restarts
for i in range(2, 6):
    s += block(9000 + i, (1 << 20) + 8 * i)
receive_seed("stray_restart", KNOBS, s)

s = []
for i in range(10):
    s += block(300 + i, 8 * i)
    bad = [rtp(0, 0, frames=0, version=0), rtp(300 + i, 8 * i, version=1), rtp(300 + i, 8 * i, pt=101),
           rtp(300 + i, 8 * i, pt=94), rtp(300 + i, 8 * i, frames=7), rtp(300 + i, 8 * i, extra=1),
           rtp(300 + i, 8 * i, frames=0, csrcs=15), rtp(300 + i, 8 * i, ext_words=0, ext_len=0xFFFF),
           rtp(300 + i, 8 * i, pad=2, pad_value=0), rtp(300 + i, 8 * i, pt=80, frames=0),
           rtp(300 + i, 8 * i, pt=72)]
    s += [(i % 3, bad[i % len(bad)]), ((i + 1) % 3, bad[(i + 5) % len(bad)])]
receive_seed("invalid_mix", KNOBS, s)

# rtp_packet: byte 0 = knobs (bit 0: channel type unset; bits 7-1: frames of the stream check).
PK = (8 << 1) | 1
packets = {
    "plain": rtp(1, 8),
    "csrc_ext_pad": rtp(2, 16, csrcs=3, ext_words=2, pad=4),
    "legacy_72": rtp(3, 24, pt=72),
    "type_95": rtp(4, 32, pt=95),
    "mono_110": rtp(5, 40, pt=110),
    "version_0": rtp(0, 0, frames=0, version=0),
    "ext_past_end": rtp(6, 48, ext_words=1, ext_len=0x40),
    "csrc_past_end": rtp(7, 56, frames=0, csrcs=4, cut=3),
    "padding_zero": rtp(8, 64, pad=3, pad_value=0),
    "padding_too_long": rtp(9, 72, frames=1, pad=1, pad_value=200),
}
for name, pkt in packets.items():
    write("rtp_packet", name, bytes([PK]) + pkt)
