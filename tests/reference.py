"""A plain-Python statement of the CB14 site amplification, operation by
operation in the model's order, with the same libm log, pow and exp
(Python's math module calls them for positive finite arguments)."""
import math

C11 = [-0.576, -0.664, -0.748, -0.793, -0.848, -0.514, 0.33, 1.447, 1.995, 2.355, 2.398,
       2.306, 2.205, 2.069, 1.877, 1.615, 1.535, 1.449, 1.29, 1.149, 1.094, 1.09]
K1 = [400, 400, 400, 400, 400, 400, 400, 400, 410, 457, 503,
      587, 654, 748, 878, 1032, 1086, 1054, 908, 865, 865, 865]
K2 = [0, 0, 0, 0, 0, -0.299, -1.025, -1.955, -2.401, -2.669, -2.657,
      -2.518, -2.381, -2.188, -1.931, -1.624, -1.471, -1.346, -1.273, -1.219, -1.186, -1.186]
PERIODS = [10, 7.5, 5, 4, 3, 2, 1.5, 1, 0.75, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1, 0.075, 0.05,
           0.03, 0.02, 0.01]
LN_188 = 0.6312717768418578


def site_term(v, a, lam, j):
    r = v / K1[j]
    l = math.log(r)
    if v <= K1[j]:
        p = math.pow(r, 1.18)
        q = p * 1.88
        s = q + a
        u = math.log(s)
        w = u - lam
        return (C11[j] * l) + (K2[j] * w)
    m = K2[j] * 1.18
    return l * (C11[j] + m)


def a1100(vs30_sim, pga):
    f_sim = site_term(vs30_sim, 0.0, LN_188, 21)
    d = -0.07437917037995617 - f_sim
    return pga * math.exp(d)


def cb14_row(vs30, vs30_sim, pga):
    rock = a1100(vs30_sim, pga)
    lam = math.log(rock + 1.88)
    return [math.exp(site_term(vs30, rock, lam, j) - site_term(vs30_sim, 0.0, LN_188, j))
            for j in range(22)]
