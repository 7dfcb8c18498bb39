"""Site-amplification factors for ground-motion simulation (CB14 and BA18)."""

from siteamp import _utils

__all__ = ["_utils"]
