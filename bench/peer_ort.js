#!/usr/bin/env node
// ONNX Runtime as the bench's yardstick: forward passes only, over preprocessed blobs, on worker
// threads with one single-thread session each (as the engines are run, one network a thread).
//
//   node peer_ort.js MODEL.onnx BLOBS.f32 C H W THREADS IMAGES [INTRA]
//
// BLOBS.f32 holds float32 C x H x W blobs one after another. Every thread loads its session and
// runs one warm-up pass before the clock starts; then the threads share IMAGES passes. INTRA
// (default 1) is each session's intra-op threads: one session with every core's threads is ONNX
// Runtime's own way of running one image at a time. Prints
// "rate IMAGES_PER_S vmhwm KB" (peak resident memory of the process).
'use strict';
const fs = require('fs');
const path = require('path');
const {Worker, isMainThread, parentPort, workerData} = require('worker_threads');

function loadOrt() {
  const local = path.join(__dirname, '..', 'tools', 'onnxruntime', 'node_modules', 'onnxruntime-node');
  try {
    return require(local);
  } catch (e) {
    return require('onnxruntime-node');
  }
}

async function worker() {
  const ort = loadOrt();
  const {model, blobs, dims, counter, todo, intra} = workerData;
  const options = {intraOpNumThreads: intra, interOpNumThreads: 1, executionMode: 'sequential',
                   graphOptimizationLevel: 'all'};
  const session = await ort.InferenceSession.create(model, options);
  const input = session.inputNames[0];
  const per = dims.reduce((a, b) => a * b, 1);
  const all = new Float32Array(blobs);
  const count = all.length / per;
  const tensors = [];
  // Each session reads tensors of its own memory: ONNX Runtime refuses shared buffers.
  for (let i = 0; i < count; ++i) {
    tensors.push(new ort.Tensor('float32', new Float32Array(all.subarray(i * per, (i + 1) * per)), [1, ...dims]));
  }
  await session.run({[input]: tensors[0]});
  parentPort.postMessage('ready');
  const go = new Int32Array(counter, 0, 2);
  Atomics.wait(go, 0, 0);
  for (;;) {
    const i = Atomics.add(go, 1, 1);
    if (i >= todo) break;
    await session.run({[input]: tensors[i % count]});
  }
  parentPort.postMessage('done');
}

function vmhwm() {
  const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) : 0;
}

async function main() {
  if (process.argv.length !== 9 && process.argv.length !== 10)
    throw new Error('usage: peer_ort.js MODEL.onnx BLOBS.f32 C H W THREADS IMAGES [INTRA]');
  const [model, blobFile, c, h, w, threads, images, intra = '1'] = process.argv.slice(2);
  const bytes = fs.readFileSync(blobFile);
  const blobs = new SharedArrayBuffer(bytes.length);
  new Uint8Array(blobs).set(bytes);
  const counter = new SharedArrayBuffer(8);
  const dims = [Number(c), Number(h), Number(w)];
  const exits = [];
  let ready = 0, done = 0, start = 0;
  await new Promise((resolve, reject) => {
    for (let t = 0; t < Number(threads); ++t) {
      const wk = new Worker(__filename, {workerData: {model, blobs, dims, counter, todo: Number(images), intra: Number(intra)}});
      wk.on('error', reject);
      wk.on('exit', (code) => code !== 0 && reject(new Error(`a worker thread ended with status ${code}`)));
      exits.push(new Promise((ok) => wk.on('exit', ok)));
      wk.on('message', (m) => {
        if (m === 'ready' && ++ready === Number(threads)) {
          start = process.hrtime.bigint();
          const go = new Int32Array(counter, 0, 2);
          Atomics.store(go, 0, 1);
          Atomics.notify(go, 0);
        } else if (m === 'done' && ++done === Number(threads)) {
          resolve();
        }
      });
    }
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`rate ${Number(images) / seconds} vmhwm ${vmhwm()}\n`);
  await Promise.all(exits);
}

if (isMainThread) {
  main().catch((e) => {
    process.stderr.write(`peer_ort.js: ${e.message}\n`);
    process.exit(1);
  });
} else {
  worker().catch((e) => {
    process.stderr.write(`peer_ort.js worker: ${e.message}\n`);
    process.exit(1);
  });
}
