#!/usr/bin/env python3
"""Writes an APK-like ZIP archive for the end-to-end tests and the benchmark.

Deflated resources, stored .so files and stored assets, optionally a directory entry
and v1 signature files under META-INF/. With --align, stored entries are padded (through
an extra field, as zipalign does) so their data starts at a multiple of 4, or of
--page for .so files; --misalign K then shifts the K-th stored entry (0-based) by one
byte. Without --align, entries are placed back to back wherever they fall.
"""
import argparse
import random
import struct
import zipfile


def payload(rng, size, compressible):
    if compressible:
        words = [b"<item name=\"%d\">value %d</item>\n" % (i, rng.randrange(1000)) for i in range(64)]
        block = b"".join(words)
        return (block * (size // len(block) + 1))[:size]
    return rng.randbytes(size)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--resources", type=int, default=8, help="small deflated entries")
    p.add_argument("--resource-size", type=int, default=2000)
    p.add_argument("--so", type=int, default=2, help="stored .so files")
    p.add_argument("--so-size", type=int, default=30000)
    p.add_argument("--assets", type=int, default=1, help="stored assets")
    p.add_argument("--asset-size", type=int, default=5000)
    p.add_argument("--dir", action="store_true", help="add a directory entry")
    p.add_argument("--v1", action="store_true", help="add v1 signature files")
    p.add_argument("--align", action="store_true")
    p.add_argument("--page", type=int, default=16384)
    p.add_argument("--misalign", type=int, default=-1)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = random.Random(a.seed)

    # (name, method, size, compressible): payloads are made one at a time while writing,
    # so a large archive never sits in memory.
    entries = [("AndroidManifest.xml", zipfile.ZIP_DEFLATED, 3000, True)]
    if a.dir:
        entries.append(("res/", zipfile.ZIP_STORED, 0, True))
    for i in range(a.resources):
        entries.append(("res/raw/r%05d.xml" % i, zipfile.ZIP_DEFLATED, a.resource_size, True))
    for i in range(a.so):
        entries.append(("lib/arm64-v8a/lib%03d.so" % i, zipfile.ZIP_STORED, a.so_size, False))
    for i in range(a.assets):
        entries.append(("assets/blob%03d.bin" % i, zipfile.ZIP_STORED, a.asset_size, False))
    entries.append(("classes.dex", zipfile.ZIP_DEFLATED, 20000, True))
    if a.v1:
        entries.append(("META-INF/MANIFEST.MF", zipfile.ZIP_DEFLATED, 0, b"Manifest-Version: 1.0\r\n\r\n"))
        entries.append(("META-INF/CERT.SF", zipfile.ZIP_DEFLATED, 0, b"Signature-Version: 1.0\r\n\r\n"))
        entries.append(("META-INF/CERT.RSA", zipfile.ZIP_DEFLATED, 1200, False))

    stored_index = 0
    with open(a.out, "wb") as f, zipfile.ZipFile(f, "w") as z:
        for name, method, size, kind in entries:
            data = kind if isinstance(kind, bytes) else payload(rng, size, kind)
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = (0o40755 << 16 | 0x10) if name.endswith("/") else 0o644 << 16
            if method == zipfile.ZIP_STORED:
                if a.align:
                    want = a.page if name.endswith(".so") and a.page > 4 else 4
                    base = f.tell() + 30 + len(name.encode()) + 6
                    pad = (-base) % want
                    if stored_index == a.misalign and not name.endswith("/"):
                        pad = (pad + 1) % want if want > 1 else pad
                        if (base + pad) % want == 0:
                            pad += 1
                    info.extra = struct.pack("<HHH", 0xD935, pad + 2, want) + b"\0" * pad
                if not name.endswith("/"):
                    stored_index += 1
            z.writestr(info, data)


if __name__ == "__main__":
    main()
