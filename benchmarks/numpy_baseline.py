"""The two models written with NumPy, the way a user without this library
would: whole-array expressions over a block of sites by the model's columns.
Benchmark baseline only; it is not exact (NumPy may reorder, fuse or use its
own vectorised log and exp) and has no special care for NaN ordering."""
import numpy as np

# ---- CB14

CB14_C11 = np.array([-0.576, -0.664, -0.748, -0.793, -0.848, -0.514, 0.33, 1.447, 1.995, 2.355, 2.398,
                     2.306, 2.205, 2.069, 1.877, 1.615, 1.535, 1.449, 1.29, 1.149, 1.094, 1.09])
CB14_K1 = np.array([400, 400, 400, 400, 400, 400, 400, 400, 410, 457, 503,
                    587, 654, 748, 878, 1032, 1086, 1054, 908, 865, 865, 865], dtype=np.float64)
CB14_K2 = np.array([0, 0, 0, 0, 0, -0.299, -1.025, -1.955, -2.401, -2.669, -2.657,
                    -2.518, -2.381, -2.188, -1.931, -1.624, -1.471, -1.346, -1.273, -1.219, -1.186, -1.186])


def _cb14_site_term(v, a, c11, k1, k2):
    """Site term for Vs30 v (column vector) and rock PGA a (column vector or 0)."""
    r = v / k1
    lin = (c11 + 1.18 * k2) * np.log(r)
    with np.errstate(all="ignore"):
        nonlin = c11 * np.log(r) + k2 * (np.log(a + 1.88 * r ** 1.18) - np.log(a + 1.88))
    return np.where(v <= k1, nonlin, lin)


def cb14(vs30, vs30_sim, pga):
    with np.errstate(all="ignore"):
        v = vs30[:, None]
        u = vs30_sim[:, None]
        f_sim = _cb14_site_term(u, 0.0, CB14_C11[21], CB14_K1[21], CB14_K2[21])
        a1100 = pga[:, None] * np.exp(-0.07437917037995617 - f_sim)
        t = _cb14_site_term(v, a1100, CB14_C11, CB14_K1, CB14_K2)
        s = _cb14_site_term(u, 0.0, CB14_C11, CB14_K1, CB14_K2)
        return np.exp(t - s)


# ---- BA18

class Ba18Table:
    def __init__(self, frequencies, c_lin, f3, f4, f5):
        self.frequency = frequencies
        self.c_lin = c_lin[:239]
        self.f3, self.f4, self.f5 = f3, f4, f5


def ba18(table, vs30, vs30_sim, pga):
    with np.errstate(all="ignore"):
        v = vs30[:, None]
        u = vs30_sim[:, None]
        s_v = np.fmin(v / 1000.0, 1.0)
        s_u = np.fmin(u / 1000.0, 1.0)
        pga_ref = pga[:, None] * (1.1423498055712635 / s_u ** -0.484947178274669) ** 0.846
        dv = np.fmin(v, 760.0) - 360.0
        nl = ((pga_ref + table.f3) / table.f3) ** (table.f4 * (np.exp(dv * table.f5) - np.exp(table.f5 * 400.0)))
        first_min = np.argmin(nl, axis=1)
        rows = np.arange(len(vs30))
        nl_min = nl[rows, first_min][:, None]
        f_nl_min = table.frequency[first_min][:, None]
        nonlinear = np.where(table.frequency < f_nl_min, nl, nl_min)

        kappa_v = (v / 760.0) ** -0.4 / 33.11545195869231
        kappa_u = (u / 760.0) ** -0.4 / 33.11545195869231
        above = table.frequency[239:] - 24.0
        lin_v = np.concatenate([s_v ** table.c_lin, s_v ** 0.501182975301589 * np.exp(-np.pi * kappa_v * above)],
                               axis=1)
        lin_u = np.concatenate([s_u ** table.c_lin, s_u ** 0.501182975301589 * np.exp(-np.pi * kappa_u * above)],
                               axis=1)
        return lin_v / lin_u * nonlinear


def in_blocks(function, vs30, vs30_sim, pga, block=4096):
    """Runs a baseline over blocks of sites, as a user would to bound memory."""
    return np.concatenate([function(vs30[i:i + block], vs30_sim[i:i + block], pga[i:i + block])
                           for i in range(0, len(vs30), block)])
