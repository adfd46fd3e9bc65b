// Fixture for check-layers: tools may include anything.
#pragma once
#include "cmd/driver/version.h"
#include "internal/bll/driver.h"
