#include "formats/version_info.h"
