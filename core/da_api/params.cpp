#include "core/da_api/params.h"

#include "core/da_api/context.h"
#include "core/fdisk/layouts.h"

std::uint64_t DaFlush() {
  DaDropParameterData();
  RescanComputerHolders();
  return 0;
}
