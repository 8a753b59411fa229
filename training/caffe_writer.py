"""Writes Caffe networks: a text .prototxt and a binary .caffemodel.

Only what OpenCV's Caffe importer reads is written. The weights file is a
caffe.NetParameter protobuf message; it is encoded here by hand (a handful
of fields), so no generated protobuf code is needed.

    net = CaffeNet("trimmer", input_shape=(1, 3, 16, 66))
    net.layer("fc", "InnerProduct", "data", "fc",
              inner_product_param={"num_output": 2},
              blobs=[weights, bias])
    net.save("model/HorizonalFinemapping")   # .prototxt and .caffemodel
"""

import os
import struct

import numpy as np


class Enum(str):
    """A prototxt enum value, written without quotes (pool: MAX)."""


# --- prototxt ---------------------------------------------------------------

def _format_value(value):
    if isinstance(value, Enum):
        return str(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _format_fields(fields, indent):
    pad = "  " * indent
    lines = []
    for key, value in fields.items():
        values = value if isinstance(value, (list, tuple)) else [value]
        for item in values:
            if isinstance(item, dict):
                lines.append("%s%s {" % (pad, key))
                lines.extend(_format_fields(item, indent + 1))
                lines.append("%s}" % pad)
            else:
                lines.append("%s%s: %s" % (pad, key, _format_value(item)))
    return lines


# --- protobuf wire format ---------------------------------------------------

def _varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(field, wire_type):
    return _varint((field << 3) | wire_type)


def _length_delimited(field, payload):
    return _key(field, 2) + _varint(len(payload)) + payload


def _string(field, text):
    return _length_delimited(field, text.encode("utf-8"))


def _blob(array):
    array = np.ascontiguousarray(array, dtype=np.float32)
    shape = b"".join(_varint(int(d)) for d in array.shape)
    blob_shape = _length_delimited(1, shape)                 # BlobShape.dim, packed int64
    data = struct.pack("<%df" % array.size, *array.ravel())
    return _length_delimited(7, blob_shape) + _length_delimited(5, data)  # BlobProto.shape, .data


class CaffeNet:
    """A Caffe network: an input blob "data" and layers in order."""

    def __init__(self, name, input_shape, input_name="data"):
        self.name = name
        self.input_name = input_name
        self.input_shape = tuple(int(d) for d in input_shape)
        self.layers = []

    def layer(self, name, type_, bottom, top, blobs=(), **params):
        """Adds a layer. params are its *_param messages as nested dicts;
        blobs are numpy arrays in Caffe's layouts (Convolution: out, in, kh,
        kw then bias; InnerProduct: out, in then bias)."""
        bottoms = [bottom] if isinstance(bottom, str) else list(bottom)
        tops = [top] if isinstance(top, str) else list(top)
        self.layers.append({"name": name, "type": type_, "bottom": bottoms, "top": tops,
                            "params": params, "blobs": [np.asarray(b, dtype=np.float32) for b in blobs]})
        return tops[0]

    def prototxt(self):
        lines = ['name: "%s"' % self.name, 'input: "%s"' % self.input_name, "input_shape {"]
        lines += ["  dim: %d" % d for d in self.input_shape]
        lines.append("}")
        for layer in self.layers:
            fields = {"name": layer["name"], "type": layer["type"],
                      "bottom": layer["bottom"], "top": layer["top"]}
            fields.update(layer["params"])
            lines.append("layer {")
            lines.extend(_format_fields(fields, 1))
            lines.append("}")
        return "\n".join(lines) + "\n"

    def caffemodel(self):
        message = _string(1, self.name)
        for layer in self.layers:
            body = _string(1, layer["name"]) + _string(2, layer["type"])
            body += b"".join(_string(3, b) for b in layer["bottom"])
            body += b"".join(_string(4, t) for t in layer["top"])
            body += b"".join(_length_delimited(7, _blob(b)) for b in layer["blobs"])
            message += _length_delimited(100, body)
        return message

    def save(self, stem):
        """Writes stem.prototxt and stem.caffemodel, each whole or not at
        all: a run stopped while it exports leaves the files it replaces."""
        for path, content in ((stem + ".prototxt", self.prototxt().encode("utf-8")),
                              (stem + ".caffemodel", self.caffemodel())):
            with open(path + ".tmp", "wb") as f:
                f.write(content)
            os.replace(path + ".tmp", path)
