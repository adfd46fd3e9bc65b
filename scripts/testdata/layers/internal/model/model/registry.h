// Fixture for check-layers: the one bad include is the business object below.
#pragma once
#include <string>

#include "internal/model/entity/driver.h"
#include "internal/bll/driver.h"
