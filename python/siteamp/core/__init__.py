"""What every part of the package may use: the worker threads, the type of the
native module's internal faults, and exp and log with the C library's bits."""
