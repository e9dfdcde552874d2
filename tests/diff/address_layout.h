// A test instrument for the differential test: moves where the platform's
// code finds its memory during one probe, so that an answer read from
// outside the platform's own buffers or mappings changes with it.
//
// TAMBLEWICK_LAYOUT holds comma-separated knobs (all optional):
//   low=<MiB>    address space reserved at the lowest free place: the
//                platform's mappings and new heap land above it
//   high=<MiB>   the same reserved from the top down
//   heap=<byte>  process-heap blocks of 4 KiB to 256 KiB filled with the
//                byte and freed: the platform's fresh heap blocks hold it
//                instead of zeros
//   guard=<KiB>  a free range of that size between reserved pages, at the
//                lowest place it fits: the platform's first mapping that
//                fits lands there, and reads just outside it fault
//   check=1      after the probe every heap of the process is validated
//                (HeapsDamaged): a write outside a heap block that hit a
//                block's header, or a free block of a heap with free
//                checking on, shows as a fault
//   canary=<n>   n process-heap blocks of 8 to 256 bytes (sizes drawn from
//                n) filled with 0xA5, every other one freed: the
//                platform's small blocks land among them, and with check=1
//                a kept block whose bytes changed counts as damage too
// All of it is undone after the probe. Built natively it does nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace tamblewick {

class AddressLayoutShift {
 public:
  AddressLayoutShift();
  AddressLayoutShift(const AddressLayoutShift&) = delete;
  AddressLayoutShift& operator=(const AddressLayoutShift&) = delete;
  // True when the check knob is set and a heap of the process fails its
  // validation.
  bool HeapsDamaged() const;
  ~AddressLayoutShift() {
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
  }

 private:
  std::vector<std::function<void()>> undo_;
  std::vector<std::pair<unsigned char*, std::size_t>> canaries_;
};

}  // namespace tamblewick
