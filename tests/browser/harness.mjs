// What the browser tests share: the program under test, free loopback ports, a sandbox folder
// with the environment of a program started in it, and the Chromium flags that keep a headless
// browser quiet and off the network.
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";

export const BIN = process.env.TARNIX_BIN;
assert.ok(BIN, "TARNIX_BIN must name the program");

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A fresh temporary folder holding a "Downloads" folder, and the environment of a program
// started in it: none of the caller's TARN_ variables, home, config and app data folders inside
// it, the engine on `port`, then `extraEnv`.
export function sandbox(prefix, port, extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(dir, "Downloads"));
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("TARN_")) delete env[k];
  Object.assign(env, {
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "config"),
    LOCALAPPDATA: join(dir, "appdata"),
    TARN_DOWNLOAD_ROOT: join(dir, "Downloads"),
    TARN_PORT: String(port),
    ...extraEnv,
  });
  return { dir, env };
}
