'use strict';
// The tamper rules on a fake proc folder and a fake clock.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  TamperWatch,
  processFacts,
  stateFindings,
  substitution,
  unverifiedStart,
  sandboxing,
  Stall,
  Inspection,
  LineSpacing,
} = require('../tamper');

function fakeSidecar({ state = 'S', switches = 100 } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tamper-proc-'));
  const dir = path.join(root, '42');
  fs.mkdirSync(path.join(dir, 'fd'), { recursive: true });
  const write = (fields) => {
    fs.writeFileSync(path.join(dir, 'stat'), `42 (watchdog (x)) ${fields.state} 1 42 42 0 -1\n`);
    fs.writeFileSync(
      path.join(dir, 'status'),
      `Name:\twatchdog-sideca\nTracerPid:\t${fields.tracer ?? 0}\nvoluntary_ctxt_switches:\t${fields.switches}\n`,
    );
  };
  write({ state, switches });
  let now = 1_000_000;
  const seen = [];
  const watch = new TamperWatch({ pid: 42, procRoot: root, now: () => now, report: (t) => seen.push(t) });
  watch.stop();
  return {
    watch,
    seen,
    write,
    advance(ms) {
      now += ms;
    },
    cleanup: () => fs.rmSync(root, { recursive: true }),
  };
}

const heartbeat = (timestamp) => ({ event: 'heartbeat', payload: { timestamp } });

test('lines that keep coming while the sidecar does not run are a frozen sidecar', () => {
  const fake = fakeSidecar();
  for (let second = 0; second < 7; second++) {
    fake.advance(1000);
    fake.watch.tick();
    if (second % 2 === 0) fake.watch.onLine(heartbeat(second * 1000));
  }
  assert.deepEqual(
    fake.seen.map((t) => t.kind),
    ['too-soon', 'frozen'],
  );
  // It had not run for three seconds before the window of lines was full.
  assert.deepEqual(fake.seen[1].evidence, { pid: 42, voluntary_switches: 100, still_ms: 3000 });
  fake.cleanup();
});

test('a sidecar that runs at its longest waits is not frozen, and silence is not frozen', () => {
  const fake = fakeSidecar();
  let switches = 100;
  for (let second = 0; second < 12; second++) {
    fake.advance(1000);
    fake.write({ state: 'S', switches: (switches += 1) });
    fake.watch.tick();
    if (second % 6 === 0) fake.watch.onLine(heartbeat(second * 1000));
  }
  // Waits of 2.5 s, the longest the sidecar draws, and no line at all.
  const silent = fakeSidecar();
  for (let step = 1; step <= 24; step++) {
    silent.advance(500);
    if (step % 5 === 0) silent.write({ state: 'S', switches: 100 + step });
    if (step % 2 === 0) silent.watch.tick();
  }
  assert.deepEqual(fake.seen, []);
  assert.deepEqual(silent.seen, []);
  fake.cleanup();
  silent.cleanup();
});

test('stopped, traced and fast lines; a host that was held up does not count', () => {
  const fake = fakeSidecar({ state: 'T' });
  fake.watch.tick();
  fake.write({ state: 't', switches: 100, tracer: 77 });
  fake.advance(5000);
  fake.watch.tick();
  assert.deepEqual(
    fake.seen.map((t) => [t.kind, t.evidence]),
    [
      ['stopped', { pid: 42, state: 'T' }],
      ['traced', { pid: 42, state: 't' }],
    ],
  );
  fake.seen.length = 0;
  fake.write({ state: 'S', switches: 101 });
  fake.advance(5000);
  fake.watch.onLine(null);
  fake.advance(300);
  fake.watch.onLine(null);
  // One short gap is a busy host's; a second within ten seconds is not.
  assert.deepEqual(fake.seen, []);
  fake.advance(300);
  fake.watch.onLine(null);
  assert.deepEqual(fake.seen.map((t) => t.kind), ['too-fast']);

  // The host's timer came 2 s late: lines that waited in the pipe meanwhile arrive together.
  const held = fakeSidecar();
  held.watch.onLine(null);
  held.advance(3000);
  held.write({ state: 'S', switches: 101 });
  held.watch.tick();
  held.watch.onLine(null);
  held.watch.onLine(null);
  assert.deepEqual(held.seen, []);
  fake.cleanup();
  held.cleanup();
});

test('a flood of lines reads the sidecar\'s process at most four times a second', () => {
  const fake = fakeSidecar();
  let reads = 0;
  const check = fake.watch.checkProcess.bind(fake.watch);
  fake.watch.checkProcess = () => {
    reads += 1;
    check();
  };
  // 10,000 lines over one second, as anything that writes into the pipe could send them.
  for (let line = 0; line < 10_000; line++) {
    if (line % 10 === 0) fake.advance(1);
    fake.watch.onLine(heartbeat(line));
  }
  assert.equal(reads, 4);
  fake.cleanup();
});

