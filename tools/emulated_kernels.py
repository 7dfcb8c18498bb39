"""Runs the math library's AVX-512 kernels, as the machine code of the
installed library, on the CPU of the Bochs emulator (PyPI's bochscpu-python),
for tools/emulate_avx512.py, which prepares the arguments and checks the
results. Not run by itself: its interpreter is a CPython 3.11 with
bochscpu-python, started by that tool under a newer glibc's loader.

    python3.11 tools/emulated_kernels.py WORK

WORK/job.json names the library file (the installed, stripped one), the
offset of its table of AVX-512 kernels (from the unstripped build of the same
file) and the tasks: a kernel of the table (exp, log, pow, pow_y, pow_x) and
the files of its arguments (raw float64). For each task it writes the
results (raw float64) and the log of the kernel's calls to the C library.

The emulated machine is 64-bit mode with ring 0 code, the first GiB of
memory identity-mapped in 2 MiB pages, and the library's loadable segments
relocated at LIBRARY_BASE; a kernel is called as the dispatch calls it, through
the function pointer in that table, with the System V arguments, and returns
to a `hlt`, which ends the run. The library's calls to exp, log and pow (the
lanes that leave the vector path) go to stubs here that write the call's
arguments to a log and return a quiet NaN that numbers the call, so the
checking tool can see that each such lane got the library's own call with its
own arguments (and puts the library's value there). Any other symbol the
library imports leads to a `hlt` of its own, which is reported.

Prints one JSON line a task (with the CPU's identity first), and exits 1 on a
fault of the emulated CPU.
"""
import ctypes
import json
import os
import struct
import sys
import time
from pathlib import Path

import bochscpu
import bochscpu.cpu
import bochscpu.memory as memory

sys.path.insert(0, str(Path(__file__).resolve().parent))
from elf_image import ElfImage  # noqa: E402

PAGE = memory.page_size()
PAGE_TABLES = 0x1000            # PML4, PDPT, PD (three pages)
TRAPS = 0x10000                 # the page of the return `hlt` and the stubs
DONE = TRAPS                    # the kernels return here
LOG_POINTER = TRAPS + 0x40      # the next free entry of the call log
STUB = {"exp": (TRAPS + 0x100, 1), "log": (TRAPS + 0x200, 2), "pow": (TRAPS + 0x300, 3)}
STUB_ROOM = 0x100
UNRESOLVED = TRAPS + 0x400      # one `hlt` each, 16 bytes apart
STACK_TOP = 0x200000
LIBRARY_BASE = 0x400000
DATA = 0x1000000                # the argument, result and log arrays
CHUNK = 1 << 16                 # elements a call
LOG_ENTRY = 32                  # x, y, tag, the call's number
# Each library call's result: a quiet NaN whose low 32 bits number the call.
MARK = 0x7ffc5a5a00000000
KERNELS = ("exp", "log", "pow", "pow_y", "pow_x")  # the order of the table
XCR0_AVX512 = 0xe7              # x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
XCR0_AVX = 0x07                 # x87, SSE, AVX: an OS that saves no AVX-512 state


class Memory:
    """Guest pages, allocated on first write, written and read through the
    host addresses the emulator gives them."""

    def __init__(self):
        self.pages = {}
        self.stray = []

    def page(self, gpa):
        gpa -= gpa % PAGE
        if gpa not in self.pages:
            hva = memory.allocate_host_page()
            if not hva:
                raise MemoryError("the emulator could not allocate a page")
            memory.page_insert(gpa, hva)
            self.pages[gpa] = hva
        return self.pages[gpa]

    def write(self, gpa, data):
        data = memoryview(data).cast("B")
        at = 0
        while at < len(data):
            room = min(PAGE - (gpa + at) % PAGE, len(data) - at)
            ctypes.memmove(self.page(gpa + at) + (gpa + at) % PAGE, bytes(data[at:at + room]), room)
            at += room

    def read(self, gpa, size):
        parts = []
        at = 0
        while at < size:
            room = min(PAGE - (gpa + at) % PAGE, size - at)
            parts.append(ctypes.string_at(self.page(gpa + at) + (gpa + at) % PAGE, room))
            at += room
        return b"".join(parts)

    def missing(self, gpa):
        # An access outside every region this runner laid out: a page of
        # `hlt`, so that a jump there stops, and the address is reported.
        self.stray.append(gpa)
        self.write(gpa - gpa % PAGE, b"\xf4" * PAGE)


