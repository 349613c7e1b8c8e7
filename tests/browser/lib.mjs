// Helpers of the browser end-to-end test: the bridge tool as a child process, a counting relay
// in front of it, a loopback page server, a copy of the extension pointed at the test port, a
// private sound server, and the proof that the network namespace has no way out.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, fn, timeoutMs = 15000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// The bridge tool: commands on stdin, one answer line each; "json" gives the state.
export class BridgeProcess {
  constructor(tool, port) {
    this.tool = tool;
    this.port = port;
    this.waiters = [];
    this.lines = [];
  }

  async start() {
    this.child = spawn(this.tool, ["--port", String(this.port), "--quiet"], { stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stderr.on("data", (d) => process.stderr.write(`[bridge] ${d}`));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const w = this.waiters.findIndex((x) => x.match(line));
      if (w >= 0) this.waiters.splice(w, 1)[0].resolve(line);
      else this.lines.push(line);
    });
    await this.expect((l) => l.startsWith("listening on"), null);
  }

  expect(match, send, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`bridge did not answer ${send}`)), timeoutMs);
      this.waiters.push({ match, resolve: (l) => (clearTimeout(timer), resolve(l)) });
      if (send) this.child.stdin.write(send + "\n");
    });
  }

  async state() {
    const line = await this.expect((l) => l.startsWith("json "), "json");
    return JSON.parse(line.slice(5));
  }

  // Queues a command; returns its id.
  async command(text) {
    const line = await this.expect((l) => l.startsWith("queued ") || l.startsWith("error"), text);
    if (line.startsWith("error")) throw new Error(line);
    return line.split(" ")[1];
  }

  async popover(open) {
    await this.expect((l) => l.startsWith("popover"), `popover ${open ? "open" : "close"}`);
  }

  async kill() {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      await this.exited;
    }
  }
}

// Sits on the port the extension knows and passes every connection on to the bridge, noting the
// request line, the Sec-Fetch headers and the answer's status of each. The Host header of a
// request to this port is rewritten to the bridge's own, so that the bridge's host rule sees what
// it would see without the relay; a foreign Host stays as it is.
export class CountingRelay {
  constructor(listenPort, bridgePort) {
    this.listenPort = listenPort;
    this.bridgePort = bridgePort;
    this.requests = [];
  }

