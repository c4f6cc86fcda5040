#!/usr/bin/env python3
"""Prints the processor's brand string as the CPUID instruction gives it
(leaves 0x80000002-4, cut at the first NUL), read by machine code that this
script maps itself: an oracle that shares no code with the program."""
import ctypes
import mmap
import sys

# push rbx; mov eax, edi; xor ecx, ecx; cpuid; store eax, ebx, ecx, edx at
# [rsi]; pop rbx; ret
CODE = bytes.fromhex("53 89 f8 31 c9 0f a2 89 06 89 5e 04 89 4e 08 89 56 0c 5b c3")


def main() -> int:
    buf = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    buf.write(CODE)
    addr = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    cpuid = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_void_p)(addr)
    out = (ctypes.c_uint32 * 4)()
    cpuid(0x80000000, out)
    if out[0] < 0x80000004:
        print("")
        return 0
    raw = b""
    for leaf in (0x80000002, 0x80000003, 0x80000004):
        cpuid(leaf, out)
        raw += bytes(out)
    sys.stdout.write(raw.split(b"\0")[0].decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
