// A real browser reaching the program as its native-messaging host: the program installs its
// manifest into a temporary config home, headless Chromium starts with that home and its
// default profile and a small unpacked test extension, whose service worker sends "ping" and
// "ensure_running" to the host and then asks the engine it started for /health, and reports all
// three to this test over loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { rmSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import http from "node:http";
import crypto from "node:crypto";
import { BIN, CHROMIUM, CHROMIUM_FLAGS, freePort, sandbox } from "./harness.mjs";

const HOST = "com.kovalo.downloader";

// An extension id is the first 32 hex digits of the SHA-256 of its public key, written with
// the letters a to p.
function extensionKey() {
  const { publicKey } = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
  const der = publicKey.export({ type: "spki", format: "der" });
  const hex = crypto.createHash("sha256").update(der).digest("hex").slice(0, 32);
  const id = [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
  return { key: der.toString("base64"), id };
}

function writeExtension(dir, key, enginePort, reportPort) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "manifest.json"), JSON.stringify({
    manifest_version: 3,
    name: "tarnix native host test",
    version: "1.0",
    key,
    permissions: ["nativeMessaging"],
    host_permissions: ["http://127.0.0.1/*"],
    background: { service_worker: "worker.js" },
  }));
  writeFileSync(join(dir, "worker.js"), `
const send = (msg) => new Promise((resolve) =>
  chrome.runtime.sendNativeMessage(${JSON.stringify(HOST)}, msg, (reply) =>
    resolve(reply === undefined ? { failed: String(chrome.runtime.lastError && chrome.runtime.lastError.message) } : reply)));
(async () => {
  const out = {};
  try {
    out.ping = await send({ action: "ping" });
    out.ensure = await send({ action: "ensure_running", port: ${enginePort} });
    const r = await fetch("http://127.0.0.1:${enginePort}/health", { cache: "no-store" });
    out.health = await r.json();
  } catch (e) {
    out.error = String(e);
  }
  await fetch("http://127.0.0.1:${reportPort}/report", { method: "POST", body: JSON.stringify(out) });
})();
`);
}

test("Chromium starts the installed host for an unpacked extension", { timeout: 90000 }, async () => {
  const enginePort = await freePort();
  const { dir, env } = sandbox("tarnix-nm-", enginePort);
  const config = env.XDG_CONFIG_HOME;
  mkdirSync(env.HOME);

  const { key, id } = extensionKey();
  const installed = execFileSync(BIN, ["--install-native-host", id], { env }).toString();
  assert.match(installed, /Chromium: installed .*chromium\/NativeMessagingHosts\/com\.kovalo\.downloader\.json/);

  let resolveReport;
  const reported = new Promise((r) => (resolveReport = r));
  const sink = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.end("ok");
      resolveReport(JSON.parse(body));
    });
  });
  await new Promise((r) => sink.listen(0, "127.0.0.1", r));
  const ext = join(dir, "ext");
  writeExtension(ext, key, enginePort, sink.address().port);

  // Its default profile folder under XDG_CONFIG_HOME, named outright: headless would otherwise
  // use a fresh temporary one, which has no manifests.
  const browser = spawn(CHROMIUM, [
    "--headless=new", `--user-data-dir=${join(config, "chromium")}`, ...CHROMIUM_FLAGS,
    `--load-extension=${ext}`, `--disable-extensions-except=${ext}`, "about:blank",
  ], { env, stdio: "ignore", detached: true });
  const browserGone = new Promise((resolve) => browser.once("exit", resolve));
  let enginePid = 0;
  let timer;
  try {
    const report = await Promise.race([
      reported,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("no report from the extension")), 60000);
      }),
    ]);
    assert.equal(report.ping?.ok, true, JSON.stringify(report));
    assert.equal(report.ping.app, "kovalo-dl-go");
    assert.equal(report.ping.host, true);
    assert.equal(report.ensure?.ok, true, JSON.stringify(report));
    assert.equal(report.ensure.port, enginePort);
    assert.equal(report.health?.ok, true, JSON.stringify(report));
    assert.equal(report.health.port, enginePort);
    enginePid = report.health.pid;
    assert.ok(enginePid > 0);
  } finally {
    clearTimeout(timer);
    // The whole group: Chromium's helper processes write into the profile until they end.
    try {
      process.kill(-browser.pid, "SIGKILL");
    } catch {}
    await browserGone;
    sink.close();
    // The engine the host started runs detached: end it by its id.
    if (!enginePid) {
      try {
        const h = await (await fetch(`http://127.0.0.1:${enginePort}/health`)).json();
        enginePid = h.pid || 0;
      } catch {}
    }
    if (enginePid) {
      try {
        process.kill(enginePid, "SIGKILL");
      } catch {}
    }
    execFileSync(BIN, ["--uninstall-native-host"], { env });
    rmSync(dir, { recursive: true, force: true });
  }
});
