#!/usr/bin/env python3
"""light-test-mqtt against a real broker: Debian's mosquitto on loopback ports
picked here, with a password file and a TLS listener, started, stopped and
restarted by the test. A subscriber plays Home Assistant.

The companion follows log files that the test writes in the tool's own words,
and in one case the real tool's log, on the simulated sensor. With --root, the
companion is the one installed in that root (a Debian 13 system: its Python
and its paho), run there with chroot.

  mqtt_test.py --companion FILE --version V [--build BUILD_DIR] [--root DIR]
"""

import argparse
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

failures = []
checks = [0]
STATE, AVAILABILITY = "test/readings/illuminance", "test/readings/availability"


def check(ok, what):
    checks[0] += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool_line(message, level="info", source="light_test.cc:14", offset=0.0):
    now = time.time() + offset
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now))
    stamp += f".{int(now * 1000) % 1000:03d}"
    return f"[{stamp}] [log] [{level}] [{source}] {message}\n"


def reading(value, offset=0.0):
    return tool_line(f"current illuminance: {value}", offset=offset)


OPENED = tool_line("Open /dev/i2c-0 succeeded.", source="illuminance.cc:40")
FAILED = tool_line("Read /dev/i2c-0 at 0x23 failed: Remote I/O error", "error")


class Broker:
    """mosquitto with a password file, a plain and a TLS listener."""

    def __init__(self, root):
        self.port, self.tls_port = free_port(), free_port()
        passwords, ssl = os.path.join(root, "passwords"), os.path.join(root, "ssl")
        for user, password in (("board", "s3cret-Pa55"), ("ha", "ha-pass"), ("attic", "a-Pa55")):
            create = ["-c"] if user == "board" else []
            subprocess.run(["mosquitto_passwd", "-b", *create, passwords, user, password],
                           check=True)
        os.makedirs(ssl)
        openssl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
        for name in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    f"/CN=test {name}", "-keyout", f"{ssl}/{name}.key",
                    "-out", f"{ssl}/{name}.crt")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                "-keyout", f"{ssl}/server.key", "-out", f"{ssl}/server.csr")
        with open(f"{ssl}/san", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", f"{ssl}/server.csr", "-days", "2", "-CA", f"{ssl}/ca.crt",
                "-CAkey", f"{ssl}/ca.key", "-CAcreateserial", "-extfile", f"{ssl}/san",
                "-out", f"{ssl}/server.crt")
        self.ca, self.other_ca = f"{ssl}/ca.crt", f"{ssl}/other-ca.crt"
        self.config = os.path.join(root, "mosquitto.conf")
        self.log = os.path.join(root, "mosquitto.log")
        with open(self.config, "w") as f:
            # As root, mosquitto would become the user mosquitto, who cannot read here.
            f.write(("user root\n" if os.geteuid() == 0 else "") +
                    "per_listener_settings false\nallow_anonymous false\n"
                    f"password_file {passwords}\n"
                    f"persistence false\nlog_dest file {self.log}\nlog_type all\n"
                    f"listener {self.port} 127.0.0.1\nlistener {self.tls_port} 127.0.0.1\n"
                    f"cafile {self.ca}\ncertfile {ssl}/server.crt\nkeyfile {ssl}/server.key\n")

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self._answers, 10):
            sys.exit(f"mosquitto did not start: see {self.log}")

    def _answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def refusals(self):
        """The times (whole seconds) of the connections refused for their user
        name or password."""
        with open(self.log, errors="replace") as f:
            return [int(line.split(":")[0]) for line in f
                    if line.rstrip().endswith("disconnected, not authorised.")]


