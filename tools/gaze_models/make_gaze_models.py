#!/usr/bin/python3
"""Writes small gaze model files with random weights (fixed seed) for the
engine's build and tests, as compiled model folders NAME.mlmodelc/model.onnx.

  OUT/coreml/v25_mptask_encoder.mlmodelc   left_eye [1,3,128,128], right_eye [1,3,128,128],
                                           face_grid [1,1,25,25], landmarks [1,24], contexts [1,11]
                                           -> feature [1,192]
  OUT/coreml/v25_mptask_gru_head.mlmodelc  features [1,7,192] -> gaze_xy [1,2] (sigmoid, 0..1)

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
    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.inits = []

    def weight(self, *shape, scale=0.1):
        return (self.rng.standard_normal(shape) * scale).astype(np.float32)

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


def gaze_encoder(path, rng):
    g = Graph(rng)

    def eye_tower(x, prefix):
        channels = [3, 16, 32, 64, 64]
        cur = x
        for i in range(4):
            w = g.const(f"{prefix}_w{i}", g.weight(channels[i + 1], channels[i], 3, 3))
            b = g.const(f"{prefix}_b{i}", g.weight(channels[i + 1]))
            cur = g.node("Conv", [cur, w, b], f"{prefix}_conv{i}", kernel_shape=[3, 3], strides=[2, 2],
                         pads=[1, 1, 1, 1])
            cur = g.node("Relu", [cur], f"{prefix}_relu{i}")
        cur = g.node("GlobalAveragePool", [cur], f"{prefix}_pool")
        return g.node("Flatten", [cur], f"{prefix}_flat", axis=1)  # [1,64]

    left = eye_tower("left_eye", "left")
    right = eye_tower("right_eye", "right")
    grid = g.node("Flatten", ["face_grid"], "grid_flat", axis=1)  # [1,625]
    grid = g.node("Gemm", [grid, g.const("grid_w", g.weight(625, 32)), g.const("grid_b", g.weight(32))], "grid_fc")
    grid = g.node("Relu", [grid], "grid_relu")
    joined = g.node("Concat", [left, right, grid, "landmarks", "contexts"], "joined", axis=1)  # [1,195]
    fc = g.node("Gemm", [joined, g.const("fc_w", g.weight(195, FEATURE_WIDTH)),
                         g.const("fc_b", g.weight(FEATURE_WIDTH))], "fc")
    g.node("Tanh", [fc], "feature")
    g.save(path, "gaze_encoder", encoder_inputs(), [h.make_tensor_value_info("feature", T.FLOAT, [1, FEATURE_WIDTH])])


def gaze_head(path, rng):
    g = Graph(rng)
    hidden = 64
    # The GRU reads [time, batch, input]; the window comes as [batch, time, input].
    x = g.node("Transpose", ["features"], "time_major", perm=[1, 0, 2])
    g.nodes.append(h.make_node(
        "GRU",
        [x, g.const("gru_w", g.weight(1, 3 * hidden, FEATURE_WIDTH)), g.const("gru_r", g.weight(1, 3 * hidden, hidden)),
         g.const("gru_b", g.weight(1, 6 * hidden))],
        ["gru_all", "gru_last"], hidden_size=hidden, linear_before_reset=1))
    last = g.node("Squeeze", ["gru_last", g.const("axis0", np.array([0], np.int64))], "last")  # [1,hidden]
    out = g.node("Gemm", [last, g.const("out_w", g.weight(hidden, 2, scale=0.1)), g.const("out_b", g.weight(2))], "out")
    g.node("Sigmoid", [out], "gaze_xy")
    g.save(path, "gaze_head", [h.make_tensor_value_info("features", T.FLOAT, [1, WINDOW, FEATURE_WIDTH])],
           [h.make_tensor_value_info("gaze_xy", T.FLOAT, [1, 2])])


def passthrough_encoder(path, output_name="feature", width=FEATURE_WIDTH):
    g = Graph(None)
    zeros = g.const("zeros", np.zeros((1, width - 11), np.float32))
    g.node("Concat", ["contexts", zeros], output_name, axis=1)
    g.save(path, "passthrough_encoder", encoder_inputs(), [h.make_tensor_value_info(output_name, T.FLOAT, [1, width])])


def passthrough_head(path, output_name="gaze_xy"):
    g = Graph(None)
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
    rng = np.random.default_rng(20250)
    gaze_encoder(os.path.join(out, "coreml", "v25_mptask_encoder.mlmodelc"), rng)
    gaze_head(os.path.join(out, "coreml", "v25_mptask_gru_head.mlmodelc"), rng)
    test = os.path.join(out, "test")
    passthrough_encoder(os.path.join(test, "passthrough_encoder.mlmodelc"))
    passthrough_encoder(os.path.join(test, "encoder_without_feature.mlmodelc"), output_name="embedding")
    passthrough_encoder(os.path.join(test, "encoder_width_181.mlmodelc"), width=181)
    passthrough_head(os.path.join(test, "passthrough_head.mlmodelc"))
    passthrough_head(os.path.join(test, "head_without_gaze_xy.mlmodelc"), output_name="gaze")


if __name__ == "__main__":
    main()
