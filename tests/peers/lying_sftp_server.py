#!/usr/bin/python3
"""A stand-in sftp-server for tests: runs OpenSSH's sftp-server and alters its replies.

  grow           every size in an ATTRS reply is 100000 bytes larger than the file
  short          reads at offset 64 KiB and beyond answer end-of-file
  flip SUB N     the data of the N-th read-only open of a path containing SUB has its first
                 byte inverted (the file seems to change between two reads)
  swap           replies go out in swapped pairs (the second of two first)
  repeat         every fifth data reply is sent twice
"""
import os
import select
import struct
import subprocess
import sys
import threading

SERVER = "/usr/lib/openssh/sftp-server"
OPEN, READ, STATUS, HANDLE, DATA, ATTRS = 3, 5, 101, 102, 103, 105
READ_ONLY = 0x1


def packets(stream):
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (length,) = struct.unpack(">I", head)
        body = stream.read(length)
        if len(body) < length:
            return
        yield body


def string_at(body, at):
    (n,) = struct.unpack_from(">I", body, at)
    return body[at + 4:at + 4 + n], at + 4 + n


def frame(body):
    return struct.pack(">I", len(body)) + body


mode = sys.argv[1]
flip_sub = sys.argv[2].encode() if mode == "flip" else b""
flip_nth = int(sys.argv[3]) if mode == "flip" else 0

child = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
lock = threading.Lock()
opens = {}      # request id -> (path, read-only)
reads = {}      # request id -> (handle, offset)
flipped = set()  # handles whose data is altered
seen = {}       # path -> read-only opens so far


def upstream():
    out = child.stdin
    for body in packets(sys.stdin.buffer):
        kind = body[0]
        if kind in (OPEN, READ):
            (rid,) = struct.unpack_from(">I", body, 1)
            first, at = string_at(body, 5)
            with lock:
                if kind == OPEN:
                    (pflags,) = struct.unpack_from(">I", body, at)
                    opens[rid] = (first, pflags == READ_ONLY)
                else:
                    (offset,) = struct.unpack_from(">Q", body, at)
                    reads[rid] = (first, offset)
        out.write(frame(body))
        out.flush()
    out.close()


def replies():
    """The server's replies; None when none has come for a moment (so a held reply can go)."""
    fd = child.stdout.fileno()
    buf = b""
    while True:
        while len(buf) >= 4 and len(buf) >= 4 + struct.unpack_from(">I", buf)[0]:
            n = struct.unpack_from(">I", buf)[0]
            yield buf[4:4 + n]
            buf = buf[4 + n:]
        if not select.select([fd], [], [], 0.05)[0]:
            yield None
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        buf += chunk


def downstream():
    out = sys.stdout.buffer
    held = None
    data_replies = 0
    for body in replies():
        if body is None:
            if held is not None:
                out.write(frame(held))
                out.flush()
                held = None
            continue
        kind = body[0]
        rid = struct.unpack_from(">I", body, 1)[0] if len(body) >= 5 else None
        with lock:
            if kind == HANDLE and rid in opens:
                path, read_only = opens.pop(rid)
                if read_only and flip_sub and flip_sub in path:
                    seen[path] = seen.get(path, 0) + 1
                    if seen[path] == flip_nth:
                        flipped.add(string_at(body, 5)[0])
            read = reads.pop(rid, None) if kind in (DATA, STATUS) else None
        if kind == ATTRS and mode == "grow":
            (flags,) = struct.unpack_from(">I", body, 5)
            if flags & 1:
                (size,) = struct.unpack_from(">Q", body, 9)
                body = body[:9] + struct.pack(">Q", size + 100000) + body[17:]
        elif kind == DATA and read is not None:
            handle, offset = read
            if mode == "short" and offset >= 65536:
                body = struct.pack(">BIII", STATUS, rid, 1, 3) + b"EOF" + struct.pack(">I", 0)
            elif handle in flipped and offset == 0:
                data, _ = string_at(body, 5)
                data = bytes([data[0] ^ 0xFF]) + data[1:]
                body = body[:5] + struct.pack(">I", len(data)) + data
        if mode == "swap" and kind not in (2,):
            if held is None:
                held = body
                continue
            out.write(frame(body) + frame(held))
            out.flush()
            held = None
            continue
        out.write(frame(body))
        if mode == "repeat" and kind == DATA:
            data_replies += 1
            if data_replies % 5 == 0:
                out.write(frame(body))
        out.flush()
    if held is not None:
        out.write(frame(held))
        out.flush()


t = threading.Thread(target=upstream, daemon=True)
t.start()
downstream()
child.wait()
