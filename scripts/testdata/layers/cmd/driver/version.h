// Fixture for check-layers.
#pragma once
