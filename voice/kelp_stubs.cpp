/* Units of kelp not built yet: each does nothing and fails nothing. */
#include "kelp.h"
