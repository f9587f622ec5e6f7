#!/usr/bin/env python3
"""The archive's costs, in one run: light_archive taking a day of readings
and then an hour more (CPU time, peak memory); the archive's bytes for a day
of the simulated sensor's indoor light and for a day of sun; light_chart's
--daily over a year of archive and its charts of a month and of the year
(time, peak memory), each beside zcat of the same files; then light_web over
the same year, with the tool measuring the simulated sensor beside it: its
answers' times, its memory and CPU, and its page drawn in headless Chromium
(a screenshot of the year's view goes to docs/web-page.png).

The days are written as the tool writes them: its line layout and the
periods between its readings are taken from the tool itself, run on the
simulated sensor first; the light is the simulated sensor's (--wave: 400 ±
350 lux twice a minute; --sun: a clear day up to 130,000 lux), measured as
the chip and the tool do (whole counts, the wide range and its lines).

  archive.py --build BUILD [--days 365] [--sample SECONDS]"""

import argparse
import datetime
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench import cpu_ns  # noqa: E402  (every thread's CPU time)
from make_logs import Log  # noqa: E402  (the tool's rotation)
from sky import Day  # noqa: E402  (a year's light)

STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] ")
FULL_SCALE = 65535


def wave(seconds):
    return 400.0 + 350.0 * math.sin(seconds * 2.0 * math.pi / 30.0)


def sun(seconds):
    hour = seconds / 3600.0 % 24.0
    if hour < 5.0 or hour > 19.0:
        return 0.0
    height = math.sin((hour - 5.0) / 14.0 * math.pi)
    lux = 130000.0 * height * height
    return lux / 3.0 if 15.0 <= hour < 15.5 else lux


# The tool's ranges, as it changes between them (src/illuminance/range.h):
# mode and MTreg, and the line that says a change to each.
DARK, STANDARD, WIDE = "dark", "standard", "wide"
SETTING = {DARK: (2, 254), STANDARD: (1, 69), WIDE: (1, 31)}
CHANGE = {DARK: "Measuring range narrowed for the dark: up to %.2f lx.",
          STANDARD: "Measuring range back to standard: up to %.2f lx.",
          WIDE: "Measuring range widened for bright light: up to %.2f lx."}


def counted(lux, range_):
    mode, mtreg = SETTING[range_]
    return min(FULL_SCALE, int(lux * 1.2 * mode * mtreg / 69))


def scaled(count, range_):
    mode, mtreg = SETTING[range_]
    lux = count / 1.2
    if mtreg != 69:
        lux = lux * 69 / mtreg
    return lux / 2 if mode == 2 else lux


def after(count, range_):
    """The range the next count is measured on, and whether at once."""
    lux = scaled(count, range_)
    if range_ == DARK and (count == FULL_SCALE or lux >= 50):
        return STANDARD, count == FULL_SCALE
    if range_ == STANDARD and (count == FULL_SCALE or lux < 10):
        return (WIDE if count == FULL_SCALE else DARK), True
    if range_ == WIDE and count != FULL_SCALE and lux < 40000:
        return STANDARD, False
    return range_, False


def settle_ms(old, new):
    if DARK not in (old, new):
        return 300
    return {DARK: 700, STANDARD: 200, WIDE: 100}[new]


class Tool:
    """What the tool logs of light, reading after reading, as it changes its
    range; the periods between readings are the tool's own."""

    def __init__(self, periods):
        self.periods, self.i, self.range = periods, 0, STANDARD

    def day(self, light, t=0):
        """A day's lines from `t` ms after midnight, with "DATE" for the date,
        of `light` (lux by seconds of the day); and where the next day's
        first reading falls."""
        lines = []

        def put(ms, where, message):
            lines.append("[DATE %02d:%02d:%02d.%03d] [log] [info] [%s] %s\n" % (
                ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000, where, message))

        while t < 86400000:
            count = counted(light(t / 1000.0), self.range)
            next_range, now = after(count, self.range)
            waited = 0
            while now and waited + settle_ms(self.range, next_range) <= 900:
                waited += settle_ms(self.range, next_range)
                self.range = next_range
                put(t, "illuminance.cc:165", CHANGE[next_range] % scaled(FULL_SCALE, next_range))
                count = counted(light((t + waited) / 1000.0), self.range)
                next_range, now = after(count, self.range)
            t += waited
            value = scaled(count, self.range)
            if next_range != self.range:
                self.range = next_range
                put(t, "illuminance.cc:165", CHANGE[next_range] % scaled(FULL_SCALE, next_range))
            if count == FULL_SCALE:
                put(t, "illuminance.cc:120", "Light beyond the measuring range: at least %.2f lx."
                    % value)
            put(t, "light_test.cc:40", "current illuminance: %.2f" % value)
            t += self.periods[self.i % len(self.periods)]
            self.i += 1
        return "".join(lines), t - 86400000


