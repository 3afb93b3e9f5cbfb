// Shared pieces of the browser tests: the real velmaro binary and the
// simulators on loopback ports, the system's Chromium driven by
// playwright-core, screenshots kept as test artefacts, and a polling helper.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const buildDir = process.env.VELMARO_BUILD_DIR || path.resolve(__dirname, "../../build");
const velmaroBin = path.join(buildDir, "src/app/velmaro");
const simBin = path.join(buildDir, "sim/velmaro-sim");
const artifactsDir = process.env.VELMARO_WEB_ARTIFACTS || path.join(buildDir, "web-artifacts");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

// Stops anything still running when the test process ends, whatever way.
const running = new Set();
process.on("exit", () => {
  for (const child of running) {
    try { child.kill("SIGKILL"); } catch (e) { /* already gone */ }
  }
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(1));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs fn until it stops throwing, for at most timeoutMs; the last failure is
// what the test reports.
async function eventually(fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await sleep(100);
    }
  }
}

// A child process whose output lines are kept, so tests can wait for them.
function startProcess(name, bin, args, workDir) {
  const child = spawn(bin, args, { cwd: workDir, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const proc = { child, lines: [], exited: null };
  const logFile = fs.createWriteStream(path.join(workDir, `${name}.log`));
  for (const stream of [child.stdout, child.stderr]) {
    let pending = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      logFile.write(chunk);
      pending += chunk;
      const parts = pending.split("\n");
      pending = parts.pop();
      proc.lines.push(...parts);
    });
  }
  child.on("exit", (code, signal) => {
    running.delete(child);
    proc.exited = { code, signal };
    logFile.end();
  });
  return proc;
}

async function waitForLine(proc, pattern, what, timeoutMs = 15000) {
  return eventually(() => {
    const line = proc.lines.find((l) => pattern.test(l));
    if (line) return line.match(pattern);
    if (proc.exited) throw new Error(`${what} exited early: ${proc.lines.join("\n")}`);
    throw new Error(`${what} did not print ${pattern}: ${proc.lines.join("\n")}`);
  }, timeoutMs);
}

async function stopProcess(proc) {
  if (proc.exited) return;
  const done = new Promise((resolve) => proc.child.once("exit", resolve));
  proc.child.kill("SIGTERM");
  const timer = setTimeout(() => proc.child.kill("SIGKILL"), 3000);
  await done;
  clearTimeout(timer);
}

