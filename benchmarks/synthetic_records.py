"""Realistic acceleration records made here, deterministically, for the
benchmark and the tests: no record is downloaded.

- `stochastic`: a point-source record with an omega-squared source (Brune,
  stress drop 100 bar), geometric spreading 1/R, anelastic attenuation Q(f) =
  180 f**0.45 and the site's kappa (0.035 s by default): windowed Gaussian
  noise (a Saragoni-Hart window over the source and path duration) whose
  Fourier amplitude is made that spectrum, scaled to a chosen PGA.
- `pulse`: a near-fault velocity pulse (the four-parameter form of
  Mavroeidis and Papageorgiou, 2003), its period from the magnitude, as
  acceleration.
- `fling`: a fling step, a final displacement reached over a rise time
  (half a cosine), as acceleration: its double integral ends at the offset.

Every record comes from a seed, so it has the same samples on every run.
"""
import math

import numpy as np

__all__ = ["fling", "pulse", "pulse_period", "stochastic"]

G = 9.80665


def _window(t: np.ndarray, duration: float) -> np.ndarray:
    """Saragoni-Hart window: rises to its peak at 0.2 of `duration`, down to 0.05 at 2x."""
    eps, eta = 0.2, 0.05
    b = -eps * math.log(eta) / (1 + eps * (math.log(eps) - 1))
    c = b / eps
    a = (math.e / eps) ** b
    x = t / (2 * duration)
    with np.errstate(divide="ignore"):
        w = a * np.where(x > 0, x, 0) ** b * np.exp(-c * x)
    return np.where(x > 0, w, 0.0)


def stochastic(
    magnitude: float, distance_km: float, dt: float, seconds: float, pga_g: float, *, seed: int,
    kappa: float = 0.035, lead_in: float = 2.0,
) -> np.ndarray:
    """A point-source omega-squared record in g, `seconds` long, peak `pga_g`.

    `lead_in` seconds of quiet come before the motion; 0 makes a record that
    starts abruptly, at the window's peak.
    """
    rng = np.random.default_rng(seed)
    beta, stress = 3.5, 100.0  # km/s, bar
    moment = 10 ** (1.5 * magnitude + 16.05)  # dyne-cm
    fc = 4.906e6 * beta * (stress / moment) ** (1 / 3)
    duration = 1 / fc + 0.05 * distance_km
    n = int(round(seconds / dt))
    t = np.arange(n) * dt
    if lead_in > 0:
        window = _window(t - lead_in, duration)
    else:  # start at the window's peak: strong motion from the first sample
        window = _window(t + 0.4 * duration, duration)
    noise = rng.standard_normal(n) * window
    # Shaped on twice the length, so that the shaping's response does not
    # wrap round onto the record's quiet end.
    spectrum = np.fft.rfft(noise, 2 * n)
    f = np.fft.rfftfreq(2 * n, dt)
    rms = np.sqrt(np.mean(np.abs(spectrum) ** 2))
    q = 180 * np.maximum(f, 0.1) ** 0.45
    shape = (2 * np.pi * f) ** 2 / (1 + (f / fc) ** 2) * np.exp(-np.pi * kappa * f)
    shape *= np.exp(-np.pi * f * distance_km / (q * beta)) / max(distance_km, 1.0)
    # Above 25 Hz the records of a 0.01 s interval have nothing to show; below
    # 0.05 Hz a processed record has nothing either (its high-pass), so that the
    # motion's own final displacement is small beside a fling step's.
    shape *= 1 / (1 + (f / 25.0) ** 8)
    shape *= (f / 0.05) ** 4 / (1 + (f / 0.05) ** 4)
    acc = np.fft.irfft(spectrum / rms * shape, 2 * n)[:n]
    return acc * (pga_g / np.max(np.abs(acc)))


def pulse_period(magnitude: float) -> float:
    """Period of a near-fault velocity pulse, s (Somerville's scaling, rounded)."""
    return 10 ** (-3.0 + 0.5 * magnitude)


def pulse(
    magnitude: float, dt: float, seconds: float, at: float, velocity: float, *, gamma: float = 2.0,
    phase: float = 0.0,
) -> np.ndarray:
    """A velocity pulse of peak `velocity` m/s centred at `at` s, as acceleration in g."""
    fp = 1 / pulse_period(magnitude)
    n = int(round(seconds / dt))
    t = np.arange(n + 1) * dt - at
    inside = np.abs(t) <= gamma / (2 * fp)
    v = np.where(inside, velocity / 2 * (1 + np.cos(2 * np.pi * fp * t / gamma)) * np.cos(2 * np.pi * fp * t + phase), 0.0)
    return np.diff(v) / dt / G


def fling(dt: float, seconds: float, at: float, offset: float, rise: float) -> np.ndarray:
    """A fling step of `offset` m over `rise` s from `at` s, as acceleration in g.

    Displacement is ``offset / 2 * (1 - cos(pi (t - at) / rise))`` during the
    rise, and `offset` after it; the samples are its exact second
    difference, so that the double sum of the record ends at the offset.
    """
    n = int(round(seconds / dt))
    t = np.arange(n + 2) * dt - at
    d = np.where(t <= 0, 0.0, np.where(t >= rise, offset, offset / 2 * (1 - np.cos(np.pi * np.clip(t, 0, rise) / rise))))
    # a[k] is the second difference centred on sample k + 1, so that sample 0 starts at rest.
    return np.diff(d, 2) / dt**2 / G
