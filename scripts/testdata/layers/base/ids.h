// Fixture for check-layers: the bottom layer.
#pragma once
