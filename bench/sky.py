#!/usr/bin/env python3
"""The light a board's sensor sees outdoors, through a year: the sun's height
by date and hour at 52 degrees north (days of 7.7 hours in December and of
16.7 in June, a noon sun of 15 degrees in winter and 61 in summer), the
daylight of that height under a clear sky, twilight, weather that changes
from day to day (clear, cloudy and overcast days, clouds that pass), and the
moon by its phase and height over the night. Deterministic: a date's light is
always the same.

  sky.py [DATE]      a day's light, an hour a line (default: a year's noons)"""

import datetime
import math
import random
import sys

LATITUDE = math.radians(52.0)
# A new moon, and the moon's month.
NEW_MOON = datetime.date(2026, 1, 18)
SYNODIC_DAYS = 29.530589
# Daylight on the ground under a clear sky by the sun's height, as log10 of
# lux: twilight below the horizon, the low sun above it (published
# measurements, rounded); higher than 10 degrees, 128,000 lx x sin(h) ^ 1.25.
TWILIGHT = [(-18, -3.2), (-12, -2.1), (-6, 0.5), (0, 2.7), (5, 3.7), (10, 4.158)]
STARLIGHT = 0.001  # a clear moonless night
FULL_MOON = 0.25   # lux, the full moon high in a clear sky


def interpolated(table, x):
    if x <= table[0][0]:
        return table[0][1]
    for (x0, y0), (x1, y1) in zip(table, table[1:]):
        if x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return table[-1][1]


def height(declination, hour_angle):
    """The height in degrees of a body of that declination and hour angle."""
    return math.degrees(math.asin(math.sin(LATITUDE) * math.sin(declination) +
                                  math.cos(LATITUDE) * math.cos(declination) * math.cos(hour_angle)))


def daylight(sun_height):
    """Lux from the sun and the sky under a clear sky."""
    if sun_height > 10:
        return 128000.0 * math.sin(math.radians(sun_height)) ** 1.25
    return 10 ** interpolated(TWILIGHT, sun_height)


class Day:
    """One date's sky: lux(seconds since midnight)."""

    def __init__(self, date):
        self.date = date
        day_of_year = date.timetuple().tm_yday
        self.declination = math.radians(-23.44) * math.cos(2 * math.pi * (day_of_year + 10) / 365)
        # Weather: a day's cloud cover goes on from the day before's, so
        # that clear and grey spells last a few days.
        cover = 0.5
        for d in range(-6, 1):
            rng = random.Random((date + datetime.timedelta(days=d)).toordinal())
            cover = min(1.0, max(0.0, 0.55 * cover + 0.45 * rng.random() ** 0.8 + rng.gauss(0, 0.1)))
        self.cover = cover
        rng = random.Random(date.toordinal() * 7919)
        self.phases = [rng.uniform(0, 2 * math.pi) for _ in range(3)]
        self.moon_phase = ((date - NEW_MOON).days % SYNODIC_DAYS) / SYNODIC_DAYS

    def transmission(self, seconds):
        """How much of the light the clouds let through now."""
        a, b, c = self.phases
        passing = 0.5 + 0.25 * math.sin(seconds / 1700 + a) + 0.25 * math.sin(seconds / 430 + b) \
            * math.sin(seconds / 9000 + c)
        return 1.0 - 0.85 * self.cover * (0.55 + 0.45 * passing)

    def lux(self, seconds):
        hour = seconds / 3600.0
        sun = height(self.declination, math.radians(15 * (hour - 12)))
        light = daylight(sun)
        # The moon trails the sun by its phase: full, it is up all night.
        moon_declination = self.declination * math.cos(2 * math.pi * self.moon_phase)
        moon = height(moon_declination, math.radians(15 * (hour - 12) - 360 * self.moon_phase))
        if moon > 0:
            lit = (1 - math.cos(2 * math.pi * self.moon_phase)) / 2
            light += FULL_MOON * lit ** 1.5 * math.sin(math.radians(moon))
        return (light + STARLIGHT) * self.transmission(seconds)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        day = Day(datetime.date.fromisoformat(sys.argv[1]))
        print(f"{day.date} cover {day.cover:.2f} moon {day.moon_phase:.2f}")
        for h in range(24):
            print(f"{h:02d}:00 {day.lux(h * 3600):12.3f}")
    else:
        for d in range(0, 365, 7):
            day = Day(datetime.date(2026, 1, 1) + datetime.timedelta(days=d))
            print(f"{day.date} noon {day.lux(43200):9.0f} lx, midnight {day.lux(0):7.3f} lx, "
                  f"cover {day.cover:.2f}, moon {day.moon_phase:.2f}")