// Starts the CMND simulator and velmaro with a configuration that points
// every outside address at loopback. Options:
//   mewsArgs: extra velmaro-sim flags that start the Mews simulator; without
//             them the Mews address is a loopback port nobody listens on.
//   simReady: a line velmaro-sim prints once its scene is set (a demo done).
//   cmndPassword: the password the CMND simulator accepts.
async function startStack(options = {}) {
  for (const bin of [velmaroBin, simBin]) {
    if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build the project first`);
  }
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmaro-web-"));
  const cmndPassword = options.cmndPassword || "sim-password";
  const simArgs = ["--cmnd-listen", "127.0.0.1:0", "--username", "admin", "--password", cmndPassword];
  const mewsTokens = ["--mews-client-token", "client-token", "--mews-access-token", "access-token"];
  const sim = startProcess("sim", simBin, options.mewsArgs ? simArgs.concat(mewsTokens, options.mewsArgs) : simArgs, workDir);
  const [, cmndPort] = await waitForLine(sim, /^cmnd-sim listening on https:\/\/127\.0\.0\.1:(\d+)/, "velmaro-sim");
  const [, caFile] = await waitForLine(sim, /^ca-file (.+)$/, "velmaro-sim");
  let mewsAddress = "https://127.0.0.1:1";
  if (options.mewsArgs) {
    const [, address] = await waitForLine(sim, /^mews-sim listening on (https:\/\/\S+)/, "velmaro-sim");
    mewsAddress = address;
  }
  if (options.simReady) await waitForLine(sim, options.simReady, "velmaro-sim");

  const stack = {
    workDir,
    sim,
    apiKey: crypto.randomBytes(16).toString("hex"),
    mewsKey: crypto.randomBytes(16).toString("hex"),
    cmndPassword,
  };
  // A port found free can be taken before velmaro binds it; try again then.
  for (let attempt = 1; ; attempt++) {
    const [gw, admin, mews] = [await freePort(), await freePort(), await freePort()];
    const config = {
      data_dir: path.join(workDir, "data"),
      cmnd_soap: {
        listen: `127.0.0.1:${gw}`, cmnd_ip: "127.0.0.1", cmnd_port: cmndPort,
        cmnd_username: "admin", cmnd_password: cmndPassword, cmnd_ca_file: caFile,
      },
      checkin_admin: { listen: `127.0.0.1:${admin}`, api_key: stack.apiKey },
      mewsconn: {
        listen: `127.0.0.1:${mews}`, mews_platform_address: mewsAddress, mews_ca_file: caFile,
        mews_client_token: "client-token", mews_access_token: "access-token",
        api_key: stack.mewsKey, reconcile_interval_seconds: 0,
        ...(options.mewsconn || {}),
      },
    };
    const configFile = path.join(workDir, "config.json");
    fs.writeFileSync(configFile, JSON.stringify(config, null, 2));
    const velmaro = startProcess("velmaro", velmaroBin, ["--config", configFile], workDir);
    const ready = await eventually(async () => {
      if (velmaro.exited) return false;
      for (const port of [gw, admin, mews]) {
        if (!(await canConnect(port))) throw new Error(`velmaro is not listening on ${port}: ${velmaro.lines.join("\n")}`);
      }
      return true;
    }, 20000);
    if (ready) {
      Object.assign(stack, {
        velmaro,
        gatewayURL: `http://127.0.0.1:${gw}`,
        adminURL: `http://127.0.0.1:${admin}`,
        mewsURL: `http://127.0.0.1:${mews}`,
      });
      break;
    }
    if (attempt === 3) throw new Error(`velmaro did not start: ${velmaro.lines.join("\n")}`);
  }

  // HTNG documents the CMND simulator received, one line each:
  // "<service> <message> room=<room>" and what the simulator made of it.
  stack.documents = () =>
    sim.lines.filter((l) => l.startsWith("cmnd-sim received ")).map((l) => l.slice("cmnd-sim received ".length));
  stack.received = (prefix) => stack.documents().some((d) => d === prefix || d.startsWith(prefix + " "));
  stack.stop = async () => {
    await stopProcess(stack.velmaro);
    await stopProcess(sim);
    fs.rmSync(workDir, { recursive: true, force: true });
  };
  return stack;
}

// Chromium as the machine has it. Playwright starts it with a fresh, empty
// profile directory of its own, which it deletes again on close.
function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// Opens a page in a context of its own (its own storage: a browser session)
// and records every dialog the page raises and every script error.
async function openPage(browser, url, { viewport = { width: 1366, height: 900 }, context } = {}) {
  const ctx = context || (await browser.newContext({ viewport, acceptDownloads: true }));
  const page = await ctx.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push({ type: dialog.type(), message: dialog.message() });
    const answer = page.confirmAnswer === undefined ? true : page.confirmAnswer;
    if (dialog.type() === "confirm" && !answer) dialog.dismiss().catch(() => {});
    else dialog.accept().catch(() => {});
  });
  page.on("pageerror", (err) => page.errors.push(String(err)));
  await page.goto(url);
  return page;
}

// The whole page, or only the viewport (a modal dialog dims only that).
async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage });
}

// Requests the page made, recorded from the moment this is called.
function recordRequests(page, pattern) {
  const seen = [];
  page.on("request", (request) => {
    if (pattern.test(request.url())) {
      seen.push({ method: request.method(), url: request.url(), headers: request.headers(), body: request.postData() });
    }
  });
  return seen;
}

async function textOf(locator) {
  return (await locator.textContent()).trim();
}

// Asserts that a page showed a hostile text literally and ran none of it.
async function assertInert(page, hostile) {
  assert.equal(await page.locator("img").count(), 0, "markup from data became an element");
  assert.ok(!page.dialogs.some((d) => d.message === "1"), "script from data ran");
  assert.ok((await page.locator("body").innerText()).includes(hostile), "hostile text not shown literally");
}

module.exports = {
  assert, eventually, sleep, startStack, launchBrowser, openPage, screenshot, recordRequests, textOf, assertInert,
  HOSTILE_NAME: "<img src=x onerror=alert(1)>",
};
