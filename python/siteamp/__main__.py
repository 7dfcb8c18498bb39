"""`python -m siteamp`: the command-line tool."""

import sys

from siteamp.cli import main

sys.exit(main())
