#!/usr/bin/env node
// Runs an ONNX model in ONNX Runtime (CPU) on float32 input blobs and writes its outputs, so that
// tests and benchmarks can hold our engines against an independent one.
//
//   node run_model.js REQUEST.json
//
// REQUEST: {"model": "m.onnx",
//           "inputs": [{"name": "data", "shape": [1, 3, 32, 32], "file": "data.f32"}],
//           "outputs": ["prob"],          (optional: every output of the model when absent)
//           "out_dir": "out",             (output i goes to out_dir/i.f32, little-endian float32)
//           "repeat": 1,                  (optional: runs of the same inputs, for timing)
//           "threads": 0}                 (optional: intra-op threads, 0 = ONNX Runtime's choice)
// Prints one JSON line: {"outputs": [{"name", "shape", "file"}], "load_ms", "run_ms" (mean)}.
// Exit status 0, or 1 with the error on stderr.
'use strict';
const fs = require('fs');
const path = require('path');

let ort;
try {
  ort = require('onnxruntime-node');
} catch (e) {
  process.stderr.write(`run_model.js: onnxruntime-node is not installed (${e.message})\n`);
  process.exit(3);
}

function readFloats(file, count) {
  const buf = fs.readFileSync(file);
  if (buf.length !== count * 4) {
    throw new Error(`${file}: ${buf.length} bytes, the shape needs ${count * 4}`);
  }
  const out = new Float32Array(count);
  for (let i = 0; i < count; ++i) out[i] = buf.readFloatLE(i * 4);
  return out;
}

function writeFloats(file, data) {
  const buf = Buffer.alloc(data.length * 4);
  for (let i = 0; i < data.length; ++i) buf.writeFloatLE(Number(data[i]), i * 4);
  fs.writeFileSync(file, buf);
}

async function main() {
  if (process.argv.length !== 3) throw new Error('usage: run_model.js REQUEST.json');
  const req = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const options = {graphOptimizationLevel: 'all'};
  if (req.threads) options.intraOpNumThreads = req.threads;
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(req.model, options);
  const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const feeds = {};
  for (const input of req.inputs) {
    const count = input.shape.reduce((a, b) => a * b, 1);
    feeds[input.name] = new ort.Tensor('float32', readFloats(input.file, count), input.shape);
  }
  const names = req.outputs || session.outputNames;
  const repeat = Math.max(1, req.repeat || 1);
  let results;
  const t1 = process.hrtime.bigint();
  for (let i = 0; i < repeat; ++i) results = await session.run(feeds, names);
  const runMs = Number(process.hrtime.bigint() - t1) / 1e6 / repeat;
  fs.mkdirSync(req.out_dir, {recursive: true});
  const outputs = names.map((name, i) => {
    const file = path.join(req.out_dir, `${i}.f32`);
    writeFloats(file, results[name].data);
    return {name, shape: results[name].dims.map(Number), file};
  });
  process.stdout.write(JSON.stringify({outputs, load_ms: loadMs, run_ms: runMs}) + '\n');
}

main().catch((e) => {
  process.stderr.write(`run_model.js: ${e.message}\n`);
  process.exit(1);
});
