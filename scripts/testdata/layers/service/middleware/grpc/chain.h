// Fixture for check-layers: a file of the gRPC chain.
#pragma once
#include "service/cron/cron.h"
