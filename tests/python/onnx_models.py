"""Small ONNX classifiers written with onnx.helper, and the probabilities they must give, computed
here with NumPy: the mean of each input channel through a dense layer, then a softmax."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def mean_dense_model(path, channels=3, size=8, classes=4, input_name="image", seed=0, extra_output=False,
                     open_size=False):
    """Writes the model to `path`: GlobalAveragePool, Flatten, Gemm ("logits"), Softmax
    ("scores"); `extra_output` also makes "logits" an output. Returns (weights, bias)."""
    rng = np.random.default_rng(seed)
    w = rng.uniform(-0.05, 0.05, (classes, channels)).astype(np.float32)
    b = rng.uniform(-1, 1, classes).astype(np.float32)
    nodes = [helper.make_node("GlobalAveragePool", [input_name], ["pooled"]),
             helper.make_node("Flatten", ["pooled"], ["flat"]),
             helper.make_node("Gemm", ["flat", "w", "b"], ["logits"], transB=1),
             helper.make_node("Softmax", ["logits"], ["scores"], axis=1)]
    dims = [1, channels, "h", "w"] if open_size else [1, channels, size, size]
    outputs = [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, classes])]
    if extra_output:
        outputs.append(helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, classes]))
    graph = helper.make_graph(nodes, "mean_dense", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, dims)],
                              outputs, [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return w, b


def expected_scores(image, w, b):
    """What the model gives for `image` (H x W x C as the tool reads it, B, G, R): its channel
    means through the dense layer and a softmax."""
    means = image.reshape(-1, image.shape[2]).astype(np.float64).mean(axis=0)
    logits = w.astype(np.float64) @ means + b
    e = np.exp(logits - logits.max())
    return e / e.sum()
