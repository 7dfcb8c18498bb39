"""The response spectra as the package first computed them, in NumPy: the
exact step for a load linear between samples, over all records and periods
at once, one sample at a time. The native kernel must give these bits."""
import math

import numpy as np


def _c_library(function, x):
    return np.array([function(value) for value in x.tolist()], dtype=np.float64).reshape(x.shape)


def coefficients(periods, damping, dt):
    w = 2.0 * np.pi / periods
    z = damping
    root = np.sqrt(1.0 - z * z)
    wd = w * root
    decay = _c_library(math.exp, -z * w * dt)
    s = _c_library(math.sin, wd * dt)
    c = _c_library(math.cos, wd * dt)
    q = z / root
    k = w * w
    a = decay * (q * s + c)
    b = decay * s / wd
    c0 = (2 * z / (w * dt) + decay * (((1 - 2 * z * z) / (wd * dt) - q) * s - (1 + 2 * z / (w * dt)) * c)) / k
    d0 = (1 - 2 * z / (w * dt) + decay * ((2 * z * z - 1) / (wd * dt) * s + 2 * z / (w * dt) * c)) / k
    a1 = -decay * (w / root) * s
    b1 = decay * (c - q * s)
    c1 = (-1 / dt + decay * ((w / root + q / dt) * s + c / dt)) / k
    d1 = (1 - decay * (q * s + c)) / (k * dt)
    return np.array([[a, b, c0, d0], [a1, b1, c1, d1]])


def psa(records, dt, periods, damping):
    """(R, P) pseudo-spectral accelerations of records (R, N), stopping at their end."""
    peak = np.abs(history(records, dt, periods, damping)).max(axis=-1)
    return peak * (2.0 * np.pi / periods) ** 2


def history(records, dt, periods, damping):
    """(R, P, N) the relative displacement u of every oscillator at every sample, from rest."""
    (a, b, c0, d0), (a1, b1, c1, d1) = coefficients(periods, damping, dt)
    u = np.zeros((records.shape[0], periods.size))
    v = np.zeros_like(u)
    out = np.zeros((records.shape[0], periods.size, records.shape[1]))
    load = -records
    for i in range(records.shape[1] - 1):
        now = load[:, i, None]
        following = load[:, i + 1, None]
        push_u = c0 * now + d0 * following
        push_v = c1 * now + d1 * following
        first = a * u + b * v
        v = b1 * v + a1 * u + push_v
        u = first + push_u
        out[:, :, i + 1] = u
    return out
