// What the PE readers share: the layout of the headers, the section table
// and the resource directory, and the header parse every mapping starts
// from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "formats/byte_source.h"
#include "formats/byte_view.h"
#include "formats/mz_layout.h"
#include "formats/pe_image.h"

namespace tamblewick {

// IMAGE_NT_HEADERS: signature, IMAGE_FILE_HEADER, optional header.
inline constexpr std::size_t kFileHeaderOffset = 4;
inline constexpr std::size_t kMachine = kFileHeaderOffset + 0;
inline constexpr std::size_t kNumberOfSections = kFileHeaderOffset + 2;
inline constexpr std::size_t kSizeOfOptionalHeader = kFileHeaderOffset + 16;
inline constexpr std::size_t kOptionalHeaderOffset = 24;
inline constexpr std::size_t kMagic = kOptionalHeaderOffset + 0;
inline constexpr std::size_t kSectionAlignment = kOptionalHeaderOffset + 32;
inline constexpr std::size_t kFileAlignment = kOptionalHeaderOffset + 36;
inline constexpr std::size_t kSizeOfImage = kOptionalHeaderOffset + 56;
inline constexpr std::size_t kSizeOfHeaders = kOptionalHeaderOffset + 60;
inline constexpr std::size_t kNumberOfRvaAndSizes32 = kOptionalHeaderOffset + 92;
inline constexpr std::size_t kNumberOfRvaAndSizes64 = kOptionalHeaderOffset + 108;
inline constexpr std::size_t kResourceDirectory32 = kOptionalHeaderOffset + 112;
inline constexpr std::size_t kResourceDirectory64 = kOptionalHeaderOffset + 128;
// sizeof(IMAGE_NT_HEADERS64), the most either parser reads.
inline constexpr std::size_t kNtHeadersSize = 264;
inline constexpr std::size_t kResourceDirectoryIndex = 2;
// IMAGE_SECTION_HEADER
inline constexpr std::size_t kSectionHeaderSize = 40;
inline constexpr std::size_t kVirtualSize = 8;
inline constexpr std::size_t kVirtualAddress = 12;
inline constexpr std::size_t kSizeOfRawData = 16;
inline constexpr std::size_t kPointerToRawData = 20;
inline constexpr std::size_t kCharacteristics = 36;
static_assert(kResourceDirectory64 + 8 <= kNtHeadersSize);
static_assert(kCharacteristics + 4 <= kSectionHeaderSize);
inline constexpr std::uint64_t kPage = 0x1000;
// The first read of a file: the headers of almost every module fit.
inline constexpr std::size_t kHeadSize = 0x1000;
// IMAGE_RESOURCE_DIRECTORY and its entries.
inline constexpr std::size_t kDirectoryHeaderSize = 16;
inline constexpr std::size_t kNumberOfNamedEntries = 12;
inline constexpr std::size_t kNumberOfIdEntries = 14;
inline constexpr std::size_t kEntrySize = 8;
inline constexpr std::uint32_t kHighBit = 0x80000000;
inline constexpr std::size_t kDataEntrySize = 16;

constexpr std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The first kHeadSize bytes of `file`, all of a shorter one.
[[nodiscard]] FileHead ReadFileHead(const ByteSource& file);

// The headers of `file` whose first bytes are `head` (the first kHeadSize
// bytes, or the whole of a shorter file), as ReadPeHeaders reads them.
[[nodiscard]] std::optional<PeHeaders> ParsePeHeaders(const ByteSource& file,
                                                      std::span<const std::uint8_t> head);

}  // namespace tamblewick
