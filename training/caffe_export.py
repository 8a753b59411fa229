"""Export of small convolutional networks (nn.Sequential) to Caffe files the
library loads, the way back (init_from_exported) for fine-tuning, and a run
of an exported network through OpenCV's dnn."""

import os
import sys

import cv2
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caffe_writer  # noqa: E402


def _pair(v):
    return v if isinstance(v, tuple) else (v, v)


def _fold_bn(conv, bn):
    """Convolution weights and bias with an eval-mode BatchNorm folded in."""
    w = conv.weight.detach().double()
    b = conv.bias.detach().double() if conv.bias is not None else torch.zeros(w.shape[0], dtype=torch.float64)
    if bn is not None:
        scale = bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)
        w = w * scale[:, None, None, None]
        b = (b - bn.running_mean.double()) * scale + bn.bias.detach().double()
    return w.float().numpy(), b.float().numpy()


def export_sequential(model, name, input_shape, stem, softmax=False, score_power=1.0):
    """Writes an nn.Sequential of Conv2d [+ BatchNorm2d], ReLU, MaxPool2d,
    Flatten and Linear layers as a Caffe network (BatchNorm folded into the
    convolution before it), optionally ending in a Softmax over channels,
    whose probabilities may be raised to score_power (a Power layer)."""
    net = caffe_writer.CaffeNet(name, input_shape)
    layers = list(model)
    top = "data"
    i = 0
    n = 0
    while i < len(layers):
        layer = layers[i]
        n += 1
        if isinstance(layer, nn.Conv2d):
            bn = layers[i + 1] if i + 1 < len(layers) and isinstance(layers[i + 1], nn.BatchNorm2d) else None
            w, b = _fold_bn(layer, bn)
            kh, kw = _pair(layer.kernel_size)
            sh, sw = _pair(layer.stride)
            ph, pw = _pair(layer.padding)
            if layer.groups != 1 or _pair(layer.dilation) != (1, 1):
                raise ValueError("export: only plain convolutions are supported")
            top = net.layer("conv%d" % n, "Convolution", top, "conv%d" % n, blobs=[w, b],
                            convolution_param={"num_output": int(w.shape[0]), "kernel_h": kh, "kernel_w": kw,
                                               "stride_h": sh, "stride_w": sw, "pad_h": ph, "pad_w": pw})
            i += 2 if bn is not None else 1
            continue
        if isinstance(layer, nn.ReLU):
            net.layer("relu%d" % n, "ReLU", top, top)
        elif isinstance(layer, nn.MaxPool2d):
            kh, kw = _pair(layer.kernel_size)
            sh, sw = _pair(layer.stride)
            if _pair(layer.padding) != (0, 0):
                raise ValueError("export: padded pooling is not supported")
            top = net.layer("pool%d" % n, "Pooling", top, "pool%d" % n,
                            pooling_param={"pool": caffe_writer.Enum("MAX"), "kernel_h": kh, "kernel_w": kw,
                                           "stride_h": sh, "stride_w": sw})
        elif isinstance(layer, nn.Flatten):
            pass   # InnerProduct flattens C, H, W in the same order as torch
        elif isinstance(layer, nn.Linear):
            top = net.layer("fc%d" % n, "InnerProduct", top, "fc%d" % n,
                            blobs=[layer.weight.detach().numpy(), layer.bias.detach().numpy()],
                            inner_product_param={"num_output": int(layer.out_features)})
        elif isinstance(layer, (nn.Dropout, nn.Identity)):
            pass
        else:
            raise ValueError("export: unsupported layer %s" % type(layer).__name__)
        i += 1
    if softmax:
        top = net.layer("prob", "Softmax", top, "prob", softmax_param={"axis": 1})
        if score_power != 1.0:
            net.layer("score", "Power", top, "score", power_param={"power": float(score_power)})
    os.makedirs(os.path.dirname(os.path.abspath(stem)), exist_ok=True)
    net.save(stem)
    return net


def init_from_exported(model, stem):
    """Starts an nn.Sequential from the Caffe files export_sequential wrote
    for it: each convolution and linear layer takes its exported weights (a
    BatchNorm's effect is already folded into them), and each BatchNorm is
    set to the identity and frozen (see freeze_batchnorm), so the model
    computes exactly what the exported network does and can be fine-tuned
    from there."""
    net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
    names = [n for n in net.getLayerNames() if n.startswith(("conv", "fc"))]
    layers = [m for m in model if isinstance(m, (nn.Conv2d, nn.Linear))]
    if len(names) != len(layers):
        raise ValueError("%s: %d weight layers, the model has %d" % (stem, len(names), len(layers)))
    with torch.no_grad():
        for name, layer in zip(names, layers):
            w, b = net.getParam(name, 0), net.getParam(name, 1)
            if tuple(w.shape) != tuple(layer.weight.shape):
                raise ValueError("%s: layer %s has weights %s, the model %s"
                                 % (stem, name, w.shape, tuple(layer.weight.shape)))
            layer.weight.copy_(torch.from_numpy(w))
            layer.bias.copy_(torch.from_numpy(b.reshape(-1)))
        for m in model:
            if isinstance(m, nn.BatchNorm2d):
                m.weight.fill_(1.0)
                m.bias.zero_()
                m.running_mean.zero_()
                m.running_var.fill_(1.0 - m.eps)
    model.frozen_batchnorm = True


def train_mode(model):
    """model.train(), except that the BatchNorm layers of a model started
    from exported weights keep their (identity) statistics."""
    model.train()
    if getattr(model, "frozen_batchnorm", False):
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.eval()


def opencv_forward(stem, blob):
    """Runs an exported network through OpenCV's dnn on a 1 x C x H x W blob."""
    net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
    net.setInput(blob)
    return net.forward()
