// The status page in headless Chromium against the real engine: it lists a running download
// with progress and speed, its pause and resume buttons work, a file name with markup
// characters shows as text, and with a token configured the page loads but keeps its initial
// texts. Changes come from the event stream (no polling while it is up), with polling when the
// engine refuses the stream, and a running task draws its speed graph in both colour schemes.
// Screenshots are saved beside the program for a person to look at.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join, dirname } from "node:path";
import http from "node:http";
import net from "node:net";
import crypto from "node:crypto";
import { chromium } from "playwright-core";
import { BIN, CHROMIUM, CHROMIUM_FLAGS, freePort, sandbox } from "./harness.mjs";

// A range-capable file server whose every response trickles at `rate` bytes per second.
function slowServer(data, rate) {
  const sockets = new Set();
  const srv = http.createServer((req, res) => {
    let start = 0;
    let end = data.length - 1;
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
    const headers = { "Accept-Ranges": "bytes", "Content-Type": "application/octet-stream" };
    if (m) {
      start = Number(m[1]);
      if (m[2] !== "") end = Math.min(end, Number(m[2]));
      headers["Content-Range"] = `bytes ${start}-${end}/${data.length}`;
    }
    headers["Content-Length"] = String(end - start + 1);
    res.writeHead(m ? 206 : 200, headers);
    if (req.method === "HEAD") return res.end();
    let pos = start;
    const chunk = Math.max(1, Math.floor(rate / 20));
    const timer = setInterval(() => {
      if (pos > end || res.destroyed) {
        clearInterval(timer);
        res.end();
        return;
      }
      const next = Math.min(end + 1, pos + chunk);
      res.write(data.subarray(pos, next));
      pos = next;
    }, 50);
    res.on("close", () => clearInterval(timer));
  });
  srv.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  return new Promise((resolve) =>
    srv.listen(0, "127.0.0.1", () =>
      resolve({
        port: srv.address().port,
        close: () => {
          for (const s of sockets) s.destroy();
          srv.close();
        },
      })
    )
  );
}

