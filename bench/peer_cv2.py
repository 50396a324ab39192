"""The peer a user would pick instead of cls_pred: cv2.dnn in a plain Python loop doing the same
work per image (imread, resize to data_size, blobFromImage with the mean, one forward pass).
Prints "images/s N" for the loop alone, the network loaded and warmed up before the clock."""
import sys
import time
from pathlib import Path

import cv2
import numpy as np


def main(prototxt, caffemodel, data_size, mean_b, mean_g, mean_r, img_dir):
    size = int(data_size)
    mean = (float(mean_b), float(mean_g), float(mean_r))
    net = cv2.dnn.readNetFromCaffe(prototxt, caffemodel)
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    net.setInput(np.zeros((1, 3, size, size), np.float32), "data")
    net.forward("prob")
    files = sorted(str(p) for p in Path(img_dir).iterdir() if p.name.lower().endswith(".jpg"))
    start = time.perf_counter()
    for f in files:
        im = cv2.imread(f)
        if im is None:
            continue
        piece = cv2.resize(im, (size, size))
        net.setInput(cv2.dnn.blobFromImage(piece, 1.0, mean=mean, swapRB=False, crop=False), "data")
        net.forward("prob")
    seconds = time.perf_counter() - start
    print(f"images/s {len(files) / seconds:.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
