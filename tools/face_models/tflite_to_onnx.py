#!/usr/bin/python3
"""Converts the face detector and face landmark TensorFlow Lite models to ONNX.

Covers the operators these models use: CONV_2D, DEPTHWISE_CONV_2D, MAX_POOL_2D,
PAD, RELU, PRELU, ADD, MUL, CONCATENATION, RESHAPE, STRIDED_SLICE,
RESIZE_BILINEAR, DEQUANTIZE of constants, and CUSTOM operators, which become
nodes of the domain "mediapipe" with their options as attributes (the runtime
registers kernels for them). Anything else stops the conversion with an error
naming the operator.

PRELU becomes Relu(x) + (-slope) * Relu(-x) and a PAD of channels only
becomes a 1x1 convolution that selects them: both give the same values as the
direct form and run several times faster in ONNX Runtime (see op_PRELU).

TensorFlow Lite keeps activations in NHWC order, ONNX convolutions want NCHW:
every value is tracked with its current layout and a Transpose is inserted
only where an operator needs the other one. Graph inputs and outputs keep the
TensorFlow Lite layout and names, so callers see the model as published.

The landmark network's contour outputs (lips, eyes) each refine a list of mesh
points: the Landmarks2TransformMatrix operator that crops that region for the
network names them in its `subset_idxs`, and the contour's points follow that
list in order. For every graph output that depends on exactly one such
operator and has two values per listed point, the list is recorded in the
model's metadata as "orvant.refines.<output>" = "i0,i1,...".

The output depends only on the input file: the same model gives the same bytes.

Usage: tflite_to_onnx.py MODEL.tflite OUT.onnx
"""

import os
import sys

import numpy as np
import onnx
from flatbuffers import flexbuffers
from flatbuffers import number_types as N
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tflite_model import Model, ModelError, scalar  # noqa: E402

CUSTOM_DOMAIN = "mediapipe"
OPSET = 13
TO_NCHW = [0, 3, 1, 2]
TO_NHWC = [0, 2, 3, 1]
NCHW, NHWC = "NCHW", "NHWC"
# ActivationFunctionType of the schema.
ACT_NONE, ACT_RELU, ACT_RELU6 = 0, 1, 3
PADDING_SAME = 0


class ConversionError(Exception):
    pass


