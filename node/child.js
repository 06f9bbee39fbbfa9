'use strict';
// Starting, signalling and stopping the sidecar's child process.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Starts the program open at descriptor `fd`, which stays open in the child until the kernel has
// found the program to run: what runs is the file that was checked through `fd`, whatever has
// happened to its path since. The path started is a link named like the binary, in a private
// folder removed again at once (the kernel names the process after it); without such a folder,
// the descriptor's own path, which names the process after its number.
function spawnOpened(fd, name, args, options) {
  const target = `/proc/self/fd/${fd}`;
  let dir = null;
  let program = target;
  try {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'watchdog-sidecar-'));
    fs.symlinkSync(target, path.join(dir, name));
    program = path.join(dir, name);
  } catch {
    // no private folder: the descriptor's own path
  }
  try {
    // The child has started its program when spawn() returns.
    return spawn(program, args, options);
  } finally {
    if (dir !== null) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Sends `signal` to `child` unless it has ended; a child that is already gone is no error.
function signalChild(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    child.kill(signal);
  } catch {
    // already gone
  }
}

// Ends `child`: SIGTERM, with SIGCONT for a stopped one, then SIGKILL when it has not ended within
// `graceMs`, or at once when `graceMs` is 0 (a host that is exiting cannot wait; the sidecar
// writes nothing as it ends, so nothing is lost). Returns a function that calls off the SIGKILL.
function stopChild(child, graceMs) {
  signalChild(child, 'SIGTERM');
  signalChild(child, 'SIGCONT');
  if (graceMs <= 0) {
    signalChild(child, 'SIGKILL');
    return () => {};
  }
  const timer = setTimeout(() => signalChild(child, 'SIGKILL'), graceMs);
  return () => clearTimeout(timer);
}

module.exports = { spawnOpened, stopChild };