class HomeAssistant:
    """A subscriber to everything, as Home Assistant's MQTT integration is."""

    def __init__(self, port):
        self.messages = []  # (monotonic time, topic, payload, retained)
        self.lock = threading.Lock()
        version2 = getattr(mqtt, "CallbackAPIVersion", None)
        self.client = mqtt.Client(version2.VERSION2) if version2 else mqtt.Client()
        self.client.username_pw_set("ha", "ha-pass")
        self.client.on_connect = lambda client, *_: client.subscribe("#", qos=1)
        self.client.on_message = self._message
        self.client.reconnect_delay_set(1, 1)
        self.client.connect_async("127.0.0.1", port)
        self.client.loop_start()
        wait_for(self.client.is_connected, 10)

    def _message(self, client, userdata, m):
        with self.lock:
            self.messages.append((time.monotonic(), m.topic, m.payload.decode(), bool(m.retain)))

    def mark(self):
        with self.lock:
            return len(self.messages)

    def since(self, mark, topic=None):
        with self.lock:
            return [m for m in self.messages[mark:] if topic is None or m[1] == topic]

    def values(self, mark, topic):
        return [m[2] for m in self.since(mark, topic)]

    def wait(self, mark, topic, payloads, seconds):
        """Waits until the topic got these payloads after mark, in order; the
        time the last came, or None."""
        if wait_for(lambda: self.values(mark, topic)[:len(payloads)] == payloads, seconds):
            return self.since(mark, topic)[len(payloads) - 1][0]
        return None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Companion:
    """One light-test-mqtt process, with its own settings and log."""

    def __init__(self, t, name, settings, log_text=""):
        self.t, self.name, self.password = t, name, settings.get("password")
        self.dir = os.path.join(t.root, name)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "light_test.log")
        self.config = os.path.join(self.dir, "mqtt.conf")
        with open(self.config, "w") as f:
            f.write("".join(f"{key} = {value}\n" for key, value in settings.items()))
        self.write(log_text)
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.process = None

    def start(self, prefix=()):
        # light_chart: the build's, or the one installed in the root.
        chart = [] if self.t.args.root else ["--light-chart", os.path.join(self.t.args.build, "light_chart")]
        self.process = subprocess.Popen(
            [*prefix, *self.t.command, "--config", self.t.inside(self.config),
             "--log", self.t.inside(self.log), "--archive", self.t.inside(self.dir + "/archive"),
             *chart], stdout=self.out, stderr=subprocess.STDOUT)
        return self

    def write(self, text, mode="a"):
        with open(self.log, mode) as f:
            f.write(text)

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=10)


class Test:
    def __init__(self, args, root):
        self.args, self.root, self.command = args, root, args.companion_command
        self.broker = Broker(root)
        self.broker.start()
        self.ha = HomeAssistant(self.broker.port)
        self.companions = []
        with open(os.path.join(args.root or "/", "etc/machine-id")) as f:
            machine_id = f.read().strip().encode()
        board = hmac.new(machine_id, b"light-test-mqtt", hashlib.sha256).hexdigest()[:16]
        self.node = f"light-test-{board}"
        self.config_topic = f"homeassistant/sensor/{self.node}/illuminance/config"

    def inside(self, path):
        """A path as the companion sees it."""
        return "/" + os.path.relpath(path, self.args.root) if self.args.root else path

    def companion(self, name, settings=None, log_text="", port=None):
        settings = dict({"host": "localhost", "port": port or self.broker.port,
                         "username": "board", "password": "s3cret-Pa55",
                         "base_topic": f"test/{name}"}, **(settings or {}))
        self.companions.append(Companion(self, name, settings, log_text))
        return self.companions[-1]


def no_password(companion):
    check(companion.password not in companion.output(),
          f"{companion.name}: the password is in no line")


