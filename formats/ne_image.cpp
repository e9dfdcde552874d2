#include "formats/ne_image.h"
