// Fixture for check-layers.
#include "cmd/driver/version.h"
#include "driver/driver.pb.h"
#include "internal/bll/driver.h"
