#include "internal/backup/postgres_driver.h"

#include <gtest/gtest.h>