def case_discovery_and_readings(t):
    """The discovery config; the latest reading at start (30 s old: offline);
    each new reading once, in order, as logged; numbers of other lines never."""
    c = t.companion("readings", log_text=tool_line("Open /dev/i2c-0 succeeded.", offset=-31)
                    + reading("12.34", offset=-30))
    mark = t.ha.mark()
    c.start()
    wait_for(lambda: t.ha.since(mark, t.config_topic), 10)
    configs = t.ha.since(mark, t.config_topic)
    version = t.args.version
    check(configs and json.loads(configs[0][2]) == {
        "name": "Illuminance", "unique_id": f"{t.node}-illuminance",
        "device_class": "illuminance", "unit_of_measurement": "lx", "state_class": "measurement",
        "suggested_display_precision": 2, "expire_after": 30, "state_topic": STATE,
        "availability_topic": AVAILABILITY,
        "payload_available": "online", "payload_not_available": "offline",
        "device": {"identifiers": [t.node], "name": socket.gethostname(),
                   "manufacturer": "light-test", "sw_version": version,
                   "model": "Ambient light sensor (BH1750 command set)"},
        "origin": {"name": "light-test-mqtt", "sw_version": version}},
          f"discovery payload: {configs[0][2] if configs else None}")
    check(wait_for(lambda: t.ha.values(mark, STATE) == ["12.34"], 5)
          and t.ha.values(mark, AVAILABILITY) == ["offline"],
          "at start: the latest reading, 30 s old, published, availability offline")
    late = HomeAssistant(t.broker.port)  # a second Home Assistant, connecting now
    retained = lambda: {m[1]: m[2] for m in late.since(0) if m[3]}
    check(wait_for(lambda: retained().get(AVAILABILITY) == "offline"
                   and t.config_topic in retained(), 5), "availability and discovery are retained")
    late.close()

    mark = t.ha.mark()
    written = time.monotonic()
    c.write(tool_line("Measuring range widened for bright light: up to 121556.85 lx.")
            + reading("54612.50")
            + "[2026-12-12 10:00:00.000] [info] [light_test.cc:14] current illuminance: 99.00\n"
            + tool_line("Sensor at 0x23 on /dev/i2c-0 is back after 4.3 s.")
            + tool_line("Light beyond the measuring range: at least 121556.85 lx.")
            + reading("121556.85") + "garbage 77.00\n" + reading("0.00") + reading("3.10")
            + tool_line("Measuring range narrowed for the dark: up to 7417.84 lx.")
            + reading("0.11") + reading("1215568.50"))
    values = ["54612.50", "121556.85", "0.00", "3.10", "0.11", "1215568.50"]
    came = t.ha.wait(mark, STATE, values, 5)
    check(came is not None and came - written < 5, "new readings published within 5 s, as logged")
    time.sleep(1)
    check(t.ha.values(mark, STATE) == values and t.ha.values(mark, AVAILABILITY) == ["online"],
          f"each once, in order, nothing else; online: {t.ha.since(mark)}")
    return c


def case_failed_reading(t, c):
    """An error line and its 0.00: offline within 3 s, no 0.00; the next good
    reading: its value, then online, within 3 s. Another error line with 0.00,
    then 0.00 without one: darkness, published."""
    mark = t.ha.mark()
    written = time.monotonic()
    c.write(FAILED + reading("0.00"))
    came = t.ha.wait(mark, AVAILABILITY, ["offline"], 3)
    check(came is not None and came - written <= 3, "a failed reading: offline within 3 s")
    c.write(FAILED + reading("0.00"))
    time.sleep(1.5)
    check(t.ha.values(mark, STATE) == [], "a failed reading's 0.00 is not published")
    mark = t.ha.mark()
    written = time.monotonic()
    c.write(reading("7.25"))
    came = t.ha.wait(mark, AVAILABILITY, ["online"], 3)
    first = [m[1:3] for m in t.ha.since(mark)][:2]
    check(came is not None and came - written <= 3
          and first == [(STATE, "7.25"), (AVAILABILITY, "online")],
          "the next good reading: its value, then online, within 3 s")


def case_home_assistant_restarts(t, c):
    """'online' on homeassistant/status: discovery, availability and the latest
    state again within 5 s."""
    c.write(reading("10.50"))
    time.sleep(1)
    mark = t.ha.mark()
    t.ha.client.publish("homeassistant/status", "online", qos=1)
    wanted = {(t.config_topic, True), (AVAILABILITY, "online"), (STATE, "10.50")}
    got = lambda: {(m[1], True if m[1] == t.config_topic else m[2]) for m in t.ha.since(mark)}
    check(wait_for(lambda: wanted <= got(), 5),
          f"Home Assistant restarted: all again: {t.ha.since(mark)}")