def stub(address, tag):
    """Logs (xmm0, xmm1, tag, the entry's number) at *LOG_POINTER, advances
    it, and returns MARK | the entry's number in xmm0."""
    def rip_relative(end):
        return struct.pack("<i", LOG_POINTER - (address + end))
    code = bytearray()
    code += b"\x48\x8b\x05" + rip_relative(7)                   # mov rax, [rip + LOG_POINTER]
    code += b"\xf2\x0f\x11\x00"                                  # movsd [rax], xmm0
    code += b"\xf2\x0f\x11\x48\x08"                              # movsd [rax + 8], xmm1
    code += b"\x48\xc7\x40\x10" + struct.pack("<i", tag)         # mov qword [rax + 16], tag
    code += b"\x48\x89\xc1"                                      # mov rcx, rax
    code += b"\x48\x81\xe9" + struct.pack("<i", log_base())      # sub rcx, log base
    code += b"\x48\xc1\xe9\x05"                                  # shr rcx, 5
    code += b"\x48\x89\x48\x18"                                  # mov [rax + 24], rcx
    code += b"\x48\xba" + struct.pack("<Q", MARK)                # mov rdx, MARK
    code += b"\x48\x09\xd1"                                      # or rcx, rdx
    code += b"\x66\x48\x0f\x6e\xc1"                              # movq xmm0, rcx
    code += b"\x48\x83\xc0\x20"                                  # add rax, 32
    code += b"\x48\x89\x05" + rip_relative(len(code) + 7)        # mov [rip + LOG_POINTER], rax
    code += clobber()
    code += b"\xc3"                                              # ret
    return bytes(code)


def clobber():
    """Leaves garbage where a library call may: the caller-saved integer
    registers (rax, rcx, rdx carry the stub's own values) and ymm1-ymm15
    all ones (a NaN in every lane; the VEX encoding zeroes bits 256-511),
    so a kernel that kept a value there across the call would fail here."""
    code = bytearray()
    for prefix in (b"\x48\xbe", b"\x48\xbf", b"\x49\xb8", b"\x49\xb9", b"\x49\xba", b"\x49\xbb"):
        code += prefix + struct.pack("<Q", 0xdeadbeefdeadbeef)       # mov rsi, rdi, r8-r11, garbage
    for n in range(1, 16):                                          # vpcmpeqd ymmN, ymmN, ymmN
        high = (~n >> 3) & 1
        code += bytes([0xc4, high << 7 | 1 << 6 | high << 5 | 0x01, (~n & 0xf) << 3 | 1 << 2 | 0x01, 0x76,
                       0xc0 | (n & 7) << 3 | (n & 7)])
    return bytes(code)


def region(index):
    return DATA + index * CHUNK * LOG_ENTRY


def log_base():
    return region(3)


