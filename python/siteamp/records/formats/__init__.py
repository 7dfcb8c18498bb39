"""Readers of record formats, one module a format."""
