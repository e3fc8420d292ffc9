#!/usr/bin/python3
"""Writes the bundled default gaze models and small models for tests, as
compiled model folders NAME.mlmodelc/model.onnx.

The default models are a geometric baseline without learnt weights: the
encoder estimates where the eyes look from the iris centres relative to the
eye corners, corrected by the head pose; the head averages the window and maps
the estimate onto the screen. The user's per-axis linear calibration then
fits it to the screen.

  OUT/coreml/v25_mptask_encoder.mlmodelc   left_eye [1,3,128,128], right_eye [1,3,128,128],
                                           face_grid [1,1,25,25], landmarks [1,24], contexts [1,11]
                                           -> feature [1,192]: gaze angles x, y in radians, then zeros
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


# The geometric baseline. Landmark vector pairs (dx, dy) at indices 2i, 2i + 1
# for: 0 nose tip, 1 chin, 2 outer and 3 inner corner of the first eye, 4 inner
# and 5 outer corner of the second eye, 6 and 7 mouth corners, 8 and 9 iris
# centres, 10 and 11 upper lids. x is in units of the frame width, y in units
# of the frame height, both divided by the inter-iris distance.
FIRST_OUTER, FIRST_INNER, SECOND_INNER, SECOND_OUTER, FIRST_IRIS, SECOND_IRIS = 2, 3, 4, 5, 8, 9
# The engine asks the camera for 1920x1080: a y offset times this is in the
# same units as an x offset. Another aspect only scales the vertical estimate,
# which the per-axis calibration absorbs.
FRAME_ASPECT = 1080 / 1920
# The iris landmarks move by about a third of the eye width per radian of eye
# rotation (eyeball radius about 12 mm, eye width about 29 mm, and the
# landmarks follow the iris at about 0.8 of its movement).
RADIANS_PER_EYE_WIDTH = 3.0
# The head-pose model's six points put a frontal face at about this pitch
# (measured on a frontal portrait); the head's own pitch is counted from it.
FRONTAL_PITCH_RADIANS = 0.55
# Head-pose angles beyond this are not believed (a wrapped or failed pose).
MAX_HEAD_RADIANS = 0.5
# Estimates beyond this many radians are cut, and a NaN estimate counts as 0,
# so one broken frame cannot spoil the window for long.
MAX_GAZE_RADIANS = 2.0
# The head maps the averaged angles linearly onto the screen: angle 0 (iris
# midway between the corners, head frontal) is the middle, and 0..1 spans 2
# rad on each axis. That is wider than a screen seen from arm's length, on
# purpose: the head-pose angles carry an offset that depends on the camera
# and on where the face is in the frame, and a point held at 0 or 1 would lose
# what the calibration needs, while a narrower span only scales the slope it
# fits.
X_CENTRE, X_SPAN_RADIANS = 0.5, 2.0
Y_CENTRE, Y_SPAN_RADIANS = 0.5, 2.0


def landmark_selection():
    """[24, 8] matrix: the landmark vector times it gives, per eye, the iris
    offset from the corners' midpoint (x, y) and the corner-to-corner vector
    from the first-listed corner on the image's left to the one on its right."""
    w = np.zeros((24, 8), np.float32)

    def put(column, terms):
        for landmark, axis, weight in terms:
            w[2 * landmark + axis, column] += weight

    for base, iris, left, right in [(0, FIRST_IRIS, FIRST_OUTER, FIRST_INNER),
                                    (4, SECOND_IRIS, SECOND_INNER, SECOND_OUTER)]:
        for axis in (0, 1):
            put(base + axis, [(iris, axis, 1.0), (left, axis, -0.5), (right, axis, -0.5)])
            put(base + 2 + axis, [(right, axis, 1.0), (left, axis, -1.0)])
    return w


