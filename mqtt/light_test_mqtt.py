#!/usr/bin/python3
"""light-test-mqtt: the light_test tool's readings on MQTT, for Home Assistant.

Follows the tool's log file as mtail does, and publishes each reading to an
MQTT broker with Home Assistant's discovery, so that the sensor appears there
with nothing to configure. A reading that failed is never published: the
sensor is shown unavailable instead, as it is while the tool does not measure.
The tool itself is not touched.

On a board with several sensors, each further one (its log in a folder of
its own beside the first's) is an illuminance entity of its own of the same
device, named by the sensor; the first keeps the entity it always had.

The daily light integral (DLI) of the last 24 hours and of yesterday, and
their day lengths, as light_chart --dli gives them from the archive and the
logs, are two more sensors of the same device, sent every 5 minutes.

  light-test-mqtt [--config FILE] [--log FILE] [--archive DIR] [--light-chart FILE]
"""

import argparse
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

import paho.mqtt.client as mqtt

VERSION = "@PROJECT_VERSION@"
CONFIG_FILE = "/etc/light-test/mqtt.conf"
LOG_FILE = "/opt/light-test/bin/logs/light_test.log"
ARCHIVE = "/var/lib/light-test/archive"
LIGHT_CHART = "/usr/bin/light_chart"
KEYS = ("host", "port", "username", "password", "ca_file", "discovery_prefix", "base_topic")
# The exit status for a configuration that cannot be used (sysexits' EX_CONFIG):
# the unit does not restart on it.
EXIT_CONFIG = 78

# The tool logs a reading a second (a cycle that widens the range or wakes
# the sensor takes 1.3 s): five seconds without one, and it is not measuring.
STALE_S = 5.0
# How often the log is looked at, and the network waited on, at most.
POLL_S = 0.5
# After a broker refused the connection, and between tries that fail; the
# first try after a lost connection comes sooner.
RETRY_S = 10.0
FIRST_RETRY_S = 1.0
# Home Assistant sets an entity up after its discovery config arrives: a state
# sent at once could come before it listens.
STATE_AFTER_DISCOVERY_S = 1.0
# How much of the log's end is read at start for the latest reading.
TAIL_BYTES = 65536
KEEPALIVE_S = 30
EXPIRE_AFTER_S = 30
# The light for plants: asked of light_chart this often; a value older than
# three times that is not shown.
PLANTS_EVERY_S = 300.0
PLANTS_EXPIRE_AFTER_S = 900
# Home Assistant's entities for plants: (key, name, light_chart's window).
PLANTS = (("dli_24h", "Daily light integral, last 24 h", "last_24h"),
          ("dli_yesterday", "Daily light integral, yesterday", "yesterday"))

# A line of the tool's file log: "[time] [log] [level] [file.cc:N] message".
LINE = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\] \[log\] \[([a-z]+)\] "
                  r"\[[^\[\]]+:\d+\] (.*)")
READING = re.compile(r"current illuminance: (\d+\.\d\d)")
TOPIC_LEVEL = re.compile(r"[^+#\x00]+")


def say(text):
    print(text, flush=True)


def complain(text):
    print(text, file=sys.stderr, flush=True)


# Configuration ---------------------------------------------------------------