def day_lines(light, periods):
    """A day's lines from midnight, with "DATE" for the date."""
    return Tool(periods).day(light)[0]


def sample_periods(build, seconds):
    """The periods between the tool's readings, in ms, from the tool on the
    simulated sensor."""
    with tempfile.TemporaryDirectory() as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(build, "light_test"), bin_dir)
        runner = subprocess.Popen(
            [os.path.join(build, "tests", "sensor_runner"), "--wave", "--",
             os.path.join(bin_dir, "light_test")], stdout=subprocess.DEVNULL)
        time.sleep(seconds)
        runner.terminate()
        runner.wait()
        times = []
        with open(os.path.join(bin_dir, "logs", "light_test.log")) as f:
            for line in f:
                m = STAMP.match(line)
                if m and "current illuminance: " in line:
                    h, mi, s, ms = (int(x) for x in m.groups()[1:])
                    times.append(((h * 60 + mi) * 60 + s) * 1000 + ms)
    return [b - a for a, b in zip(times[1:], times[2:])]  # the first follows the start-up


def timed(command, stdout=subprocess.DEVNULL):
    """Wall and CPU seconds and peak resident KiB of a command (GNU time)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + command, stdout=stdout,
                         stderr=subprocess.PIPE, text=True, check=True)
    wall, user, system, peak = out.stderr.strip().splitlines()[-1].split()
    return float(wall), float(user) + float(system), int(peak)


def row(what, measured):
    wall, cpu, peak = measured
    print(f"  {what:58} {wall:7.2f} s wall {cpu:7.2f} s CPU {peak / 1024:7.1f} MiB peak")


def archive(build, logs, archive_dir):
    return timed([os.path.join(build, "light_archive"), "--logs", logs, "--archive", archive_dir,
                  "--config", "/nonexistent"])


def proc(pid, field):
    """A figure of /proc/PID/status in KiB, or the CPU seconds of the
    process's threads that are there (/proc/PID/task/*/schedstat, in ns)."""
    if field == "cpu":
        return cpu_ns(pid) / 1e9
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1])


