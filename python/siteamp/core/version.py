"""The package's version, in one place for the package and its outputs."""

VERSION = "0.1.0"
