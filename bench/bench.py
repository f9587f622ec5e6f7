#!/usr/bin/env python3
"""Measures the built light_test against the simulated sensor, and the same
loop written with Python's logging (bench/baseline.py), in one run.

For each, in the steady state (start-up and the first readings excluded):
CPU time per cycle (/proc/PID/schedstat over a window, divided by the
readings in it), bus transactions per cycle (the simulated sensor's record),
system calls per cycle by kind (strace over a second window, per one-second
sleep), peak resident memory (VmHWM), the period between readings from the
log file, and the time from the process's start to its first reading; the
tool also in full sun, on the sensor's wide range, in the dark, on its dark
range, and with its standard output the journal, as under systemd. Then the tool with its
sensor off the bus for a while: the period of a healthy cycle, of a cycle
with the sensor gone and of the one that wakes it again; and through a day
of sun squeezed into a minute, from the night's dark range to the sun's wide
one and back: the period of the cycles that change the range. Last, light-test-mqtt following the tool's log and publishing to a
mosquitto on loopback: its CPU time per reading, system calls and peak
memory beside the tool's, and the time from a reading's log line to the
broker's subscriber."""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READING = "current illuminance: "
STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\]")


def boottime():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def child_of(pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.002)
    raise RuntimeError("the measured process did not start")


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")  # seconds since boot


def cpu_ns(pid):
    """The CPU time of every thread of the process."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended
    return total


def pss_kib(pid):
    """The process's proportional set size: its share of what it maps."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def classify_syscalls(trace_path):
    """Counts the calls in an strace -f -y log by kind. umockdev's preload
    library wraps calls in blocks of its own (a signal mask around them and a
    zero sleep after): a block that talks to umockdev's socket is one call on
    the emulated bus; in any other block the wrapped calls count as the
    process's own. What umockdev adds is counted apart."""
    kinds = {}
    emulation = 0
    # Each thread's calls apart: strace -f interleaves them.
    blocks, after_blocks = {}, {}

    def count(kind):
        kinds[kind] = kinds.get(kind, 0) + 1

    def own(name, args):
        fd = re.match(r"\d+(<[^>]*>)?", args)
        fd_path = (fd.group(1) or "") if fd else ""
        if name in ("clock_nanosleep", "nanosleep"):
            count("sleep")
        elif name == "write" and fd_path.endswith(".log>"):
            count("write, log file")
        elif name == "write" and args.startswith("1<"):
            count("write, standard output")
        else:
            count(name)

    with open(trace_path, errors="replace") as f:
        for line in f:
            tid = re.match(r"^(\d+)\s+", line)
            tid = tid.group(1) if tid else ""
            line = re.sub(r"^\d+\s+", "", line)
            if "resumed>" in line or line.startswith(("+++", "---")):
                continue
            m = re.match(r"(\w+)\((.*)", line)
            if not m:
                continue
            name, args = m.group(1), m.group(2)
            block = blocks.get(tid)
            if block is None and name == "rt_sigprocmask" and "~[RTMIN RT_1]" in args:
                blocks[tid] = []
                continue
            if block is not None:
                if name != "rt_sigprocmask":
                    block.append((name, args))
                    continue
                if any("socket:" in a for _, a in block):
                    count("bus call")
                    emulation += 2 + len(block)
                else:
                    emulation += 2
                    for inner in block:
                        own(*inner)
                blocks[tid], after_blocks[tid] = None, True
                continue
            if after_blocks.get(tid) and name == "clock_nanosleep" and "tv_sec=0, tv_nsec=0}" in args:
                emulation += 1
                after_blocks[tid] = False
                continue
            after_blocks[tid] = False
            own(name, args)
    return kinds, emulation


def log_periods(log_path):
    stamps = []
    with open(log_path, errors="replace") as f:
        for line in f:
            m = STAMP.match(line)
            if m and READING in line:
                t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                stamps.append(t + int(m.group(2)) / 1000)
    gaps = [b - a for a, b in zip(stamps[1:], stamps[2:])]  # the first is start-up
    return gaps