def parse_config(text, path):
    """The settings in a configuration file's text, as (settings, None), or
    (None, error) with one line naming the file and the line. A value is never
    part of an error: it may be the password."""
    settings, where = {}, {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, value = (part.strip() for part in line.partition("="))
        at = f"{path}, line {number}"
        if not equals or not re.fullmatch(r"[A-Za-z0-9_.-]+", key):
            return None, f"{at}: not a 'key = value' line"
        if key not in KEYS:
            return None, f"{at}: unknown key '{key}' (known: {', '.join(KEYS)})"
        if key in settings:
            return None, f"{at}: '{key}' is set already on line {where[key]}"
        if not value:
            return None, f"{at}: '{key}' has no value"
        if key == "port" and not (value.isdigit() and 1 <= int(value) <= 65535):
            return None, f"{at}: the port is a number from 1 to 65535"
        topic = key in ("discovery_prefix", "base_topic")
        if topic and not all(TOPIC_LEVEL.fullmatch(level) for level in value.split("/")):
            return None, f"{at}: '{key}' is a topic: no '+', '#' or empty level"
        settings[key], where[key] = value, number
    if "password" in settings and "username" not in settings:
        return None, f"{path}, line {where['password']}: a password needs a username"
    return settings, None


def read_config(path, hostname):
    """The settings of the file at path with their defaults, or (None, error)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except FileNotFoundError:
        text = ""
    except OSError as error:
        return None, f"{path}: cannot be read: {error.strerror}"
    settings, error = parse_config(text, path)
    if error:
        return None, error
    if "ca_file" in settings and not os.access(settings["ca_file"], os.R_OK):
        return None, f"{path}: ca_file {settings['ca_file']} cannot be read"
    settings.setdefault("host", "localhost")
    settings["port"] = int(settings.get("port", 8883 if "ca_file" in settings else 1883))
    settings.setdefault("discovery_prefix", "homeassistant")
    settings.setdefault("base_topic", f"light-test/{hostname}")
    return settings, None


# What Home Assistant is told -------------------------------------------------


def board_id(machine_id):
    """This board's id for Home Assistant: from its machine id, which stays
    through a new host name, without giving the machine id itself away."""
    return hmac.new(machine_id.encode(), b"light-test-mqtt", hashlib.sha256).hexdigest()[:16]


class Topics:
    def __init__(self, settings, hostname, machine_id):
        base, prefix = settings["base_topic"], settings["discovery_prefix"]
        self.node = f"light-test-{board_id(machine_id)}"
        self.state = f"{base}/illuminance"
        self.availability = f"{base}/availability"
        self.ha_status = f"{prefix}/status"
        self.discovery = f"{prefix}/sensor/{self.node}/illuminance/config"
        self.plants = f"{base}/plants"
        device = {
            "identifiers": [self.node],
            "name": hostname,
            "manufacturer": "light-test",
            "model": "Ambient light sensor (BH1750 command set)",
            "sw_version": VERSION,
        }
        origin = {"name": "light-test-mqtt", "sw_version": VERSION}
        # One message of light_chart's JSON for both: each entity takes its
        # window's DLI as its state, and the rest (a lower bound or not, the
        # day length) as its attributes.
        self.plant_discovery = [
            (f"{prefix}/sensor/{self.node}/{key}/config", json.dumps({
                "name": name,
                "unique_id": f"{self.node}-{key.replace('_', '-')}",
                "unit_of_measurement": "mol/(m²·d)",
                "state_class": "measurement",
                "icon": "mdi:sprout",
                "suggested_display_precision": 2,
                "expire_after": PLANTS_EXPIRE_AFTER_S,
                "state_topic": self.plants,
                "value_template": "{{ value_json.%s.dli }}" % window,
                "json_attributes_topic": self.plants,
                "json_attributes_template": "{{ value_json.%s | tojson }}" % window,
                "device": device,
                "origin": origin,
            }, sort_keys=True)) for key, name, window in PLANTS]
        self.prefix, self.base, self.device, self.origin = prefix, base, device, origin
        self.discovery_payload = json.dumps(
            {
                "name": "Illuminance",
                "unique_id": f"{self.node}-illuminance",
                "device_class": "illuminance",
                "unit_of_measurement": "lx",
                "state_class": "measurement",
                "suggested_display_precision": 2,
                # A reading comes every second while the sensor is available:
                # a value older than this is not shown as the light, whatever
                # became of this companion.
                "expire_after": EXPIRE_AFTER_S,
                "state_topic": self.state,
                "availability_topic": self.availability,
                "payload_available": "online",
                "payload_not_available": "offline",
                "device": device,
                "origin": origin,
            },
            sort_keys=True,
        )


    def sensor(self, name):
        """A further sensor's topics and discovery: its own entity of the
        board's device, named by the sensor, unavailable on its own."""
        key = re.sub(r"[^A-Za-z0-9_-]", "_", name)
        state = f"{self.base}/{name}/illuminance"
        availability = f"{self.base}/{name}/availability"
        discovery = f"{self.prefix}/sensor/{self.node}/illuminance-{key}/config"
        payload = json.dumps({
            "name": f"Illuminance {name}",
            "unique_id": f"{self.node}-illuminance-{name}",
            "device_class": "illuminance",
            "unit_of_measurement": "lx",
            "state_class": "measurement",
            "suggested_display_precision": 2,
            # The board's availability says whether this companion runs; a
            # value older than this is not shown either way.
            "expire_after": EXPIRE_AFTER_S,
            "state_topic": state,
            "availability_topic": availability,
            "payload_available": "online",
            "payload_not_available": "offline",
            "device": self.device,
            "origin": self.origin,
        }, sort_keys=True)
        return state, availability, discovery, payload


# The tool's log --------------------------------------------------------------


def further_sensors(logs):
    """The sensors beside the first whose logs are in logs: (name, log file),
    by the names the tool wrote in its "sensors" file ("NAME FOLDER", "." for
    the first), then any folder of a sensor it no longer measures."""
    found, folders = [], set()
    try:
        with open(os.path.join(logs, "sensors"), encoding="utf-8", errors="replace") as file:
            for line in file:
                words = line.split()
                if len(words) == 2 and words[1] != ".":
                    found.append((words[0], words[1]))
                    folders.add(words[1])
    except OSError:
        pass
    try:
        earlier = sorted(entry for entry in os.listdir(logs) if entry not in folders
                         and os.path.isfile(os.path.join(logs, entry, "light_test.log")))
    except OSError:
        earlier = []
    found += [(folder, folder) for folder in earlier]
    # A sensor named but never found has no log yet.
    return [(name, os.path.join(logs, folder, "light_test.log")) for name, folder in found
            if re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,31}", name) and "/" not in folder
            and folder != ".." and os.path.isfile(os.path.join(logs, folder, "light_test.log"))]


