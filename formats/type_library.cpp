#include "formats/type_library.h"
