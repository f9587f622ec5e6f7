#!/usr/bin/env python3
"""light_web on loopback over logs rotated and archived (in two runs) as on a
board: each reading once, as light_chart counts; bad requests, trickling
connections and a wrong password, answered right after; with --browser, the
page in headless Chromium.   web_test.py --build DIR [--launcher QEMU] [--browser]"""

import argparse, base64, calendar, json, os, socket, subprocess, tempfile, threading, time
import unittest, urllib.error, urllib.request

ARGS = None


def stamp(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)) + ".%03d" % round(t * 1000 % 1000)


def line(t, message, level="info"):
    return f"[{stamp(t)}] [log] [{level}] [light_test.cc:14] {message}\n"


def board_now():  # the log's clock: local time, as if UTC
    return calendar.timegm(time.localtime()) + time.time() % 1


def run(name, *args):
    return subprocess.run(ARGS.launcher.split() + [os.path.join(ARGS.build, name), *args],
                          capture_output=True, text=True, check=True).stdout


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.logs, cls.archive = (os.path.join(cls.dir.name, d) for d in ("logs", "archive"))
        cls.log = os.path.join(cls.logs, "light_test.log")
        os.makedirs(cls.logs)
        cls.readings, today = 0, board_now() // 86400 * 86400
        cls.first_day = today - 3 * 86400
        for n in (3, 2, 1, 0):  # an hour a day: a restart, n * 30 failed readings, one beyond range
            start = today - n * 86400 + (36000 if n else 60)
            lines = [line(start - 2, "Open /dev/i2c-0 succeeded.")]
            for i in range(3600):
                t = start + i + i % 7 / 1000
                if 600 <= i < 600 + 30 * n:
                    lines.append(line(t, "Read /dev/i2c-0 at 0x23 failed: Remote I/O error", "error"))
                elif i == 1800:
                    lines.append(line(t, "Light beyond the measuring range: at least 121556.85 lx."))
                lines.append(line(t, "current illuminance: %.2f" % (0 if 600 <= i < 600 + 30 * n else
                                                                 121556.85 if i == 1800 else i * 7.31 % 900)))
            cls.write(lines)
            if n in (2, 0):
                run("light_archive", "--logs", cls.logs, "--archive", cls.archive, "--config", "/x")
            if n == 2:
                os.rename(cls.log, cls.log[:-4] + ".1.log")
        cls.server, cls.port = cls.serve()

    @classmethod
    def tearDownClass(cls):
        cls.stop(cls.server)
        cls.dir.cleanup()

    @classmethod
    def write(cls, lines):
        with open(cls.log, "a") as f:
            f.writelines(lines)
        cls.readings += sum("current illuminance" in l for l in lines)

    @classmethod
    def serve(cls, settings=""):
        config, port = os.path.join(cls.dir.name, f"web{len(settings)}.conf"), free_port()
        with open(config, "w") as f:
            f.write(settings)
        server = subprocess.Popen(ARGS.launcher.split() + [
            os.path.join(ARGS.build, "light_web"), "--listen", f"127.0.0.1:{port}", "--logs", cls.logs,
            "--archive", cls.archive, "--config", config], stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().startswith("Serving the light of ")
        return server, port

    @staticmethod
    def stop(server):
        server.terminate()
        server.stdout.close()
        assert server.wait(timeout=20) == 0

    def get(self, path, headers=None, port=None):
        request = urllib.request.Request(f"http://127.0.0.1:{port or self.port}{path}", headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def raw(self, request, source="127.0.0.3"):
        with socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0)) as s:
            s.sendall(request.encode() + b"\r\nHost: board\r\nConnection: close\r\n\r\n")
            head, _, body = b"".join(iter(lambda: s.recv(65536), b"")).partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode(errors="replace")

    def test_each_reading_once_as_light_chart_counts(self):
        csv, sources = os.path.join(self.dir.name, "chart.csv"), [self.archive, self.logs]
        day = stamp(self.first_day + 86400)[:10]
        for window in ([], ["--from", day + " 10:00:00", "--to", day + " 10:30:00"]):
            run("light_chart", "--csv", csv, *window, *sources)
            query = "&".join(f"{k[2:]}={v.replace(' ', '+')}" for k, v in zip(window[::2], window[1::2]))
            with open(csv) as f:
                self.assertEqual(self.get("/readings.csv?" + query), (200, f.read()))
        rows = self.get("/readings.csv")[1].splitlines()[1:]
        self.assertEqual((len(rows), len(set(rows))), (self.readings, self.readings))
        daily = run("light_chart", "--daily", *sources).split("\nBy day")[1].splitlines()[3:]

        def as_csv(row):  # "≥ 8.21" in the table is "8.21,true" in the CSV
            cells = row.replace("≥ ", "≥").split()
            bound = lambda v: [v.lstrip("≥"), str(v.startswith("≥")).lower()]
            return ",".join(["" if v == "-" else v for v in cells[:8]] + bound(cells[8]) + bound(cells[9]))
        self.assertEqual(self.get("/daily.csv")[1].splitlines(),
                         ["date,readings,failed,saturated,min,max,mean,lux_hours,dli,dli_lower_bound,"
                          "photoperiod,photoperiod_lower_bound"] + [as_csv(d) for d in daily])
        # The last 24 hours and yesterday, as light_chart --dli gives them.
        plants = json.loads(self.get("/plants.json")[1])
        self.assertEqual(plants["yesterday"], json.loads(run("light_chart", "--dli", *sources))["yesterday"])
        self.assertEqual(set(plants["last_24h"]), {"from", "to", "dli", "lower_bound", "day_length",
                                                   "day_length_hours", "day_length_partial", "missing_s"})
        chart = json.loads(self.get(f"/chart.json?from={stamp(self.first_day)[:10]}+00:00:00"
                                    "&to=9999-12-31+23:59:59&slices=400")[1])
        self.assertEqual((chart["readings"] + chart["failed"], chart["saturated"], len(chart["restarts"])),
                         (self.readings, 4, 4))
        self.assertEqual([round((b - a) / 1000) for a, b in chart["failed_runs"]], [89, 59, 29])

    def test_several_sensors_each_its_own(self):
        logs = os.path.join(self.dir.name, "several")
        now = board_now()
        for folder, lux in (("", 10.5), ("canopy", 20.25), ("gone", 30.0)):
            os.makedirs(os.path.join(logs, folder), exist_ok=True)
            with open(os.path.join(logs, folder, "light_test.log"), "w") as f:
                f.writelines([line(now - 3 - i, "current illuminance: %.2f" % (lux + i)) for i in (2, 1, 0)])
        with open(os.path.join(logs, "sensors"), "w") as f:
            f.write("i2c1-5c .\ncanopy canopy\n")
        port = free_port()
        server = subprocess.Popen(ARGS.launcher.split() + [
            os.path.join(ARGS.build, "light_web"), "--listen", f"127.0.0.1:{port}", "--logs", logs,
            "--archive", os.path.join(self.dir.name, "none"), "--config", "/nonexistent"],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(server.stdout.readline().startswith("Serving the light of "))
            now_json = json.loads(self.get("/now.json", port=port)[1])
            self.assertEqual([(s["name"], s["lux"], s["state"]) for s in now_json["sensors"]],
                             [("i2c1-5c", 10.5, "measuring"), ("canopy", 20.25, "measuring"),
                              ("gone", 30.0, "measuring")])
            self.assertEqual((now_json["lux"], now_json["time"]), (10.5, now_json["sensors"][0]["time"]))
            csv = os.path.join(self.dir.name, "canopy.csv")
            for name in ("canopy", "gone", "i2c1-5c"):
                run("light_chart", "--csv", csv, "--sensor", name, logs)
                with open(csv) as f:
                    self.assertEqual(self.get("/readings.csv?sensor=" + name, port=port), (200, f.read()))
            self.assertIn("20.25", self.get("/readings.csv?sensor=canopy", port=port)[1])
            self.assertEqual(self.get("/chart.json?sensor=nobody", port=port)[0], 404)
            for bad in ("..", "canopy/..", "%2Fetc", ""):
                self.assertEqual(self.get("/daily.csv?sensor=" + bad, port=port)[0], 400, bad)
            if ARGS.browser:
                self.several_in_a_browser(port, logs)
        finally:
            self.stop(server)

    def several_in_a_browser(self, port, logs):
        """Every sensor's reading side by side; a click shows that one's live
        reading and chart, and the address says which."""
        browser = self.browser()
        text = lambda id: browser.find_element("id", id).text
        try:
            browser.get(f"http://127.0.0.1:{port}/")
            buttons = lambda: browser.find_elements("css selector", "#sensors button")
            WebDriverWait(browser, 10).until(lambda _: len(buttons()) == 3)
            self.assertEqual([b.text.split(":")[0] for b in buttons()], ["i2c1-5c", "canopy", "gone"])
            buttons()[1].click()
            WebDriverWait(browser, 10).until(lambda _: "sensor=canopy" in browser.current_url)
            with open(os.path.join(logs, "canopy", "light_test.log"), "a") as f:
                f.write(line(board_now(), "current illuminance: 77.25"))
            WebDriverWait(browser, 10).until(lambda _: text("lux") == "77.25")
            # Its chart, table and CSV: its three readings when it was chosen.
            WebDriverWait(browser, 10).until(lambda _: text("summary").startswith("3 readings"))
            self.assertIn("sensor=canopy", browser.find_element("id", "csv").get_attribute("href"))
        finally:
            browser.quit()

    def browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("headless", "no-sandbox", "disable-gpu", "disable-quic", "no-first-run",
                     "disable-background-networking", "disable-component-update", "disable-sync",
                     "user-data-dir=" + tempfile.mkdtemp(dir=self.dir.name)):
            options.add_argument("--" + flag)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    def test_bad_requests_are_refused_and_the_server_answers_right_after(self):
        for request, status, said in [  # the request line (and a header), its status, what it says
                ("GET /../../etc/passwd", 404, "Not found"),
                ("GET /%2e%2e/%2e%2e/etc/passwd", 404, "Not found"),
                ("GET /..%2f..%2fetc%2fpasswd", 404, "Not found"),
                ("GET /%252e%252e%252fetc%252fpasswd", 404, "Not found"),
                ("GET /light_web.js/../../../etc/passwd", 404, "Not found"),
                ("POST /nothing", 404, "Not found"),
                ("DELETE /now.json", 405, "only GET and HEAD"),
                ("POST /daily.csv", 405, "only GET and HEAD"),
                ("GET /now.json?file=/etc/passwd", 400, "unknown parameter 'file' (/now.json takes none)"),
                ("GET /chart.json?sensor=../../etc", 400, "'sensor' is a sensor's name or place"),
                ("GET /readings.csv?from=yesterday", 400, "'from' is a time as in the log"),
                ("GET /daily.csv?from=2026-12-02+00:00:00&to=2026-12-01+00:00:00", 400, "'from' is after 'to'"),
                ("GET /chart.json?slices=100&slices=200", 400, "'slices' is given twice"),
                ("GET /chart.json?slices=5", 400, "'slices' is a whole number from 10 to 4000"),
                ("GET /chart.json?to", 400, "'to' has no value"),
                ("GET /now.json?" + "a" * 20000, 414, ""),
                ("GET /now.json HTTP/1.1\r\nX-Big: " + "a" * 20000, 431, "")]:
            got, body = self.raw(request if "HTTP/1.1" in request else request + " HTTP/1.1")
            self.assertEqual((got, said in body, "root:" in body), (status, True, False), request[:50])
            self.assertTrue(status != 400 or body.count("\n") == 1, body)
            self.assertEqual(self.get("/now.json")[0], 200, "after " + request[:50])
        # 200 connections from one address, each trickling a byte every 0.5 s:
        # another address is answered at once.
        stop = threading.Event()

        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.2", 0)) as s:
                    for byte in b"GET /now.json HTTP/1.1\r\nHost: board\r\n":
                        if not stop.wait(0.5):
                            s.send(bytes([byte]))
            except OSError:
                pass  # refused beyond the address's limit
        threads = [threading.Thread(target=trickle) for _ in range(200)]
        for t in threads:
            t.start()
        time.sleep(2)
        for _ in range(5):
            began = time.monotonic()
            self.assertEqual(self.raw("GET /now.json HTTP/1.1")[0], 200)
            self.assertLess(time.monotonic() - began, 1.0)
        stop.set()
        for t in threads:
            t.join()
        if not ARGS.launcher and "ASAN_OPTIONS" not in os.environ:
            with open(f"/proc/{self.server.pid}/status") as f:
                self.assertLessEqual(int(next(l for l in f if l.startswith("VmHWM")).split()[1]), 16384)
        # A password guards all; a wrong one is answered after 0.2 s, keeping no one else waiting.
        server, port = self.serve("password = Pa55-word\n")
        auth = lambda who: {"Authorization": "Basic " + base64.b64encode(who.encode()).decode()}
        self.assertEqual(self.get("/light_web.js", port=port)[0], 401)
        wrong = []
        began = time.monotonic()
        guess = threading.Thread(target=lambda: wrong.append(
            (self.get("/now.json", auth("light-test:guess"), port)[0], time.monotonic() - began)))
        guess.start()
        time.sleep(0.05)
        self.assertEqual(self.get("/now.json", auth("light-test:Pa55-word"), port)[0], 200)
        right = time.monotonic() - began
        guess.join()
        self.assertEqual((wrong[0][0], wrong[0][1] >= 0.2, right < wrong[0][1]), (401, True, True))
        self.assertEqual(self.get("/now.json", auth("someone:Pa55-word"), port)[0], 401)
        self.stop(server)

    def test_the_page_in_a_browser(self):
        if not ARGS.browser:
            self.skipTest("the browser runs on the build machine's build only")
        base = f"http://127.0.0.1:{self.port}"
        browser = self.browser()
        text, js = (lambda id: browser.find_element("id", id).text), browser.execute_script
        try:
            browser.set_window_size(1000, 1000)
            self.write([line(board_now(), "current illuminance: 421.67")])
            browser.get(base + "/")
            WebDriverWait(browser, 10).until(lambda _: (text("lux"), text("state")) == ("421.67", "measuring"))
            self.write([line(board_now(), "current illuminance: 987.65")])
            began = time.monotonic()
            WebDriverWait(browser, 5, 0.05).until(lambda _: text("lux") == "987.65")
            self.assertLess(time.monotonic() - began, 2.0)
            # The archive's three days and today's: light drawn in each quarter of the chart.
            window = f"from={stamp(self.first_day)[:19]}&to={stamp(self.first_day + 4 * 86400 - 0.001)}"
            browser.get(f"{base}/?" + window.replace(" ", "+"))
            WebDriverWait(browser, 10).until(lambda _: text("summary").startswith(f"{self.readings - 180} readings"))
            quarters = js("""const q = [0, 0, 0, 0];
                for (const c of document.querySelectorAll('#chart canvas')) {
                  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                  for (let i = 0; i < d.length; i += 4)
                    if (d[i + 3] > 0 && d[i + 2] > d[i] + 60) q[Math.floor((i / 4 % c.width) * 4 / c.width)]++;
                } return q;""")
            self.assertTrue(all(n > 20 for n in quarters), quarters)
            # The DLI of each day drawn under the table, and that of the last 24 hours beside the reading.
            WebDriverWait(browser, 10).until(lambda _: js("return !document.getElementById('dli-chart').hidden"
                                                          " && document.querySelectorAll('#dli-chart canvas').length > 0"))
            self.assertRegex(text("dli24"), r"^(≥ )?\d+\.\d\d$")
            # A day's view from cold on a phone: no sideways scrolling, at most 1 MB, nothing from elsewhere.
            browser.execute_cdp_cmd("Network.clearBrowserCache", {})
            browser.set_window_size(390, 800)
            day = stamp(self.first_day + 86400)[:10]
            browser.get(f"{base}/?from={day}+00:00:00&to={day}+23:59:59.999")
            WebDriverWait(browser, 10).until(lambda _: js("return document.querySelectorAll('#daily > div').length") == 20)
            self.assertLessEqual(js("return document.documentElement.scrollWidth"), js("return window.innerWidth"))
            self.assertLessEqual(js("return performance.getEntries().reduce((n, e) => n + (e.transferSize || 0), 0)"), 1e6)
            sent = {u for e in browser.get_log("performance") if '"Network.requestWillBeSent"' in e["message"]
                    for u in [json.loads(e["message"])["message"]["params"]["request"]["url"]]
                    if u.split(":")[0] in ("http", "https", "ws", "wss")}
            self.assertTrue(sent and all(u.startswith(base + "/") for u in sent), sent)
        finally:
            browser.quit()


try:
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # the browser's tests skip without it
    WebDriverWait = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--browser", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[parser.prog] + rest, verbosity=2)
