#!/usr/bin/env python3
"""A simple tile budget to hold --max-tiles against: greedy removal of tiles from a full result.

    tile_budget_baseline.py ORIGINAL FULL_RESULT N OUT_DIR

ORIGINAL is the 352 x 224 picture, FULL_RESULT a folder with the bmp.pal, bmp.set and bmp.map of a
run without --max-tiles. Until at most N tiles are left, the tile whose cells lose least by moving
to their next best tile is removed, one at a time; each cell keeps its palette, and a cell's loss
is measured on its look (the CIELAB values of its pixels blurred with a Gaussian of sigma 1 pixel,
squared distance of the shown look to the original's). The
kept tiles and the new map go into OUT_DIR as bmp.pal, bmp.set and bmp.map.

Needs Debian's python3-numpy, python3-pil, python3-scipy and python3-skimage.
"""
import os
import shutil
import sys

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage.color import rgb2lab

WIDTH, HEIGHT, FIRST = 352, 224, 256
COLUMNS, ROWS = WIDTH // 8, HEIGHT // 8
SHOWN = np.array([level * 255 // 7 for level in range(8)], dtype=float)


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def patterns_of(records):
    """The 64 indices of each 32-byte tile record, in rows of 8."""
    rec = records.astype(int)
    rows = np.arange(8)
    planes = [rec[:, 2 * rows], rec[:, 2 * rows + 1], rec[:, 16 + 2 * rows], rec[:, 17 + 2 * rows]]
    shift = 7 - np.arange(8)
    index = sum(((p[:, :, None] >> shift) & 1) << q for q, p in enumerate(planes))
    return index.reshape(-1, 64)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    original, full, budget, out = argv[0], argv[1], int(argv[2]), argv[3]
    palette = np.frombuffer(read(full, "bmp.pal")[:512], "<u2").astype(int)
    colours = np.stack([SHOWN[(palette >> 3) & 7], SHOWN[(palette >> 6) & 7], SHOWN[palette & 7]], 1)
    colours[np.arange(256) % 16 == 0] = colours[0]  # entry 0 shows colour 0 of palette 0
    records = np.frombuffer(read(full, "bmp.set"), np.uint8).reshape(-1, 32)
    words = np.frombuffer(read(full, "bmp.map"), "<u2").astype(int)
    tile, pal = (words & 0xFFF) - FIRST, words >> 12
    patterns = patterns_of(records)
    lab_entries = rgb2lab(colours[None] / 255)[0]  # 256 x 3
    picture = np.asarray(Image.open(original).convert("RGB"), dtype=float) / 255
    lab = rgb2lab(picture).reshape(ROWS, 8, COLUMNS, 8, 3).transpose(0, 2, 1, 3, 4)
    lab = lab.reshape(ROWS * COLUMNS, 64, 3)
    # A cell's look: its CIELAB values blurred with a Gaussian of sigma 1 pixel inside the cell
    # (edges repeated), as the seen difference blurs them.
    blur = np.zeros((64, 64))
    for i in range(64):
        one = np.zeros((8, 8))
        one.flat[i] = 1
        blur[:, i] = gaussian_filter(one, 1.0, mode="nearest").ravel()
    looks = np.einsum("ij,cjk->cik", blur, lab).reshape(len(tile), -1)
    tiles = len(records)
    cost = np.empty((len(tile), tiles))
    for p in np.unique(pal):
        shown = np.einsum("ij,tjk->tik", blur, lab_entries.reshape(16, 16, 3)[p][patterns])
        shown = shown.reshape(tiles, -1)
        cells = pal == p
        cost[cells] = ((looks[cells] ** 2).sum(1)[:, None] + (shown ** 2).sum(1)[None, :]
                       - 2 * looks[cells] @ shown.T)
    cells = len(tile)
    kept = np.ones(tiles, bool)
    current = tile.copy()
    while kept.sum() > budget:
        masked = np.where(kept[None, :], cost, np.inf)
        masked[np.arange(cells), current] = np.inf
        second = masked.min(1)
        loss = np.zeros(tiles)
        np.add.at(loss, current, second - cost[np.arange(cells), current])
        loss[~kept] = np.inf
        worst = int(np.argmin(loss))
        kept[worst] = False
        moving = current == worst
        masked = np.where(kept[None, :], cost[moving], np.inf)
        current[moving] = masked.argmin(1)
    order = np.flatnonzero(kept)
    renumber = np.zeros(tiles, int)
    renumber[order] = np.arange(len(order))
    os.makedirs(out, exist_ok=True)
    shutil.copy(os.path.join(full, "bmp.pal"), os.path.join(out, "bmp.pal"))
    with open(os.path.join(out, "bmp.set"), "wb") as f:
        f.write(records[order].tobytes())
    with open(os.path.join(out, "bmp.map"), "wb") as f:
        f.write(((pal << 12) + FIRST + renumber[current]).astype("<u2").tobytes())
    print(len(order))


if __name__ == "__main__":
    main(sys.argv[1:])
