#!/usr/bin/env python3
"""light_web as a process on loopback, over logs written and rotated as the
tool does and an archive light_archive made of them: each reading once, the
bytes and numbers of light_chart; a table of bad requests, trickling
connections and a wrong password, the server answering right after each; and
(with --browser) the page in headless Chromium.

  web_test.py --build BUILD [--launcher QEMU] [--browser] [--screenshot PNG]"""

import argparse
import calendar
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
BLANK = "[{}] [log] [{}] [{}] {}\n"


def stamp(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)) + ".%03d" % round(t * 1000 % 1000)


def line(t, message, level="info", where="light_test.cc:14"):
    return BLANK.format(stamp(t), level, where, message)


def board_now():
    """The board's wall clock, as its log gives it: local time, as if UTC."""
    now = time.time()
    return calendar.timegm(time.localtime(now)) + now % 1


def run(name, *args):
    launcher = ARGS.launcher.split() if ARGS.launcher else []
    return subprocess.run(launcher + [os.path.join(ARGS.build, name), *args], capture_output=True,
                          text=True, check=True).stdout


class Board:
    """Three days archived in two runs across a rotation, and today's lines in
    the logs, some of them archived too."""

    def __init__(self, root, password=None):
        self.logs, self.archive = os.path.join(root, "logs"), os.path.join(root, "archive")
        self.log = os.path.join(self.logs, "light_test.log")
        os.makedirs(self.logs)
        self.readings = 0
        today = board_now() // 86400 * 86400
        self.first_day = today - 3 * 86400
        for day in (3, 2, 1):
            self.write(self.day(today - day * 86400 + 36000, day))
            if day == 2:
                run("light_archive", "--logs", self.logs, "--archive", self.archive, "--config", "/x")
                os.rename(self.log, self.log[:-4] + ".1.log")
        self.write(self.day(today + 60, 0))
        run("light_archive", "--logs", self.logs, "--archive", self.archive, "--config", "/x")
        self.write([line(board_now() - 1, "current illuminance: 421.67")])
        self.config = os.path.join(root, "web.conf")
        with open(self.config, "w") as f:
            f.write(f"password = {password}\n" if password else "# no password\n")
        self.port = free_port()
        launcher = ARGS.launcher.split() if ARGS.launcher else []
        self.server = subprocess.Popen(
            launcher + [os.path.join(ARGS.build, "light_web"), "--listen", f"127.0.0.1:{self.port}",
                        "--logs", self.logs, "--archive", self.archive, "--config", self.config],
            stdout=subprocess.PIPE, text=True)
        assert self.server.stdout.readline().startswith("Serving the light of ")

    def day(self, start, n):
        """An hour of readings from `start`, with a restart, failed readings and
        light beyond the range in it."""
        lines = [line(start - 2, "Open /dev/i2c-0 succeeded.", where="illuminance.cc:18")]
        for i in range(3600):
            t = start + i + i % 7 / 1000
            if 600 <= i < 600 + 30 * n:
                lines.append(line(t, "Read /dev/i2c-0 at 0x23 failed: Remote I/O error", "error"))
                lines.append(line(t, "current illuminance: 0.00"))
            elif i == 1800:
                lines.append(line(t, "Light beyond the measuring range: at least 121556.85 lx."))
                lines.append(line(t, "current illuminance: 121556.85"))
            else:
                lines.append(line(t, "current illuminance: %.2f" % (i * 7.31 % 900)))
        return lines

    def write(self, lines):
        with open(self.log, "a") as f:
            f.writelines(lines)
        self.readings += sum("current illuminance" in l for l in lines)

    def get(self, path, headers=None, source="127.0.0.3"):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def raw(self, request, source="127.0.0.3"):
        """The status and body of a request sent as given."""
        with socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0)) as s:
            s.sendall(request.encode() + b"\r\nHost: board\r\nConnection: close\r\n\r\n")
            answer = b"".join(iter(lambda: s.recv(65536), b""))
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode(errors="replace")

    def hwm_kib(self):
        with open(f"/proc/{self.server.pid}/status") as f:
            return int(next(l for l in f if l.startswith("VmHWM")).split()[1])

    def stop(self):
        self.server.terminate()
        self.server.stdout.close()
        assert self.server.wait(timeout=20) == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.board = Board(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()
        cls.dir.cleanup()

    def test_each_reading_once_as_light_chart_counts(self):
        b = self.board
        sources = [b.archive, b.logs]
        csv = os.path.join(self.dir.name, "chart.csv")
        for window in ([], ["--from", stamp(b.first_day + 86400 + 36000.5)[:19],
                            "--to", stamp(b.first_day + 2 * 86400 + 37800)[:19]]):
            run("light_chart", "--csv", csv, *window, *sources)
            query = "?" + "&".join(f"{k[2:]}={v.replace(' ', '+')}" for k, v in zip(window[::2], window[1::2]))
            with open(csv) as f:
                self.assertEqual(b.get("/readings.csv" + query), (200, f.read()))
        rows = b.get("/readings.csv")[1].splitlines()[1:]
        self.assertEqual((len(rows), len(set(rows))), (b.readings, b.readings))
        daily = run("light_chart", "--daily", *sources).split("\nBy day")[1].splitlines()[2:]
        expected = "".join(",".join("" if v == "-" else v for v in d.split()) + "\n" for d in daily)
        self.assertEqual(b.get("/daily.csv"), (200, "date,readings,failed,saturated,min,max,mean,"
                                                    "lux_hours\n" + expected))
        chart = json.loads(b.get(f"/chart.json?from={stamp(b.first_day)[:10]}+00:00:00"
                                 f"&to=9999-12-31+23:59:59&slices=400")[1])
        self.assertEqual((chart["readings"] + chart["failed"], chart["saturated"], chart["line"]),
                         (b.readings, 4, False))
        self.assertEqual(len(chart["restarts"]), 4)
        self.assertEqual([round((r[1] - r[0]) / 1000) for r in chart["failed_runs"]], [89, 59, 29])

    def test_bad_requests_are_refused_and_the_server_answers_right_after(self):
        b = self.board
        cases = [  # request line (and a header), status, what the answer says
            ("GET /../../etc/passwd HTTP/1.1", 404, "Not found"),
            ("GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", 404, "Not found"),
            ("GET /..%2f..%2fetc%2fpasswd HTTP/1.1", 404, "Not found"),
            ("GET /%252e%252e%252fetc%252fpasswd HTTP/1.1", 404, "Not found"),
            ("GET /light_web.js/../../../etc/passwd HTTP/1.1", 404, "Not found"),
            ("GET //etc/passwd HTTP/1.1", 404, "Not found"),
            ("POST /nothing HTTP/1.1", 404, "Not found"),
            ("DELETE /now.json HTTP/1.1", 405, "only GET and HEAD"),
            ("POST /daily.csv HTTP/1.1", 405, "only GET and HEAD"),
            ("GET /now.json?file=/etc/passwd HTTP/1.1", 400, "unknown parameter 'file' (/now.json takes none)"),
            ("GET /readings.csv?from=yesterday HTTP/1.1", 400, "'from' is a time as in the log"),
            ("GET /daily.csv?from=2026-12-02+00:00:00&to=2026-12-01+00:00:00 HTTP/1.1", 400, "'from' is after 'to'"),
            ("GET /chart.json?slices=100&slices=200 HTTP/1.1", 400, "'slices' is given twice"),
            ("GET /chart.json?slices=5 HTTP/1.1", 400, "'slices' is a whole number from 10 to 4000"),
            ("GET /chart.json?to HTTP/1.1", 400, "'to' has no value"),
            ("GET /now.json?" + "a" * 20000 + " HTTP/1.1", 414, ""),
            ("GET /now.json HTTP/1.1\r\nX-Big: " + "a" * 20000, 431, ""),
        ]
        for request, status, said in cases:
            got, body = b.raw(request)
            self.assertEqual(got, status, request[:60])
            self.assertIn(said, body, request[:60])
            self.assertNotIn("root:", body)
            if status == 400:
                self.assertEqual(body.count("\n"), 1, body)
            self.assertEqual(b.get("/now.json")[0], 200, "after " + request[:60])

    def test_trickling_connections_from_one_address_stop_no_other(self):
        b = self.board
        stop = threading.Event()

        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", b.port), source_address=("127.0.0.2", 0)) as s:
                    for byte in b"GET /now.json HTTP/1.1\r\nHost: board\r\n":
                        if stop.wait(0.5):
                            break
                        s.send(bytes([byte]))
            except OSError:
                pass  # refused beyond the address's limit, or closed
        threads = [threading.Thread(target=trickle) for _ in range(200)]
        for t in threads:
            t.start()
        time.sleep(2)
        for _ in range(5):
            began = time.monotonic()
            self.assertEqual(b.raw("GET /now.json HTTP/1.1", source="127.0.0.3")[0], 200)
            self.assertLess(time.monotonic() - began, 1.0)
        stop.set()
        for t in threads:
            t.join()
        if not ARGS.launcher and "ASAN_OPTIONS" not in os.environ:
            self.assertLessEqual(b.hwm_kib(), 16 * 1024)

    def test_a_password_guards_every_request_and_a_wrong_one_waits(self):
        with tempfile.TemporaryDirectory() as root:
            guarded = Board(root, password="Pa55-word")
            self.addCleanup(guarded.stop)
            import base64
            auth = lambda user, word: {"Authorization": "Basic " + base64.b64encode(f"{user}:{word}".encode()).decode()}
            self.assertEqual(guarded.get("/light_web.js")[0], 401)
            results = []
            wrong = threading.Thread(target=lambda: results.append(
                (guarded.get("/now.json", auth("light-test", "guess"))[0], time.monotonic())))
            began = time.monotonic()
            wrong.start()
            time.sleep(0.05)
            self.assertEqual(guarded.get("/now.json", auth("light-test", "Pa55-word"))[0], 200)
            right_took = time.monotonic() - began
            wrong.join()
            self.assertEqual(results[0][0], 401)
            self.assertGreaterEqual(results[0][1] - began, 0.2)
            self.assertLess(right_took, results[0][1] - began)
            self.assertEqual(guarded.get("/now.json", auth("someone", "Pa55-word"))[0], 401)

    def test_the_page_in_a_browser(self):
        if not ARGS.browser:
            self.skipTest("the browser runs on the build machine's build only")
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait
        b, base = self.board, f"http://127.0.0.1:{self.board.port}"
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(self.dir.name, "chromium")):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        text = lambda id: browser.find_element("id", id).text
        try:
            browser.set_window_size(1000, 1000)
            browser.get(base + "/")
            WebDriverWait(browser, 10).until(lambda _: text("lux") == "421.67" and text("state") == "measuring")
            b.write([line(board_now(), "current illuminance: 987.65")])
            began = time.monotonic()
            WebDriverWait(browser, 5, 0.05).until(lambda _: text("lux") == "987.65")
            self.assertLess(time.monotonic() - began, 2.0)
            # The archive's days and today's: light in each quarter of the chart.
            days = f"/?from={stamp(b.first_day)[:19]}&to={stamp(b.first_day + 4 * 86400 - 0.001)}"
            browser.get(base + days.replace(" ", "+"))
            measured = b.readings - 6 * 30
            WebDriverWait(browser, 10).until(lambda _: text("summary").startswith(f"{measured} readings"))
            quarters = browser.execute_script("""
                const q = [0, 0, 0, 0];
                for (const c of document.querySelectorAll('#chart canvas')) {
                  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                  for (let i = 0; i < d.length; i += 4)
                    if (d[i + 3] > 0 && d[i + 2] > d[i] + 60) q[Math.floor((i / 4 % c.width) * 4 / c.width)]++;
                }
                return q;""")
            self.assertTrue(all(n > 20 for n in quarters), quarters)
            if ARGS.screenshot:
                browser.save_screenshot(ARGS.screenshot)
            # A day's view from cold on a phone: no sideways scrolling, at most 1 MB.
            browser.execute_cdp_cmd("Network.clearBrowserCache", {})
            browser.set_window_size(390, 800)
            browser.get(base + f"/?from={stamp(b.first_day + 86400)[:10]}+00:00:00"
                               f"&to={stamp(b.first_day + 86400)[:10]}+23:59:59.999")
            cells = "return document.querySelectorAll('#daily > div').length"
            WebDriverWait(browser, 10).until(lambda _: browser.execute_script(cells) == 16)
            self.assertLessEqual(browser.execute_script("return document.documentElement.scrollWidth"),
                                 browser.execute_script("return window.innerWidth"))
            loaded = browser.execute_script(
                "return performance.getEntries().reduce((n, e) => n + (e.transferSize || 0), 0)")
            self.assertLessEqual(loaded, 1000000)
            # What went over a network (not the browser's own chrome:// pages, nor data:).
            urls = {json.loads(e["message"])["message"]["params"]["request"]["url"]
                    for e in browser.get_log("performance") if '"Network.requestWillBeSent"' in e["message"]}
            sent = {u for u in urls if u.split(":")[0] in ("http", "https", "ws", "wss")}
            self.assertTrue(sent and all(u.startswith(base + "/") for u in sent), sent)
        finally:
            browser.quit()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--browser", action="store_true")
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[parser.prog] + rest, verbosity=2)


if __name__ == "__main__":
    main()
