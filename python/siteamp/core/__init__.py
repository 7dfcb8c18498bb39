"""What every part of the package may use: the worker threads, the type of the
native module's internal faults, exp and log with the C library's bits, and
files whose waits on a pipe a signal can end."""
