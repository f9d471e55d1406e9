#!/usr/bin/env python3
"""Randomized signal drill (run by hand; a few minutes): signals at random moments.

    python3 bench/signal_drill.py [RUNS]     # default 200; needs a built tree
    BUILD_DIR=build python3 bench/signal_drill.py

Runs the built ozrin RUNS times on fake programs that answer slowly (each
sleeps 20 to 200 ms first) and leave a child in their process group and one
in a session of their own. Each run gets one signal at a random moment
between its start and a little past the end of an undisturbed run: the
console interrupt, or one of the signals whose default action ends a
process. Checks, for every run:

- the exit status fits the signal: death by that signal; for SIGINT,
  status 1 with "Operation cancelled" last, or death by SIGINT when it
  landed before the handler was installed; status 0 with a full report
  only when the signal came after ozrin had ended;
- no process of the run is alive once ozrin has gone (every process of a
  run carries a token in its environment; a grace of two seconds is allowed
  for the kernel to finish the kills).

Prints the tally and every failure; exits 1 if there was one.
"""

import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
OZRIN = os.path.join(BUILD, "ozrin")
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
           signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE]

LEAVE_CHILDREN = ("/bin/sleep 600 </dev/null >/dev/null 2>&1 &\n"
                  "/usr/bin/setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 &\n")


def write_program(directory, name, answer):
    path = os.path.join(directory, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + LEAVE_CHILDREN +
                  "/bin/sleep \"0.$(( ($$ % 18) + 2 ))\"\n" + answer + "\n")
    os.chmod(path, 0o755)


def survivors(token):
    mark = ("OZRIN_SIGNAL_DRILL=" + token).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as env:
                if mark in env.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    subprocess.run(["cmake", "--build", BUILD, "--target", "ozrin"], check=True,
                   stdout=subprocess.DEVNULL)
    seed = int(os.environ.get("SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="ozrin-signals-")
    try:
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        lscpu = os.path.join(ROOT, "tests", "fixtures", "lscpu", "x86-physical.txt")
        write_program(bin_dir, "lscpu", f"/bin/cat '{lscpu}'")
        write_program(bin_dir, "uname", "echo 6.6.30-1")
        write_program(bin_dir, "systemd-detect-virt", "echo none; exit 1")
        token = f"{os.getpid()}-{seed}"
        env = {"PATH": bin_dir, "HOME": "/nonexistent", "LANG": "C.UTF-8",
               "OZRIN_SIGNAL_DRILL": token}

        start = time.monotonic()
        subprocess.run([OZRIN], env=env, cwd=work, stdout=subprocess.DEVNULL, check=True)
        full = time.monotonic() - start
        print(f"seed {seed}; an undisturbed run takes {full * 1000:.0f} ms")

        tally = {}
        failures = []
        for i in range(runs):
            sig = rng.choice(SIGNALS)
            delay = rng.uniform(0.0, full * 1.1)
            out_path = os.path.join(work, "out")
            with open(out_path, "wb") as out:
                child = subprocess.Popen([OZRIN], env=env, cwd=work, stdout=out,
                                         stderr=subprocess.DEVNULL, preexec_fn=no_core_dumps)
                time.sleep(delay)
                sent_while_running = child.poll() is None
                if sent_while_running:
                    child.send_signal(sig)
                try:
                    status = child.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    child.kill()
                    status = child.wait()
                    failures.append(f"run {i}: {sig.name} after {delay * 1000:.0f} ms: hung")
            with open(out_path, "rb") as out_file:
                output = out_file.read().decode("utf-8", "replace")
            complete = "=== QR Code (ASCII) ===" in output
            if status == -sig:
                outcome = "died by it"
            elif sig == signal.SIGINT and status == 1 and output.endswith(
                    "\nOperation cancelled\n"):
                outcome = "cancelled"
            elif status == 0 and complete and not sent_while_running:
                outcome = "came after the end"
            elif status == 0 and complete:
                outcome = "came as it ended"  # exit already under way
            else:
                outcome = "WRONG STATUS"
                failures.append(f"run {i}: {sig.name} after {delay * 1000:.0f} ms: "
                                f"status {status}, output {output[-80:]!r}")
            tally[outcome] = tally.get(outcome, 0) + 1

            left = survivors(token)
            deadline = time.monotonic() + 2.0
            while left and time.monotonic() < deadline:
                time.sleep(0.05)
                left = survivors(token)
            if left:
                failures.append(f"run {i}: {sig.name} after {delay * 1000:.0f} ms: "
                                f"{len(left)} processes left running")
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        print(f"{runs} runs:", ", ".join(f"{n} {k}" for k, n in sorted(tally.items())))
        for failure in failures:
            print("FAILED", failure)
        print("no failure" if not failures else f"{len(failures)} failures")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
