"""Placeholder: the BA18 table generator is being written on its own branch."""
import sys
from pathlib import Path

Path(sys.argv[2]).parent.mkdir(parents=True, exist_ok=True)
Path(sys.argv[2]).write_text("// BA18 table not generated yet\n")