def case_rotation_and_torn_tail(t, c):
    """The tool's rotation (x.log to x.1.log, a new x.log) loses no reading
    around it; a cut line and a power cut's NULs publish nothing, and what the
    tool writes after cutting them back is read."""
    mark = t.ha.mark()
    c.write(reading("20.00") + reading("21.00"))
    os.rename(c.log, c.log[:-4] + ".1.log")
    c.write(reading("22.00"), mode="w")
    c.write(reading("23.00"))
    check(t.ha.wait(mark, STATE, ["20.00", "21.00", "22.00", "23.00"], 5) is not None,
          f"rotation: every reading around it, in order: {t.ha.values(mark, STATE)}")
    mark = t.ha.mark()
    whole = os.path.getsize(c.log)
    c.write(reading("24.00")[:-4] + "\0" * 4096)  # cut in the middle of its value, then NULs
    time.sleep(1.5)
    check(t.ha.values(mark, STATE) == [], "a line cut short and NULs: nothing published")
    os.truncate(c.log, whole)  # as the tool does at its next start
    c.write(OPENED + reading("25.00"))
    check(t.ha.wait(mark, STATE, ["25.00"], 5) is not None
          and t.ha.values(mark, STATE) == ["25.00"],
          f"after the cut: the new reading only: {t.ha.values(mark, STATE)}")


def case_tool_stops(t, c):
    """No reading: offline within 10 s of the last; online within 3 s of the next."""
    mark = t.ha.mark()
    last = time.monotonic()
    c.write(reading("8.00"))
    came = t.ha.wait(mark, AVAILABILITY, ["offline"], 12)
    check(came is not None and 4 <= came - last <= 10,
          f"the tool stopped: offline {came - last if came else 'never'} s after the last reading")
    mark = t.ha.mark()
    written = time.monotonic()
    c.write(OPENED + reading("9.00"))
    came = t.ha.wait(mark, AVAILABILITY, ["online"], 3)
    check(came is not None and came - written <= 3, "started again: online within 3 s")


def case_broker_restarts(t, c):
    """Broker away: one line when lost, one when back; back within 30 s with
    availability and discovery; never an older reading after a newer one."""
    mark, before = t.ha.mark(), c.output()
    t.broker.stop()
    for value in range(30, 36):
        c.write(reading(f"{value}.00"))
        time.sleep(1)
    t.broker.start()
    back = time.monotonic()
    for value in range(36, 40):
        c.write(reading(f"{value}.00"))
        time.sleep(0.5)
    wanted = {t.config_topic, AVAILABILITY}
    left = 30 - (time.monotonic() - back)
    check(wait_for(lambda: wanted <= {m[1] for m in t.ha.since(mark)}, left),
          "broker back: availability and discovery again within 30 s")
    c.write(reading("40.00"))
    check(wait_for(lambda: "40.00" in t.ha.values(mark, STATE), 5), "readings published again")
    values = [float(v) for v in t.ha.values(mark, STATE)]
    check(values == sorted(set(values)), f"in order, none twice: {values}")
    said = c.output()[len(before):]
    check(said.startswith("Lost the connection") and said.count("\nConnected to") == 1
          and said.count("\n") == 2, f"one line when lost, one when back: {said!r}")


def case_stopped_and_killed(t, c):
    """SIGTERM: offline within 5 s and status 0; SIGKILL: the broker's will."""
    c.write(reading("50.00"))
    check(wait_for(lambda: t.ha.values(0, AVAILABILITY)[-1:] == ["online"], 3),
          "online before the stop")
    mark = t.ha.mark()
    stopped = time.monotonic()
    status = c.stop()
    came = t.ha.wait(mark, AVAILABILITY, ["offline"], 5)
    check(status == 0 and came is not None and came - stopped <= 5,
          f"SIGTERM: offline within 5 s, status {status}")
    c.start()
    c.write(reading("51.00"))
    check(t.ha.wait(mark, AVAILABILITY, ["offline", "online"], 5) is not None,
          "started again: online")
    mark = t.ha.mark()
    killed = time.monotonic()
    c.stop(signal.SIGKILL)
    came = t.ha.wait(mark, AVAILABILITY, ["offline"], 5)
    check(came is not None and came - killed <= 5, "SIGKILL: the will says offline")
    no_password(c)