def classify(line):
    """("reading", time, value) for a reading, ("failed", time, None) for the
    error line of a reading that failed, ("opened", ...) for a start of the
    tool, ("other", ...) for its other lines; None for what is not a whole line
    of the tool's file log (cut short, foreign, or after a power cut's NULs)."""
    match = LINE.fullmatch(line.rpartition("\0")[2])
    if not match:
        return None
    stamp, millis, level, message = match.groups()
    reading = READING.fullmatch(message)
    if reading:
        return "reading", (stamp, millis), reading.group(1)
    if level == "error" and message.startswith("Read ") and " failed: " in message:
        return "failed", (stamp, millis), None
    if message.startswith("Open ") and message.endswith(" succeeded."):
        return "opened", (stamp, millis), None
    return "other", (stamp, millis), None


def log_time(stamp):
    """A line's time (local, as the tool logs it) in seconds since the epoch."""
    seconds, millis = stamp
    return time.mktime(time.strptime(seconds, "%Y-%m-%d %H:%M:%S")) + int(millis) / 1000


class LogFollower:
    """The whole lines added to a log file, across the tool's rotations (the
    file renamed away and a new one started) and restarts. A line is taken only
    once its newline is there; a line cut short stays unread until the tool cuts
    it back at its next start."""

    def __init__(self, path):
        self.path = path
        self.fd = None
        self.inode = None
        self.offset = 0  # where the first line not yet taken starts

    def start(self):
        """Opens the file and returns the whole lines of its end; later polls
        give what is added after them."""
        if not self._open():
            return []
        size = os.fstat(self.fd).st_size
        start = max(0, size - TAIL_BYTES)
        data = os.pread(self.fd, size - start, start)
        if start > 0:  # the first line of the block is likely cut
            data = data[data.find(b"\n") + 1:]
        self.offset = size - len(data)
        return self._take(data)

    def poll(self):
        if self.fd is None:
            return self._read() if self._open() else []
        lines = self._read()
        try:
            inode = os.stat(self.path).st_ino
        except OSError:
            inode = None
        if inode != self.inode:
            # Rotated: the old file has all its lines (read above); the new
            # one is read from its start.
            os.close(self.fd)
            self.fd = None
            if self._open():
                lines += self._read()
        return lines

    def _open(self):
        try:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return False
        self.inode = os.fstat(self.fd).st_ino
        self.offset = 0
        return True

    def _read(self):
        if os.fstat(self.fd).st_size < self.offset:  # emptied by hand: start over
            self.offset = 0
        data = b""
        while True:
            block = os.pread(self.fd, TAIL_BYTES, self.offset + len(data))
            data += block
            if len(block) < TAIL_BYTES:
                return self._take(data)

    def _take(self, data):
        whole = data.rfind(b"\n") + 1
        self.offset += whole
        return data[:whole].decode("utf-8", "replace").splitlines()