def web(build, arch, dates, month, work):
    """light_web over the same year of archive, with the real tool measuring
    the simulated sensor beside it: its answers, its memory and CPU, and the
    page in headless Chromium."""
    import urllib.request
    bin_dir = os.path.join(work, "tool")
    os.makedirs(bin_dir)
    shutil.copy(os.path.join(build, "light_test"), bin_dir)
    tool = subprocess.Popen([os.path.join(build, "tests", "sensor_runner"), "--wave", "--",
                             os.path.join(bin_dir, "light_test")], stdout=subprocess.DEVNULL)
    port = 18000 + os.getpid() % 1000
    server = subprocess.Popen([os.path.join(build, "light_web"), "--listen", f"127.0.0.1:{port}",
                               "--logs", os.path.join(bin_dir, "logs"), "--archive", arch,
                               "--config", "/nonexistent"], stdout=subprocess.PIPE)
    server.stdout.readline()
    base = f"http://127.0.0.1:{port}"

    def get(path):
        began = time.monotonic()
        with urllib.request.urlopen(base + path.replace(" ", "+"), timeout=60) as answer:
            size = len(answer.read())
        return time.monotonic() - began, size

    try:
        time.sleep(3)
        pid = server.pid
        print(f"\nlight_web over the same archive (pid {pid}), the tool measuring beside it:")
        print(f"  idle after start: VmRSS {proc(pid, 'VmRSS') / 1024:.1f} MiB")
        cpu = proc(pid, "cpu")
        time.sleep(10)
        print(f"  CPU with no page open, 10 s: {(proc(pid, 'cpu') - cpu) * 1000:.3f} ms")
        year = f"from={dates[0]} 00:00:00&to={dates[-1]} 23:59:59.999"
        month_window = f"from={month[0]} 00:00:00&to={month[-1]} 23:59:59.999"
        for what, path in (("/daily.csv, the year", "/daily.csv"),
                           ("/chart.json, the year, 1000 slices", f"/chart.json?{year}&slices=1000"),
                           ("/chart.json, a month, 1000 slices", f"/chart.json?{month_window}&slices=1000"),
                           ("/chart.json, a day, 1000 slices",
                            f"/chart.json?from={month[0]} 00:00:00&to={month[0]} 23:59:59.999&slices=1000"),
                           ("/readings.csv, a month (streamed)", f"/readings.csv?{month_window}")):
            took, size = get(path)
            print(f"  {what:56} {took:7.3f} s {size / 1024:9.1f} KiB")
        events = urllib.request.urlopen(base + "/events", timeout=60)
        events.readline()
        states = []
        def count():
            try:
                states.extend(line for line in events if line.startswith(b"data:"))
            except (OSError, AttributeError):
                pass  # closed below
        threading.Thread(target=count, daemon=True).start()
        cpu, began = proc(pid, "cpu"), time.monotonic()
        time.sleep(20)
        print(f"  CPU with one page open (the live reading), 20 s: "
              f"{(proc(pid, 'cpu') - cpu) / (time.monotonic() - began) * 100:.3f} % of a core, "
              f"{len(states)} readings sent")
        events.close()
        page(base, dates, month, work)
        time.sleep(2)
        print(f"  idle again: VmRSS {proc(pid, 'VmRSS') / 1024:.1f} MiB; "
              f"peak through all of it (VmHWM) {proc(pid, 'VmHWM') / 1024:.1f} MiB")
    finally:
        server.terminate()
        server.wait()
        tool.terminate()
        tool.wait()


