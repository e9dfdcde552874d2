// The native probe runs our readers, whose answers never depend on where
// memory lies: nothing to move.
#include "address_layout.h"

namespace tamblewick {

AddressLayoutShift::AddressLayoutShift() = default;

bool AddressLayoutShift::HeapsDamaged() const { return false; }

}  // namespace tamblewick
