// Fixture for check-layers: a test may use the fakes of tools/.
#include "internal/bll/driver.h"
#include "service/etcd/test_env.h"
#include "tools/fakedriver/fake_driver.h"
