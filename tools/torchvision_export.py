#!/usr/bin/python3
"""Exports a torchvision classifier to ONNX with torch.onnx.export.

    /usr/bin/python3 tools/torchvision_export.py MODEL OUT.onnx [--weights FILE.pth]
        [--size 224] [--opset 13] [--dynamic-batch] [--photos DIR] [--seed 0] [--save-weights FILE.pth]

MODEL is a torchvision.models name (resnet50, densenet121, ...). With --weights the state dict
of FILE.pth is loaded (a trained model). Without it the weights are random but trained-like, so
that an engine that swaps the channels or misplaces a scale gives clearly different answers:
convolutions drawn at random, every BatchNorm's statistics measured on real photos in training
mode, biases small and random, the last linear layer (or convolution) drawn N(0, 1/fan_in) and scaled so that the logits spread with a
standard deviation of about 3. The photos go through torchvision's evaluation transform (resize
the shorter side to size * 256 / 224, centre-crop size, (x / 255 - mean) / std in RGB).
"""
import argparse
import glob
import os
import sys

import numpy as np
import torch
import torchvision
from PIL import Image

MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)


def default_photos():
    shared = os.environ.get("CLS_PRED_SHARED_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                    "..", "shared")
    return os.path.join(shared, "images", "imagenet_sample")


def evaluation_transform(size):
    t = torchvision.transforms
    return t.Compose([t.Resize(size * 256 // 224), t.CenterCrop(size), t.ToTensor(), t.Normalize(MEAN, STD)])


def photo_batch(folder, size, count):
    files = sorted(glob.glob(os.path.join(folder, "*.JPEG")) + glob.glob(os.path.join(folder, "*.jpg")))[:count]
    if not files:
        sys.exit(f"torchvision_export: no photos (*.JPEG, *.jpg) in {folder}: give --photos DIR")
    transform = evaluation_transform(size)
    return torch.stack([transform(Image.open(f).convert("RGB")) for f in files])


def trained_like(model, photos, seed):
    g = torch.Generator().manual_seed(seed)
    last = None
    for m in model.modules():
        if isinstance(m, torch.nn.modules.batchnorm._BatchNorm) and m.affine:
            with torch.no_grad():
                m.weight.copy_(0.5 + torch.rand(m.weight.shape, generator=g))
                m.bias.copy_(0.2 * torch.randn(m.bias.shape, generator=g))
        # Biases of their own (torchvision starts many at 0, and the exporter shares equal constants).
        if isinstance(m, (torch.nn.Conv2d, torch.nn.Linear)) and m.bias is not None:
            with torch.no_grad():
                m.bias.copy_(0.05 * torch.randn(m.bias.shape, generator=g))
        if isinstance(m, (torch.nn.Linear, torch.nn.Conv2d)):
            last = m  # the classifier: a linear layer, or SqueezeNet's convolution
    # Statistics of the photos: a cumulative average over one pass in training mode.
    for m in model.modules():
        if isinstance(m, torch.nn.modules.batchnorm._BatchNorm):
            m.reset_running_stats()
            m.momentum = None
    model.train()
    with torch.no_grad():
        model(photos)
    model.eval()
    if last is not None:
        with torch.no_grad():
            fan_in = last.weight[0].numel()
            last.weight.copy_(torch.randn(last.weight.shape, generator=g) / fan_in ** 0.5)
            if last.bias is not None:
                last.bias.copy_(0.1 * torch.randn(last.bias.shape, generator=g))
            spread = float(model(photos).std())
            if spread > 0:
                last.weight.mul_(3.0 / spread)
                if last.bias is not None:
                    last.bias.mul_(3.0 / spread)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("model", help="a torchvision.models name, e.g. resnet50")
    p.add_argument("out", help="the .onnx file to write")
    p.add_argument("--weights", help="a state dict (.pth) to load instead of trained-like random weights")
    p.add_argument("--size", type=int, default=224, help="input height and width (default 224)")
    p.add_argument("--opset", type=int, default=13, help="ONNX opset (default 13)")
    p.add_argument("--dynamic-batch", action="store_true", help="a dynamic batch dimension")
    p.add_argument("--photos", help="photos for the BatchNorm statistics (default: ../shared/images/imagenet_sample)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--save-weights", help="also write the exported weights as a state dict (.pth) here")
    a = p.parse_args()
    torch.manual_seed(a.seed)
    kwargs = {"aux_logits": False, "init_weights": True} if a.model in ("googlenet", "inception_v3") else {}
    try:
        model = torchvision.models.get_model(a.model, weights=None, **kwargs)
    except (ValueError, KeyError) as e:
        sys.exit(f"torchvision_export: no torchvision model '{a.model}': {e}")
    if a.weights:
        model.load_state_dict(torch.load(a.weights, map_location="cpu"))
        model.eval()
    else:
        trained_like(model, photo_batch(a.photos or default_photos(), a.size, 16), a.seed)
    if a.save_weights:
        torch.save(model.state_dict(), a.save_weights)
    x = torch.zeros(1, 3, a.size, a.size)
    part = a.out + ".part"
    torch.onnx.export(model, x, part, opset_version=a.opset, input_names=["input"], output_names=["logits"],
                      dynamic_axes={"input": {0: "batch"}, "logits": {0: "batch"}} if a.dynamic_batch else None,
                      do_constant_folding=True)
    os.replace(part, a.out)


if __name__ == "__main__":
    main()