class Bridge:
    """Turns the tool's log lines into what Home Assistant is told: the state
    (each measured reading, as logged) and the availability (online while the
    tool measures and its latest reading did not fail). `out` publishes."""

    def __init__(self, out):
        self.out = out
        self.value = None  # the latest measured reading, as logged
        self.seen = None  # monotonic time of the latest reading line, failed or not
        self.failed = False  # the latest reading failed
        self.failure_pending = False  # an error line said the next reading fails
        self.available = False

    def start(self, lines, wall_now, now):
        """The lines already in the log: the latest reading, timed by its line."""
        stamp = None
        for line in lines:
            stamp = self._take(line) or stamp
        if stamp is not None:
            self.seen = now - max(0.0, wall_now - log_time(stamp))
        self._refresh(now)

    def line(self, line, now):
        if self._take(line) is not None:
            self.seen = now
            if not self.failed:
                self.out.state(self.value)
        self._refresh(now)

    def tick(self, now):
        self._refresh(now)

    def _take(self, line):
        """Takes one line; returns its time when it is a reading."""
        kind, stamp, value = classify(line) or (None, None, None)
        if kind == "failed":
            self.failure_pending = self.failed = True
        elif kind == "opened":
            self.failure_pending = False
        elif kind == "reading":
            self.failed = self.failure_pending and value == "0.00"
            self.failure_pending = False
            if not self.failed:
                self.value = value
            return stamp
        return None

    def _refresh(self, now):
        available = (not self.failed and self.value is not None and self.seen is not None
                     and now - self.seen <= STALE_S)
        if available != self.available:
            self.available = available
            self.out.availability(available)


class Plants:
    """The light for plants, from light_chart --dli every PLANTS_EVERY_S: run
    beside the loop, never holding it up; its JSON is handed to `out` as it
    is. A failure is said once, until it succeeds again."""

    def __init__(self, light_chart, archive, logs, out):
        self.light_chart, self.archive, self.logs, self.out = light_chart, archive, logs, out
        self.process = None
        self.command = None
        self.next_run = 0.0
        self.latest = None  # light_chart's last JSON
        self.failing = False

    def tick(self, now):
        if self.process is None:
            if now >= self.next_run:
                self.next_run = now + PLANTS_EVERY_S
                # The archive once light_archive's first run has made it (the
                # package makes its directory empty), and the logs.
                made = os.path.isfile(os.path.join(self.archive, "position"))
                archive = [self.archive] if made else []
                self.command = [self.light_chart, "--dli", *archive, self.logs]
                try:
                    self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE)
                except OSError as error:
                    self._failed(error.strerror)
            return
        if self.process.poll() is None:
            return
        out, err = self.process.communicate()
        status, self.process = self.process.returncode, None
        try:
            answer = json.loads(out) if status == 0 else None
        except ValueError:
            answer = None
        if answer is None:
            self._failed(err.decode(errors="replace").strip() or f"status {status}")
            return
        self.failing = False
        self.latest = json.dumps(answer, sort_keys=True)
        self.out.plants(self.latest)

    def _failed(self, why):
        if not self.failing:
            complain(f"The light for plants could not be had ({' '.join(self.command)}): {why}. "
                     f"Trying again every {PLANTS_EVERY_S:.0f} s.")
        self.failing = True


# The broker ------------------------------------------------------------------


def make_client():
    # paho 2 (Debian 13) wants the callback API named; 1.6 (Debian 12) has only
    # the first one. The callbacks below take either.
    if hasattr(mqtt, "CallbackAPIVersion"):
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    return mqtt.Client()


def connack(code):
    """(accepted, refused for the user name or password, why) of a CONNACK,
    as paho 1.6 (a number) or 2 (a reason code) gives it."""
    if isinstance(code, int):
        return code == 0, code in (4, 5), mqtt.connack_string(code)
    return not code.is_failure, code.value in (134, 135), str(code)


def why(error):
    if isinstance(error, socket.gaierror):
        return f"no such host: {error.strerror}"
    return (getattr(error, "verify_message", None) or getattr(error, "reason", None)
            or error.strerror or str(error) or type(error).__name__)


