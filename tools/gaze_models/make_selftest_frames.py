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
FACE_LANDMARKS = np.array([
    0.0, 0.0, -0.04215, 1.08757, -0.65694, -0.68194, -0.22932, -0.61202, 0.31168, -0.58181, 0.74013, -0.59639,
    -0.49557, 0.22274, 0.50358, 0.25703, -0.46288, -0.67113, 0.53557, -0.61537, -0.48188, -0.74768, 0.57298,
    -0.69198])
FACE_CONTEXTS = np.array([
    -0.01822, -0.82253, 0.01511, 0.35061, 0.13842, 0.17818, 0.20677, 0.43970, 0.24181, 0.03684, 0.86171])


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
    # A face looking a little to one side, moving slightly from frame to frame:
    # the landmark vector and the head pose and face box of a real frontal
    # portrait, with small offsets.
    landmarks = FACE_LANDMARKS + rng.uniform(-0.01, 0.01, (FRAMES, 24))
    landmarks[:, 16:20] += [0.03, 0.02, 0.03, 0.02]  # both irises right and down
    landmarks[:, 0:2] = 0  # the nose tip is the reference
    contexts = FACE_CONTEXTS + rng.uniform(-0.005, 0.005, (FRAMES, 11))
    for name, array in [("left_eyes", left), ("right_eyes", right), ("face_grids", grids),
                        ("landmarks", landmarks), ("contexts", contexts)]:
        array.astype("<f4").tofile(os.path.join(out, name + ".bin"))


if __name__ == "__main__":
    main()