class Machine:
    def __init__(self, library, table_offset):
        self.memory = Memory()
        self.session = bochscpu.Session()
        self.session.missing_page_handler = self.memory.missing
        self.unresolved = {}
        mem = self.memory
        # Identity map of the first GiB: PML4[0] -> PDPT[0] -> 512 2 MiB pages.
        mem.write(PAGE_TABLES, struct.pack("<Q", (PAGE_TABLES + PAGE) | 0x3))
        mem.write(PAGE_TABLES + PAGE, struct.pack("<Q", (PAGE_TABLES + 2 * PAGE) | 0x3))
        mem.write(PAGE_TABLES + 2 * PAGE, struct.pack("<512Q", *((i << 21) | 0x83 for i in range(512))))
        traps = bytearray(b"\xf4" * PAGE)
        for name, (address, tag) in STUB.items():
            code = stub(address, tag)
            if len(code) > STUB_ROOM:
                raise RuntimeError(f"the stub of {name} ({len(code)} bytes) overlaps the next")
            traps[address - TRAPS:address - TRAPS + len(code)] = code
        mem.write(TRAPS, traps)
        mem.write(STACK_TOP - 64 * PAGE, bytes(64 * PAGE))
        for index in range(4):
            mem.write(region(index), bytes(CHUNK * LOG_ENTRY))

        def resolve(name):
            if name in STUB:
                return STUB[name][0]
            return self.unresolved.setdefault(name, UNRESOLVED + 16 * len(self.unresolved))
        image = ElfImage(library)
        for start, content in image.load(LIBRARY_BASE, resolve):
            mem.write(start, content)
        table = struct.unpack("<5Q", mem.read(LIBRARY_BASE + table_offset, 40))
        self.entry = dict(zip(KERNELS, table))
        self.hook = bochscpu.Hook()
        self.stopped = None
        self.hook.hlt = self._hlt
        self.hook.exception = self._exception

    def _hlt(self, session, _cpu):
        self.stopped = ("hlt", session.cpu.rip)
        session.stop()

    def _exception(self, session, _cpu, vector, error):
        self.stopped = ("exception", vector, error, session.cpu.rip)
        session.stop()

    def state(self, xcr0):
        state = bochscpu.State()
        bochscpu.cpu.set_long_mode(state)
        cr4 = bochscpu.cpu.ControlRegister(state.cr4)
        cr4.OSFXSR = True
        cr4.OSXMMEXCPT = True
        cr4.OSXSAVE = True
        state.cr4 = int(cr4)
        state.cr3 = PAGE_TABLES
        state.xcr0 = xcr0
        state.mxcsr = 0x1f80        # round to nearest, every exception masked
        state.fpcw = 0x037f
        code = bochscpu.Segment()
        code.present, code.selector, code.base, code.limit = True, 0x10, 0, 0xffffffff
        flags = bochscpu.cpu.SegmentFlags()
        flags.P, flags.S, flags.L, flags.E, flags.R = True, True, True, True, True
        code.attr = int(flags)
        data = bochscpu.Segment()
        data.present, data.selector, data.base, data.limit = True, 0x18, 0, 0xffffffff
        flags = bochscpu.cpu.SegmentFlags()
        flags.P, flags.S, flags.DB, flags.W = True, True, True, True
        data.attr = int(flags)
        state.cs = code
        state.ss = state.ds = state.es = state.fs = state.gs = data
        state.rflags = 0x2
        return state

    def run(self, state, rip):
        """Runs from `rip` with [rsp] = DONE until a `hlt` or a fault; the
        final state."""
        state.rip = rip
        state.rsp = STACK_TOP - 8       # as after a call from an aligned stack
        self.memory.write(STACK_TOP - 8, struct.pack("<Q", DONE))
        self.session.cpu.state = state
        self.stopped = None
        self.session.run([self.hook])
        return self.session.cpu.state

    def call(self, kernel, integers, double=None, xcr0=XCR0_AVX512):
        state = self.state(xcr0)
        for register, value in zip(("rdi", "rsi", "rdx", "rcx"), integers):
            setattr(state, register, value)
        if double is not None:
            registers = state.zmm
            registers[0].q = [struct.unpack("<Q", struct.pack("<d", double))[0]] + [0] * 7
            state.zmm = registers
        self.memory.write(LOG_POINTER, struct.pack("<Q", log_base()))
        self.run(state, self.entry[kernel])
        return self.stopped

    def cpuid(self):
        """The emulated CPU's brand string and leaf 7's feature bits."""
        code = bytearray()
        for leaf in (0x80000002, 0x80000003, 0x80000004):
            code += b"\xb8" + struct.pack("<I", leaf) + b"\x0f\xa2"        # mov eax, leaf; cpuid
            code += b"\x89\x07\x89\x5f\x04\x89\x4f\x08\x89\x57\x0c"        # [rdi..] = eax, ebx, ecx, edx
            code += b"\x48\x83\xc7\x10"                                    # add rdi, 16
        code += b"\xb8\x07\x00\x00\x00\x31\xc9\x0f\xa2"                   # mov eax, 7; xor ecx, ecx; cpuid
        code += b"\x89\x1f\x89\x4f\x04\xf4"                               # [rdi] = ebx, [rdi+4] = ecx; hlt
        where = TRAPS + 0x800
        self.memory.write(where, code)
        state = self.state(XCR0_AVX512)
        state.rdi = region(0)
        self.run(state, where)
        raw = self.memory.read(region(0), 56)
        brand = raw[:48].split(b"\0")[0].decode().strip()
        ebx, ecx = struct.unpack("<II", raw[48:56])
        names = {"avx512f": (ebx, 16), "avx512dq": (ebx, 17), "avx512cd": (ebx, 28), "avx512bw": (ebx, 30),
                 "avx512vl": (ebx, 31), "avx512ifma": (ebx, 21), "avx512vbmi": (ecx, 1)}
        return brand, [name for name, (word, bit) in names.items() if word >> bit & 1]