class Link:
    """The connection to the broker: connects, tries again for ever, says in
    one line when it is lost, back, refused or not found (never once a try),
    and tells Home Assistant the bridge's state whenever it is (re)connected or
    Home Assistant (re)starts."""

    def __init__(self, settings, topics, config_path):
        self.settings, self.topics, self.config_path = settings, topics, config_path
        self.where = f"{settings['host']}:{settings['port']}"
        self.bridge = None
        self.others = []  # further sensors: SensorOut, each with its bridge
        self.plants_source = None
        self.connected = False
        self.connecting = False
        self.ever_connected = False
        self.lost = False
        self.said = None  # the last failure said, so that a retry says nothing
        self.next_try = 0.0
        self.state_due = None  # when the latest state is to be sent again
        self.plants_due = None  # ... and the light for plants
        client = self.client = make_client()
        client.will_set(topics.availability, "offline", qos=1, retain=True)
        if "username" in settings:
            client.username_pw_set(settings["username"], settings.get("password"))
        if "ca_file" in settings:  # the broker's certificate and name are checked against it
            client.tls_set(ca_certs=settings["ca_file"])
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        client.on_message = self._on_message

    # What the bridge publishes: nothing while there is no connection; all of
    # it is sent again on connecting.
    def state(self, value):
        if self.connected and value is not None:
            self.client.publish(self.topics.state, value, qos=0)
            self.state_due = None

    def plants(self, payload):
        if self.connected and payload is not None:
            self.client.publish(self.topics.plants, payload, qos=0)

    def availability(self, available):
        if self.connected:
            payload = "online" if available else "offline"
            self.client.publish(self.topics.availability, payload, qos=1, retain=True)

    def service(self, now):
        """Connects when a try is due, and waits up to POLL_S for the network."""
        if not self.connected and not self.connecting and now >= self.next_try:
            self._try(now)
        if self.state_due is not None and now >= self.state_due:
            self.state_due = None
            self.state(self.bridge.value)
            for other in self.others:
                other.state(other.bridge.value)
        # Apart from the state, which the next reading sends anyway.
        if self.plants_due is not None and now >= self.plants_due:
            self.plants_due = None
            self.plants(self.plants_source.latest)
        if self.connected or self.connecting:
            self.client.loop(timeout=POLL_S)
        else:
            time.sleep(POLL_S)

    def close(self):
        """Says offline and disconnects, within a few seconds."""
        if not self.connected:
            return
        info = self.client.publish(self.topics.availability, "offline", qos=1, retain=True)
        deadline = time.monotonic() + 3
        while not info.is_published() and self.connected and time.monotonic() < deadline:
            self.client.loop(timeout=0.1)
        self.client.disconnect()
        self.client.loop(timeout=0.1)

    def _try(self, now):
        self.next_try = now + RETRY_S
        try:
            self.client.connect(self.settings["host"], self.settings["port"], keepalive=KEEPALIVE_S)
            self.connecting = True
        except (OSError, ValueError) as error:
            self._failed(why(error), isinstance(error, ssl.SSLError))

    def _failed(self, reason, tls=False):
        if self.lost or reason == self.said:
            return
        self.said = reason
        if tls:
            complain(f"The MQTT broker at {self.where} failed the TLS check ({reason}): check "
                     f"host, port and ca_file in {self.config_path}. Trying again every "
                     f"{RETRY_S:.0f} s.")
        else:
            complain(f"No MQTT broker answers at {self.where} ({reason}): set host and port in "
                     f"{self.config_path}. Trying again every {RETRY_S:.0f} s.")

    def _on_connect(self, client, userdata, flags, code, properties=None):
        self.connecting = False
        accepted, credentials, reason = connack(code)
        if not accepted:
            self.lost = False
            if reason != self.said:
                self.said = reason
                what = "the user name or password" if credentials else "the connection"
                fix = f": check username and password in {self.config_path}" if credentials else ""
                complain(f"The MQTT broker at {self.where} refused {what} ({reason}){fix}. "
                         f"Trying again every {RETRY_S:.0f} s.")
            return
        user = f" as {self.settings['username']}" if "username" in self.settings else ""
        again = " again" if self.ever_connected else ""
        say(f"Connected to the MQTT broker at {self.where}{user}{again}.")
        self.connected = self.ever_connected = True
        self.lost = False
        self.said = None
        client.subscribe(self.topics.ha_status, qos=1)
        self._announce()

    def _on_disconnect(self, client, userdata, *rest):
        if self.connected:
            self.lost = True
            say(f"Lost the connection to the MQTT broker at {self.where}; trying again.")
            self.next_try = time.monotonic() + FIRST_RETRY_S
        elif self.connecting:
            self._failed("it closed the connection before answering")
        self.connected = self.connecting = False

    def _on_message(self, client, userdata, message):
        if message.topic == self.topics.ha_status and message.payload == b"online":
            self._announce()  # Home Assistant has (re)started

    def _announce(self):
        topics = self.topics
        self.client.publish(topics.discovery, topics.discovery_payload, qos=1, retain=True)
        for topic, payload in topics.plant_discovery:
            self.client.publish(topic, payload, qos=1, retain=True)
        for other in self.others:
            other.announce()
        self.availability(self.bridge.available)
        self.state_due = self.plants_due = time.monotonic() + STATE_AFTER_DISCOVERY_S


