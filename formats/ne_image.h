// 16-bit NE files: the header and the resource table, read the way the
// platform's version functions and type library loader read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/byte_source.h"

namespace tamblewick {

// A resource's data: file offset and length, both already scaled by the
// table's alignment shift (the length may run past the end of the file).
struct NeResource {
  std::uint64_t file_offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const NeResource&, const NeResource&) = default;
};

// The type of a resource: an integer id (bit 15 set in the table, e.g.
// 0x8010 for the version resource) or a name matched case-insensitively
// (ASCII) against the table's length-prefixed type names.
struct NeResourceType {
  std::uint16_t id = 0;   // the table value, bit 15 included
  std::string_view name;  // used when non-empty
};

// The first type record that matches, then inside it the first name record
// whose id equals `name_id` (the table value, bit 15 included), in table
// order. Nothing for a file that is not NE ("MZ" at 0, "NE" at e_lfanew),
// or if the table is empty, unreadable, or has no match; a table
// that runs out before its terminating type 0 gives nothing (the platform
// reads past it).
[[nodiscard]] std::optional<NeResource> FindNeResource(const ByteSource& file,
                                                       const NeResourceType& type,
                                                       std::uint16_t name_id);

// The type library loader's path to the same table, through the LZ
// functions (a packed module is read expanded): every seek to the NE header,
// the table and the data may fail, which leaves the read position where it
// was (a plain file refuses only negative positions, a packed one any past
// its declared length). Gives where the data read starts and the length it
// asks for.
struct NeResourceRead {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const NeResourceRead&, const NeResourceRead&) = default;
};
[[nodiscard]] std::optional<NeResourceRead> FindNeResourceThroughLz(const ByteSource& file,
                                                                    std::uint64_t seek_limit,
                                                                    const NeResourceType& type,
                                                                    std::uint16_t name_id);

}  // namespace tamblewick
