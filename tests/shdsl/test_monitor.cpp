#include "lintra_fixture.h"
