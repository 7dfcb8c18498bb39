"""A shared library's loadable image, as the dynamic loader would lay it out
at a base address of one's choosing, for running its machine code where no
loader runs (tools/emulate_avx512.py). Reads 64-bit little-endian x86-64 ELF
files with the standard library alone (it also runs in the emulator's own
interpreter): the program headers, the symbol tables and the dynamic
relocations, and applies the relocations a library of position-independent
code has (relative ones, and symbols, which the caller resolves).

    image = ElfImage(Path("libsiteamp_math.so"))
    image.symbol("_ZN7siteamp4math14avx512_kernelsE")   # (offset, size)
    segments = image.load(base, resolve)                 # [(address, bytes)]
"""
import struct
from pathlib import Path

ELF_HEADER = 64
PT_LOAD = 1
PT_NOTE = 4
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_DYNSYM = 11
NT_GNU_BUILD_ID = 3
SHN_UNDEF = 0

R_X86_64_64 = 1
R_X86_64_GLOB_DAT = 6
R_X86_64_JUMP_SLOT = 7
R_X86_64_RELATIVE = 8


class ElfError(ValueError):
    pass


class ElfImage:
    def __init__(self, path):
        self.path = Path(path)
        self.data = self.path.read_bytes()
        data = self.data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ElfError(f"{self.path}: not a 64-bit little-endian ELF file")
        (machine,) = struct.unpack_from("<H", data, 18)
        if machine != 62:
            raise ElfError(f"{self.path}: not an x86-64 file (machine {machine})")
        phoff, shoff = struct.unpack_from("<QQ", data, 32)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", data, 54)
        self.segments = []  # (type, offset, vaddr, filesz, memsz)
        for i in range(phnum):
            kind, _flags, offset, vaddr, _paddr, filesz, memsz, _align = struct.unpack_from(
                "<IIQQQQQQ", data, phoff + i * phentsize)
            self.segments.append((kind, offset, vaddr, filesz, memsz))
        self.sections = []  # (type, offset, size, link, entsize)
        for i in range(shnum):
            _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize = struct.unpack_from(
                "<IIQQQQIIQQ", data, shoff + i * shentsize)
            self.sections.append((kind, offset, size, link, entsize))
        self._dynamic_symbols = self._symbols(SHT_DYNSYM)

    def _symbols(self, kind):
        """[(name, value, size, section index)] of the symbol table of that
        kind, or [] where the file has none (a stripped file has no .symtab)."""
        table = [s for s in self.sections if s[0] == kind]
        if not table:
            return []
        _, offset, size, link, entsize = table[0]
        strings = self.sections[link]
        out = []
        for at in range(offset, offset + size, entsize):
            name, _info, _other, shndx, value, symsize = struct.unpack_from("<IBBHQQ", self.data, at)
            start = strings[1] + name
            out.append((self.data[start:self.data.index(b"\0", start)].decode(), value, symsize, shndx))
        return out

    def symbol(self, name):
        """(offset from the base, size) of a defined symbol, from the full
        symbol table where there is one, else the dynamic one."""
        for table in (self._symbols(SHT_SYMTAB), self._dynamic_symbols):
            for symbol, value, size, shndx in table:
                if symbol == name and shndx != SHN_UNDEF:
                    return value, size
        raise ElfError(f"{self.path}: no symbol {name}")

    def build_id(self):
        for kind, offset, _vaddr, filesz, _memsz in self.segments:
            if kind != PT_NOTE:
                continue
            at = offset
            while at < offset + filesz:
                namesz, descsz, note = struct.unpack_from("<III", self.data, at)
                name_end = at + 12 + (namesz + 3) // 4 * 4
                if note == NT_GNU_BUILD_ID:
                    return self.data[name_end:name_end + descsz].hex()
                at = name_end + (descsz + 3) // 4 * 4
        return None

    def loadable_bytes(self):
        """The loadable segments' file contents, which stripping leaves as
        they were (it removes only sections no segment holds), less the ELF
        header (whose section-table fields it rewrites, and which no code
        reads)."""
        return [self.data[max(offset, ELF_HEADER):offset + filesz]
                for kind, offset, _vaddr, filesz, _memsz in self.segments if kind == PT_LOAD]

    def relocations(self):
        """[(offset, type, symbol name or None, addend)] of the dynamic
        relocations (.rela.dyn and .rela.plt)."""
        out = []
        for kind, offset, size, link, entsize in self.sections:
            if kind != SHT_RELA or self.sections[link][0] != SHT_DYNSYM:
                continue
            for at in range(offset, offset + size, entsize):
                where, info, addend = struct.unpack_from("<QQq", self.data, at)
                index, rtype = info >> 32, info & 0xffffffff
                out.append((where, rtype, self._dynamic_symbols[index][0] if index else None, addend))
        return out

    def load(self, base, resolve):
        """The loadable segments at `base` (page-aligned), relocated, as a
        list of (address, bytes) runs: zero-filled beyond each segment's file
        contents. `resolve(name)` gives the address of a symbol the library
        does not define."""
        if base % 4096:
            raise ElfError("the base address must be page-aligned")
        loads = [s for s in self.segments if s[0] == PT_LOAD]
        runs = []
        for _kind, offset, vaddr, filesz, memsz in loads:
            runs.append([base + vaddr, bytearray(self.data[offset:offset + filesz]) + bytes(memsz - filesz)])
        defined = {name: value for name, value, _size, shndx in self._dynamic_symbols if name and shndx != SHN_UNDEF}

        def patch(address, value):
            for start, content in runs:
                if start <= address and address + 8 <= start + len(content):
                    struct.pack_into("<Q", content, address - start, value & 0xffffffffffffffff)
                    return
            raise ElfError(f"{self.path}: a relocation at {address - base:#x} lies outside every segment")

        for where, rtype, name, addend in self.relocations():
            if rtype == R_X86_64_RELATIVE:
                patch(base + where, base + addend)
            elif rtype in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_64):
                target = base + defined[name] if name in defined else resolve(name)
                patch(base + where, target + (addend if rtype == R_X86_64_64 else 0))
            else:
                raise ElfError(f"{self.path}: relocation type {rtype} at {where:#x} is not handled")
        return [(start, bytes(content)) for start, content in runs]
