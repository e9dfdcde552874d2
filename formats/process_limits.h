// What the Windows build's 32-bit process can get from the platform: the
// readers refuse exactly where the platform's functions fail for want of
// address space.
//
// Measured under Wine 8 (64-bit prefix) with the i686 Tamblewick.exe and the
// i686 probe_list runner alike, by bisecting crafted files to the byte: the
// largest image view with size_of_image_*.dll, the largest heap block with a
// declared version resource Size (GlobalAlloc of 2*Size+4) and with a
// resource section's VirtualSize (the direct parse's HeapAlloc), the largest
// type library with valid MSFT and SLTG files and resource DLLs cut longer
// with truncate, the largest block of the type library loader with a table
// grown to that length. All are the address space layout of that process,
// not rules of a format: other processes, other Wine builds and real
// Windows may differ by a few MiB, so fixtures stay well clear of them
// except the ones that pin them.
#pragma once

#include <cstdint>

namespace tamblewick {

// SizeOfImage, page-rounded, of the largest module the image mapper maps:
// 0x2FE00000 maps, 0x2FE10000 does not (the version functions then parse
// the file directly).
inline constexpr std::uint64_t kMaxImageView = 0x2FE00000;

// The largest block GlobalAlloc / HeapAlloc hands out: 0x2566FFE0 bytes are
// granted, 0x2566FFE1 are not. Both the probe's version buffer and the
// direct parse's copy of the resource section are such blocks.
inline constexpr std::uint64_t kMaxHeapBlock = 0x2566FFE0;

// The largest file the type library loader maps: a library of 0x224F0000
// bytes loads, one of 0x224F0001 bytes does not. The same for MSFT and
// SLTG files, and for a module's view as a data file (a TYPELIB resource
// in a PE file of that size).
inline constexpr std::uint64_t kMaxTypeLibraryFile = 0x224F0000;

// The largest block the type library loader's heap gives, with oleaut32
// and the library mapped: a calloc of 0x224EFFE0 bytes succeeds, one of
// 0x224EFFE8 fails (measured with the type description table of msft_3_12
// grown to those lengths). Less than kMaxHeapBlock: the loader's own image
// and the library's view take part of the address space.
inline constexpr std::uint64_t kMaxLoaderHeapBlock = 0x224EFFE0;

}  // namespace tamblewick
