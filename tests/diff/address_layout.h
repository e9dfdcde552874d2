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
// All of it is undone after the probe. Built natively it does nothing.
#pragma once

#include <functional>
#include <vector>

namespace tamblewick {

class AddressLayoutShift {
 public:
  AddressLayoutShift();
  AddressLayoutShift(const AddressLayoutShift&) = delete;
  AddressLayoutShift& operator=(const AddressLayoutShift&) = delete;
  ~AddressLayoutShift() {
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
  }

 private:
  std::vector<std::function<void()>> undo_;
};

}  // namespace tamblewick