def same_pads(in_hw, kernel_hw, stride_hw, dilation=1):
    """ONNX pads [top, left, bottom, right] equal to TensorFlow's SAME padding."""
    begin, end = [], []
    for size, kernel, stride in zip(in_hw, kernel_hw, stride_hw):
        effective = (kernel - 1) * dilation + 1
        out = (size + stride - 1) // stride
        total = max((out - 1) * stride + effective - size, 0)
        begin.append(total // 2)
        end.append(total - total // 2)
    return begin + end


class Converter:
    def __init__(self, model):
        self.m = model
        self.nodes = []
        self.initializers = []
        self.constants = {}   # tensor index -> float/int array
        self.values = {}      # tensor index -> (onnx name, layout)
        self.transposed = {}  # (tensor index, layout) -> onnx name
        self.counter = 0

    # --- helpers -------------------------------------------------------------
    def fresh(self, base):
        self.counter += 1
        return f"{base}__{self.counter}"

    def initializer(self, array, base):
        name = self.fresh(base)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, base, **attrs):
        out = self.fresh(base)
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def shape(self, i):
        return self.m.tensors[i].shape

    def name(self, i):
        return self.m.tensors[i].name

    def const(self, i):
        if i in self.constants:
            return self.constants[i]
        c = self.m.constant(i)
        if c is not None and c.dtype == np.float16:
            c = c.astype(np.float32)
        if c is not None:
            self.constants[i] = c
        return c

    def value(self, i):
        if i not in self.values:
            raise ConversionError(f"tensor {self.name(i)} is used before it is produced")
        return self.values[i]

    def as_layout(self, i, layout):
        name, current = self.value(i)
        if current == layout:
            return name
        key = (i, layout)
        if key not in self.transposed:
            perm = TO_NCHW if layout == NCHW else TO_NHWC
            self.transposed[key] = self.node("Transpose", [name], self.name(i) + "_" + layout.lower(), perm=perm)
        return self.transposed[key]

    def activation(self, name, code, base):
        if code == ACT_NONE:
            return name
        if code == ACT_RELU:
            return self.node("Relu", [name], base + "_relu")
        if code == ACT_RELU6:
            lo = self.initializer(np.array(0, np.float32), "zero")
            hi = self.initializer(np.array(6, np.float32), "six")
            return self.node("Clip", [name, lo, hi], base + "_relu6")
        raise ConversionError(f"fused activation {code} is not supported")

    # --- operators -------------------------------------------------------------
    def op_DEQUANTIZE(self, op):
        c = self.const(op.inputs[0])
        if c is None:
            raise ConversionError("DEQUANTIZE of a non-constant tensor is not supported")
        self.constants[op.outputs[0]] = c.astype(np.float32)

    def _conv(self, op, depthwise):
        opt = op.options
        x = self.as_layout(op.inputs[0], NCHW)
        weights = self.const(op.inputs[1])
        bias = self.const(op.inputs[2]) if len(op.inputs) > 2 and op.inputs[2] >= 0 else None
        padding = scalar(opt, 0, N.Int8Flags, 0)
        stride_w, stride_h = scalar(opt, 1, N.Int32Flags, 1), scalar(opt, 2, N.Int32Flags, 1)
        if depthwise:
            act = scalar(opt, 4, N.Int8Flags, 0)
            dil_w, dil_h = scalar(opt, 5, N.Int32Flags, 1), scalar(opt, 6, N.Int32Flags, 1)
            w = weights.transpose(3, 0, 1, 2)  # [1, kh, kw, C*m] -> [C*m, 1, kh, kw]
            group = self.shape(op.inputs[0])[3]
        else:
            act = scalar(opt, 3, N.Int8Flags, 0)
            dil_w, dil_h = scalar(opt, 4, N.Int32Flags, 1), scalar(opt, 5, N.Int32Flags, 1)
            w = weights.transpose(0, 3, 1, 2)  # [O, kh, kw, I] -> [O, I, kh, kw]
            group = 1
        if dil_w != dil_h:
            raise ConversionError("unequal dilations are not supported")
        kh, kw = w.shape[2], w.shape[3]
        in_hw = self.shape(op.inputs[0])[1:3]
        pads = same_pads(in_hw, [kh, kw], [stride_h, stride_w], dil_h) if padding == PADDING_SAME else [0] * 4
        base = self.name(op.outputs[0])
        inputs = [x, self.initializer(w, base + "_w")]
        if bias is not None:
            inputs.append(self.initializer(bias, base + "_b"))
        y = self.node("Conv", inputs, base, kernel_shape=[kh, kw], strides=[stride_h, stride_w], pads=pads,
                      dilations=[dil_h, dil_w], group=group)
        self.values[op.outputs[0]] = (self.activation(y, act, base), NCHW)

    def op_CONV_2D(self, op):
        self._conv(op, depthwise=False)

    def op_DEPTHWISE_CONV_2D(self, op):
        self._conv(op, depthwise=True)

    def op_MAX_POOL_2D(self, op):
        opt = op.options
        x = self.as_layout(op.inputs[0], NCHW)
        padding = scalar(opt, 0, N.Int8Flags, 0)
        stride_w, stride_h = scalar(opt, 1, N.Int32Flags, 1), scalar(opt, 2, N.Int32Flags, 1)
        fw, fh = scalar(opt, 3, N.Int32Flags, 1), scalar(opt, 4, N.Int32Flags, 1)
        act = scalar(opt, 5, N.Int8Flags, 0)
        in_hw = self.shape(op.inputs[0])[1:3]
        pads = same_pads(in_hw, [fh, fw], [stride_h, stride_w]) if padding == PADDING_SAME else [0] * 4
        base = self.name(op.outputs[0])
        y = self.node("MaxPool", [x], base, kernel_shape=[fh, fw], strides=[stride_h, stride_w], pads=pads)
        self.values[op.outputs[0]] = (self.activation(y, act, base), NCHW)

    def op_PAD(self, op):
        pads = self.const(op.inputs[1]).astype(np.int64)
        rank = len(self.shape(op.inputs[0]))
        if rank == 4 and self.value(op.inputs[0])[1] == NCHW:
            x, order, layout = self.as_layout(op.inputs[0], NCHW), TO_NCHW, NCHW
        else:
            x, order, layout = self.as_layout(op.inputs[0], NHWC), list(range(rank)), NHWC
        if layout == NCHW and not pads[[0, 1, 2]].any() and pads[3].min() >= 0:
            # Zeros added to the channels only (the residual branch of a block
            # that widens): a 1x1 convolution with a 0/1 selection matrix
            # gives exactly the same tensor and, unlike Pad, keeps ONNX
            # Runtime's blocked channel layout.
            cin = self.shape(op.inputs[0])[3]
            w = np.zeros((cin + int(pads[3].sum()), cin, 1, 1), np.float32)
            w[np.arange(cin) + int(pads[3][0]), np.arange(cin), 0, 0] = 1
            base = self.name(op.outputs[0])
            y = self.node("Conv", [x, self.initializer(w, base + "_select")], base, kernel_shape=[1, 1])
            self.values[op.outputs[0]] = (y, layout)
            return
        onnx_pads = [pads[d][0] for d in order] + [pads[d][1] for d in order]
        y = self.node("Pad", [x, self.initializer(np.array(onnx_pads, np.int64), "pads")], self.name(op.outputs[0]),
                      mode="constant")
        self.values[op.outputs[0]] = (y, layout)

    def op_RELU(self, op):
        x, layout = self.value(op.inputs[0])
        self.values[op.outputs[0]] = (self.node("Relu", [x], self.name(op.outputs[0])), layout)

    def op_PRELU(self, op):
        x, layout = self.value(op.inputs[0])
        alpha = self.const(op.inputs[1])
        if alpha is None:
            raise ConversionError("PRELU with a non-constant slope is not supported")
        if layout == NCHW:
            alpha = alpha.reshape([1] * (3 - alpha.ndim) + list(alpha.shape)).transpose(2, 0, 1)
        alpha = alpha.astype(np.float32)
        base = self.name(op.outputs[0])
        # Relu(x) + (-slope) * Relu(-x) instead of PRelu: the same value for
        # every finite x (one of the two terms is always zero, and the product
        # rounds as slope * x does), but built from operators that ONNX
        # Runtime runs in its blocked channel layout, where per-channel
        # products become 1x1 depthwise convolutions with the activation and
        # the sum fused. Its PRelu kernel is slow and forces layout reorders
        # around each of the landmark network's 73 activations.
        flipped = self.node("Mul", [x, self.initializer(np.full_like(alpha, -1), base + "_flip")], base + "_flipped")
        negative = self.node("Mul", [self.node("Relu", [flipped], base + "_negpart"),
                                     self.initializer(-alpha, base + "_negslope")], base + "_negative")
        y = self.node("Add", [self.node("Relu", [x], base + "_positive"), negative], base)
        self.values[op.outputs[0]] = (y, layout)

    def _binary(self, op, onnx_op):
        act = scalar(op.options, 0, N.Int8Flags, 0)
        a, b = op.inputs[0], op.inputs[1]
        ca, cb = self.const(a), self.const(b)
        base = self.name(op.outputs[0])
        if ca is not None and cb is not None:
            raise ConversionError(f"{op.name} of two constants is not supported")
        if ca is None and cb is None:
            la, lb = self.value(a)[1], self.value(b)[1]
            both_4d = len(self.shape(a)) == 4 and len(self.shape(b)) == 4
            layout = NCHW if (la == NCHW or lb == NCHW) and both_4d else NHWC
            xa, xb = self.as_layout(a, layout), self.as_layout(b, layout)
        else:
            var, c = (b, ca) if ca is not None else (a, cb)
            x, layout = self.value(var)
            if layout == NCHW:
                if c.ndim == 4:
                    c = c.transpose(0, 3, 1, 2)
                elif c.ndim == 3:
                    c = c.transpose(2, 0, 1)
                elif c.ndim == 1 and c.size > 1:
                    c = c.reshape(-1, 1, 1)
            cname = self.initializer(c.astype(np.float32), base + "_c")
            xa, xb = (cname, x) if ca is not None else (x, cname)
        y = self.node(onnx_op, [xa, xb], base)
        self.values[op.outputs[0]] = (self.activation(y, act, base), layout)

    def op_ADD(self, op):
        self._binary(op, "Add")

    def op_MUL(self, op):
        self._binary(op, "Mul")

    def op_CONCATENATION(self, op):
        axis = scalar(op.options, 0, N.Int32Flags, 0)
        act = scalar(op.options, 1, N.Int8Flags, 0)
        rank = len(self.shape(op.inputs[0]))
        axis %= rank
        if rank == 4 and any(self.value(i)[1] == NCHW for i in op.inputs):
            xs = [self.as_layout(i, NCHW) for i in op.inputs]
            axis, layout = TO_NCHW.index(axis), NCHW
        else:
            xs = [self.as_layout(i, NHWC) for i in op.inputs]
            layout = NHWC
        base = self.name(op.outputs[0])
        y = self.node("Concat", xs, base, axis=axis)
        self.values[op.outputs[0]] = (self.activation(y, act, base), layout)

    def op_RESHAPE(self, op):
        x = self.as_layout(op.inputs[0], NHWC)
        target = self.initializer(np.array(self.shape(op.outputs[0]), np.int64), "shape")
        self.values[op.outputs[0]] = (self.node("Reshape", [x, target], self.name(op.outputs[0])), NHWC)

    def op_STRIDED_SLICE(self, op):
        opt = op.options
        begin_mask, end_mask = scalar(opt, 0, N.Int32Flags, 0), scalar(opt, 1, N.Int32Flags, 0)
        if scalar(opt, 2, N.Int32Flags, 0) or scalar(opt, 3, N.Int32Flags, 0) or scalar(opt, 4, N.Int32Flags, 0):
            raise ConversionError("STRIDED_SLICE with ellipsis, new-axis or shrink masks is not supported")
        x = self.as_layout(op.inputs[0], NHWC)
        begin, end, strides = [self.const(i).astype(np.int64) for i in op.inputs[1:4]]
        rank = len(begin)
        big = np.iinfo(np.int64).max
        begin = np.array([0 if (begin_mask >> d) & 1 else begin[d] for d in range(rank)], np.int64)
        end = np.array([big if (end_mask >> d) & 1 else end[d] for d in range(rank)], np.int64)
        inputs = [x, self.initializer(begin, "begin"), self.initializer(end, "end"),
                  self.initializer(np.arange(rank, dtype=np.int64), "axes"), self.initializer(strides, "steps")]
        self.values[op.outputs[0]] = (self.node("Slice", inputs, self.name(op.outputs[0])), NHWC)

    def op_RESIZE_BILINEAR(self, op):
        opt = op.options
        align_corners = bool(scalar(opt, 2, N.BoolFlags, False))
        half_pixel = bool(scalar(opt, 3, N.BoolFlags, False))
        mode = "align_corners" if align_corners else ("half_pixel" if half_pixel else "asymmetric")
        x = self.as_layout(op.inputs[0], NCHW)
        out_h, out_w = self.shape(op.outputs[0])[1:3]
        sizes = self.initializer(np.array([1, self.shape(op.inputs[0])[3], out_h, out_w], np.int64), "sizes")
        y = self.node("Resize", [x, "", "", sizes], self.name(op.outputs[0]), mode="linear",
                      coordinate_transformation_mode=mode)
        self.values[op.outputs[0]] = (y, NCHW)

    def op_CUSTOM(self, op):
        inputs = []
        for i in op.inputs:
            c = self.const(i)
            inputs.append(self.as_layout(i, NHWC) if c is None else self.initializer(c, "c"))
        attrs = {}
        if op.custom_options:
            for key, v in flexbuffers.Loads(op.custom_options).items():
                if isinstance(v, list):
                    attrs[key] = [int(t) for t in v]
                elif isinstance(v, float):
                    attrs[key] = float(v)
                else:
                    attrs[key] = int(v)
        if len(op.outputs) != 1:
            raise ConversionError(f"custom operator {op.custom_code} with {len(op.outputs)} outputs")
        out = self.fresh(self.name(op.outputs[0]))
        self.nodes.append(helper.make_node(op.custom_code, inputs, [out], domain=CUSTOM_DOMAIN,
                                           **dict(sorted(attrs.items()))))
        self.values[op.outputs[0]] = (out, NHWC)

    def refinements(self):
        """(key, value) metadata pairs naming the mesh points each contour output refines."""
        producer = {out: n for n in self.nodes for out in n.output}
        pairs = []
        for i in self.m.outputs:
            seen, stack, croppers = set(), [self.name(i)], []
            while stack:
                value = stack.pop()
                n = producer.get(value)
                if n is None or id(n) in seen:
                    continue
                seen.add(id(n))
                if n.domain == CUSTOM_DOMAIN and n.op_type == "Landmarks2TransformMatrix":
                    croppers.append(n)
                stack.extend(n.input)
            if len(croppers) != 1:
                continue
            subset = next((list(a.ints) for a in croppers[0].attribute if a.name == "subset_idxs"), [])
            if subset and 2 * len(subset) == int(np.prod(self.shape(i))):
                pairs.append(("orvant.refines." + self.name(i), ",".join(str(v) for v in subset)))
        return pairs

    # --- whole graph -----------------------------------------------------------
    def convert(self):
        graph_inputs = []
        for i in self.m.inputs:
            graph_inputs.append(helper.make_tensor_value_info(self.name(i), TensorProto.FLOAT, self.shape(i)))
            self.values[i] = (self.name(i), NHWC)
        for op in self.m.operators:
            handler = getattr(self, "op_" + op.name, None)
            if handler is None:
                what = op.name if op.name != "CUSTOM" else "CUSTOM " + str(op.custom_code)
                raise ConversionError(f"operator {what} is not supported")
            handler(op)
        graph_outputs = []
        for i in self.m.outputs:
            self.nodes.append(helper.make_node("Identity", [self.as_layout(i, NHWC)], [self.name(i)]))
            graph_outputs.append(helper.make_tensor_value_info(self.name(i), TensorProto.FLOAT, self.shape(i)))
        graph = helper.make_graph(self.nodes, "model", graph_inputs, graph_outputs, self.initializers)
        opsets = [helper.make_opsetid("", OPSET)]
        has_custom = any(n.domain == CUSTOM_DOMAIN for n in self.nodes)
        if has_custom:
            opsets.append(helper.make_opsetid(CUSTOM_DOMAIN, 1))
        model = helper.make_model(graph, opset_imports=opsets, producer_name="orvant-tflite-to-onnx")
        for key, value in self.refinements():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
        model.ir_version = 8
        if not has_custom:
            # The checker knows nothing of the custom domain's operators.
            onnx.checker.check_model(model)
        return model


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        model = Converter(Model(argv[1])).convert()
    except (ModelError, ConversionError, OSError) as e:
        print(f"tflite_to_onnx: {argv[1]}: {e}", file=sys.stderr)
        return 1
    tmp = argv[2] + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
