"""Checks, from the disassembly, that object files use no instruction beyond
the extensions they are allowed: the vector targets of the math library the
ones their build lists (the same lists give their -m flags and the
dispatch's CPUID checks), every other object x86-64's baseline. Run by the
build after each link of the library; exits 1, naming each instruction
outside its object's set, so such a build does not finish.

    python tools/check_instructions.py [--objdump PATH]
        [--allow NAME=ext,ext ...] OBJECT...

`--allow target_avx512.cpp=avx,avx2,fma,avx512f,avx512dq` applies to every
object whose file name starts with NAME. Each instruction is classified by
its encoding (legacy, VEX, EVEX, and for EVEX its vector length) and its
mnemonic; one this tool cannot classify is refused too, so a new kind of
instruction is looked at before it ships.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

# x86-64's baseline: the integer instructions, x87, SSE and SSE2.
BASELINE = re.compile(r"""^(
    mov[sz]?[bwlq]{0,2}|movabs|cmov\w+|set\w+|j\w+|call|ret|push|pop|lea|leave|enter|xchg|xadd|cmpxchg|
    (add|adc|sub|sbb|and|or|xor|not|neg|inc|dec|cmp|test|imul|mul|div|idiv|
     shl|shr|sar|sal|rol|ror|rcl|rcr|shld|shrd|bt|btc|btr|bts|bsf|bsr)[bwlq]?|bswap|
    nop[wl]?|data16|cs|ds|rep|repz|repnz|lock|stos[bwlq]?|movs[bwlq]|cltq|cqto|cltd|cwtl|cbtw|cwtd|
    endbr64|ud2|int3|hlt|cpuid|rdtsc|pause|[lsm]fence|prefetch\w*|
    f\w+|stmxcsr|ldmxcsr|
    (add|sub|mul|div|sqrt|min|max)[sp][sd]|cmp\w*[sp][sd]|u?comis[sd]|
    mov(s[sd]|[au]p[sd]|dq[au]|[hl]p[sd]|hlps|lhps|mskp[sd]|[qd]|nt\w+)|
    (and|andn|or|xor)p[sd]|unpck[hl]p[sd]|shufp[sd]|cvt\w+|
    p(add|sub)(b|w|d|q|sb|sw|usb|usw)|pand|pandn|por|pxor|psll(w|d|q|dq)|psrl(w|d|q|dq)|psra[wd]|
    pcmp(eq|gt)[bwd]|pshuf(d|hw|lw)|punpck[lh](bw|wd|dq|qdq)|pmul(udq|lw|hw|huw)|pmaddwd|
    pack(sswb|ssdw|uswb)|pmovmskb|pextrw|pinsrw|pmin(ub|sw)|pmax(ub|sw)|pavg[bw]|psadbw|maskmovdqu
)$""", re.X)

# `rep bsf`, which objdump shows as tzcnt: GCC writes it for a count of
# trailing zeros of a value it knows to be non-zero, where a CPU without
# BMI1 runs it as bsf with the same result.
REP_BSF = re.compile(r"^(f3 )((4[0-9a-f] )?)0f bc ")

BMI = re.compile(r"^(andn|bextr|blsi|blsmsk|blsr)[lq]?$")
BMI2 = re.compile(r"^(bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)[lq]?$")
FMA = re.compile(r"^vf(n?)m(add|sub|addsub|subadd)\d{3}[ps][sd]$")
F16C = re.compile(r"^vcvt(ph2ps|ps2ph)$")
AVX2_VEX = re.compile(r"^(v[p]?gather\w+|vpbroadcast[bwdq]|vbroadcasti128|vperm2i128|vinserti128|vextracti128|"
                      r"vperm(q|pd|d|ps)|vpblendd|vpmaskmov[dq]|vps[lr]lv[dq]|vpsravd)$")
# VEX instructions of later extensions this tool does not check.
LATER_VEX = re.compile(r"^(vpdp\w+|vpmadd52\w+|vgf2p8\w+|vaes\w+|vpclmul\w+|vcvtne\w+|vbcst\w+)$")

AVX512_DQ = re.compile(r"^(v(and|andn|or|xor)p[sd]|vcvt\w*qq\w*|vcvt\w*2u?qq|vpmullq|v(extract|insert)[fi](64x2|32x8)|"
                       r"vbroadcast[fi](64x2|32x8)|vbroadcasti32x2|vfpclass\w+|vrange\w+|vreduce\w+|"
                       r"vpmov[dq]2m|vpmovm2[dq]|vpextr[dq]|vpinsr[dq])$")
AVX512_BW = re.compile(r"^(vp(add|sub)(u?s)?[bw]|vpcmp(eq|gt)?u?[bw]|vpmov(b2m|w2m|m2b|m2w|wb|swb|uswb)|vpshufb|"
                       r"vpshuf[hl]w|vps[lr][la]v?w|vpmul(l|h|hu|hrs)w|vpmaddwd|vpmaddubsw|vpack[su]s\w+|"
                       r"vpunpck[lh](bw|wd)|vp(min|max)[su][bw]|vpavg[bw]|vpabs[bw]|vpalignr|vpsadbw|vdbpsadbw|"
                       r"vpmov[sz]xbw|vpbroadcast[bw]|vpblendm[bw]|vmovdqu(8|16)|vpermw|vpermi2w|vpermt2w|"
                       r"vpextr[bw]|vpinsr[bw]|vptestn?m[bw])$")
AVX512_CD = re.compile(r"^(vpconflict[dq]|vplzcnt[dq]|vpbroadcastm\w+)$")
# EVEX instructions of the AVX-512 extensions this tool does not check.
LATER_EVEX = re.compile(r"^(vpermb|vpermi2b|vpermt2b|vpmultishiftqb|vpmadd52\w+|vpdp\w+|vpopcnt\w+|vpshufbitqmb|"
                        r"\w+ph|vcvtne2ps2bf16|vcvtneps2bf16|vdpbf16ps|vp2intersect\w+|vgf2p8\w+|vaes\w+|"
                        r"vpclmulqdq|vpcompress[bw]|vpexpand[bw]|vpsh[lr]dv?[wdq]|vexp2\w+|vrcp28\w+|vrsqrt28\w+|"
                        r"v4fmadd\w+|vp4dpwssd\w*)$")
# EVEX instructions with no vector length: scalar and element moves.
EVEX_SCALAR = re.compile(r"^(\w+s[sd]|vcvt\w*s[sd]2\w+|vcvt\w*2s[sd]|vmov[dq]|vpextr[bwdq]|vpinsr[bwdq]|"
                         r"vextractps|vinsertps|vcomis[sd]|vucomis[sd]|vfpclasss[sd]|vgetexps[sd]|"
                         r"vgetmants[sd]|vrndscales[sd]|vscalefs[sd]|vfixupimms[sd]|vranges[sd]|vreduces[sd])$")
MASK = re.compile(r"^k(mov|and|andn|or|xor|xnor|not|ortest|test|shiftl|shiftr|add|unpck)(bw|wd|dq|[bwdq])$")

LEGACY_PREFIXES = {0x66, 0xF2, 0xF3, 0x2E, 0x3E, 0x26, 0x64, 0x65, 0x36, 0xF0, 0x67}


def encoding(raw):
    """'legacy', 'vex' or 'evex', and for EVEX its vector-length field and
    whether its b bit is set (broadcast, or rounding of a register form)."""
    i = 0
    while i < len(raw) and raw[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(raw) and 0x40 <= raw[i] <= 0x4F:
        i += 1
    if i < len(raw) and raw[i] in (0xC4, 0xC5):
        return "vex", None, False
    if i + 3 < len(raw) and raw[i] == 0x62:
        p2 = raw[i + 3]
        return "evex", (p2 >> 5) & 3, bool(p2 & 0x10)
    return "legacy", None, False


def mask_needs(mnemonic):
    match = MASK.match(mnemonic)
    operation, width = match.groups()
    if operation == "unpck":
        return {"avx512f"} if width == "bw" else {"avx512bw"}
    if width == "w":
        return {"avx512dq"} if operation in ("add", "test") else {"avx512f"}
    return {"b": {"avx512dq"}, "d": {"avx512bw"}, "q": {"avx512bw"}}[width]


def needs(mnemonic, raw, operands):
    """The extensions an instruction needs (empty: the baseline), or None
    where this tool cannot tell."""
    kind, vector_length, b_bit = encoding(raw)
    if MASK.match(mnemonic):
        return mask_needs(mnemonic)
    if kind == "legacy":
        if mnemonic == "xgetbv":
            return {"osxsave"}
        if mnemonic == "tzcnt" and REP_BSF.match(" ".join(f"{byte:02x}" for byte in raw) + " "):
            return set()
        if BMI.match(mnemonic):
            return {"bmi"}
        if BMI2.match(mnemonic):
            return {"bmi2"}
        return set() if BASELINE.match(mnemonic) else None
    if kind == "vex":
        if BMI.match(mnemonic):
            return {"bmi"}
        if BMI2.match(mnemonic):
            return {"bmi2"}
        if LATER_VEX.match(mnemonic) or not mnemonic.startswith("v"):
            return None
        if FMA.match(mnemonic):
            return {"avx", "fma"}
        if F16C.match(mnemonic):
            return {"avx", "f16c"}
        if AVX2_VEX.match(mnemonic) or (mnemonic.startswith("vp") and "%ymm" in operands):
            return {"avx", "avx2"}
        if mnemonic.startswith("vbroadcasts") and re.match(r"^%xmm", operands):
            return {"avx", "avx2"}  # from a register: AVX2's form
        return {"avx"}
    if LATER_EVEX.match(mnemonic):
        return None
    required = {"avx512f"}
    if AVX512_DQ.match(mnemonic):
        required.add("avx512dq")
    if AVX512_BW.match(mnemonic):
        required.add("avx512bw")
    if AVX512_CD.match(mnemonic):
        required.add("avx512cd")
    # A packed operation on 128 or 256 bits is AVX-512VL's, except where the
    # field holds the rounding of a register form.
    rounding = b_bit and "%zmm" not in operands and "{1to" not in operands
    if vector_length in (0, 1) and not EVEX_SCALAR.match(mnemonic) and not rounding:
        required.add("avx512vl")
    return required


LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*(.*)$")


def instructions(objdump, path):
    """(address, raw bytes, mnemonic, operands) of every instruction."""
    text = subprocess.run([objdump, "-d", "-w", str(path)],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines():
        match = LINE.match(line)
        if match is None:
            continue
        address, raw, mnemonic, operands = match.groups()
        # Prefixes objdump shows as words of their own ("rep stos", "lock cmpxchg", "notrack jmp").
        words = (mnemonic + " " + operands).split()
        while words and words[0] in ("rep", "repz", "repnz", "lock", "notrack", "bnd", "data16", "cs", "ds"):
            words.pop(0)
        if words:
            mnemonic, operands = words[0], " ".join(words[1:])
        yield int(address, 16), bytes.fromhex(raw.replace(" ", "")), mnemonic, operands


def has_code(objdump, path):
    """Whether the object has any executable section with bytes in it."""
    headers = subprocess.run([objdump, "-h", "-w", str(path)], capture_output=True, text=True, check=True).stdout
    return any("CODE" in line and int(line.split()[2], 16) > 0 for line in headers.splitlines()
               if re.match(r"^\s*\d+ ", line))


def check(objdump, path, allowed):
    """The problems of one object, as lines of text."""
    problems = []
    found = list(instructions(objdump, path))
    if not found and has_code(objdump, path):
        return [f"{path.name}: no instruction read from {objdump}'s disassembly of its code (GNU objdump's "
                f"format is expected)"]
    for address, raw, mnemonic, operands in found:
        required = needs(mnemonic, raw, operands)
        if required is None:
            problems.append(f"{path.name}+{address:#x}: {mnemonic} {operands}: an instruction this check cannot "
                            f"classify (tools/check_instructions.py)")
        elif not required <= allowed:
            missing = ", ".join(sorted(required - allowed))
            problems.append(f"{path.name}+{address:#x}: {mnemonic} {operands} needs {missing}, which the dispatch "
                            f"does not check for this object (allowed: {', '.join(sorted(allowed)) or 'baseline'})")
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--allow", action="append", default=[], metavar="NAME=EXT,EXT",
                        help="the extensions objects whose file name starts with NAME may use")
    parser.add_argument("objects", nargs="+", type=Path)
    args = parser.parse_args(argv)
    allowances = []
    for item in args.allow:
        name, _, extensions = item.partition("=")
        if not name or not extensions:
            parser.error(f"--allow {item!r}: expected NAME=EXT,EXT")
        allowances.append((name, set(extensions.split(","))))
    problems = []
    for path in args.objects:
        allowed = next((extensions for name, extensions in allowances if path.name.startswith(name)), set())
        problems += check(args.objdump, path, allowed)
    for problem in problems:
        print(f"check_instructions: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
