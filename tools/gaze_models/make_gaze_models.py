#!/usr/bin/python3
"""Writes the bundled default gaze models and small models for tests, as
compiled model folders NAME.mlmodelc/model.onnx.

The default models are geometric, without learnt weights: the encoder
places each eye in the camera's frame (distance from the face's size, side
and height from where the face is in the frame), turns it by the eye's turn
in the head (the iris against the eye's white in the eye crop where the
white shows, beside the iris landmark against the eye corners) and by the
head's pose, and intersects the two gaze rays with the screen's plane under
the camera; the head averages the window. The user's per-axis linear calibration then maps
the plane coordinate onto the screen.

  OUT/coreml/v25_mptask_encoder.mlmodelc   left_eye [1,3,128,128], right_eye [1,3,128,128],
                                           face_grid [1,1,25,25], landmarks [1,24], contexts [1,11]
                                           -> feature [1,192]: plane coordinate x, y, then zeros
  OUT/coreml/v25_mptask_gru_head.mlmodelc  features [1,7,192] -> gaze_xy [1,2] (0..1)

Small models of the same interface whose outputs tests can steer:
  OUT/test/passthrough_encoder.mlmodelc     feature = contexts followed by 181 zeros
  OUT/test/encoder_without_feature.mlmodelc the same, output named "embedding"
  OUT/test/encoder_width_181.mlmodelc       feature of 181 values (contexts, 170 zeros)
  OUT/test/passthrough_head.mlmodelc        gaze_xy = the first two values of the oldest frame;
                                            three values when the newest frame's third value is > 0
  OUT/test/head_without_gaze_xy.mlmodelc    the same, output named "gaze"

Usage: make_gaze_models.py OUT
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 13
ENCODER_INPUTS = [
    ("left_eye", [1, 3, 128, 128]),
    ("right_eye", [1, 3, 128, 128]),
    ("face_grid", [1, 1, 25, 25]),
    ("landmarks", [1, 24]),
    ("contexts", [1, 11]),
]
FEATURE_WIDTH = 192
WINDOW = 7


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []

    def const(self, name, array):
        self.inits.append(nh.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, output, **attrs):
        self.nodes.append(h.make_node(op, inputs, [output], **attrs))
        return output

    def save(self, path, name, inputs, outputs):
        graph = h.make_graph(self.nodes, name, inputs, outputs, self.inits)
        model = h.make_model(graph, opset_imports=[h.make_opsetid("", OPSET)], producer_name="orvant-gaze-models")
        model.ir_version = 8
        onnx.checker.check_model(model)
        os.makedirs(path, exist_ok=True)
        onnx.save(model, os.path.join(path, "model.onnx"))


def encoder_inputs():
    return [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in ENCODER_INPUTS]


# The geometric model. Landmark vector pairs (dx, dy) at indices 2i, 2i + 1
# for: 0 nose tip, 1 chin, 2 outer and 3 inner corner of the first eye, 4 inner
# and 5 outer corner of the second eye, 6 and 7 mouth corners, 8 and 9 iris
# centres, 10 and 11 upper lids. x is in units of the frame width, y in units
# of the frame height, both divided by the inter-iris distance.
FIRST_OUTER, FIRST_INNER, SECOND_INNER, SECOND_OUTER, FIRST_IRIS, SECOND_IRIS = 2, 3, 4, 5, 8, 9
# The engine asks the camera for 1920x1080: a y value times this is in the
# same units as an x value. Another aspect only scales vertical terms.
FRAME_ASPECT = 1080 / 1920
# A typical face and eye, in millimetres: the distance between the pupils
# (one unit of the landmark vector, for a face looking ahead) and the radius
# about which the iris turns.
IPD_MM = 63.0
EYEBALL_RADIUS_MM = 12.0
# The focal length in frame widths: a webcam of about 53 degrees across, the
# same camera the vision library's head pose assumes.
FOCAL_WIDTHS = 1.0
# The face box's size, the geometric mean of its width and its height (both in
# frame widths), times the distance: a typical face 60 cm from such a camera
# fills 0.233 of it. Only the product matters to the calibration.
FACE_SIZE_MM = 0.233 * 600.0
# The eyes' height inside the face box, a share of its height from the top.
EYE_LEVEL_IN_BOX = 0.36
# How far the iris landmarks move against the midpoint of their eye's
# corners, per millimetre that the iris itself moves (measured on rendered
# eyes: the landmarker lets the corners follow the iris partly, and follows
# vertical movement less than horizontal).
IRIS_RESPONSE_X = 0.48
IRIS_RESPONSE_Y = 0.29
# The eye crops (128 x 128, the square around the iris landmark, 1.8 eye
# widths across) measure the same offset against the eye's own opening,
# without the landmarks' pull and with sub-pixel precision:
# - the iris is the centre of the crop's darkness below its median grey
#   level (squared), found by a few steps of a mean shift in a Gaussian
#   window of IRIS_WINDOW_PX from the crop's centre;
# - the opening is the centroid of the eye's white and dark parts in a band
#   around the eye, OPENING_HALF_WIDTH_PX either side of the midpoint of its
#   corner landmarks (at most EYE_CENTRE_REACH_PX from the crop's centre, so
#   that a far-turned eye's far corner stays in the band) and
#   OPENING_HALF_HEIGHT_PX above and below the crop's centre (the opening
#   with room for the crop to follow the iris up and down; a taller band
#   takes in the lid crease and the brow, whose dark parts then pull the
#   centroid as the crop moves over the face): white is clearly less red
#   than the crop's typical skin (WHITE_REDNESS_GAP below its median
#   red-minus-blue over grey) and not dark; dark is DARK_MARGIN grey levels
#   below the median and more.
# The crops are read at 1/CROP_POOL of their resolution, the medians at a
# further 1/LEVEL_POOL (the sort then runs on a quarter of the values). Measured on rendered
# eyes, that offset moves at these shares of the iris's own movement. The
# vertical share depends on the lids: 0.49 where they stay as they are, 0.38
# where the upper lid follows the eye (as most lids do); it lies between.
CROP_SIDE = 128
CROP_EYE_WIDTHS = 1.8
CROP_POOL = 2
LEVEL_POOL = 2
IRIS_WINDOW_PX = 12.0
IRIS_SHIFT_STEPS = 4
OPENING_HALF_WIDTH_PX, OPENING_HALF_HEIGHT_PX = 52, 24
EYE_CENTRE_REACH_PX = 10
WHITE_REDNESS_GAP = 0.05
DARK_MARGIN, DARK_RAMP = 30.0, 30.0
CROP_RESPONSE_X = 0.83
CROP_RESPONSE_Y = 0.43
# The crops' measure counts this much beside the landmarks' once the eye's
# white covers WHITE_FULL_PX crop pixels, less below that: an eye whose white
# does not show (a grey image, a closed eye) is read from its landmarks.
CROP_WEIGHT = 0.75
WHITE_FULL_PX = 100.0
# ImageNet normalisation of the crops, undone to 8-bit levels.
CROP_MEAN = (0.485, 0.456, 0.406)
CROP_STD = (0.229, 0.224, 0.225)
# Weights of the head pose's turn (yaw) and nod (pitch) in the gaze ray. The
# pose's yaw turns the other way round to the camera frame used here, and it
# reads a turn about a fifth too large (fitted over rendered turns of 5 and 10
# degrees each way); its pitch is noisier, so it counts half.
YAW_WEIGHT = -0.81
PITCH_WEIGHT = -0.5
# The head-pose model's six points put a frontal face at about this pitch
# (counted from the frontal pose, which lies at the wrap of the pitch angle).
FRONTAL_PITCH_RADIANS = 0.3
# Head-pose angles beyond this are not believed (a failed or wild pose).
MAX_HEAD_RADIANS = 0.5
# The sines of the eye's turn that shape the ray's component towards the
# screen are held to this (30 degrees, beyond any screen): a turn beyond it
# still moves the point, in proportion, and the axes stay apart. A floor for
# that component after the head's turn keeps the ray off the screen's plane.
MAX_SHAPING_SINE = 0.5
MIN_TOWARDS_SCREEN = 0.2
# Distances of the face from the camera that are believed, millimetres.
MIN_DISTANCE_MM, MAX_DISTANCE_MM = 150.0, 3000.0
# The normalised plane coordinate: millimetres across and down the screen's
# plane from the camera, divided by these spans, is held per frame so that
# with the head's offsets below it stays within 0.05..0.95 (one broken frame
# cannot spoil the window for long, and nothing sticks to the edge); the head
# keeps the result in 0..1. The spans are much wider than
# a screen on purpose: the calibration fits the slope, and an eye turned
# further than any screen asks must still move the point, not pin it.
X_SPAN_MM = 2000.0
Y_SPAN_MM = 4000.0
X_CENTRE, Y_CENTRE = 0.5, 0.2
X_FEATURE_RANGE = (0.05 - X_CENTRE, 0.95 - X_CENTRE)
Y_FEATURE_RANGE = (0.05 - Y_CENTRE, 0.95 - Y_CENTRE)


class Scalars:
    """Small tensors of a graph with arithmetic helpers; constants are [1,1]."""

    def __init__(self, g):
        self.g = g
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def const(self, value):
        return self.g.const(self.name("c"), np.array([[value]], np.float32))

    def op(self, kind, *inputs, **attrs):
        return self.g.node(kind, list(inputs), self.name(kind.lower()), **attrs)

    def add(self, a, b): return self.op("Add", a, b)
    def sub(self, a, b): return self.op("Sub", a, b)
    def mul(self, a, b): return self.op("Mul", a, b)
    def div(self, a, b): return self.op("Div", a, b)
    def scale(self, a, k): return self.mul(a, self.const(k))
    def shift(self, a, k): return self.add(a, self.const(k))
    def maximum(self, a, k): return self.op("Max", a, self.const(k))

    def clip(self, a, low, high):
        return self.op("Clip", a, self.g.const(self.name("low"), np.array(low, np.float32)),
                       self.g.const(self.name("high"), np.array(high, np.float32)))


def crop_iris_offsets(g, s, eye_centre):
    """For each eye crop, the iris against the eye's opening in crop pixels
    and how much that measure counts (0..1), each [2,1] with one row per eye.
    `eye_centre` ([2,1]) is where the midpoint of each eye's corners lies
    across its crop, in crop pixels from the crop's centre. The
    two crops go through as one batch, read at half their resolution, which
    keeps the measure's sub-pixel precision at a fraction of the cost. The
    runtime pays per node, so the work on whole planes is kept to few nodes:
    the sums over the band are matrix products with separable weights."""
    side = CROP_SIDE // CROP_POOL
    axes = lambda name, a: g.const(s.name(name), np.array(a, np.int64))
    # One strided convolution per eye undoes the normalisation, averages
    # each CROP_POOL x CROP_POOL block and gives two planes: the grey level
    # and red minus blue, both in 8-bit levels.
    scale = np.asarray(CROP_STD, np.float32) * 255.0
    offset = np.asarray(CROP_MEAN, np.float32) * 255.0
    mix = np.array([[0.299, 0.587, 0.114], [1.0, 0.0, -1.0]], np.float32)
    kernel = g.const(s.name("kernel"), ((mix * scale)[:, :, None, None] * np.ones(
        (1, 1, CROP_POOL, CROP_POOL), np.float32) / CROP_POOL ** 2).astype(np.float32))
    bias = g.const(s.name("bias"), (mix @ offset).astype(np.float32))
    planes = s.op("Concat", *[g.node("Conv", [eye, kernel, bias], s.name("planes"), strides=[CROP_POOL, CROP_POOL])
                              for eye in ("left_eye", "right_eye")], axis=0)  # [2,2,side,side]
    grey, red_blue = s.name("grey"), s.name("red_blue")
    g.nodes.append(h.make_node("Split", [planes], [grey, red_blue], axis=1))
    redness = s.div(red_blue, s.shift(grey, 1.0))

    def median(image):  # [2,1,n,n] -> [2,1,1,1], of a coarser copy, so the sort runs on fewer values
        coarse = s.op("AveragePool", image, kernel_shape=[LEVEL_POOL, LEVEL_POOL], strides=[LEVEL_POOL, LEVEL_POOL])
        count = (side // LEVEL_POOL) ** 2
        flat = s.op("Reshape", coarse, axes("flat", [2, count]))
        top, order = s.name("topk"), s.name("order")
        g.nodes.append(h.make_node("TopK", [flat, axes("k", [count // 2])], [top, order], sorted=0))
        return s.op("Reshape", s.op("ReduceMin", top, axes=[1], keepdims=1), axes("shape", [2, 1, 1, 1]))

    level = median(grey)
    typical_redness = median(redness)

    # Everything else happens in the band around the eye.
    centre = CROP_SIDE // 2
    first_row, last_row = (centre - OPENING_HALF_HEIGHT_PX) // CROP_POOL, (centre + OPENING_HALF_HEIGHT_PX) // CROP_POOL
    reach = OPENING_HALF_WIDTH_PX + EYE_CENTRE_REACH_PX
    first_col, last_col = max(0, (centre - reach) // CROP_POOL), min(side, (centre + reach) // CROP_POOL)
    band = lambda a: s.op("Slice", a, axes("starts", [first_row, first_col]), axes("ends", [last_row, last_col]),
                          axes("axes", [2, 3]))
    grey, redness = band(grey), band(redness)
    rows, cols = last_row - first_row, last_col - first_col
    # Weights across the band as columns [.,1,cols,2] and down it as rows
    # [.,1,2,rows]: a constant 1 and the position, in crop pixels from the
    # crop's centre.
    xs = (np.arange(first_col, last_col, dtype=np.float32) + 0.5) * CROP_POOL - centre
    ys = (np.arange(first_row, last_row, dtype=np.float32) + 0.5) * CROP_POOL - centre
    across = np.stack([np.ones_like(xs), xs], axis=1).reshape(1, 1, cols, 2)
    down = np.stack([np.ones_like(ys), ys], axis=0).reshape(1, 1, 2, rows)

    def centroid(plane, across, down):
        """The centroid (x, y, [2,1,1,1] each) of plane * a(x) * b(y), from the
        [2,1,2,2] sums of the plane against 1 and the position each way."""
        sums = s.op("MatMul", down, s.op("MatMul", plane, across))
        mass = s.op("Slice", sums, axes("starts", [0, 0]), axes("ends", [1, 1]), axes("axes", [2, 3]))
        sums = s.div(sums, s.maximum(mass, 1e-6))
        pick = lambda i, j: s.op("Slice", sums, axes("starts", [i, j]), axes("ends", [i + 1, j + 1]),
                                 axes("axes", [2, 3]))
        return pick(0, 1), pick(1, 0)

    # The iris: the centre of the darkness (squared) in a Gaussian window,
    # moved to the window's own centre a few times, from the crop's centre.
    # The window is a product of one factor across and one down, each
    # exp(-(p - c)^2 / 2 sigma^2) = exp(-p^2 / 2 sigma^2) exp(c p / sigma^2)
    # up to a factor that does not depend on the position p and so drops out
    # of the centroid.
    darkness = s.op("Relu", s.sub(level, grey))
    darkness = s.mul(darkness, darkness)
    spread = IRIS_WINDOW_PX ** 2
    fixed = lambda p: np.exp(-0.5 * p * p / spread).astype(np.float32)

    def window(positions, shape, c, weights):
        moving = s.op("Exp", s.mul(c, g.const(s.name("positions"), (positions / spread).reshape(shape))))
        return s.mul(moving, g.const(s.name("weights"), weights * fixed(positions).reshape(shape)))

    cx = cy = g.const(s.name("centre"), np.zeros((1, 1, 1, 1), np.float32))
    for _ in range(IRIS_SHIFT_STEPS):
        cx, cy = centroid(darkness, window(xs, (1, 1, cols, 1), cx, across),
                          window(ys, (1, 1, 1, rows), cy, down))

    unit = lambda a: s.clip(a, 0.0, 1.0)
    white = s.mul(unit(s.scale(s.shift(s.sub(typical_redness, redness), -WHITE_REDNESS_GAP), 10.0)),
                  unit(s.div(s.sub(grey, s.scale(level, 0.6)), s.maximum(s.scale(level, 0.2), 1.0))))
    dark = unit(s.scale(s.shift(s.sub(level, grey), -DARK_MARGIN), 1.0 / DARK_RAMP))
    opening = s.op("Max", white, dark)
    # Across, the opening is looked for within OPENING_HALF_WIDTH_PX of the
    # eye's centre (`eye_centre`, [2,1], crop pixels from the crop's centre),
    # not of the iris: a turned eye's far corner stays inside. `inside` is 1
    # within the band and falls to 0 over one pooled pixel at its edges.
    centre_x = s.op("Reshape", s.clip(eye_centre, -EYE_CENTRE_REACH_PX, EYE_CENTRE_REACH_PX),
                    axes("shape", [2, 1, 1, 1]))
    inside = s.op("Abs", s.sub(g.const(s.name("positions"), xs.reshape(1, 1, cols, 1)), centre_x))
    inside = s.clip(s.shift(s.scale(inside, -1.0 / CROP_POOL), OPENING_HALF_WIDTH_PX / CROP_POOL + 0.5), 0.0, 1.0)
    ox, oy = centroid(opening, s.mul(inside, g.const(s.name("across"), across)), g.const(s.name("down"), down))
    white_px = s.op("MatMul", s.op("ReduceSum", white, axes("rows", [2]), keepdims=1), inside)
    trust = s.scale(unit(s.scale(white_px, CROP_POOL * CROP_POOL / WHITE_FULL_PX)), CROP_WEIGHT)
    # [2,1,1,1] -> [2,1], one row per eye.
    per_eye = lambda a: s.op("Reshape", a, axes("shape", [2, 1]))
    return per_eye(s.sub(cx, ox)), per_eye(s.sub(cy, oy)), per_eye(trust)


def geometric_encoder(path):
    """feature[0], feature[1]: where the gaze rays of the two eyes meet the
    screen's plane, as a normalised plane coordinate (x towards the user's
    right, y downwards, both 0 at the camera), the rest 0.

    Each eye's position in the camera's frame: the distance from the face
    box's size, the direction from where the eyes lie in the frame, each eye
    half the pupil distance beside the middle along the line of the eyes.
    Each eye's turn: its iris against the midpoint of its corners, across and
    down the image, and its iris against its opening in the eye crop, each
    divided by its own response and by the eyeball radius, blended by how
    much of the eye's white the crop shows, is the sine of the turn. The head's turn and nod rotate that
    direction into the camera's frame; the ray from the eye along it meets
    the plane z = 0, the screen's plane under the camera. The nod is read
    through its sine, which has no jump at a frontal face."""
    g = Graph()
    s = Scalars(g)
    const = lambda stem, a: g.const(s.name(stem), np.asarray(a, np.float32))

    def columns(a, count):  # [n,count] -> count tensors [n,1]
        names = [s.name("part") for _ in range(count)]
        g.nodes.append(h.make_node("Split", [a], names, axis=1))
        return names

    # Both eyes go through as rows of [2,1] tensors, the first eye in row 0.
    # The landmark differences each eye needs are one linear map of the
    # landmark vector: its iris against the midpoint of its corners, its
    # outer against its inner corner, and the line of the eyes from the first
    # outer corner to the second (the same in both rows); y values times the
    # frame's aspect are in x units.
    per_eye_map = np.zeros((24, 2, 6), np.float32)
    for row, (outer, inner, iris) in enumerate([(FIRST_OUTER, FIRST_INNER, FIRST_IRIS),
                                                (SECOND_OUTER, SECOND_INNER, SECOND_IRIS)]):
        for axis, unit in ((0, 1.0), (1, FRAME_ASPECT)):
            per_eye_map[2 * iris + axis, row, axis] += unit
            per_eye_map[2 * outer + axis, row, axis] -= 0.5 * unit
            per_eye_map[2 * inner + axis, row, axis] -= 0.5 * unit
            per_eye_map[2 * outer + axis, row, 2 + axis] += unit
            per_eye_map[2 * inner + axis, row, 2 + axis] -= unit
            per_eye_map[2 * SECOND_OUTER + axis, row, 4 + axis] += unit
            per_eye_map[2 * FIRST_OUTER + axis, row, 4 + axis] -= unit
    mapped = s.op("MatMul", "landmarks", const("per_eye_map", per_eye_map.reshape(24, 12)))
    ox, oy, ex_, ey_, ux, uy = columns(s.op("Reshape", mapped, g.const(s.name("rows"), np.array([2, 6], np.int64))), 6)
    norm = lambda a, b: s.op("Sqrt", s.maximum(s.add(s.mul(a, a), s.mul(b, b)), 1e-12))
    length = norm(ux, uy)
    ux, uy = s.div(ux, length), s.div(uy, length)

    # Head pose and the eyes' place in the camera's frame, from one linear
    # map of the context vector: the turn and nod in radians, the box's
    # width and height, and where the eyes lie against the frame's centre.
    context_map = np.zeros((11, 6), np.float32)
    context_map[0, 0] = context_map[1, 1] = np.pi
    context_map[5, 2] = 1.0
    context_map[6, 3] = 1.0
    context_map[7, 4] = 1.0
    context_map[4, 5], context_map[6, 5] = FRAME_ASPECT, EYE_LEVEL_IN_BOX * FRAME_ASPECT
    context_shift = np.array([[0, 0, 0, 0, -0.5, -0.5 * FRAME_ASPECT]], np.float32)
    turn, nod, width, height, eye_x, eye_y = columns(
        s.add(s.op("MatMul", "contexts", const("context_map", context_map)), const("context_shift", context_shift)), 6)
    yaw = s.scale(s.clip(turn, -MAX_HEAD_RADIANS, MAX_HEAD_RADIANS), YAW_WEIGHT)
    nod_sine = s.clip(s.scale(s.op("Sin", nod), -1.0), -1.0, 1.0)
    pitch = s.clip(s.shift(s.op("Asin", nod_sine), -FRONTAL_PITCH_RADIANS), -MAX_HEAD_RADIANS, MAX_HEAD_RADIANS)
    pitch = s.scale(pitch, PITCH_WEIGHT)
    width = s.clip(width, 0.01, 1.0)
    height = s.scale(s.clip(height, 0.01, 1.0), FRAME_ASPECT)
    distance = s.clip(s.div(s.const(FACE_SIZE_MM), s.op("Sqrt", s.mul(width, height))), MIN_DISTANCE_MM,
                      MAX_DISTANCE_MM)
    mid_x = s.div(s.mul(eye_x, distance), s.const(FOCAL_WIDTHS))
    mid_y = s.div(s.mul(eye_y, distance), s.const(FOCAL_WIDTHS))
    cos_yaw, sin_yaw = s.op("Cos", yaw), s.op("Sin", yaw)
    cos_pitch, sin_pitch = s.op("Cos", pitch), s.op("Sin", pitch)

    # The offset measured in the crop, whose pixels span 1.8 eye widths over
    # 128 (the second eye's crop is mirrored).
    crop_unit = s.scale(norm(ex_, ey_), CROP_EYE_WIDTHS / CROP_SIDE)
    mirror = const("mirror", [[1.0], [-1.0]])
    # The midpoint of the eye's corners lies -ox from the iris, which is the
    # crop's centre.
    cx, cy, trust = crop_iris_offsets(g, s, s.mul(s.div(ox, crop_unit), s.mul(mirror, s.const(-1.0))))
    cx = s.mul(s.mul(cx, mirror), crop_unit)
    cy = s.mul(cy, crop_unit)
    blend = lambda from_crop, from_landmarks: s.add(s.mul(trust, from_crop),
                                                    s.mul(s.sub(s.const(1.0), trust), from_landmarks))
    # Direction: x, y the sines of the turn, z towards the screen.
    sine = IPD_MM / EYEBALL_RADIUS_MM
    dx = blend(s.scale(cx, sine / CROP_RESPONSE_X), s.scale(ox, sine / IRIS_RESPONSE_X))
    dy = blend(s.scale(cy, sine / CROP_RESPONSE_Y), s.scale(oy, sine / IRIS_RESPONSE_Y))
    shape_x = s.clip(dx, -MAX_SHAPING_SINE, MAX_SHAPING_SINE)
    shape_y = s.clip(dy, -MAX_SHAPING_SINE, MAX_SHAPING_SINE)
    dz = s.op("Sqrt", s.sub(s.sub(s.const(1.0), s.mul(shape_x, shape_x)), s.mul(shape_y, shape_y)))
    # The head's nod (about x), then its turn (about y).
    ny = s.sub(s.mul(cos_pitch, dy), s.mul(sin_pitch, dz))
    nz = s.add(s.mul(sin_pitch, dy), s.mul(cos_pitch, dz))
    tx = s.add(s.mul(cos_yaw, dx), s.mul(sin_yaw, nz))
    tz = s.maximum(s.sub(s.mul(cos_yaw, nz), s.mul(sin_yaw, dx)), MIN_TOWARDS_SCREEN)
    # Each eye, half the pupil distance beside the middle, and where its ray
    # meets z = 0.
    side = const("side", [[-0.5 * IPD_MM], [0.5 * IPD_MM]])
    ex = s.add(mid_x, s.mul(ux, side))
    ey = s.add(mid_y, s.mul(uy, side))
    hits = s.op("Concat", s.add(ex, s.div(s.mul(distance, tx), tz)), s.add(ey, s.div(s.mul(distance, ny), tz)),
                axis=1)  # [2,2]: per eye, x and y

    # The mean of the two eyes over the spans; the camera image is not
    # mirrored, so the user's right is the image's left. A NaN gives 0, and
    # the coordinate is held to its range.
    mean = s.mul(s.op("ReduceMean", hits, axes=[0], keepdims=1), const("spans", [[-1.0 / X_SPAN_MM, 1.0 / Y_SPAN_MM]]))
    mean = g.node("Where", [s.op("IsNaN", mean), g.const("zero", np.zeros((1, 1), np.float32)), mean], s.name("finite"))
    low, high = zip(X_FEATURE_RANGE, Y_FEATURE_RANGE)
    plane = s.op("Min", s.op("Max", mean, const("low", [low])), const("high", [high]))
    rest = g.const("rest", np.zeros((1, FEATURE_WIDTH - 2), np.float32))
    g.node("Concat", [plane, rest], "feature", axis=1)
    g.save(path, "geometric_gaze_encoder", encoder_inputs(),
           [h.make_tensor_value_info("feature", T.FLOAT, [1, FEATURE_WIDTH])])


def averaging_head(path):
    """gaze_xy: the mean of the window's seven plane coordinates, moved so
    that the screen under the camera lies inside 0..1, and held to 0..1."""
    g = Graph()
    angles = g.node("Slice", ["features", g.const("start", np.array([0], np.int64)),
                              g.const("end", np.array([2], np.int64)), g.const("axis", np.array([2], np.int64))],
                    "angles")  # [1,7,2]
    mean = g.node("ReduceMean", [angles], "mean", axes=[1], keepdims=0)  # [1,2]
    offset = np.array([[X_CENTRE, Y_CENTRE]], np.float32)
    mapped = g.node("Add", [mean, g.const("offset", offset)], "mapped")
    g.node("Clip", [mapped, g.const("low", np.array(0, np.float32)), g.const("high", np.array(1, np.float32))],
           "gaze_xy")
    g.save(path, "averaging_gaze_head", [h.make_tensor_value_info("features", T.FLOAT, [1, WINDOW, FEATURE_WIDTH])],
           [h.make_tensor_value_info("gaze_xy", T.FLOAT, [1, 2])])


def passthrough_encoder(path, output_name="feature", width=FEATURE_WIDTH):
    g = Graph()
    zeros = g.const("zeros", np.zeros((1, width - 11), np.float32))
    g.node("Concat", ["contexts", zeros], output_name, axis=1)
    g.save(path, "passthrough_encoder", encoder_inputs(), [h.make_tensor_value_info(output_name, T.FLOAT, [1, width])])


def passthrough_head(path, output_name="gaze_xy"):
    g = Graph()
    flat = g.node("Reshape", ["features", g.const("flat_shape", np.array([-1], np.int64))], "flat")
    newest = (WINDOW - 1) * FEATURE_WIDTH + 2
    flag = g.node("Slice", [flat, g.const("flag_start", np.array([newest], np.int64)),
                            g.const("flag_end", np.array([newest + 1], np.int64))], "flag")
    positive = g.node("Greater", [flag, g.const("zero", np.array([0], np.float32))], "positive")
    extra = g.node("Cast", [positive], "extra", to=T.INT64)
    end = g.node("Add", [extra, g.const("two", np.array([2], np.int64))], "end")
    picked = g.node("Slice", [flat, g.const("start", np.array([0], np.int64)), end], "picked")
    g.node("Reshape", [picked, g.const("out_shape", np.array([1, -1], np.int64))], output_name)
    g.save(path, "passthrough_head", [h.make_tensor_value_info("features", T.FLOAT, [1, WINDOW, FEATURE_WIDTH])],
           [h.make_tensor_value_info(output_name, T.FLOAT, [1, "count"])])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_gaze_models.py OUT")
    out = sys.argv[1]
    geometric_encoder(os.path.join(out, "coreml", "v25_mptask_encoder.mlmodelc"))
    averaging_head(os.path.join(out, "coreml", "v25_mptask_gru_head.mlmodelc"))
    test = os.path.join(out, "test")
    passthrough_encoder(os.path.join(test, "passthrough_encoder.mlmodelc"))
    passthrough_encoder(os.path.join(test, "encoder_without_feature.mlmodelc"), output_name="embedding")
    passthrough_encoder(os.path.join(test, "encoder_width_181.mlmodelc"), width=181)
    passthrough_head(os.path.join(test, "passthrough_head.mlmodelc"))
    passthrough_head(os.path.join(test, "head_without_gaze_xy.mlmodelc"), output_name="gaze")


if __name__ == "__main__":
    main()
