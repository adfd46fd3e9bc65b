// Fixture for check-layers: a record.
#pragma once
#include "base/ids.h"
