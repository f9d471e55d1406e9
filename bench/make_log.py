#!/usr/bin/env python3
"""Writes SIZE_MIB MiB of realistic service-log lines to standard output:
time stamps that advance, levels, threads, components, and messages with
ids, paths, addresses and durations, so that the compressor sees the mix of
repetition and noise of a real log."""
import random
import sys

size = int(sys.argv[1]) * 1024 * 1024
rng = random.Random(20250314)
levels = ["INFO"] * 14 + ["DEBUG"] * 4 + ["WARNING"] * 2 + ["ERROR"]
components = ["http.access", "db.pool", "auth", "scheduler", "cache", "mailer", "storage.s3"]
paths = ["/api/v1/items", "/api/v1/users", "/api/v2/orders", "/health", "/static/app.js",
         "/api/v1/search", "/login", "/api/v2/invoices"]
methods = ["GET"] * 6 + ["POST"] * 2 + ["PUT", "DELETE"]
statuses = [200] * 20 + [201, 204, 301, 304, 400, 401, 403, 404, 404, 500, 503]
users = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy"]


def message(component):
    if component == "http.access":
        return (f"{rng.choice(methods)} {rng.choice(paths)}/{rng.randrange(1, 99999)} "
                f"status={rng.choice(statuses)} bytes={rng.randrange(120, 90000)} "
                f"duration_ms={rng.randrange(1, 4000) / 10} client=10.{rng.randrange(256)}."
                f"{rng.randrange(256)}.{rng.randrange(1, 255)} request_id={rng.getrandbits(64):016x}")
    if component == "db.pool":
        return (f"connection {rng.randrange(1, 64)} returned after {rng.randrange(1, 900)} ms, "
                f"{rng.randrange(0, 64)} idle, {rng.randrange(0, 16)} waiting")
    if component == "auth":
        return (f"user {rng.choice(users)} logged in from 192.168.{rng.randrange(256)}."
                f"{rng.randrange(1, 255)} session={rng.getrandbits(48):012x}")
    if component == "scheduler":
        return (f"job cleanup-{rng.randrange(1, 40)} finished in {rng.randrange(1, 60000)} ms, "
                f"next run in {rng.randrange(1, 3600)} s")
    if component == "cache":
        return (f"hit ratio {rng.randrange(500, 1000) / 10}% over {rng.randrange(100, 100000)} "
                f"lookups, {rng.randrange(0, 5000)} evictions")
    if component == "mailer":
        return (f"queued message <{rng.getrandbits(40):010x}@mail.example.net> for "
                f"{rng.choice(users)}@example.com, {rng.randrange(1, 30)} in queue")
    return (f"PUT bucket=logs-{rng.randrange(1, 9)} key=archive/{rng.randrange(2019, 2026)}/"
            f"{rng.randrange(1, 13):02d}/{rng.getrandbits(32):08x}.bin size={rng.randrange(1, 10**8)}")


out = sys.stdout
written = 0
second = 1741944605  # advances by a few milliseconds per line
micros = 0
chunk = []
while written < size:
    micros += rng.randrange(0, 4000)
    second += micros // 1000000
    micros %= 1000000
    h, m, s = (second // 3600) % 24, (second // 60) % 60, second % 60
    component = rng.choice(components)
    line = (f"2025-03-14T{h:02d}:{m:02d}:{s:02d}.{micros:06d} {rng.choice(levels):7} "
            f"[worker-{rng.randrange(1, 17)}] {component}: {message(component)}\n")
    chunk.append(line)
    written += len(line)
    if len(chunk) >= 10000:
        out.write("".join(chunk))
        chunk.clear()
out.write("".join(chunk))
