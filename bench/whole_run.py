#!/usr/bin/env python3
"""Benchmark of a whole ozrin run (not a test; run it by hand on a quiet machine).

    python3 bench/whole_run.py [PAIRS]      # default 40 pairs; needs a built tree
    BUILD_DIR=build python3 bench/whole_run.py

1. Lists the programs that ozrin runs on this machine (strace -f -e trace=execve)
   and writes a /bin/sh (dash) script that runs exactly those, in sequence, with
   their output discarded.
2. Times ozrin and the script alternately (the order turning every round),
   PAIRS pairs, and reports the medians, their ratio (target: at most 1.15) and
   ozrin's own milliseconds (its median minus the script's); then, for each,
   the 99th percentile, the maximum and the number of runs over 0.5 s, since a
   stall in a few runs leaves the median unchanged. A bare reference
   program (bench/bare_baseline.cpp: the same programs through pipes, the same
   encoder on a payload of the usual size, the symbol printed) runs in the same
   rounds, so that its ratio shows what this machine allows at best.
3. Counts ozrin's own instructions with callgrind, children not traced (target:
   at most 4.2 million).
4. Counts ozrin's own system calls with strace, children not traced (target:
   at most 330), split into those before the first program starts (start-up,
   target at most 150) and those per program after it (target at most 35).
5. Reads ozrin's own peak resident memory (VmHWM of /proc/self/status at exit)
   from a bench-only copy linked with bench/peak_memory.cpp (target: under
   4 MiB). getrusage's ru_maxrss is printed by the hook too but not used: Linux
   folds into it the image the process had before exec (here the forking
   Python's), and /usr/bin/time's figure folds in the largest child.
   For scale, the same hook in an empty C++ program that prints one line
   with iostream reads about 3.2 MiB here: most of it is libc and libstdc++.

Both programs get PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
and run in an empty scratch directory, so ozrin uses its built-in configuration.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
# OZRIN names another build of ozrin to time (e.g. an older one, for a
# before-and-after comparison); the instruction and memory figures still
# come from BUILD.
OZRIN = os.path.abspath(os.environ.get("OZRIN", os.path.join(BUILD, "ozrin")))
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def need(tool, package):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is missing: apt-get install {package}")


def traced_programs(env, work):
    """The argument vectors that ozrin executes successfully, in order."""
    trace = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, OZRIN],
                   env=env, cwd=work, stdout=subprocess.DEVNULL, check=True)
    programs = []
    with open(trace) as lines:
        for line in lines:
            m = re.search(r'execve\("[^"]*", \[(.*)\], 0x[0-9a-f]+ /\* \d+ vars \*/\) = 0', line)
            if m:
                programs.append(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)))
    return programs[1:]  # the first is ozrin itself


def shell_word(word):
    return "'" + word.replace("'", "'\\''") + "'"


def build_driver(name):
    """A bench driver built by its CMake target (bench/CMakeLists.txt)."""
    subprocess.run(["cmake", "--build", BUILD, "--target", name], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "bench", name)


def timed(argv, env, work):
    start = time.perf_counter()
    subprocess.run(argv, env=env, cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000.0


def instructions(env, work):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", OZRIN],
                          env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def system_calls(env, work, programs):
    """ozrin's own system calls: (all, before the first spawn, per program after it)."""
    trace = os.path.join(work, "own-calls")
    subprocess.run(["strace", "-qq", "-o", trace, OZRIN], env=env, cwd=work,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    calls = []
    with open(trace) as lines:
        for line in lines:
            m = re.match(r"([a-z_0-9]+)\(", line)
            if m:
                calls.append(m.group(1))
    # posix_spawn starts each program with clone3 (or clone with CLONE_VFORK).
    first = next((i for i, name in enumerate(calls) if name in ("clone", "clone3", "vfork")),
                 len(calls))
    per_program = (len(calls) - first) / programs if programs else 0.0
    return len(calls), first, per_program


def build_description():
    """Which build is measured: its directory, build type and compiler flags."""
    cache = {}
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as lines:
            for line in lines:
                m = re.match(r"(CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS(?:_[A-Z]+)?|"
                             r"CMAKE_EXE_LINKER_FLAGS):[A-Z]+=(.*)", line)
                if m:
                    cache[m.group(1)] = m.group(2).strip()
    except OSError:
        return f"{BUILD} (no CMakeCache.txt)"
    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    flags = " ".join(f for f in (cache.get("CMAKE_CXX_FLAGS", ""),
                                 cache.get(f"CMAKE_CXX_FLAGS_{build_type.upper()}", "")) if f)
    # Whether the program loads the QR library or carries it (an archive or
    # the compiled-in release), from what the program itself needs.
    needed = subprocess.run(["readelf", "-d", OZRIN], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    qr = "shared" if "libqrcodegencpp" in needed else "linked in"
    return (f"{BUILD}: {build_type or 'no build type'}, CXXFLAGS '{flags}', "
            f"LDFLAGS '{cache.get('CMAKE_EXE_LINKER_FLAGS', '')}', qrcodegen {qr}")


def peak_memory(env, work):
    """VmHWM in kB of a copy of ozrin that reports it at exit."""
    # The same objects and link options as the ozrin target, plus the hook.
    copy = build_driver("ozrin_peak_memory")
    done = subprocess.run([copy], env=env, cwd=work, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"VmHWM (\d+) kB", done.stderr).group(1))


def percentile(values, share):
    """The nearest-rank percentile: the smallest value with `share` of all at or below it."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * share // 100))  # ceiling
    return ordered[int(rank) - 1]


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = open("/proc/loadavg").read().split()[:3]
    return (f"{os.cpu_count()} cores, {model}, kernel {os.uname().release}, "
            f"load average {' '.join(load)}")


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    for tool, package in (("strace", "strace"), ("valgrind", "valgrind"), ("dash", "dash")):
        need(tool, package)
    subprocess.run(["cmake", "--build", BUILD, "--target", "ozrin"], check=True,
                   stdout=subprocess.DEVNULL)
    env = {"PATH": PATH, "HOME": "/nonexistent", "LANG": "C.UTF-8"}
    work = tempfile.mkdtemp(prefix="ozrin-bench-")
    try:
        programs = traced_programs(env, work)
        script = os.path.join(work, "same_programs.sh")
        with open(script, "w") as out:
            for argv in programs:
                out.write(" ".join(shell_word(w) for w in argv) + " >/dev/null 2>&1\n")
        print("machine:", machine())
        print("build measured:", build_description())
        if OZRIN != os.path.join(BUILD, "ozrin"):
            print("timed ozrin:", OZRIN)
        print("programs ozrin runs here:", "; ".join(" ".join(a) for a in programs))

        commands = os.path.join(work, "commands")
        with open(commands, "w") as out:
            out.writelines(" ".join(argv) + "\n" for argv in programs)
        runs = {"ozrin": [OZRIN], "script": ["dash", script],
                "bare": [build_driver("bare_baseline"), commands]}
        times = {name: [] for name in runs}
        for name, argv in runs.items():  # warm the page cache; not counted
            timed(argv, env, work)
        names = list(runs)
        for i in range(pairs):
            for name in names[i % len(names):] + names[:i % len(names)]:
                times[name].append(timed(runs[name], env, work))
        o, s, b = (statistics.median(times[n]) for n in ("ozrin", "script", "bare"))
        ratios = [a / c for a, c in zip(times["ozrin"], times["script"])]
        print(f"{pairs} pairs: ozrin median {o:.2f} ms, script median {s:.2f} ms, "
              f"ratio of medians {o / s:.3f} (median of pair ratios "
              f"{statistics.median(ratios):.3f}; target <= 1.15), ozrin's own {o - s:.2f} ms")
        print(f"bare reference program in the same rounds: median {b:.2f} ms, "
              f"ratio {b / s:.3f}")
        for name in names:
            runs_ms = times[name]
            slow = sum(1 for t in runs_ms if t > 500.0)
            print(f"{name:>6}: median {statistics.median(runs_ms):.2f} ms, "
                  f"p99 {percentile(runs_ms, 99):.2f} ms, max {max(runs_ms):.2f} ms, "
                  f"{slow} of {len(runs_ms)} runs over 500 ms")

        count = instructions(env, work)
        print(f"ozrin's own instructions (callgrind, children excluded): {count:,} "
              f"(target <= 4,200,000)")
        total, start_up, per_program = system_calls(env, work, len(programs))
        print(f"ozrin's own system calls (strace, children excluded): {total} "
              f"(target <= 330); {start_up} before the first program (target <= 150), "
              f"{per_program:.1f} per program after it (target <= 35)")
        hwm = peak_memory(env, work)
        print(f"ozrin's own peak resident memory: VmHWM {hwm} kB = {hwm / 1024:.2f} MiB "
              f"(target < 4 MiB = 4096 kB)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