def case_unique_id(t):
    """Another base topic and another host name: the same unique id."""
    if os.geteuid() != 0:
        print("skip: another host name needs root (a UTS namespace)")
        return
    c = t.companion("renamed", {"base_topic": "elsewhere/board"}, log_text=reading("1.00"))
    mark = t.ha.mark()
    c.start(prefix=["unshare", "--uts", "sh", "-c", 'hostname renamed-board && exec "$0" "$@"'])
    wait_for(lambda: t.ha.since(mark, t.config_topic), 10)
    config = json.loads((t.ha.since(mark, t.config_topic) or [(0, 0, "{}")])[-1][2])
    check(config.get("unique_id") == f"{t.node}-illuminance"
          and config.get("device", {}).get("name") == "renamed-board"
          and config.get("state_topic") == "elsewhere/board/illuminance",
          f"another host name and base topic, the same unique id: {config}")
    c.stop()


def case_tls(t):
    """TLS with the broker's certificate checked: it connects with the right
    CA; with another CA it says so in one line."""
    port = t.broker.tls_port
    good = t.companion("tls", {"ca_file": t.inside(t.broker.ca)}, reading("5.00"), port)
    bad = t.companion("tls-other-ca", {"ca_file": t.inside(t.broker.other_ca)}, port=port)
    good.start(), bad.start()
    check(wait_for(lambda: "5.00" in t.ha.values(0, "test/tls/illuminance"), 10),
          "TLS: connected, the reading published")
    check(wait_for(lambda: "TLS check" in bad.output(), 10) and bad.output().count("\n") == 2,
          f"TLS with another CA: one line: {bad.output()!r}")
    good.stop(), bad.stop()


def start_refused(t):
    """Started first, checked last: a wrong password, and no broker at all."""
    t.nobody_port = free_port()
    return (t.companion("wrong-password", {"username": "attic", "password": "wrong-Pa55"}).start(),
            t.companion("no-broker", {"port": t.nobody_port}).start())


def case_refused(t, wrong, nobody):
    """A wrong password: one clear line, a try every 10 s for ever. No broker:
    one line saying where it looked and which file to edit."""
    wait_for(lambda: len(t.broker.refusals()) >= 3, 25)
    said = wrong.output().splitlines()
    check(len(said) == 2 and "refused the user name or password" in said[1]
          and t.inside(wrong.config) in said[1], f"wrong password: one clear line: {said}")
    tries = t.broker.refusals()
    check(len(tries) >= 3 and all(b - a >= 9 for a, b in zip(tries, tries[1:])),
          f"wrong password: tried at {tries} (one every 10 s, never giving up)")
    said = nobody.output().splitlines()
    check(len(said) == 2 and f"No MQTT broker answers at localhost:{t.nobody_port}" in said[1]
          and t.inside(nobody.config) in said[1],
          f"no broker: one line, where and which file: {said}")
    for c in (wrong, nobody):
        no_password(c)
        c.stop()


def case_bad_configuration(t):
    """One line naming the file and the line, status 78, never a value."""
    table = [("host = a\nfoo = s3cret-Pa55\n", "line 2: unknown key 'foo'"),
             ("# comment\n\ns3cret-Pa55\n", "line 3: not a 'key = value' line"),
             ("port = 99999\n", "line 1: the port is a number from 1 to 65535"),
             ("password = s3cret-Pa55\n", "line 1: a password needs a username"),
             ("base_topic = a/+/b\n", "line 1: 'base_topic' is a topic"),
             ("host = a\nhost = b\n", "line 2: 'host' is set already on line 1")]
    for number, (text, expected) in enumerate(table):
        c = Companion(t, f"bad-config-{number}", {})
        with open(c.config, "w") as f:
            f.write(text)
        status = c.start().process.wait(timeout=10)
        said = c.output().splitlines()
        check(status == 78 and len(said) == 1
              and said[0].startswith(f"{t.inside(c.config)}, {expected}")
              and "s3cret" not in said[0], f"bad configuration {text!r}: {status} {said}")


