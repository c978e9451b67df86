// The formatter of the engine's create request: a partition that the stage
// creates is formatted by the resizer's own format operation. The request
// layer sits below the resizers, so the bridge is installed at start-up.
#pragma once

#include "core/fdisk/ver2c/operation/format.h"
#include "core/resizer/generic/partition_parameters.h"

namespace resizer {

// What the resizer is asked to make of the create request's target: every
// field the request carries, each into its own field of the resizer's record.
TargetParameters TargetFromCreateRequest(const Fdisk::Operation::TargetParameters& request);

// Installs resizer::FormatPartition as the create request's formatter
// (idempotent).
void InstallPartitionFormatter();

}  // namespace resizer
