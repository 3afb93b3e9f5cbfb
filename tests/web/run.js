#!/usr/bin/env node
// Runs the browser tests (tests/web/*.test.js) with node's test runner,
// one file at a time, against the binaries of the build directory that
// scripts/test uses: $BUILD_DIR, else build/. Screenshots go to
// <build dir>/web-artifacts. The whole run is bounded in time.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "../..");
const buildDir = path.resolve(root, process.env.BUILD_DIR || "build");
const artifacts = path.join(buildDir, "web-artifacts");
const kRunLimitMs = 15 * 60 * 1000;
const kTestLimitMs = 300 * 1000;

const files = process.argv.slice(2).length
  ? process.argv.slice(2)
  : fs.readdirSync(__dirname).filter((f) => f.endsWith(".test.js")).sort().map((f) => path.join(__dirname, f));

fs.rmSync(artifacts, { recursive: true, force: true });
fs.mkdirSync(artifacts, { recursive: true });

const child = spawn(
  process.execPath,
  ["--test", "--test-concurrency=1", `--test-timeout=${kTestLimitMs}`, "--test-reporter=spec", ...files],
  {
    cwd: root,
    stdio: "inherit",
    env: { ...process.env, VELMARO_BUILD_DIR: buildDir, VELMARO_WEB_ARTIFACTS: artifacts },
  },
);
const timer = setTimeout(() => {
  console.error(`browser tests still running after ${kRunLimitMs / 60000} minutes: stopping them`);
  child.kill("SIGTERM");
  setTimeout(() => child.kill("SIGKILL"), 5000).unref();
}, kRunLimitMs);
child.on("exit", (code, signal) => {
  clearTimeout(timer);
  console.log(`screenshots: ${artifacts}`);
  process.exit(signal ? 1 : code);
});