def page(base, dates, month, work):
    """The page drawn with its chart in headless Chromium, from cold, and the
    year's view kept as docs/web-page.png."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        browser.set_window_size(1000, 1000)
        for what, query in (("a day", f"from={month[0]} 00:00:00&to={month[0]} 23:59:59.999"),
                            ("the year", f"from={dates[0]} 00:00:00&to={dates[-1]} 23:59:59.999")):
            browser.execute_cdp_cmd("Network.clearBrowserCache", {})
            began = time.monotonic()
            browser.get(base + "/?" + query.replace(" ", "+"))
            WebDriverWait(browser, 30, 0.02).until(
                lambda b: b.find_element("id", "summary").text and b.find_element("id", "daily").text)
            took = time.monotonic() - began
            inside = browser.execute_script("return performance.now()") / 1000
            loaded = browser.execute_script(
                "return performance.getEntries().reduce((n, e) => n + (e.transferSize || 0), 0)")
            print(f"  the page in Chromium, {what}: drawn with its chart and table in {took:.2f} s "
                  f"({inside:.2f} s of them the page's own), {loaded / 1024:.0f} KiB loaded")
        browser.save_screenshot(os.path.join(HERE, "..", "docs", "web-page.png"))
        print("  screenshot of the year's view: docs/web-page.png")
    finally:
        browser.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--sample", type=float, default=30)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    chart = os.path.join(build, "light_chart")

    periods = sample_periods(build, args.sample)
    print(f"The tool on the simulated sensor: {len(periods)} periods, mean "
          f"{sum(periods) / len(periods):.2f} ms, from {min(periods)} to {max(periods)} ms")
    work = tempfile.mkdtemp(prefix="archive-bench-")
    try:
        print("\nlight_archive:")
        for name, light in (("indoor (--wave)", wave), ("sun (--sun)", sun)):
            text = day_lines(light, periods)
            logs, arch = os.path.join(work, "logs-" + light.__name__), os.path.join(work, "a-" + light.__name__)
            os.makedirs(logs)
            with open(os.path.join(logs, "light_test.log"), "w") as f:
                f.write(text.replace("DATE", "2026-06-01"))
            lines = text.count("\n")
            row(f"a day, {name}: {lines} lines, {len(text) / 2**20:.1f} MiB", archive(build, logs, arch))
            day = os.path.join(arch, "2026", "2026-06-01")
            gz, digest = os.path.getsize(day + ".log.gz"), os.path.getsize(day + ".digest")
            row(f"  zcat of its file", timed(["zcat", day + ".log.gz"]))
            print(f"    archive of the day: {gz:,} bytes gzip ({len(text) / gz:.1f}:1), "
                  f"digest {digest:,} bytes")
            if light is wave:
                hour = "".join(text.splitlines(True)[:lines // 24]).replace("DATE", "2026-06-02")
                with open(os.path.join(logs, "light_test.log"), "a") as f:
                    f.write(hour)
                row(f"an hour more: {hour.count(chr(10))} lines", archive(build, logs, arch))
                # The same day archived as the timer does it, hour by hour: a
                # gzip member an hour.
                hourly, by_hour = os.path.join(work, "hourly"), os.path.join(work, "a-hourly")
                os.makedirs(hourly)
                day_text = text.replace("DATE", "2026-06-01").splitlines(True)
                for h in range(24):
                    with open(os.path.join(hourly, "light_test.log"), "a") as f:
                        f.write("".join(day_text[h * lines // 24:(h + 1) * lines // 24]))
                    archive(build, hourly, by_hour)
                print(f"    the day archived hour by hour (24 gzip members): "
                      f"{os.path.getsize(os.path.join(by_hour, '2026', '2026-06-01.log.gz')):,} bytes")

        print(f"\nA year: {args.days} days of the sky at 52 degrees north (bench/sky.py: "
              "seasons, weather, moon), logged with the tool's rotation, archived day by day")
        logs, arch = os.path.join(work, "year-logs"), os.path.join(work, "year")
        log = Log(logs)
        first = datetime.date(2026, 1, 1)
        dates = [(first + datetime.timedelta(days=d)).isoformat() for d in range(args.days)]
        tool, t = Tool(periods), 0
        began = time.monotonic()
        for date in dates:
            text, t = tool.day(Day(datetime.date.fromisoformat(date)).lux, t)
            log.write_lines(text.replace("DATE", date).encode())
            log.out.flush()
            archive(build, logs, arch)
        total = sum(os.path.getsize(os.path.join(arch, d[:4], d + ".log.gz")) for d in dates)
        digests = sum(os.path.getsize(os.path.join(arch, d[:4], d + ".digest")) for d in dates)
        print(f"  made in {time.monotonic() - began:.0f} s: {total / 2**20:.1f} MiB of gzip "
              f"and {digests / 2**20:.1f} MiB of digests")
        files = [os.path.join(arch, d[:4], d + ".log.gz") for d in dates]
        print()
        for label in ("light_chart --daily, the year", "  again, its files in the page cache"):
            row(label, timed([chart, "--daily", arch]))
        row("  zcat of the same files", timed(["zcat"] + files))
        middle = len(dates) // 2
        month = dates[max(0, middle - 15):middle + 15]
        window = ["--from", month[0] + " 00:00:00", "--to", month[-1] + " 23:59:59"]
        row(f"light_chart, a chart of a month ({month[0]} to {month[-1]})",
            timed([chart, "-o", os.path.join(work, "month.png")] + window + [arch]))
        row("  zcat of the same files", timed(["zcat"] + [f for f in files if f[-17:-7] in month]))
        row("light_chart, a chart of the year", timed([chart, "-o", os.path.join(work, "year.png"), arch]))
        bare = os.path.join(work, "bare")
        for date in month:
            os.makedirs(os.path.join(bare, date[:4]), exist_ok=True)
            shutil.copy(os.path.join(arch, date[:4], date + ".log.gz"), os.path.join(bare, date[:4]))
        row("light_chart --daily, the month copied without digests", timed([chart, "--daily", bare]))
        shutil.copy(os.path.join(work, "month.png"), os.path.join(build, "archive-month.png"))
        shutil.copy(os.path.join(work, "year.png"), os.path.join(build, "archive-year.png"))
        print(f"\nCharts: {build}/archive-month.png, {build}/archive-year.png")
        web(build, arch, dates, month, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