def case_plants(t):
    """The light for plants: two entities of the board's device, discovered and
    retained; their state light_chart --dli's JSON: yesterday's two hours of
    10000 lx are 1.33 mol/m²/d, a lower bound, and 2 h of day."""
    midnight = time.mktime(time.localtime()[:3] + (0, 0, 0, 0, 0, -1))
    yesterday = midnight - 86400 + 10 * 3600 - time.time()
    log = tool_line("Open /dev/i2c-0 succeeded.", offset=yesterday - 1)
    log += "".join(reading("10000.00", offset=yesterday + i) for i in range(7200))
    c = t.companion("plants", log_text=log)
    os.makedirs(os.path.join(c.dir, "archive"))  # as the package leaves it before the first run
    mark = t.ha.mark()
    c.start()
    topics = {key: f"homeassistant/sensor/{t.node}/{key}/config" for key in ("dli_24h", "dli_yesterday")}
    wait_for(lambda: all(t.ha.since(mark, topic) for topic in topics.values()), 10)
    for key, window, name in (("dli_24h", "last_24h", "last 24 h"), ("dli_yesterday", "yesterday", "yesterday")):
        config = json.loads((t.ha.since(mark, topics[key]) or [(0, 0, "{}", 0)])[0][2])
        check(config.get("unique_id") == f"{t.node}-{key.replace('_', '-')}"
              and config.get("name") == f"Daily light integral, {name}"
              and config.get("state_topic") == "test/plants/plants"
              and config.get("value_template") == "{{ value_json.%s.dli }}" % window
              and config.get("unit_of_measurement") == "mol/(m²·d)"
              and config.get("device", {}).get("identifiers") == [t.node], f"{key}: discovered: {config}")
    late = HomeAssistant(t.broker.port)
    check(wait_for(lambda: set(topics.values()) <= {m[1] for m in late.since(0) if m[3]}, 5),
          "the two discoveries are retained")
    late.close()
    check(wait_for(lambda: t.ha.values(mark, "test/plants/plants"), 10), "the light for plants sent")
    sent = json.loads((t.ha.values(mark, "test/plants/plants") or ["{}"])[0])
    check(sent.get("yesterday", {}).get("dli") == 1.33 and sent["yesterday"]["lower_bound"]
          and sent["yesterday"]["day_length"] == "2:00" and "dli" in sent.get("last_24h", {}),
          f"yesterday's DLI and day length as light_chart counts them: {sent}")
    # Home Assistant restarts while the tool logs a reading a second (each
    # reading sends the state anyway): the light for plants is sent again.
    mark = t.ha.mark()
    t.ha.client.publish("homeassistant/status", "online", qos=1)
    deadline = time.monotonic() + 5
    while not t.ha.values(mark, "test/plants/plants") and time.monotonic() < deadline:
        c.write(reading("5.00"))
        time.sleep(0.3)
    again = [json.loads(v) for v in t.ha.values(mark, "test/plants/plants")]
    check(again and again[0]["yesterday"] == sent["yesterday"] and "5.00" in t.ha.values(mark, "test/plants/illuminance"),
          f"Home Assistant restarted while readings come: the light for plants again: {again}")
    check(c.output().count("\n") == 2, f"nothing said of it: {c.output()!r}")
    c.stop()


def case_several_sensors(t):
    """A board with several sensors: each further one its own entity of the
    board's device, by its name, its readings and failures its own; the first
    keeps its entity and topics; a sensor added later is found."""
    c = t.companion("several", log_text=reading("1.00"))
    base = "test/several"
    for folder, text in (("canopy", reading("2.00")), ("old", reading("3.00"))):
        os.makedirs(os.path.join(c.dir, folder))
        with open(os.path.join(c.dir, folder, "light_test.log"), "w") as f:
            f.write(text)
    with open(os.path.join(c.dir, "sensors"), "w") as f:
        f.write("i2c1-23 .\ncanopy canopy\n")
    mark = t.ha.mark()
    c.start()
    topic = f"homeassistant/sensor/{t.node}/illuminance-canopy/config"
    check(wait_for(lambda: t.ha.since(mark, topic) and t.ha.since(
        mark, f"homeassistant/sensor/{t.node}/illuminance-old/config"), 10),
          f"a discovery for each further sensor: {t.ha.since(mark)}")
    config = json.loads(t.ha.since(mark, topic)[0][2])
    check(config["name"] == "Illuminance canopy"
          and config["unique_id"] == f"{t.node}-illuminance-canopy"
          and config["state_topic"] == f"{base}/canopy/illuminance"
          and config["availability_topic"] == f"{base}/canopy/availability"
          and config["device"]["identifiers"] == [t.node], f"canopy's discovery: {config}")
    check(t.ha.since(mark, t.config_topic), "the first sensor keeps its discovery")
    mark = t.ha.mark()
    with open(os.path.join(c.dir, "canopy", "light_test.log"), "a") as f:
        f.write(reading("20.00") + FAILED + reading("0.00"))
    c.write(reading("10.00"))
    check(wait_for(lambda: t.ha.values(mark, f"{base}/canopy/availability")[-1:] == ["offline"]
                   and t.ha.values(mark, f"{base}/illuminance") == ["10.00"], 5),
          f"each its own readings and failures: {t.ha.since(mark)}")
    check(t.ha.values(mark, f"{base}/canopy/illuminance") == ["20.00"]
          and "offline" not in t.ha.values(mark, f"{base}/availability"),
          f"canopy's failure is canopy's alone: {t.ha.since(mark)}")
    c.stop()