async function startEngine(extraEnv) {
  const port = await freePort();
  const { dir, env } = sandbox("tarnix-page-", port, extraEnv);
  const child = spawn(BIN, ["--no-ui"], { env, stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  const headers = extraEnv.TARN_TOKEN ? { "X-Tarn-Token": extraEnv.TARN_TOKEN } : {};
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(base + "/health", { headers });
      if (r.ok) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    api: async (path, body) => {
      const r = await fetch(base + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "Content-Type": "application/json", ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return r.json();
    },
    stop: async () => {
      try {
        await fetch(base + "/shutdown", {
          method: "POST",
          headers: { "Content-Type": "application/json", ...headers },
          body: "{}",
        });
      } catch {}
      await new Promise((r) => setTimeout(r, 300));
      if (child.exitCode === null) child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--headless", ...CHROMIUM_FLAGS] });
}

test("lists a running download, pauses and resumes it, shows names as text", async () => {
  const data = crypto.randomBytes(6 * 1024 * 1024);
  const files = await slowServer(data, 48 * 1024);
  const engine = await startEngine({ TARN_ALLOW_LOCAL_TEST: "1" });
  const browser = await launch();
  try {
    const name = "Tom&amp;Jerry's.bin";
    const started = await engine.api("/download", {
      url: `http://127.0.0.1:${files.port}/file.bin`,
      fileName: name,
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    const id = started.id;

    const page = await browser.newPage();
    await page.goto(engine.base + "/");
    const row = page.locator(".task").first();
    await row.locator(".name").waitFor();
    assert.equal(await row.locator(".name").textContent(), name);
    assert.match(await page.locator("#sub").textContent(), /127\.0\.0\.1:\d+ 后台运行中/);
    assert.equal(await page.locator("#count").textContent(), "1 个任务");

    // Progress and a speed show up while it runs.
    await page.waitForFunction(() => {
      const meta = document.querySelector(".task .meta");
      return meta && /下载中/.test(meta.textContent) && /(KB|MB)\/s/.test(meta.textContent);
    });
    const width = await row.locator(".bar i").evaluate((el) => el.style.width);
    assert.match(width, /^\d+(\.\d+)?%$/);

    await row.getByRole("button", { name: "暂停" }).click();
    await page.waitForFunction(() => /已暂停/.test(document.querySelector(".task .meta").textContent));
    assert.equal((await engine.api(`/download/status?id=${id}`)).task.state, "paused");
    await row.getByRole("button", { name: "继续" }).click();
    await page.waitForFunction(() => /下载中/.test(document.querySelector(".task .meta").textContent));
    const after = (await engine.api(`/download/status?id=${id}`)).task.state;
    assert.ok(after === "running" || after === "queued", after);

    await page.screenshot({ path: join(dirname(BIN), "status-page.png"), fullPage: true });
    await engine.api("/download/cancel", { id });
  } finally {
    await browser.close();
    await engine.stop();
    files.close();
  }
});

test("with a token the page loads but keeps its initial texts", async () => {
  const engine = await startEngine({ TARN_TOKEN: "page-secret" });
  const browser = await launch();
  try {
    const page = await browser.newPage();
    const resp = await page.goto(engine.base + "/index.html");
    assert.equal(resp.status(), 200);
    // Give the page time for its first poll; its calls carry no token and are refused.
    await page.waitForTimeout(1500);
    assert.equal(await page.locator("#list").textContent(), "暂无进行中的任务");
    assert.equal(await page.locator("#ver").textContent(), "v2.5.0");
    assert.equal(await page.locator("#pill").textContent(), "运行中");
    assert.match(await page.locator("#sub").textContent(), /本地后台引擎已就绪/);
  } finally {
    await browser.close();
    await engine.stop();
  }
});

test("ten thousand tasks: one page of rows at a time, the pager moves through them", async () => {
  const engine = await startEngine({});
  const browser = await launch();
  try {
    const tasks = [];
    for (let i = 0; i < 10000; i++) {
      tasks.push({
        id: `1700000000000_${i + 1}`, state: i < 2 ? "running" : "queued", paused: false,
        done: 0, total: 16384, pct: 0, mbps: 0, avgMbps: 0, etaSec: 0, file: `photo-${i}.jpg`,
        expired: false, elapsed: 0,
      });
    }
    const body = JSON.stringify({ ok: true, tasks });
    const page = await browser.newPage();
    await page.route("**/downloads", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body }));
    // The list comes from the polled replies here: the page falls back to them without a stream.
    await page.route("**/events", (route) => route.abort());
    await page.goto(engine.base + "/");
    await page.locator(".task").first().waitFor();
    assert.equal(await page.locator("#count").textContent(), "10000 个任务");
    assert.equal(await page.locator(".task").count(), 50);
    assert.equal(await page.locator("#page").textContent(), "第 1 / 200 页");
    assert.equal(await page.locator(".task .name").first().textContent(), "photo-0.jpg");
    assert.equal(await page.locator("#prev").isDisabled(), true);

    await page.locator("#next").click();
    assert.equal(await page.locator(".task .name").first().textContent(), "photo-50.jpg");
    assert.equal(await page.locator("#page").textContent(), "第 2 / 200 页");
    // The page stays where it is across polls.
    await page.waitForTimeout(1500);
    assert.equal(await page.locator(".task .name").first().textContent(), "photo-50.jpg");
    assert.equal(await page.locator(".task").count(), 50);
    await page.locator("#prev").click();
    assert.equal(await page.locator(".task .name").first().textContent(), "photo-0.jpg");
    await page.screenshot({ path: join(dirname(BIN), "status-page-10k.png") });
  } finally {
    await browser.close();
    await engine.stop();
  }
});

// Opens `n` event streams that are never read; close() ends them.
async function holdStreams(base, n) {
  const { port } = new URL(base);
  const socks = [];
  for (let i = 0; i < n; i++) {
    const s = net.connect(Number(port), "127.0.0.1");
    s.on("error", () => {});
    await new Promise((r) => s.once("connect", r));
    s.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    await new Promise((r) => s.once("data", r));
    socks.push(s);
  }
  return { close: () => socks.forEach((s) => s.destroy()) };
}

for (const scheme of ["light", "dark"]) {
  test(`${scheme}: a running download updates from the stream, no polling, speed graph drawn`, async () => {
    const data = crypto.randomBytes(4 * 1024 * 1024);
    const files = await slowServer(data, 96 * 1024);
    const engine = await startEngine({ TARN_ALLOW_LOCAL_TEST: "1" });
    const browser = await launch();
    try {
      const page = await browser.newPage({ colorScheme: scheme });
      const polls = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/downloads") polls.push(r.url());
      });
      await page.goto(engine.base + "/");
      // The stream is open before the download starts: the row appears without asking.
      await page.waitForFunction(() => /请在 Kovalo 网页版发起下载/.test(document.body.textContent));
      const started = await engine.api("/download", {
        url: `http://127.0.0.1:${files.port}/file.bin`,
        fileName: "graph.bin",
      });
      assert.equal(started.ok, true, JSON.stringify(started));
      const row = page.locator(".task").first();
      await row.locator(".name").waitFor();
      assert.equal(await row.locator(".name").textContent(), "graph.bin");
      // Progress and a speed arrive, and the graph gets a line.
      await page.waitForFunction(() => {
        const meta = document.querySelector(".task .meta");
        return meta && /(KB|MB)\/s/.test(meta.textContent) &&
          document.querySelector(".task svg.graph polyline");
      });
      const pct1 = await row.locator(".bar i").evaluate((el) => parseFloat(el.style.width));
      await page.waitForFunction(
        (p) => parseFloat(document.querySelector(".task .bar i").style.width) > p, pct1);
      const stroke = await row.locator("svg.graph polyline").evaluate((el) => getComputedStyle(el).stroke);
      assert.equal(stroke, scheme === "dark" ? "rgb(96, 165, 250)" : "rgb(37, 99, 235)");
      // A few seconds of history make a line worth looking at.
      await page.waitForFunction(() =>
        document.querySelector(".task svg.graph polyline").getAttribute("points").split(" ").length >= 12);
      await page.screenshot({ path: join(dirname(BIN), `status-page-stream-${scheme}.png`), fullPage: true });
      // A pause shows at once, from the stream.
      await row.getByRole("button", { name: "暂停" }).click();
      await page.waitForFunction(() => /已暂停/.test(document.querySelector(".task .meta").textContent));
      assert.deepEqual(polls, [], "no polling while the stream is up");
      await row.getByRole("button", { name: "继续" }).click();
      await page.waitForFunction(() => document.querySelector(".task svg.graph polyline"));
      await engine.api("/download/cancel", { id: started.id });
    } finally {
      await browser.close();
      await engine.stop();
      files.close();
    }
  });
}

test("falls back to polling when the engine refuses the stream", async () => {
  const data = crypto.randomBytes(2 * 1024 * 1024);
  const files = await slowServer(data, 64 * 1024);
  const engine = await startEngine({ TARN_ALLOW_LOCAL_TEST: "1" });
  const held = await holdStreams(engine.base, 32);
  const browser = await launch();
  try {
    const started = await engine.api("/download", {
      url: `http://127.0.0.1:${files.port}/file.bin`,
      fileName: "polled.bin",
    });
    assert.equal(started.ok, true, JSON.stringify(started));
    const page = await browser.newPage();
    const seen = { refused: 0, polls: 0 };
    page.on("response", (r) => {
      const path = new URL(r.url()).pathname;
      if (path === "/events" && r.status() === 503) seen.refused++;
      if (path === "/downloads") seen.polls++;
    });
    await page.goto(engine.base + "/");
    await page.locator(".task .name").first().waitFor();
    assert.equal(await page.locator(".task .name").first().textContent(), "polled.bin");
    await page.waitForFunction(() => /(KB|MB)\/s/.test(document.querySelector(".task .meta").textContent));
    assert.ok(seen.refused >= 1, "the stream was refused");
    // Polling goes on: a second and third reply come.
    const before = seen.polls;
    for (let i = 0; i < 100 && seen.polls < before + 2; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(seen.polls >= before + 2, `polls: ${seen.polls}`);
    await engine.api("/download/cancel", { id: started.id });
  } finally {
    held.close();
    await browser.close();
    await engine.stop();
    files.close();
  }
});
