'use strict';
// Tamper evidence against the real binary: stopped, impersonated, and left alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { start } = require('..');

const REAL = require('./real-binary');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A cgroup freezer of the machine's to put one process in, or null when there is none to write:
// the first version's freezer hierarchy, else a cgroup of the second version.
function freezerFor(name) {
  const fs = require('node:fs');
  const kinds = [
    { root: '/sys/fs/cgroup/freezer', state: 'freezer.state', frozen: 'FROZEN', thawed: 'THAWED' },
    { root: '/sys/fs/cgroup/unified', state: 'cgroup.freeze', frozen: '1', thawed: '0' },
    { root: '/sys/fs/cgroup', state: 'cgroup.freeze', frozen: '1', thawed: '0' },
  ];
  for (const kind of kinds) {
    const dir = `${kind.root}/${name}`;
    try {
      fs.mkdirSync(dir);
    } catch {
      continue;
    }
    if (!fs.existsSync(`${dir}/${kind.state}`)) {
      fs.rmdirSync(dir);
      continue;
    }
    const write = (file, text) => {
      try {
        fs.writeFileSync(`${dir}/${file}`, text);
      } catch {
        // gone already
      }
    };
    return {
      freeze(pid) {
        write('cgroup.procs', String(pid));
        write(kind.state, kind.frozen);
      },
      thaw: () => write(kind.state, kind.thawed),
      remove: () => {
        try {
          fs.rmdirSync(dir);
        } catch {
          // still in use, or gone
        }
      },
    };
  }
  return null;
}

function record(sidecar) {
  const seen = [];
  sidecar.on('tamper', (tamper) => seen.push({ at: Date.now(), ...tamper }));
  return seen;
}

test('tamper evidence', { skip: !REAL, concurrency: true }, async (t) => {
  const tests = [];
  tests.push(t.test('SIGSTOP is reported while it lasts, and SIGCONT ends the reports', async () => {
    const sidecar = start({ path: REAL });
    t.after(() => sidecar.stop());
    const seen = record(sidecar);
    await once(sidecar, 'event');
    process.kill(sidecar.pid, 'SIGSTOP');
    // Two reports, five seconds apart, within a bound that only a hang reaches.
    const stopped = () => seen.filter((tamper) => tamper.kind === 'stopped');
    const giveUp = Date.now() + 120_000;
    while (stopped().length < 2 && Date.now() < giveUp) await sleep(100);
    assert.ok(stopped().length >= 2, JSON.stringify(seen));
    assert.deepEqual(stopped()[0].evidence, { pid: sidecar.pid, state: 'T' });
    process.kill(sidecar.pid, 'SIGCONT');
    await sleep(1500);
    const continuedAt = Date.now();
    await sleep(7000);
    assert.deepEqual(seen.filter((tamper) => tamper.at > continuedAt), []);
    await sidecar.stop();
  }));

  tests.push(t.test('a process that writes a forged heartbeat into the output is named', async () => {
    const sidecar = start({ path: REAL });
    const seen = record(sidecar);
    const forged = [];
    sidecar.on('event', (event) => event.payload.timestamp === 1 && forged.push(event));
    let forger;
    try {
      await once(sidecar, 'event');
      // A socket cannot be opened through /proc: the forger takes a copy of the sidecar's
      // descriptor with pidfd_getfd, as any process allowed to trace it can.
      forger = spawn('python3', [
        '-c',
        `import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.syscall(438, os.pidfd_open(${sidecar.pid}), 1, 0)
assert fd >= 0, os.strerror(ctypes.get_errno())
os.write(fd, b'{"event":"heartbeat","payload":{"timestamp":1}}\\n')
time.sleep(30)`,
      ]);
      const started = Date.now();
      while (!seen.some((tamper) => tamper.kind === 'impersonated') && Date.now() - started < 120_000) {
        await sleep(100);
      }
      const named = seen.find((tamper) => tamper.kind === 'impersonated');
      assert.equal(forged.length, 1, 'the forged line reached the host');
      assert.ok(named, JSON.stringify(seen));
      assert.equal(named.evidence.pid, forger.pid);
      assert.equal(named.evidence.name, 'python3');
      assert.equal(named.evidence.writes, true);
      assert.match(named.evidence.channel, /^socket:\[\d+\]$/);
      // With the forger still holding its output, a sidecar that ends leaves it open.
      const exited = once(sidecar, 'exit');
      process.kill(sidecar.pid, 'SIGKILL');
      await exited;
      assert.ok(seen.some((tamper) => tamper.kind === 'gone'), JSON.stringify(seen));
    } finally {
      forger?.kill('SIGKILL');
      await sidecar.stop();
    }
  }));

  tests.push(t.test('a frozen cgroup is reported, and once thawed the sidecar says how long it did not run', async (st) => {
    const freezer = freezerFor(`watchdog-sidecar-test-${process.pid}`);
    if (!freezer) {
      st.skip('no cgroup freezer to write');
      return;
    }
    const sidecar = start({ path: REAL });
    const seen = record(sidecar);
    try {
      await once(sidecar, 'event');
      freezer.freeze(sidecar.pid);
      const giveUp = Date.now() + 120_000;
      while (!seen.some((tamper) => tamper.kind === 'frozen') && Date.now() < giveUp) await sleep(100);
      const frozen = seen.find((tamper) => tamper.kind === 'frozen');
      assert.ok(frozen, JSON.stringify(seen));
      assert.ok(frozen.evidence.still_ms >= 3000, JSON.stringify(frozen));
      await sleep(2000);
      const gap = new Promise((resolve) =>
        sidecar.on('event', (event) => {
          if (event.payload?.name === 'self' && /^Process did not run for \d+ s/.test(event.payload.reason)) resolve(event);
        }),
      );
      freezer.thaw();
      let timer;
      const reported = await Promise.race([gap, new Promise((resolve) => (timer = setTimeout(resolve, 120_000)))]);
      clearTimeout(timer);
      assert.ok(reported, 'no gap reported after the thaw');
    } finally {
      freezer.thaw();
      await sidecar.stop();
      freezer.remove();
    }
  }));

  tests.push(t.test('an untouched sidecar gives no tamper in 30 s', async () => {
    const sidecar = start({ path: REAL });
    t.after(() => sidecar.stop());
    const seen = record(sidecar);
    await sleep(30_000);
    assert.deepEqual(seen, []);
    await sidecar.stop();
  }));
  await Promise.all(tests);
});
