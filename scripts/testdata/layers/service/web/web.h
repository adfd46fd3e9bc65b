// Fixture for check-layers: HTTP code.
#pragma once
#include "base/ids.h"