def measure(name, command, files, log_name, runner, seconds, light=("--count", "300"),
            journal=False, sensors=None):
    """With `journal`, standard output is a pipe that JOURNAL_STREAM names, as
    systemd names the journal's stream to a service."""
    scratch = tempfile.mkdtemp(prefix=f"bench-{name}-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        work = os.path.join(scratch, "work")
        os.makedirs(bin_dir)
        os.makedirs(work)
        for path in files:
            shutil.copy2(path, bin_dir)
        transactions = os.path.join(scratch, "transactions")
        argv = [runner, *light, "--transactions", transactions, "--"]
        argv += [os.path.join(bin_dir, word) if word in map(os.path.basename, files) else word
                 for word in command]
        lines = []
        out, into = os.pipe()
        stream = os.fstat(into)
        env = dict(os.environ)
        if sensors:
            # The service's list: the search's work is done once at start.
            env["LIGHT_TEST_SENSORS"] = os.path.join(scratch, "sensors")
            with open(env["LIGHT_TEST_SENSORS"], "w") as f:
                f.write(sensors)
        if journal:
            env["JOURNAL_STREAM"] = f"{stream.st_dev}:{stream.st_ino}"
        proc = subprocess.Popen(argv, cwd=work, stdout=into, env=env)
        os.close(into)
        output = os.fdopen(out, "r", buffering=1)

        def read():
            for line in output:
                lines.append((boottime(), line))
        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        pid = child_of(proc.pid)
        started = start_time(pid)
        first = None
        if log_name:
            log_path = os.path.join(bin_dir, "logs", log_name)
            logged = lambda: os.path.exists(log_path) and READING in open(log_path).read()
            while not (any(READING in line for _, line in lines) or journal and logged()):
                if proc.poll() is not None:
                    raise RuntimeError(f"{name} ended early")
                time.sleep(0.001)
            first = (boottime() if journal else
                     next(t for t, line in lines if READING in line)) - started

        time.sleep(3.5)  # past start-up
        cpu0, t0 = cpu_ns(pid), time.clock_gettime(time.CLOCK_MONOTONIC)
        time.sleep(seconds)
        cpu1, t1 = cpu_ns(pid), time.clock_gettime(time.CLOCK_MONOTONIC)

        trace = os.path.join(scratch, "strace")
        strace = subprocess.Popen(["strace", "-f", "-y", "-p", str(pid), "-o", trace],
                                  stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        strace.send_signal(signal.SIGINT)
        strace.wait()
        kinds, emulation = classify_syscalls(trace)
        sleeps = kinds.get("sleep", 0) or 1

        rss = peak_rss_kib(pid)
        pss = pss_kib(pid)
        proc.send_signal(signal.SIGTERM)  # forwarded; ends either loop quietly
        proc.wait(timeout=10)
        reader.join(timeout=5)

        # A cycle is a bus read: the record of the simulated sensor says how
        # many fell into the CPU window.
        bus = {}
        with open(transactions) as f:
            for line in f:
                at, kind, _ = line.split()
                if t0 <= float(at) < t1:
                    bus[kind] = bus.get(kind, 0) + 1
        cycles = bus.get("read", 0)
        gaps = log_periods(os.path.join(bin_dir, "logs", log_name)) if log_name else []
        return {
            "name": name,
            "cycles": cycles,
            "cpu_us": (cpu1 - cpu0) / 1000 / max(cycles, 1),
            "bus": {k: v / max(cycles, 1) for k, v in sorted(bus.items())},
            "syscalls": {k: v / sleeps for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])},
            "syscalls_total": sum(kinds.values()) / sleeps,
            "emulation": emulation / sleeps,
            "sleeps": sleeps,
            "rss_kib": rss,
            "pss_kib": pss,
            "period_mean_ms": 1000 * sum(gaps) / len(gaps) if gaps else float("nan"),
            "period_worst_excess_ms": 1000 * (max(gaps) - 1) if gaps else float("nan"),
            "periods": len(gaps),
            "first_reading_ms": 1000 * first if first is not None else None,
        }
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def periods_by_kind(log_path, kind_of):
    """The periods between the log's readings, in ms, by the kind of the
    later reading's cycle: kind_of(the line before that reading). The first
    reading, which follows the start-up, has no period."""
    kinds, previous = [], ""
    with open(log_path, errors="replace") as f:
        for line in f:
            m = STAMP.match(line)
            if m and READING in line:
                t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                kinds.append((t + int(m.group(2)) / 1000, kind_of(previous)))
            previous = line
    periods = {}
    for (a, _), (b, kind) in zip(kinds[1:], kinds[2:]):
        periods.setdefault(kind, []).append(1000 * (b - a))
    return periods


def report_periods(periods, names):
    for kind, what in names:
        p = periods.get(kind, [])
        if p:
            print(f"  period, {what + ':':29} mean {sum(p) / len(p):7.1f} ms, "
                  f"longest {max(p):7.1f} ms  ({len(p)} periods, from the log)")


