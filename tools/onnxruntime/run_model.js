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
//           "threads": 0,                 (optional: intra-op threads, 0 = ONNX Runtime's choice)
//           "batch": 0}                   (optional: run the inputs in slices of this many along
//                                          axis 0, for a model whose batch size is fixed, and
//                                          join the outputs; 0 = all at once)
// Prints one JSON line: {"outputs": [{"name", "shape", "file"}], "load_ms", "run_ms"} (run_ms: the
// mean time of one run of all the inputs).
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
  const inputs = req.inputs.map((input) => {
    const count = input.shape.reduce((a, b) => a * b, 1);
    return {name: input.name, shape: input.shape, data: readFloats(input.file, count)};
  });
  const total = inputs[0].shape[0];
  const batch = req.batch || total;
  if (total % batch || inputs.some((i) => i.shape[0] !== total)) {
    throw new Error(`the inputs' first axis (${total}) is no multiple of the batch ${batch}`);
  }
  const names = req.outputs || session.outputNames;
  const repeat = Math.max(1, req.repeat || 1);
  const parts = names.map(() => []);
  let dims = null;
  let runMs = 0;
  for (let start = 0; start < total; start += batch) {
    const feeds = {};
    for (const input of inputs) {
      const per = input.data.length / total;
      feeds[input.name] = new ort.Tensor('float32', input.data.subarray(start * per, (start + batch) * per),
                                         [batch, ...input.shape.slice(1)]);
    }
    let results;
    const t1 = process.hrtime.bigint();
    for (let i = 0; i < repeat; ++i) results = await session.run(feeds, names);
    runMs += Number(process.hrtime.bigint() - t1) / 1e6 / repeat;
    names.forEach((name, i) => parts[i].push(results[name].data));
    dims = names.map((name) => results[name].dims.map(Number));
  }
  fs.mkdirSync(req.out_dir, {recursive: true});
  const outputs = names.map((name, i) => {
    const file = path.join(req.out_dir, `${i}.f32`);
    const joined = new Float32Array(parts[i].reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts[i]) joined.set(p, at), at += p.length;
    writeFloats(file, joined);
    const shape = dims[i].slice();
    if (shape.length) shape[0] = shape[0] * (total / batch);
    return {name, shape, file};
  });
  process.stdout.write(JSON.stringify({outputs, load_ms: loadMs, run_ms: runMs}) + '\n');
}

main().catch((e) => {
  process.stderr.write(`run_model.js: ${e.message}\n`);
  process.exit(1);
});
