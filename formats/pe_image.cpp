#include "formats/pe_image.h"