  start() {
    this.server = net.createServer((client) => {
      const record = { at: Date.now(), line: "", headers: {}, status: 0 };
      let head = Buffer.alloc(0);
      let upstream = null;
      client.on("error", () => {});
      client.on("data", (chunk) => {
        if (upstream) {
          upstream.write(chunk);
          return;
        }
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        let text = head.subarray(0, end).toString("latin1");
        const rest = head.subarray(end);
        const lines = text.split("\r\n");
        record.line = lines[0];
        for (const l of lines.slice(1)) {
          const i = l.indexOf(":");
          if (i > 0) record.headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
        }
        text = text.replace(
          new RegExp(`^Host: (127\\.0\\.0\\.1|localhost):${this.listenPort}$`, "im"),
          `Host: $1:${this.bridgePort}`,
        );
        this.requests.push(record);
        upstream = net.connect(this.bridgePort, "127.0.0.1");
        upstream.on("error", () => client.destroy());
        let first = true;
        upstream.on("data", (d) => {
          if (first) {
            first = false;
            const m = /^HTTP\/1\.1 (\d+)/.exec(d.toString("latin1"));
            if (m) record.status = Number(m[1]);
          }
          client.write(d);
        });
        upstream.on("end", () => client.end());
        upstream.write(Buffer.concat([Buffer.from(text, "latin1"), rest]));
      });
      client.on("end", () => upstream && upstream.end());
    });
    return new Promise((resolve) => this.server.listen(this.listenPort, "127.0.0.1", resolve));
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// 16-bit mono PCM WAV of a sine tone.
export function toneWav(seconds = 30, frequency = 440, amplitude = 0.5, rate = 44100) {
  const n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    buf.writeInt16LE(Math.round(32767 * amplitude * Math.sin((2 * Math.PI * frequency * i) / rate)), 44 + i * 2);
  }
  return buf;
}

// A loopback HTTP server of fixed routes: path -> { type, body }.
export async function pageServer(routes, port) {
  const server = http.createServer((req, res) => {
    const route = routes[new URL(req.url, "http://x").pathname];
    if (!route) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": route.type, "Cache-Control": "no-store" }).end(route.body);
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return server;
}

// A copy of an extension folder that talks to `port` instead of the shipped one.
export function extensionCopy(sourceDir, port) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quon-ext-"));
  fs.cpSync(sourceDir, dir, { recursive: true });
  for (const file of ["manifest.json", "shared/config.js"]) {
    const p = path.join(dir, file);
    const text = fs.readFileSync(p, "utf8");
    if (!text.includes("49273")) throw new Error(`${file} does not name the shipped port`);
    fs.writeFileSync(p, text.replaceAll("49273", String(port)));
  }
  return dir;
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// A private PulseAudio server with one null sink, in a runtime folder of its own: the browser
// plays into it and nobody else's sound server is touched.
export class SoundServer {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "quon-pulse-"));
    fs.chmodSync(this.dir, 0o700);
    this.child = spawn(
      "pulseaudio",
      [
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--system=false",
        "--log-target=stderr",
        "--load=module-native-protocol-unix auth-anonymous=1",
        "--load=module-null-sink sink_name=speakers rate=48000",
      ],
      { env: { ...process.env, XDG_RUNTIME_DIR: this.dir, HOME: this.dir }, stdio: ["ignore", "ignore", "pipe"] },
    );
    let log = "";
    this.child.stderr.on("data", (d) => (log += d));
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.once("error", () => {});
    const socket = path.join(this.dir, "pulse", "native");
    await waitFor("the sound server", () => fs.existsSync(socket) || this.child.exitCode !== null, 10000, 50);
    if (!fs.existsSync(socket)) throw new Error(`pulseaudio did not start: ${log.slice(-500)}`);
    this.address = `unix:${socket}`;
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      await this.exited;
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// What this process's network namespace offers beyond loopback. Only when it has no interface but
// `lo` and no route is a connection to an outside address tried (a documentation address, RFC
// 5737/3849): it must then fail at once, before any packet exists.
export async function networkEscapes() {
  const problems = [];
  // /proc/net belongs to the reading process's namespace (/sys/class/net to the one sysfs was
  // mounted in).
  const interfaces = fs
    .readFileSync("/proc/net/dev", "utf8")
    .split("\n")
    .slice(2)
    .map((l) => l.split(":")[0].trim())
    .filter((i) => i && i !== "lo");
  if (interfaces.length) problems.push(`interfaces besides lo: ${interfaces.join(", ")}`);
  const routes4 = fs.readFileSync("/proc/net/route", "utf8").trim().split("\n").slice(1);
  if (routes4.length) problems.push(`IPv4 routes: ${routes4.length}`);
  const routes6 = fs
    .readFileSync("/proc/net/ipv6_route", "utf8")
    .trim()
    .split("\n")
    .filter((l) => l && l.trim().split(/\s+/).pop() !== "lo");
  if (routes6.length) problems.push(`IPv6 routes off lo: ${routes6.length}`);
  if (problems.length) return problems;
  for (const host of ["192.0.2.1", "2001:db8::1"]) {
    const started = Date.now();
    const outcome = await new Promise((resolve) => {
      const socket = net.connect({ host, port: 80 });
      const timer = setTimeout(() => (socket.destroy(), resolve("no answer within 1 s")), 1000);
      socket.once("connect", () => (clearTimeout(timer), socket.destroy(), resolve("connected")));
      socket.once("error", (e) => (clearTimeout(timer), resolve(e.code)));
    });
    if (outcome !== "ENETUNREACH") problems.push(`a connection to ${host} ended with ${outcome} after ${Date.now() - started} ms`);
  }
  return problems;
}
