"""The periods of CB14's columns: a module of its own, which the models and
the labelled results both read."""

__all__ = ["CB14_PERIODS"]

# The periods of the 21 spectral columns of CB14, in seconds, in column order.
# Each frequency of `_utils` is 1.0 / T of the period written here.
CB14_PERIODS = (
    10.0, 7.5, 5.0, 4.0, 3.0, 2.0, 1.5, 1.0, 0.75, 0.5, 0.4,
    0.3, 0.25, 0.2, 0.15, 0.1, 0.075, 0.05, 0.03, 0.02, 0.01,
)
