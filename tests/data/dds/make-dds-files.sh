#!/usr/bin/env bash
# Makes the DDS test files of this folder. The block-compressed, BGRA, mip-chain and cube files
# come from NVIDIA Texture Tools (Debian package libnvtt-bin); the two RGBA8 files with a red
# mask of 0xFF are written below, and nvdecompress decodes them into the reference images
# (*.nvdecompress.tga) that the tests compare the reader's pixels with.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PYTHON'
import struct, sys
work = sys.argv[1]

def tga(path, width, height, pixel):
    # Uncompressed 32-bit true-colour TGA, first row at the top, pixels stored BGRA.
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 0x28)
    rows = b''.join(bytes((b, g, r, a)) for y in range(height) for x in range(width)
                    for (r, g, b, a) in [pixel(x, y)])
    open(path, 'wb').write(header + rows)

def dds_rgba8(path, width, height, faces):
    # Uncompressed RGBA8 with the red mask 0xFF; the six faces of a cube one after another.
    header = bytearray(128)
    struct.pack_into('<4sIIIIIII', header, 0, b'DDS ', 124, 0x100F, height, width, width * 4, 0, 1)
    struct.pack_into('<IIIIIIII', header, 76, 32, 0x41, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000)
    struct.pack_into('<II', header, 108, 0x1008 if len(faces) == 6 else 0x1000, 0xFE00 if len(faces) == 6 else 0)
    data = b''.join(bytes(face(x, y)) for face in faces for y in range(height) for x in range(width))
    open(path, 'wb').write(bytes(header) + data)

gradient = lambda x, y: ((x * 16) & 255, (y * 32) & 255, (x * y * 7) & 255, 40 + x * 12)
tga(work + '/gradient.tga', 16, 8, gradient)
# Four quadrants of their own colour and alpha, and a black line along the second row from the
# top, which shows where the rows of a block end up.
def quadrants(x, y):
    if y == 1:
        return (0, 0, 0, 255)
    return [[(255, 0, 0, 255), (0, 255, 0, 128)], [(0, 0, 255, 0), (255, 255, 255, 255)]][y // 256][x // 256]
tga(work + '/quadrants.tga', 512, 512, quadrants)
faces = [lambda x, y, f=f: (f * 40, x * 30, y * 30, 255) for f in range(6)]
for f, face in enumerate(faces):
    tga(work + '/face%d.tga' % f, 8, 8, face)
dds_rgba8('rgba8.dds', 16, 8, [gradient])
dds_rgba8('rgba8-cube.dds', 8, 8, faces)
PYTHON

nvcompress -nocuda -bc1 "$work/gradient.tga" bc1-mips.dds
nvcompress -nocuda -alpha -bc3 "$work/gradient.tga" bc3-mips.dds
nvcompress -nocuda -bc1 "$work/quadrants.tga" bc1-512-mips.dds
nvcompress -nocuda -alpha -bc3 "$work/quadrants.tga" bc3-512-mips.dds
nvcompress -nocuda -rgb -nomips "$work/gradient.tga" bgra.dds
nvcompress -nocuda -rgb "$work/gradient.tga" bgra-mips.dds
(cd "$work" && nvassemble -cube face0.tga face1.tga face2.tga face3.tga face4.tga face5.tga)
cp "$work/output.dds" cube-bgra.dds
nvcompress -nocuda -bc1 cube-bgra.dds cube-bc1.dds
nvdecompress rgba8.dds && mv rgba8.tga rgba8.nvdecompress.tga