def geometric_encoder(path):
    """feature[0], feature[1]: where the eyes look, in radians from the camera
    axis (x towards the user's right, y downwards), the rest 0.

    Per eye, the iris offset from the midpoint of the eye corners is projected
    onto the corner-to-corner axis and its normal and divided by the eye width
    (so head roll and distance cancel); both eyes are averaged. The camera
    image is not mirrored, so an iris moving to the image's right means the
    user looks to the left. The head's yaw (context 0, over pi) adds to x; its
    pitch (context 1, over pi) wraps at +-1 for a frontal face, so its
    distance from +-1 is used, counted from a frontal face, and adds to y."""
    g = Graph()
    aspect = np.ones((1, 24), np.float32)
    aspect[0, 1::2] = FRAME_ASPECT
    scaled = g.node("Mul", ["landmarks", g.const("aspect", aspect)], "scaled")
    parts = g.node("MatMul", [scaled, g.const("selection", landmark_selection())], "parts")  # [1,8]

    def pick(name, columns):
        return g.node("Gather", [parts, g.const(name + "_index", np.array(columns, np.int64))], name, axis=1)

    ox, oy = pick("offset_x", [0, 4]), pick("offset_y", [1, 5])  # [1,2]: first eye, second eye
    wx, wy = pick("width_x", [2, 6]), pick("width_y", [3, 7])
    wxx = g.node("Mul", [wx, wx], "wxx")
    wyy = g.node("Mul", [wy, wy], "wyy")
    width_sq = g.node("Add", [wxx, wyy], "width_sq_raw")
    width_sq = g.node("Max", [width_sq, g.const("min_width_sq", np.array([1e-6], np.float32))], "width_sq")
    along = g.node("Add", [g.node("Mul", [ox, wx], "ox_wx"), g.node("Mul", [oy, wy], "oy_wy")], "along_raw")
    across = g.node("Sub", [g.node("Mul", [oy, wx], "oy_wx"), g.node("Mul", [ox, wy], "ox_wy")], "across_raw")
    # [1,2] each: eye widths towards the image's right, and downwards.
    right = g.node("Div", [along, width_sq], "iris_right")
    down = g.node("Div", [across, width_sq], "iris_down")
    hm = g.node("ReduceMean", [right], "iris_right_mean", axes=[1], keepdims=1)  # [1,1]
    vm = g.node("ReduceMean", [down], "iris_down_mean", axes=[1], keepdims=1)
    eye_x = g.node("Mul", [hm, g.const("eye_gain_x", np.array([-RADIANS_PER_EYE_WIDTH], np.float32))], "eye_x")
    eye_y = g.node("Mul", [vm, g.const("eye_gain_y", np.array([RADIANS_PER_EYE_WIDTH], np.float32))], "eye_y")

    pi = g.const("pi", np.array([np.pi], np.float32))
    head_min = g.const("head_min", np.array(-MAX_HEAD_RADIANS, np.float32))
    head_max = g.const("head_max", np.array(MAX_HEAD_RADIANS, np.float32))
    yaw = g.node("Gather", ["contexts", g.const("yaw_index", np.array([0], np.int64))], "yaw_over_pi", axis=1)
    yaw = g.node("Clip", [g.node("Mul", [yaw, pi], "yaw_raw"), head_min, head_max], "yaw")
    pitch = g.node("Gather", ["contexts", g.const("pitch_index", np.array([1], np.int64))], "pitch_over_pi", axis=1)
    # p - sign(p): 0 for a face straight ahead whichever side of the wrap p is on.
    unwrapped = g.node("Sub", [pitch, g.node("Sign", [pitch], "pitch_sign")], "pitch_unwrapped")
    pitch = g.node("Sub", [g.node("Mul", [unwrapped, pi], "pitch_raw"),
                           g.const("frontal_pitch", np.array([FRONTAL_PITCH_RADIANS], np.float32))], "pitch_from_frontal")
    pitch = g.node("Clip", [pitch, head_min, head_max], "pitch")

    gaze_min = g.const("gaze_min", np.array(-MAX_GAZE_RADIANS, np.float32))
    gaze_max = g.const("gaze_max", np.array(MAX_GAZE_RADIANS, np.float32))
    zero = g.const("zero", np.zeros((1, 1), np.float32))

    def sane(x, name):
        clipped = g.node("Clip", [x, gaze_min, gaze_max], name + "_clipped")
        return g.node("Where", [g.node("IsNaN", [clipped], name + "_nan"), zero, clipped], name)

    gx = sane(g.node("Add", [eye_x, yaw], "gaze_x_raw"), "gaze_x")
    gy = sane(g.node("Add", [eye_y, pitch], "gaze_y_raw"), "gaze_y")
    rest = g.const("rest", np.zeros((1, FEATURE_WIDTH - 2), np.float32))
    g.node("Concat", [gx, gy, rest], "feature", axis=1)
    g.save(path, "geometric_gaze_encoder", encoder_inputs(),
           [h.make_tensor_value_info("feature", T.FLOAT, [1, FEATURE_WIDTH])])


def averaging_head(path):
    """gaze_xy: the mean of the window's seven (x, y) angle estimates, mapped
    linearly onto the screen and held to 0..1."""
    g = Graph()
    angles = g.node("Slice", ["features", g.const("start", np.array([0], np.int64)),
                              g.const("end", np.array([2], np.int64)), g.const("axis", np.array([2], np.int64))],
                    "angles")  # [1,7,2]
    mean = g.node("ReduceMean", [angles], "mean", axes=[1], keepdims=0)  # [1,2]
    scale = np.array([[1 / X_SPAN_RADIANS, 1 / Y_SPAN_RADIANS]], np.float32)
    offset = np.array([[X_CENTRE, Y_CENTRE]], np.float32)
    mapped = g.node("Add", [g.node("Mul", [mean, g.const("scale", scale)], "scaled"), g.const("offset", offset)],
                    "mapped")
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