class SensorOut:
    """What a further sensor's bridge publishes, through the board's link,
    under the sensor's own topics."""

    def __init__(self, link, name, log):
        self.link, self.name = link, name
        self.topic, self.availability_topic, self.discovery, self.payload = \
            link.topics.sensor(name)
        self.follower = LogFollower(log)
        self.bridge = Bridge(self)

    def announce(self):
        if self.link.connected:
            self.link.client.publish(self.discovery, self.payload, qos=1, retain=True)
            self.availability(self.bridge.available)

    def state(self, value):
        if self.link.connected and value is not None:
            self.link.client.publish(self.topic, value, qos=0)

    def availability(self, available):
        if self.link.connected:
            payload = "online" if available else "offline"
            self.link.client.publish(self.availability_topic, payload, qos=1, retain=True)


# The companion ---------------------------------------------------------------

# How often the logs' directory is looked at for a sensor added.
SENSORS_EVERY_S = 30.0


def add_sensors(link, logs, now):
    """Follows each further sensor not followed yet; says each once."""
    known = {other.name for other in link.others}
    for name, log in further_sensors(logs):
        if name in known:
            continue
        other = SensorOut(link, name, log)
        link.others.append(other)
        say(f"Publishing the readings of {log} too, as {other.topic}.")
        other.bridge.start(other.follower.start(), time.time(), now)
        other.announce()


def machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path, encoding="ascii") as file:
                text = file.read().strip()
        except (OSError, UnicodeDecodeError):
            continue
        if re.fullmatch(r"[0-9a-f]{32}", text):
            return text
    return None


def main():
    parser = argparse.ArgumentParser(description="Publishes light_test's readings to MQTT for "
                                     "Home Assistant.")
    parser.add_argument("--config", default=CONFIG_FILE, help=f"settings (default {CONFIG_FILE})")
    parser.add_argument("--log", default=LOG_FILE, help=f"the tool's log file (default {LOG_FILE})")
    parser.add_argument("--archive", default=ARCHIVE,
                        help=f"light_archive's archive (default {ARCHIVE})")
    parser.add_argument("--light-chart", default=LIGHT_CHART,
                        help=f"light_chart, for the light for plants (default {LIGHT_CHART})")
    parser.add_argument("--version", action="version", version=f"light-test-mqtt {VERSION}")
    args = parser.parse_args()

    hostname = socket.gethostname()
    settings, error = read_config(args.config, hostname)
    if error:
        complain(error)
        return EXIT_CONFIG
    machine = machine_id()
    if machine is None:
        complain("No machine id in /etc/machine-id: Home Assistant's id for the board is made "
                 "from it.")
        return EXIT_CONFIG

    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.append(True))

    topics = Topics(settings, hostname, machine)
    link = Link(settings, topics, args.config)
    bridge = link.bridge = Bridge(link)
    follower = LogFollower(args.log)
    plants = link.plants_source = Plants(args.light_chart, args.archive,
                                         os.path.dirname(os.path.abspath(args.log)), link)
    say(f"Publishing the readings of {args.log} to {link.where} as {topics.state}, "
        f"with Home Assistant's discovery under {settings['discovery_prefix']}.")
    bridge.start(follower.start(), time.time(), time.monotonic())
    if follower.fd is None:
        say(f"No {args.log} yet: waiting for the tool's first line.")
    # A board's further sensors, each an entity of its own; looked for again
    # now and then, for a sensor added.
    logs = os.path.dirname(os.path.abspath(args.log))
    sensors_due = 0.0
    while not stopping:
        now = time.monotonic()
        if now >= sensors_due:
            sensors_due = now + SENSORS_EVERY_S
            add_sensors(link, logs, now)
        link.service(time.monotonic())
        for line in follower.poll():
            bridge.line(line, time.monotonic())
        bridge.tick(time.monotonic())
        for other in link.others:
            for line in other.follower.poll():
                other.bridge.line(line, time.monotonic())
            other.bridge.tick(time.monotonic())
        plants.tick(time.monotonic())
    link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
