#!/usr/bin/python3
"""Writes the seven frames of the synthetic self-test fixture (fixed seed) as
the five bare little-endian float32 files of a fixture folder. The manifest
with the expected gaze point is written afterwards by the reference run
(selftest_reference), which feeds these frames through the engine's runner.

Usage: make_selftest_frames.py OUT
"""
import os
import sys

import numpy as np

FRAMES = 7


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_selftest_frames.py OUT")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    # Eye crops in the range of ImageNet-normalised pixels.
    left = np.clip(rng.standard_normal((FRAMES, 3, 128, 128)), -2.1, 2.6)
    right = np.clip(rng.standard_normal((FRAMES, 3, 128, 128)), -2.1, 2.6)
    # A face box that drifts a little from frame to frame.
    grids = np.zeros((FRAMES, 25, 25))
    for f in range(FRAMES):
        top, left_edge = 6 + f % 2, 7 + f // 3
        grids[f, top:top + 12, left_edge:left_edge + 11] = 1
    landmarks = rng.uniform(-0.3, 0.3, (FRAMES, 24))
    contexts = rng.uniform(-0.5, 0.5, (FRAMES, 11))
    for name, array in [("left_eyes", left), ("right_eyes", right), ("face_grids", grids),
                        ("landmarks", landmarks), ("contexts", contexts)]:
        array.astype("<f4").tofile(os.path.join(out, name + ".bin"))


if __name__ == "__main__":
    main()
