#!/usr/bin/env python3
"""The picture-quality benchmark: how close every mode of pcebg looks to eight pictures.

    quality_bench.py BUILD_DIR [--out DIR] [--speed] [--pairs N] [--pictures NAME,...]
    quality_bench.py --figures [--pixel] ORIGINAL RESULT

The first form makes the eight pictures (ImageMagick's built-in rose, wizard and granite and
scikit-image's astronaut, coffee, chelsea, rocket and hubble_deep_field, each resized to exactly
352 x 224 without keeping the aspect), converts each with every mode (default, --quality,
--dither, --dither=ordered), prints the tables of figures in Markdown and writes one side-by-side
picture per photograph into DIR (default BUILD_DIR/quality): original, default, --quality,
--dither, --dither=ordered from left to right; then --dither --max-tiles 400 and 256 against the
greedy removal of bench/tile_budget_baseline.py, with NAME-max-tiles.png (original, --dither,
--max-tiles 400, 256) for each photograph. --speed adds whole runs against a cp of the same
picture (bench/paired_runs.py, N pairs, default 1000) on the rose, on random noise and on a flat
picture, in a temporary folder.

The second form prints the figures of one result: RESULT is a folder with bmp.pal, bmp.set and
bmp.map, or a picture file of the same size.

The figures:
- seen difference: the original and the result blurred with a Gaussian of sigma 1 pixel per
  channel (edges repeated), both converted from sRGB to CIELAB (D65), CIEDE2000 per pixel; its
  mean and 95th percentile;
- pixel difference: the same without the blur;
- SSIM of the luma (0.299 R + 0.587 G + 0.114 B), PSNR over the three channels, and butteraugli
  (when the butteraugli program is installed), as context.
A result is decoded as the console shows it: map word w names tile (w & 0xFFF) - 256 and palette
w >> 12, pixel index 0 shows colour 0 of palette 0, a 3-bit level L shows as floor(L x 255 / 7).

Needs Debian's python3-numpy, python3-pil, python3-scipy, python3-skimage and imagemagick;
butteraugli is optional.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage.color import deltaE_ciede2000, rgb2lab
from skimage.metrics import structural_similarity

WIDTH, HEIGHT = 352, 224
MAP_COLUMNS, MAP_ROWS = WIDTH // 8, HEIGHT // 8
FIRST_CHARACTER = 256
SHOWN = np.array([level * 255 // 7 for level in range(8)], dtype=float)
HERE = os.path.dirname(os.path.realpath(__file__))
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"

# name, kind, what ImageMagick reads
PICTURES = [
    ("rose", "photograph", "rose:"),
    ("astronaut", "photograph", SKIMAGE_DATA + "/astronaut.png"),
    ("coffee", "photograph", SKIMAGE_DATA + "/coffee.png"),
    ("chelsea", "photograph", SKIMAGE_DATA + "/chelsea.png"),
    ("rocket", "photograph", SKIMAGE_DATA + "/rocket.jpg"),
    ("hubble_deep_field", "photograph", SKIMAGE_DATA + "/hubble_deep_field.jpg"),
    ("granite", "texture", "granite:"),
    ("wizard", "artwork", "wizard:"),
]
MODES = [("default", []), ("--quality", ["--quality"]), ("--dither", ["--dither"]),
         ("--dither=ordered", ["--dither=ordered"])]

# --dither --max-tiles N against the plain greedy removal of bench/tile_budget_baseline.py: its
# seen difference (mean) is to be at most this share of the baseline's.
MAX_TILES = [400, 256]
MAX_TILES_SHARE = 0.85

# The bars that the modes are held to: the largest seen difference (mean, p95) of --dither and
# the largest pixel difference (mean) of --quality, by picture.
DITHER_SEEN_LIMIT = {"rose": (2.21, 6.84), "astronaut": (2.25, 6.76), "coffee": (1.89, 5.65),
                     "chelsea": (2.12, 6.50), "rocket": (2.66, 6.60), "granite": (1.46, 3.25),
                     "hubble_deep_field": (1.58, 4.30), "wizard": (0.89, 5.62)}
QUALITY_PIXEL_LIMIT = {"rose": 5.90, "astronaut": 5.11, "chelsea": 6.54, "coffee": 4.88}


def decode(folder):
    """The result files of a folder as a picture of floats 0..1."""
    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    palette, tiles, words = read("bmp.pal"), read("bmp.set"), read("bmp.map")
    if len(palette) < 512 or len(words) != 2 * MAP_COLUMNS * MAP_ROWS or len(tiles) % 32:
        sys.exit(f"{folder}: result files of the wrong size")
    entries = np.frombuffer(palette[:512], "<u2").astype(int)
    colours = np.stack([SHOWN[(entries >> 3) & 7], SHOWN[(entries >> 6) & 7],
                        SHOWN[entries & 7]], 1)
    cells = np.frombuffer(words, "<u2").astype(int)
    tile, pal = (cells & 0xFFF) - FIRST_CHARACTER, cells >> 12
    records = np.frombuffer(tiles, np.uint8).reshape(-1, 32)
    if tile.min() < 0 or tile.max() >= len(records):
        sys.exit(f"{folder}: a map word names a missing tile")
    rec = records[tile].astype(int)  # cells x 32
    rows = np.arange(8)
    planes = [rec[:, 2 * rows], rec[:, 2 * rows + 1], rec[:, 16 + 2 * rows],
              rec[:, 17 + 2 * rows]]  # each cells x 8 (pixel rows)
    shift = 7 - np.arange(8)
    index = sum(((p[:, :, None] >> shift) & 1) << q for q, p in enumerate(planes))
    chosen = np.where(index == 0, 0, 16 * pal[:, None, None] + index)
    picture = colours[chosen]  # cells x 8 x 8 x 3
    picture = picture.reshape(MAP_ROWS, MAP_COLUMNS, 8, 8, 3).transpose(0, 2, 1, 3, 4)
    return picture.reshape(HEIGHT, WIDTH, 3) / 255


def load(path):
    if os.path.isdir(path):
        return decode(path)
    return np.asarray(Image.open(path).convert("RGB"), dtype=float) / 255


def blur(picture):
    return np.stack([gaussian_filter(picture[..., c], 1.0, mode="nearest") for c in range(3)], 2)


def difference(original, result, blurred):
    a, b = (blur(original), blur(result)) if blurred else (original, result)
    return deltaE_ciede2000(rgb2lab(a), rgb2lab(b))


def butteraugli(original, result, work):
    if shutil.which("butteraugli") is None:
        return None
    paths = []
    for name, picture in (("a", original), ("b", result)):
        path = os.path.join(work, f"butteraugli-{name}.png")
        Image.fromarray(np.round(picture * 255).astype(np.uint8)).save(path)
        paths.append(path)
    run = subprocess.run(["butteraugli"] + paths, capture_output=True, text=True)
    try:
        return float(run.stdout.split()[0])
    except (IndexError, ValueError):
        return None


def figures(original, result, work=None):
    seen = difference(original, result, True)
    pixel = difference(original, result, False)
    luma = np.array([0.299, 0.587, 0.114])
    return {
        "seen": (seen.mean(), np.percentile(seen, 95), np.percentile(seen, 99)),
        "pixel": (pixel.mean(), np.percentile(pixel, 95), np.percentile(pixel, 99)),
        "ssim": structural_similarity(original @ luma, result @ luma, data_range=1.0),
        "psnr": 10 * np.log10(1 / ((original - result) ** 2).mean()),
        "butteraugli": butteraugli(original, result, work) if work else None,
    }


def make_picture(source, path):
    subprocess.run(["convert", source, "-resize", "352x224!", "-type", "TrueColor",
                    "BMP3:" + path], check=True, stderr=subprocess.DEVNULL)


def convert(pcebg, picture, options, folder):
    os.makedirs(folder, exist_ok=True)
    run = subprocess.run([pcebg] + options + [picture], cwd=folder, capture_output=True,
                         text=True)
    if run.returncode != 0:
        sys.exit(f"pcebg {' '.join(options)} {picture}: {run.stdout}{run.stderr}")
    return len(open(os.path.join(folder, "bmp.set"), "rb").read()) // 32


def side_by_side(panels, path):
    gap = 4
    width = len(panels) * WIDTH + (len(panels) - 1) * gap
    canvas = np.full((HEIGHT, width, 3), 255, np.uint8)
    for i, panel in enumerate(panels):
        x = i * (WIDTH + gap)
        canvas[:, x:x + WIDTH] = np.round(panel * 255).astype(np.uint8)
    Image.fromarray(canvas).save(path, optimize=True)


def number(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def mark(value, limit):
    return "" if limit is None else (" ✓" if value <= limit + 1e-9 else " ✗")


def print_table(title, header, rows):
    """A titled Markdown table: header is the list of column names, rows the lists of cells."""
    print(title)
    print()
    print("| " + " | ".join(header) + " |")
    print("|---" * len(header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


def print_tables(results, names):
    labels = [label for label, _ in MODES]
    rows = []
    for name in names:
        bar = DITHER_SEEN_LIMIT[name]
        cells = []
        for label in labels:
            mean, p95, _ = results[name][label]["seen"]
            cell = f"{mean:.2f} / {p95:.2f}"
            if label == "--dither":
                cell += mark(mean, bar[0]) + mark(p95, bar[1]).strip()
            cells.append(cell)
        rows.append([name] + cells + [f"{bar[0]:.2f} / {bar[1]:.2f}"])
    print_table("Seen difference (CIEDE2000 after a blur of sigma 1 pixel), mean / p95; ✓ or ✗: "
                "--dither against its bar (mean, p95)",
                ["picture"] + labels + ["bar for --dither"], rows)
    rows = []
    for name in names:
        default_mean = results[name]["default"]["pixel"][0]
        cells = []
        for label in labels:
            mean, p95, _ = results[name][label]["pixel"]
            cell = f"{mean:.2f} / {p95:.2f}"
            if label == "--quality":
                cell += mark(mean, min(QUALITY_PIXEL_LIMIT.get(name, default_mean), default_mean))
            cells.append(cell)
        rows.append([name] + cells + [number(QUALITY_PIXEL_LIMIT.get(name))])
    print_table("Pixel difference (CIEDE2000 without the blur), mean / p95; ✓ or ✗: --quality "
                "against its bar and the default run's mean",
                ["picture"] + labels + ["bar for --quality"], rows)
    rows = []
    for name in names:
        cells = []
        for label in labels:
            f = results[name][label]
            cells.append(f"{f['ssim']:.3f} / {f['psnr']:.2f} / {number(f['butteraugli'])}"
                         f" / {f['tiles']}")
        rows.append([name] + cells)
    print_table("Context: SSIM of the luma / PSNR in dB / butteraugli (- where it does not run) / "
                "distinct tiles", ["picture"] + labels, rows)


def measure_max_tiles(pcebg, name, picture, original, work, full, out, photograph):
    """The seen difference of --dither --max-tiles N and of the baseline, for each N."""
    rows, panels = [], [original, decode(full)]
    for budget in MAX_TILES:
        folder = os.path.join(work, f"{name}-max-tiles-{budget}")
        tiles = convert(pcebg, picture, ["--dither", "--max-tiles", str(budget)], folder)
        result = decode(folder)
        panels.append(result)
        base = os.path.join(work, f"{name}-baseline-{budget}")
        subprocess.run([sys.executable, os.path.join(HERE, "tile_budget_baseline.py"), picture,
                        full, str(budget), base], check=True, capture_output=True)
        ours = difference(original, result, True).mean()
        theirs = difference(original, decode(base), True).mean()
        ratio = ours / theirs
        rows.append([name, str(budget), str(tiles), f"{ours:.2f}", f"{theirs:.2f}",
                     f"{ratio:.2f}" + mark(ratio, MAX_TILES_SHARE)])
    if photograph:
        side_by_side(panels, os.path.join(out, f"{name}-max-tiles.png"))
    return rows


def measure_speed(build, pictures_folder, pairs):
    pcebg = os.path.join(build, "pcebg")
    maker = os.path.join(build, "pcebg_bench_pictures")
    work = tempfile.mkdtemp(prefix="pcebg-speed-")
    try:
        sources = {"rose": os.path.join(pictures_folder, "rose.bmp")}
        if os.access(maker, os.X_OK):
            subprocess.run([maker, work], check=True)
            sources["noise"] = os.path.join(work, "noise.bmp")
            sources["flat"] = os.path.join(work, "flat.bmp")
        else:
            print(f"\n{maker} is missing (built with Google Benchmark): rose only")
        env = dict(os.environ, LC_ALL="C")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        print()
        print(f"Whole runs against cp of the same picture: medians of {pairs} pairs "
              "(bench/paired_runs.py)")
        print()
        print("| picture | mode | cp µs | pcebg µs | pcebg / cp |")
        print("|---|---|---:|---:|---:|")
        for name, source in sources.items():
            folder = os.path.join(work, name)
            os.makedirs(folder, exist_ok=True)
            shutil.copy(source, os.path.join(folder, "picture.bmp"))
            budgets = [(f"--dither --max-tiles {n}", ["--dither", "--max-tiles", str(n)])
                       for n in MAX_TILES]
            for label, options in MODES + budgets:
                command = " ".join([pcebg] + options + ["picture.bmp"])
                run = subprocess.run([sys.executable, os.path.join(HERE, "paired_runs.py"),
                                      str(pairs), folder, "cp picture.bmp copy.bmp", command],
                                     check=True, capture_output=True, text=True, env=env)
                cp_us, pcebg_us, ratio = run.stdout.split()
                print(f"| {name} | {label} | {cp_us} | {pcebg_us} | {ratio} |")
    finally:
        shutil.rmtree(work)


def main(argv):
    if argv[:1] == ["--figures"]:
        rest = [a for a in argv[1:] if a != "--pixel"]
        if len(rest) != 2:
            sys.exit(__doc__)
        f = figures(load(rest[0]), load(rest[1]))
        key = "pixel" if "--pixel" in argv else "seen"
        mean, p95, p99 = f[key]
        print(f"dE00 mean {mean:.2f} p95 {p95:.2f} p99 {p99:.2f} ssim {f['ssim']:.4f} "
              f"psnr {f['psnr']:.2f}")
        return
    args, out, speed, pairs, only = [], None, False, 1000, None
    i = 0
    while i < len(argv):
        if argv[i] == "--out" and i + 1 < len(argv):
            out, i = argv[i + 1], i + 1
        elif argv[i] == "--pairs" and i + 1 < len(argv):
            pairs, i = int(argv[i + 1]), i + 1
        elif argv[i] == "--pictures" and i + 1 < len(argv):
            only, i = argv[i + 1].split(","), i + 1
        elif argv[i] == "--speed":
            speed = True
        else:
            args.append(argv[i])
        i += 1
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.realpath(args[0])
    pcebg = os.path.join(build, "pcebg")
    out = out or os.path.join(build, "quality")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pcebg-quality-")
    try:
        results, names, budget_rows = {}, [], []
        for name, kind, source in PICTURES:
            if only and name not in only:
                continue
            picture = os.path.join(work, name + ".bmp")
            make_picture(source, picture)
            original = load(picture)
            results[name], panels = {}, [original]
            for label, options in MODES:
                folder = os.path.join(work, name + "-" + label.strip("-").replace("=", "-"))
                tiles = convert(pcebg, picture, options, folder)
                result = decode(folder)
                results[name][label] = dict(figures(original, result, work), tiles=tiles)
                panels.append(result)
            names.append(name)
            if kind == "photograph":
                side_by_side(panels, os.path.join(out, f"{name}.png"))
            full = os.path.join(work, name + "-dither")
            budget_rows += measure_max_tiles(pcebg, name, picture, original, work, full, out,
                                             kind == "photograph")
        print_tables(results, names)
        print_table(f"--dither --max-tiles N: seen difference (mean) against the greedy removal of "
                    f"bench/tile_budget_baseline.py; ✓ or ✗: at most {MAX_TILES_SHARE} of it",
                    ["picture", "N", "tiles", "--max-tiles", "baseline", "ratio"], budget_rows)
        print()
        print(f"Side-by-side pictures (original, default, --quality, --dither, --dither=ordered) "
              f"of the photographs in {out}, and NAME-max-tiles.png (original, --dither, "
              f"--dither --max-tiles {' and '.join(map(str, MAX_TILES))})")
        if speed:
            measure_speed(build, work, pairs)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1:])
