"""Exports one torchvision classifier to ONNX with weights set to trained-like random values, with
the preprocessed photos it is to be run on and PyTorch's own logits for them.

    /usr/bin/python3 torchvision_export.py FAMILY OPSET fixed|dynamic SIZE OUT_DIR IMAGE...

OUT_DIR gets model.onnx, input.f32 (N x 3 x SIZE x SIZE, torchvision's evaluation transform),
torch.f32 (N x classes logits) and meta.json, written under a temporary name and renamed into
place, so that tests running at once never read a half-written export.

The weights: torchvision's own random initialisation, every BatchNorm's and LayerNorm's factors
and every bias drawn at random (so that no two are alike and nothing folds away), every
BatchNorm's statistics measured on the calibration photos in training mode (the rest of the
network in evaluation mode, so that dropout and stochastic depth stay off), and the classifier
drawn from N(0, 1/fan_in), then scaled so that the logits spread with a standard deviation of
about 3, as a trained classifier's do."""
import json
import os
import sys
import tempfile

import numpy as np
import torch
import torchvision
from PIL import Image
from torchvision import transforms

# How each family is built; ViT is given its input size, the others take any size they allow.
BUILDERS = {
    "googlenet": lambda size: torchvision.models.googlenet(weights=None, aux_logits=False, init_weights=True),
    "inception_v3": lambda size: torchvision.models.inception_v3(weights=None, aux_logits=False, init_weights=True),
    "vit_b_16": lambda size: torchvision.models.vit_b_16(weights=None, image_size=size),
}


def build(family, size):
    if family in BUILDERS:
        return BUILDERS[family](size)
    return getattr(torchvision.models, family)(weights=None)


def preprocess(paths, size):
    # The evaluation transform of torchvision's published weights, scaled to `size`.
    t = transforms.Compose([transforms.Resize(size * 256 // 224), transforms.CenterCrop(size), transforms.ToTensor(),
                            transforms.Normalize([0.485, 0.456, 0.406], [0.229, 0.224, 0.225])])
    return torch.stack([t(Image.open(p).convert("RGB")) for p in paths])


def classifier(model):
    """The layer that writes the logits: the last Linear, else (SqueezeNet) the last convolution."""
    layers = [m for m in model.modules() if isinstance(m, torch.nn.Linear)]
    return (layers or [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)])[-1]


def fan_in(layer):
    return layer.weight[0].numel()


def standardise_layers(model, calibration, skip):
    """For a network without normalisation (AlexNet, VGG, SqueezeNet): each convolution and
    Linear in turn scaled and shifted so that its outputs on the photos have mean 0 and standard
    deviation 1 per channel, as training leaves them, where random weights would make every
    photo's features alike deep down."""
    for layer in [m for m in model.modules() if isinstance(m, (torch.nn.Conv2d, torch.nn.Linear)) and m is not skip]:
        seen = []
        # Measured in the hook: the in-place ReLU after it changes its output.
        hook = layer.register_forward_hook(
            lambda m, i, o: seen.append((o.transpose(0, 1).reshape(o.shape[1], -1).mean(dim=1),
                                         o.transpose(0, 1).reshape(o.shape[1], -1).std(dim=1).clamp_min(1e-6))))
        model(calibration)
        hook.remove()
        mean, std = seen[0]
        shape = (-1,) + (1,) * (layer.weight.dim() - 1)
        layer.weight.div_(std.reshape(shape))
        layer.bias.sub_(mean).div_(std)


def randomise(model, calibration, generator):
    norms = (torch.nn.BatchNorm2d, torch.nn.LayerNorm, torch.nn.GroupNorm)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, norms) and m.weight is not None:
                m.weight.uniform_(0.5, 1.5, generator=generator)
                m.bias.normal_(0.0, 0.2, generator=generator)
            elif isinstance(m, (torch.nn.Conv2d, torch.nn.Linear)) and m.bias is not None:
                m.bias.normal_(0.0, 0.1, generator=generator)
        # ConvNeXt's layer scale starts at 1e-6, which would leave its blocks out.
        for name, p in model.named_parameters():
            if name.endswith("layer_scale"):
                p.uniform_(0.2, 1.0, generator=generator)
            elif name.endswith("class_token") or name.endswith("pos_embedding") or "relative_position_bias_table" in name:
                p.normal_(0.0, 0.2, generator=generator)
        # The statistics each BatchNorm sees on real photos (a cumulative average over the batch).
        model.eval()
        batch_norms = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        for m in batch_norms:
            m.reset_running_stats()
            m.momentum = None
            m.train()
        if batch_norms:
            model(calibration)
        model.eval()
        fc = classifier(model)
        if not any(isinstance(m, norms) for m in model.modules()):
            standardise_layers(model, calibration, fc)
        # The classifier from N(0, 1/fan_in), scaled so that the logits spread with std about 3.
        fc.weight.normal_(0.0, 1.0 / np.sqrt(fan_in(fc)), generator=generator)
        fc.bias.normal_(0.0, 0.1, generator=generator)
        spread = model(calibration).std().item()
        fc.weight.mul_(3.0 / spread)


def main(argv):
    family, opset, batch, size, out_dir = argv[1], int(argv[2]), argv[3], int(argv[4]), argv[5]
    images = argv[6:]
    if batch not in ("fixed", "dynamic") or len(images) < 2:
        sys.exit(__doc__)
    torch.manual_seed(0)
    torch.set_num_threads(2)
    generator = torch.Generator().manual_seed(sum(map(ord, family)))
    model = build(family, size)
    # The last photos calibrate the BatchNorms; the first few are the test's input.
    calibration = preprocess(images[3:] or images, size)
    randomise(model, calibration, generator)
    x = preprocess(images[:3], size)
    with torch.no_grad():
        logits = model(x).numpy().astype(np.float32)

    parent = os.path.dirname(os.path.abspath(out_dir))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=os.path.basename(out_dir) + ".", dir=parent)
    os.chmod(work, 0o755)
    axes = {"image": {0: "batch"}, "logits": {0: "batch"}} if batch == "dynamic" else None
    torch.onnx.export(model, x[:1], os.path.join(work, "model.onnx"), opset_version=opset, input_names=["image"],
                      output_names=["logits"], dynamic_axes=axes, do_constant_folding=True)
    x.numpy().astype(np.float32).tofile(os.path.join(work, "input.f32"))
    logits.tofile(os.path.join(work, "torch.f32"))
    with open(os.path.join(work, "meta.json"), "w") as f:
        json.dump({"family": family, "opset": opset, "batch": batch, "size": size, "images": len(x),
                   "classes": int(logits.shape[1]), "torch": torch.__version__, "torchvision": torchvision.__version__},
                  f)
    try:
        os.rename(work, out_dir)
    except OSError:
        # Another test exported it first: theirs stands.
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main(sys.argv)
