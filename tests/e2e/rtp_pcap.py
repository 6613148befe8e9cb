"""Writes a small capture of PCMA RTP packets for sipp's play_pcap_audio.

The packets are what a caller would send for `count` x 20 ms: version 2,
payload type 8, sequence and time stamp counting up, a fixed SSRC and
160 bytes of A-law payload that carry the marker "SIPP" and their
sequence number, so that the receiving chip can tell them apart.
"""

import struct
import sys

SSRC = 0x51505050


def rtp_packet(seq):
    head = struct.pack("!BBHII", 0x80, 8, seq & 0xFFFF, (seq * 160) & 0xFFFFFFFF, SSRC)
    payload = b"SIPP" + struct.pack("!I", seq) + bytes((0xD5 ^ (i & 0x0F)) for i in range(152))
    return head + payload


def udp_ip_frame(payload, src=("10.0.0.1", 6000), dst=("10.0.0.2", 5000)):
    def ip4(a):
        return bytes(int(x) for x in a.split("."))
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     ip4(src[0]), ip4(dst[0]))
    csum = 0
    for i in range(0, 20, 2):
        csum += (ip[i] << 8) | ip[i + 1]
    csum = (csum & 0xFFFF) + (csum >> 16)
    csum = ~((csum & 0xFFFF) + (csum >> 16)) & 0xFFFF
    ip = ip[:10] + struct.pack("!H", csum) + ip[12:]
    eth = b"\x00\x11\x22\x33\x44\x55" + b"\x00\x11\x22\x33\x44\x66" + b"\x08\x00"
    return eth + ip + udp


def write(path, count=100):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for seq in range(count):
            frame = udp_ip_frame(rtp_packet(seq))
            usec = seq * 20000
            f.write(struct.pack("<IIII", usec // 1000000, usec % 1000000, len(frame), len(frame)))
            f.write(frame)


if __name__ == "__main__":
    write(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100)
