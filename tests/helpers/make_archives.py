#!/usr/bin/env python3
"""Writes the archives the extraction tests feed to the unpacker, hostile
ones included, into the folder given as the first argument. Each archive's
top folder is "top"; "top/tarn" is the program unless a case says otherwise."""
import io
import os
import stat
import sys
import tarfile
import zipfile

out = sys.argv[1]
BIN = b"#!/bin/sh\necho tarn\n"


def tar(name, members):
    """members: (name, kind, data_or_target) with kind file, dir, sym, hard, fifo, chr."""
    with tarfile.open(os.path.join(out, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for m, kind, data in members:
            info = tarfile.TarInfo(m)
            info.mode = 0o755
            if kind == "file":
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE,
                         "hard": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE,
                         "chr": tarfile.CHRTYPE}[kind]
            if kind in ("sym", "hard"):
                info.linkname = data
            t.addfile(info)


def zipf(name, members, compress=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(out, name), "w", compress) as z:
        for m, mode, data in members:
            zi = zipfile.ZipInfo(m)
            zi.external_attr = mode << 16
            zi.compress_type = compress
            z.writestr(zi, data)


good = [("top/", "dir", None), ("top/tarn", "file", BIN), ("top/sub/a.txt", "file", b"a\n")]
tar("ok.tar.gz", good)
tar("nobin.tar.gz", [("top/other", "file", b"x")])
tar("bin_dir.tar.gz", [("top/tarn/", "dir", None)])
tar("bin_link.tar.gz", [("top/real", "file", BIN), ("top/tarn", "sym", "real")])
tar("dotdot.tar.gz", [("top/tarn", "file", BIN), ("../x", "file", b"x")])
tar("absolute.tar.gz", [("top/tarn", "file", BIN), ("/etc/x", "file", b"x")])
tar("dotdot_inner.tar.gz", [("top/tarn", "file", BIN), ("top/../../x", "file", b"x")])
tar("other.tar.gz", [("other/x", "file", b"x")])
tar("twice.tar.gz", [("top/tarn", "file", BIN), ("top/a/B", "file", b"1"), ("top/a/b", "file", b"2")])
tar("inside_file.tar.gz", [("top/tarn", "file", BIN), ("top/a/x", "file", b"1"), ("top/a/x/y", "file", b"2")])
tar("forward.tar.gz", [("top/tarn", "file", BIN), ("top/a/y/z", "file", b"1"), ("top/a/y/", "dir", None)])
tar("top_file.tar.gz", [("top", "file", b"x")])
tar("symlink.tar.gz", [("top/tarn", "file", BIN), ("top/l", "sym", "tarn")])
tar("symlink_out.tar.gz", [("top/tarn", "file", BIN), ("top/l", "sym", "/tmp"), ("top/l/x", "file", b"x")])
tar("hardlink.tar.gz", [("top/tarn", "file", BIN), ("top/h", "hard", "top/tarn")])
tar("fifo.tar.gz", [("top/tarn", "file", BIN), ("top/p", "fifo", None)])
tar("device.tar.gz", [("top/tarn", "file", BIN), ("top/d", "chr", None)])
many = [("top/tarn", "file", BIN)] + [("top/f%d" % i, "file", b"") for i in range(1999)]
tar("m2000.tar.gz", many)
tar("m2001.tar.gz", many + [("top/last", "file", b"")])
tar("unpack1500k.tar.gz", [("top/tarn", "file", BIN), ("top/z", "file", bytes(1500000))])
tar("unpack1000k.tar.gz", [("top/tarn", "file", BIN), ("top/z", "file", bytes(1000000))])
with open(os.path.join(out, "plain.tar"), "wb") as f:
    f.write(b"not gzip at all")

zgood = [("top/", 0o40755, b""), ("top/tarn", 0o100755, BIN), ("top/sub/a.txt", 0o100644, b"a\n")]
zipf("ok.zip", zgood)
zipf("m2001.zip", [("top/tarn", 0o100755, BIN)] + [("top/f%d" % i, 0o100644, b"") for i in range(2000)])
zipf("bomb.zip", [("top/tarn", 0o100755, BIN), ("top/zeros", 0o100644, bytes(20 << 20))])
zipf("symlink.zip", [("top/tarn", 0o100755, BIN), ("top/l", 0o120777, b"tarn")])
zipf("fifo.zip", [("top/tarn", 0o100755, BIN), ("top/p", stat.S_IFIFO | 0o644, b"")])
zipf("dotdot.zip", [("top/tarn", 0o100755, BIN), ("../x", 0o100644, b"x")])
zipf("crc.zip", [("top/tarn", 0o100755, BIN), ("top/c", 0o100644, b"HELLOCONTENT")], zipfile.ZIP_STORED)
p = os.path.join(out, "crc.zip")
data = open(p, "rb").read().replace(b"HELLOCONTENT", b"JELLOCONTENT")
open(p, "wb").write(data)

# Extended headers that decompress to far more than any member holds.
with tarfile.open(os.path.join(out, "pax_bomb.tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as t:
    for name in ("top/tarn", "top/more"):
        info = tarfile.TarInfo(name)
        info.size = len(BIN)
        info.pax_headers = {"comment": "x" * 900000}
        t.addfile(info, io.BytesIO(BIN))

# A member stored with a compression method no reader knows (15), in both
# its local header and the central directory.
zipf("method.zip", [("top/tarn", 0o100755, BIN), ("top/m", 0o100644, b"MMMMMMMM")], zipfile.ZIP_STORED)
p = os.path.join(out, "method.zip")
data = bytearray(open(p, "rb").read())
name = b"top/m"
for sig, at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
    i = 0
    while True:
        i = data.find(sig, i)
        if i < 0:
            break
        off = 26 if sig == b"PK\x03\x04" else 28
        n = int.from_bytes(data[i + off:i + off + 2], "little")
        start = i + (30 if sig == b"PK\x03\x04" else 46)
        if bytes(data[start:start + n]) == name:
            data[i + at:i + at + 2] = (15).to_bytes(2, "little")
        i += 4
open(p, "wb").write(bytes(data))

# A member whose zip64 record declares 2**62 + 1 unpacked bytes, written by
# hand: the writers of the standard library never declare a size they do not
# hold.
def zip64_absurd(path):
    import struct, zlib
    members = [("top/tarn", BIN, len(BIN)), ("top/huge", b"abc", 2**62 + 1)]
    local, central = b"", b""
    for name, data, declared in members:
        n = name.encode()
        crc = zlib.crc32(data)
        big = declared > 0xFFFFFFFF
        extra = struct.pack("<HHQ", 1, 8, declared) if big else b""
        usize = 0xFFFFFFFF if big else declared
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, len(data),
                             usize, len(n), len(extra)) + n + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, 0,
                               0x21, crc, len(data), usize, len(n), len(extra), 0, 0, 0,
                               0o100644 << 16, offset) + n + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central),
                      len(local), 0)
    open(path, "wb").write(local + central + end)


zip64_absurd(os.path.join(out, "absurd.zip"))
