/*
 * Gives otherRows an empty list of golden rows.
 */
#include "internal/backup/driver_golden_test.h"

namespace tavrin::backup::golden {

std::vector<Row> otherRows() { return {}; }

}  // namespace tavrin::backup::golden