def run_task(machine, task, work):
    kernel = task["kernel"]
    x = (work / task["x"]).read_bytes() if "x" in task else None
    y = (work / task["y"]).read_bytes() if "y" in task else None
    count = len(x if x is not None else y) // 8
    results = []
    calls = []
    per_chunk = []
    started = time.perf_counter()
    for first in range(0, count, CHUNK):
        n = min(CHUNK, count - first)
        xs, ys, out = region(0), region(1), region(2)
        if x is not None:
            machine.memory.write(xs, x[8 * first:8 * (first + n)])
        if y is not None:
            machine.memory.write(ys, y[8 * first:8 * (first + n)])
        if kernel in ("exp", "log"):
            stop = machine.call(kernel, (xs, out, n))
        elif kernel == "pow":
            stop = machine.call(kernel, (xs, ys, out, n))
        elif kernel == "pow_y":
            stop = machine.call(kernel, (xs, out, n), float.fromhex(task["scalar"]))
        else:
            stop = machine.call(kernel, (ys, out, n), float.fromhex(task["scalar"]))
        if stop != ("hlt", DONE + 1) or machine.memory.stray:
            return {"kernel": kernel, "fault": repr(stop), "stray": [hex(a) for a in machine.memory.stray],
                    "unresolved": {hex(a): name for name, a in machine.unresolved.items()}}
        results.append(machine.memory.read(out, 8 * n))
        logged = (struct.unpack("<Q", machine.memory.read(LOG_POINTER, 8))[0] - log_base()) // LOG_ENTRY
        calls.append(machine.memory.read(log_base(), LOG_ENTRY * logged))
        per_chunk.append(logged)
    (work / task["out"]).write_bytes(b"".join(results))
    (work / task["calls"]).write_bytes(b"".join(calls))
    return {"kernel": kernel, "count": count, "chunk": CHUNK, "calls_per_chunk": per_chunk,
            "seconds": round(time.perf_counter() - started, 3)}


def fault_check(machine):
    """exp with an XCR0 that enables no AVX-512 state, as under an OS that
    does not save it: the kernel's first EVEX instruction must raise #UD."""
    machine.memory.write(region(0), struct.pack("<8d", *([0.5] * 8)))
    stop = machine.call("exp", (region(0), region(2), 8), xcr0=XCR0_AVX)
    return {"xcr0": hex(XCR0_AVX), "stop": stop[0], "vector": stop[1] if stop[0] == "exception" else None,
            "at": hex(stop[-1] - machine.entry["exp"]) if stop[0] == "exception" else None}


def main():
    work = Path(sys.argv[1])
    job = json.loads((work / "job.json").read_text())
    machine = Machine(job["library"], job["table_offset"])
    brand, features = machine.cpuid()
    print(json.dumps({"cpu": brand, "features": features,
                      "entries": {k: hex(v - LIBRARY_BASE) for k, v in machine.entry.items()}}), flush=True)
    failed = False
    for task in job["tasks"]:
        done = run_task(machine, task, work)
        failed |= "fault" in done
        print(json.dumps(done), flush=True)
    if job.get("fault_check"):
        print(json.dumps({"fault_check": fault_check(machine)}), flush=True)
    sys.stdout.flush()
    # The binding's objects are not freed in order at exit (nanobind then
    # prints a page of leak warnings): leave at once.
    os._exit(1 if failed else 0)


if __name__ == "__main__":
    main()
