// Fixture for check-layers: a test helper of the service layer.
#pragma once
#include "service/cron/cron.h"