def case_real_tool(t):
    """The real tool on the simulated sensor: its readings arrive as logged;
    its sensor off the bus: offline and no 0.00; back: online."""
    if not t.args.build:
        print("skip the real tool: no build given")
        return
    bin_dir = os.path.join(t.root, "tool", "bin")
    os.makedirs(bin_dir)
    tool = shutil.copy(os.path.join(t.args.build, "light_test"), bin_dir)
    c = t.companion("real")
    c.log = os.path.join(bin_dir, "logs", "light_test.log")
    mark = t.ha.mark()
    c.start()
    wait_for(lambda: "Connected to" in c.output(), 10)
    runner = os.path.join(t.args.build, "tests", "sensor_runner")
    subprocess.run(["timeout", "9", runner, "--count", "300", "--unplug", "3:6", "--", tool],
                   stdout=subprocess.DEVNULL)
    time.sleep(1)
    values, failed = [], False
    with open(c.log) as f:
        for line in f:
            if "current illuminance: " in line and not failed:
                values.append(line.split()[-1])
            failed = " failed: " in line
    published = t.ha.values(mark, "test/real/illuminance")
    check(published == values and "250.00" in values and "0.00" not in published,
          f"the tool's readings as logged, its failed ones not: {published} / {values}")
    availability = t.ha.values(mark, "test/real/availability")
    check(availability[:4] == ["offline", "online", "offline", "online"],
          f"sensor off the bus: offline, back: online: {availability}")
    c.stop()


def run(args, root):
    t = Test(args, root)
    try:
        refused = start_refused(t)
        case_bad_configuration(t)
        c = case_discovery_and_readings(t)
        case_failed_reading(t, c)
        case_home_assistant_restarts(t, c)
        case_rotation_and_torn_tail(t, c)
        case_tool_stops(t, c)
        case_tls(t)
        case_unique_id(t)
        case_plants(t)
        case_several_sensors(t)
        case_real_tool(t)
        case_refused(t, *refused)
        case_broker_restarts(t, c)
        case_stopped_and_killed(t, c)
    finally:
        for c in t.companions:
            if c.process and c.process.poll() is None:
                c.stop(signal.SIGKILL)
        t.ha.close()
        t.broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--companion", required=True, help="the script, as the package installs it")
    parser.add_argument("--version", required=True, help="the version it says it is")
    parser.add_argument("--build", help="a build directory: the real tool on the simulated sensor")
    parser.add_argument("--root", help="a system root holding the companion, run there with chroot")
    args = parser.parse_args()
    python = ["/usr/bin/python3", args.companion]
    if args.root:
        args.root = os.path.abspath(args.root)
        args.companion_command = ["chroot", args.root] + python
    else:
        args.companion_command = python
    inside = os.path.join(args.root, "tmp") if args.root else None
    root = tempfile.mkdtemp(prefix="light-mqtt.", dir=inside)
    os.chmod(root, 0o755)
    started = time.monotonic()
    try:
        run(args, root)
    finally:
        if failures:
            print("kept for a look:", root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"mqtt test: {checks[0] - len(failures)} passed, {len(failures)} failed "
          f"in {time.monotonic() - started:.0f} s", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