test('the pieces: what a look at the process says, and the start checks', () => {
  const facts = processFacts(
    '42 (a) b) (c) t 1 42 42 0 -1\n',
    'Name:\tx\nTracerPid:\t77\nvoluntary_ctxt_switches:\t9\n',
  );
  assert.deepEqual(facts, { state: 't', tracer: 77, switches: 9 });
  assert.equal(processFacts(null, ''), null);
  assert.deepEqual(
    stateFindings(42, facts).map((found) => [found.kind, found.evidence]),
    [
      ['traced', { pid: 42, state: 't' }],
      ['traced', { pid: 42, tracer_pid: 77 }],
    ],
  );
  assert.deepEqual(stateFindings(42, { state: 'S', tracer: 0 }), []);

  const checked = { dev: 1, ino: 2 };
  assert.equal(substitution('/bin/x', checked, { dev: 1, ino: 2 }), null);
  assert.equal(substitution('/bin/x', null, { dev: 1, ino: 3 }), null, 'nothing was checked');
  assert.equal(substitution('/bin/x', checked, null), null, 'it ended before the look');
  assert.deepEqual(substitution('/bin/x', checked, { dev: 1, ino: 3 }).evidence, {
    path: '/bin/x',
    checked,
    running: { dev: 1, ino: 3 },
  });
  assert.equal(unverifiedStart('/opt/x', false), null);
  assert.equal(unverifiedStart('/opt/x', true).kind, 'unverified');
  assert.equal(sandboxing(null), null);
  assert.equal(sandboxing({ pid: 4026532301 }).kind, 'sandboxed');
});

test('the pieces: the spacing of lines, on given instants', () => {
  const spacing = new LineSpacing();
  assert.deepEqual(spacing.add(0, heartbeat(0), false), []);
  assert.deepEqual(spacing.add(5000, heartbeat(5000), false), []);
  assert.deepEqual(spacing.add(5200, null, false), [], 'one short gap: a line handed over late');
  assert.deepEqual(spacing.add(6200, null, false), []);
  assert.deepEqual(spacing.add(6400, null, true), [], 'the host was held up');
  assert.deepEqual(spacing.add(6600, null, false).map((found) => [found.kind, found.evidence]), [
    ['too-fast', { spacing_ms: 200, short_gaps: 2, window_ms: 10_000 }],
  ]);
  // Short gaps more than ten seconds apart are each a busy moment of the host's.
  const rare = new LineSpacing();
  for (const at of [0, 500, 20_000, 20_600, 40_000, 40_700]) assert.deepEqual(rare.add(at, null, false), []);
  assert.deepEqual(spacing.add(9000, heartbeat(8000), false).map((found) => found.kind), ['too-soon']);
});

test('the pieces: a sidecar that has not run for 3 s is frozen; one that is stopped is not', () => {
  const stall = new Stall();
  const found = [];
  const samples = [
    [0, 100, false],
    [1000, 100, false],
    [2900, 100, false], // the longest wait and a little more: running
    [3000, 100, false], // three seconds still
    [4000, 100, false],
    [5000, 101, false], // it ran
    [6000, 101, true], // stopped: the stopped report's
    [9500, 101, true],
    [10_000, 101, false],
    [12_400, 101, false], // counted from the last look that saw it stopped
  ];
  for (const [at, switches, stopped] of samples) {
    const frozen = stall.add(42, { at, switches, stopped });
    if (frozen) found.push([at, frozen.kind, frozen.evidence.still_ms]);
  }
  assert.deepEqual(found, [
    [3000, 'frozen', 3000],
    [4000, 'frozen', 4000],
  ]);
});

test('the pieces: descriptors readable again, and an output that leads elsewhere', () => {
  // An ordinary host: refused once the sidecar has made itself non-dumpable.
  const host = new Inspection();
  assert.deepEqual(host.add(42, '/opt/w/watchdog-sidecar', 'socket:[7]'), [], 'before it refused');
  assert.deepEqual(host.add(42, null, null), []);
  assert.deepEqual(host.add(42, null, null), []);
  assert.deepEqual(
    host.add(42, '/opt/w/watchdog-sidecar', 'pipe:[9]').map((found) => [found.kind, found.evidence]),
    [
      ['inspectable', { pid: 42, program: '/opt/w/watchdog-sidecar' }],
      ['redirected', { pid: 42, channel: 'socket:[7]', now: 'pipe:[9]' }],
    ],
  );
  // A privileged host reads them all along: only a change of output counts.
  const root = new Inspection();
  assert.deepEqual(root.add(42, '/usr/bin/watchdog-sidecar', 'socket:[7]'), []);
  assert.deepEqual(root.add(42, '/usr/bin/watchdog-sidecar', 'socket:[7]'), []);
  assert.deepEqual(
    root.add(42, '/usr/bin/watchdog-sidecar', '/tmp/fifo').map((found) => found.kind),
    ['redirected'],
  );
});
