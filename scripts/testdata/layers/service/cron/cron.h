// Fixture for check-layers.
#pragma once
#include "base/ids.h"
