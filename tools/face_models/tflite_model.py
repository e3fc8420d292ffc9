"""Reads a TensorFlow Lite flatbuffer model without generated schema code.

Only what the converter needs: operator codes, tensors (shape, type, constant
data, name), the first subgraph's inputs, outputs and operators with their
option tables and custom options. Field slot numbers follow the published
TensorFlow Lite schema (schema.fbs).
"""

import flatbuffers
import numpy as np
from flatbuffers import number_types as N
from flatbuffers.table import Table


class ModelError(Exception):
    """The file is not a model this reader understands."""


def _root(buf):
    if len(buf) < 8 or bytes(buf[4:8]) != b"TFL3":
        raise ModelError("not a TensorFlow Lite flatbuffer (identifier TFL3 missing)")
    pos = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, 0)
    return Table(buf, pos)


def _offset(table, slot):
    return table.Offset(4 + 2 * slot)


def scalar(table, slot, flags, default=0):
    """The scalar field in `slot`, or `default` when absent (or no table)."""
    if table is None:
        return default
    off = _offset(table, slot)
    return table.Get(flags, off + table.Pos) if off else default


def string(table, slot):
    off = _offset(table, slot)
    return table.String(off + table.Pos).decode("utf-8") if off else None


def subtable(table, slot):
    off = _offset(table, slot)
    return Table(table.Bytes, table.Indirect(off + table.Pos)) if off else None


def tables(table, slot):
    off = _offset(table, slot)
    if not off:
        return []
    count = table.VectorLen(off)
    base = table.Vector(off)
    return [Table(table.Bytes, table.Indirect(base + 4 * i)) for i in range(count)]


def scalars(table, slot, dtype):
    off = _offset(table, slot)
    if not off:
        return np.zeros(0, dtype)
    count = table.VectorLen(off)
    base = table.Vector(off)
    return np.frombuffer(table.Bytes, dtype=dtype, count=count, offset=base)


# BuiltinOperator values of the schema for the operators these models use (and
# a few neighbours, so that an unsupported one is named in the error).
BUILTIN_NAMES = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D",
    6: "DEQUANTIZE", 9: "FULLY_CONNECTED", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL",
    19: "RELU", 21: "RELU6", 22: "RESHAPE", 23: "RESIZE_BILINEAR", 25: "SOFTMAX", 28: "TANH",
    32: "CUSTOM", 34: "PAD", 39: "TRANSPOSE", 40: "MEAN", 41: "SUB", 42: "DIV", 43: "SQUEEZE",
    45: "STRIDED_SLICE", 49: "SPLIT", 54: "PRELU", 65: "SLICE", 77: "PACK",
}

# TensorType values of the schema.
TENSOR_TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}


class Tensor:
    def __init__(self, name, shape, type_code, buffer_index):
        self.name = name
        self.shape = [int(v) for v in shape]
        self.type_code = type_code
        self.buffer_index = buffer_index


class Operator:
    def __init__(self, name, custom_code, inputs, outputs, options, custom_options):
        self.name = name                  # builtin name, or "CUSTOM"
        self.custom_code = custom_code    # custom operator name, or None
        self.inputs = inputs              # tensor indices (-1: optional input left out)
        self.outputs = outputs
        self.options = options            # builtin option table, or None
        self.custom_options = custom_options  # flexbuffer bytes


class Model:
    """The first subgraph of a TensorFlow Lite model."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self._buf = bytearray(f.read())
        root = _root(self._buf)
        self.description = string(root, 3) or ""
        opcodes = []
        for code in tables(root, 1):
            # deprecated_builtin_code (int8, slot 0) is all old files have;
            # builtin_code (int32, slot 3) holds values beyond 127.
            builtin = max(scalar(code, 0, N.Int8Flags, 0), scalar(code, 3, N.Int32Flags, 0))
            opcodes.append((builtin, string(code, 1)))
        self._buffers = [scalars(b, 0, np.uint8) for b in tables(root, 4)]
        subgraphs = tables(root, 2)
        if len(subgraphs) != 1:
            raise ModelError(f"expected one subgraph, found {len(subgraphs)}")
        graph = subgraphs[0]
        self.tensors = [
            Tensor(string(t, 3), scalars(t, 0, np.int32), scalar(t, 1, N.Int8Flags, 0),
                   scalar(t, 2, N.Uint32Flags, 0))
            for t in tables(graph, 0)
        ]
        self.inputs = [int(i) for i in scalars(graph, 1, np.int32)]
        self.outputs = [int(i) for i in scalars(graph, 2, np.int32)]
        self.operators = []
        for op in tables(graph, 3):
            index = scalar(op, 0, N.Uint32Flags, 0)
            if index >= len(opcodes):
                raise ModelError(f"operator code index {index} out of range")
            builtin, custom = opcodes[index]
            self.operators.append(Operator(
                BUILTIN_NAMES.get(builtin, f"BUILTIN_{builtin}"), custom,
                [int(i) for i in scalars(op, 1, np.int32)], [int(i) for i in scalars(op, 2, np.int32)],
                subtable(op, 4), bytes(scalars(op, 5, np.uint8))))

    def constant(self, index):
        """The constant data of tensor `index` as an array, or None for an activation."""
        tensor = self.tensors[index]
        if tensor.buffer_index >= len(self._buffers):
            return None
        data = self._buffers[tensor.buffer_index]
        if len(data) == 0:
            return None
        if tensor.type_code not in TENSOR_TYPES:
            raise ModelError(f"tensor {tensor.name}: unsupported type {tensor.type_code}")
        return np.frombuffer(bytes(data), dtype=TENSOR_TYPES[tensor.type_code]).reshape(tensor.shape)
