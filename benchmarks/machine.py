"""The machine and interpreter a benchmark ran on, for the line under its table."""

import platform
import sysconfig


def cpu_name():
    """The processor's model name from /proc/cpuinfo, else what platform knows of it."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return cpu


def interpreter_build():
    """"free-threaded" or "with GIL": the build of the running CPython."""
    return "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with GIL"
