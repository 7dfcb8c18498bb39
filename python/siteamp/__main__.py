"""`python -m siteamp`: the command-line tool."""

import sys

from siteamp.commands import main

sys.exit(main())
