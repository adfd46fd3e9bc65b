// Fixture for check-layers: beside the service layer.
#pragma once
#include "base/ids.h"
