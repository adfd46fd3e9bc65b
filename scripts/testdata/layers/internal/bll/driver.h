// Fixture for check-layers.
#pragma once
#include "internal/model/model/registry.h"
#include "jsrun/jsrun.h"