def measure_gone(runner, tool, seconds):
    """The tool while its sensor is off the bus for `seconds` and after it is
    plugged back: the period of each kind of cycle, from the log, and the bus
    transactions of a cycle with the sensor gone."""
    scratch = tempfile.mkdtemp(prefix="bench-gone-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        shutil.copy2(tool, bin_dir)
        transactions = os.path.join(scratch, "transactions")
        gone_from = 3.5
        proc = subprocess.Popen(
            [runner, "--count", "300", "--unplug", f"{gone_from}:{gone_from + seconds}",
             "--transactions", transactions, "--", os.path.join(bin_dir, "light_test")],
            cwd=scratch, stdout=subprocess.DEVNULL)
        time.sleep(gone_from + seconds + 4.5)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)

        periods = periods_by_kind(
            os.path.join(bin_dir, "logs", "light_test.log"),
            lambda previous: ("gone" if "failed: " in previous else
                              "back" if "is back after" in previous else "healthy"))
        # The bus during the gone cycles: from the first failed call on, up to
        # the first acknowledged write after it.
        bus, gone = {}, False
        with open(transactions) as f:
            for line in f:
                _, kind, result = line.split()
                if not gone and int(result) < 0 and kind in ("read", "write"):
                    gone = True
                elif gone and kind == "write" and int(result) > 0:
                    break
                if gone:
                    bus[kind] = bus.get(kind, 0) + 1
        return periods, bus
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def measure_sun(runner, tool, day_seconds):
    """The tool through a day of sun squeezed into `day_seconds`: the period
    of each kind of cycle, from the log, told apart by the line before the
    reading."""
    scratch = tempfile.mkdtemp(prefix="bench-sun-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        shutil.copy2(tool, bin_dir)
        proc = subprocess.Popen([runner, "--sun", str(day_seconds), "--",
                                 os.path.join(bin_dir, "light_test")],
                                cwd=scratch, stdout=subprocess.DEVNULL)
        time.sleep(day_seconds + 1)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        return periods_by_kind(
            os.path.join(bin_dir, "logs", "light_test.log"),
            lambda previous: ("widens" if "range widened" in previous else
                              "back" if "range back to standard" in previous else
                              "dark" if "range narrowed for the dark" in previous else
                              "beyond" if "beyond the measuring range" in previous else "other"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def report_sun(periods, day_seconds):
    print(f"== light_test, a day of sun in {day_seconds} s (up to 130,000 lx at noon)")
    report_periods(periods, (("other", "cycle on the same range"),
                             ("dark", "cycle into the dark range"),
                             ("widens", "cycle that widens it"),
                             ("back", "cycle back to standard"),
                             ("beyond", "cycle beyond the range")))


def report_gone(periods, bus, seconds):
    print(f"== light_test, sensor off the bus for {seconds} s, then back powered down")
    report_periods(periods, (("healthy", "healthy cycle"), ("gone", "cycle with the sensor gone"),
                             ("back", "cycle that wakes it again")))
    cycles = len(periods.get("gone", [])) or 1
    print("  bus transactions per gone cycle:  " +
          ", ".join(f"{k} {v / cycles:.2f}" for k, v in sorted(bus.items())))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure_companion(runner, tool, companion, seconds):
    """The tool on the simulated sensor and light-test-mqtt following its log,
    publishing to a mosquitto on a loopback port: both processes' CPU time
    per reading and peak memory, the companion's system calls per reading,
    and when each reading reached a subscriber after its log line."""
    scratch = tempfile.mkdtemp(prefix="bench-mqtt-")
    processes = []
    try:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        shutil.copy2(tool, bin_dir)
        log = os.path.join(bin_dir, "logs", "light_test.log")
        port = free_port()
        config = os.path.join(scratch, "mqtt.conf")
        with open(config, "w") as f:
            f.write(f"port = {port}\nbase_topic = bench\n")
        start = lambda argv, **kw: processes.append(subprocess.Popen(argv, **kw)) or processes[-1]
        start(["mosquitto", "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        received = []
        sub = start(["mosquitto_sub", "-p", str(port), "-t", "bench/illuminance"],
                    stdout=subprocess.PIPE, text=True)
        threading.Thread(target=lambda: [received.append((time.time(), line.strip()))
                                         for line in sub.stdout], daemon=True).start()
        runner_proc = start([runner, "--wave", "--", os.path.join(bin_dir, "light_test")],
                            cwd=scratch, stdout=subprocess.DEVNULL)
        tool_pid = child_of(runner_proc.pid)
        mqtt = start(["/usr/bin/python3", companion, "--config", config, "--log", log],
                     stdout=subprocess.DEVNULL)
        time.sleep(3.5)
        lines = lambda: sum(READING in line for line in open(log, errors="replace"))
        before = (cpu_ns(mqtt.pid), cpu_ns(tool_pid), lines())
        time.sleep(seconds)
        after = (cpu_ns(mqtt.pid), cpu_ns(tool_pid), lines())
        readings = after[2] - before[2]
        trace = os.path.join(scratch, "strace")
        strace = subprocess.Popen(["strace", "-f", "-c", "-o", trace, "-p", str(mqtt.pid)],
                                  stderr=subprocess.DEVNULL)
        traced_from = lines()
        time.sleep(seconds)
        strace.send_signal(signal.SIGINT)
        strace.wait()
        traced = lines() - traced_from
        with open(trace) as f:
            calls = [l.split() for l in f if l.strip().endswith("total")]
        rss = (peak_rss_kib(mqtt.pid), peak_rss_kib(tool_pid))
        # Each published value against its line's time in the log, in order.
        stamps = []
        for line in open(log, errors="replace"):
            m = STAMP.match(line)
            if m and READING in line:
                t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                stamps.append((t + int(m.group(2)) / 1000, line.split()[-1]))
        lags, i = [], 0
        for at, value in received:
            while i < len(stamps) and stamps[i][1] != value:
                i += 1
            if i < len(stamps):
                lags.append(1000 * (at - stamps[i][0]))
                i += 1
        per_reading = lambda ns: ns / 1000 / max(readings, 1)
        return {"readings": readings, "rss_kib": rss, "lags": lags[1:],
                "cpu_us": (per_reading(after[0] - before[0]), per_reading(after[1] - before[1])),
                "calls": int(calls[0][3]) / max(traced, 1) if calls else float("nan")}
    finally:
        for p in reversed(processes):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)


def report_companion(r):
    print("== light-test-mqtt beside light_test (mosquitto on loopback, the wave's light)")
    print(f"  CPU time per reading:        companion {r['cpu_us'][0]:.1f} us, "
          f"tool {r['cpu_us'][1]:.1f} us  ({r['readings']} readings)")
    print(f"  peak resident memory:        companion {r['rss_kib'][0]} KiB, "
          f"tool {r['rss_kib'][1]} KiB")
    print(f"  companion's system calls per reading: {r['calls']:.1f}")
    lags = r["lags"]
    if lags:
        print(f"  log line to subscriber:      mean {sum(lags) / len(lags):.0f} ms, "
              f"longest {max(lags):.0f} ms  ({len(lags)} readings)")


def report(r):
    print(f"== {r['name']}")
    print(f"  steady CPU time per cycle:   {r['cpu_us']:.1f} us  ({r['cycles']} cycles)")
    print(f"  bus transactions per cycle:  " +
          ", ".join(f"{k} {v:.2f}" for k, v in r["bus"].items()))
    print(f"  system calls per cycle:      {r['syscalls_total']:.2f}  ({r['sleeps']} cycles traced)")
    for kind, per_cycle in r["syscalls"].items():
        print(f"      {per_cycle:6.2f}  {kind}")
    print(f"    + {r['emulation']:.2f} made by umockdev to emulate the bus calls")
    print(f"  peak resident memory:        {r['rss_kib']} KiB (PSS at the end {r['pss_kib']} KiB)")
    if r["periods"]:
        print(f"  period between readings:     mean {r['period_mean_ms']:.1f} ms, worst excess "
              f"over 1 s {r['period_worst_excess_ms']:.0f} ms  ({r['periods']} periods, from the log)")
    if r["first_reading_ms"] is not None:
        print(f"  start to first reading:      {r['first_reading_ms']:.0f} ms "
              f"(process start at 10 ms resolution; floor 903 ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=20, help="length of each steady window")
    args = parser.parse_args()
    runner = os.path.abspath(os.path.join(args.build, "tests", "sensor_runner"))
    tool = os.path.abspath(os.path.join(args.build, "light_test"))

    print(f"machine: {os.uname().machine}, {os.cpu_count()} cores, "
          f"{open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}"
          if "model name" in open("/proc/cpuinfo").read() else f"machine: {os.uname().machine}")
    print(f"python: {sys.version.split()[0]}; windows of {args.seconds} s each\n")
    bus_only = os.path.abspath(os.path.join(args.build, "bench", "bench_bus_only"))
    results = [
        measure("light_test", ["light_test"], [tool], "light_test.log", runner, args.seconds),
        measure("baseline (Python logging)", [sys.executable, "baseline.py"],
                [os.path.join(HERE, "baseline.py")], "baseline.log", runner, args.seconds),
        measure("bus only (one emulated read and a sleep per cycle, no logging)",
                ["bench_bus_only"], [bus_only], None, runner, args.seconds),
    ]
    sun = measure("light_test in full sun (100,000 lx, the wide range)", ["light_test"], [tool],
                  "light_test.log", runner, args.seconds, light=("--lux", "100000"))
    dark = measure("light_test in the dark (0.5 lx, the dark range)", ["light_test"], [tool],
                   "light_test.log", runner, args.seconds, light=("--lux", "0.5"))
    journal = measure("light_test as the service runs it (standard output the journal)",
                      ["light_test"], [tool], "light_test.log", runner, args.seconds,
                      journal=True)
    # Sixteen sensors: the first at 0x23 on bus 0, fifteen on a multiplexer's
    # channels (buses 2 to 9, at 0x23 and 0x5c), each its own steady light.
    places = [(2 + c, a) for c in range(8) for a in (0x23, 0x5C)][:15]
    more = []
    listed = "sensor i2c0-23 /dev/i2c-0 0x23\n"
    for n, (bus, address) in enumerate(places):
        more += ["--more", f"{bus}:{address:x}:{100 * (n + 2)}"]
        listed += f"sensor i2c1-mux70.{bus - 2}-{address:02x} /dev/i2c-{bus} 0x{address:02x}\n"
    several = measure("light_test with 16 sensors (one thread and log each)", ["light_test"],
                      [tool], "light_test.log", runner, args.seconds,
                      light=("--lux", "100", *more), journal=True, sensors=listed)
    gone_seconds = max(5, args.seconds // 2)
    gone = measure_gone(runner, tool, gone_seconds)
    day_seconds = max(30, 3 * args.seconds)
    day = measure_sun(runner, tool, day_seconds)
    mqtt = os.path.abspath(os.path.join(args.build, "light-test-mqtt"))
    companion = measure_companion(runner, tool, mqtt, args.seconds)
    for r in results + [sun, dark, journal, several]:
        report(r)
        print()
    print("== 16 sensors / one (both as the service runs them)")
    print(f"  CPU per sensor a second:             {several['cpu_us'] / 16:.1f} us "
          f"(one sensor: {journal['cpu_us']:.1f} us)")
    print(f"  system calls per sensor a cycle:     {several['syscalls_total']:.2f} "
          f"(one sensor: {journal['syscalls_total']:.2f})")
    print(f"  PSS of the measuring:                {several['pss_kib']} KiB (one sensor: "
          f"{journal['pss_kib']} KiB): {(several['pss_kib'] - journal['pss_kib']) / 15:.0f} KiB "
          f"for each sensor added")
    print()
    report_gone(*gone, gone_seconds)
    print()
    report_sun(day, day_seconds)
    print()
    report_companion(companion)
    print()
    tool_r, base_r, bus_r = results
    own = lambda r: r["cpu_us"] - bus_r["cpu_us"]
    print("== tool / baseline")
    print(f"  CPU per cycle:                       {tool_r['cpu_us'] / base_r['cpu_us']:.3f}")
    print(f"  CPU per cycle without the emulated bus's share "
          f"({bus_r['cpu_us']:.1f} us): {own(tool_r):.1f} / {own(base_r):.1f} us = "
          f"{own(tool_r) / own(base_r):.3f}")
    print(f"  peak resident memory:                {tool_r['rss_kib'] / base_r['rss_kib']:.3f}")
    rss_own = lambda r: r["rss_kib"] - bus_r["rss_kib"]
    print(f"  peak resident memory above the bus-only process's ({bus_r['rss_kib']} KiB, the "
          f"emulation's preload libraries included): {rss_own(tool_r)} / {rss_own(base_r)} KiB = "
          f"{rss_own(tool_r) / rss_own(base_r):.3f}")
    print(f"  system calls per cycle (own):        "
          f"{tool_r['syscalls_total'] / base_r['syscalls_total']:.3f}")


if __name__ == "__main__":
    main()
