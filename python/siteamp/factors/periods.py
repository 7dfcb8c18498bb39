"""The periods of the response-spectral models' columns, from `siteamp._models`
(generated from the coefficient tables in data/): a module of its own, which
the models, the labelled results and records' matching all read."""

from siteamp import _models

__all__ = ["CB14_PERIODS", "spectral_periods"]


def spectral_periods(model: str) -> tuple[float, ...]:
    """The periods in seconds of `model`'s spectral columns, in column order (PGA's left out)."""
    return _models.periods(model)[:-1]


# The periods of the 21 spectral columns of CB14, in seconds, in column order.
# Each frequency of `_utils` is 1.0 / T of the period here.
CB14_PERIODS = spectral_periods("cb14")
